// One track-gain pass (mix of every ready slot plus measurement) over a 10-minute stereo
// 48 kHz set of 100 slots, beside libebur128's integrated-loudness measurement of the same
// mixed signal, in one run; the ratios are printed at the end.
#include "render/ChunkPlaybackSet.h"
#include "render/TrackGain.h"
#include "tests/loudness/LoudnessSignals.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

using namespace loudness_test;

namespace
{
constexpr double kRate = 48000.0;
constexpr int kSlots = 100;
constexpr double kStep = 6.0;    // 100 slots over 10 minutes
constexpr double kOverlap = 0.5; // each slot runs half a second into the next one

struct Fixture
{
    std::unique_ptr<ChunkPlaybackSet> set;
    std::vector<float> interleavedMix; // the same mix, laid out for libebur128
    size_t frames = 0;

    Fixture()
    {
        const auto source = musicLike (kRate, kSlots * kStep + kOverlap, 5, -14.0);
        const auto step = (size_t) (kStep * kRate);
        const auto len = (size_t) ((kStep + kOverlap) * kRate);
        set = std::make_unique<ChunkPlaybackSet> ((size_t) kSlots, 1u, 1.0f);
        frames = (size_t) kSlots * step + (len - step);
        std::vector<float> l (frames, 0.0f), r (frames, 0.0f);
        for (int k = 0; k < kSlots; ++k)
        {
            const size_t from = (size_t) k * step;
            juce::AudioBuffer<float> b (2, (int) len);
            for (size_t i = 0; i < len; ++i)
            {
                // Each slot fades out over the overlap, the next one fades in.
                const double fadeIn = k == 0 ? 1.0 : std::min (1.0, (double) i / (kOverlap * kRate));
                const double fadeOut = std::min (1.0, (double) (len - i) / (kOverlap * kRate));
                const float g = (float) (fadeIn * fadeOut);
                b.setSample (0, (int) i, source.left[from + i] * g);
                b.setSample (1, (int) i, source.right[from + i] * g);
                l[from + i] += b.getSample (0, (int) i);
                r[from + i] += b.getSample (1, (int) i);
            }
            sorvel::fillPlaybackSlot (*set, k, (double) from / kRate, b, kRate);
        }
        interleavedMix.resize (frames * 2);
        for (size_t i = 0; i < frames; ++i)
        {
            interleavedMix[2 * i] = l[i];
            interleavedMix[2 * i + 1] = r[i];
        }
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

// The pass logs one line per measurement; the benchmark times the pass, not the console.
struct SilentLogger : juce::Logger
{
    void logMessage (const juce::String&) override {}
};

void BM_TrackGainPass (benchmark::State& state)
{
    auto& f = fixture();
    SilentLogger silent;
    juce::Logger::setCurrentLogger (&silent);
    sorvel::TrackGainPass pass ([] { return 0u; });
    float trackGain = 1.0f;
    for (auto _ : state)
    {
        juce::uint32 last = 0;
        pass.update (f.set.get(), 1u, true, last, trackGain);
        benchmark::DoNotOptimize (trackGain);
    }
    juce::Logger::setCurrentLogger (nullptr);
    sorvel::TrackLoudness m;
    sorvel::measureReadySlots (*f.set, m);
    state.counters["LUFS"] = m.loudness;
    state.counters["gain_dB"] = 20.0 * std::log10 (trackGain);
    state.SetItemsProcessed ((int64_t) state.iterations() * (int64_t) f.frames);
}

void BM_Libebur128 (benchmark::State& state, int mode)
{
    auto& f = fixture();
    double lufs = 0.0;
    for (auto _ : state)
    {
        ebur128_state* st = ebur128_init (2, (unsigned long) kRate, mode);
        // Fed in the pass's block length.
        for (size_t off = 0; off < f.frames; off += 4096)
            ebur128_add_frames_float (st, f.interleavedMix.data() + 2 * off, std::min<size_t> (4096, f.frames - off));
        ebur128_loudness_global (st, &lufs);
        ebur128_destroy (&st);
        benchmark::DoNotOptimize (lufs);
    }
    state.counters["LUFS"] = lufs;
    state.SetItemsProcessed ((int64_t) state.iterations() * (int64_t) f.frames);
}
} // namespace

BENCHMARK (BM_TrackGainPass)->Unit (benchmark::kMillisecond)->MinTime (2.0);
BENCHMARK_CAPTURE (BM_Libebur128, integrated, EBUR128_MODE_I)->Unit (benchmark::kMillisecond)->MinTime (2.0);
BENCHMARK_CAPTURE (BM_Libebur128, integrated_and_sample_peak, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK)
    ->Unit (benchmark::kMillisecond)->MinTime (2.0);

namespace
{
// Keeps each run's mean CPU time per iteration, to print the pass against the reference.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    RatioReporter() : benchmark::ConsoleReporter (OO_Tabular) {}

    std::map<std::string, double> seconds;

    void ReportRuns (const std::vector<Run>& runs) override
    {
        for (const auto& r : runs)
            if (r.iterations > 0 && r.run_type == Run::RT_Iteration)
                seconds[r.benchmark_name()] = r.GetAdjustedCPUTime() / 1000.0;
        ConsoleReporter::ReportRuns (runs);
    }
};
} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    auto pass = reporter.seconds.begin();
    while (pass != reporter.seconds.end() && pass->first.rfind ("BM_TrackGainPass", 0) != 0)
        ++pass;
    if (pass != reporter.seconds.end())
        for (const auto& [name, s] : reporter.seconds)
            if (name != pass->first && s > 0.0)
                std::printf ("pass / %s = %.3f (%.1f ms against %.1f ms)\n", name.c_str(), pass->second / s,
                             pass->second * 1000.0, s * 1000.0);
    benchmark::Shutdown();
    return 0;
}
