/*
 * Implements the plugin editor: a web view that fills the window, plus two combo boxes that hold
 * the track and voice selection. Both are synced to the processor and reported to the page as
 * JSON. A slow timer, fast while a render runs, drives the host checks, the render start and end
 * messages and a nudge on display changes. A separate fast timer forwards reverb mix changes, and
 * the processor's change broadcasts drive server status, score language and selection updates.
 * Voice lists arrive from detached workers through weak references, and file watchers trigger
 * track rescans. Test seams guarded by a mutex can replace the displays and the page, and can
 * observe posts.
 */
#include "editor/JsonObject.h"
#include "editor/PluginEditor.h"

#include "plugin/DetachedWorkers.h"
#include "plugin/ProcessorTimings.h"
#include "plugin/TrackFileReaders.h"
#include "platform/NumberText.h"

#include <mutex>

namespace
{
void log (const juce::String& line)
{
    juce::Logger::writeToLog (line);
}

// Guards the three test seams below; every read and write of them in this file takes it.
std::mutex seamLock;
std::function<std::vector<SorvelAudioProcessorEditor::DisplayInfo>()> displaysForTesting;
std::function<void (const juce::var&)> postObserverForTesting;
juce::File pageForTesting;

// Returns the test seam's displays when one is set, otherwise JUCE's displays with their total
// area, user area and scale.
std::vector<SorvelAudioProcessorEditor::DisplayInfo> currentDisplays()
{
    {
        const std::lock_guard<std::mutex> lock (seamLock);
        if (displaysForTesting)
            return displaysForTesting();
    }

    std::vector<SorvelAudioProcessorEditor::DisplayInfo> result;
    for (const auto& d : juce::Desktop::getInstance().getDisplays().displays)
        result.push_back ({ d.totalArea, d.userArea, d.scale });
    return result;
}
} // namespace

namespace sorvel
{
juce::String withoutJsonSuffix (const juce::String& text)
{
    // Cuts at the last ".json" wherever it stands: "x.json.json" gives "x.json", and a name
    // without ".json" is returned whole.
    const auto at = text.lastIndexOf (".json");
    return at >= 0 ? text.substring (0, at) : text;
}

juce::String hostNameOf (int hostKind)
{
    if (hostKind == SorvelAudioProcessor::hostDorico)
        return "Dorico";
    if (hostKind == SorvelAudioProcessor::hostSibelius)
        return "Sibelius";
    return "Unknown";
}

juce::var voiceEntry (const VoiceInfo& voice)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("id", voice.id);
    o->setProperty ("name", voice.name);
    if (voice.voiceType.isNotEmpty())
        o->setProperty ("type", voice.voiceType);
    if (voice.image.isNotEmpty())
        o->setProperty ("image", voice.image);
    if (voice.fixedVoices)
        o->setProperty ("fixed_voices", true);
    return juce::var (o);
}

// requiredVersion and downloadUrl are left out when empty rather than sent as empty text.
juce::var serverBlock (const ServerStateSnapshot& s, bool rendering)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("ready", s.state == (int) ServerState::Up);
    o->setProperty ("version", s.version);
    o->setProperty ("versionMismatch", s.versionMismatch);
    o->setProperty ("serverNewer", s.serverNewer);
    if (s.requiredVersion.isNotEmpty())
        o->setProperty ("requiredVersion", s.requiredVersion);
    o->setProperty ("updateAvailable", s.updateAvailable);
    if (s.downloadUrl.isNotEmpty())
        o->setProperty ("downloadUrl", s.downloadUrl);
    o->setProperty ("rendering", rendering);
    return juce::var (o);
}

void postServerStatus (WebViewBridge& bridge, const ServerStateSnapshot& snapshot, bool rendering)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("type", "ServerStatus");
    // The server block's properties are copied after "type", so ServerStatus is the server block
    // with a type added.
    const auto block = serverBlock (snapshot, rendering);
    if (auto* b = block.getDynamicObject())
        for (const auto& p : b->getProperties())
            o->setProperty (p.name, p.value);

    const juce::var message (o);
    {
        const std::lock_guard<std::mutex> lock (seamLock);
        if (postObserverForTesting)
            postObserverForTesting (message);
    }
    // Posted straight to the given bridge, not through post(), so the test observer is called here
    // instead.
    bridge.postJSON (message);
}
} // namespace sorvel

