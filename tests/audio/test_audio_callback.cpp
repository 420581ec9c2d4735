// The audio callback driven block by block: MIDI controllers and the hand-off to the message
// thread, the host transport, the mixing of playback sets, the guide synthesiser and the reverb.
#include "tests/audio/AudioRig.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

using namespace sorvel::test;
using P = SorvelAudioProcessor;

namespace
{
constexpr double kRate = 44100.0;
constexpr int kBlock = 512;
// Ramp slots carry their own sample index, scaled, so that the output names the slot sample.
constexpr float kIndexStep = 1.0e-6f;

// Each sample holds (index + 1) times kIndexStep, positive on the left channel and negative on the
// right. The +1 keeps sample 0 from being 0, so silence stays distinguishable, and the sign shows
// which channel a value came from.
juce::AudioBuffer<float> ramp (int length, int channels = 2)
{
    return slotAudio (channels, length, [] (int ch, int i) { return (float) (i + 1) * kIndexStep * (ch == 0 ? 1.0f : -1.0f); });
}

// The slot sample index (0-based) an output sample came from, or -1 for silence.
juce::int64 slotIndexOf (float outputSample, float scale = kReverbDryGain)
{
    if (outputSample == 0.0f)
        return -1;
    // Undoes ramp's encoding; an output of 3e-6 at unity gain gives llround(3) - 1 = slot index 2.
    return (juce::int64) std::llround (outputSample / scale / kIndexStep) - 1;
}

// A set with one long ramp slot starting at the timeline's 0.
ChunkPlaybackSet* rampSet (double slotRate = kRate, double start = 0.0, int length = 20 * 44100)
{
    std::vector<SlotSpec> specs;
    // 20 s of ramp at 44100 samples is long enough that no test runs past its end.
    specs.push_back ({ start, slotRate, ramp (length) });
    return makeSet (std::move (specs));
}

// The magnitude over all channels is 0 only when every sample is exactly 0.
bool silent (const juce::AudioBuffer<float>& b) { return b.getMagnitude (0, b.getNumSamples()) == 0.0f; }

// Runs the message loop until the processor has delivered `count` hand-offs, then a further five
// hand-off periods. The count must still equal `count` afterwards, which catches an update
// delivered twice.
void awaitHandOffs (AudioRig& rig, int count)
{
    EXPECT_TRUE (runMessageLoopUntil ([&] { return Access::audioHandOffsDelivered (rig.p()) >= count; }));
    // Later ticks of the hand-off timer must not deliver the same events again.
    runMessageLoopFor (5 * sorvel::processorTimings().asyncHandOffMs);
    EXPECT_EQ (count, Access::audioHandOffsDelivered (rig.p()));
}
} // namespace

//==============================================================================
TEST (AudioHandshake, ThreeControllersInOneBlockGiveOneIdAndOneUpdate)
{
    for (auto kind : { P::hostDorico, P::hostSibelius })
    {
        AudioRig rig (kind);
        // The three controllers arrive in one block, in reverse order of their offsets: 119 at 10,
        // 117 at 5, 118 at 0.
        rig.cc (119, 1, 10);
        rig.cc (117, 3, 5);
        rig.cc (118, 5, 0);
        rig.run();
        // 117 gives the high half and 118 the low half: 3 * 128 + 5 = 389, taken once the 119
        // strobe arrives.
        EXPECT_EQ (389, Access::handshakeId (rig.p()));
        // The id is set in the audio callback at once, but the message thread sees it only once
        // the hand-off is delivered.
        EXPECT_TRUE (Access::audioHandOffPending (rig.p()));
        awaitHandOffs (rig, 1);
        EXPECT_FALSE (Access::audioHandOffPending (rig.p()));
    }
}

