// A render thread publishing, filling and retiring sets, a cancelling thread dropping them and
// an audio thread pinning and reading them, all at once. Run under ThreadSanitizer and
// AddressSanitizer: a set freed while pinned is a use after free, one freed twice a double
// free, one never freed a leak.
#include "render/ChunkPlaybackSet.h"
#include <gtest/gtest.h>
#include <atomic>
#include <random>
#include <thread>

using namespace sorvel;

namespace
{
constexpr int kSets = 40000;
// The audio thread may be scheduled late on a busy machine: production goes on until it has
// read this many slots, up to kMaxSets sets.
constexpr int kMinSlotsRead = 2000;
constexpr int kMaxSets = 4000000;
constexpr int kSamples = 64;

float patternFor (juce::uint32 generation, size_t slot) { return (float) (generation % 1000) + 0.001f * (float) slot; }
} // namespace

TEST (PlaybackSetStress, PinnedSetsAreNeverFreedAndEverySetIsFreedOnce)
{
    PlaybackSetPointer active { nullptr }, inUse { nullptr };
    std::atomic<int> created { 0 }, freed { 0 }, blocksWithSet { 0 }, slotsRead { 0 }, badReads { 0 };
    std::atomic<bool> producing { true };

    {
        RetiredPlaybackSets retired;

        std::thread audio ([&] {
            // The audio thread's whole share: pin, read ready slots and the gain, unpin.
            // It allocates nothing and takes no lock.
            while (producing.load())
            {
                ScopedPlaybackSetPin pin (active, inUse);
                auto* s = pin.get();
                if (s == nullptr)
                    continue;

                blocksWithSet.fetch_add (1, std::memory_order_relaxed);
                float sum = s->gain.load();
                for (size_t i = 0; i < s->slots.size(); ++i)
                {
                    const auto& slot = s->slots[i];
                    if (! slot.isReady())
                        continue;
                    const float expected = patternFor (s->generation, i);
                    if (slot.audio.getNumSamples() != kSamples || slot.sampleRate != 44100.0
                        || slot.timelineStart != (double) i
                        || slot.audio.getSample (0, 0) != expected
                        || slot.audio.getSample (1, kSamples - 1) != expected)
                        badReads.fetch_add (1, std::memory_order_relaxed);
                    for (int c = 0; c < 2; ++c)
                        for (int k = 0; k < kSamples; ++k)
                            sum += slot.audio.getSample (c, k);
                    slotsRead.fetch_add (1, std::memory_order_relaxed);
                }
                if (sum < 0.0f)
                    badReads.fetch_add (1, std::memory_order_relaxed);
            }
        });

        std::thread canceller ([&] {
            // Any thread may drop the published set; the render thread frees it later.
            for (int i = 0; producing.load() && i < kMaxSets; ++i)
            {
                if (i % 7 == 0)
                    retired.retire (exchangePlaybackSet (active, nullptr));
                std::this_thread::yield();
            }
        });

        std::mt19937 rng (1234);
        for (juce::uint32 g = 1; g <= (juce::uint32) kMaxSets
                                 && (g <= (juce::uint32) kSets || slotsRead.load() < kMinSlotsRead); ++g)
        {
            freed += retired.freeUnpinned (inUse);

            const size_t n = (size_t) (rng() % 4);
            auto* set = new ChunkPlaybackSet (n, g, 1.0f);
            ++created;
            retired.retire (exchangePlaybackSet (active, set));

            juce::AudioBuffer<float> mono (1, kSamples);
            for (size_t i = 0; i < n; ++i)
            {
                // Fill only while this set is still the published one, as the scheduler does.
                auto* target = publishedSetOfGeneration (active, g);
                if (target == nullptr)
                    break;
                mono.clear();
                for (int k = 0; k < kSamples; ++k)
                    mono.setSample (0, k, patternFor (g, i));
                fillPlaybackSlot (*target, (int) i, (double) i, mono, 44100.0);
                target->gain.store (0.5f + 0.001f * (float) (g % 100));
            }
        }

        producing = false;
        audio.join();
        canceller.join();

        // Shutdown: the published set by its owner, then every retired one.
        if (auto* last = exchangePlaybackSet (active, nullptr))
        {
            delete last;
            ++freed;
        }
        freed += retired.freeAll();
    }

    EXPECT_EQ (freed.load(), created.load());
    EXPECT_EQ (badReads.load(), 0);
    EXPECT_GT (blocksWithSet.load(), 0);
    EXPECT_GE (slotsRead.load(), kMinSlotsRead);
}