//==============================================================================
SorvelAudioProcessorEditor::SorvelAudioProcessorEditor (SorvelAudioProcessor& p)
    : juce::AudioProcessorEditor (p), processorRef (p), webView (WebViewBridge::MessageHandler {})
{
    addAndMakeVisible (webView);
    webView.setOpaque (true);

    webView.onMessage = [this] (const juce::var& message) { handlePageMessage (message); };
    webView.onPageLoaded = [this] (const juce::String& url) { handlePageLoaded (url); };

    // The page gets the full state again in handlePageLoaded.
    refreshJsonCombo();
    updateServerStatusUI (processorRef.getServerStateSnapshot());

    startTimer (sorvel::processorTimings().editorSlowTickMs);

    trackCombo.onChange = [this] { onListChanged(); };
    voiceCombo.onChange = [this] { onListChanged(); };

    folderWatcher = std::make_unique<ChangeWatcher>();
    folderWatcher->onChange = [this] { onFolderChanged(); };
    folderWatcher->setDirectoryToWatch (processorRef.dataTransfer.getInterchangeFolder(), "*.json");
    folderWatcher->start (sorvel::processorTimings().editorFolderWatchMs);

    // The sidecar file is watched only for dataTransfer.hostKind 1. It is hashed on every poll
    // with activeScoreWatchSignature, so content changes count, and it is polled every 2000 ms.
    if (processorRef.dataTransfer.hostKind == 1)
    {
        sidecarWatcher = std::make_unique<ChangeWatcher>();
        sidecarWatcher->contentHasher = sorvel::activeScoreWatchSignature;
        sidecarWatcher->hashEveryPoll = true;
        sidecarWatcher->onChange = [this] { onSidecarChanged(); };
        sidecarWatcher->setFileToWatch (SorvelDataTransfer::getSibeliusSidecarFile());
        sidecarWatcher->start (2000);
    }

    setSize (520, 470);

    log ("[DpiFit] editor created host=" + sorvel::hostNameOf (processorRef.hostKind) + " size="
         + getLocalBounds().toString() + " counterScale="
         + (processorRef.hostKind == SorvelAudioProcessor::hostSibelius ? "off" : "on"));

    processorRef.addChangeListener (this);

    // The page is dist/index.html in a Resources folder, looked for beside the binary's folder and
    // then inside it. A test page overrides it, and a missing file loads about:blank.
    auto page = locatePage (juce::File::getSpecialLocation (juce::File::currentExecutableFile));
    {
        const std::lock_guard<std::mutex> lock (seamLock);
        if (pageForTesting != juce::File())
            page = pageForTesting;
    }
    webView.goToURL (page.existsAsFile() ? juce::URL (page).toString (false) : juce::String ("about:blank"));

    // Polls the atomic reverb mix so that changes made outside the page reach it. SetReverbMix
    // also updates lastReverbMix, so the page's own change is not echoed back.
    fastSyncTimer.callback = [this]
    {
        const int mix = processorRef.reverbMixPercent.load();
        if (mix != lastReverbMix)
        {
            lastReverbMix = mix;
            post (sorvel::jsonObject ({ { "type", "ReverbMixUpdated" }, { "value", mix } }));
        }
    };
    fastSyncTimer.startTimer (sorvel::processorTimings().editorFastTickMs);
}

SorvelAudioProcessorEditor::~SorvelAudioProcessorEditor()
{
    // From here on this window takes nothing in: workers' late results, timers, the processor's
    // changes and the page's callbacks stop first. Nothing queued is served here; each queued
    // call that could reach this window checks that it still exists.
    masterReference.clear();
    fastSyncTimer.stopTimer();
    stopTimer();
    processorRef.removeChangeListener (this);
    webView.onMessage = nullptr;
    webView.onPageLoaded = nullptr;

    // The embedded window is let go before the view ends its helper, as it always was, so that
    // no more of its events are handled or queued for a view that is going.
    webView.detachEmbeddedWindow();

    // The worker's reply can no longer reach this window, so the processor's state would otherwise
    // stay in progress for the next editor.
    if (logsExportInProgress.load())
    {
        const std::lock_guard<std::mutex> lock (processorRef.logExportLock);
        processorRef.logExportState.inProgress = false;
    }

    sidecarWatcher.reset();
    folderWatcher.reset();
}

