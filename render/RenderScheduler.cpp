/*
 * Runs a background thread that turns a render request into playable audio. processPendingRebuild
 * posts the request content to the server's /convert endpoint, builds a queue of chunk tasks
 * sorted around the playhead, and publishes a ChunkPlaybackSet with one slot per chunk. run then
 * takes pending tasks one at a time. It renders or reuses each chunk's file by its hash, decodes
 * it, applies dynamics, volume and pan, and fills the chunk's slot in the set published for the
 * same generation. A generation counter, bumped by requestRebuild and cancel, makes the results of
 * superseded jobs drop out. Replaced sets are retired and freed by the thread on later passes.
 */
#include "platform/NumberText.h"
#include "platform/OutsideInput.h"
#include "platform/ThreadName.h"
#include "render/RenderScheduler.h"

#include "render/DynamicsProcessor.h"
#include "render/LocalServerCoordinator.h"
#include "render/RenderServerEndpoint.h"
#include "render/RenderedWav.h"
#include "render/SegmentPostProcessor.h"
#include "render/SegmentRequest.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
// Connection timeout for the /convert stream.
constexpr int kConvertTimeoutMs = 90000;
// Limits no real reply or rendered file comes near, for bytes the server supplies.
constexpr size_t kChunkListCapBytes = 64 * 1024 * 1024;
// How long stop waits for the thread to end.
constexpr int kStopTimeoutMs = 60000;
// Idle wait between passes when nothing is pending. wake.signal cuts it short.
constexpr int kIdleWaitMs = 500;
// The playhead must move more than this since the last sort before the queue is sorted again.
constexpr double kResortDistanceSeconds = 2.0;
// Total tries per chunk: the third failure marks it Failed.
constexpr int kMaxAttempts = 3;
// The queue log lists only this many pending tasks but still counts them all.
constexpr int kMaxDumpedTasks = 20;
// Width of each voiceLevel's band in the order key. base is voiceLevel times this value, and the
// time part in milliseconds is added on top.
constexpr juce::int64 kLevelSpan = 1000000000;

void log (const juce::String& text)
{
    juce::Logger::writeToLog (text);
}

juce::String progressTitle (const juce::String& track, const juce::String& label)
{
    return track + " (" + label + ")";
}

juce::String voiceLabelOf (const RenderRequest& r)
{
    return r.voiceName.isNotEmpty() ? r.voiceName : r.speakerId;
}

// Milliseconds of a chunk time for the order key. Chunk times are bounded when parsed, but a
// task may carry any double: a value that is not finite, or beyond the bound, must not reach
// the integer conversion.
juce::int64 keyMillis (double seconds) noexcept
{
    // NaN maps to the upper bound so that such a task sorts late. Truncation goes toward zero, so
    // 1.2345 s gives 1234 ms.
    if (std::isnan (seconds))
        seconds = sorvel::kMaxChunkSeconds;
    seconds = juce::jlimit (-sorvel::kMaxChunkSeconds, sorvel::kMaxChunkSeconds, seconds);
    return (juce::int64) std::trunc (seconds * 1000.0);
}

// Same bounding as keyMillis without the millisecond conversion. This keeps the interval tests in
// playheadOrderKey from seeing NaN.
double boundedSeconds (double seconds) noexcept
{
    if (std::isnan (seconds))
        return sorvel::kMaxChunkSeconds;
    return juce::jlimit (-sorvel::kMaxChunkSeconds, sorvel::kMaxChunkSeconds, seconds);
}

