/*
 * Renders a stave's sung voice for the plugin processor. It finds the named track in the
 * interchange list, reads and converts its JSON file, and smooths small timing jitter against the
 * previous render before passing a request to the render scheduler. A background thread retries
 * that start until the local server is up and the track appears, waiting first for handshake binds
 * it posts to the message thread. Posted calls run only while the liveness record still holds an
 * owner. Cache clearing deletes only regular files under the waveform cache or interchange folder,
 * then drops in-memory playback state and asks for a fresh render.
 */
#include "plugin/PluginProcessor.h"

#include "platform/NumberText.h"
#include "platform/ThreadName.h"
#include "platform/OutsideInput.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <sys/stat.h>

namespace
{
void log (const juce::String& line)
{
    juce::Logger::writeToLog (line);
}

// One of the two roots under which clearOwnRenderCache will delete files.
juce::File waveformCacheFolder()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile ("Library/Caches/local-server/waveforms");
}

// The path with every link resolved; empty when it cannot be resolved.
juce::String canonicalPath (const juce::String& path)
{
    if (path.isEmpty())
        return {};
    // realpath writes up to PATH_MAX bytes into this buffer.
    char resolved[PATH_MAX];
    if (::realpath (path.toRawUTF8(), resolved) == nullptr)
        return {};
    // A resolved name that cannot be converted to text also yields empty, so callers treat it the
    // same as an unresolvable path.
    return sorvel::textFromSystem (resolved).value_or (juce::String());
}

bool pathExists (const juce::String& path)
{
    struct stat info {};
    // lstat does not follow links, so a dangling symbolic link still counts as existing.
    return path.isNotEmpty() && ::lstat (path.toRawUTF8(), &info) == 0;
}

bool isInside (const juce::String& path, const juce::String& folder)
{
    // The trailing slash keeps "/x/cache" from matching "/x/cachefoo/a". An empty folder matches
    // nothing, so an unresolved root accepts no path.
    return folder.isNotEmpty() && path.startsWith (folder.endsWithChar ('/') ? folder : folder + "/");
}
} // namespace

//==============================================================================
class SorvelAudioProcessor::AutoRenderThread : public juce::Thread
{
public:
    // ownerHandshakeId is the bound handshake id at scheduling time; run compares it with the
    // owner's current bound id to detect a rebind.
    AutoRenderThread (SorvelAudioProcessor& p, const juce::String& track, const juce::String& voice,
                      int chorus, int handshake)
        : juce::Thread ("SorvelAutoRenderThread"),
          owner (p), trackName (track), voiceId (voice), chorusVoiceCount (chorus), ownerHandshakeId (handshake),
          // Taken by the thread that starts this one: the thread reads no shared setting.
          timings (sorvel::processorTimings())
    {
    }

    // With no timeout, this loops in 10 ms waits until run returns; notify wakes any wait in
    // progress.
    ~AutoRenderThread() override
    {
        // Owners end the thread first; a last wait here never kills it.
        signalThreadShouldExit();
        notify();
        while (isThreadRunning())
            waitForThreadToExit (10);
    }