TEST (AudioHandshake, HalvesAndStrobeWaitAcrossBlocks)
{
    AudioRig rig (P::hostDorico);
    rig.cc (117, 3);
    rig.run();
    rig.cc (118, 5);
    rig.run();
    // Both halves have arrived, but without the strobe no id is formed yet.
    EXPECT_EQ (-1, Access::handshakeId (rig.p()));
    rig.cc (119, 1);
    rig.run();
    EXPECT_EQ (389, Access::handshakeId (rig.p()));
    awaitHandOffs (rig, 1);

    // A strobe of 0 never completes; the halves are used up by the id above.
    rig.cc (117, 1);
    rig.cc (118, 2);
    rig.cc (119, 0);
    rig.run();
    // The id stays 389 because a strobe of 0 does not complete it.
    EXPECT_EQ (389, Access::handshakeId (rig.p()));

    // A strobe with a missing half waits for it.
    AudioRig other (P::hostSibelius);
    // The high half and the strobe arrive before the low half, in a different rig.
    other.cc (117, 127);
    other.cc (119, 9);
    other.run();
    EXPECT_EQ (-1, Access::handshakeId (other.p()));
    other.run();
    other.cc (118, 127);
    other.run();
    // 127 * 128 + 127 = 16383, the largest id the two halves can give.
    EXPECT_EQ (16383, Access::handshakeId (other.p()));
}

TEST (AudioHandshake, EventsBeforeTheMessageThreadRunsCoalesceIntoOneUpdate)
{
    AudioRig rig (P::hostDorico);
    rig.program (4);
    rig.run();
    rig.cc (117, 0);
    rig.cc (118, 7);
    rig.cc (119, 1);
    // 0 * 128 + 7 = 7, formed in the same block as the halves.
    rig.run();
    rig.program (9);
    rig.run();
    // The id from one block and the program from two others are all waiting together, and the
    // later program 9 has replaced 4.
    EXPECT_EQ (7, Access::handshakeId (rig.p()));
    EXPECT_EQ (9, Access::pendingProgram (rig.p()));
    // One delivery carries all three blocks' events.
    awaitHandOffs (rig, 1);

    rig.program (10);
    rig.run();
    // A program change after the delivery needs a second one.
    awaitHandOffs (rig, 2);
}

TEST (AudioControllers, MapPerHostKind)
{
    // Expected volume, pan and reverb mix per controller and host; 100, 64 and 0 are the values
    // left when the controller is not taken.
    struct Case { int cc, value; bool sibelius; int volume, pan, reverb; };
    const Case cases[] = {
        { 7, 90, true, 90, 64, 0 },  { 7, 90, false, 100, 64, 0 },
        { 10, 0, true, 100, 0, 0 },  { 10, 0, false, 100, 64, 0 },
        { 91, 48, true, 100, 64, 51 }, { 91, 48, false, 100, 64, 0 },
    };
    for (const auto& c : cases)
    {
        AudioRig rig (c.sibelius ? P::hostSibelius : P::hostDorico);
        rig.cc (c.cc, c.value);
        rig.run();
        EXPECT_EQ (c.volume, Access::hostVolume (rig.p())) << c.cc << (c.sibelius ? " sibelius" : " dorico");
        EXPECT_EQ (c.pan, Access::hostPan (rig.p())) << c.cc;
        EXPECT_EQ (c.reverb, Access::reverbMixPercent (rig.p()).load()) << c.cc;
        // Whatever the host, the controller still reaches the guide synthesiser unless Sibelius
        // takes it as its channel volume or pan.
        bool passed = false;
        for (const auto m : Access::guideMidi (rig.p()))
            passed = passed || (m.getMessage().isController() && m.getMessage().getControllerNumber() == c.cc);
        // Sibelius's 7 and 10 are kept from the guide synthesiser; every other case forwards the
        // controller.
        EXPECT_EQ (passed, ! (c.sibelius && (c.cc == 7 || c.cc == 10))) << c.cc;
    }
}

TEST (AudioControllers, SibeliusReverbControllerTable)
{
    // Pairs of controller value and reverb mix percent; 95 and above give 100.
    const std::pair<int, int> table[] = { { 0, 0 }, { 1, 1 }, { 48, 51 }, { 94, 99 }, { 95, 100 }, { 127, 100 } };
    for (auto [value, percent] : table)
        EXPECT_EQ (percent, sorvel::reverbMixFromController (value)) << value;

    AudioRig rig (P::hostSibelius);
    rig.cc (91, 94);
    rig.run();
    EXPECT_EQ (99, Access::reverbMixPercent (rig.p()).load());
    // 0.396 is 0.4 times 99 percent, the same scale that gives a wet level of 0.4 at 100 percent
    // below.
    EXPECT_NEAR (0.396f, Access::reverb (rig.p()).getParameters().wetLevel, 1e-6f);
}

