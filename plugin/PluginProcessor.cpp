#include "plugin/PluginProcessor.h"

#include "plugin/DetachedWorkers.h"
#include "plugin/LogSlot.h"
#include "platform/BundleVersion.h"
#include "platform/FileTimes.h"
#include "render/ServerLifecycle.h"

namespace
{
// Far above what the per-score keys of any number of scores come to.
constexpr size_t kMaxSettingsBytes = 16 * 1024 * 1024;
constexpr int kSettingsSaveDelayMs = 200;

void log (const juce::String& line)
{
    juce::Logger::writeToLog (line);
}

juce::File hostExecutable()
{
    return juce::File::getSpecialLocation (juce::File::hostApplicationPath);
}

int detectHostKind()
{
    return sorvel::hostKindFrom (hostExecutable().getFullPathName(),
                                 juce::PluginHostType().getHostDescription());
}

// "Aug 31 2026 15:25:41": the compiler pads a one-digit day with a space, which the line drops.
juce::String buildStamp()
{
    auto date = juce::String (__DATE__);
    while (date.contains ("  "))
        date = date.replace ("  ", " ");
    return date + " " + __TIME__;
}

juce::String versionText (SorvelAudioProcessor::SibeliusVersion v)
{
    if (v.major < 1)
        return "unknown";
    return juce::String (v.major) + "." + juce::String (v.minor);
}

// Ends a worker thread without a time limit: each of its requests is bounded by its own
// timeout, and a thread killed by force could leave its locks or the server connection behind.
void awaitThreadEnd (juce::Thread& t)
{
    while (t.isThreadRunning())
        t.waitForThreadToExit (2);
}
} // namespace

namespace sorvel
{
int hostKindFrom (const juce::String& hostPath, const juce::String& hostDescription)
{
    for (const auto& text : { hostPath.toLowerCase(), hostDescription.toLowerCase() })
    {
        if (text.contains ("dorico"))
            return SorvelAudioProcessor::hostDorico;
        if (text.contains ("sibelius"))
            return SorvelAudioProcessor::hostSibelius;
    }
    return SorvelAudioProcessor::hostOther;
}

SorvelAudioProcessor::SibeliusVersion parseSibeliusVersion (const juce::String& text)
{
    SorvelAudioProcessor::SibeliusVersion v;
    const auto firstDot = text.indexOfChar ('.');

    if (firstDot > 0)
    {
        v.major = parseLeadingInt (text.substring (0, firstDot));
        const auto rest = text.substring (firstDot + 1);
        const auto secondDot = rest.indexOfChar ('.');
        v.minor = parseLeadingInt (secondDot >= 0 ? rest.substring (0, secondDot) : rest);
    }
    else
    {
        v.major = parseLeadingInt (text);
    }

    // Year-numbered releases: 2025.6 is 25.6.
    if (v.major >= 2000)
        v.major -= 2000;

    if (v.major < 1)
        return {};
    return v;
}

SorvelAudioProcessor::SibeliusVersion sibeliusVersionAbove (const juce::File& executable)
{
    auto current = executable;

    for (;;)
    {
        const auto path = current.getFullPathName();
        const auto parent = current.getParentDirectory();
        if (path.isEmpty() || parent.getFullPathName().equalsIgnoreCase (path))
            return {};

        // The innermost matching bundle decides, even when its version cannot be read.
        if (current.hasFileExtension ("app") && current.getFileName().toLowerCase().contains ("sibelius"))
            return parseSibeliusVersion (platform::readBundleShortVersion (current));

        current = parent;
    }
}
} // namespace sorvel

//==============================================================================
void SorvelAudioProcessor::Vst3Extensions::setIComponentHandler (Steinberg::FUnknown* handler)
{
    // Only Sibelius shows progress through the component handler; other hosts need nothing here.
    if (owner.sibeliusBridge != nullptr)
        owner.sibeliusBridge->setComponentHandler (handler);
}

//==============================================================================
juce::File SorvelAudioProcessor::GlobalSettingsResource::settingsFile()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile ("Library/Application Support/Sorvel/Sorvel.settings");
}

