/*
 * Tests per-segment dynamics shaping. DynamicsProcessor maps energy to a trim in dB, and
 * applyToSegment builds a per-sample gain from piece_params.energy.envelope, smooths it with a 5
 * ms one-pole filter and multiplies every channel by it. If the peak then passes the ceiling, the
 * whole segment is scaled down once. Inputs are constant buffers, so output divided by input reads
 * the gain at any sample. A full walk over every envelope value is the oracle for the envelope
 * read once with readEnvelope, and the two must match bit for bit.
 */
#include <gtest/gtest.h>

#include "interchange/SorvelDataTransfer.h"
#include "render/DynamicsProcessor.h"
#include "render/SegmentPostProcessor.h"
#include "tests/dynamics/LogCapture.h"
#include "tests/support/TempHome.h"

#include <cmath>
#include <limits>
#include <vector>

namespace
{
// Score content as the track conversion writes it, with the given envelope entries.
juce::String scoreContent (const juce::String& envelopeEntries)
{
    // A single two-second note; only the envelope varies. Entries are spliced in as text, so a
    // case can pass malformed entries too.
    return R"({
  "notes": [
    { "start_time": 0.0, "end_time": 2.0, "pitch": 60, "lyric": "la", "syllabic": "single",
      "type": "general", "phone": [], "language": "en" }
  ],
  "version": "1.1",
  "piece_params": { "energy": { "envelope": [ )" + envelopeEntries + R"( ], "source": "markings" } }
})";
}

// "v, v, v" with `count` copies of v.
juce::String repeat (double v, int count)
{
    juce::StringArray parts;
    for (int i = 0; i < count; ++i)
        parts.add (juce::String (v));
    return parts.joinIntoString (", ");
}

// A trim in dB as linear gain: -6 dB is about 0.501, +6 dB about 1.995.
double gainOf (double trimDb) { return std::pow (10.0, trimDb / 20.0); }

const double gPppp = gainOf (-6.0); // energy 0.16 and below
const double gP = gainOf (-3.6);    // energy 0.9
const double gFfff = gainOf (6.0);  // energy 1.98 and above

// Two different levels let a test check that the same gain reaches both channels.
juce::AudioBuffer<float> constantStereo (int n, float left, float right)
{
    juce::AudioBuffer<float> b (2, n);
    juce::FloatVectorOperations::fill (b.getWritePointer (0), left, n);
    juce::FloatVectorOperations::fill (b.getWritePointer (1), right, n);
    return b;
}

// Largest absolute sample over all channels, the quantity the ceiling bounds.
float peakOf (const juce::AudioBuffer<float>& b)
{
    float peak = 0.0f;
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        peak = std::max (peak, b.getMagnitude (ch, 0, b.getNumSamples()));
    return peak;
}

// Compares bits with memcmp after the shapes match, so any difference in rounding shows.
bool identical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        if (std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}
} // namespace

