// Cost of refreshing a folder of 2,000 track files that did not change (no file is opened),
// beside a first refresh that reads them all and the folder fingerprint.
#include "interchange/SorvelDataTransfer.h"
#include <benchmark/benchmark.h>
#include <cstdlib>

namespace
{
constexpr int kFiles = 2000;

// A temporary home folder holding the Dorico interchange folder, for the program's life.
struct Folder
{
    juce::File home;

    Folder()
    {
        home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                   .getChildFile ("sorvel-bench-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        const auto folder = SorvelDataTransfer (0).getInterchangeFolder();
        for (int i = 0; i < kFiles; ++i)
        {
            const auto f = folder.getChildFile ("Sub" + juce::String (i % 10) + "/Track" + juce::String (i) + ".json");
            f.getParentDirectory().createDirectory();
            f.replaceWithText ("{\"track_id\": \"dorico:" + juce::String (i) + "\", \"notes\": [{\"start_time\": 0, \"end_time\": 1, \"pitch\": 60, \"lyric\": \"la\"}]}");
        }
    }
    ~Folder() { home.deleteRecursively(); }
};

Folder& folder()
{
    static Folder f;
    return f;
}

void BM_RefreshUnchanged2000 (benchmark::State& state)
{
    folder();
    SorvelDataTransfer dt (0);
    if (dt.refreshTrackList() != kFiles)
        state.SkipWithError ("folder not set up");
    for (auto _ : state)
        benchmark::DoNotOptimize (dt.refreshTrackList());
}

void BM_RefreshFirst2000 (benchmark::State& state)
{
    folder();
    for (auto _ : state)
    {
        SorvelDataTransfer dt (0);
        benchmark::DoNotOptimize (dt.refreshTrackList());
    }
}

void BM_Fingerprint2000 (benchmark::State& state)
{
    folder();
    SorvelDataTransfer dt (0);
    for (auto _ : state)
        benchmark::DoNotOptimize (dt.interchangeFingerprint());
}
} // namespace

BENCHMARK (BM_RefreshUnchanged2000)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_RefreshFirst2000)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_Fingerprint2000)->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