// Logs only Pending tasks, in queue order, with their slot, level, render index and time span.
void dbgDumpQueue (const std::vector<RenderTask>& queue, const juce::String& label, double playheadSeconds)
{
    juce::StringArray lines;
    lines.add ("[Scheduler] Queue (" + label + ") playhead=" + sorvel::platform::fixedPoint (playheadSeconds, 2) + "s");

    int pending = 0, listed = 0;
    for (const auto& t : queue)
    {
        if (t.status != RenderTask::Pending)
            continue;
        ++pending;
        if (listed >= kMaxDumpedTasks)
            continue;
        lines.add ("  #" + juce::String (listed) + " slot=" + juce::String (t.slotIndex)
                   + " voiceLevel=" + juce::String (t.chunk.voiceLevel)
                   + " renderIdx=" + juce::String (t.chunk.renderIdx)
                   + " [" + sorvel::platform::fixedPoint (t.chunk.offset, 2) + "s.." + sorvel::platform::fixedPoint (t.chunk.end, 2) + "s]");
        ++listed;
    }

    auto last = "  pending=" + juce::String (pending);
    if (listed < pending)
        last << " (showing first " << listed << ")";
    lines.add (last);
    log (lines.joinIntoString ("\n"));
}

// Elapsed steady-clock microseconds, used for the work-time counters.
juce::int64 microsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds> (std::chrono::steady_clock::now() - start).count();
}
} // namespace

// Cancels the conversion stream in flight as soon as the thread is asked to exit, so that a
// server that holds its reply cannot keep the thread past its stop limit.
class RenderScheduler::ExitWatch final : public juce::Thread::Listener
{
public:
    // Registered as a thread listener in the constructor, so exitSignalSent fires when the thread
    // is signalled to exit.
    explicit ExitWatch (RenderScheduler& o) : owner (o) {}

    void exitSignalSent() override
    {
        // The lock pairs with Registration in requestConversion, so the pointer cannot be cleared
        // while cancel() runs on it.
        const std::lock_guard<std::mutex> g (owner.inFlightLock);
        if (owner.inFlightConversion != nullptr)
            owner.inFlightConversion->cancel();
    }

private:
    RenderScheduler& owner;
};

RenderScheduler::RenderScheduler (APICommunication& apiToUse,
                                  std::atomic<ChunkPlaybackSet*>& active,
                                  std::atomic<ChunkPlaybackSet*>& inUse)
    : juce::Thread ("SorvelRenderScheduler"),
      api (apiToUse),
      activeSet (active),
      inUseSet (inUse),
      exitWatch (std::make_unique<ExitWatch> (*this))
{
    // The ExitWatch is added here so any later exit signal also cancels a conversion in flight.
    formatManager.registerBasicFormats();
    addListener (exitWatch.get());
}

RenderScheduler::~RenderScheduler()
{
    // stop runs while ExitWatch is still a listener, so its exit signal still cancels a pending
    // conversion. Only afterwards is the listener removed.
    stop();
    removeListener (exitWatch.get());
    // The audio thread no longer runs: what is still retired is freed without looking at the pin.
    pendingDeletion.freeAll();
}

void RenderScheduler::stop()
{
    {
        // Setting stopping under startStopLock keeps a concurrent requestRebuild from restarting
        // the thread once stop has begun.
        const std::lock_guard<std::mutex> g (startStopLock);
        stopping = true;
    }
    signalThreadShouldExit();
    // Clearing rebuildPending and signalling wake make an idle or about-to-rebuild thread reach
    // its exit check instead of starting a new conversion.
    rebuildPending = false;
    wake.signal();
    stopThread (kStopTimeoutMs);
}

void RenderScheduler::setProgressBridge (ProgressBridge* bridge)
{
    progressBridge.store (bridge);
}