TEST (AudioControllers, BankAndProgramAndTheGuideCopy)
{
    AudioRig rig (P::hostDorico);
    rig.cc (0, 2);
    rig.cc (32, 5);
    rig.cc (117, 1);
    rig.cc (120, 0);
    rig.cc (121, 0);
    rig.noteOn (60);
    rig.run();
    EXPECT_EQ (2, Access::bankMsb (rig.p()));
    EXPECT_EQ (5, Access::bankLsb (rig.p()));
    // The bank halves are stored and marked pending.
    EXPECT_TRUE (Access::bankSelectPending (rig.p()));
    // A bank select alone does not wake the message thread.
    EXPECT_FALSE (Access::audioHandOffPending (rig.p()));
    // No program change has arrived yet, so nothing is pending.
    EXPECT_EQ (-1, Access::pendingProgram (rig.p()));

    juce::Array<int> controllers;
    int notes = 0;
    for (const auto m : Access::guideMidi (rig.p()))
    {
        const auto msg = m.getMessage();
        if (msg.isController())
            controllers.add (msg.getControllerNumber());
        notes += msg.isNoteOn() ? 1 : 0;
    }
    // The guide copy keeps 0, 32 and 120 but not 117 or 121.
    EXPECT_EQ (juce::Array<int> ({ 0, 32, 120 }), controllers);
    EXPECT_EQ (1, notes);

    rig.program (17);
    rig.run();
    // A program change completes the pending bank select and does wake the message thread.
    EXPECT_EQ (17, Access::pendingProgram (rig.p()));
    EXPECT_EQ (17, Access::lastHostProgram (rig.p()));
    EXPECT_TRUE (Access::audioHandOffPending (rig.p()));
}

//==============================================================================
TEST (AudioTransport, DoricoPlaysFromTheFirstSoundingNoteOnUntilStopped)
{
    AudioRig rig (P::hostDorico);
    rig.publish (rampSet());
    // 4410 samples in and playing, but no note-on has arrived yet, so the output is silent.
    rig.at (4410, true);
    EXPECT_TRUE (silent (rig.run()));
    rig.noteOn (60, 0.0f);   // velocity 0 is a note-off
    EXPECT_TRUE (silent (rig.run()));
    EXPECT_FALSE (Access::noteOnSeen (rig.p()));

    const auto blockStart = rig.position();
    // A note-on at offset 300 of the block.
    rig.noteOn (60, 0.8f, 300);
    rig.run();
    // That block already plays, from its first sample, at the host's place.
    EXPECT_EQ (blockStart, slotIndexOf (rig.out.getSample (0, 0)));
    EXPECT_EQ (blockStart + kBlock - 1, slotIndexOf (rig.out.getSample (0, kBlock - 1)));
    rig.run();
    // The next block carries on exactly where the last ended.
    EXPECT_EQ (blockStart + kBlock, slotIndexOf (rig.out.getSample (0, 0)));

    // Stopping clears the gate: the next start is silent until a note-on again.
    rig.at (rig.position(), false);
    rig.run();
    EXPECT_FALSE (Access::noteOnSeen (rig.p()));
    rig.at (8820, true);
    EXPECT_TRUE (silent (rig.run()));
}

TEST (AudioTransport, SibeliusSkipsTheStartBlockAndThePickUp)
{
    AudioRig rig (P::hostSibelius);
    // Sibelius scales the whole output by its channel volume, so 127 makes it unity.
    rig.cc (7, 127); // unity channel volume, so the output is the mix exactly
    rig.run();
    rig.publish (rampSet());

    rig.at (44100, true);
    // The first playing block is silent; it only seats the tracker.
    EXPECT_TRUE (silent (rig.run()));
    rig.run();
    // run moved the play head on by a block, so this block plays at 44100 + 512.
    EXPECT_EQ (44100 + kBlock, slotIndexOf (rig.out.getSample (0, 0)));

    // Before the score's start (a negative musical position) nothing rendered plays.
    rig.head.quarters = -1.0;
    EXPECT_TRUE (silent (rig.run()));
    rig.head.quarters = 0.0;
    EXPECT_FALSE (silent (rig.run()));
}