//==============================================================================
juce::File SorvelAudioProcessorEditor::locatePage (const juce::File& executable)
{
    // The folder beside the binary's folder is tried first. For example, a binary in
    // Contents/MacOS looks for Contents/Resources, and only then for a Resources folder inside its
    // own folder.
    const auto binaryFolder = executable.getParentDirectory();
    auto resources = binaryFolder.getSiblingFile ("Resources");
    if (! resources.isDirectory())
        resources = binaryFolder.getChildFile ("Resources");
    return resources.getChildFile ("dist").getChildFile ("index.html");
}

void SorvelAudioProcessorEditor::setDisplaysForTesting (std::function<std::vector<DisplayInfo>()> displays)
{
    const std::lock_guard<std::mutex> lock (seamLock);
    displaysForTesting = std::move (displays);
}

void SorvelAudioProcessorEditor::setPageForTesting (const juce::File& page)
{
    const std::lock_guard<std::mutex> lock (seamLock);
    pageForTesting = page;
}

void SorvelAudioProcessorEditor::setPostObserverForTesting (std::function<void (const juce::var&)> observer)
{
    const std::lock_guard<std::mutex> lock (seamLock);
    postObserverForTesting = std::move (observer);
}

// Every message to the page from the editor passes through here, so the test observer sees each
// one, under seamLock, before the web view gets it.
void SorvelAudioProcessorEditor::post (const juce::var& message)
{
    {
        const std::lock_guard<std::mutex> lock (seamLock);
        if (postObserverForTesting)
            postObserverForTesting (message);
    }
    webView.postJSON (message);
}

void SorvelAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::transparentBlack);
}

void SorvelAudioProcessorEditor::resized()
{
    webView.setBounds (getLocalBounds());
}

//==============================================================================
void SorvelAudioProcessorEditor::restartTimer()
{
    const auto& t = sorvel::processorTimings();
    // The tick rate follows renderActive: the fast tick while a render runs, the slow one
    // otherwise.
    startTimer (renderActive.load() ? t.editorFastTickMs : t.editorSlowTickMs);
}

void SorvelAudioProcessorEditor::timerCallback()
{
    // An unsupported host gets only a HostSupport message on each tick; nothing else runs.
    const int host = processorRef.hostKind;
    if (host != SorvelAudioProcessor::hostDorico && host != SorvelAudioProcessor::hostSibelius)
    {
        post (sorvel::jsonObject ({ { "type", "HostSupport" },
                        { "isSupportedHost", false },
                        { "sibeliusVersionSupported",
                          SorvelAudioProcessor::isSibeliusVersionSupported (SorvelAudioProcessor::detectSibeliusVersion()) } }));
        return;
    }

    processorRef.tryBindTrackFromHandshake();
    processorRef.applyPendingProgramChange();

    const bool rendering = processorRef.renderScheduler.isRendering();

    // The first tick that sees a render running switches to the fast tick, clears a stale start
    // failure and posts RenderStarted. The first tick that sees it stopped posts RenderComplete
    // with ok true and returns to the slow tick.
    if (! renderActive.load() && rendering)
    {
        renderActive = true;
        restartTimer();
        processorRef.renderStartFailed = false;
        post (sorvel::jsonObject ({ { "type", "RenderStarted" } }));
    }
    else if (renderActive.load() && ! rendering)
    {
        renderActive = false;
        restartTimer();
        post (sorvel::jsonObject ({ { "type", "RenderComplete" }, { "ok", true } }));
    }

    // exchange consumes the failure flag, so each failed start gives a single RenderError, sent
    // only once no render is running.
    if (! rendering && processorRef.renderStartFailed.exchange (false))
        post (sorvel::jsonObject ({ { "type", "RenderError" } }));

    checkDisplay();
}

