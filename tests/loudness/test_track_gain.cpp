// The track-gain pass: mixing ready slots onto one timeline, the gain rule, the 500 ms limit
// and the log line, with libebur128 as the reference for the mixed loudness.
#include "render/ChunkPlaybackSet.h"
#include "render/TrackGain.h"
#include "tests/loudness/LoudnessSignals.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <memory>
#include <regex>
#include <string>

using namespace loudness_test;

namespace
{
struct Piece
{
    const Stereo* signal;
    size_t from, length; // samples of the signal
    double timelineStart;
    double rate = 0.0;   // 0: the signal's own
};

juce::AudioBuffer<float> bufferOf (const Stereo& s, size_t from, size_t length)
{
    juce::AudioBuffer<float> b (2, (int) length);
    std::copy_n (s.left.data() + from, length, b.getWritePointer (0));
    std::copy_n (s.right.data() + from, length, b.getWritePointer (1));
    return b;
}

std::unique_ptr<ChunkPlaybackSet> setOf (const std::vector<Piece>& pieces, juce::uint32 generation = 7, float gain = 1.0f)
{
    auto set = std::make_unique<ChunkPlaybackSet> (pieces.size(), generation, gain);
    // Filled back to front: the pass must not depend on slot order.
    for (size_t k = pieces.size(); k-- > 0;)
    {
        const auto& p = pieces[k];
        const bool filled = sorvel::fillPlaybackSlot (*set, (int) k, p.timelineStart, bufferOf (*p.signal, p.from, p.length),
                                                      p.rate > 0 ? p.rate : p.signal->rate);
        EXPECT_TRUE (filled);
    }
    return set;
}

// The signal cut into consecutive slots of the given length, each placed where it belongs.
std::vector<Piece> cut (const Stereo& s, double slotSeconds)
{
    std::vector<Piece> pieces;
    const auto step = (size_t) std::llround (slotSeconds * s.rate);
    for (size_t from = 0; from < s.size(); from += step)
        pieces.push_back ({ &s, from, std::min (step, s.size() - from), (double) from / s.rate });
    return pieces;
}

Stereo negated (Stereo s)
{
    for (auto& x : s.left) x = -x;
    for (auto& x : s.right) x = -x;
    return s;
}

class LogCapture : public juce::Logger
{
public:
    LogCapture() { juce::Logger::setCurrentLogger (this); }
    ~LogCapture() override { juce::Logger::setCurrentLogger (nullptr); }
    void logMessage (const juce::String& m) override { lines.push_back (m.toStdString()); }
    std::vector<std::string> lines;
};

struct ParsedLog
{
    bool final;
    double loudness, peakDb, gainDb;
};

// Parses one track-gain log line; fails the test when the text is not of that form.
ParsedLog parse (const std::string& line)
{
    static const std::regex form (R"(^\[Scheduler\] Track gain( \(final\))?: measured (-?\d+\.\d\d) LUFS, peak (-?\d+\.\d\d) dBFS -> gain (-?\d+\.\d\d) dB$)");
    std::smatch m;
    EXPECT_TRUE (std::regex_match (line, m, form)) << line;
    if (m.size() != 5)
        return {};
    return { m[1].matched, std::stod (m[2]), std::stod (m[3]), std::stod (m[4]) };
}

double dbOf (float linear) { return 20.0 * std::log10 ((double) linear); }
} // namespace

TEST (TrackGainRule, LoudnessTargetPeakCeilingAndLimits)
{
    struct Case
    {
        double loudness, peakDb, expected;
    };
    const Case cases[] = {
        { -14.0, -3.0, -9.0 },   // the loudness rule is the smaller
        { -40.0, -30.0, 12.0 },  // min (24, 17) limited to +12
        { -30.0, -1.0, -5.0 },   // the peak ceiling is the smaller
        { -5.0, -0.5, -12.0 },   // limited to -12
        { -23.0, -17.0, 0.0 },
        { -199.99, -150.0, 12.0 },
    };
    for (const auto& c : cases)
    {
        const auto g = sorvel::trackGainDbFor (c.loudness, c.peakDb);
        ASSERT_TRUE (g.has_value()) << c.loudness << " " << c.peakDb;
        EXPECT_DOUBLE_EQ (*g, c.expected) << c.loudness << " " << c.peakDb;
    }

    const double nan = std::nan ("");
    const std::pair<double, double> none[] = { { -200.0, -10.0 }, { -250.0, -10.0 }, { nan, -10.0 },
                                               { -20.0, nan }, { -HUGE_VAL, -10.0 }, { -20.0, HUGE_VAL },
                                               { HUGE_VAL, -10.0 }, { -20.0, -HUGE_VAL } };
    for (const auto& [l, p] : none)
        EXPECT_FALSE (sorvel::trackGainDbFor (l, p).has_value()) << l << " " << p;
}