TEST (DynamicsTrim, TablePointsBetweenAndOutside)
{
    struct Case { double energy; double trimDb; };
    const Case cases[] = {
        // the ten points
        { 0.16, -6.0 }, { 0.32, -6.0 }, { 0.52, -4.9 }, { 0.9, -3.6 }, { 1.1, -2.1 },
        { 1.45, 0.0 },  { 1.6, 2.0 },   { 1.75, 3.9 },  { 1.9, 5.1 },  { 1.98, 6.0 },
        // between points
        { 1.0, -2.85 }, { 0.24, -6.0 }, { 0.42, -5.45 }, { 1.275, -1.05 }, { 1.525, 1.0 }, { 1.94, 5.55 },
        // outside the table
        { -1.0, -6.0 }, { 0.0, -6.0 }, { 0.1, -6.0 }, { 2.0, 6.0 }, { 7.5, 6.0 },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (c.trimDb, DynamicsProcessor::energyToTrimDb (c.energy), 1e-9) << "energy " << c.energy;
}

// Constant input through applyToSegment; the output / input at chosen samples is the smoothed gain.
TEST (DynamicsSegment, GainCurveCases)
{
    // A case gives the envelope, the segment's timeline start and the samples to check. The
    // tolerance widens where a probe sits on a ramp.
    struct Probe { int index; double gain; };
    struct Case
    {
        const char* name;
        juce::String entries;
        double timelineStart;
        std::vector<Probe> probes;
        double tolerance = 2e-4;
    };

    constexpr double rate = 8000.0; // 5 ms = 40 samples
    constexpr int n = 8000;         // one second

    // At 8000 Hz a 0.05 s hop is 400 samples, so 20 values cover the segment exactly. A one-pole
    // filter trails a ramp by about one time constant, so sample 4040 shows the curve at 4000.
    // There, -10 clamped to 0 and 2 meet halfway at 1.0, giving -2.85 dB; unclamped, the midpoint
    // would be -4, giving -6 dB. Likewise, 440 shows 400, halfway from 0.9 to 1.1.
    const Case cases[] = {
        { "envelope covers the segment",
          R"({ "start_time": 0.0, "hop_time": 0.05, "values": [ )" + repeat (0.9, 21) + " ] }",
          0.0, { { 0, gP }, { 4000, gP }, { 7999, gP } } },
        { "absent start and hop default to 0 and 0.05 s",
          R"({ "values": [ )" + repeat (0.9, 20) + " ] }",
          0.0, { { 0, gP }, { 7999, gP } } },
        { "envelope ending inside the segment holds its last gain",
          R"({ "start_time": 0.0, "hop_time": 0.05, "values": [ 1.45, 1.45, 0.16, 0.16 ] })",
          0.0, { { 200, 1.0 }, { 2500, gPppp }, { 7999, gPppp } } },
        { "samples before the envelope starts keep gain 1",
          R"({ "start_time": 0.5, "hop_time": 0.05, "values": [ )" + repeat (0.16, 30) + " ] }",
          0.0, { { 0, 1.0 }, { 3999, 1.0 }, { 4500, gPppp }, { 7999, gPppp } } },
        { "segment starting on the timeline reads the envelope at its own time",
          R"({ "start_time": 0.0, "hop_time": 0.05, "values": [ )" + repeat (1.45, 20) + ", " + repeat (0.16, 40) + " ] }",
          1.0, { { 0, gPppp }, { 7999, gPppp } } },
        { "envelope wholly before the segment",
          R"({ "start_time": 0.0, "hop_time": 0.05, "values": [ )" + repeat (0.16, 10) + " ] }",
          10.0, { { 0, 1.0 }, { 7999, 1.0 } } },
        { "envelope wholly after the segment",
          R"({ "start_time": 100.0, "hop_time": 0.05, "values": [ )" + repeat (0.16, 10) + " ] }",
          0.0, { { 0, 1.0 }, { 7999, 1.0 } } },
        // Were the hop-0 entry counted, its end (0.5 s) would stop the hold at sample 4000.
        { "hop 0 is ignored",
          R"({ "start_time": 0.0, "hop_time": 0.05, "values": [ )" + repeat (0.16, 5) + R"( ] },
             { "start_time": 0.5, "hop_time": 0.0, "values": [ 1.98, 1.98 ] })",
          0.0, { { 1000, gPppp }, { 3000, gPppp }, { 7999, gPppp } } },
        { "negative hop is ignored",
          R"({ "start_time": 0.0, "hop_time": 0.05, "values": [ )" + repeat (0.16, 5) + R"( ] },
             { "start_time": 0.5, "hop_time": -0.05, "values": [ 1.98, 1.98 ] })",
          0.0, { { 1000, gPppp }, { 3000, gPppp }, { 7999, gPppp } } },
        { "a later entry overwrites an earlier one",
          R"({ "start_time": 0.0, "hop_time": 0.05, "values": [ )" + repeat (0.16, 20) + R"( ] },
             { "start_time": 0.5, "hop_time": 0.05, "values": [ )" + repeat (1.98, 10) + " ] }",
          0.0, { { 2000, gPppp }, { 6000, gFfff } } },
        { "values are clamped to 0 .. 2",
          R"({ "start_time": 0.0, "hop_time": 0.05, "values": [ )" + repeat (-1.0, 10) + ", " + repeat (5.0, 10) + " ] }",
          0.0, { { 2000, gPppp }, { 6000, gFfff } } },
        { "entries of the wrong shape are skipped one by one",
          R"(5, "x", { "values": "no" }, { "values": [] },
             { "start_time": 0.0, "hop_time": 0.05, "values": [ )" + repeat (0.9, 21) + " ] }",
          0.0, { { 0, gP }, { 7999, gP } } },
        { "no usable entry leaves gain 1",
          R"({ "values": [] }, { "hop_time": 0.05 })",
          0.0, { { 0, 1.0 }, { 7999, 1.0 } } },
        { "values are clamped before they are interpolated",
          R"({ "start_time": 0.0, "hop_time": 1.0, "values": [ -10.0, 2.0 ] })",
          0.0, { { 4040, gainOf (-2.85) } }, 2e-3 },
        { "neighbouring values are interpolated",
          R"({ "start_time": 0.0, "hop_time": 0.1, "values": [ 0.9, 1.1, 1.1 ] })",
          0.0, { { 440, gainOf (-2.85) }, { 7999, gainOf (-2.1) } }, 2e-3 },
        // The sample positions of these hops lie far outside the 32-bit range.
        { "hop reaching beyond the 32-bit sample range still covers the segment",
          R"({ "start_time": 0.0, "hop_time": 1000000.0, "values": [ 0.16 ] })",
          0.0, { { 0, gPppp }, { 7999, gPppp } } },
        { "start far before the segment still covers it",
          R"({ "start_time": -1.0e12, "hop_time": 1.0e13, "values": [ 0.9 ] })",
          0.0, { { 0, gP }, { 7999, gP } } },
    };

    // Dividing by 0.25 and -0.125 recovers the gain on each channel, regardless of sign.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto audio = constantStereo (n, 0.25f, -0.125f);
        // The segment reads the envelope at timelineStart plus its own time: at 1.0, sample 0
        // reads the envelope at 1 s.
        ASSERT_TRUE (DynamicsProcessor::applyToSegment (audio, rate, c.timelineStart, scoreContent (c.entries)));

        for (const auto& p : c.probes)
        {
            EXPECT_NEAR (p.gain, audio.getSample (0, p.index) / 0.25, c.tolerance) << "sample " << p.index;
            EXPECT_NEAR (p.gain, audio.getSample (1, p.index) / -0.125, c.tolerance) << "sample " << p.index;
        }
    }
}