void RenderScheduler::requestRebuild (const RenderRequest& request)
{
    {
        const std::lock_guard<std::mutex> g (requestLock);
        // The request is only stored here. The thread copies it when it rebuilds, so several quick
        // requests collapse into the latest one.
        pendingRequest = request;
    }

    if (auto* bridge = progressBridge.load())
    {
        juce::String previousLabel, previousTrack;
        {
            const std::lock_guard<std::mutex> g (progressTitleLock);
            previousLabel = progressVoiceLabel;
            previousTrack = progressTrackName;
        }
        // Whole titles: another track with the same voice is another task.
        const auto previousTitle = progressTitle (previousTrack, previousLabel);
        // The old host task is dismissed only when its title differs from the new one. With the
        // same title, processPendingRebuild's progress of 0 restarts the same task.
        if ((previousLabel.isNotEmpty() || previousTrack.isNotEmpty())
            && previousTitle != progressTitle (request.trackName, voiceLabelOf (request)))
            bridge->dismissProgress (previousTitle);
    }

    // Bumping the generation makes run drop any chunk that is still rendering for the old queue,
    // and makes sets of the old generation unfindable for loadAndPublish.
    generation.fetch_add (1);
    rebuildPending = true;
    wake.signal();

    const std::lock_guard<std::mutex> g (startStopLock);
    // The thread is started lazily on the first request and is never restarted after stop.
    if (! stopping && ! isThreadRunning())
        startThread (juce::Thread::Priority::normal);
}

void RenderScheduler::cancel()
{
    // The queue is left as it is, but the new generation stops its results from being published.
    // reportProgress checks queueGeneration so that it stays silent for this queue.
    generation.fetch_add (1);
    rebuildPending = false;
    scheduleSetDeletion (sorvel::exchangePlaybackSet (activeSet, nullptr));
    dismissActiveProgress();
}

RenderScheduler::RenderedSegmentMap RenderScheduler::takeRenderedSegments()
{
    // The swap hands over the whole reuse map and leaves it empty, all under the lock.
    RenderedSegmentMap taken;
    const std::lock_guard<std::mutex> g (renderedSegmentsLock);
    taken.swap (renderedSegments);
    return taken;
}

void RenderScheduler::addRenderedSegmentForTesting (const std::string& key, const RenderedSegment& segment)
{
    const std::lock_guard<std::mutex> g (renderedSegmentsLock);
    renderedSegments[key] = segment;
}

void RenderScheduler::scheduleSetDeletion (ChunkPlaybackSet* set)
{
    // The thread is woken only when retire returns true, so the next pass's freeUnpinned can free
    // sets without waiting out the idle wait.
    if (pendingDeletion.retire (set))
        wake.signal();
}

void RenderScheduler::publishSet (ChunkPlaybackSet* set)
{
    // Swaps in the new set and retires the one it replaced.
    scheduleSetDeletion (sorvel::exchangePlaybackSet (activeSet, set));
}

void RenderScheduler::dismissActiveProgress()
{
    // Titles are copied under the lock, and the bridge is called outside it.
    auto* bridge = progressBridge.load();
    if (bridge == nullptr)
        return;

    juce::String label, track;
    {
        const std::lock_guard<std::mutex> g (progressTitleLock);
        label = progressVoiceLabel;
        track = progressTrackName;
    }
    // A job without a voice label still showed its title.
    if (label.isNotEmpty() || track.isNotEmpty())
        bridge->dismissProgress (progressTitle (track, label));
}

void RenderScheduler::reportProgress()
{
    auto* bridge = progressBridge.load();
    if (bridge == nullptr || queue.empty())
        return;

    // After a cancel the queue still renders into the reuse map, but its host task has been
    // dismissed; reporting for it would reopen a task that never reaches its end.
    if (queueGeneration != generation.load())
        return;

    // Failed tasks count as finished, so the fraction still reaches 1 and ends the host task when
    // some chunks fail. 3 of 4 finished gives 0.75.
    int done = 0;
    for (const auto& t : queue)
        if (t.status == RenderTask::Done || t.status == RenderTask::Failed)
            ++done;

    bridge->sendProgress (progressTitle (activeRequest.trackName, activeVoiceLabel),
                          (float) done / (float) queue.size());
}

double RenderScheduler::currentPlayhead() const noexcept
{
    // Hosts without a transport position give 0/0; such a play head counts as the start.
    const double p = playhead.load (std::memory_order_relaxed);
    return std::isfinite (p) ? p : 0.0;
}