SorvelAudioProcessor::GlobalSettingsResource::GlobalSettingsResource()
{
    const auto file = settingsFile();

    // A damaged file is set aside, kept for a look, and the settings start empty; one that
    // cannot be moved is not used this session.
    juce::String whyNot;
    const auto values = sorvel::readSettingsValues (file, kMaxSettingsBytes, whyNot);
    if (! values)
    {
        const auto aside = file.getSiblingFile (file.getFileName() + ".damaged");
        const bool moved = file.moveFileTo (aside);
        log ("[Settings] " + file.getFullPathName() + " " + whyNot
                                  + (moved ? "; moved aside to " + aside.getFullPathName() : juce::String ("; not used")));
        if (! moved)
        {
            properties = std::make_unique<sorvel::SettingsFile> (juce::File(), kSettingsSaveDelayMs);
            return;
        }
    }
    properties = std::make_unique<sorvel::SettingsFile> (file, kSettingsSaveDelayMs);
    if (values)
        properties->getAllProperties().addArray (*values);
}

SorvelAudioProcessor::GlobalSettingsResource::~GlobalSettingsResource() = default;

//==============================================================================
SorvelAudioProcessor::SorvelAudioProcessor() : SorvelAudioProcessor (detectHostKind()) {}

std::unique_ptr<SorvelAudioProcessor> SorvelAudioProcessor::createForTesting (HostKind kind)
{
    return std::unique_ptr<SorvelAudioProcessor> (new SorvelAudioProcessor (static_cast<int> (kind)));
}

SorvelAudioProcessor::SorvelAudioProcessor (int hostKindToUse)
    : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      hostKind (hostKindToUse),
      dataTransfer (hostKind == hostSibelius ? 1 : 0),
      renderScheduler (apiClient, activeSet, inUseSet)
{
    // The render thread starts with the first render request, not here.
    sorvel::DetachedWorkers::processorCreated();

    {
        const auto file = EncryptedFileLogger::defaultLogFile();
        auto fileLogger = std::make_unique<EncryptedFileLogger> (file);
        fileLogger->logMessage ("[Sorvel] Logger started: " + file.getFullPathName());
        if (file.existsAsFile())
        {
            logger = std::move (fileLogger);
            sorvel::LogSlot::install (logger.get());
        }
    }

    log ("[Plugin] Built " + buildStamp());

    if (hostKind == hostSibelius)
    {
        apiClient.clientName = "Sibelius";
        const auto v = detectSibeliusVersion();
        log ("[Plugin] Sibelius version detected: " + versionText (v)
             + " (supported: " + (isSibeliusVersionSupported (v) ? "yes" : "no") + ")");
    }

    ProgressBridge* bridge = nullptr;
    if (hostKind == hostSibelius)
    {
        // Receives the host's progress interface when the host hands over its component handler.
        sibeliusBridge = std::make_unique<SibeliusProgressBridge>();
        bridge = sibeliusBridge.get();
    }
    else
    {
        // Starts its own thread, which begins connecting at once.
        doricoBridge = std::make_unique<DoricoProgressBridge>();
        bridge = doricoBridge.get();
    }
    renderScheduler.setProgressBridge (bridge);

    ServerLifecycle::get().acquire();

    {
        const juce::String scoreKey = hostKind == hostSibelius ? currentScoreGuid() : juce::String ("dorico");
        auto language = LocalServerCoordinator::get().getScoreLanguage (scoreKey);
        if (language.isEmpty())
        {
            auto* props = settingsResource->properties.get();
            language = props != nullptr ? sanitizeLanguage (props->getValue ("scoreLanguage", {}))
                                        : juce::String ("en");
        }
        const std::lock_guard<std::mutex> lock (languageLock);
        scoreLanguage = language;
    }

    LocalServerCoordinator::get().addListener (this);

    // Signatures and callbacks are in place before any watcher or timer starts: a watcher's
    // baseline is taken with its signature when it is given its file.
    const auto& timings = sorvel::processorTimings();
    trackFileWatcher = std::make_unique<ChangeWatcher>();
    trackFileWatcher->stormTracking = true;
    trackFileWatcher->disappearDebounceMs = timings.trackDisappearMs;

    if (hostKind == hostSibelius)
    {
        activeScoreWatcher = std::make_unique<ChangeWatcher>();
        muteWatcher = std::make_unique<ChangeWatcher>();
        muteWatcher->debounceMs = 0;
    }

    setUpBindingWatchers();
    trackFileWatcher->start (timings.trackWatchMs);

    if (hostKind == hostSibelius)
    {
        boundScorePath = dataTransfer.getInterchangeFolder().getFullPathName();
        activeScoreWatcher->setFileToWatch (SorvelDataTransfer::getSibeliusSidecarFile());
        activeScoreWatcher->start (timings.scoreWatchMs);
        muteWatcher->start (timings.muteWatchMs);

        reverbStoreTimer.callback = [this] { reverbStorePass(); };
        voiceStoreTimer.callback = [this] { voiceStorePass(); };
        languageStoreTimer.callback = [this] { languageStorePass(); };
        reverbStoreTimer.startTimer (timings.storeMs);
        voiceStoreTimer.startTimer (timings.storeMs);
        languageStoreTimer.startTimer (timings.storeMs);
    }

    startAudioHandOff();
}

