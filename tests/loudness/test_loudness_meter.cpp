// LoudnessMeter against the standard's own check points and against libebur128.
#include "render/LoudnessMeter.h"
#include "tests/loudness/LoudnessSignals.h"

#include <gtest/gtest.h>

#include <string>

using namespace loudness_test;

namespace
{
// Integrated loudness in LUFS and sample peak in dBFS.
struct Measured
{
    double loudness, peakDb;
};

// Feeds the signal in pieces of the given length, so that hops straddle the calls.
Measured measure (const Stereo& s, size_t piece = 4096)
{
    // prepare() must come before process(), which takes one pointer per channel, each offset to
    // the same frame.
    LoudnessMeter m;
    m.prepare (s.rate, 2);
    for (size_t off = 0; off < s.size(); off += piece)
    {
        const size_t len = std::min (piece, s.size() - off);
        const float* ch[2] = { s.left.data() + off, s.right.data() + off };
        m.process (ch, (int) len);
    }
    return { m.getIntegratedLoudness(), m.getPeakDbfs() };
}

// a is taken by value, so it is extended and returned. a's rate is kept, so both parts must share
// a rate.
Stereo concat (Stereo a, const Stereo& b)
{
    a.left.insert (a.left.end(), b.left.begin(), b.left.end());
    a.right.insert (a.right.end(), b.right.begin(), b.right.end());
    return a;
}
} // namespace

// Only a1 and a2 are checked on the feedback side, which implies coefficients normalised to a0 =
// 1. The high-pass numerator is exactly 1, -2, 1.
TEST (LoudnessMeter, FiltersAt48kMatchThePublishedCoefficients)
{
    LoudnessMeter m;
    m.prepare (48000.0, 2);
    const auto* s = m.getShelfFilter();
    const auto* h = m.getHighPassFilter();
    ASSERT_NE (s, nullptr);
    ASSERT_NE (h, nullptr);
    // The pre-filter and RLB filter tabled for 48 kHz in the recommendation.
    EXPECT_NEAR (s->b0, 1.53512485958697, 1e-9);
    EXPECT_NEAR (s->b1, -2.69169618940638, 1e-9);
    EXPECT_NEAR (s->b2, 1.19839281085285, 1e-9);
    EXPECT_NEAR (s->a1, -1.69065929318241, 1e-9);
    EXPECT_NEAR (s->a2, 0.73248077421585, 1e-9);
    EXPECT_DOUBLE_EQ (h->b0, 1.0);
    EXPECT_DOUBLE_EQ (h->b1, -2.0);
    EXPECT_DOUBLE_EQ (h->b2, 1.0);
    EXPECT_NEAR (h->a1, -1.99004745483398, 1e-9);
    EXPECT_NEAR (h->a2, 0.99007225036621, 1e-9);
}

// A 1 kHz sine of the given peak level on both channels, 20 s.
TEST (LoudnessMeter, StandardCheckPointsForSines)
{
    struct Case
    {
        double rate, levelDb, expected;
    };
    // A 1 kHz sine on both channels reads in LUFS at its own peak level, at either rate.
    const Case cases[] = { { 48000, -23, -23 }, { 48000, -33, -33 }, { 44100, -23, -23 }, { 44100, -33, -33 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.rate) + " Hz at " + std::to_string (c.levelDb) + " dBFS");
        const auto r = measure (sine (c.rate, 20.0, 1000.0, c.levelDb));
        EXPECT_NEAR (r.loudness, c.expected, 0.1);
        EXPECT_NEAR (r.peakDb, c.levelDb, 0.01);
    }
}