juce::int64 RenderScheduler::playheadOrderKey (const RenderTask& task, double p) noexcept
{
    // Tasks that are not pending get the largest key, so the stable sort moves them to the end and
    // keeps their order among themselves.
    if (task.status != RenderTask::Pending)
        return std::numeric_limits<juce::int64>::max();

    const juce::int64 base = (juce::int64) task.chunk.voiceLevel * kLevelSpan;
    const double offset = boundedSeconds (task.chunk.offset);
    const double end = boundedSeconds (task.chunk.end);

    // Example at voiceLevel 0 with the playhead at 10 s: a chunk spanning 8 to 12 s gets key 0 and
    // is first. A chunk at offset 15 s gets 15001. A chunk spanning 2 to 5 s, already passed, gets
    // 5000 plus kLevelSpan, which puts it after the chunks ahead.
    if (offset <= p && p < end)
        return base;
    // The +1 keeps a chunk just ahead, whose offset truncates to the same millisecond, after the
    // chunk under the playhead.
    if (offset >= p)
        return base + keyMillis (offset) + 1;
    return base + keyMillis (end) + kLevelSpan;
}

void RenderScheduler::reorderByPlayhead (double p)
{
    // stable_sort keeps the server's order among tasks whose keys are equal.
    std::stable_sort (queue.begin(), queue.end(), [p] (const RenderTask& a, const RenderTask& b)
    {
        return playheadOrderKey (a, p) < playheadOrderKey (b, p);
    });
}

juce::Array<Chunk> RenderScheduler::requestConversion (const RenderRequest& job)
{
    juce::Array<Chunk> chunks;

    // Query values are escaped; plain ids, counts and language codes go out unchanged.
    auto esc = [] (const juce::String& v) { return juce::URL::addEscapeChars (v, true); };
    // Only the speaker id, client name and language are escaped. The voice count is a number, and
    // renderQualityQuery is appended as it is.
    auto urlText = sorvel::renderServerBaseUrlText() + "/convert"
                   + "?speaker_id=" + esc (job.speakerId)
                   + "&voice_count=" + juce::String (job.voiceCount)
                   + "&client=" + esc (api.clientName)
                   + renderQualityQuery();
    if (job.language.isNotEmpty())
        urlText << "&language=" << esc (job.language);

    const auto utf8 = job.content.toUTF8();
    // The body is the UTF-8 content without its terminating zero, hence sizeInBytes() - 1.
    const auto url = juce::URL::createWithoutParsing (urlText)
                         .withPOSTData (juce::MemoryBlock (utf8.getAddress(), utf8.sizeInBytes() - 1));

    juce::WebInputStream stream (url, false);
    stream.withExtraHeaders ("Content-Type: application/json")
          .withConnectionTimeout (kConvertTimeoutMs)
          .withNumRedirectsToFollow (3);

    // Registration is declared after the stream, so it is destroyed first and the pointer is
    // cleared before the stream it points to goes away. While it lives, ExitWatch can cancel the
    // stream.
    struct Registration
    {
        Registration (RenderScheduler& o, juce::WebInputStream& s) : owner (o)
        {
            const std::lock_guard<std::mutex> g (owner.inFlightLock);
            owner.inFlightConversion = &s;
        }
        ~Registration()
        {
            const std::lock_guard<std::mutex> g (owner.inFlightLock);
            owner.inFlightConversion = nullptr;
        }
        RenderScheduler& owner;
    } registration (*this, stream);

    // The exit signal may have come before the stream was registered.
    if (threadShouldExit())
        return chunks;

    // Every failure path returns an empty array, which processPendingRebuild treats as no chunks.
    if (! stream.connect (nullptr) || stream.isError())
    {
        log ("[Convert] Failed to connect");
        return chunks;
    }

    const int status = stream.getStatusCode();
    if (status < 200 || status > 299)
    {
        log ("[Convert] HTTP status=" + juce::String (status));
        return chunks;
    }

    juce::MemoryBlock bytes;
    // The exit check follows the read because a cancelled stream can end early with partial data
    // that must not be parsed.
    const bool withinCap = sorvel::readAtMost (stream, kChunkListCapBytes, bytes);
    if (threadShouldExit())
        return chunks;

    if (! withinCap)
    {
        log ("[Convert] Unexpected response: larger than " + juce::String ((juce::int64) kChunkListCapBytes) + " bytes");
        return chunks;
    }

    const auto decoded = sorvel::textFromBytes (bytes, sorvel::InvalidUtf8::refuse);
    if (! decoded)
    {
        log ("[Convert] Unexpected response: not valid UTF-8");
        return chunks;
    }

    const auto& text = *decoded;
    juce::var reply;
    // Malformed or too deep JSON leaves reply void and takes the unexpected-response path.
    sorvel::parseBoundedJson (text, reply, { kChunkListCapBytes, 256 });

    // Any JSON array is taken, and each element, whatever its shape, becomes a Chunk through
    // Chunk::fromJson.
    if (auto* elements = reply.getArray())
    {
        chunks.ensureStorageAllocated (elements->size());
        for (const auto& e : *elements)
            chunks.add (Chunk::fromJson (e));
        return chunks;
    }

    log ("[Convert] Unexpected response: " + text.substring (0, 200));
    return chunks;
}