// A gain step reaches 1 - 1/e of the way one 5 ms time constant after it, at any rate.
TEST (DynamicsSegment, SmoothingHasFiveMillisecondTimeConstant)
{
    // The envelope starts at 0.5 s, so earlier samples keep gain exactly 1. With a =
    // exp(-1/(rate*0.005)), the smoother covers 1 - a of the step at its first sample. After tau
    // updates (40 at 8 kHz, 240 at 48 kHz) it has covered 1 - 1/e, since a^tau = exp(-1).
    for (const double rate : { 8000.0, 48000.0 })
    {
        SCOPED_TRACE (rate);
        const int n = (int) rate;
        const int step = n / 2;      // envelope starts at 0.5 s
        const int tau = (int) (rate * 0.005);
        auto audio = constantStereo (n, 0.5f, 0.5f);
        const auto content = scoreContent (R"({ "start_time": 0.5, "hop_time": 0.05, "values": [ )" + repeat (0.16, 10) + " ] }");
        ASSERT_TRUE (DynamicsProcessor::applyToSegment (audio, rate, 0.0, content));

        const double a = std::exp (-1.0 / (rate * 0.005));
        EXPECT_FLOAT_EQ (0.5f, audio.getSample (0, step - 1));
        EXPECT_NEAR (1.0 - (1.0 - a) * (1.0 - gPppp), audio.getSample (0, step) / 0.5, 1e-5);
        EXPECT_NEAR (gPppp + (1.0 - gPppp) * std::exp (-1.0), audio.getSample (0, step + tau - 1) / 0.5, 1e-4);
        EXPECT_NEAR (gPppp, audio.getSample (0, n - 1) / 0.5, 1e-4);
    }
}

