#include <benchmark/benchmark.h>

#include "render/DynamicsProcessor.h"

#include <cmath>

namespace
{
// Score content of a track of the given length: a note every 0.5 s and one envelope value every
// 50 ms, as the track conversion writes it.
juce::String scoreOfMinutes (int minutes)
{
    juce::Array<juce::var> notes;
    for (int i = 0; i < minutes * 120; ++i)
    {
        auto* note = new juce::DynamicObject();
        note->setProperty ("start_time", i * 0.5);
        note->setProperty ("end_time", i * 0.5 + 0.45);
        note->setProperty ("pitch", 60 + i % 12);
        note->setProperty ("lyric", "la");
        note->setProperty ("syllabic", "single");
        note->setProperty ("type", "general");
        note->setProperty ("phone", juce::Array<juce::var> { "l", "a" });
        note->setProperty ("language", "en");
        notes.add (juce::var (note));
    }

    juce::Array<juce::var> values;
    for (int i = 0; i <= minutes * 1200; ++i)
        values.add (1.0 + 0.8 * std::sin (i * 0.01));

    auto* entry = new juce::DynamicObject();
    entry->setProperty ("start_time", 0.0);
    entry->setProperty ("hop_time", 0.05);
    entry->setProperty ("values", values);
    auto* energy = new juce::DynamicObject();
    energy->setProperty ("envelope", juce::Array<juce::var> { juce::var (entry) });
    energy->setProperty ("source", "markings");
    auto* pieceParams = new juce::DynamicObject();
    pieceParams->setProperty ("energy", juce::var (energy));

    auto* root = new juce::DynamicObject();
    root->setProperty ("notes", notes);
    root->setProperty ("version", "1.1");
    root->setProperty ("piece_params", juce::var (pieceParams));
    return juce::JSON::toString (juce::var (root), false, 15);
}

juce::String threeMinuteScore() { return scoreOfMinutes (3); }

// The decoded chunk the benchmarks shape: a steady stereo tone of n samples.
juce::AudioBuffer<float> stereoTone (int n)
{
    juce::AudioBuffer<float> tone (2, n);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
            tone.setSample (ch, i, 0.3f * std::sin (0.05f * (float) i + (float) ch));
    return tone;
}

// One 20-second stereo chunk at 48 kHz placed at 60 s on the timeline.
void BM_ApplyToSegment_20sStereo48k (benchmark::State& state)
{
    constexpr double rate = 48000.0;
    constexpr double seconds = 20.0;
    const int n = (int) (rate * seconds);
    const auto content = threeMinuteScore();

    const auto source = stereoTone (n);

    juce::AudioBuffer<float> work (2, n);
    for (auto _ : state)
    {
        state.PauseTiming();
        work.makeCopyOf (source, true);
        state.ResumeTiming();
        benchmark::DoNotOptimize (DynamicsProcessor::applyToSegment (work, rate, 60.0, content));
        benchmark::ClobberMemory();
    }

    state.counters["samples_per_second"] = benchmark::Counter ((double) n * (double) state.iterations(),
                                                               benchmark::Counter::kIsRate);
    state.counters["x_real_time"] = benchmark::Counter (seconds * (double) state.iterations(),
                                                        benchmark::Counter::kIsRate);
    state.counters["content_bytes"] = (double) content.getNumBytesAsUTF8();
}
BENCHMARK (BM_ApplyToSegment_20sStereo48k)->Unit (benchmark::kMillisecond)->MinTime (2.0);

// One 20-second stereo chunk at 48 kHz at 60 s of a track of range(0) minutes: with the content
// parsed for the chunk (the text overload) and with the envelope the job read once.
template <bool readOnce>
void BM_ChunkOfTrack (benchmark::State& state)
{
    constexpr double rate = 48000.0;
    const int n = (int) (rate * 20.0);
    const auto content = scoreOfMinutes ((int) state.range (0));
    const auto envelope = DynamicsProcessor::readEnvelope (content);

    const auto source = stereoTone (n);

    juce::AudioBuffer<float> work (2, n);
    for (auto _ : state)
    {
        state.PauseTiming();
        work.makeCopyOf (source, true);
        state.ResumeTiming();
        if constexpr (readOnce)
            benchmark::DoNotOptimize (DynamicsProcessor::applyToSegment (work, rate, 60.0, envelope.get()));
        else
            benchmark::DoNotOptimize (DynamicsProcessor::applyToSegment (work, rate, 60.0, content));
        benchmark::ClobberMemory();
    }
    state.counters["content_bytes"] = (double) content.getNumBytesAsUTF8();
}
BENCHMARK_TEMPLATE (BM_ChunkOfTrack, false)->Name ("BM_ChunkParsedPerChunk")->Arg (3)->Arg (60)->Unit (benchmark::kMillisecond);
BENCHMARK_TEMPLATE (BM_ChunkOfTrack, true)->Name ("BM_ChunkEnvelopeReadOnce")->Arg (3)->Arg (60)->Unit (benchmark::kMillisecond);

// The share of the above spent reading the content back: the envelope is parsed for every chunk.
void BM_ParseScoreContent (benchmark::State& state)
{
    const auto content = threeMinuteScore();
    for (auto _ : state)
        benchmark::DoNotOptimize (juce::JSON::parse (content));
}
BENCHMARK (BM_ParseScoreContent)->Unit (benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
