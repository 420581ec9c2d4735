// Playback sets: filling slots, and the publish / pin / retire / free hand-over between the
// render thread and the audio thread.
#include "render/ChunkPlaybackSet.h"
#include <gtest/gtest.h>
#include <random>
#include <thread>

using namespace sorvel;

namespace
{
juce::AudioBuffer<float> ramp (int channels, int length, float channelStep)
{
    juce::AudioBuffer<float> b (channels, length);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < length; ++i)
            b.setSample (c, i, (float) i * 0.001f + (float) c * channelStep);
    return b;
}

// The render thread's side of one publication: exchange, then retire what was replaced.
void publish (PlaybackSetPointer& active, RetiredPlaybackSets& retired, ChunkPlaybackSet* s)
{
    retired.retire (exchangePlaybackSet (active, s));
}
} // namespace

TEST (PlaybackSlotFill, MonoFileFillsBothChannels)
{
    ChunkPlaybackSet set (2, 7, 1.0f);
    const auto mono = ramp (1, 500, 0.0f);
    ASSERT_TRUE (fillPlaybackSlot (set, 1, 3.25, mono, 48000.0));

    const auto& slot = set.slots[1];
    ASSERT_TRUE (slot.isReady());
    EXPECT_EQ (slot.audio.getNumChannels(), 2);
    EXPECT_EQ (slot.audio.getNumSamples(), 500);
    EXPECT_EQ (slot.sampleRate, 48000.0);
    EXPECT_EQ (slot.timelineStart, 3.25);
    for (int i = 0; i < 500; ++i)
    {
        EXPECT_EQ (slot.audio.getSample (0, i), mono.getSample (0, i));
        EXPECT_EQ (slot.audio.getSample (1, i), mono.getSample (0, i));
    }
    EXPECT_FALSE (set.slots[0].isReady());
}

TEST (PlaybackSlotFill, StereoAndWiderFilesKeepTheirFirstTwoChannels)
{
    for (int channels : { 2, 3 })
    {
        ChunkPlaybackSet set (1, 1, 1.0f);
        const auto src = ramp (channels, 64, 10.0f);
        ASSERT_TRUE (fillPlaybackSlot (set, 0, 0.0, src, 44100.0));
        const auto& a = set.slots[0].audio;
        ASSERT_EQ (a.getNumChannels(), 2) << channels;
        EXPECT_EQ (a.getSample (0, 5), src.getSample (0, 5));
        EXPECT_EQ (a.getSample (1, 5), src.getSample (1, 5));
    }
}

TEST (PlaybackSlotFill, NothingToPlayStillMarksReady)
{
    struct Case { int channels, length; double rate; };
    for (const auto& k : { Case { 1, 0, 44100.0 }, Case { 1, 10, 0.0 }, Case { 2, 10, -1.0 }, Case { 0, 0, 44100.0 } })
    {
        ChunkPlaybackSet set (1, 1, 1.0f);
        juce::AudioBuffer<float> src (k.channels, k.length);
        src.clear();
        ASSERT_TRUE (fillPlaybackSlot (set, 0, 1.5, src, k.rate));
        EXPECT_TRUE (set.slots[0].isReady());
        EXPECT_EQ (set.slots[0].audio.getNumSamples(), 0);
        EXPECT_EQ (set.slots[0].sampleRate, 0.0);
        EXPECT_EQ (set.slots[0].timelineStart, 1.5);
    }
}

TEST (PlaybackSlotFill, EachSlotOnceAndOnlyInRange)
{
    ChunkPlaybackSet set (2, 1, 1.0f);
    const auto first = ramp (1, 32, 0.0f);
    ASSERT_TRUE (fillPlaybackSlot (set, 0, 1.0, first, 44100.0));
    // A ready slot may be under the audio thread's reader: a second fill must not touch it.
    EXPECT_FALSE (fillPlaybackSlot (set, 0, 9.0, ramp (2, 99, 1.0f), 48000.0));
    EXPECT_EQ (set.slots[0].timelineStart, 1.0);
    EXPECT_EQ (set.slots[0].audio.getNumSamples(), 32);
    EXPECT_EQ (set.slots[0].sampleRate, 44100.0);

    EXPECT_FALSE (fillPlaybackSlot (set, -1, 0.0, first, 44100.0));
    EXPECT_FALSE (fillPlaybackSlot (set, 2, 0.0, first, 44100.0));
    EXPECT_FALSE (set.slots[1].isReady());
}

TEST (PlaybackSetProtocol, FillsOnlyThePublishedSetOfTheTasksGeneration)
{
    PlaybackSetPointer active { nullptr };
    RetiredPlaybackSets retired;
    EXPECT_EQ (publishedSetOfGeneration (active, 0), nullptr);

    auto* s = new ChunkPlaybackSet (1, 5, 1.0f);
    publish (active, retired, s);
    EXPECT_EQ (publishedSetOfGeneration (active, 5), s);
    EXPECT_EQ (publishedSetOfGeneration (active, 4), nullptr);

    publish (active, retired, nullptr); // dropped by a cancel
    EXPECT_EQ (publishedSetOfGeneration (active, 5), nullptr);
    EXPECT_EQ (retired.size(), 1);
}