// Each case must be refused: no usable envelope array, an empty buffer, or a rate that is not
// positive. By contrast, an array whose entries are all unusable applies gain 1 and returns true.
// The 1.5 sine lies above the ceiling, so any partial run would alter it; the buffer must come
// back bit for bit with no log line.
TEST (DynamicsSegment, NotAppliedLeavesAudioAndPeakAlone)
{
    const juce::String valid = scoreContent (R"({ "values": [ 0.16 ] })");
    struct Case
    {
        const char* name;
        juce::String content;
        int channels = 2;
        int samples = 512;
        double rate = 48000.0;
    };
    const Case cases[] = {
        { "empty content", "" },
        { "not JSON", "this is not json {" },
        { "top level is an array", "[ 1, 2, 3 ]" },
        { "no piece_params", R"({ "notes": [], "version": "1.1" })" },
        { "piece_params not an object", R"({ "notes": [], "version": "1.1", "piece_params": [ 1 ] })" },
        { "no energy", R"({ "piece_params": { "loudness": {} } })" },
        { "energy not an object", R"({ "piece_params": { "energy": "loud" } })" },
        { "no envelope", R"({ "piece_params": { "energy": { "source": "velocity" } } })" },
        { "envelope empty", R"({ "piece_params": { "energy": { "envelope": [], "source": "velocity" } } })" },
        { "envelope an object", R"({ "piece_params": { "energy": { "envelope": { "values": [ 1 ] } } } })" },
        { "no channels", valid, 0 },
        { "no samples", valid, 2, 0 },
        { "sample rate 0", valid, 2, 512, 0.0 },
        { "negative sample rate", valid, 2, 512, -48000.0 },
        { "NaN sample rate", valid, 2, 512, std::numeric_limits<double>::quiet_NaN() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::AudioBuffer<float> audio (c.channels, c.samples);
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < c.samples; ++i)
                audio.setSample (ch, i, 1.5f * std::sin (0.01f * (float) (i + 97 * ch))); // above the ceiling
        juce::AudioBuffer<float> before;
        before.makeCopyOf (audio);

        sorvel::test::LogCapture log;
        EXPECT_FALSE (DynamicsProcessor::applyToSegment (audio, c.rate, 0.0, c.content));
        EXPECT_TRUE (identical (before, audio));
        EXPECT_TRUE (log.lines.isEmpty());
    }
}