TEST (AudioTransport, SibeliusTrackerIgnoresJitterAndFollowsJumps)
{
    AudioRig rig (P::hostSibelius);
    rig.cc (7, 127);
    rig.run();
    rig.publish (rampSet());
    // The rows set the host position themselves; run must not move it.
    rig.advance = false;

    // Each row: host position reported for the block, the slot index the block must start at.
    struct Row { juce::int64 host, plays; const char* why; };
    const juce::int64 s = 44100;
    const Row rows[] = {
        { s, -1, "start block is silent, tracker seated at host + block" },
        { s + kBlock, s + kBlock, "on time" },
        { s + 2 * kBlock + 300, s + 2 * kBlock, "ahead within a second: ignored" },
        { s + 3 * kBlock - 511, s + 3 * kBlock, "behind within a block: ignored" },
        { s + 4 * kBlock + 44100, s + 4 * kBlock, "exactly trunc(rate) ahead: ignored" },
        { s + 5 * kBlock + 44101, s + 5 * kBlock + 44101, "beyond a second ahead: re-seated" },
        { s + 6 * kBlock + 44101 - 513, s + 6 * kBlock + 44101 - 513, "more than a block behind: re-seated" },
    };
    for (const auto& r : rows)
    {
        rig.at (r.host, true);
        rig.run();
        EXPECT_EQ (r.plays, slotIndexOf (rig.out.getSample (0, 0))) << r.why;
    }

    // Every start re-seats the tracker.
    rig.at (0, false);
    rig.run();
    rig.at (1000, true);
    EXPECT_TRUE (silent (rig.run()));
    // The silent start block seats the tracker at 1000 + 512.
    EXPECT_EQ (1000 + kBlock, Access::sibeliusExpectedSample (rig.p()));
    rig.at (1000 + kBlock + 17, true);
    rig.run();
    // 17 samples of jitter are ignored; the tracker's own place plays.
    EXPECT_EQ (1000 + kBlock, slotIndexOf (rig.out.getSample (0, 0)));
}

TEST (AudioTransport, SibeliusSetPublishedDuringPlaybackStartsAtTheHostsPlace)
{
    AudioRig rig (P::hostSibelius);
    rig.cc (7, 127);
    rig.run();
    rig.at (0, true);
    for (int i = 0; i < 20; ++i)
        rig.run();   // playing, nothing rendered yet

    rig.publish (rampSet());
    // Where the host is now, after 20 playing blocks: the new set must start here, not at its own
    // 0.
    const auto here = rig.position();
    rig.run();
    EXPECT_EQ (here, slotIndexOf (rig.out.getSample (0, 0)));
}

TEST (AudioTransport, FaultyPlayHeadsCountAsStoppedAtZero)
{
    for (auto kind : { P::hostDorico, P::hostSibelius })
    {
        struct Case { bool position; double seconds; const char* why; };
        // None of these positions can be used, whatever the host writes.
        const Case cases[] = {
            { false, 1.0, "no position" },
            { true, std::numeric_limits<double>::quiet_NaN(), "NaN (no process context)" },
            { true, std::numeric_limits<double>::infinity(), "infinite" },
            { true, 1.0e18, "absurd" },
        };
        for (const auto& c : cases)
        {
            AudioRig rig (kind);
            std::vector<SlotSpec> loud;
            // A constant 0.9, so any rendered audio would reach 0.9.
            loud.push_back ({ 0.0, kRate, slotAudio (2, 20 * 44100, [] (int, int) { return 0.9f; }) });
            rig.publish (makeSet (std::move (loud)));
            rig.head.hasPosition = c.position;
            rig.head.seconds = c.seconds;
            rig.head.playing = true;
            rig.advance = false;
            rig.noteOn (69);
            rig.run();
            rig.run();
            // Stopped: no rendered audio, and the guide synthesiser sounds with a set pinned.
            EXPECT_GT (rig.peak (0), 0.0f) << c.why;
            // Below 0.5, so the output is the guide synthesiser and not the 0.9 slot.
            EXPECT_LT (rig.peak (0), 0.5f) << c.why;
        }
    }
}