    void run() override
    {
        sorvel::platform::nameCurrentThread (getThreadName());

        // Starts at -1, so the first positive handshake id is always dispatched once.
        int dispatchedId = -1;
        // Raised on the message thread once the bind dispatched last has run.
        std::shared_ptr<std::atomic<bool>> bindRan;
        int failures = 0;
        int waitMs = timings.autoRenderPausesMs[0];

        log ("[AutoRender] Thread started for track='" + trackName + "' voice='" + voiceId + "'");

        for (;;)
        {
            if (threadShouldExit())
                return exiting();

            const int id = owner.handshakeId.load();
            // Each new id dispatches exactly one bind; the same id seen again on later turns is
            // skipped.
            if (id > 0 && id != dispatchedId)
            {
                dispatchedId = id;
                log ("[AutoRender] Dispatching handshake bind for id=" + juce::String (id));
                // A fresh flag per dispatch means a bind for an older id finishing late cannot
                // release the wait meant for the newer one.
                bindRan = std::make_shared<std::atomic<bool>> (false);
                owner.postToMessageThread ([ran = bindRan] (SorvelAudioProcessor& p)
                {
                    p.tryBindTrackFromHandshake();
                    ran->store (true);
                });
            }

            // When the server is not Up, nothing is tried this turn; the loop only waits waitMs
            // and checks again.
            if (LocalServerCoordinator::get().getSnapshot().state == (int) ServerState::Up)
            {
                if (threadShouldExit())
                    return exiting();

                // Until the bind has run, the track name may still be the one of the score
                // before a switch, where a stave of the same name is another stave.
                if (bindRan != nullptr && ! bindRan->load())
                {
                    // The step is kept at least 1 ms whatever the timings hold, and the loop
                    // re-checks the server and the exit signal afterwards.
                    wait (juce::jmax (1, timings.autoRenderStepMs));
                    continue;
                }

                const auto current = owner.getTrackName();
                // A different name means either the handshake renamed this stave or it bound this
                // instance to a different one.
                if (! current.equalsIgnoreCase (trackName))
                {
                    const int boundId = owner.boundHandshakeId.load();
                    // Both ids must be known and differ to abort; with either unset, the new name
                    // is adopted instead.
                    if (ownerHandshakeId > 0 && boundId > 0 && ownerHandshakeId != boundId)
                    {
                        log ("[AutoRender] Abort: handshake rebound this instance '" + trackName + "' -> '" + current
                             + "' (owner id=" + juce::String (ownerHandshakeId) + " bound id=" + juce::String (boundId)
                             + "); frozen voice no longer belongs to this stave");
                        return;
                    }

                    log ("[AutoRender] Track name updated by handshake: '" + trackName + "' -> '" + current + "'");
                    trackName = current;
                    // A renamed track starts its retry count and pauses over from the beginning.
                    failures = 0;
                    waitMs = timings.autoRenderPausesMs[0];
                }

                const int chorus = chorusSizeFor (voiceId, chorusVoiceCount);
                // Success ends the thread; the file watch is updated on the message thread
                // afterwards.
                if (owner.startChunkedRenderByName (current, voiceId, chorus))
                {
                    log ("[AutoRender] Render started for track='" + current + "'");
                    owner.postToMessageThread ([] (SorvelAudioProcessor& p) { p.updateFileWatchFromSelection(); });
                    return;
                }

                // failures counts earlier misses. For example, with a maximum of 3, attempts one
                // and two retry, and the third miss (failures == 2) gives up, so that number of
                // attempts is made in all.
                if (failures >= timings.autoRenderMaxFailures - 1)
                {
                    log ("[AutoRender] Giving up after " + juce::String (timings.autoRenderMaxFailures)
                         + juce::String (juce::CharPointer_UTF8 (" retries \xe2\x80\x94 track not found: '")) + current + "'");
                    owner.renderStartFailed = true;
                    return;
                }

                // The pause is chosen from the count before this miss is added.
                waitMs = autoRenderPauseMs (failures, timings);
                ++failures;
                // waitMs / 1000 is integer division, so pauses under a second log as 0s.
                log ("[AutoRender] Track not in interchange folder yet, retrying in " + juce::String (waitMs / 1000)
                     + "s (attempt " + juce::String (failures) + "): " + current);
            }

            const int step = juce::jmax (1, timings.autoRenderStepMs);
            // Waiting in steps lets an exit signal end the pause within about one step.
            for (int elapsed = 0; ! threadShouldExit() && elapsed < waitMs; elapsed += step)
                wait (step);
        }
    }

private:
    // Returns void so run can end with "return exiting();".
    void exiting() { log ("[AutoRender] Thread exiting (signaled)"); }

    SorvelAudioProcessor& owner;
    // Not const: run adopts the owner's name when the handshake renames the stave.
    juce::String trackName;
    const juce::String voiceId;
    const int chorusVoiceCount;
    const int ownerHandshakeId;
    // Copied once at construction, so a settings change applies only to threads started later.
    const sorvel::ProcessorTimings timings;
};

