// The audio callback on its own thread while a render thread publishes, fills and retires
// playback sets and the message thread serves the hand-off: built with the thread sanitizer too.
#include "tests/audio/AudioRig.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

using namespace sorvel::test;
using P = SorvelAudioProcessor;

TEST (AudioThreads, RenderThreadPublishesAndRetiresWhileTheAudioThreadPlays)
{
    for (auto kind : { P::hostDorico, P::hostSibelius })
    {
        AudioRig rig (kind);
        auto& active = Access::activeSet (rig.p());
        auto& inUse = Access::inUseSet (rig.p());

        // A set exists before the first block: the render thread only ever replaces it.
        rig.publish (new ChunkPlaybackSet (0, 0, 1.0f));
        std::atomic<bool> audioDone { false };
        std::atomic<int> soundingPlayingBlocks { 0 }, nonFinite { 0 }, blocksPlayed { 0 };

        // Render thread: a new set every pass (an empty one, then its slots filled one by one
        // while published, as a job does), the replaced one retired and freed once unpinned.
        std::thread render ([&]
        {
            sorvel::RetiredPlaybackSets retired;
            const auto silence = slotAudio (2, 4096, [] (int, int) { return 0.0f; });
            juce::uint32 generation = 1;
            while (! audioDone.load())
            {
                retired.freeUnpinned (inUse);
                auto* set = new ChunkPlaybackSet (12, generation, 1.0f);
                retired.retire (sorvel::exchangePlaybackSet (active, set));
                for (int i = 0; i < 12 && ! audioDone.load(); ++i)
                {
                    if (auto* s = sorvel::publishedSetOfGeneration (active, generation))
                        sorvel::fillPlaybackSlot (*s, i, 0.05 * i, silence, i % 2 == 0 ? 44100.0 : 48000.0);
                    set->gain.store (0.5f + 0.01f * (float) i);
                }
                ++generation;
            }
            retired.freeUnpinned (inUse);
        });

        // The host's audio thread. Stopped with a note first, then playing: a set exists all the
        // time, so the guide synthesiser must stay silent while playing, also in blocks whose
        // pin lost the race with the render thread.
        std::thread audio ([&]
        {
            for (int b = 0; b < 1500; ++b)
            {
                const bool playing = b >= 20;
                if (b == 0 || (playing && b % 50 == 0))
                    rig.noteOn (69, 0.9f);
                if (b % 200 == 0)
                {
                    rig.cc (117, b / 200);
                    rig.cc (118, 1);
                    rig.cc (119, 1);
                }
                rig.at (rig.position(), playing);
                rig.run();
                for (int ch = 0; ch < rig.out.getNumChannels(); ++ch)
                    for (int i = 0; i < rig.out.getNumSamples(); ++i)
                        if (! std::isfinite (rig.out.getSample (ch, i)))
                            ++nonFinite;
                // From the first playing block on, the notes held while stopped are off.
                if (b >= 20 && rig.peak (0) > 0.0f)
                    ++soundingPlayingBlocks;
                ++blocksPlayed;
            }
            audioDone = true;
        });

        // The message thread serves the hand-off meanwhile.
        runMessageLoopUntil ([&] { return audioDone.load(); }, 240000);
        audio.join();
        render.join();
        EXPECT_EQ (1500, blocksPlayed.load());
        EXPECT_EQ (0, soundingPlayingBlocks.load());
        EXPECT_EQ (0, nonFinite.load());
        EXPECT_EQ ((7 << 7) | 1, Access::handshakeId (rig.p()));
        EXPECT_TRUE (runMessageLoopUntil ([&] { return Access::audioHandOffsDelivered (rig.p()) > 0; }));

        delete sorvel::exchangePlaybackSet (active, nullptr);
    }
}
