/*
 * Tests the segment post-processing helpers, the playback manager's empty and cleared state, and
 * the segment cache's clear. The global new and delete operators are replaced with versions that
 * count heap allocations while a flag is set. The post-processing tests turn the flag on only
 * around the call under test and expect a count of zero. Volume and pan run from a table of
 * constant-level buffers, each checked at its first, middle and last sample.
 */
#include <gtest/gtest.h>

#include "render/PlaybackManager.h"
#include "render/SegmentCache.h"
#include "render/SegmentPostProcessor.h"
#include "tests/support/TempHome.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

// Counts heap allocations while `countAllocations` is set, so the audio-thread operations can be
// shown to allocate nothing.
namespace
{
std::atomic<bool> countAllocations { false };
std::atomic<int> allocations { 0 };

// Asking malloc for at least one byte keeps a zero-size new from returning null. A failed malloc
// aborts instead of throwing, so the replaced new never throws.
void* allocate (std::size_t size)
{
    if (countAllocations.load (std::memory_order_relaxed))
        allocations.fetch_add (1, std::memory_order_relaxed);
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    std::abort();
}
} // namespace

// Every plain, array and sized form goes through malloc/free, so memory from allocate is always
// released with the matching free whichever delete the compiler picks.
void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }

namespace
{
// Builds one channel per level, each holding that constant for n samples; for example, filled ({
// 0.5f, -0.25f }, 16) gives 2 channels by 16 samples.
juce::AudioBuffer<float> filled (std::initializer_list<float> channelLevels, int n = 64)
{
    juce::AudioBuffer<float> b ((int) channelLevels.size(), n);
    int ch = 0;
    for (float level : channelLevels)
        juce::FloatVectorOperations::fill (b.getWritePointer (ch++), level, n);
    return b;
}
} // namespace

// Checks the counter itself: a heap vector<int> (10) allocates the vector object and its storage,
// so at least two. Counting stops before delete, which allocates nothing.
TEST (AllocationCounter, SeesHeapAllocations)
{
    allocations = 0;
    countAllocations = true;
    auto* p = new std::vector<int> (10);
    countAllocations = false;
    delete p;
    EXPECT_GE (allocations.load(), 2);
}

TEST (VolumeAndPan, Cases)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* name;
        std::vector<float> input; // one constant level per channel
        float volume;
        float pan;
        std::vector<float> expected;
    };
    // Worked cases: pan 0.5 scales the left channel by 1 - 0.5 (0.8 to 0.4). Pan -0.25 scales the
    // right by 0.75 (0.4 to 0.3). "volume then pan" doubles both channels to 1.6 and 0.8, then
    // halves the left to 0.8. Pans beyond ±1 act as ±1.
    const Case cases[] = {
        { "unity volume, pan inside the dead zone", { 0.8f, 0.4f }, 1.0f, 0.00005f, { 0.8f, 0.4f } },
        { "pan at the dead-zone edge", { 0.8f, 0.4f }, 1.0f, 0.0001f, { 0.8f, 0.4f } },
        { "pan 0.5 halves the left", { 0.8f, 0.4f }, 1.0f, 0.5f, { 0.4f, 0.4f } },
        { "pan -0.25 takes a quarter off the right", { 0.8f, 0.4f }, 1.0f, -0.25f, { 0.8f, 0.3f } },
        { "pan 3 acts as 1", { 0.8f, 0.4f }, 1.0f, 3.0f, { 0.0f, 0.4f } },
        { "pan -3 acts as -1", { 0.8f, 0.4f }, 1.0f, -3.0f, { 0.8f, 0.0f } },
        { "NaN pan is ignored", { 0.8f, 0.4f }, 1.0f, nan, { 0.8f, 0.4f } },
        { "volume scales every channel", { 0.8f, 0.4f }, 0.5f, 0.0f, { 0.4f, 0.2f } },
        { "volume then pan", { 0.8f, 0.4f }, 2.0f, 0.5f, { 0.8f, 0.8f } },
        { "volume 0 silences", { 0.8f, 0.4f, 0.2f }, 0.0f, 0.0f, { 0.0f, 0.0f, 0.0f } },
        { "mono: pan ignored, volume applies", { 0.8f }, 0.5f, 1.0f, { 0.4f } },
        { "channels past the second are not panned", { 0.8f, 0.4f, 0.2f }, 1.0f, -1.0f, { 0.8f, 0.0f, 0.2f } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Built by hand rather than with filled because each case's channel list is a vector.
        juce::AudioBuffer<float> b ((int) c.input.size(), 64);
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (b.getWritePointer (ch), c.input[(size_t) ch], 64);

        // The counter is reset and armed only around the call, so the buffer setup and
        // SCOPED_TRACE above are not counted.
        allocations = 0;
        countAllocations = true;
        SegmentPostProcessor::applyVolumeAndPan (b, c.volume, c.pan);
        countAllocations = false;
        EXPECT_EQ (0, allocations.load());

        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            for (int i : { 0, 31, 63 })
                EXPECT_FLOAT_EQ (c.expected[(size_t) ch], b.getSample (ch, i)) << "channel " << ch;
    }
}