//==============================================================================
void SorvelAudioProcessor::setTrackName (const juce::String& name)
{
    // getTrackName takes the same lock; the auto-render thread reads the name through it.
    const std::lock_guard<std::mutex> lock (trackNameLock);
    trackName = name;
}

juce::String SorvelAudioProcessor::getTrackName() const
{
    const std::lock_guard<std::mutex> lock (trackNameLock);
    return trackName;
}

juce::String SorvelAudioProcessor::scoreKey() const
{
    // Sibelius scores are keyed by score GUID; every other host shares the single key "dorico".
    return hostKind == hostSibelius ? currentScoreGuid() : juce::String ("dorico");
}

int SorvelAudioProcessor::chorusSizeFor (const juce::String& voice, int chorusCount)
{
    const auto t = voice.trim();
    // After trimming, a voice id of '-' followed by a digit is a chorus voice: "-3" gets
    // chorusCount, while "3" or "-x" gets 0.
    const bool chorus = t.length() >= 2 && t[0] == '-' && t[1] >= '0' && t[1] <= '9';
    return chorus ? chorusCount : 0;
}

void SorvelAudioProcessor::postToMessageThread (std::function<void (SorvelAudioProcessor&)> call)
{
    std::weak_ptr<Liveness> weak = liveness;
    // The call holds only a weak reference, so it is dropped once the liveness record is gone or
    // its owner has been cleared.
    juce::MessageManager::callAsync ([weak, call = std::move (call)] {
        if (auto alive = weak.lock())
        {
            // Running under the liveness lock means invalidatePostedCalls cannot clear the owner
            // while a call is in progress.
            const std::lock_guard<std::mutex> lock (alive->lock);
            if (alive->owner != nullptr)
                call (*alive->owner);
        }
    });
}

int SorvelAudioProcessor::autoRenderPauseMs (int failuresBefore, const sorvel::ProcessorTimings& timings)
{
    // Steps through the pauses every ten misses: failures 0–9 use entry 0, 10–19 entry 1, and 30
    // or more stay on entry 3.
    return timings.autoRenderPausesMs[(size_t) juce::jlimit (0, 3, failuresBefore / 10)];
}

void SorvelAudioProcessor::invalidatePostedCalls()
{
    // Once this returns, no posted call is running and none will run later.
    const std::lock_guard<std::mutex> lock (liveness->lock);
    liveness->owner = nullptr;
}

//==============================================================================
void SorvelAudioProcessor::requestRender()
{
    const auto track = trackName;
    const auto voice = voiceId;
    if (track.isEmpty() || voice.isEmpty())
        return;

    // Only Down skips; a server that is starting or in any other state still gets a start attempt.
    if (getServerStateSnapshot().state == (int) ServerState::Down)
    {
        log (juce::String (juce::CharPointer_UTF8 ("[Render] requestRender skipped \xe2\x80\x94 server is Down")));
        return;
    }

    log ("[Render] requestRender track=" + track + " voice=" + voice);

    if (startChunkedRenderByName (track, voice, chorusSizeFor (voice, chorusVoiceCount)))
    {
        // The pair is recorded only when a track was found and a request was made.
        lastRenderTrack = track;
        lastRenderVoice = voice;
        return;
    }

    log (juce::String (juce::CharPointer_UTF8 ("[Render] requestRender could not start \xe2\x80\x94 track not in interchange: "))
         + track);
    renderStartFailed = true;
}

bool SorvelAudioProcessor::startChunkedRenderByName (const juce::String& name, const juce::String& voice, int chorusCount)
{
    // The list is refreshed first so that a track written just now can be found.
    dataTransfer.refreshTrackList();

    // Each entry is copied under the lock one at a time, so the lock is not held across
    // startChunkedRender; the first case-insensitive name match wins.
    for (int i = 0;; ++i)
    {
        SorvelTrackInfo copy;
        {
            const juce::ScopedLock lock (dataTransfer.tracksLock);
            if (i >= dataTransfer.tracks.size())
                break;
            copy = dataTransfer.tracks.getReference (i);
        }

        if (copy.name.equalsIgnoreCase (name))
        {
            startChunkedRender (copy, voice, chorusCount);
            return true;
        }
    }

    log ("[startChunkedRenderByName] Track not found: " + name);
    return false;
}