// The ceiling is -1 dBFS and engages only strictly above it, on the peak after the gain curve. The
// logged level is the pre-scaling peak in dB; for example, magnitude 1.5 gives 20·log10(1.5) =
// 3.52. After scaling, the peak equals the ceiling.
TEST (DynamicsSegment, CeilingAtAndAboveMinusOneDbfs)
{
    // 1.45 maps to 0 dB, a gain of exactly 1, over 2 s, more than the 0.1 s segment.
    const auto unity = scoreContent (R"({ "values": [ )" + repeat (1.45, 40) + " ] }"); // 0 dB over 2 s
    // Starts at 50 s, wholly after the segment, so the curve stays 1.
    const auto outside = scoreContent (R"({ "start_time": 50.0, "values": [ 0.16 ] })");
    const auto loud = scoreContent (R"({ "values": [ )" + repeat (1.98, 40) + " ] }"); // +6 dB

    struct Case
    {
        const char* name;
        juce::String content;
        float peakIn;      // placed at one sample of channel 1, others at a tenth of it
        float inputLevel;  // the level of channel 0
        bool engaged;
        const char* logText; // exact expected line, or nullptr to check the form only
    };
    const float ceiling = 0.8912509f;
    const Case cases[] = {
        { "shaped peak exactly at the ceiling", unity, ceiling, 0.1f, false, nullptr },
        { "shaped peak just above the ceiling", unity, std::nextafter (ceiling, 1.0f), 0.1f, true,
          "[Dynamics] Segment ceiling engaged: peak -1.00 dBFS" },
        { "envelope outside the segment: ceiling still applies", outside, -1.5f, 0.1f, true,
          "[Dynamics] Segment ceiling engaged: peak 3.52 dBFS" },
        { "gain of +6 dB pushes the peak over", loud, 0.3f, 0.6f, true, nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const int n = 4800;
        // Channel 1 holds a tenth of the peak, plus the peak at one sample. The gain can still
        // lift channel 0 above it.
        auto audio = constantStereo (n, c.inputLevel, c.peakIn * 0.1f);
        audio.setSample (1, 3000, c.peakIn);
        juce::AudioBuffer<float> before;
        before.makeCopyOf (audio);

        sorvel::test::LogCapture log;
        ASSERT_TRUE (DynamicsProcessor::applyToSegment (audio, 48000.0, 0.0, c.content));

        // An exactly unity curve leaves every bit unchanged.
        if (! c.engaged)
        {
            EXPECT_TRUE (identical (before, audio));
            EXPECT_TRUE (log.lines.isEmpty());
            continue;
        }

        ASSERT_EQ (1, log.lines.size());
        if (c.logText != nullptr)
        {
            EXPECT_EQ (juce::String (c.logText), log.lines[0]);
        }
        EXPECT_TRUE (log.lines[0].startsWith ("[Dynamics] Segment ceiling engaged: peak ")) << log.lines[0];
        EXPECT_TRUE (log.lines[0].endsWith (" dBFS")) << log.lines[0];
        EXPECT_FLOAT_EQ (ceiling, peakOf (audio));
    }

    // The whole segment is scaled by one factor: the ratio of any two samples is kept.
    auto audio = constantStereo (4800, 0.5f, 0.25f);
    audio.setSample (0, 100, 1.2f);
    sorvel::test::LogCapture log;
    ASSERT_TRUE (DynamicsProcessor::applyToSegment (audio, 48000.0, 0.0, unity));
    EXPECT_FLOAT_EQ (ceiling, audio.getSample (0, 100));
    // With a 1.2 peak, 0.5 becomes about 0.3714.
    EXPECT_FLOAT_EQ (ceiling * 0.5f / 1.2f, audio.getSample (0, 4000));
    EXPECT_FLOAT_EQ (ceiling * 0.25f / 1.2f, audio.getSample (1, 4000));
}

// Non-finite samples from a decoded file: cleaned before shaping, the segment stays finite.
TEST (DynamicsSegment, NonFiniteSamplesCleanedBeforeShaping)
{
    const auto content = scoreContent (R"({ "values": [ )" + repeat (1.45, 40) + " ] }");
    auto audio = constantStereo (4800, 0.5f, 0.5f);
    audio.setSample (0, 10, std::numeric_limits<float>::infinity());
    audio.setSample (1, 20, std::numeric_limits<float>::quiet_NaN());

    // Counts the two non-finite samples and sets them to 0 before shaping, so the ceiling sees a
    // finite peak.
    EXPECT_EQ (2, SegmentPostProcessor::replaceNonFiniteSamples (audio));
    ASSERT_TRUE (DynamicsProcessor::applyToSegment (audio, 48000.0, 0.0, content));

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            ASSERT_TRUE (std::isfinite (audio.getSample (ch, i))) << ch << ":" << i;
    // Only the bad sample changes; its neighbour keeps 0.5 under the unity curve.
    EXPECT_FLOAT_EQ (0.0f, audio.getSample (0, 10));
    EXPECT_FLOAT_EQ (0.5f, audio.getSample (0, 11));
}

namespace
{
// The plain walk over every envelope value, as the gain curve was once built for each chunk from
// the content text: the oracle for the envelope read once and searched by bisection.
bool applyByFullWalk (juce::AudioBuffer<float>& audio, double rate, double start, const juce::var& parsed)
{
    const int n = audio.getNumSamples();
    const auto* envelope = parsed["piece_params"]["energy"]["envelope"].getArray();
    // Refuses the same inputs as applyToSegment; the negated comparison also rejects a NaN rate.
    if (envelope == nullptr || envelope->isEmpty() || n < 1 || ! (rate > 0.0))
        return false;

    // Maps a time to a sample index relative to the chunk start, clamped to 0..n. NaN and negative
    // values give 0. The comparison runs in double, so huge hops clamp to n instead of
    // overflowing. For example, start + 0.01 s at 48 kHz gives 480.
    const auto index = [&] (double t)
    {
        const double s = (t - start) * rate;
        return ! (s > 0.0) ? 0 : (s >= (double) n ? n : (int) s);
    };
    // Values clamp to 0..2 before interpolation.
    const auto level = [] (const juce::var& v) { return std::clamp ((double) v, 0.0, 2.0); };

    std::vector<float> curve ((size_t) n, 1.0f);
    // Unwritten samples keep gain 1; covered is the furthest sample end any value reached.
    int covered = 0;
    for (const auto& entry : *envelope)
    {
        auto* o = entry.getDynamicObject();
        if (o == nullptr)
            continue;
        // Start and hop default to 0 and 0.05 s. Entries without values, with none, or with a hop
        // that is not positive or is NaN are skipped.
        const double t = o->hasProperty ("start_time") ? (double) o->getProperty ("start_time") : 0.0;
        const double hop = o->hasProperty ("hop_time") ? (double) o->getProperty ("hop_time") : 0.05;
        const auto* values = o->getProperty ("values").getArray();
        if (values == nullptr || values->isEmpty() || ! (hop > 0.0))
            continue;
        // Value i spans samples s0 to s1 and ramps toward value i + 1; the last value stays flat.
        // Later entries overwrite earlier ones where they overlap.
        for (int i = 0; i < values->size(); ++i)
        {
            const double e0 = level (values->getReference (i));
            const double e1 = i + 1 < values->size() ? level (values->getReference (i + 1)) : e0;
            const double t0 = t + (double) i * hop;
            const int s0 = index (t0), s1 = index (t0 + hop);
            for (int k = 0; k < s1 - s0; ++k)
            {
                const double trim = std::clamp (DynamicsProcessor::energyToTrimDb (e0 + (double) k / (double) (s1 - s0) * (e1 - e0)), -6.0, 6.0);
                curve[(size_t) (s0 + k)] = (float) std::pow (10.0, trim / 20.0);
            }
            covered = std::max (covered, s1);
        }
    }
    // The final written gain is held past covered. An envelope wholly before the chunk leaves
    // covered at 0 and the curve at 1; one reaching n needs no hold.
    if (covered > 0 && covered < n)
        std::fill (curve.begin() + covered, curve.end(), curve[(size_t) (covered - 1)]);

    // Smoothing runs in float from the first curve value, so sample 0 is not smoothed. Because the
    // test compares bits, changing the precision or the order of operations breaks the match.
    const float a = std::exp (-1.0f / (float) (rate * 0.005));
    float y = curve[0];
    for (int j = 1; j < n; ++j)
        curve[(size_t) j] = y = y + (1.0f - a) * (curve[(size_t) j] - y);
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        juce::FloatVectorOperations::multiply (audio.getWritePointer (ch), curve.data(), n);

    float peak = 0.0f;
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        peak = std::max (peak, audio.getMagnitude (ch, 0, n));
    // One factor for every channel and sample.
    if (peak > DynamicsProcessor::kCeiling)
        audio.applyGain (DynamicsProcessor::kCeiling / peak);
    return true;
}
} // namespace

// The envelope read once for a job shapes every chunk to the same bytes as the content text did,
// for the conversion's output of the fixture tracks and for envelopes of awkward shape.
TEST (DynamicsSegment, EnvelopeReadOnceGivesEveryChunkTheSameSamples)
{
    // Fixture tracks converted to the score format, plus hand-written envelopes: overlaps, uneven
    // hops, a negative start, text or bool values, non-finite numbers and no usable entry.
    std::vector<std::pair<juce::String, juce::String>> contents;
    for (auto* track : { "interchange/golden_track.json", "scenario/full/dorico/Soprano.json", "scenario/full/dorico/Bass.json",
                         "scenario/sibelius/Tenor.json" })
        contents.emplace_back (track, SorvelDataTransfer::jsonToSorvel (sorvel::test::fixture (track).loadFileAsString()));
    contents.emplace_back ("overlapping entries, uneven hops",
                           scoreContent (R"({ "start_time": 0.3, "hop_time": 0.0137, "values": [ )" + repeat (1.9, 50) + ", " + repeat (0.2, 70) + R"( ] },
                                            { "start_time": 0.9, "hop_time": 0.3, "values": [ 0.5, 1.5, 2.5, -1, 1.2 ] },
                                            { "hop_time": 0.05, "values": [ 1.1 ] })"));
    contents.emplace_back ("negative start, text values", scoreContent (R"({ "start_time": -2.5, "hop_time": 0.7, "values": [ "1.9", "0.4", true, 1.3 ] })"));
    contents.emplace_back ("non-finite start and hop", scoreContent (R"({ "start_time": 1e999, "values": [ 1.9 ] }, { "hop_time": 1e999, "values": [ 0.2, 1.9 ] },
                                                                      { "start_time": -1e999, "hop_time": 1e999, "values": [ 0.5 ] })"));
    contents.emplace_back ("no usable entry", scoreContent (R"(1, { "values": [] }, { "hop_time": 0, "values": [ 2 ] })"));

    for (const auto& [name, content] : contents)
    {
        SCOPED_TRACE (name.toStdString());
        ASSERT_TRUE (content.contains ("\"envelope\""));
        const auto envelope = DynamicsProcessor::readEnvelope (content);
        ASSERT_NE (envelope, nullptr);
        const auto parsed = juce::JSON::parse (content);
        // Keeps the ceiling lines of these chunks out of the test's log.
        sorvel::test::LogCapture quiet;
        int chunks = 0;
        // Starts from -1.3 s in 1.931 s steps below 60 s give 32 chunks per rate, 64 in all.
        // Lengths vary between 0.1 and 1 s; for example, start -1.3 gives fmod(0.51, 0.9) + 0.1 =
        // 0.61 s.
        for (const double rate : { 44100.0, 48000.0 })
            for (double start = -1.3; start < 60.0; start += 1.931)
            {
                SCOPED_TRACE (juce::String (start, 3) + " s at " + juce::String (rate));
                const int n = (int) (rate * (0.1 + std::fmod (start * 7.3 + 10.0, 0.9)));
                auto expected = constantStereo (n, 0.6f, -0.45f);
                // The 1.3 spike brings the ceiling into the comparison wherever the gain there
                // exceeds about 0.69.
                expected.setSample (0, n / 2, 1.3f);
                auto actual = expected;
                ASSERT_TRUE (applyByFullWalk (expected, rate, start, parsed));
                // The oracle re-reads the parsed text for each chunk; applyToSegment uses the
                // envelope read once.
                ASSERT_TRUE (DynamicsProcessor::applyToSegment (actual, rate, start, envelope.get()));
                ASSERT_TRUE (identical (expected, actual));
                ++chunks;
            }
        EXPECT_EQ (chunks, 64);
    }

    // Values shorter than a sample, and short chunks placed across them: each chunk's first and
    // last samples meet value edges, where a search that stops one value early or late shows.
    {
        // At 48 kHz a sample lasts about 20.8 µs, so roughly three 7 µs values fall in each,
        // spanning 10.5 ms from 0.5 s. The 73.1 µs start steps and 97-sample chunks place chunk
        // edges at varying offsets inside values.
        juce::StringArray values;
        for (int i = 0; i < 1500; ++i)
            values.add (i % 3 == 0 ? "0.2" : (i % 3 == 1 ? "1.9" : "1.1"));
        const auto content = scoreContent (R"({ "start_time": 0.5, "hop_time": 0.000007, "values": [ )" + values.joinIntoString (", ") + " ] }");
        const auto envelope = DynamicsProcessor::readEnvelope (content);
        ASSERT_NE (envelope, nullptr);
        const auto parsed = juce::JSON::parse (content);
        for (double start = 0.4995; start < 0.5115; start += 0.0000731)
        {
            SCOPED_TRACE (juce::String (start, 7));
            auto expected = constantStereo (97, 0.6f, -0.45f);
            auto actual = expected;
            ASSERT_TRUE (applyByFullWalk (expected, 48000.0, start, parsed));
            ASSERT_TRUE (DynamicsProcessor::applyToSegment (actual, 48000.0, start, envelope.get()));
            ASSERT_TRUE (identical (expected, actual));
        }
    }

    // Empty text, text that is not JSON, an empty envelope array and missing piece_params all give
    // null.
    for (const auto* none : { "", "not json", R"({"piece_params": {"energy": {"envelope": []}}})", R"({"notes": []})" })
        EXPECT_EQ (DynamicsProcessor::readEnvelope (none), nullptr) << none;
}