TEST (TrackGainMix, SlotsOnOneTimelineAgreeWithLibebur128)
{
    struct Case
    {
        const char* name;
        Stereo signal;
        double slotSeconds;
    };
    std::vector<Case> cases;
    for (double rate : { 44100.0, 48000.0 })
    {
        cases.push_back ({ "white noise, many slots", whiteNoise (rate, 20.0, -18.0, 11), 2.7 });
        cases.push_back ({ "sine, many slots", sine (rate, 20.0, 997.0, -23.0), 1.3 });
        cases.push_back ({ "music-like, many slots", musicLike (rate, 60.0, 12), 5.9 });
        cases.push_back ({ "music-like, one slot", musicLike (rate, 30.0, 13), 30.0 });
    }
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.name) + " at " + std::to_string (c.signal.rate));
        const auto set = setOf (cut (c.signal, c.slotSeconds));
        sorvel::TrackLoudness m;
        ASSERT_TRUE (sorvel::measureReadySlots (*set, m));
        const auto ref = measureWithLibebur128 (c.signal);
        EXPECT_NEAR (m.loudness, ref.loudness, 0.1);
        EXPECT_NEAR (m.peakDb, ref.peakDb, 1e-6);
        EXPECT_EQ (m.mixRate, c.signal.rate);
        EXPECT_EQ (m.numSamples, (juce::int64) c.signal.size());
    }
}

TEST (TrackGainMix, MixedRatesAreInterpolatedOntoTheHighestRate)
{
    // One piece of music sampled at both rates; the slots alternate between the two.
    const auto at48 = musicLike (48000.0, 48.0, 21);
    const auto at44 = musicLike (44100.0, 48.0, 21);
    std::vector<Piece> pieces;
    for (int k = 0; k < 12; ++k)
    {
        const Stereo& s = (k % 2 == 0) ? at44 : at48;
        const auto from = (size_t) std::llround (k * 4.0 * s.rate);
        const auto len = (size_t) std::llround (4.0 * s.rate);
        pieces.push_back ({ &s, from, len, k * 4.0 });
    }
    const auto set = setOf (pieces);
    sorvel::TrackLoudness m;
    ASSERT_TRUE (sorvel::measureReadySlots (*set, m));
    EXPECT_EQ (m.mixRate, 48000.0);
    const auto ref = measureWithLibebur128 (at48);
    EXPECT_NEAR (m.loudness, ref.loudness, 0.1);
    EXPECT_NEAR (m.peakDb, ref.peakDb, 0.1);

    // Only 44.1 kHz slots: then that is the mix rate, sample for sample.
    const auto only44 = setOf (cut (at44, 4.0));
    ASSERT_TRUE (sorvel::measureReadySlots (*only44, m));
    EXPECT_EQ (m.mixRate, 44100.0);
    EXPECT_NEAR (m.loudness, measureWithLibebur128 (at44).loudness, 0.1);
}

// A slot and its negation at the same place cancel only when both are mixed sample for
// sample onto the same samples.
TEST (TrackGainMix, RatesWithinHalfAHertzAreMixedSampleForSample)
{
    const auto tone = sine (48000.0, 3.0, 1000.0, -10.0);
    const auto minus = negated (tone);
    struct Case
    {
        double rate, start;
        bool cancels;
    };
    const Case cases[] = {
        { 48000.0, 1.0, true },
        { 48000.3, 1.0, true },   // counts as 48000: sample for sample
        { 47999.7, 1.0, true },
        { 48000.6, 1.0, false },  // interpolated: drifts against the other slot
        { 48000.0, 1.0 + 1.0 / 48000.0, false },
        { 48000.0, 1.0 + 0.4 / 48000.0, true }, // rounds to the same sample
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.rate) + " Hz at " + std::to_string (c.start));
        const auto set = setOf ({ { &tone, 0, tone.size(), 1.0 }, { &minus, 0, minus.size(), c.start, c.rate } });
        sorvel::TrackLoudness m;
        ASSERT_TRUE (sorvel::measureReadySlots (*set, m));
        if (c.cancels)
        {
            EXPECT_EQ (m.loudness, -200.0);
            EXPECT_EQ (m.peakDb, -200.0);
        }
        else
        {
            EXPECT_GT (m.loudness, -60.0);
        }
    }
}

