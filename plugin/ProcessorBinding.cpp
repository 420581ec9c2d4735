/*
 * Binds this instance to a track JSON file in the interchange folder and keeps that binding
 * current. handleAsyncUpdate matches the handshake id against track ids prefixed "sibelius:" or
 * "dorico:". A failed match is latched against the folder fingerprint, so the folder is rescanned
 * only after that fingerprint changes. Under hostSibelius a revalidate timer rebinds only after
 * the same new name is seen on two ticks in a row. Watchers on the bound file request renders,
 * clear audio when it vanishes and feed the mute gain, and a flicker guard applies a change of
 * active score only once the new path still holds after a delay.
 */
#include "plugin/PluginProcessor.h"
#include "plugin/TrackFileReaders.h"
#include "platform/NumberText.h"

namespace
{
void log (const juce::String& line)
{
    juce::Logger::writeToLog (line);
}

juce::String utf8 (const char* text)
{
    return juce::String (juce::CharPointer_UTF8 (text));
}

// Six significant digits without trailing zeros ("1", "0.3162", "0"), whatever the locale.
juce::String gainText (float g)
{
    // A result of "-0" for a negative zero is folded to "0", so a muted gain logs the same way
    // whatever its sign.
    const auto text = sorvel::platform::significant (g, 6);
    return text == "-0" ? juce::String ("0") : text;
}

bool samePathIgnoringCase (const juce::File& a, const juce::File& b)
{
    return a.getFullPathName().equalsIgnoreCase (b.getFullPathName());
}
} // namespace

//==============================================================================
void SorvelAudioProcessor::setUpBindingWatchers()
{
    // Each watcher is optional; one that is null gets neither a signature function nor callbacks,
    // and the callbacks it would have had never run.
    if (trackFileWatcher != nullptr)
    {
        trackFileWatcher->contentHasher = sorvel::trackSignature;
        trackFileWatcher->onChange = [this]
        {
            log ("[Watcher] change detected; calling requestRender() for track=" + trackName + " voice=" + voiceId);
            requestRender();
        };
        trackFileWatcher->onDisappear = [this]
        {
            log ("[Watcher] Selected JSON disappeared; clearing audio for track=" + trackName);
            // The scheduled render is cancelled as well as the loaded audio dropped, and listeners
            // are told so they stop showing the vanished track.
            renderScheduler.cancel();
            playbackManager.clear();
            sendChangeMessage();
        };
    }

    if (muteWatcher != nullptr)
    {
        muteWatcher->contentHasher = sorvel::muteSignature;
        muteWatcher->onChange = [this]
        {
            const auto g = sorvel::readMuteGainFromTrackJson (muteWatcher->getWatchedFile());
            // A file without a readable gain leaves the previous target in place rather than
            // resetting it.
            if (! g.has_value())
                return;
            muteGainTarget.store (*g);
            log ("[MuteWatcher] gain=" + gainText (*g));
        };
    }

    if (activeScoreWatcher != nullptr)
    {
        activeScoreWatcher->contentHasher = sorvel::activeScoreWatchSignature;
        activeScoreWatcher->hashEveryPoll = true;
        // A change of the active-score signature does not switch scores at once; it goes through
        // the flicker guard.
        activeScoreWatcher->onChange = [this] { onSidecarPathChangeObserved(); };
    }

    // These callbacks call back into this object, so the timers must not fire after it is gone;
    // armTrackBindRevalidate sets the same callback again before each start.
    bindRevalidateTimer.callback = [this] { bindRevalidateTick(); };
    flickerGuardTimer.callback = [this] { flickerGuardTick(); };
}

juce::uint32 SorvelAudioProcessor::bindingNowMs() const
{
    // When bindingClock is set it replaces the millisecond counter, so the flicker-guard elapsed
    // times come from that clock instead.
    return bindingClock ? bindingClock() : juce::Time::getMillisecondCounter();
}

