/*
 * Measures K-weighted integrated loudness and sample peak. prepare designs one shelf and one
 * high-pass biquad per channel for the rate and sets a 400 ms block and a 100 ms hop. process runs
 * each sample through the shelf and then the high-pass, and adds the squared output of all
 * channels into the current hop. finishHop turns each run of four consecutive hops into one block
 * power. getIntegratedLoudness gates the collected block powers twice and converts their mean to
 * LUFS, and getPeakDbfs converts the largest absolute input sample. prepare must come first:
 * without it, or after a rejected rate, process does nothing.
 */
#include "render/LoudnessMeter.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>

namespace
{
// pi times the corner frequencies of the pre-filter (high shelf) and the RLB high-pass.
constexpr double kShelfPiF0 = 5284.078578647624;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kShelfVh = 1.5848647011308556;
constexpr double kShelfVb = 1.2587209302325617;
constexpr double kHighPassPiF0 = 119.8061151453059;
constexpr double kHighPassQ = 0.5003270373238773;

// Mean square of -70 LUFS.
constexpr double kAbsoluteGate = 1.1724653045822981e-7;

// Bilinear design: k = tan(pi times f0 / rate) prewarps the corner, and every coefficient is
// divided by a0 so that Biquad can run with an implicit a0 of 1.
LoudnessMeter::Biquad designShelf (double rate)
{
    const double k = std::tan (kShelfPiF0 / rate);
    const double k2 = k * k;
    const double a0 = 1.0 + k / kShelfQ + k2;
    LoudnessMeter::Biquad f;
    f.b0 = (kShelfVh + kShelfVb * k / kShelfQ + k2) / a0;
    f.b1 = 2.0 * (k2 - kShelfVh) / a0;
    f.b2 = (kShelfVh - kShelfVb * k / kShelfQ + k2) / a0;
    f.a1 = 2.0 * (k2 - 1.0) / a0;
    f.a2 = (1.0 - k / kShelfQ + k2) / a0;
    return f;
}

// The denominator uses the same prewarped bilinear form as the shelf. The numerator stays at the
// fixed 1, -2, 1 of a second-order high-pass, so only a1 and a2 change with the rate.
LoudnessMeter::Biquad designHighPass (double rate)
{
    const double k = std::tan (kHighPassPiF0 / rate);
    const double k2 = k * k;
    const double a0 = 1.0 + k / kHighPassQ + k2;
    LoudnessMeter::Biquad f;
    f.b0 = 1.0;
    f.b1 = -2.0;
    f.b2 = 1.0;
    f.a1 = 2.0 * (k2 - 1.0) / a0;
    f.a2 = (1.0 - k / kHighPassQ + k2) / a0;
    return f;
}
} // namespace

void LoudnessMeter::prepare (double rate, int channels)
{
    // Everything is reset before the rate checks, so an early return leaves hopSize at 0. process
    // treats that as inert, and both getters then return kNoLoudness.
    sampleRate = rate;
    numChannels = std::max (0, channels);
    shelfFilters.clear();
    highPassFilters.clear();
    blockSize = 0;
    hopSize = 0;
    hopCount = 0;
    hopEnergy = 0.0;
    recentHops.clear();
    blockPowers.clear();
    peak = 0.0;

    // Below twice the shelf's corner the bilinear design wraps round and means nothing.
    if (! std::isfinite (rate) || rate <= 2.0 * kShelfPiF0 / juce::MathConstants<double>::pi || numChannels == 0)
        return;

    // Rounded in double and range-checked so that an absurd rate cannot overflow the sizes.
    const double block = std::round (0.4 * rate);
    const double hop = std::round (0.1 * rate);
    if (hop < 1.0 || block > 2147483647.0)
        return;

    blockSize = (int) block;
    hopSize = (int) hop;
    // Each channel gets its own copy of the same coefficients with zeroed state, because the
    // filter state is per channel.
    shelfFilters.assign ((size_t) numChannels, designShelf (rate));
    highPassFilters.assign ((size_t) numChannels, designHighPass (rate));
    // finishHop holds at most five entries, and only briefly before erasing the oldest.
    recentHops.reserve (5);
}

// After the fourth hop, each hop closes one block made of the last four hop energies, so blocks
// start one hop apart (75 % overlap). Hops 1 to 4 give the first block and hop 5 gives the block
// over hops 2 to 5. Dividing by blockSize gives the mean square per sample, summed over channels
// with equal weight.
void LoudnessMeter::finishHop()
{
    recentHops.push_back (hopEnergy);
    const size_t n = recentHops.size();
    if (n >= 4)
    {
        const double sum = recentHops[n - 1] + recentHops[n - 2] + recentHops[n - 3] + recentHops[n - 4];
        blockPowers.push_back (sum / (double) blockSize);
        if (n > 4)
            recentHops.erase (recentHops.begin());
    }
    hopCount = 0;
    hopEnergy = 0.0;
}

