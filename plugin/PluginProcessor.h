#pragma once
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include "interchange/ChangeWatcher.h"
#include "interchange/DoricoProgressBridge.h"
#include "interchange/SibeliusProgressBridge.h"
#include "interchange/SorvelDataTransfer.h"
#include "plugin/EncryptedFileLogger.h"
#include "plugin/ProcessorTimings.h"
#include "plugin/SettingsFile.h"
#include "plugin/SimpleSynth.h"
#include "render/APICommunication.h"
#include "render/ChunkPlaybackSet.h"
#include "render/LocalServerCoordinator.h"
#include "render/PlaybackManager.h"
#include "render/RenderScheduler.h"
#include "render/SegmentCache.h"

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The VST3 instrument: one instance per vocal stave. Construction builds and starts every part
// the instance owns; destruction stops them in an order that lets no thread outlive what it
// touches. JUCE's compatibility query builds one and destroys it at once, so both directions
// must be complete on their own.
class SorvelAudioProcessor : public juce::AudioProcessor,
                             public juce::ChangeBroadcaster,
                             public juce::AsyncUpdater,
                             public LocalServerCoordinator::Listener
{
public:
    enum HostKind : int
    {
        hostDorico = 0,
        hostSibelius = 1,
        hostOther = 2
    };

    // 0.0: no version found.
    struct SibeliusVersion
    {
        int major = 0;
        int minor = 0;
    };

    struct LogExportState
    {
        bool inProgress = false;
        bool hasResult = false;
        bool success = false;
        juce::String message;
    };

    class MessageThreadTimer : public juce::Timer
    {
    public:
        ~MessageThreadTimer() override = default;
        void timerCallback() override
        {
            if (callback)
                callback();
        }

        std::function<void()> callback;
    };

    class Vst3Extensions : public juce::VST3ClientExtensions
    {
    public:
        explicit Vst3Extensions (SorvelAudioProcessor& p) : owner (p) {}
        ~Vst3Extensions() override = default;

        void setIComponentHandler (Steinberg::FUnknown* handler) override;

        SorvelAudioProcessor& owner;
    };

    // The settings file shared by every instance of the process.
    class GlobalSettingsResource
    {
    public:
        GlobalSettingsResource();
        ~GlobalSettingsResource();

        static juce::File settingsFile();

        std::unique_ptr<sorvel::SettingsFile> properties;

        JUCE_DECLARE_NON_COPYABLE (GlobalSettingsResource)
    };

    SorvelAudioProcessor();
    ~SorvelAudioProcessor() override;

    // In-process tests build an instance as a given host kind: the plug-in entry point never
    // does, and tests otherwise all see "other", where the instrument stays silent.
    static std::unique_ptr<SorvelAudioProcessor> createForTesting (HostKind kind);

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    juce::VST3ClientExtensions* getVST3ClientExtensions() override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void handleAsyncUpdate() override;
    void serverStateChanged (const ServerStateSnapshot& snapshot) override;
    void languageChanged (const juce::String& scoreId, const juce::String& language, bool userChosen) override;
    juce::int64 cacheCleared (CacheScope scope, const juce::String& scoreId) override;

    static SibeliusVersion detectSibeliusVersion();
    static bool isSibeliusVersionSupported (SibeliusVersion v) noexcept;

    ServerStateSnapshot getServerStateSnapshot() const;
    LogExportState getLogExportState() const;

    static juce::String sanitizeLanguage (const juce::String& text);
    juce::String currentScoreGuid() const;
    juce::String getScoreLanguage() const;

    int getHostKind() const noexcept { return hostKind; }

    // Rendering (ProcessorRendering.cpp)
    void requestRender();
    void scheduleAutoRender();
    // True when a track of that name is in the interchange folder, whatever happened next.
    bool startChunkedRenderByName (const juce::String& name, const juce::String& voice, int chorusCount);
    void startChunkedRender (const SorvelTrackInfo& track, const juce::String& voice, int chorusCount);
    // Bytes of rendered files removed.
    juce::int64 clearOwnRenderCache();
    // The score this instance belongs to: the Sibelius score folder's name, else "dorico".
    juce::String scoreKey() const;
    // The bound track. Written on the message thread only, and always through setTrackName:
    // the auto-render thread reads it too.
    void setTrackName (const juce::String& name);
    juce::String getTrackName() const;
    // The chorus size a job carries for a voice id: chorusVoiceCount for "-<digit>..." ids, else 0.
    static int chorusSizeFor (const juce::String& voice, int chorusVoiceCount);
    // The auto-render thread's pause after `failuresBefore` failed starts.
    static int autoRenderPauseMs (int failuresBefore, const sorvel::ProcessorTimings& timings);

    // Binding (ProcessorBinding.cpp)
    void tryBindTrackFromHandshake();
    void updateFileWatchFromSelection();
    void armTrackBindRevalidate();
    bool interchangeHasTrackNamed (const juce::String& name) const;
    void onSidecarPathChangeObserved();
    void applyActiveScoreSwitch (const juce::String& path);

private:
    // Gives the watchers and the binding timers their signatures and callbacks; called by the
    // constructor before any of them starts.
    void setUpBindingWatchers();
    void bindRevalidateTick();
    void flickerGuardTick();
    // An automatic render when track or voice differ from the last render's.
    void scheduleAutoRenderIfSelectionMoved();
    std::optional<SorvelTrackInfo> findTrackNamed (const juce::String& name) const;
    juce::uint32 bindingNowMs() const;
    std::function<juce::uint32()> bindingClock; // test seam for the flicker guard's elapsed time

public:

    // Programs and voices (ProcessorPrograms.cpp)
    // On the message thread an empty cache starts a fetch and gives an empty list at once;
    // other threads wait for the server's answer (at most about 20 s).
    juce::Array<VoiceInfo> getVoices() const;
    void applyPendingProgramChange();
    void armDefaultVoiceSeed();
    void spawnVoicesFetch();
    juce::String defaultVoiceIdForTrackName (const juce::String& name) const;
    void setSelectedTrackAndVoice (const juce::String& track, const juce::String& voice);
    void setVoicePinnedByUser();
    // Copies of the selection, on any thread. trackName is written through setTrackName
    // (trackNameLock), voiceId under selectionLock; the message thread (their only writer) may
    // read them directly.
    juce::String getSelectedTrackName() const;
    juce::String getSelectedVoiceId() const;

private:
    class VoicesFetchThread;
    juce::Array<VoiceInfo> fetchVoices (const std::function<bool()>& shouldCancel);
    juce::String verluneVoiceIdForType (const juce::String& type) const;   // caller holds voicesLock
    void armPendingPcVoicesRetry();
    void programRetryTick();
    void defaultVoiceSeedTick();

    mutable std::mutex selectionLock;
    int lastBank = 0;
    int defaultVoiceSeedAttempts = 0;
    int programRetryAttempts = 0;
    std::atomic<int> lastReportedProgram { std::numeric_limits<int>::min() };
    bool voicePinLogged = false;

public:

    // State and settings stores (ProcessorState.cpp)
    void setScoreLanguage (const juce::String& language);
    void persistScoreLanguage (const juce::String& language);
    juce::String languageStoreKey() const;

private:
    sorvel::SettingsFile* settings() const;
    // prefix + H(score GUID + "|" + track name); empty without a GUID or a track.
    juce::String trackStoreKey (const char* prefix) const;
    void reverbStorePass();
    void voiceStorePass();
    void languageStorePass();

    // currentScoreGuid's last answer, the sidecar's time and size it was read at, and the
    // folder the sidecar named then with that folder's identity (SorvelDataTransfer::folderIdentity).
    struct ScoreGuidCache
    {
        bool valid = false, sidecarExists = false;
        juce::int64 sidecarMs = 0, sidecarSize = 0, sidecarNs = 0;
        juce::uint64 sidecarInode = 0;
        juce::String namedPath, namedFolder;
        juce::String guid;
    };
    mutable std::mutex scoreGuidLock;
    mutable ScoreGuidCache scoreGuidCache;

    // Editor (editor/)
    // An editor worker that calls into this processor holds the returned token until it
    // ends; the destructor first tells the workers to give up (editorWorkersShouldStop), then
    // waits for every token to be released.
    std::shared_ptr<void> editorWorkerStarted();
    bool editorWorkersShouldStop() const noexcept { return editorWorkersStopping.load(); }
    // The voice list for a worker holding a token: the server's answer, or nothing as soon as
    // the processor begins to go (a hung server does not hold up its end).
    juce::Array<VoiceInfo> fetchVoicesForEditorWorker();

private:
    explicit SorvelAudioProcessor (int hostKindToUse);

    // Declaration order is construction order; destruction runs it backwards.
    std::mutex renderScoreKeyLock;
    juce::String renderScoreKey;
    mutable std::mutex serverSnapshotLock;
    ServerStateSnapshot serverSnapshot;
    mutable std::mutex logExportLock;
    LogExportState logExportState;
    std::mutex stabiliseLock;
    juce::String previousScoreTrack, previousScoreContent;

    juce::SharedResourcePointer<GlobalSettingsResource> settingsResource;
    const int hostKind;
    std::unique_ptr<EncryptedFileLogger> logger;
    APICommunication apiClient { "Dorico" };
    SorvelDataTransfer dataTransfer;
    PlaybackManager playbackManager;
    SegmentCache segmentCache;
    SimpleSynth synth;
    std::atomic<ChunkPlaybackSet*> activeSet { nullptr };
    std::atomic<ChunkPlaybackSet*> inUseSet { nullptr };
    std::unique_ptr<DoricoProgressBridge> doricoBridge;
    std::unique_ptr<SibeliusProgressBridge> sibeliusBridge;
    RenderScheduler renderScheduler;
    double currentSampleRate = 44100.0;
    std::unique_ptr<Vst3Extensions> vst3Extensions;
    std::unique_ptr<juce::Thread> autoRenderThread;
    std::unique_ptr<juce::Thread> voicesFetchThread;
    std::atomic<bool> renderStartFailed { false };
    std::vector<std::unique_ptr<juce::Thread>> parkedAutoRenderThreads;
    std::unique_ptr<ChangeWatcher> trackFileWatcher, activeScoreWatcher, muteWatcher;

    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Multiplicative> setGain { 1.0f };
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> muteGain { 1.0f };
    std::atomic<float> muteGainTarget { 1.0f };
    juce::AudioBuffer<float> mixBuffer;

    juce::String trackName, voiceId;
    int chorusVoiceCount = 6;
    juce::String lastRenderTrack, lastRenderVoice;
    std::atomic<int> reverbMixPercent { 0 };

    MessageThreadTimer reverbStoreTimer;
    juce::String lastReverbKey;
    int lastSavedReverb = -1;
    bool reverbAnchored = false;

    MessageThreadTimer voiceStoreTimer;
    juce::String lastVoiceKey, lastSavedVoiceValue;
    bool voiceAnchored = false, voicePinnedByUser = false;

    MessageThreadTimer languageStoreTimer;
    juce::String lastLanguageKey;
    bool languageAnchored = false, languageUserChosen = false;

    MessageThreadTimer defaultVoiceSeedTimer;
    MessageThreadTimer programRetryTimer;

    MessageThreadTimer bindRevalidateTimer;
    std::atomic<int> boundHandshakeId { -1 };
    int lastLoggedHandshakeId = -1;
    int latchedHandshakeId = -1;
    juce::String latchedFingerprint;
    bool trackBindConfirmed = false;
    juce::String confirmedScoreGuid;
    int rebindTicks = 0;
    juce::String rebindCandidate;

    MessageThreadTimer flickerGuardTimer;
    juce::String boundScorePath, pendingScorePath;
    juce::uint32 pendingScoreSinceMs = 0;

    mutable std::mutex languageLock;
    juce::String scoreLanguage { "en" };

    juce::Reverb reverb;

    std::atomic<int> editorWorkers { 0 };
    std::atomic<bool> editorWorkersStopping { false };

    juce::CriticalSection voicesLock;
    juce::Array<VoiceInfo> cachedVoices;
    std::atomic<bool> voicesFetchInFlight { false };

    // MIDI state: written by the audio thread, read by the message thread.
    std::atomic<int> handshakeId { -1 };
    int handshakeHigh = -1, handshakeLow = -1, handshakeStrobe = 0;
    std::atomic<int> bankMsb { 0 }, bankLsb { 0 };
    std::atomic<bool> bankSelectPending { false };
    std::atomic<int> pendingProgram { -1 }, lastHostProgram { -1 };
    std::atomic<int> hostVolume { 100 }, hostPan { 64 };
    bool wasPlaying = false, noteOnSeen = false;
    juce::int64 sibeliusExpectedSample = 0;

    // Audio callback (ProcessorAudio.cpp)
    struct HostTransport
    {
        double seconds = 0.0;
        bool playing = false;
        bool beforeScoreStart = false;
    };
    void startAudioHandOff();
    void stopAudioHandOff();
    void deliverAudioHandOff();
    void readMidiControllers (const juce::MidiBuffer&) noexcept;
    void copyGuideMidi (const juce::MidiBuffer&) noexcept;
    HostTransport readTransport() const noexcept;
    void mixSlots (const ChunkPlaybackSet&, juce::int64 blockStart, int numChannels, int numSamples) noexcept;
    bool prevAllowSynth = true;
    juce::MidiBuffer guideMidi;            // the block's MIDI for the guide synthesiser
    juce::AudioBuffer<float> synthBuffer;  // the guide synthesiser's output while playing
    // Raised by the audio thread when a stave id completed or a program change arrived; the
    // hand-off timer (message thread) turns it into one asynchronous update, which reads
    // handshakeId and pendingProgram. The audio thread never calls triggerAsyncUpdate itself.
    std::atomic<bool> audioHandOffPending { false };
    int audioHandOffsDelivered = 0;        // message thread: updates the hand-off triggered
    MessageThreadTimer asyncHandOffTimer;

    // Rendering (ProcessorRendering.cpp)
    class AutoRenderThread;
    // Calls posted to the message thread reach the instance only through this: the destructor
    // clears `owner` under `lock`, waiting for a call already running.
    struct Liveness
    {
        explicit Liveness (SorvelAudioProcessor* p) : owner (p) {}
        std::mutex lock;
        SorvelAudioProcessor* owner;
    };
    std::shared_ptr<Liveness> liveness { std::make_shared<Liveness> (this) };
    mutable std::mutex trackNameLock;
    void postToMessageThread (std::function<void (SorvelAudioProcessor&)> call);
    void invalidatePostedCalls();
    // Carries the previous render's note timings over notes that only moved slightly; stores
    // and returns the content to render.
    juce::String stabilise (const juce::String& track, const juce::String& content);

    friend class Vst3Extensions;
    // The editor reads and writes the selection and status members its window mirrors.
    friend class SorvelAudioProcessorEditor;
    // Defined by the tests only: reaches the state a test sets up or observes.
    friend struct SorvelProcessorTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SorvelAudioProcessor)
};

namespace sorvel
{
// Host kind from the host executable's path and JUCE's host description: a path naming Dorico
// wins, then a path naming Sibelius, then the description in the same order, else other.
int hostKindFrom (const juce::String& hostPath, const juce::String& hostDescription);

// Major and minor of a bundle version text (2025.6.0 reads as 25.6); 0.0 when there is none.
SorvelAudioProcessor::SibeliusVersion parseSibeliusVersion (const juce::String& text);

// The version of the innermost ".app" folder above the executable whose name contains
// "sibelius"; 0.0 when there is none or its version cannot be read.
SorvelAudioProcessor::SibeliusVersion sibeliusVersionAbove (const juce::File& executable);

// Audio callback: Sibelius's reverb controller (0..127) as a mix percentage (0..100).
int reverbMixFromController (int value) noexcept;

// Audio callback: whether the guide synthesiser sounds in a block, from the pin's outcome and
// the transport. A set that merely failed to pin counts as present.
bool guideSynthAllowed (PinOutcome pin, bool playing) noexcept;
} // namespace sorvel