//==============================================================================
void SorvelAudioProcessor::handleAsyncUpdate()
{
    const int id = handshakeId.load();
    // Each handshake id is logged once; the same id arriving again on later updates stays quiet.
    if (id > 0 && id != lastLoggedHandshakeId)
    {
        lastLoggedHandshakeId = id;
        log ("[Handshake] CC assembled: id=" + juce::String (id));
    }

    // The program change runs before the bind and both before the render check, so a render
    // scheduled here sees the new voice and the new track together.
    applyPendingProgramChange();
    tryBindTrackFromHandshake();
    scheduleAutoRenderIfSelectionMoved();
}

void SorvelAudioProcessor::scheduleAutoRenderIfSelectionMoved()
{
    // Track names compare case-insensitively and voice ids exactly; an empty track or voice never
    // schedules, and a pair equal to the last render is not rendered again.
    if (trackName.isNotEmpty() && voiceId.isNotEmpty()
        && (! trackName.equalsIgnoreCase (lastRenderTrack) || voiceId != lastRenderVoice))
        scheduleAutoRender();
}

void SorvelAudioProcessor::tryBindTrackFromHandshake()
{
    const int id = handshakeId.load();
    // An id of zero or below means no handshake yet, and an id already bound needs no new lookup.
    if (id <= 0 || id == boundHandshakeId.load())
        return;

    const bool sibelius = hostKind == hostSibelius;
    const juce::String desiredId = (sibelius ? "sibelius:" : "dorico:") + juce::String (id);

    // A latched id is retried only when the folder fingerprint differs from the one recorded at
    // the failed attempt.
    if (id == latchedHandshakeId)
    {
        if (dataTransfer.interchangeFingerprint() == latchedFingerprint)
            return;
        log ("[BindLatch] Interchange changed since id=" + juce::String (id) + " last failed "
             + utf8 ("\xe2\x80\x94") + " retrying bind");
    }

    log ("[Handshake] tryBind: id=" + juce::String (id) + " desiredId=" + desiredId + " currentTrack=" + trackName);

    // The listing is reloaded before the lookup; the loop below only logs what it found.
    const int count = dataTransfer.refreshTrackList();
    log ("[Handshake] Interchange tracks available: " + juce::String (count));
    for (int i = 0; i < count; ++i)
        if (const auto t = dataTransfer.getTrack (i))
            log ("  [" + juce::String (i) + "] name='" + t->name + "' id='" + t->trackId + "'");

    const auto match = dataTransfer.getTrackById (desiredId);
    if (! match.has_value())
    {
        // The id and fingerprint are remembered, so the next updates for this id return early
        // until the folder's fingerprint changes.
        latchedHandshakeId = id;
        latchedFingerprint = dataTransfer.interchangeFingerprint();
        log ("[Handshake] No JSON with track_id matched: " + desiredId + " " + utf8 ("\xe2\x80\x94")
             + " latched, no rescan until the interchange folder changes (fp=" + latchedFingerprint.substring (0, 8)
             + ")");
        return;
    }

    const bool nameChanged = ! match->name.equalsIgnoreCase (trackName);

    // Under hostSibelius a track confirmed for the same score guid is kept when its name still
    // exists. Example: confirmed 'Alto', the id now maps to 'Tenor', 'Alto' still in the folder →
    // 'Alto' stays, but the id is still recorded as bound below.
    if (nameChanged && sibelius && trackBindConfirmed && currentScoreGuid() == confirmedScoreGuid
        && interchangeHasTrackNamed (trackName))
    {
        log ("[Handshake] id=" + juce::String (id) + " maps to '" + match->name + "' but keeping session-confirmed track '"
             + trackName + "' (channel ids rotated)");
    }
    else
    {
        log ("[Handshake] Matched track: '" + match->name + "' nameChanged=" + (nameChanged ? "yes" : "no"));
        setTrackName (match->name);
        trackBindConfirmed = true;
        confirmedScoreGuid = currentScoreGuid();
        if (nameChanged)
            sendChangeMessage();
    }

    // Recorded in both branches so this id is not looked up again, and any earlier latch is
    // cleared.
    boundHandshakeId.store (id);
    latchedHandshakeId = -1;

    if (sibelius)
    {
        // With no voice yet a default voice is seeded from the track name; the revalidate timer
        // then watches for the id moving to another stave.
        if (voiceId.isEmpty())
            armDefaultVoiceSeed();
        armTrackBindRevalidate();
    }

    // Whoever asked for the bind (the auto-render thread after a score switch, the editor),
    // the stave now bound is the one to sing.
    scheduleAutoRenderIfSelectionMoved();
}