//==============================================================================
TEST (AudioMixing, RatesWithinHalfAHertzAreCopiedSampleForSample)
{
    struct Case { double hostRate, slotRate; };
    // Each case differs by at most 0.4 Hz, and the host and the slot each take the higher rate in
    // turn.
    const Case cases[] = { { 44100.0, 44100.4 }, { 44100.4, 44100.0 }, { 48000.0, 48000.0 } };
    for (const auto& c : cases)
    {
        AudioRig rig (P::hostDorico, c.hostRate);
        rig.publish (rampSet (c.slotRate, 0.25));
        // At 44100.4 Hz, 0.25 s is 11025.1 samples, which rounds to 11025 like the 44100 case.
        const juce::int64 slotStart = std::llround (0.25 * c.hostRate);
        rig.at (slotStart - 100, true);
        rig.noteOn (1);   // opens the gate; note 1 is out of the guide synthesiser's range
        rig.run();
        for (int i = 0; i < kBlock; ++i)
        {
            // The first 100 samples come before the slot starts; from sample 100 on, slot sample i
            // - 100 plays.
            const float expected = i < 100 ? 0.0f : (float) (i - 100 + 1) * kIndexStep * kReverbDryGain;
            ASSERT_EQ (expected, rig.out.getSample (0, i)) << c.hostRate << "/" << c.slotRate << " at " << i;
            ASSERT_EQ (-expected, rig.out.getSample (1, i)) << c.hostRate << "/" << c.slotRate << " at " << i;
        }
        rig.run();
        // The next block starts at slot index 512 - 100 = 412.
        EXPECT_EQ (kBlock - 100, slotIndexOf (rig.out.getSample (0, 0)));
    }
}

TEST (AudioMixing, OtherRatesAreInterpolatedLinearly)
{
    const double slotRate = 48000.0, start = 0.1;
    const int length = 4000;
    // A sine wave, so interpolation errors show, at a different level on each channel.
    auto audio = slotAudio (2, length, [] (int ch, int i) { return std::sin (0.05f * (float) i) * (ch == 0 ? 0.5f : 0.25f); });
    const auto reference = audio;

    AudioRig rig (P::hostDorico);
    std::vector<SlotSpec> specs;
    specs.push_back ({ start, slotRate, std::move (audio) });
    rig.publish (makeSet (std::move (specs)));
    // The slot starts at 0.1 s, sample 4410, so the first block starts 410 samples early.
    rig.at (4000, true);
    rig.noteOn (1);

    for (int b = 0; b < 8; ++b)
    {
        const juce::int64 blockStart = rig.position();
        rig.run();
        for (int i = 0; i < kBlock; ++i)
        {
            // The host sample's time inside the slot, in seconds; negative means the slot has not
            // started.
            const double t = (double) (blockStart + i) / kRate - start;
            double expected = 0.0;
            // A position at or past length - 1 has no following sample to interpolate towards, so
            // it is expected silent. The slot spans about 3675 host samples, so the eight blocks
            // cross its end as well as its start.
            if (t >= 0.0 && t * slotRate < length - 1)
            {
                const double pos = t * slotRate;
                const int i0 = (int) std::floor (pos);
                const double frac = pos - i0;
                for (int ch = 0; ch < 2; ++ch)
                {
                    const double a = reference.getSample (ch, i0), bb = reference.getSample (ch, i0 + 1);
                    // The weighted mix of the two neighbouring slot samples.
                    expected = (a + (bb - a) * frac) * kReverbDryGain;
                    ASSERT_NEAR (expected, rig.out.getSample (ch, i), 1e-5) << "block " << b << " sample " << i;
                }
            }
            else
            {
                ASSERT_EQ (0.0f, rig.out.getSample (0, i)) << "block " << b << " sample " << i;
            }
        }
    }
}

TEST (AudioMixing, ChannelCountsOfSlotAndHost)
{
    // A stereo slot in a mono host gives its left channel only.
    {
        AudioRig rig (P::hostDorico, kRate, kBlock, 1);
        rig.publish (rampSet());
        rig.at (0, true);
        rig.noteOn (1);
        rig.run();
        ASSERT_EQ (1, rig.out.getNumChannels());
        // The left channel (positive) is the one that reaches the mono output.
        EXPECT_EQ (0, slotIndexOf (rig.out.getSample (0, 0)));
    }
    // A mono slot in a stereo host fills the left channel only.
    {
        AudioRig rig (P::hostDorico);
        std::vector<SlotSpec> specs;
        specs.push_back ({ 0.0, kRate, ramp (44100, 1) });
        rig.publish (makeSet (std::move (specs)));
        rig.at (0, true);
        rig.noteOn (1);
        rig.run();
        EXPECT_EQ (kBlock - 1, slotIndexOf (rig.out.getSample (0, kBlock - 1)));
        // The right channel stays empty rather than getting a copy of the left.
        EXPECT_EQ (0.0f, rig.peak (1));
    }
}