void RenderScheduler::processPendingRebuild()
{
    // Cleared before the request is copied, so a request arriving during the conversion sets the
    // flag again and the check after the conversion abandons this job.
    rebuildPending = false;
    RenderRequest job;
    {
        const std::lock_guard<std::mutex> g (requestLock);
        job = pendingRequest;
    }

    queue.clear();

    activeRequest = job;
    // The dynamics envelope is read lazily by the first loadAndPublish of this job.
    activeEnvelope.reset();
    activeEnvelopeRead = false;
    activeVoiceLabel = voiceLabelOf (job);
    {
        const std::lock_guard<std::mutex> g (progressTitleLock);
        progressVoiceLabel = activeVoiceLabel;
        progressTrackName = job.trackName;
    }

    if (auto* bridge = progressBridge.load())
        bridge->sendProgress (progressTitle (job.trackName, activeVoiceLabel), 0.0f);

    // -1 marks the queue as unsorted. An early return below leaves the value as it is.
    lastSortedPlayhead = -1.0;

    if (job.content.isEmpty())
        log (juce::String (juce::CharPointer_UTF8 ("[Scheduler] Warning: sorvel content is empty \xe2\x80\x94 dynamics will be skipped")));

    const juce::uint32 g = generation.load();
    queueGeneration = g;
    // Publishing a set with no slots replaces the previous render's set at once, so the old slots
    // stop playing while the conversion runs.
    publishSet (new ChunkPlaybackSet (0, g, 1.0f));

    log ("[Scheduler] Calling /convert...");

    juce::Array<Chunk> chunks;
    if (job.content.isNotEmpty() && job.speakerId.isNotEmpty())
        chunks = requestConversion (job);

    // A newer request or a stop supersedes this job. Its chunks are dropped before the reuse map
    // is touched.
    if (threadShouldExit() || rebuildPending.load())
        return;

    if (chunks.isEmpty())
    {
        log ("[Scheduler] /convert returned no chunks");
        dismissActiveProgress();
        return;
    }

    // The reuse map is pruned to the hashes of this job. For example, entries a, b and c with new
    // chunk hashes a and d keep only a, so reusable is 1. Chunks with an empty hash never match.
    size_t reusable = 0;
    {
        const std::lock_guard<std::mutex> lock (renderedSegmentsLock);
        RenderedSegmentMap kept;
        for (const auto& c : chunks)
        {
            if (c.hash.isEmpty())
                continue;
            const auto key = c.hash.toStdString();
            auto it = renderedSegments.find (key);
            if (it != renderedSegments.end())
                kept.emplace (key, it->second);
        }
        renderedSegments.swap (kept);
        reusable = renderedSegments.size();
    }

    const int n = chunks.size();
    log ("[Scheduler] Got " + juce::String (n) + " chunks, " + juce::String ((juce::int64) reusable)
         + " reusable from the previous render");

    queue.reserve ((size_t) n);
    auto* set = new ChunkPlaybackSet ((size_t) n, g, trackGain);
    for (int i = 0; i < n; ++i)
    {
        RenderTask t;
        t.chunk = chunks.getReference (i);
        t.status = RenderTask::Pending;
        t.attempts = 0;
        t.slotIndex = i;
        // This start is provisional from the chunk's own pst. loadAndPublish recomputes it with
        // the server's pst when the response carries one.
        set->slots[(size_t) i].timelineStart = t.chunk.offset + t.chunk.pst;
        queue.push_back (std::move (t));
    }
    publishSet (set);

    // The queue is sorted against the current playhead right away, and the sort point is recorded
    // so run does not sort it again until the playhead has moved far enough.
    const double p = currentPlayhead();
    reorderByPlayhead (p);
    lastSortedPlayhead = p;
    dbgDumpQueue (queue, "after rebuild", p);
}