TEST (TrackGainMix, TimelineFromZeroAndOddSlots)
{
    const auto quietThenLoud = [] {
        auto s = sine (48000.0, 10.0, 1000.0, -23.0);
        auto loud = sine (48000.0, 5.0, 1000.0, -3.0);
        std::copy (loud.left.begin(), loud.left.end(), s.left.begin());
        std::copy (loud.right.begin(), loud.right.end(), s.right.begin());
        return s;
    }();
    const auto tone = sine (48000.0, 20.0, 1000.0, -23.0);
    sorvel::TrackLoudness m;

    // Starting at 30 s: the mix still begins at 0 s, and the silence before is gated out.
    auto set = setOf ({ { &tone, 0, tone.size(), 30.0 } });
    ASSERT_TRUE (sorvel::measureReadySlots (*set, m));
    EXPECT_EQ (m.numSamples, 50 * 48000);
    EXPECT_NEAR (m.loudness, -23.0, 0.1);

    // Starting at -5 s: the loud first half lies before 0 s and is not heard.
    set = setOf ({ { &quietThenLoud, 0, quietThenLoud.size(), -5.0 } });
    ASSERT_TRUE (sorvel::measureReadySlots (*set, m));
    EXPECT_NEAR (m.loudness, -23.0, 0.1);
    EXPECT_NEAR (m.peakDb, -23.0, 0.01);

    // A slot that ends before 0 s leaves nothing to mix.
    set = setOf ({ { &tone, 0, tone.size(), -25.0 } });
    EXPECT_FALSE (sorvel::measureReadySlots (*set, m));

    // A one-channel slot feeds the first channel only: 3 dB below the same tone on both.
    ChunkPlaybackSet mono (1, 7, 1.0f);
    mono.slots[0].audio.setSize (1, (int) tone.size());
    std::copy (tone.left.begin(), tone.left.end(), mono.slots[0].audio.getWritePointer (0));
    mono.slots[0].sampleRate = 48000.0;
    mono.slots[0].ready.store (true, std::memory_order_release);
    ASSERT_TRUE (sorvel::measureReadySlots (mono, m));
    EXPECT_NEAR (m.loudness, -26.0, 0.1);

    // A slot that is not ready is not mixed, whatever its buffer holds.
    ChunkPlaybackSet partly (2, 7, 1.0f);
    ASSERT_TRUE (sorvel::fillPlaybackSlot (partly, 0, 0.0, bufferOf (tone, 0, tone.size()), 48000.0));
    partly.slots[1].audio = bufferOf (quietThenLoud, 0, quietThenLoud.size());
    partly.slots[1].sampleRate = 48000.0;
    ASSERT_TRUE (sorvel::measureReadySlots (partly, m));
    EXPECT_NEAR (m.peakDb, -23.0, 0.01);
}

