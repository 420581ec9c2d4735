// The audio callback at 48 kHz in 512-sample stereo blocks: time per block as a share of the
// block's real-time budget (512 / 48000 s = 10.67 ms), shown as "budget_pct" (per cent, from
// the thread's CPU time, so that a loaded machine does not inflate it; wall time shows beside).
#include "tests/audio/AudioRig.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <ctime>

using namespace sorvel::test;

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr double kBudgetSeconds = kBlock / kRate;

// 100 slots of 2 s, one every 0.2 s: about 10 overlap the play head anywhere inside.
ChunkPlaybackSet* hundredSlots (double slotRate)
{
    std::vector<SlotSpec> specs;
    for (int i = 0; i < 100; ++i)
        specs.push_back ({ 0.2 * i, slotRate,
                           slotAudio (2, (int) (2.0 * slotRate), [] (int ch, int j) { return 0.1f * std::sin (0.01f * (float) (j + ch)); }) });
    return makeSet (std::move (specs), 0.8f);
}

double threadCpuSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
}

void reportShare (benchmark::State& state, double cpuSeconds)
{
    if (state.iterations() > 0)
        state.counters["budget_pct"] = cpuSeconds / (double) state.iterations() / kBudgetSeconds * 100.0;
}

void playing (benchmark::State& state, double slotRate)
{
    AudioRig rig (SorvelAudioProcessor::hostDorico, kRate, kBlock);
    rig.publish (hundredSlots (slotRate));
    Access::reverbMixPercent (rig.p()) = 30;
    rig.at ((juce::int64) (2.0 * kRate), true);
    rig.noteOn (1); // opens the note gate; outside the guide synthesiser's range
    rig.run();

    const double cpuStart = threadCpuSeconds();
    for (auto _ : state)
    {
        rig.run();
        if (rig.position() > (juce::int64) (19.0 * kRate))
            rig.at ((juce::int64) (2.0 * kRate), true);
        benchmark::DoNotOptimize (rig.out.getReadPointer (0));
    }
    reportShare (state, threadCpuSeconds() - cpuStart);
}

void BM_PlayingCopiedSlots (benchmark::State& state) { playing (state, kRate); }
void BM_PlayingInterpolatedSlots (benchmark::State& state) { playing (state, 44100.0); }

// Stopped with the same set pinned: eight guide-synthesiser voices and the reverb.
void BM_StoppedGuideSynth (benchmark::State& state)
{
    AudioRig rig (SorvelAudioProcessor::hostDorico, kRate, kBlock);
    rig.publish (hundredSlots (kRate));
    Access::reverbMixPercent (rig.p()) = 30;
    for (int i = 0; i < SimpleSynth::kNumVoices; ++i)
        rig.noteOn (60 + i, 0.8f);
    rig.run();

    const double cpuStart = threadCpuSeconds();
    for (auto _ : state)
    {
        rig.run();
        benchmark::DoNotOptimize (rig.out.getReadPointer (0));
    }
    reportShare (state, threadCpuSeconds() - cpuStart);
}
} // namespace

BENCHMARK (BM_PlayingCopiedSlots)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_PlayingInterpolatedSlots)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_StoppedGuideSynth)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
