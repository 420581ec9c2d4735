/*
 * Gives tests direct reach into SorvelAudioProcessor's members through static functions grouped by
 * area. Most accessors return references, so a test can both set up state and observe it.
 * Accessors that call load() return a one-time snapshot and must be called again to see later
 * changes. The tick functions call a timer's timerCallback directly on the calling thread, so a
 * test drives timed work step by step instead of waiting for the timer. The only ordering rule the
 * code states is that publishSet may run only while no audio block runs.
 */
#pragma once
#include "plugin/PluginProcessor.h"

// The processor's private state as tests set it up and observe it. Each area of the processor
// keeps its accessors in its own block below.
struct SorvelProcessorTestAccess
{
    using P = SorvelAudioProcessor;

    // Parts the instance owns.
    static SorvelDataTransfer& dataTransfer (P& p) { return p.dataTransfer; }
    static RenderScheduler& scheduler (P& p) { return p.renderScheduler; }
    static PlaybackManager& playbackManager (P& p) { return p.playbackManager; }
    static SegmentCache& segmentCache (P& p) { return p.segmentCache; }
    // Returns the atomic itself rather than its value, so a helper can pin the published set
    // through it the way the audio thread does, as publishedSlots does with ScopedPlaybackSetPin.
    static std::atomic<ChunkPlaybackSet*>& activeSet (P& p) { return p.activeSet; }

    // Selection.
    static juce::String& trackName (P& p) { return p.trackName; }
    static juce::String& voiceId (P& p) { return p.voiceId; }
    static int& chorusVoiceCount (P& p) { return p.chorusVoiceCount; }

    // Audio callback. publishSet frees the set it replaces: call it only while no block runs.
    static void publishSet (P& p, ChunkPlaybackSet* s) { delete sorvel::exchangePlaybackSet (p.activeSet, s); }
    static std::atomic<ChunkPlaybackSet*>& inUseSet (P& p) { return p.inUseSet; }
    // Each of these load() accessors reads the atomic once; a test that polls must call it again
    // in its loop.
    static int handshakeId (P& p) { return p.handshakeId.load(); }
    static bool audioHandOffPending (P& p) { return p.audioHandOffPending.load(); }
    static int audioHandOffsDelivered (P& p) { return p.audioHandOffsDelivered; }
    static int bankMsb (P& p) { return p.bankMsb.load(); }
    static int bankLsb (P& p) { return p.bankLsb.load(); }
    static bool bankSelectPending (P& p) { return p.bankSelectPending.load(); }
    static int pendingProgram (P& p) { return p.pendingProgram.load(); }
    static int lastHostProgram (P& p) { return p.lastHostProgram.load(); }
    static int hostVolume (P& p) { return p.hostVolume.load(); }
    static int hostPan (P& p) { return p.hostPan.load(); }
    static std::atomic<int>& reverbMixPercent (P& p) { return p.reverbMixPercent; }
    static std::atomic<float>& muteGainTarget (P& p) { return p.muteGainTarget; }
    static bool noteOnSeen (P& p) { return p.noteOnSeen; }
    static juce::int64 sibeliusExpectedSample (P& p) { return p.sibeliusExpectedSample; }
    static const juce::MidiBuffer& guideMidi (P& p) { return p.guideMidi; }
    static SimpleSynth& synth (P& p) { return p.synth; }
    static const juce::Reverb& reverb (P& p) { return p.reverb; }
    static double currentSampleRate (P& p) { return p.currentSampleRate; }

    // Binding.
    static void setHandshakeId (P& p, int id) { p.handshakeId.store (id); }
    // The bound id comes back as the atomic, so a test can store into it directly, while the
    // handshake id changes only through setHandshakeId's store.
    static std::atomic<int>& boundHandshakeId (P& p) { return p.boundHandshakeId; }
    static int latchedHandshakeId (P& p) { return p.latchedHandshakeId; }
    static bool& trackBindConfirmed (P& p) { return p.trackBindConfirmed; }
    static juce::String& boundScorePath (P& p) { return p.boundScorePath; }
    static juce::String& pendingScorePath (P& p) { return p.pendingScorePath; }
    static ChangeWatcher* trackFileWatcher (P& p) { return p.trackFileWatcher.get(); }
    static ChangeWatcher* muteWatcher (P& p) { return p.muteWatcher.get(); }
    static ChangeWatcher* activeScoreWatcher (P& p) { return p.activeScoreWatcher.get(); }
    static juce::Timer& bindRevalidateTimer (P& p) { return p.bindRevalidateTimer; }
    static juce::Timer& flickerGuardTimer (P& p) { return p.flickerGuardTimer; }
    // Calls the callback synchronously, whether or not the timer is running. Only what the
    // callback itself does changes the timer's schedule.
    static void bindRevalidateTick (P& p) { p.bindRevalidateTimer.timerCallback(); }
    static void flickerGuardTick (P& p) { p.flickerGuardTimer.timerCallback(); }
    // The given function replaces the stored one by move, so every later binding decision that
    // reads bindingClock sees whatever values the test's function returns.
    static void setBindingClock (P& p, std::function<juce::uint32()> clock) { p.bindingClock = std::move (clock); }