void SorvelAudioProcessor::startChunkedRender (const SorvelTrackInfo& track, const juce::String& voice, int chorusCount)
{
    if (voice.isEmpty())
    {
        log ("[startChunkedRender] Invalid track or empty speakerId");
        return;
    }

    // The list may have been refreshed since the caller's copy; only the path is taken under
    // the lock, the file is read after it is released.
    juce::File jsonFile;
    {
        // The file path is looked up again by name in the current list rather than taken from the
        // caller's copy.
        const juce::ScopedLock lock (dataTransfer.tracksLock);
        for (const auto& t : dataTransfer.tracks)
        {
            if (t.name.equalsIgnoreCase (track.name))
            {
                jsonFile = t.jsonFile;
                break;
            }
        }
    }

    juce::String content;
    // A missing path, an absent file or a directory leaves content empty, and nothing is rendered.
    if (jsonFile.getFullPathName().isNotEmpty() && jsonFile.exists() && ! jsonFile.isDirectory())
        content = SorvelDataTransfer::jsonToSorvel (readDawJson (jsonFile));

    if (content.isEmpty())
    {
        log ("[startChunkedRender] getSorvelForTrack returned empty");
        return;
    }

    const auto key = scoreKey();
    {
        const std::lock_guard<std::mutex> lock (renderScoreKeyLock);
        // Records which score this render belongs to; the cache-clearing paths read it to decide
        // what to clear.
        renderScoreKey = key;
    }

    const auto toRender = stabilise (track.name, content);

    // Old playback and any queued work are dropped before the new request is made.
    playbackManager.clear();
    renderScheduler.cancel();

    juce::String voiceName = voice;
    // The display name falls back to the id when no voice with that id is listed.
    for (const auto& v : getVoices())
    {
        if (v.id == voice)
        {
            voiceName = v.name;
            break;
        }
    }

    RenderRequest request;
    request.content = toRender;
    request.speakerId = voice;
    request.voiceName = voiceName;
    request.trackName = track.name;
    request.voiceCount = chorusCount;
    request.language = getScoreLanguage();
    renderScheduler.requestRebuild (request);
}

juce::String SorvelAudioProcessor::stabilise (const juce::String& track, const juce::String& content)
{
    const std::lock_guard<std::mutex> lock (stabiliseLock);

    // The previous content applies only to the same track; switching tracks clears it, so timings
    // are never carried across staves.
    if (previousScoreTrack != track)
    {
        previousScoreContent = {};
        previousScoreTrack = track;
    }

    auto result = content;

    if (previousScoreContent.isNotEmpty())
    {
        // Written by the conversion, but of text from the track file: read as outside bytes.
        juce::var previousDoc, newDoc;
        sorvel::parseBoundedJson (previousScoreContent, previousDoc, sorvel::trackJsonLimits());
        sorvel::parseBoundedJson (content, newDoc, sorvel::trackJsonLimits());
        const auto previousNotesVar = previousDoc.getProperty ("notes", {});
        const auto newNotesVar = newDoc.getProperty ("notes", {});
        const auto* previousNotes = previousNotesVar.getArray();
        const auto* newNotes = newNotesVar.getArray();

        // Notes are paired by index, and only when both documents have notes arrays of equal
        // length.
        if (previousNotes != nullptr && newNotes != nullptr && previousNotes->size() == newNotes->size())
        {
            int carried = 0;
            for (int i = 0; i < newNotes->size(); ++i)
            {
                auto* prev = previousNotes->getReference (i).getDynamicObject();
                auto* note = newNotes->getReference (i).getDynamicObject();
                if (prev == nullptr || note == nullptr)
                    continue;
                // A note carries old timings only if its pitch and lyric are unchanged.
                if (prev->getProperty ("pitch") != note->getProperty ("pitch")
                    || prev->getProperty ("lyric").toString() != note->getProperty ("lyric").toString())
                    continue;

                const double prevStart = prev->getProperty ("start_time");
                const double prevEnd = prev->getProperty ("end_time");
                const double newStart = note->getProperty ("start_time");
                const double newEnd = note->getProperty ("end_time");

                // Both ends must lie within 25 ms. For example, a previous start of 1.000 and a
                // new one of 1.020 keeps 1.000, while 1.030 keeps the new value.
                if (std::abs (newStart - prevStart) > 0.025 || std::abs (newEnd - prevEnd) > 0.025)
                    continue;
                // Identical timings are skipped so they do not count as carried.
                if (newStart == prevStart && newEnd == prevEnd)
                    continue;

                note->setProperty ("start_time", prevStart);
                note->setProperty ("end_time", prevEnd);
                ++carried;
            }

            if (carried > 0)
            {
                log ("[Stabilise] Carried previous timings forward for " + juce::String (carried) + "/"
                     + juce::String (newNotes->size()) + " notes (host playback humanisation)");
                // Only rewritten when something was carried; otherwise the text returned is
                // exactly the input.
                result = sorvel::platform::jsonText (newDoc);
            }
        }
    }

    // Storing the stabilised result means later comparisons use the carried times. A start that
    // creeps 1.000 → 1.020 → 1.040 is held at 1.000 once, then accepted at 1.040.
    previousScoreContent = result;
    return result;
}