SegmentRenderResult RenderScheduler::renderOrReuse (const Chunk& chunk)
{
    const auto key = chunk.hash.toStdString();

    // An empty hash neither reads nor writes the reuse map.
    if (! key.empty())
    {
        RenderedSegment entry;
        bool found = false;
        {
            const std::lock_guard<std::mutex> g (renderedSegmentsLock);
            auto it = renderedSegments.find (key);
            if (it != renderedSegments.end())
            {
                entry = it->second;
                found = true;
            }
        }

        // A reused file counts as carrying its pst, with the value stored when it was first
        // rendered.
        if (found && entry.audioPath.isNotEmpty() && sorvel::isAcceptableRenderedFilePath (entry.audioPath))
        {
            SegmentRenderResult reused;
            reused.audioFile = juce::File (entry.audioPath);
            reused.hasPst = true;
            reused.pst = entry.pst;
            return reused;
        }
    }

    // The abort callback lets a long server render end as soon as the thread is asked to exit.
    auto result = api.renderSegment (chunk, [this] { return threadShouldExit(); });

    // Entries are stored even when this job is later superseded, so a following render can still
    // reuse them.
    if (! key.empty() && sorvel::isAcceptableRenderedFilePath (result.audioFile.getFullPathName()))
    {
        const std::lock_guard<std::mutex> g (renderedSegmentsLock);
        renderedSegments[key] = { result.audioFile.getFullPathName(), result.hasPst ? result.pst : chunk.pst };
    }
    return result;
}

bool RenderScheduler::decodeRenderedFile (juce::AudioFormatManager&, const juce::File& file,
                                          juce::AudioBuffer<float>& out, double& sampleRate, bool& noReader)
{
    // The server writes WAV: no other reader, and none of JUCE's, sees these files (JUCE's
    // readers parse metadata chunks unchecked, and some divide by zero or spin on crafted
    // headers).
    return sorvel::decodeRenderedWav (file, out, sampleRate, noReader);
}