void SorvelAudioProcessor::armTrackBindRevalidate()
{
    // Each arming restarts the tick count and forgets any half-seen candidate.
    rebindTicks = 0;
    rebindCandidate = {};
    bindRevalidateTimer.callback = [this] { bindRevalidateTick(); };
    bindRevalidateTimer.startTimer (sorvel::processorTimings().bindRevalidateMs);
}

void SorvelAudioProcessor::bindRevalidateTick()
{
    // Post-increment gives 40 working ticks (t = 0 to 39); the 41st call sees t = 40 and stops the
    // timer.
    const int t = rebindTicks++;
    if (t > 39)
    {
        bindRevalidateTimer.stopTimer();
        return;
    }

    const int id = boundHandshakeId.load();
    // Ticks with no bound id still count toward the 40.
    if (id <= 0)
        return;

    dataTransfer.refreshTrackList();
    const auto match = dataTransfer.getTrackById ("sibelius:" + juce::String (id));

    // A rebind needs both that the id now maps to another name and that the current name has gone
    // from the folder.
    if (match.has_value() && ! match->name.equalsIgnoreCase (trackName) && ! interchangeHasTrackNamed (trackName))
    {
        // The first sighting of a new name is only remembered; the rebind happens when the next
        // tick reports the same name.
        if (! match->name.equalsIgnoreCase (rebindCandidate))
        {
            rebindCandidate = match->name;
            return;
        }

        rebindCandidate = {};
        log ("[Handshake] Rebind: interchange JSON now maps id=sibelius:" + juce::String (id) + " to '" + match->name
             + "' (was '" + trackName + "')");
        setTrackName (match->name);
        trackBindConfirmed = true;
        confirmedScoreGuid = currentScoreGuid();
        sendChangeMessage();
        if (voiceId.isNotEmpty())
            scheduleAutoRender();
        else
            armDefaultVoiceSeed();
        return;
    }

    // Any tick without the rebind condition drops the candidate, so the two sightings must be
    // consecutive.
    rebindCandidate = {};
}

std::optional<SorvelTrackInfo> SorvelAudioProcessor::findTrackNamed (const juce::String& name) const
{
    // Names are compared as a case-insensitive file system would; where two files differ only in
    // case, the first in list order answers every look-up, so an instance cannot move between them.
    for (int i = 0;; ++i)
    {
        // The loop ends at the first index for which getTrack has no track.
        const auto t = dataTransfer.getTrack (i);
        if (! t.has_value())
            return std::nullopt;
        if (t->name.equalsIgnoreCase (name))
            return t;
    }
}

bool SorvelAudioProcessor::interchangeHasTrackNamed (const juce::String& name) const
{
    return findTrackNamed (name).has_value();
}

void SorvelAudioProcessor::updateFileWatchFromSelection()
{
    if (trackFileWatcher == nullptr)
        return;

    // Clearing the watches also resets the mute gain target to 1.0, so a mute read from the old
    // file does not stay in force.
    const auto clearWatches = [this]
    {
        trackFileWatcher->clearFile();
        if (muteWatcher != nullptr)
        {
            muteWatcher->clearFile();
            muteGainTarget.store (1.0f);
        }
    };

    // Only the two notation hosts bind to interchange files; any other host, or no track name,
    // leaves nothing watched.
    if ((hostKind != hostSibelius && hostKind != hostDorico) || trackName.isEmpty())
    {
        clearWatches();
        return;
    }

    dataTransfer.refreshTrackList();
    const auto track = findTrackNamed (trackName);
    if (! track.has_value())
    {
        clearWatches();
        return;
    }

    const auto file = track->jsonFile;
    // Paths compare case-insensitively, so a name that differs only in case does not restart the
    // watch.
    if (! samePathIgnoringCase (trackFileWatcher->getWatchedFile(), file))
        trackFileWatcher->setFileToWatch (file);

    if (muteWatcher != nullptr && ! samePathIgnoringCase (muteWatcher->getWatchedFile(), file))
    {
        muteWatcher->setFileToWatch (file);
        // The gain is read at once from the new file, defaulting to 1.0 when it has none, instead
        // of waiting for the watcher's first change.
        muteGainTarget.store (sorvel::readMuteGainFromTrackJson (file).value_or (1.0f));
    }
}