void LoudnessMeter::process (const float* const* channels, int numSamples)
{
    // A meter that was never prepared, or was prepared with a rejected rate, has hopSize 0 and
    // ignores all input.
    if (hopSize <= 0 || channels == nullptr || numSamples <= 0)
        return;

    // Decaying filter states over silence would otherwise fall into denormals.
    juce::ScopedNoDenormals noDenormals;

    int done = 0;
    while (done < numSamples)
    {
        // Each run ends at a hop boundary at most. For example, with hopSize 4800, hopCount 4000
        // and 2000 new samples, the first run of 800 closes the hop and the second run of 1200
        // starts the next one.
        const int run = std::min (numSamples - done, hopSize - hopCount);
        double pk = peak;
        double energy = 0.0;

        if (numChannels == 2)
        {
            // Both channels in one loop: their filter chains are independent and overlap.
            const float* left = channels[0] + done;
            const float* right = channels[1] + done;
            Biquad s0 = shelfFilters[0], s1 = shelfFilters[1];
            Biquad h0 = highPassFilters[0], h1 = highPassFilters[1];
            double e0 = 0.0, e1 = 0.0;
            for (int i = 0; i < run; ++i)
            {
                const double x0 = left[i];
                const double x1 = right[i];
                pk = std::max (pk, std::abs (x0));
                pk = std::max (pk, std::abs (x1));
                const double y0 = h0.process (s0.process (x0));
                const double y1 = h1.process (s1.process (x1));
                e0 += y0 * y0;
                e1 += y1 * y1;
            }
            // Filter state works on local copies and is written back here, so the next run and the
            // next call continue the same filter history.
            shelfFilters[0] = s0;
            shelfFilters[1] = s1;
            highPassFilters[0] = h0;
            highPassFilters[1] = h1;
            energy = e0 + e1;
        }
        else
        {
            for (int k = 0; k < numChannels; ++k)
            {
                const float* data = channels[k] + done;
                Biquad s = shelfFilters[(size_t) k];
                Biquad h = highPassFilters[(size_t) k];
                double e = 0.0;
                for (int i = 0; i < run; ++i)
                {
                    const double x = data[i];
                    pk = std::max (pk, std::abs (x));
                    const double y = h.process (s.process (x));
                    e += y * y;
                }
                // Writing back per channel keeps each channel's history separate across runs.
                shelfFilters[(size_t) k] = s;
                highPassFilters[(size_t) k] = h;
                energy += e;
            }
        }

        // Because run never crosses the hop end, hopCount reaches hopSize exactly at a boundary.
        peak = pk;
        hopEnergy += energy;
        hopCount += run;
        done += run;
        if (hopCount >= hopSize)
            finishHop();
    }
}

double LoudnessMeter::getIntegratedLoudness() const
{
    // The first pass finds the mean of the blocks above the absolute gate. The relative gate is a
    // tenth of that mean (10 dB below). The second pass averages only the blocks above both gates.
    // For example, block powers 1e-3 and 1e-5 give a mean of 5.05e-4 and a gate of 5.05e-5. Only
    // 1e-3 survives, giving -0.691 + 10 log10(1e-3) = -30.691 LUFS.
    double sum = 0.0;
    size_t count = 0;
    for (double p : blockPowers)
        if (p > kAbsoluteGate)
        {
            sum += p;
            ++count;
        }
    if (count == 0)
        return kNoLoudness;

    const double relativeGate = 0.1 * (sum / (double) count);
    sum = 0.0;
    count = 0;
    for (double p : blockPowers)
        if (p > relativeGate && p > kAbsoluteGate)
        {
            sum += p;
            ++count;
        }
    if (count == 0)
        return kNoLoudness;

    // -0.691 is the constant offset of the BS.1770 loudness formula.
    return -0.691 + 10.0 * std::log10 (sum / (double) count);
}

double LoudnessMeter::getPeakDbfs() const
{
    // The peak starts at 0 after prepare, so silence or no input gives kNoLoudness. A peak of 0.5
    // gives about -6.02 dBFS.
    if (peak <= 0.0)
        return kNoLoudness;
    return 20.0 * std::log10 (peak);
}