    // State and settings stores: a test runs the stores' passes itself instead of waiting for
    // their timers.
    static void reverbStorePass (P& p) { p.reverbStorePass(); }
    static void voiceStorePass (P& p) { p.voiceStorePass(); }
    static void languageStorePass (P& p) { p.languageStorePass(); }
    static bool& voicePinnedByUser (P& p) { return p.voicePinnedByUser; }
    static bool reverbAnchored (P& p) { return p.reverbAnchored; }
    static bool& languageUserChosen (P& p) { return p.languageUserChosen; }
    static juce::String& confirmedScoreGuid (P& p) { return p.confirmedScoreGuid; }
    static sorvel::SettingsFile* settings (P& p) { return p.settings(); }
    static bool storeTimersRunning (P& p)
    {
        // True only when all three timers run; a single stopped timer makes it false.
        return p.reverbStoreTimer.isTimerRunning() && p.voiceStoreTimer.isTimerRunning()
            && p.languageStoreTimer.isTimerRunning();
    }

    // Programs and voices.
    static void setPendingProgram (P& p, int program) { p.pendingProgram = program; }
    // Plain assignment to an atomic is a sequentially consistent store, the same as store().
    static void setLastHostProgram (P& p, int program) { p.lastHostProgram = program; }
    // As the audio thread takes a bank select: both controllers, then the flag.
    static void selectBank (P& p, int msb, int lsb)
    {
        // Both controller values are stored before the flag, and all three stores are sequentially
        // consistent. A thread that sees bankSelectPending true therefore also sees this msb and
        // lsb.
        p.bankMsb = msb;
        p.bankLsb = lsb;
        p.bankSelectPending = true;
    }
    static int lastBank (P& p) { return p.lastBank; }
    static bool voicesFetchInFlight (P& p) { return p.voicesFetchInFlight.load(); }
    // The null check comes first, so this is false both before any fetch thread exists and after
    // it has finished.
    static bool voicesFetchRunning (P& p) { return p.voicesFetchThread != nullptr && p.voicesFetchThread->isThreadRunning(); }
    static int cachedVoiceCount (P& p)
    {
        // Holds voicesLock while counting, so the read waits for any other holder of that lock to
        // finish changing cachedVoices.
        const juce::ScopedLock lock (p.voicesLock);
        return p.cachedVoices.size();
    }
    static bool programRetryRunning (P& p) { return p.programRetryTimer.isTimerRunning(); }
    static int programRetryAttempts (P& p) { return p.programRetryAttempts; }
    static bool defaultVoiceSeedRunning (P& p) { return p.defaultVoiceSeedTimer.isTimerRunning(); }
    static int defaultVoiceSeedAttempts (P& p) { return p.defaultVoiceSeedAttempts; }
    static void defaultVoiceSeedTick (P& p) { p.defaultVoiceSeedTimer.timerCallback(); }

    // Rendering.
    static void select (P& p, const juce::String& track, const juce::String& voice)
    {
        // The track goes through setTrackName with whatever that setter does. The voice is
        // assigned directly and skips any setter.
        p.setTrackName (track);
        p.voiceId = voice;
    }
    static juce::String lastRenderTrack (P& p) { return p.lastRenderTrack; }
    static juce::String lastRenderVoice (P& p) { return p.lastRenderVoice; }
    static std::atomic<bool>& renderStartFailed (P& p) { return p.renderStartFailed; }
    static juce::String stabilise (P& p, const juce::String& track, const juce::String& content)
    {
        return p.stabilise (track, content);
    }
    // As with the voices fetch, a missing thread counts as not running.
    static bool autoRenderRunning (P& p) { return p.autoRenderThread != nullptr && p.autoRenderThread->isThreadRunning(); }
    static size_t parkedAutoRenderThreads (P& p) { return p.parkedAutoRenderThreads.size(); }
    static juce::CriticalSection& voicesLock (P& p) { return p.voicesLock; }
    static void setScoreLanguage (P& p, const juce::String& language)
    {
        // Takes languageLock for the write, so a holder of that lock never sees scoreLanguage
        // change mid-read.
        const std::lock_guard<std::mutex> lock (p.languageLock);
        p.scoreLanguage = language;
    }
    // Posts a call the way the auto-render thread does.
    static void post (P& p, std::function<void (P&)> call) { p.postToMessageThread (std::move (call)); }

    // Editor: a detached worker as the editor starts one, without a window.
    static std::shared_ptr<void> editorWorkerStarted (P& p) { return p.editorWorkerStarted(); }
    static juce::Array<VoiceInfo> fetchVoicesForEditorWorker (P& p) { return p.fetchVoicesForEditorWorker(); }
    static bool editorWorkersShouldStop (P& p) { return p.editorWorkersShouldStop(); }
};