void SorvelAudioProcessorEditor::checkDisplay()
{
    // Without a native window there is no screen position to measure.
    if (getPeer() == nullptr)
        return;

    const auto area = localAreaToGlobal (getLocalBounds());
    const auto displays = currentDisplays();
    if (displays.empty())
        return;

    // Picks the display that overlaps the editor's screen area most. Because bestArea starts at -1
    // and the test is >=, the first display is always taken, so best is never null past the empty
    // check. A later display wins a tie, and a window off every display gets the last one.
    const DisplayInfo* best = nullptr;
    juce::int64 bestArea = -1;
    for (const auto& d : displays)
    {
        const auto overlap = d.totalArea.getIntersection (area);
        const auto a = (juce::int64) juce::jmax (0, overlap.getWidth()) * juce::jmax (0, overlap.getHeight());
        if (a >= bestArea)
        {
            bestArea = a;
            best = &d;
        }
    }

    const auto next = best->userArea;
    // The first measured area is only recorded. A nudge happens only on a later change of the
    // chosen display's user area.
    if (lastDisplayArea.getWidth() <= 0 || lastDisplayArea.getHeight() <= 0)
    {
        lastDisplayArea = next;
        return;
    }
    if (next == lastDisplayArea)
        return;

    log ("[DpiFit] display changed " + lastDisplayArea.toString() + " -> " + next.toString() + " scale="
         + sorvel::platform::fixedPoint (best->scale, 3) + " editor=" + getLocalBounds().toString()
         + " \xe2\x80\x94 nudging WebView");
    lastDisplayArea = next;

    // The view is shrunk by one pixel and restored, so it gets two bound changes even though its
    // final size is the same. A width under 2 shrinks to 0.
    const int w = getWidth(), h = getHeight();
    webView.setBounds (0, 0, w < 2 ? 0 : w - 1, h);
    webView.setBounds (0, 0, w, h);
    // Every evaluation answers on Linux: an empty callback takes this one's answer.
    webView.evaluateJavascript ("if(window.__juceApplyDpiFit){window.__juceApplyDpiFit();setTimeout(window.__juceApplyDpiFit,150);}",
                                [] (juce::WebBrowserComponent::EvaluationResult) {});
}

//==============================================================================
void SorvelAudioProcessorEditor::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source != &processorRef)
        return;

    const auto snapshot = processorRef.getServerStateSnapshot();
    // The sequence changes with each new server snapshot. Voices are refetched only when the
    // server goes from not up to up.
    if (snapshot.sequence != lastSnapshotSequence)
    {
        const bool up = snapshot.state == (int) ServerState::Up;
        if (up && ! lastServerUp)
            fetchVoicesAsync();
        lastServerUp = up;
        lastSnapshotSequence = snapshot.sequence;
        updateServerStatusUI (snapshot);
    }

    const auto language = processorRef.getScoreLanguage();
    if (language != lastScoreLanguage)
    {
        lastScoreLanguage = language;
        post (sorvel::jsonObject ({ { "type", "ScoreLanguageUpdated" }, { "value", language } }));
    }

    // Mirrors the processor's voice into the combo by matching its id against the voice list, with
    // combo ids at index + 1. SelectionUpdated is posted only when the combo actually changed.
    const auto voiceId = processorRef.voiceId;
    if (voiceId.isNotEmpty())
    {
        const auto voices = processorRef.getVoices();
        for (int i = 0; i < voices.size(); ++i)
        {
            if (voices.getReference (i).id != voiceId)
                continue;
            if (voiceCombo.getSelectedId() != i + 1)
            {
                voiceCombo.setSelectedId (i + 1, juce::dontSendNotification);
                post (sorvel::jsonObject ({ { "type", "SelectionUpdated" },
                                { "selectedTrack", processorRef.trackName },
                                { "selectedVoice", voices.getReference (i).name } }));
            }
            break;
        }
    }

    const auto track = processorRef.trackName;
    // A processor track that differs from the combo's text, ignoring case and the suffix, triggers
    // a rescan. If the track is not in the rescanned list, nothing more happens, not even
    // SelectionUpdated.
    if (track.isNotEmpty() && ! sorvel::withoutJsonSuffix (trackCombo.getText()).equalsIgnoreCase (track))
    {
        refreshJsonCombo();

        int found = 0;
        for (int i = 0; i < trackCombo.getNumItems(); ++i)
        {
            if (sorvel::withoutJsonSuffix (trackCombo.getItemText (i)).equalsIgnoreCase (track))
            {
                found = trackCombo.getItemId (i);
                break;
            }
        }
        if (found == 0)
            return;

        trackCombo.setSelectedId (found, juce::sendNotification);
        syncStateToProcessor();

        const auto t = processorRef.trackName;
        const auto v = processorRef.voiceId;
        // Auto-renders only when the track (ignoring case) or the voice differs from the last
        // render, so rebinding to the same pair does not render again.
        if (t.isNotEmpty() && v.isNotEmpty()
            && (! t.equalsIgnoreCase (processorRef.lastRenderTrack) || v != processorRef.lastRenderVoice))
            processorRef.scheduleAutoRender();

        post (sorvel::jsonObject ({ { "type", "SelectionUpdated" }, { "selectedTrack", track }, { "selectedVoice", voiceCombo.getText() } }));
    }
}

