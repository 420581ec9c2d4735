/*
 * Drives SimpleSynth offline. Each test builds a fresh synth and sets its channel count and sample
 * rate on both the synthesiser and its voices. It then sends MIDI through processBlock into a
 * buffer and measures the output with getMagnitude or by comparing samples. Voices keep their
 * state from one render to the next, so a first render of kSettle samples carries a note past its
 * attack before the block that is measured.
 */
#include <gtest/gtest.h>
#include "plugin/SimpleSynth.h"
#include <cmath>
#include <set>

namespace
{
constexpr double kRate = 48000.0;

struct Rendered
{
    juce::AudioBuffer<float> buffer;
};

// The rate goes on the synthesiser and on each voice the cast finds to be a SimpleVoice; a voice
// of any other type is skipped.
void prepare (SimpleSynth& synth, int channels, double rate = kRate)
{
    synth.channels = channels;
    synth.synthesiser.setCurrentPlaybackSampleRate (rate);
    for (int i = 0; i < synth.synthesiser.getNumVoices(); ++i)
        if (auto* v = dynamic_cast<SimpleSynth::SimpleVoice*> (synth.synthesiser.getVoice (i)))
            v->setCurrentPlaybackSampleRate (rate);
}

// The buffer is cleared first so that only the synth's output is measured: the gain test shows
// processBlock keeps and scales whatever the buffer already holds.
juce::AudioBuffer<float> render (SimpleSynth& synth, int channels, int samples, juce::MidiBuffer midi = {})
{
    juce::AudioBuffer<float> b (channels, samples);
    b.clear();
    synth.processBlock (b, midi);
    return b;
}

juce::MidiBuffer noteOn (int note, float velocity, int at = 0)
{
    juce::MidiBuffer m;
    m.addEvent (juce::MidiMessage::noteOn (1, note, velocity), at);
    return m;
}

// A negative n means from start to the end of the buffer; getMagnitude gives the largest absolute
// sample in that span.
float peak (const juce::AudioBuffer<float>& b, int ch, int start = 0, int n = -1)
{
    if (n < 0)
        n = b.getNumSamples() - start;
    return b.getMagnitude (ch, start, n);
}

// Sustain is reached after attack (0.22 s at the 44.1 kHz step) and decay.
constexpr int kSettle = (int) (kRate * 1.0);
} // namespace

TEST (SimpleSynth, NotesOutsideTheRangeAreSilent)
{
    // Two notes below the playable range and two above it: no sample may be non-zero and voice 0
    // must not even become active.
    for (int note : { 0, 20, 109, 127 })
    {
        SimpleSynth synth;
        prepare (synth, 2);
        auto b = render (synth, 2, 4096, noteOn (note, 1.0f));
        EXPECT_EQ (0.0f, peak (b, 0)) << note;
        EXPECT_EQ (0.0f, peak (b, 1)) << note;
        EXPECT_FALSE (synth.synthesiser.getVoice (0)->isVoiceActive()) << note;
    }
}

TEST (SimpleSynth, PeakFollowsVelocityAndSustain)
{
    struct Case { float velocity; float expectedPeak; };
    // Velocity 3.0 expects the same peak as 1.0, so velocity is capped at 1. Velocity 0.5 halves
    // the peak.
    const Case cases[] = { { 1.0f, 0.18f * 0.72f }, { 0.5f, 0.09f * 0.72f }, { 3.0f, 0.18f * 0.72f } };

    for (auto& c : cases)
    {
        SimpleSynth synth;
        prepare (synth, 2);
        // The first block takes the note through attack and decay, so the 4800-sample block after
        // it sits on the sustain level.
        auto first = render (synth, 2, kSettle, noteOn (69, c.velocity));
        auto held = render (synth, 2, 4800);
        EXPECT_NEAR (c.expectedPeak, peak (held, 0), 1.0e-3f) << c.velocity;
        // The same mono signal on both channels.
        for (int i = 0; i < held.getNumSamples(); ++i)
            ASSERT_FLOAT_EQ (held.getSample (0, i), held.getSample (1, i));
        // The attack rises: the first millisecond is much quieter than the sustain.
        EXPECT_LT (peak (first, 0, 0, 48), 0.01f);
    }
}

TEST (SimpleSynth, Note69Is440Hz)
{
    SimpleSynth synth;
    prepare (synth, 1);
    render (synth, 1, kSettle, noteOn (69, 1.0f));
    auto b = render (synth, 1, 48000);
    // Counts rising zero crossings over exactly one second (48000 samples at 48 kHz), which equals
    // the frequency in hertz; the tolerance of one covers where the block happens to start in the
    // cycle.
    int upward = 0;
    for (int i = 1; i < b.getNumSamples(); ++i)
        if (b.getSample (0, i - 1) < 0.0f && b.getSample (0, i) >= 0.0f)
            ++upward;
    EXPECT_NEAR (440, upward, 1);
}