// The cleared buffer must keep its cleared flag, so the call must not write into it.
TEST (VolumeAndPan, EmptyAndClearedBuffersAreLeftAlone)
{
    juce::AudioBuffer<float> empty (2, 0);
    SegmentPostProcessor::applyVolumeAndPan (empty, 0.5f, 0.5f);
    EXPECT_EQ (0, empty.getNumSamples());

    juce::AudioBuffer<float> cleared (2, 64);
    cleared.clear();
    SegmentPostProcessor::applyVolumeAndPan (cleared, 0.5f, 0.5f);
    EXPECT_TRUE (cleared.hasBeenCleared());
    EXPECT_EQ (0.0f, cleared.getMagnitude (0, 64));
}

TEST (NonFiniteSamples, ReplacedWithZeroAndCounted)
{
    const float inf = std::numeric_limits<float>::infinity();
    auto b = filled ({ 0.5f, -0.25f }, 16);
    b.setSample (0, 0, inf);
    b.setSample (0, 15, -inf);
    b.setSample (1, 7, std::numeric_limits<float>::quiet_NaN());
    // denorm_min is tiny but finite, so it is the one odd value expected to survive.
    b.setSample (1, 8, std::numeric_limits<float>::denorm_min()); // finite: kept

    allocations = 0;
    countAllocations = true;
    const int replaced = SegmentPostProcessor::replaceNonFiniteSamples (b);
    countAllocations = false;

    EXPECT_EQ (3, replaced);
    EXPECT_EQ (0, allocations.load());
    EXPECT_EQ (0.0f, b.getSample (0, 0));
    EXPECT_EQ (0.0f, b.getSample (0, 15));
    EXPECT_EQ (0.0f, b.getSample (1, 7));
    EXPECT_EQ (std::numeric_limits<float>::denorm_min(), b.getSample (1, 8));
    EXPECT_EQ (0.5f, b.getSample (0, 1));
    EXPECT_EQ (-0.25f, b.getSample (1, 0));

    // A second pass finds nothing left to replace, so the call returns 0 on clean input.
    EXPECT_EQ (0, SegmentPostProcessor::replaceNonFiniteSamples (b));

    juce::AudioBuffer<float> cleared (2, 16);
    cleared.clear();
    EXPECT_EQ (0, SegmentPostProcessor::replaceNonFiniteSamples (cleared));
    EXPECT_TRUE (cleared.hasBeenCleared());
}

// A fresh manager holds no audio and a file rate of 0, while the output rate starts at 44100.
TEST (PlaybackManager, StartsEmptyAndReadsBasicFormats)
{
    PlaybackManager pm;
    EXPECT_EQ (0, pm.buffer.getNumChannels());
    EXPECT_EQ (0, pm.buffer.getNumSamples());
    EXPECT_EQ (0.0, pm.bufferSampleRate);
    EXPECT_EQ (44100.0, pm.sampleRate);

    // A real WAV file opens through the registered formats.
    sorvel::test::TempDir tmp;
    const auto file = tmp.file ("tone.wav");
    {
        juce::WavAudioFormat wav;
        auto out = std::make_unique<juce::FileOutputStream> (file);
        ASSERT_TRUE (out->openedOk());
        // When createWriterFor succeeds, the writer owns the stream, so out releases it only after
        // the null check. The writer is destroyed at the block's end, which finishes the file
        // before it is read back.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (out.get(), 48000.0, 2, 24, {}, 0));
        ASSERT_NE (nullptr, writer);
        out.release();
        auto tone = filled ({ 0.25f, -0.25f }, 480);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (tone, 0, tone.getNumSamples()));
    }
    std::unique_ptr<juce::AudioFormatReader> reader (pm.formatManager.createReaderFor (file));
    ASSERT_NE (nullptr, reader);
    EXPECT_EQ (2u, reader->numChannels);
    EXPECT_EQ (480, reader->lengthInSamples);
    EXPECT_NE (nullptr, pm.formatManager.findFormatForFileExtension ("aiff"));
}

TEST (PlaybackManager, ClearEmptiesBufferAndRateTwice)
{
    PlaybackManager pm;
    pm.buffer.setSize (2, 48000);
    pm.buffer.clear();
    pm.bufferSampleRate = 48000.0;
    pm.sampleRate = 96000.0;

    // Clearing twice shows a second clear on an already empty manager leaves the same state.
    for (int pass = 0; pass < 2; ++pass)
    {
        SCOPED_TRACE (pass);
        pm.clear();
        EXPECT_EQ (0, pm.buffer.getNumChannels());
        EXPECT_EQ (0, pm.buffer.getNumSamples());
        EXPECT_EQ (0.0, pm.bufferSampleRate);
        EXPECT_EQ (96000.0, pm.sampleRate); // the output rate is the host's, not the file's
    }
}

TEST (SegmentCache, ClearRemovesEveryEntry)
{
    SegmentCache cache;
    // Clearing an empty cache must simply do nothing.
    cache.clear(); // empty: nothing to do
    cache.entries["a"].audio.setSize (2, 1000);
    cache.entries["b"].audio.setSize (1, 10);
    ASSERT_EQ (2u, cache.entries.size());

    cache.clear();
    EXPECT_TRUE (cache.entries.empty());
    EXPECT_EQ (0u, cache.entries.count ("a"));
}