void RenderScheduler::loadAndPublish (const RenderTask& task, const SegmentRenderResult& result, juce::uint32 g)
{
    const auto& chunk = task.chunk;
    // The server's pst, when present, takes precedence over the chunk's own.
    const double effectivePst = result.hasPst ? result.pst : chunk.pst;
    const double timelineStart = chunk.offset + effectivePst;

    juce::AudioBuffer<float> audio;
    double rate = 0.0;
    bool noReader = false;
    if (! decodeRenderedFile (formatManager, result.audioFile, audio, rate, noReader))
    {
        if (noReader)
            log ("[Scheduler] Cannot read audio file: " + result.audioFile.getFullPathName());
        log ("[Scheduler] Failed to load audio for slot=" + juce::String (task.slotIndex));

        // Kept for reuse, a file that does not decode would leave its chunk silent in every
        // later render until a cache clear: the next render asks the server again.
        const auto key = chunk.hash.toStdString();
        // The entry is erased only if it still names this file, because a newer render may already
        // have replaced it with a good one.
        const std::lock_guard<std::mutex> lock (renderedSegmentsLock);
        const auto it = renderedSegments.find (key);
        if (it != renderedSegments.end() && it->second.audioPath == result.audioFile.getFullPathName())
            renderedSegments.erase (it);
        return;
    }

    bool dynamicsApplied = false;
    // Dynamics need the request content and a non-empty decoded buffer at a positive rate.
    // Otherwise dynamicsApplied stays false and only volume and pan are applied.
    if (activeRequest.content.isNotEmpty() && audio.getNumChannels() > 0 && audio.getNumSamples() > 0 && rate > 0.0)
    {
        if (! activeEnvelopeRead)
        {
            activeEnvelope = DynamicsProcessor::readEnvelope (activeRequest.content);
            activeEnvelopeRead = true;
        }
        dynamicsApplied = DynamicsProcessor::applyToSegment (audio, rate, timelineStart, activeEnvelope.get());
    }

    // Volume and pan are applied after dynamics, whether or not dynamics ran.
    SegmentPostProcessor::applyVolumeAndPan (audio, chunk.volume, chunk.pan);

    if (! dynamicsApplied)
        log ("[Scheduler] Dynamics not applied for slot=" + juce::String (task.slotIndex));

    // A null result means the set was replaced or cancelled since the render began, and the audio
    // is discarded.
    auto* set = sorvel::publishedSetOfGeneration (activeSet, g);
    if (set == nullptr)
        return;

    if (! sorvel::fillPlaybackSlot (*set, task.slotIndex, timelineStart, audio, rate))
        return;

    log ("[Scheduler] Chunk ready slot=" + juce::String (task.slotIndex)
         + " renderIdx=" + juce::String (chunk.renderIdx)
         + " offset=" + sorvel::platform::fixedPoint (chunk.offset, 4)
         + "s pst=" + sorvel::platform::fixedPoint (effectivePst, 4)
         + "s (" + (result.hasPst ? "response" : "chunk")
         + ") timelineStart=" + sorvel::platform::fixedPoint (timelineStart, 4)
         + "s srcRate=" + sorvel::platform::fixedPoint (rate, 1)
         + "Hz srcSamples=" + juce::String (set->slots[(size_t) task.slotIndex].audio.getNumSamples()));

    // A non-final gain update after each chunk, and the final one comes from run when the queue
    // drains.
    updateTrackGain (set, g, false);
}

void RenderScheduler::updateTrackGain (ChunkPlaybackSet* set, juce::uint32 generationToMatch, bool final)
{
    // Gain time is counted apart so that run can subtract it from the chunk's own processing time.
    const auto start = std::chrono::steady_clock::now();
    gainPass.update (set, generationToMatch, final, lastGainUpdateMs, trackGain);
    gainMicros += microsSince (start);
}

RenderScheduler::WorkTimes RenderScheduler::getWorkTimesForTesting() const
{
    WorkTimes t;
    t.serverMicros = serverMicros.load();
    t.ownMicros = ownMicros.load();
    t.gainMicros = gainMicros.load();
    t.chunks = timedChunks.load();
    return t;
}

