// Conversion of a 30-minute track with 5,000 notes, 300 dynamic marks and 300 hairpins, and of
// the same track scaled by 2 and 4 (length, notes, marks and hairpins together): the time must
// grow in proportion.
#include "interchange/SorvelDataTransfer.h"
#include <benchmark/benchmark.h>

namespace
{
juce::String makeTrack (int scale)
{
    const double seconds = 1800.0 * scale;
    const int notes = 5000 * scale, marks = 300 * scale, wedges = 300 * scale;
    static const char* const kMarks[] = { "pp", "p", "mp", "mf", "f", "ff" };
    static const char* const kWedges[] = { "cresc", "dim", "hairpin" };

    juce::Random rng (42);
    juce::String s;
    s.preallocateBytes ((size_t) notes * 160);
    s << "{\"track_id\": \"sibelius:1\", \"lyrics_language\": \"en\", \"notes\": [";
    const double step = seconds / notes;
    for (int i = 0; i < notes; ++i)
    {
        if (i > 0)
            s << ",";
        s << "{\"start_time\": " << juce::String (i * step, 3) << ", \"end_time\": " << juce::String ((i + 0.9) * step, 3)
          << ", \"pitch\": " << (60 + i % 12) << ", \"lyric\": \"la\", \"syllabic\": \"single\", \"phonemes\": [\"l\", \"a\"], \"velocity\": "
          << (40 + rng.nextInt (80)) << "}";
    }
    s << "], \"events\": [";
    for (int i = 0; i < marks; ++i)
        s << (i > 0 ? "," : "") << "{\"type\": \"dynamic\", \"value\": \"" << kMarks[rng.nextInt (6)]
          << "\", \"start_time\": " << juce::String (seconds * i / marks, 3) << "}";
    for (int i = 0; i < wedges; ++i)
    {
        // Hairpins of 1 to 12 s that overlap one another now and then.
        const double start = seconds * i / wedges + rng.nextDouble() * 2.0;
        s << ",{\"type\": \"wedge\", \"value\": \"" << kWedges[rng.nextInt (3)] << "\", \"start_time\": " << juce::String (start, 3)
          << ", \"end_time\": " << juce::String (start + 1.0 + rng.nextDouble() * 11.0, 3) << "}";
    }
    s << "]}";
    return s;
}

void BM_ConvertTrack (benchmark::State& state)
{
    const auto track = makeTrack ((int) state.range (0));
    size_t outputBytes = 0;
    for (auto _ : state)
    {
        const auto out = SorvelDataTransfer::jsonToSorvel (track);
        outputBytes = out.getNumBytesAsUTF8();
        benchmark::DoNotOptimize (out);
    }
    state.counters["input_MB"] = (double) track.getNumBytesAsUTF8() / 1.0e6;
    state.counters["output_MB"] = (double) outputBytes / 1.0e6;
    state.SetComplexityN (state.range (0));
}

// A 47-byte track whose one note ends at 1e9 s: the envelope is as long as the note may hold it.
void BM_ConvertStrayEndTime (benchmark::State& state)
{
    const juce::String track (R"({"notes":[{"start_time":0,"end_time":1e9}]})");
    size_t outputBytes = 0;
    for (auto _ : state)
    {
        const auto out = SorvelDataTransfer::jsonToSorvel (track);
        outputBytes = out.getNumBytesAsUTF8();
        benchmark::DoNotOptimize (out);
    }
    state.counters["input_bytes"] = (double) track.getNumBytesAsUTF8();
    state.counters["output_MB"] = (double) outputBytes / 1.0e6;
}
} // namespace

BENCHMARK (BM_ConvertStrayEndTime)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ConvertTrack)->Arg (1)->Arg (2)->Arg (4)->Unit (benchmark::kMillisecond)->Complexity (benchmark::oN);

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