void SorvelAudioProcessorEditor::updateServerStatusUI (const ServerStateSnapshot& snapshot)
{
    const bool up = snapshot.state == (int) ServerState::Up;
    // Both combos are enabled only while the server state is Up.
    trackCombo.setEnabled (up);
    voiceCombo.setEnabled (up);

    sorvel::postServerStatus (webView, snapshot, processorRef.renderScheduler.isRendering());

    const int host = processorRef.hostKind;
    post (sorvel::jsonObject ({ { "type", "HostSupport" },
                    { "isSupportedHost", host == SorvelAudioProcessor::hostDorico || host == SorvelAudioProcessor::hostSibelius },
                    { "sibeliusVersionSupported",
                      SorvelAudioProcessor::isSibeliusVersionSupported (SorvelAudioProcessor::detectSibeliusVersion()) } }));
}

//==============================================================================
juce::var SorvelAudioProcessorEditor::trackEntries() const
{
    juce::Array<juce::var> tracks;
    auto& data = processorRef.dataTransfer;
    int count = 0;
    {
        // Only the count is read under tracksLock. Each track is then fetched by getTrack, and
        // indices that yield nothing are skipped.
        const juce::ScopedLock lock (data.tracksLock);
        count = data.tracks.size();
    }
    for (int i = 0; i < count; ++i)
        if (const auto t = data.getTrack (i))
            tracks.add (sorvel::jsonObject ({ { "name", t->name } }));
    return tracks;
}

void SorvelAudioProcessorEditor::refreshJsonCombo()
{
    rescanTrackList();
    post (sorvel::jsonObject ({ { "type", "TracksUpdated" }, { "tracks", trackEntries() } }));
}

void SorvelAudioProcessorEditor::rescanTrackList()
{
    // The current pick, with its suffix cut, is kept across the rescan; with no pick, the
    // processor's track is used. Matching ignores case and takes the first hit. Example:
    // "Choir.json" shown and tracks ["alto", "choir"] reselect id 2.
    auto wanted = sorvel::withoutJsonSuffix (trackCombo.getText());
    if (wanted.isEmpty())
        wanted = processorRef.trackName;

    trackCombo.clear (juce::dontSendNotification);
    const int n = processorRef.dataTransfer.refreshTrackList();

    int chosen = 0;
    for (int i = 0; i < n; ++i)
    {
        const auto t = processorRef.dataTransfer.getTrack (i);
        if (! t)
            continue;
        trackCombo.addItem (t->name + ".json", i + 1);
        if (chosen == 0 && wanted.isNotEmpty() && t->name.equalsIgnoreCase (wanted))
            chosen = i + 1;
    }
    // If tracks exist but none matches, id 0 is set, which clears the pick. An empty list leaves
    // the cleared combo as it is.
    if (n > 0)
        trackCombo.setSelectedId (chosen, juce::dontSendNotification);

    syncStateToProcessor();
}

void SorvelAudioProcessorEditor::syncStateToProcessor()
{
    const int t = trackCombo.getSelectedId();
    const int v = voiceCombo.getSelectedId();
    // Both combos need a pick. Their ids are index + 1 into the data transfer's tracks and the
    // processor's voices.
    if (t < 1 || v < 1)
        return;

    const auto track = processorRef.dataTransfer.getTrack (t - 1);
    const auto voices = processorRef.getVoices();
    if (! track || v - 1 >= voices.size())
        return;

    // The lists are refreshed by other paths: take the selection only while the positions
    // still name what the lists show.
    const auto shownTrack = sorvel::withoutJsonSuffix (trackCombo.getItemText (trackCombo.indexOfItemId (t)));
    const auto& voice = voices.getReference (v - 1);
    const auto shownVoice = voiceCombo.getItemText (voiceCombo.indexOfItemId (v));
    // The voice combo shows a voice's name, or its id when the name is empty, as fetchVoicesAsync
    // adds the items.
    if (shownTrack != track->name || shownVoice != (voice.name.isNotEmpty() ? voice.name : voice.id))
        return;

    processorRef.setSelectedTrackAndVoice (track->name, voice.id);
    // Reports a program change to the host after the processor's selection is set.
    processorRef.updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withProgramChanged (true));
}