//==============================================================================
juce::int64 SorvelAudioProcessor::clearOwnRenderCache()
{
    const auto entries = renderScheduler.takeRenderedSegments();

    // Paths equal ignoring case name one file where the file system ignores case; where it
    // does not, the spelling that exists is the one to delete.
    juce::StringArray paths;
    for (const auto& entry : entries)
    {
        const auto& path = entry.second.audioPath;
        // indexOf with ignoreCase true merges spellings that differ only in case, keeping
        // whichever spelling exists on disk.
        const int known = paths.indexOf (path, true);
        if (known < 0)
            paths.add (path);
        else if (! pathExists (paths[known]) && pathExists (path))
            paths.set (known, path);
    }

    // Only files this system's renders put there are deleted: paths come from the server.
    const auto cacheRoot = canonicalPath (waveformCacheFolder().getFullPathName());
    const auto interchangeRoot = canonicalPath (dataTransfer.getInterchangeFolder().getFullPathName());

    int removed = 0, failed = 0;
    juce::int64 bytes = 0;

    for (const auto& path : paths)
    {
        const juce::File file (path);

        struct stat info {};
        if (::lstat (path.toRawUTF8(), &info) != 0)
        {
            // A file that is already absent counts as removed; any other lstat error counts as a
            // failure.
            if (errno == ENOENT)
                ++removed;   // already gone: nothing left to serve
            else
                ++failed;
            continue;
        }

        juce::String refusal;
        // Because lstat does not follow links, a symbolic link is refused itself rather than
        // judged by its target.
        if (! S_ISREG (info.st_mode))
            refusal = S_ISLNK (info.st_mode) ? "a symbolic link" : "not a regular file";
        else if (const auto real = canonicalPath (path); ! isInside (real, cacheRoot) && ! isInside (real, interchangeRoot))
            refusal = "outside the render caches";

        if (refusal.isNotEmpty())
        {
            log ("[Cache] refused to delete " + file.getFullPathName() + " (" + refusal + ")");
            ++failed;
            continue;
        }

        // The size is taken before deletion and is added to the total only if the file is actually
        // removed.
        const auto size = (juce::int64) info.st_size;
        // Moving to the trash is tried only when a plain delete fails.
        if (file.deleteFile() || file.moveToTrash())
        {
            ++removed;
            bytes += size;
        }
        else
        {
            ++failed;
            log ("[Cache] could not delete " + file.getFullPathName()
                 + juce::String (juce::CharPointer_UTF8 (" \xe2\x80\x94 it will keep serving stale audio")));
        }
    }

    juce::String key;
    {
        const std::lock_guard<std::mutex> lock (renderScoreKeyLock);
        key = renderScoreKey;
    }
    // Falls back to the current score's key when no render has recorded one yet.
    if (key.isEmpty())
        key = scoreKey();

    log ("[Cache] track=" + trackName + " score=" + key + " dropped " + juce::String (removed) + " cached segment(s), "
         + juce::String (bytes / 1024) + " KB" + (failed > 0 ? ", " + juce::String (failed) + " failed" : juce::String()));

    // In-memory playback, cached segments and queued work are dropped whatever the file results,
    // then a new render starts if a track and voice are set.
    playbackManager.clear();
    segmentCache.clear();
    renderScheduler.cancel();

    if (trackName.isNotEmpty() && voiceId.trim().isNotEmpty())
        requestRender();

    return bytes;
}