TEST (SimpleSynth, TailOffEndsTheNoteInAbout527Samples)
{
    SimpleSynth synth;
    prepare (synth, 2);
    render (synth, 2, kSettle, noteOn (60, 1.0f));

    juce::MidiBuffer off;
    off.addEvent (juce::MidiMessage::noteOff (1, 60), 0);
    auto b = render (synth, 2, 2048, off);

    // Holds the index of the last non-zero sample on channel 0, or -1 if the whole block is
    // silent.
    int last = -1;
    for (int i = 0; i < b.getNumSamples(); ++i)
        if (b.getSample (0, i) != 0.0f)
            last = i;
    // 0.99^n <= 0.005 first at n = 528 multiplications: the note ends at sample 527.
    EXPECT_NEAR (527, last, 2);
    EXPECT_FALSE (synth.synthesiser.getVoice (0)->isVoiceActive());
}

TEST (SimpleSynth, ChannelLayouts)
{
    // Mono: only channel 0. Three channels: channel 2 untouched (keeps what it held).
    SimpleSynth mono;
    prepare (mono, 1);
    auto m = render (mono, 1, kSettle, noteOn (64, 1.0f));
    EXPECT_GT (peak (m, 0), 0.1f);

    SimpleSynth three;
    prepare (three, 3);
    // Channel 2 is filled with 0.25 before processing, so that its values afterwards show the
    // synth left it alone.
    juce::AudioBuffer<float> b (3, kSettle);
    b.clear();
    for (int i = 0; i < kSettle; ++i)
        b.setSample (2, i, 0.25f);
    auto midi = noteOn (64, 1.0f);
    three.processBlock (b, midi);
    EXPECT_GT (peak (b, 0), 0.1f);
    EXPECT_GT (peak (b, 1), 0.1f);
    for (int i = 0; i < kSettle; ++i)
        ASSERT_EQ (0.25f, b.getSample (2, i));
}

TEST (SimpleSynth, GainScalesTheFirstChannelsOfTheWholeBuffer)
{
    SimpleSynth synth;
    prepare (synth, 1);
    // With channels set to 1 and gain at 0.5, channel 0 goes from 0.4 to 0.2 and channel 1 keeps
    // 0.4.
    synth.gain = 0.5f;
    juce::AudioBuffer<float> b (2, 512);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            b.setSample (ch, i, 0.4f);
    juce::MidiBuffer none;
    synth.processBlock (b, none);
    EXPECT_FLOAT_EQ (0.2f, b.getSample (0, 100)); // earlier content scaled too
    EXPECT_FLOAT_EQ (0.4f, b.getSample (1, 100)); // beyond the synthesiser's channel count
}

TEST (SimpleSynth, NinthNoteStealsAVoice)
{
    SimpleSynth synth;
    prepare (synth, 2);
    juce::MidiBuffer chord;
    // Eight notes, 48 to 55, at sample offsets 0 to 7, all held; playing() collects the notes of
    // the active voices as a set.
    for (int i = 0; i < 8; ++i)
        chord.addEvent (juce::MidiMessage::noteOn (1, 48 + i, 1.0f), i);
    render (synth, 2, 4800, chord);

    auto playing = [&]
    {
        std::set<int> notes;
        for (int i = 0; i < synth.synthesiser.getNumVoices(); ++i)
            if (synth.synthesiser.getVoice (i)->isVoiceActive())
                notes.insert (synth.synthesiser.getVoice (i)->getCurrentlyPlayingNote());
        return notes;
    };
    EXPECT_EQ (8u, playing().size());

    // The ninth note must replace one of the eight rather than be dropped, so eight stay active
    // and 72 is among them.
    render (synth, 2, 4800, noteOn (72, 1.0f));
    auto after = playing();
    EXPECT_EQ (8u, after.size());
    EXPECT_EQ (1u, after.count (72));
}

TEST (SimpleSynth, AllNotesOffWithoutTailSilencesAtOnce)
{
    SimpleSynth synth;
    prepare (synth, 2);
    render (synth, 2, 4800, noteOn (60, 1.0f));
    // With allowTailOff false the voice stops without its release, so the very next block is all
    // zeros.
    synth.synthesiser.allNotesOff (0, false);
    auto b = render (synth, 2, 512);
    EXPECT_EQ (0.0f, peak (b, 0));
}