TEST (PlaybackSetProtocol, PinFollowsThePublishedSet)
{
    PlaybackSetPointer active { nullptr }, inUse { nullptr };
    RetiredPlaybackSets retired;
    {
        ScopedPlaybackSetPin pin (active, inUse);
        EXPECT_EQ (pin.get(), nullptr);
        EXPECT_EQ (inUse.load(), nullptr);
    }
    auto* s = new ChunkPlaybackSet (0, 1, 1.0f);
    publish (active, retired, s);
    {
        ScopedPlaybackSetPin pin (active, inUse);
        EXPECT_EQ (pin.get(), s);
        EXPECT_EQ (inUse.load(), s);
    }
    EXPECT_EQ (inUse.load(), nullptr);
    publish (active, retired, nullptr);
}

TEST (PlaybackSetProtocol, RetiredWhilePinnedSurvivesUntilThePassAfterTheUnpin)
{
    PlaybackSetPointer active { nullptr }, inUse { nullptr };
    RetiredPlaybackSets retired;

    // One job: an empty set, then one of N slots with the same generation.
    auto* empty = new ChunkPlaybackSet (0, 3, 1.0f);
    publish (active, retired, empty);
    auto* full = new ChunkPlaybackSet (4, 3, 0.5f);
    EXPECT_EQ (exchangePlaybackSet (active, full), empty);
    retired.retire (empty);
    EXPECT_EQ (empty->generation, full->generation);
    EXPECT_EQ (retired.freeUnpinned (inUse), 1);

    ASSERT_EQ (pinPlaybackSet (active, inUse), full);
    publish (active, retired, new ChunkPlaybackSet (1, 4, 1.0f));  // second job
    publish (active, retired, new ChunkPlaybackSet (1, 5, 1.0f));  // third job
    EXPECT_EQ (retired.size(), 2);

    // The audio thread still reads the first set: only the one retired meanwhile goes.
    EXPECT_EQ (full->slots.size(), 4u);
    EXPECT_EQ (retired.freeUnpinned (inUse), 1);
    EXPECT_EQ (retired.size(), 1);
    EXPECT_EQ (retired.freeUnpinned (inUse), 0);
    EXPECT_FLOAT_EQ (full->gain.load(), 0.5f); // still alive and readable

    unpinPlaybackSet (inUse);
    EXPECT_EQ (retired.freeUnpinned (inUse), 1);
    EXPECT_EQ (retired.size(), 0);

    delete exchangePlaybackSet (active, nullptr);
}

TEST (PlaybackSetProtocol, DroppedWhileFillingCompletesOnTheDroppedSet)
{
    PlaybackSetPointer active { nullptr }, inUse { nullptr };
    RetiredPlaybackSets retired;
    publish (active, retired, new ChunkPlaybackSet (2, 9, 1.0f));

    auto* target = publishedSetOfGeneration (active, 9);
    ASSERT_NE (target, nullptr);

    std::thread canceller ([&] { publish (active, retired, nullptr); });
    canceller.join();

    // Only the render thread frees, so the set read before the drop stays valid this pass.
    EXPECT_TRUE (fillPlaybackSlot (*target, 0, 0.0, ramp (1, 16, 0.0f), 44100.0));
    EXPECT_TRUE (target->slots[0].isReady());
    EXPECT_EQ (active.load(), nullptr);
    EXPECT_EQ (retired.freeUnpinned (inUse), 1);
}

TEST (PlaybackSetProtocol, ShutdownFreesPendingAndPublishedSets)
{
    PlaybackSetPointer active { nullptr }, inUse { nullptr };
    int freed = 0;
    {
        RetiredPlaybackSets retired;
        for (juce::uint32 g = 1; g <= 3; ++g)
            publish (active, retired, new ChunkPlaybackSet (2, g, 1.0f));
        inUse = active.load(); // a stale pin left behind is not consulted at shutdown
        EXPECT_EQ (retired.size(), 2);
        EXPECT_FALSE (retired.retire (nullptr));
        EXPECT_EQ (retired.size(), 2);

        // Shutdown order: render thread stopped, the published set freed by its owner, then
        // the retired list.
        delete exchangePlaybackSet (active, nullptr);
        ++freed;
        freed += retired.freeAll();
        EXPECT_EQ (retired.size(), 0);
        retired.retire (new ChunkPlaybackSet (0, 4, 1.0f)); // left to the destructor
    }
    EXPECT_EQ (freed, 3);
    EXPECT_EQ (active.load(), nullptr);
}