TEST (AudioMixing, SlotsAcrossBlockEdgesAndSkippedSlots)
{
    AudioRig rig (P::hostDorico);
    std::vector<SlotSpec> specs;
    // Starts 100 samples into the first block and ends 50 samples into the second.
    specs.push_back ({ 100.0 / kRate, kRate, slotAudio (2, kBlock - 100 + 50, [] (int, int) { return 0.25f; }) });
    // Not ready, a rate of 0, no samples, a non-finite start or rate: skipped without effect.
    specs.push_back ({ 0.0, kRate, slotAudio (2, 4 * kBlock, [] (int, int) { return 0.5f; }), false });
    specs.push_back ({ 0.0, 0.0, slotAudio (2, 4 * kBlock, [] (int, int) { return 0.5f; }) });
    specs.push_back ({ 0.0, kRate, juce::AudioBuffer<float>() });
    specs.push_back ({ std::numeric_limits<double>::quiet_NaN(), kRate, slotAudio (2, 4 * kBlock, [] (int, int) { return 0.5f; }) });
    specs.push_back ({ 0.0, std::numeric_limits<double>::infinity(), slotAudio (2, 4 * kBlock, [] (int, int) { return 0.5f; }) });
    rig.publish (makeSet (std::move (specs)));

    rig.at (0, true);
    rig.noteOn (1);
    rig.run();
    for (int i = 0; i < kBlock; ++i)
        ASSERT_EQ (i < 100 ? 0.0f : 0.25f * kReverbDryGain, rig.out.getSample (0, i)) << i;
    rig.run();
    for (int i = 0; i < kBlock; ++i)
        ASSERT_EQ (i < 50 ? 0.25f * kReverbDryGain : 0.0f, rig.out.getSample (0, i)) << i;
}

TEST (AudioMixing, GainsRampOnlyInBlocksThatMix)
{
    AudioRig rig (P::hostDorico);
    std::vector<SlotSpec> specs;
    specs.push_back ({ 0.0, kRate, slotAudio (2, 60 * 44100, [] (int, int) { return 0.25f; }) });
    // A set gain of 0.5, which the mix ramps to from 1.
    rig.publish (makeSet (std::move (specs), 0.5f));

    // Stopped blocks with the set pinned do not move the ramps.
    for (int i = 0; i < 100; ++i)
        rig.run();

    rig.at (0, true);
    rig.noteOn (1);
    rig.run();
    // Divided by the reverb's dry gain and the slot's 0.25 to leave the gain alone.
    const float first = rig.out.getSample (0, 0) / kReverbDryGain / 0.25f;
    // The ramp had not moved during the 100 stopped blocks, so it starts near 1.
    EXPECT_NEAR (1.0f, first, 1e-3f);
    EXPECT_LT (rig.out.getSample (0, kBlock - 1), rig.out.getSample (0, 0));

    // 0.5 s at 44.1 kHz: the set gain reaches its target after 22050 samples (in block 44).
    for (int i = 0; i < 42; ++i)
        rig.run();
    EXPECT_GT (rig.out.getSample (0, kBlock - 1) / kReverbDryGain / 0.25f, 0.5f + 1e-4f);
    // The 44th block passes 22050 samples, so its last sample is exactly 0.5.
    rig.run();
    EXPECT_FLOAT_EQ (0.5f, rig.out.getSample (0, kBlock - 1) / kReverbDryGain / 0.25f);

    // Mute gain: 15 ms (661 samples), linear, from 1 to 0.
    Access::muteGainTarget (rig.p()) = 0.0f;
    rig.run();
    // One step down the mute ramp, times the set's 0.5.
    EXPECT_NEAR (0.5f * (1.0f - 1.0f / 661.0f), rig.out.getSample (0, 0) / kReverbDryGain / 0.25f, 1e-4f);
    EXPECT_GT (rig.out.getSample (0, kBlock - 1), 0.0f);
    rig.run();
    EXPECT_GT (rig.out.getSample (0, 0), 0.0f);
    // Samples 148 to 511 of the second block, that is from sample 660 of the mute on: all 0.
    EXPECT_EQ (0.0f, rig.out.getMagnitude (0, 660 - kBlock, 2 * kBlock - 660));
}

