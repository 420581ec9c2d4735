// Additive voice for the stand-in: harmonics of the sung pitch weighted by three formant
// resonances, so that vowels are audible and pitch and timing can be checked.
#include "SegmentSynth.h"
#include "ScoreChunking.h"
#include <cmath>

namespace sorvel::standin
{
namespace
{
// Renders one chunk's segment to mono audio copied across channels. synthesiseSegment validates
// note_dur and note_seq and sizes a buffer for the lead, the notes and a fixed 0.1 s tail. For
// each pitched note it sums harmonics weighted by formantsFor's three resonances, taking the vowel
// at a cursor that walks the phrase's vowels. readNumbers parses the durations, isVowel picks
// vowel phonemes from ph_seq, and resonance gives each formant's gain at a harmonic. The
// oscillator phase runs on across notes, and nothing survives between calls.
struct Formants { double f1, f2, f3; };

// Chooses by first letter only, ignoring case. "i" and "e" each have their own set, "o" and "u"
// theirs, and anything else gets the "a" set.
Formants formantsFor (const juce::String& vowel)
{
    const auto v = vowel.toLowerCase();
    if (v.startsWith ("i") || v.startsWith ("e"))  return v.startsWith ("i") ? Formants { 280, 2250, 2900 } : Formants { 450, 1950, 2600 };
    if (v.startsWith ("o"))                        return { 500, 850, 2500 };
    if (v.startsWith ("u"))                        return { 330, 900, 2300 };
    return { 750, 1250, 2600 };                    // "a" and everything else
}

// A phone counts as a vowel when its first character is a, e, i, o or u in either case, so "ai"
// and "E1" both count.
bool isVowel (const juce::String& phone)
{
    return phone.isNotEmpty() && juce::String ("aeiouAEIOU").containsChar (phone[0]);
}

// A bell-shaped gain: 1 at the centre, 0.5 one bandwidth away, then falling with the square of the
// distance.
double resonance (double f, double centre, double bandwidth)
{
    const double d = (f - centre) / bandwidth;
    return 1.0 / (1.0 + d * d);
}

// Reads space-separated decimals; false on anything that is not a finite number.
bool readNumbers (const juce::String& text, juce::Array<double>& out)
{
    // Repeated spaces give empty tokens, which are skipped. Values already added stay in out when
    // a later token fails.
    for (const auto& t : juce::StringArray::fromTokens (text, " ", ""))
    {
        if (t.isEmpty())
            continue;
        if (! t.containsOnly ("+-.0123456789eE"))
            return false;
        const double v = t.getDoubleValue();
        if (! std::isfinite (v))
            return false;
        out.add (v);
    }
    return true;
}
} // namespace

bool synthesiseSegment (const juce::var& chunk, double sampleRate, int numChannels,
                        juce::AudioBuffer<float>& out, double& lead, juce::String& error)
{
    const auto segment = chunk["segment"];
    if (segment.getDynamicObject() == nullptr)
    {
        error = "chunk needs a \"segment\" object";
        return false;
    }

    juce::Array<double> durations;
    if (! readNumbers (segment["note_dur"].toString(), durations))
    {
        error = "bad note_dur";
        return false;
    }
    const auto names = juce::StringArray::fromTokens (segment["note_seq"].toString().trim(), " ", "");
    // An empty or missing note_dur also fails here, since there is then nothing to sing.
    if (names.size() != durations.size() || durations.isEmpty())
    {
        error = "note_seq and note_dur differ in length";
        return false;
    }

    double total = 0.0;
    for (auto d : durations)
    {
        if (d < 0.0)
        {
            error = "negative note duration";
            return false;
        }
        total += d;
    }

    // Lead is -pst clamped to [0, 1] s. A chunk from makeChunk, with pst = -kLeadSeconds, gives
    // 0.1 s of silence before the first note; a positive or non-finite pst gives none.
    const double pst = (double) segment.getProperty ("pst", 0.0);
    lead = std::isfinite (pst) ? juce::jlimit (0.0, 1.0, -pst) : 0.0;
    const double tail = 0.1;
    if (total + lead + tail > kMaxSegmentSeconds)
    {
        error = "segment too long";
        return false;
    }

    // Vowels of the phrase in order, one per sung note where there are enough.
    juce::StringArray vowels;
    for (const auto& p : juce::StringArray::fromTokens (segment["ph_seq"].toString(), " ", ""))
        if (isVowel (p))
            vowels.add (p);

    // Layers of a chorus differ a little in pitch and brightness, from their voice id.
    const auto speakerId = chunk["speaker"]["speaker_id"].toString();
    // The masked hash mod 21, minus 10, gives -10 to +10 cents. It is fixed per speaker id, so
    // each chorus layer keeps its own steady offset.
    const double detuneCents = (double) ((speakerId.hashCode() & 0x7fffffff) % 21) - 10.0;
    // Read through its string form, so both the string "0.7500" that makeChunk writes and a plain
    // number parse.
    const double expressiveness = juce::jlimit (0.0, 1.0, segment.getProperty ("expressiveness", 0.75).toString().getDoubleValue());

    // Example: a 0.1 s lead, notes totalling 1.0 s and the 0.1 s tail at 48000 Hz give 57600
    // samples.
    const int length = (int) std::ceil ((lead + total + tail) * sampleRate);
    out.setSize (numChannels, length);
    out.clear();

    double phase = 0.0;
    double noteStart = lead;
    int vowelIndex = 0;
    float* data = out.getWritePointer (0);
    for (int n = 0; n < names.size(); ++n)
    {
        const double dur = durations[n];
        const int midi = midiFromNoteName (names[n]);
        // The cursor advances only on pitched notes and wraps when notes outnumber vowels. With no
        // vowels, every note uses the "a" formants.
        const auto formants = formantsFor (vowels.isEmpty() ? juce::String ("a") : vowels[vowelIndex % vowels.size()]);
        if (midi >= 0)
            ++vowelIndex;

        const int from = (int) std::lround (noteStart * sampleRate);
        // Bounds are rounded from cumulative time, so consecutive notes meet without gap or
        // overlap. The end is clamped to the buffer.
        const int to = juce::jmin (length, (int) std::lround ((noteStart + dur) * sampleRate));
        noteStart += dur;
        if (midi < 0)
            continue;

        const double f0 = 440.0 * std::pow (2.0, (midi - 69 + detuneCents / 100.0) / 12.0);
        // Harmonics stop below 5000 Hz, with between 1 and 40 of them, matching the weights array:
        // A4 at 440 Hz gets 11.
        const int harmonics = juce::jlimit (1, 40, (int) (5000.0 / f0));
        double weights[40] = {};
        double norm = 0.0;
        for (int h = 1; h <= harmonics; ++h)
        {
            const double f = f0 * h;
            weights[h - 1] = (resonance (f, formants.f1, 90.0) + 0.7 * resonance (f, formants.f2, 120.0)
                              + 0.3 * resonance (f, formants.f3, 160.0)) / std::sqrt ((double) h);
            // norm is the sum of the weights, so |s / norm| never exceeds 1 and every sample stays
            // within ±0.3.
            norm += weights[h - 1];
        }

        const double attack = 0.02 * sampleRate, release = 0.03 * sampleRate;
        for (int i = from; i < to; ++i)
        {
            const double t = (i - from) / sampleRate;
            // Vibrato grows in after the onset, as a singer's does.
            const double vib = 1.0 + 0.006 * expressiveness * std::sin (2.0 * juce::MathConstants<double>::pi * 5.5 * t)
                                         * juce::jmin (1.0, t / 0.3);
            phase += 2.0 * juce::MathConstants<double>::pi * f0 * vib / sampleRate;
            // Dropping 1000 whole turns leaves sin(phase * h) unchanged for every integer h, while
            // keeping phase small enough to stay precise.
            if (phase > 2.0 * juce::MathConstants<double>::pi * 1000.0)
                phase -= 2.0 * juce::MathConstants<double>::pi * 1000.0;

            double s = 0.0;
            for (int h = 1; h <= harmonics; ++h)
                s += weights[h - 1] * std::sin (phase * h);

            // Linear 20 ms fade-in and 30 ms fade-out. A note shorter than these never reaches
            // full level.
            const double env = juce::jmin (1.0, (i - from) / attack, (to - i) / release);
            data[i] = (float) (0.3 * env * s / norm);
        }
    }

    // Channel 0 holds the voice, and every other channel gets an identical copy.
    for (int c = 1; c < numChannels; ++c)
        out.copyFrom (c, 0, out, 0, 0, length);
    return true;
}
} // namespace sorvel::standin