TEST (LoudnessMeter, AgreesWithLibebur128)
{
    struct Case
    {
        const char* name;
        Stereo signal;
    };
    std::vector<Case> cases;
    // Each signal is built at both rates, so the filters designed for 44.1 kHz are compared as
    // well.
    for (double rate : { 44100.0, 48000.0 })
    {
        cases.push_back ({ "white noise", whiteNoise (rate, 12.0, -20.0, 1) });
        cases.push_back ({ "pinkish noise", pinkishNoise (rate, 12.0, -6.0, 2) });
        cases.push_back ({ "sine 100 Hz", sine (rate, 8.0, 100.0, -12.0) });
        cases.push_back ({ "sine 8 kHz, out of phase", sine (rate, 8.0, 8000.0, -30.0, M_PI) });
        cases.push_back ({ "sine 20 Hz", sine (rate, 8.0, 20.0, -6.0) });
        cases.push_back ({ "music-like", musicLike (rate, 40.0, 3) });
        // The relative gate drops the quiet part: loud 4 s, then 16 s some 30 dB lower.
        cases.push_back ({ "loud then quiet", concat (sine (rate, 4.0, 1000.0, -10.0), pinkishNoise (rate, 16.0, -40.0, 4)) });
        // Mostly below the absolute gate, with a short passage above it.
        cases.push_back ({ "near silence", concat (whiteNoise (rate, 10.0, -85.0, 5), sine (rate, 1.0, 440.0, -50.0)) });
    }
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.name) + " at " + std::to_string (c.signal.rate));
        const auto ref = measureWithLibebur128 (c.signal);
        // A piece length of 1237 is unlike the reference's 3001, so the two meters' call
        // boundaries never line up.
        const auto r = measure (c.signal, 1237);
        EXPECT_NEAR (r.loudness, ref.loudness, 0.1);
        // Sample peak is an exact maximum, so the two meters must agree almost exactly.
        EXPECT_NEAR (r.peakDb, ref.peakDb, 1e-6);
    }
}

TEST (LoudnessMeter, HowItIsFedDoesNotChangeTheResult)
{
    const auto s = musicLike (48000.0, 10.0, 7);
    const auto whole = measure (s, s.size());
    // Piece 1 gives one call per sample; 4095 sits one short of the default 4096; 4800 and 19200
    // are 0.1 s and 0.4 s at 48 kHz.
    for (size_t piece : { (size_t) 1, (size_t) 4095, (size_t) 4800, (size_t) 19200 })
    {
        const auto r = measure (s, piece);
        EXPECT_NEAR (r.loudness, whole.loudness, 1e-9) << piece;
        // Peak must be identical, not merely near: the maximum cannot depend on how the input is
        // split.
        EXPECT_EQ (r.peakDb, whole.peakDb) << piece;
    }
}

TEST (LoudnessMeter, NothingToMeasure)
{
    // Silence; 0.3 s of a loud tone (fewer than four hops: no gating block); 2 s below -70 LUFS.
    struct Case
    {
        const char* name;
        Stereo signal;
        double peakDb;
    };
    const Case cases[] = {
        { "silence", sine (48000.0, 5.0, 1000.0, -HUGE_VAL), -200.0 },
        { "0.3 s", sine (48000.0, 0.3, 1000.0, -6.0), -6.0 },
        { "below the absolute gate", sine (48000.0, 2.0, 1000.0, -75.0), -75.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto r = measure (c.signal);
        // -200 is the value reported when no block survives gating.
        EXPECT_EQ (r.loudness, -200.0);
        if (c.peakDb == -200.0)
            EXPECT_EQ (r.peakDb, -200.0);
        else
            EXPECT_NEAR (r.peakDb, c.peakDb, 0.01);
    }

    // Exactly four hops make the first gating block.
    const auto r = measure (sine (48000.0, 0.4, 1000.0, -23.0));
    // 0.4 s at 48 kHz is 19200 samples: four hops of 4800, the first complete gating block.
    EXPECT_NEAR (r.loudness, -23.0, 0.1);
}

TEST (LoudnessMeter, UnusableRateLeavesTheMeterInert)
{
    const auto s = sine (48000.0, 1.0, 1000.0, -6.0);
    // Zero, negative, NaN and infinite rates, and rates too low to use.
    for (double rate : { 0.0, -48000.0, std::nan (""), HUGE_VAL, 5.0, 3000.0 })
    {
        LoudnessMeter m;
        m.prepare (rate, 2);
        const float* ch[2] = { s.left.data(), s.right.data() };
        m.process (ch, (int) s.size());
        EXPECT_EQ (m.getIntegratedLoudness(), -200.0) << rate;
    }
}

TEST (LoudnessMeter, PrepareClearsEarlierState)
{
    const auto loud = sine (48000.0, 2.0, 1000.0, -3.0);
    const auto quiet = sine (44100.0, 2.0, 1000.0, -33.0);
    LoudnessMeter m;
    m.prepare (48000.0, 2);
    const float* a[2] = { loud.left.data(), loud.right.data() };
    m.process (a, (int) loud.size());
    m.prepare (44100.0, 2);
    const float* b[2] = { quiet.left.data(), quiet.right.data() };
    m.process (b, (int) quiet.size());
    // Had the loud 48 kHz input survived the second prepare(), it would dominate the result at
    // around -3 LUFS.
    EXPECT_NEAR (m.getIntegratedLoudness(), -33.0, 0.1);
    EXPECT_NEAR (m.getPeakDbfs(), -33.0, 0.01);
}