void RenderScheduler::run()
{
    sorvel::platform::nameCurrentThread (getThreadName());
    auto& coordinator = LocalServerCoordinator::get();
    // countedAsWorking pairs each increment of the coordinator's activeRenders with exactly one
    // decrement, either when the queue drains or when the thread exits.
    countedAsWorking = false;

    while (! threadShouldExit())
    {
        ++passCount;
        // Each pass first frees the retired sets that freeUnpinned may release, checked against
        // inUseSet.
        pendingDeletion.freeUnpinned (inUseSet);

        if (rebuildPending.load())
            processPendingRebuild();

        if (threadShouldExit())
            break;

        // The queue is sorted again only after the playhead moves more than kResortDistanceSeconds
        // from the last sort point, not on every pass.
        const double p = currentPlayhead();
        if (std::abs (p - lastSortedPlayhead) > kResortDistanceSeconds)
        {
            reorderByPlayhead (p);
            lastSortedPlayhead = p;
            dbgDumpQueue (queue, "playhead moved", p);
        }

        auto next = std::find_if (queue.begin(), queue.end(),
                                  [] (const RenderTask& t) { return t.status == RenderTask::Pending; });
        if (next == queue.end())
        {
            // The queue has drained: a final gain update runs once for the stretch of work, and
            // then the render count is released.
            if (countedAsWorking)
            {
                if (auto* set = activeSet.load())
                    updateTrackGain (set, generation.load(), true);

                // A cancel came while the last reports were on their way: make sure the
                // dropped job's host task is closed.
                if (! queue.empty() && queueGeneration != generation.load())
                    dismissActiveProgress();

                coordinator.activeRenders.fetch_sub (1);
                countedAsWorking = false;
            }
            rendering = false;
            // The thread waits until wake is signalled or kIdleWaitMs passes, then checks again.
            wake.wait (kIdleWaitMs);
            continue;
        }

        if (! countedAsWorking)
        {
            coordinator.activeRenders.fetch_add (1);
            countedAsWorking = true;
        }
        rendering = true;

        const auto index = (size_t) std::distance (queue.begin(), next);
        // Marking the task Rendering keeps it from being picked again. The task is copied because
        // queue may not be touched by loadAndPublish's callers with a stale reference.
        queue[index].status = RenderTask::Rendering;
        const RenderTask task = queue[index];
        // The generation is captured before rendering, so a rebuild or cancel during the render is
        // detected afterwards.
        const juce::uint32 g = generation.load();

        const auto serverStart = std::chrono::steady_clock::now();
        const auto result = renderOrReuse (task.chunk);
        serverMicros += microsSince (serverStart);

        if (threadShouldExit())
            break;

        // After a generation change the result is not published. renderOrReuse may still have
        // stored it for reuse.
        if (generation.load() != g)
            continue;

        auto& entry = queue[index];
        if (sorvel::isAcceptableRenderedFilePath (result.audioFile.getFullPathName()))
        {
            entry.status = RenderTask::Done;
            reportProgress();

            const auto ownStart = std::chrono::steady_clock::now();
            const auto gainBefore = gainMicros.load();
            loadAndPublish (entry, result, g);
            // ownMicros leaves out the gain time spent inside loadAndPublish, so server, own and
            // gain times do not overlap.
            ownMicros += microsSince (ownStart) - (gainMicros.load() - gainBefore);
            ++timedChunks;
        }
        else
        {
            // Attempts go 0 to 1 and 1 to 2 with the task still Pending, and the third failure
            // makes it Failed. A retried task keeps its place, so it is usually picked again next.
            const int before = entry.attempts;
            entry.attempts = before + 1;
            if (before < kMaxAttempts - 1)
                entry.status = RenderTask::Pending;
            else
            {
                entry.status = RenderTask::Failed;
                reportProgress();
            }
            log ("[Scheduler] Chunk failed (attempt " + juce::String (entry.attempts) + ") slot="
                 + juce::String (entry.slotIndex));
        }
    }

    // On exit the render count is released if this stretch of work still held it.
    if (countedAsWorking)
    {
        coordinator.activeRenders.fetch_sub (1);
        countedAsWorking = false;
    }
    rendering = false;
}