//==============================================================================
TEST (AudioGuideSynth, SoundsWithoutASetAndOnlyWhileStoppedWithOne)
{
    // No set: the guide synthesiser sounds while playing as well.
    {
        AudioRig rig (P::hostDorico);
        rig.noteOn (69);
        rig.run();
        EXPECT_GT (rig.peak (0), 0.0f);
        rig.at (0, true);
        rig.run();
        EXPECT_GT (rig.peak (0), 0.0f);
        // No pan controller has been sent, so both channels are equal.
        EXPECT_EQ (rig.peak (0), rig.peak (1));
    }
    // A set pinned: stopped it sounds; when playback begins it is silenced at once, all notes off.
    for (auto kind : { P::hostDorico, P::hostSibelius })
    {
        AudioRig rig (kind);
        std::vector<SlotSpec> none;
        // An empty set still counts as pinned, which alone silences the guide synthesiser once
        // playing.
        rig.publish (makeSet (std::move (none)));
        rig.noteOn (69);
        rig.noteOn (72);
        rig.run();
        EXPECT_GT (rig.peak (0), 0.0f);
        rig.at (0, true);
        rig.noteOn (76);   // also a note arriving in the first playing block stays silent
        // Silenced in the very block playback starts.
        EXPECT_TRUE (silent (rig.run()));
        auto& synth = Access::synth (rig.p()).synthesiser;
        for (int v = 0; v < synth.getNumVoices(); ++v)
            EXPECT_FALSE (synth.getVoice (v)->isVoiceActive()) << v;
        EXPECT_TRUE (silent (rig.run()));
        // Stopping lets it sound again, with new notes.
        rig.at (0, false);
        rig.noteOn (69);
        rig.run();
        EXPECT_GT (rig.peak (0), 0.0f);
    }
}

