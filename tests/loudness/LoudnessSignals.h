#pragma once
// Deterministic stereo test signals and the reference measurement by libebur128.
// Shared by the loudness tests and benchmarks; never linked into the product.

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace loudness_test
{
struct Stereo
{
    double rate = 48000.0;
    std::vector<float> left, right;

    size_t size() const { return left.size(); }
    double seconds() const { return (double) left.size() / rate; }
};

// Small fixed generator: the signals must not depend on the standard library's engines.
struct Lcg
{
    uint64_t state;
    explicit Lcg (uint64_t seed) : state (seed * 6364136223846793005ull + 1442695040888963407ull) {}
    double next() // uniform in [-1, 1)
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (double) (state >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }
};

inline double fromDb (double db) { return std::pow (10.0, db / 20.0); }

inline Stereo sine (double rate, double seconds, double freq, double peakDb, double rightPhase = 0.0)
{
    Stereo s;
    s.rate = rate;
    const size_t n = (size_t) std::llround (seconds * rate);
    s.left.resize (n);
    s.right.resize (n);
    const double a = fromDb (peakDb);
    const double w = 2.0 * M_PI * freq / rate;
    for (size_t i = 0; i < n; ++i)
    {
        s.left[i] = (float) (a * std::sin (w * (double) i));
        s.right[i] = (float) (a * std::sin (w * (double) i + rightPhase));
    }
    return s;
}

inline Stereo whiteNoise (double rate, double seconds, double peakDb, uint64_t seed)
{
    Stereo s;
    s.rate = rate;
    const size_t n = (size_t) std::llround (seconds * rate);
    s.left.resize (n);
    s.right.resize (n);
    Lcg g (seed);
    const double a = fromDb (peakDb);
    for (size_t i = 0; i < n; ++i)
    {
        s.left[i] = (float) (a * g.next());
        s.right[i] = (float) (a * g.next());
    }
    return s;
}

// Low-passed noise with a falling spectrum, closer to programme material than white noise.
inline Stereo pinkishNoise (double rate, double seconds, double gainDb, uint64_t seed)
{
    Stereo s = whiteNoise (rate, seconds, 0.0, seed);
    const double a = fromDb (gainDb);
    const double c = std::exp (-2.0 * M_PI * 2000.0 / rate);
    double l1 = 0, l2 = 0, r1 = 0, r2 = 0;
    for (size_t i = 0; i < s.size(); ++i)
    {
        l1 = c * l1 + (1 - c) * s.left[i];
        l2 = c * l2 + (1 - c) * l1;
        r1 = c * r1 + (1 - c) * s.right[i];
        r2 = c * r2 + (1 - c) * r1;
        s.left[i] = (float) (a * 3.0 * l2);
        s.right[i] = (float) (a * 3.0 * r2);
    }
    return s;
}

// Sung-phrase-like material: notes of a few harmonics with attack and release, a soft
// breath noise, phrases of changing dynamics and silent rests between them. Its spectrum
// stays below about 6 kHz, so a linear resampling keeps its loudness.
inline Stereo musicLike (double rate, double seconds, uint64_t seed, double gainDb = -12.0)
{
    Stereo s;
    s.rate = rate;
    const size_t n = (size_t) std::llround (seconds * rate);
    s.left.assign (n, 0.0f);
    s.right.assign (n, 0.0f);
    Lcg g (seed);
    const double base = fromDb (gainDb);
    double t = 0.0;
    int note = 0;
    double breathL = 0, breathR = 0;
    const double c = std::exp (-2.0 * M_PI * 1500.0 / rate);
    while (t < seconds)
    {
        const double len = 0.25 + 0.5 * (g.next() * 0.5 + 0.5);
        const bool rest = (note % 9) == 8;
        const double level = base * fromDb (-18.0 * (0.5 + 0.5 * std::sin (0.37 * (double) note)));
        const double f0 = 180.0 * std::pow (2.0, std::floor ((g.next() * 0.5 + 0.5) * 14.0) / 12.0);
        const double pan = 0.5 + 0.3 * g.next();
        const size_t i0 = (size_t) (t * rate);
        const size_t i1 = std::min (n, (size_t) ((t + len) * rate));
        for (size_t i = i0; i < i1 && ! rest; ++i)
        {
            const double u = (double) (i - i0) / rate;
            const double env = std::min (1.0, u / 0.03) * std::min (1.0, (len - u) / 0.08);
            double v = 0.0;
            for (int h = 1; h <= 8 && h * f0 < 6000.0; ++h)
                v += std::sin (2.0 * M_PI * f0 * h * u) / (double) (h * h);
            breathL = c * breathL + (1 - c) * g.next();
            breathR = c * breathR + (1 - c) * g.next();
            const double x = level * env * v;
            s.left[i] += (float) (x * (1.0 - pan) * 2.0 + level * 0.3 * breathL);
            s.right[i] += (float) (x * pan * 2.0 + level * 0.3 * breathR);
        }
        t += len;
        ++note;
    }
    return s;
}

struct Reference
{
    double loudness = 0.0; // LUFS
    double peakDb = 0.0;   // sample peak, dBFS
};

// libebur128 over the whole signal, fed in pieces of odd length.
inline Reference measureWithLibebur128 (const Stereo& s)
{
    ebur128_state* st = ebur128_init (2, (unsigned long) std::lround (s.rate),
                                      EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
    std::vector<float> frames;
    const size_t piece = 3001;
    for (size_t off = 0; off < s.size(); off += piece)
    {
        const size_t len = std::min (piece, s.size() - off);
        frames.resize (len * 2);
        for (size_t i = 0; i < len; ++i)
        {
            frames[2 * i] = s.left[off + i];
            frames[2 * i + 1] = s.right[off + i];
        }
        ebur128_add_frames_float (st, frames.data(), len);
    }
    Reference r;
    ebur128_loudness_global (st, &r.loudness);
    double p0 = 0, p1 = 0;
    ebur128_sample_peak (st, 0, &p0);
    ebur128_sample_peak (st, 1, &p1);
    const double p = std::max (p0, p1);
    r.peakDb = p > 0 ? 20.0 * std::log10 (p) : -200.0;
    ebur128_destroy (&st);
    return r;
}
} // namespace loudness_test