//==============================================================================
void SorvelAudioProcessor::onSidecarPathChangeObserved()
{
    const auto newPath = dataTransfer.getInterchangeFolder().getFullPathName();
    const auto guardMs = sorvel::processorTimings().flickerGuardMs;

    // An empty path keeps both the bound score and any pending switch as they are.
    if (newPath.isEmpty())
    {
        log ("[FlickerGuard] Sidecar has no active score " + utf8 ("\xe2\x80\x94") + " holding current state");
        return;
    }

    if (newPath != boundScorePath)
    {
        // The first path ever seen is bound at once without the guard.
        if (boundScorePath.isEmpty())
        {
            log ("[FlickerGuard] Initial active score: " + newPath);
            applyActiveScoreSwitch (newPath);
        }
        else if (newPath != pendingScorePath)
        {
            // Seeing the same pending path again does not restart the timer, so the delay counts
            // from its first sighting.
            log ("[FlickerGuard] Sidecar path change observed: '" + boundScorePath + "' -> '" + newPath + "' "
                 + utf8 ("\xe2\x80\x94") + " confirming in " + juce::String (guardMs) + " ms");
            pendingScorePath = newPath;
            pendingScoreSinceMs = bindingNowMs();
            flickerGuardTimer.startTimer (guardMs);
        }
        return;
    }

    // A return to the bound path while a switch is pending cancels it.
    if (pendingScorePath.isNotEmpty())
    {
        // The unsigned difference wraps before the cast, so a counter rollover still gives the
        // right span: since 4294967000, now 200 → 496 ms.
        const auto elapsed = (juce::int32) (bindingNowMs() - pendingScoreSinceMs);
        log ("[FlickerGuard] Sidecar reverted to bound path after " + juce::String (elapsed) + " ms "
             + utf8 ("\xe2\x80\x94") + " transient flicker ignored (was heading to '" + pendingScorePath + "')");
        pendingScorePath = {};
        flickerGuardTimer.stopTimer();
    }
}

void SorvelAudioProcessor::flickerGuardTick()
{
    // The guard timer is used as a one-shot; each tick stops it before deciding.
    flickerGuardTimer.stopTimer();
    if (pendingScorePath.isEmpty())
        return;

    const auto now = dataTransfer.getInterchangeFolder().getFullPathName();
    if (now == pendingScorePath)
    {
        log ("[FlickerGuard] Score switch confirmed after " + juce::String (sorvel::processorTimings().flickerGuardMs)
             + " ms: '" + now + "'");
        pendingScorePath = {};
        applyActiveScoreSwitch (now);
        return;
    }

    log ("[FlickerGuard] Pending switch to '" + pendingScorePath + "' not confirmed (sidecar now '" + now + "') "
         + utf8 ("\xe2\x80\x94") + " re-evaluating");
    pendingScorePath = {};
    // A third path starts a fresh guard through onSidecarPathChangeObserved; an empty path or the
    // bound path just drops the pending one.
    if (now.isNotEmpty() && now != boundScorePath)
        onSidecarPathChangeObserved();
}

void SorvelAudioProcessor::applyActiveScoreSwitch (const juce::String& path)
{
    log ("[Processor] Sibelius active score changed " + utf8 ("\xe2\x80\x94")
         + " clearing audio and scheduling render (path='" + path + "')");
    boundScorePath = path;
    // The latch belongs to the old score's folder, so it is cleared too.
    latchedHandshakeId = -1;
    // The new score's stave may carry the id this instance was bound by: forgetting it lets the
    // next dispatch bind the stave in the new score instead of keeping a name it may not have.
    boundHandshakeId.store (-1);
    // Audio of the old score is dropped and watches re-pointed before the render is scheduled and
    // listeners told.
    renderScheduler.cancel();
    playbackManager.clear();
    updateFileWatchFromSelection();
    scheduleAutoRender();
    sendChangeMessage();
}