SorvelAudioProcessor::~SorvelAudioProcessor()
{
    // First of all: the coordinator's slots and the calls posted to the message thread reach
    // every member, so none of them may run once teardown begins. Removal waits for a slot
    // already running; the posted calls wait the same way on their liveness token.
    LocalServerCoordinator::get().removeListener (this);
    invalidatePostedCalls();

    // Editor workers give up their requests now and wind down while the rest stops.
    editorWorkersStopping = true;

    stopAudioHandOff();
    cancelPendingUpdate();

    reverbStoreTimer.stopTimer();
    voiceStoreTimer.stopTimer();
    languageStoreTimer.stopTimer();
    defaultVoiceSeedTimer.stopTimer();
    bindRevalidateTimer.stopTimer();
    flickerGuardTimer.stopTimer();

    vst3Extensions.reset();

    // The auto-render and voice-list threads call into the scheduler, the client and the
    // playback set; they end before the render thread stops, so that none of them can hand
    // work to a stopped scheduler or touch the set after it is freed.
    if (autoRenderThread != nullptr)
        parkedAutoRenderThreads.push_back (std::move (autoRenderThread));
    for (auto& t : parkedAutoRenderThreads)
    {
        t->signalThreadShouldExit();
        t->notify();
    }
    for (auto& t : parkedAutoRenderThreads)
        awaitThreadEnd (*t);
    parkedAutoRenderThreads.clear();

    // Editor workers told to stop above: each ends within one step of its request's wait.
    while (editorWorkers.load() > 0)
        juce::Thread::sleep (2);

    if (voicesFetchThread != nullptr && voicesFetchThread->isThreadRunning())
    {
        voicesFetchThread->signalThreadShouldExit();
        voicesFetchThread->notify();
        awaitThreadEnd (*voicesFetchThread);
    }

    renderScheduler.stop();

    if (sibeliusBridge != nullptr)
        sibeliusBridge->shutdown();

    // The audio thread no longer runs and the render thread has ended: nothing holds the set.
    delete sorvel::exchangePlaybackSet (activeSet, nullptr);

    ServerLifecycle::get().release();

    // The last instance waits for the workers its editors left behind.
    sorvel::DetachedWorkers::processorDestroyed();

    // Whichever instance installed it; a write in progress finishes before this returns.
    sorvel::LogSlot::clear();
    logger.reset();
}

//==============================================================================
const juce::String SorvelAudioProcessor::getName() const { return "Sorvel"; }

double SorvelAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool SorvelAudioProcessor::acceptsMidi() const { return true; }
bool SorvelAudioProcessor::producesMidi() const { return false; }
bool SorvelAudioProcessor::isMidiEffect() const { return false; }


bool SorvelAudioProcessor::hasEditor() const { return true; }

std::shared_ptr<void> SorvelAudioProcessor::editorWorkerStarted()
{
    ++editorWorkers;
    return std::shared_ptr<void> (nullptr, [this] (void*) { --editorWorkers; });
}