TEST (TrackGainMix, UnusableSlotsAndMixesChangeNothing)
{
    const auto tone = sine (48000.0, 5.0, 1000.0, -20.0);
    auto withInfinity = tone;
    withInfinity.left[1000] = HUGE_VAL;
    auto allNaN = tone;
    std::fill (allNaN.left.begin(), allNaN.left.end(), std::nanf (""));
    std::fill (allNaN.right.begin(), allNaN.right.end(), std::nanf (""));
    const auto low = sine (4000.0, 5.0, 500.0, -20.0);

    struct Case
    {
        const char* name;
        std::vector<Piece> pieces;
    };
    const Case cases[] = {
        { "infinite sample", { { &withInfinity, 0, tone.size(), 0.0 } } },
        { "NaN samples", { { &allNaN, 0, tone.size(), 0.0 } } },
        { "4 kHz mix rate", { { &low, 0, low.size(), 0.0 } } },
        { "NaN timeline start only", { { &tone, 0, tone.size(), std::nan ("") } } },
        { "infinite rate only", { { &tone, 0, tone.size(), 0.0, HUGE_VAL } } },
        { "0.3 s slot", { { &tone, 0, 14400, 0.0 } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LogCapture log;
        auto set = setOf (c.pieces, 7, 0.25f);
        sorvel::TrackGainPass pass ([] { return 100000u; });
        juce::uint32 last = 0;
        float trackGain = 0.25f;
        EXPECT_FALSE (pass.update (set.get(), 7, true, last, trackGain));
        EXPECT_EQ (set->gain.load(), 0.25f);
        EXPECT_EQ (trackGain, 0.25f);
        EXPECT_TRUE (log.lines.empty());
    }

    // A slot that fills with a bad rate or no samples is ready but plays nothing.
    ChunkPlaybackSet empty (2, 7, 1.0f);
    ASSERT_TRUE (sorvel::fillPlaybackSlot (empty, 0, 0.0, juce::AudioBuffer<float>(), 48000.0));
    ASSERT_TRUE (sorvel::fillPlaybackSlot (empty, 1, 0.0, bufferOf (tone, 0, tone.size()), 0.0));
    sorvel::TrackLoudness m;
    EXPECT_FALSE (sorvel::measureReadySlots (empty, m));

    // A NaN or infinite timeline start beside a good slot: the bad slot is left out.
    auto mixed = setOf ({ { &tone, 0, tone.size(), 0.0 }, { &withInfinity, 0, tone.size(), std::nan ("") },
                          { &withInfinity, 0, tone.size(), HUGE_VAL } });
    ASSERT_TRUE (sorvel::measureReadySlots (*mixed, m));
    EXPECT_NEAR (m.loudness, -20.0, 0.1);
}

TEST (TrackGainMix, AbsurdTimelineStartIsCutAtTheMixLimit)
{
    // At the lowest usable rate, so that the whole capped mix runs in well under a second.
    const auto tone = sine (8000.0, 5.0, 440.0, -20.0);
    const auto set = setOf ({ { &tone, 0, tone.size(), 0.0 }, { &tone, 0, tone.size(), 1.0e12 } });
    sorvel::TrackLoudness m;
    ASSERT_TRUE (sorvel::measureReadySlots (*set, m));
    EXPECT_EQ (m.numSamples, (juce::int64) (sorvel::TrackGainPass::kMaxMixSeconds * 8000.0));
    // The blocks that straddle the tone's end count as well; the silence after them does not.
    auto padded = tone;
    padded.left.resize (tone.size() + 8000, 0.0f);
    padded.right.resize (tone.size() + 8000, 0.0f);
    EXPECT_NEAR (m.loudness, measureWithLibebur128 (padded).loudness, 0.1);
}

TEST (TrackGainPass, GainFollowsTheMeasuredMix)
{
    // Low noise with one spike: the peak ceiling decides.
    auto spiky = pinkishNoise (48000.0, 10.0, -40.0, 31);
    spiky.left[240000] = 0.9f;
    struct Case
    {
        const char* name;
        Stereo signal;
        double gainDb, tolerance;
    };
    const Case cases[] = {
        { "sine at -20 dBFS: to -23 LUFS", sine (48000.0, 10.0, 1000.0, -20.0), -3.0, 0.1 },
        { "sine at -3 dBFS: limited", sine (48000.0, 10.0, 1000.0, -3.0), -12.0, 1e-6 },
        { "sine at -40 dBFS: limited", sine (48000.0, 10.0, 1000.0, -40.0), 12.0, 1e-6 },
        { "spike: to a -6 dBFS peak", spiky, -6.0 - 20.0 * std::log10 (0.9f), 1e-4 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LogCapture log;
        auto set = setOf (cut (c.signal, 3.0), 3, 1.0f);
        sorvel::TrackGainPass pass ([] { return 5000u; });
        juce::uint32 last = 0;
        float trackGain = 1.0f;
        ASSERT_TRUE (pass.update (set.get(), 3, false, last, trackGain));
        EXPECT_NEAR (dbOf (set->gain.load()), c.gainDb, c.tolerance);
        EXPECT_EQ (trackGain, set->gain.load());
        EXPECT_EQ (last, 5000u);
        ASSERT_EQ (log.lines.size(), 1u);
        const auto parsed = parse (log.lines[0]);
        EXPECT_FALSE (parsed.final);
        EXPECT_NEAR (parsed.gainDb, c.gainDb, c.tolerance + 0.005);
        EXPECT_NEAR (parsed.gainDb, dbOf (trackGain), 0.005);
    }
}

TEST (TrackGainPass, AtMostOnceEvery500MsExceptTheFinalPass)
{
    const auto tone = sine (48000.0, 4.0, 1000.0, -20.0);
    auto set = setOf (cut (tone, 1.0), 9);
    juce::uint32 now = 0;
    sorvel::TrackGainPass pass ([&now] { return now; });
    juce::uint32 last = 0;
    float trackGain = 1.0f;
    LogCapture log;

    struct Step
    {
        juce::uint32 now;
        bool final, measures;
    };
    const Step steps[] = {
        { 10000, false, true },
        { 10100, false, false },  // 100 ms later
        { 10499, false, false },
        { 10500, false, true },
        { 10600, true, true },    // the final pass is never held back
        { 10700, false, false },  // and it restarts the interval
        { 11100, false, true },
    };
    size_t expectedLines = 0;
    for (const auto& s : steps)
    {
        now = s.now;
        set->gain.store (1.0f);
        EXPECT_EQ (pass.update (set.get(), 9, s.final, last, trackGain), s.measures) << s.now;
        EXPECT_EQ (set->gain.load() != 1.0f, s.measures) << s.now;
        if (s.measures)
        {
            EXPECT_EQ (last, s.now);
            ++expectedLines;
            ASSERT_EQ (log.lines.size(), expectedLines);
            EXPECT_EQ (parse (log.lines.back()).final, s.final) << log.lines.back();
        }
    }
    EXPECT_EQ (log.lines.size(), expectedLines);

    // The counter's wrap: the difference is taken in 32 bits.
    struct Wrap
    {
        juce::uint32 last, now;
        bool measures;
    };
    const Wrap wraps[] = { { 0xFFFFFE00u, 0x10u, true }, { 0xFFFFFF00u, 0x10u, false } };
    for (const auto& w : wraps)
    {
        now = w.now;
        last = w.last;
        EXPECT_EQ (pass.update (set.get(), 9, false, last, trackGain), w.measures) << w.last;
    }

    // Another generation or no set: nothing happens, the interval is not restarted.
    now = 50000;
    last = 1234;
    EXPECT_FALSE (pass.update (set.get(), 10, true, last, trackGain));
    EXPECT_FALSE (pass.update (nullptr, 9, true, last, trackGain));
    EXPECT_EQ (last, 1234u);
}

TEST (TrackGainPass, NothingMeasurableKeepsTheSeedButRestartsTheInterval)
{
    // A single ready slot of 0.3 s at the start: fewer than four hops, no gating block.
    const auto tone = sine (48000.0, 0.3, 1000.0, -3.0);
    auto set = setOf ({ { &tone, 0, tone.size(), 0.0 } }, 4, 0.5f);
    sorvel::TrackGainPass pass ([] { return 777777u; });
    juce::uint32 last = 0;
    float trackGain = 0.5f;
    LogCapture log;
    EXPECT_FALSE (pass.update (set.get(), 4, false, last, trackGain));
    EXPECT_EQ (set->gain.load(), 0.5f);
    EXPECT_EQ (trackGain, 0.5f);
    EXPECT_EQ (last, 777777u);
    EXPECT_TRUE (log.lines.empty());

    // A set whose slots are not yet filled.
    ChunkPlaybackSet unfilled (5, 4, 0.5f);
    EXPECT_FALSE (pass.update (&unfilled, 4, true, last, trackGain));
    EXPECT_EQ (unfilled.gain.load(), 0.5f);
    EXPECT_TRUE (log.lines.empty());

    // The same slot later on the timeline: the mix from 0 s holds whole blocks over it.
    auto later = setOf ({ { &tone, 0, tone.size(), 2.0 } }, 4, 0.5f);
    EXPECT_TRUE (pass.update (later.get(), 4, true, last, trackGain));
    EXPECT_EQ (log.lines.size(), 1u);
}
