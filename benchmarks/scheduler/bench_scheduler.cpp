// A 5-minute track of 60 phrases rendered against the stand-in render server in its fastest mode
// (no fault, no delay): time spent waiting for the server per chunk against the time spent in
// this system's own per-chunk work (decode, dynamics, volume and pan, slot fill) and in the
// loudness passes, and the memory held by the published playback set at the end.
#include <benchmark/benchmark.h>
#include <juce_core/juce_core.h>

#include "render/LocalServerCoordinator.h"
#include "render/RenderScheduler.h"
#include "render/RenderServerEndpoint.h"
#include "tests/scheduler/SchedulerTestSupport.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"

using namespace sorvel::test;

namespace
{
// Swallows every log line so the render's logging costs nothing visible, and counts those
// beginning "[Scheduler] Track gain (final)"; a rise in that count, together with the scheduler no
// longer rendering, is how the benchmark knows one render has finished.
class QuietLogger final : public juce::Logger
{
public:
    // Atomic because the benchmark thread polls it inside waitUntil while log lines arrive through
    // juce::Logger.
    std::atomic<int> finalPasses { 0 };

protected:
    void logMessage (const juce::String& m) override
    {
        if (m.startsWith ("[Scheduler] Track gain (final)"))
            ++finalPasses;
    }
};

// Counts only the set object, the slot vector's capacity (not its size) in slots, and each slot's
// float samples as channels × samples; other heap memory the slots hold is not included.
size_t setBytes (const ChunkPlaybackSet& set)
{
    size_t bytes = sizeof (ChunkPlaybackSet) + set.slots.capacity() * sizeof (ChunkPlaybackSlot);
    for (const auto& s : set.slots)
        bytes += (size_t) s.audio.getNumChannels() * (size_t) s.audio.getNumSamples() * sizeof (float);
    return bytes;
}
} // namespace

static void BM_RenderFiveMinuteTrack (benchmark::State& state)
{
    QuietLogger logger;
    // The logger is a local, so every return path below resets the current logger to nullptr
    // before it is destroyed.
    juce::Logger::setCurrentLogger (&logger);

    TempDir output;
    StandInServer server ({ "--output", output.path().getFullPathName() });
    if (! server.start())
    {
        state.SkipWithError ("stand-in render server did not start (build sorvel_render_standin)");
        juce::Logger::setCurrentLogger (nullptr);
        return;
    }
    // Points the scheduler's server endpoint at this server's port; reset to 0 at the end so later
    // code does not keep it.
    sorvel::setRenderServerPortForTesting (server.port());

    std::vector<Phrase> phrases;
    // Phrases start 5 s apart, so 60 of them span 300 s, the five minutes of the name.
    for (int i = 0; i < 60; ++i)
        phrases.push_back ({ 5.0 * i, 18 }); // 4.5 s sung, 0.5 s rest
    const auto content = scoreContent (phrases);

    APICommunication api ("bench");
    // Summed over all iterations, then divided by the total chunk count at the end to give
    // per-chunk figures.
    double serverUs = 0, own = 0, gain = 0, peakBytes = 0;
    int chunks = 0;

    for (auto _ : state)
    {
        // Fresh pointers for each iteration, so every render starts with no published set.
        std::atomic<ChunkPlaybackSet*> activeSet { nullptr }, inUseSet { nullptr };
        {
            RenderScheduler scheduler (api, activeSet, inUseSet);
            AudioThreadStandIn audio (activeSet, inUseSet);
            // Taken before the request, so the wait needs a final pass from this render and not
            // one left from an earlier iteration.
            const int before = logger.finalPasses.load();
            const auto start = std::chrono::steady_clock::now();

            RenderRequest r;
            r.content = content;
            r.speakerId = "soprano";
            r.trackName = "Bench";
            scheduler.requestRebuild (r);
            if (! waitUntil ([&] { return logger.finalPasses.load() > before && ! scheduler.isRendering(); }, 600000))
                state.SkipWithError ("render did not finish");

            // With UseManualTime this interval, from request to finished render, is the time
            // reported.
            state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
            const auto t = scheduler.getWorkTimesForTesting();
            serverUs += t.serverMicros;
            own += t.ownMicros;
            gain += t.gainMicros;
            chunks += t.chunks;
            // Measured before teardown, while the published set is still held in activeSet.
            if (auto* set = activeSet.load())
                peakBytes = std::max (peakBytes, (double) setBytes (*set));

            // The scheduler and the audio thread are stopped before the set is swapped out and
            // deleted, so neither is still working with it.
            scheduler.stop();
            audio.stop();
            delete sorvel::exchangePlaybackSet (activeSet, nullptr);
        }
    }

    // Guards the divisions below when no chunk was rendered, for example after a skipped render.
    if (chunks > 0)
    {
        state.counters["chunks_per_render"] = (double) chunks / (double) state.iterations();
        state.counters["server_ms_per_chunk"] = serverUs / 1000.0 / chunks;
        state.counters["own_ms_per_chunk"] = own / 1000.0 / chunks;
        state.counters["loudness_ms_per_chunk"] = gain / 1000.0 / chunks;
        state.counters["set_MB"] = peakBytes / (1024.0 * 1024.0);
    }
    sorvel::setRenderServerPortForTesting (0);
    juce::Logger::setCurrentLogger (nullptr);
}
BENCHMARK (BM_RenderFiveMinuteTrack)->UseManualTime()->Unit (benchmark::kSecond)->Iterations (2);

BENCHMARK_MAIN();
