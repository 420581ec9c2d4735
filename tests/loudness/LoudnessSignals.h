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

// Sung-phrase-like material: notes of a few harmonics with attack and release, a breathy
// partial cluster, phrases of changing dynamics and silent rests between them. It is a
// function of time only, so two rates sample the same signal; its spectrum stays below about
// 6 kHz, so a linear resampling keeps its loudness.
inline Stereo musicLike (double rate, double seconds, uint64_t seed, double gainDb = -12.0)
{
    struct Note
    {
        double start, len, level, f0, pan;
        bool rest;
    };
    std::vector<Note> notes;
    Lcg g (seed);
    const double base = fromDb (gainDb);
    for (double t = 0.0; t < seconds;)
    {
        Note n;
        n.start = t;
        n.len = 0.25 + 0.5 * (g.next() * 0.5 + 0.5);
        n.rest = (notes.size() % 9) == 8;
        n.level = base * fromDb (-18.0 * (0.5 + 0.5 * std::sin (0.37 * (double) notes.size())));
        n.f0 = 180.0 * std::pow (2.0, std::floor ((g.next() * 0.5 + 0.5) * 14.0) / 12.0);
        n.pan = 0.5 + 0.3 * g.next();
        notes.push_back (n);
        t += n.len;
    }
    double breathF[6], breathP[6];
    for (int k = 0; k < 6; ++k)
    {
        breathF[k] = 700.0 + 450.0 * k + 90.0 * g.next();
        breathP[k] = M_PI * g.next();
    }

    Stereo s;
    s.rate = rate;
    const size_t n = (size_t) std::llround (seconds * rate);
    s.left.assign (n, 0.0f);
    s.right.assign (n, 0.0f);
    for (const auto& note : notes)
    {
        if (note.rest)
            continue;
        const size_t i0 = (size_t) std::ceil (note.start * rate);
        const size_t i1 = std::min (n, (size_t) std::ceil ((note.start + note.len) * rate));
        for (size_t i = i0; i < i1; ++i)
        {
            const double u = (double) i / rate - note.start;
            const double env = std::max (0.0, std::min (1.0, u / 0.03) * std::min (1.0, (note.len - u) / 0.08));
            double v = 0.0;
            for (int h = 1; h <= 8 && h * note.f0 < 6000.0; ++h)
                v += std::sin (2.0 * M_PI * note.f0 * h * u) / (double) (h * h);
            double b = 0.0;
            for (int k = 0; k < 6; ++k)
                b += std::sin (2.0 * M_PI * breathF[k] * u + breathP[k]);
            const double x = note.level * env * v;
            const double br = note.level * env * 0.05 * b;
            s.left[i] += (float) (x * (1.0 - note.pan) * 2.0 + br);
            s.right[i] += (float) (x * note.pan * 2.0 - br);
        }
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