void SorvelAudioProcessorEditor::fetchVoicesAsync()
{
    juce::WeakReference<SorvelAudioProcessorEditor> weak (this);
    auto& processor = processorRef;

    // The processor waits for this worker before it goes, and tells it to give up its request
    // first (see the processor's destructor).
    auto usage = processor.editorWorkerStarted();
    const bool started = sorvel::DetachedWorkers::start ([weak, &processor, usage]
    {
        juce::Thread::setCurrentThreadName ("EditorVoices");
        // Runs off the message thread. The list is captured by value into the reply, so the reply
        // does not depend on the worker.
        auto voices = processor.fetchVoicesForEditorWorker();
        // An instance on its way out has no window left to show them.
        if (processor.editorWorkersShouldStop())
            return;
        juce::MessageManager::callAsync ([weak, voices]
        {
            auto* editor = weak.get();
            if (editor == nullptr)
                return;

            // Clearing sends an asynchronous change, so onListChanged runs after this rebuild. The
            // items get ids index + 1, and the processor's voice is reselected without a
            // notification if its id is in the new list.
            editor->voiceCombo.clear (juce::sendNotificationAsync);
            const auto selected = editor->processorRef.voiceId;
            int chosen = 0;
            juce::Array<juce::var> entries;
            for (int i = 0; i < voices.size(); ++i)
            {
                const auto& v = voices.getReference (i);
                editor->voiceCombo.addItem (v.name.isNotEmpty() ? v.name : v.id, i + 1);
                if (selected.isNotEmpty() && v.id == selected)
                    chosen = i + 1;
                entries.add (sorvel::voiceEntry (v));
            }
            if (chosen > 0)
                editor->voiceCombo.setSelectedId (chosen, juce::dontSendNotification);
            editor->post (sorvel::jsonObject ({ { "type", "VoicesUpdated" }, { "voices", entries } }));
        });
    });

    if (! started)
        log ("[Editor] Could not start the voice list worker");
}

void SorvelAudioProcessorEditor::onRenderClicked()
{
    syncStateToProcessor();
    // No render without both picks, or while the server state is Down; every other state is
    // allowed.
    if (processorRef.trackName.isEmpty() || processorRef.voiceId.isEmpty())
        return;
    if (processorRef.getServerStateSnapshot().state == (int) ServerState::Down)
        return;

    processorRef.requestRender();
    // The page hears RenderStarted at once. The timer sends it again when it first sees the render
    // running.
    post (sorvel::jsonObject ({ { "type", "RenderStarted" } }));
}

//==============================================================================
juce::String SorvelAudioProcessorEditor::trackListText() const
{
    return sorvel::withoutJsonSuffix (trackCombo.getText());
}

void SorvelAudioProcessorEditor::onListChanged()
{
    syncStateToProcessor();
    post (sorvel::jsonObject ({ { "type", "SelectionUpdated" }, { "selectedTrack", trackListText() }, { "selectedVoice", voiceCombo.getText() } }));
}

void SorvelAudioProcessorEditor::onFolderChanged()
{
    refreshJsonCombo();
    processorRef.tryBindTrackFromHandshake();
}

void SorvelAudioProcessorEditor::onSidecarChanged()
{
    // The interchange folder is read again and rewatched before the rescan. A second rescan 1500
    // ms later goes through a weak reference and is skipped if the editor has closed.
    folderWatcher->setDirectoryToWatch (processorRef.dataTransfer.getInterchangeFolder(), "*.json");
    refreshJsonCombo();
    processorRef.tryBindTrackFromHandshake();

    juce::WeakReference<SorvelAudioProcessorEditor> weak (this);
    juce::Timer::callAfterDelay (1500, [weak]
    {
        if (auto* editor = weak.get())
        {
            editor->refreshJsonCombo();
            editor->processorRef.tryBindTrackFromHandshake();
        }
    });
}

//==============================================================================
juce::AudioProcessorEditor* SorvelAudioProcessor::createEditor()
{
    return new SorvelAudioProcessorEditor (*this);
}