TEST (AudioGuideSynth, OutcomeOfThePinDecides)
{
    using sorvel::PinOutcome;
    struct Case { PinOutcome pin; bool playing, allowed; };
    const Case cases[] = {
        { PinOutcome::noSet, false, true },     { PinOutcome::noSet, true, true },
        { PinOutcome::pinned, false, true },    { PinOutcome::pinned, true, false },
        { PinOutcome::contention, false, true }, { PinOutcome::contention, true, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (c.allowed, sorvel::guideSynthAllowed (c.pin, c.playing)) << (int) c.pin << " " << c.playing;

    sorvel::PlaybackSetPointer active { nullptr }, inUse { nullptr };
    auto outcome = PinOutcome::contention;
    // No active set: nothing is pinned, and the outcome is overwritten from contention to noSet.
    EXPECT_EQ (nullptr, sorvel::pinPlaybackSet (active, inUse, &outcome));
    EXPECT_EQ (PinOutcome::noSet, outcome);
    ChunkPlaybackSet set (0, 1, 1.0f);
    active = &set;
    {
        const sorvel::ScopedPlaybackSetPin pin (active, inUse);
        EXPECT_EQ (&set, pin.get());
        EXPECT_EQ (PinOutcome::pinned, pin.outcome());
    }
    // Cleared before `set`, declared after it, is destroyed, so `active` never points at it
    // afterwards.
    active = nullptr;
}

TEST (AudioGuideSynth, ReverbRunsEveryBlockAndRingsOnWhileStopped)
{
    AudioRig rig (P::hostDorico);
    const auto& params = Access::reverb (rig.p()).getParameters();
    EXPECT_EQ (0.0f, params.wetLevel);
    EXPECT_EQ (0.5f, params.dryLevel) << "unity through juce::Reverb's doubling of its dry level";
    EXPECT_FLOAT_EQ (0.7f, params.roomSize);
    EXPECT_FLOAT_EQ (0.65f, params.damping);

    Access::reverbMixPercent (rig.p()) = 100;
    std::vector<SlotSpec> specs;
    // Impulses of 0.5 every 50 samples, two blocks long, to feed the reverb.
    specs.push_back ({ 0.0, kRate, slotAudio (2, 2 * kBlock, [] (int, int i) { return i % 50 == 0 ? 0.5f : 0.0f; }) });
    rig.publish (makeSet (std::move (specs)));
    rig.at (0, true);
    rig.noteOn (1);
    rig.run();
    // 100 percent mix gives the reverb's full wet level of 0.4.
    EXPECT_FLOAT_EQ (0.4f, Access::reverb (rig.p()).getParameters().wetLevel);
    rig.run();

    // Stopped, nothing feeds the reverb any more, yet its tail still sounds.
    rig.at (0, false);
    for (int i = 0; i < 4; ++i)
    {
        rig.run();
        // Each of the four stopped blocks still carries the reverb's tail.
        EXPECT_GT (rig.peak (0), 1e-4f) << i;
    }
}

TEST (AudioGuideSynth, SibeliusVolumeAndPanScaleTheWholeOutput)
{
    AudioRig dorico (P::hostDorico), sibelius (P::hostSibelius);
    for (auto* rig : { &dorico, &sibelius })
    {
        rig->noteOn (69);
        rig->run();
    }
    ASSERT_GT (dorico.peak (0), 0.0f);
    // Sibelius's channel volume is 100 unless sent, scaling the output by 100 / 127.
    EXPECT_NEAR (100.0f / 127.0f, sibelius.peak (0) / dorico.peak (0), 1e-5f);
    EXPECT_NEAR (100.0f / 127.0f, sibelius.peak (1) / dorico.peak (1), 1e-5f);

    // Pan 0 is -64/63, clamped to full left: the right channel falls silent.
    sibelius.cc (10, 0);
    sibelius.run();
    EXPECT_GT (sibelius.peak (0), 0.0f);
    EXPECT_EQ (0.0f, sibelius.peak (1));
}

TEST (AudioOtherHost, SilentAndTheMidiEmptied)
{
    AudioRig rig (P::hostOther);
    rig.publish (rampSet());
    rig.at (0, true);
    rig.noteOn (69);
    rig.cc (117, 1);
    rig.cc (118, 1);
    rig.cc (119, 1);
    rig.out.setSample (0, 3, 0.5f);
    // processBlock is called directly because run would clear `out` and `midi` itself; this way
    // the processor must clear them.
    rig.p().processBlock (rig.out, rig.midi);
    EXPECT_TRUE (rig.midi.isEmpty());
    // The 0.5 written at sample 3 must be cleared too.
    EXPECT_TRUE (silent (rig.out));
    EXPECT_EQ (-1, Access::handshakeId (rig.p()));
}

TEST (AudioPrepare, RatesReachEveryPart)
{
    AudioRig rig (P::hostDorico, 44100.4);
    // An odd rate such as 44100.4 is passed on exactly, not rounded.
    EXPECT_EQ (44100.4, Access::currentSampleRate (rig.p()));
    EXPECT_EQ (44100.4, Access::playbackManager (rig.p()).sampleRate);
    EXPECT_EQ (44100.4, Access::synth (rig.p()).synthesiser.getSampleRate());
    EXPECT_EQ (2, Access::synth (rig.p()).channels);

    AudioRig mono (P::hostSibelius, 48000.0, 256, 1);
    EXPECT_EQ (1, Access::synth (mono.p()).channels);
    mono.noteOn (69);
    mono.run();
    EXPECT_GT (mono.peak (0), 0.0f);

    // Release silences the guide synthesiser without a tail.
    mono.p().releaseResources();
    auto& synth = Access::synth (mono.p()).synthesiser;
    for (int v = 0; v < synth.getNumVoices(); ++v)
        EXPECT_FALSE (synth.getVoice (v)->isVoiceActive());
    // Prepares again, so the rig's destructor releases a prepared processor.
    mono.p().prepareToPlay (48000.0, 256);
}

TEST (AudioPrepare, AnUnusableRateKeepsTheLastOne)
{
    AudioRig rig (P::hostDorico, 48000.0);
    sorvel::test::CapturingLogger log;
    // Zero, negative and NaN rates; each must leave 48000 in place.
    for (double bad : { 0.0, -44100.0, std::numeric_limits<double>::quiet_NaN() })
    {
        rig.p().prepareToPlay (bad, kBlock);
        EXPECT_EQ (48000.0, Access::currentSampleRate (rig.p())) << bad;
        EXPECT_EQ (48000.0, Access::synth (rig.p()).synthesiser.getSampleRate()) << bad;
    }
    juce::StringArray lines;
    for (auto& l : log.lines())
        if (l.startsWith ("[Audio]"))
            lines.add (l);
    // Exactly one log line for each of the three bad rates.
    ASSERT_EQ (3, lines.size()) << lines.joinIntoString ("\n");
    EXPECT_EQ (juce::String ("[Audio] prepareToPlay with an unusable sample rate 0; keeping 48000.0 Hz"), lines[0]);

    rig.noteOn (69);
    rig.run();
    rig.run();
    EXPECT_GT (rig.peak (0), 0.0f);
    // The synthesiser still runs at the kept rate and gives finite samples.
    for (int i = 0; i < kBlock; ++i)
        ASSERT_TRUE (std::isfinite (rig.out.getSample (0, i)));
}