//==============================================================================
void SorvelAudioProcessor::serverStateChanged (const ServerStateSnapshot& snapshot)
{
    {
        const std::lock_guard<std::mutex> lock (serverSnapshotLock);
        // The snapshot is replaced under its lock before listeners are told of the change.
        serverSnapshot = snapshot;
    }
    sendChangeMessage();
}

void SorvelAudioProcessor::languageChanged (const juce::String& scoreId, const juce::String& language, bool userChosen)
{
    // Changes for any other score are ignored.
    if (scoreId != scoreKey())
        return;

    if (userChosen)
        languageUserChosen = true;

    {
        const std::lock_guard<std::mutex> lock (languageLock);
        // An unchanged language returns early: nothing is persisted or re-rendered, and no change
        // message is sent.
        if (scoreLanguage == language)
            return;
        scoreLanguage = language;
    }

    persistScoreLanguage (language);
    if (trackName.isNotEmpty() && voiceId.trim().isNotEmpty())
        requestRender();
    sendChangeMessage();
}

juce::int64 SorvelAudioProcessor::cacheCleared (CacheScope scope, const juce::String& scoreId)
{
    if (scope == CacheScope::Session)
    {
        juce::String key;
        {
            const std::lock_guard<std::mutex> lock (renderScoreKeyLock);
            key = renderScoreKey;
        }
        if (key.isEmpty())
            key = scoreKey();
        // A session clear deletes files only when it names the score of the last render (or of the
        // current score if none is recorded), and returns the bytes freed.
        return scoreId == key ? clearOwnRenderCache() : 0;
    }

    // The files are already gone; the reuse map is left to find that out chunk by chunk.
    playbackManager.clear();
    segmentCache.clear();
    renderScheduler.cancel();
    if (trackName.isNotEmpty() && voiceId.trim().isNotEmpty())
        requestRender();
    return 0;
}

//==============================================================================
void SorvelAudioProcessor::scheduleAutoRender()
{
    const auto track = trackName;
    const auto voice = voiceId;
    if (track.isEmpty() || voice.isEmpty())
        return;

    lastRenderTrack = track;
    lastRenderVoice = voice;

    // Parked threads that have finished are released here; the rest stay parked.
    parkedAutoRenderThreads.erase (std::remove_if (parkedAutoRenderThreads.begin(), parkedAutoRenderThreads.end(),
                                                   [] (const auto& t) { return ! t->isThreadRunning(); }),
                                   parkedAutoRenderThreads.end());

    if (autoRenderThread != nullptr)
    {
        autoRenderThread->signalThreadShouldExit();
        autoRenderThread->notify();
        // The wait is bounded; a thread that does not stop in time is parked rather than killed,
        // and its destructor waits later.
        if (autoRenderThread->waitForThreadToExit (sorvel::processorTimings().autoRenderStopWaitMs))
        {
            autoRenderThread.reset();
        }
        else
        {
            log (juce::String (juce::CharPointer_UTF8 (
                "[AutoRender] previous thread slow to stop \xe2\x80\x94 parking to avoid force-kill")));
            parkedAutoRenderThreads.push_back (std::move (autoRenderThread));
        }
    }

    // The new thread takes the bound handshake id at this moment, which later lets it notice a
    // rebind.
    autoRenderThread = std::make_unique<AutoRenderThread> (*this, track, voice, chorusVoiceCount, boundHandshakeId.load());
    autoRenderThread->startThread (juce::Thread::Priority::normal);
}