juce::Array<VoiceInfo> SorvelAudioProcessor::fetchVoicesForEditorWorker()
{
    return fetchVoices ([this] { return editorWorkersStopping.load(); });
}

juce::VST3ClientExtensions* SorvelAudioProcessor::getVST3ClientExtensions()
{
    if (vst3Extensions == nullptr)
        vst3Extensions = std::make_unique<Vst3Extensions> (*this);
    return vst3Extensions.get();
}

bool SorvelAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    return out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo();
}

//==============================================================================
SorvelAudioProcessor::SibeliusVersion SorvelAudioProcessor::detectSibeliusVersion()
{
    static const SibeliusVersion version = sorvel::sibeliusVersionAbove (hostExecutable());
    return version;
}

bool SorvelAudioProcessor::isSibeliusVersionSupported (SibeliusVersion v) noexcept
{
    if (v.major == 0)
        return true;
    return v.major > 26 || (v.major == 26 && v.minor >= 6);
}

ServerStateSnapshot SorvelAudioProcessor::getServerStateSnapshot() const
{
    const std::lock_guard<std::mutex> lock (serverSnapshotLock);
    return serverSnapshot;
}

SorvelAudioProcessor::LogExportState SorvelAudioProcessor::getLogExportState() const
{
    const std::lock_guard<std::mutex> lock (logExportLock);
    return logExportState;
}

juce::String SorvelAudioProcessor::sanitizeLanguage (const juce::String& text)
{
    const auto t = text.trim().toLowerCase();
    if (t == "es" || t == "la")
        return t;
    return "en";
}

juce::String SorvelAudioProcessor::currentScoreGuid() const
{
    // On Sibelius the folder comes from the sidecar, which the stores ask for twice a second
    // each: the answer is kept until the sidecar's time or size changes, or the folder it names
    // comes into existence, goes or is replaced (Sibelius may write the sidecar first).
    sorvel::platform::FileStamp stamp;
    juce::String namedPath, namedFolder;
    if (hostKind == hostSibelius)
    {
        stamp = sorvel::platform::stampOf (SorvelDataTransfer::getSibeliusSidecarFile());
        ScoreGuidCache c;
        {
            const std::lock_guard<std::mutex> lock (scoreGuidLock);
            c = scoreGuidCache;
        }
        if (c.valid && c.sidecarExists == stamp.exists && c.sidecarMs == stamp.modifiedMs && c.sidecarSize == stamp.size
            && c.sidecarNs == stamp.modifiedNs && c.sidecarInode == stamp.inode
            && SorvelDataTransfer::folderIdentity (c.namedPath) == c.namedFolder)
            return c.guid;

        // Taken before the folder is looked up, so that a folder appearing meanwhile is seen
        // as a change by the next call.
        namedPath = dataTransfer.getNamedInterchangePath();
        namedFolder = SorvelDataTransfer::folderIdentity (namedPath);
    }

    juce::String guid;
    auto dir = dataTransfer.getInterchangeFolder();
    for (;;)
    {
        const auto parent = dir.getParentDirectory();
        if (parent.getFullPathName().equalsIgnoreCase (dir.getFullPathName()))
            break;
        if (parent.getFileName() == "PlaybackData")
        {
            guid = dir.getFileName();
            break;
        }
        dir = parent;
    }

    if (hostKind == hostSibelius)
    {
        const std::lock_guard<std::mutex> lock (scoreGuidLock);
        scoreGuidCache = { true, stamp.exists, stamp.modifiedMs, stamp.size, stamp.modifiedNs, stamp.inode,
                           namedPath, namedFolder, guid };
    }
    return guid;
}

juce::String SorvelAudioProcessor::getScoreLanguage() const
{
    const std::lock_guard<std::mutex> lock (languageLock);
    return scoreLanguage;
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new SorvelAudioProcessor();
}

// The stand-in host puts a call of its own into JUCE's queue at a moment it chooses (just
// before it unloads the module, say), to see whether and on which thread the call is served.
extern "C" __attribute__ ((visibility ("default"))) bool sorvelPostToMessageQueueForTesting (void (*served) (void*), void* context)
{
    if (served == nullptr)
        return false;
    return juce::MessageManager::callAsync ([served, context] { served (context); });
}
