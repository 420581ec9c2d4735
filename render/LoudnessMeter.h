#pragma once

#include <vector>

// Integrated loudness (BS.1770 K-weighting, 400 ms gating blocks with 75 % overlap, absolute
// and relative gates) and sample peak of the audio fed to it. Used for one measurement and
// then thrown away; not for the audio thread (blockPowers grows while it is fed).
class LoudnessMeter
{
public:
    // Transposed direct form II; coefficients already divided by a0.
    struct Biquad
    {
        double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0, z1 = 0.0, z2 = 0.0;

        double process (double x) noexcept
        {
            const double y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };

    LoudnessMeter() = default;

    // Designs the filters for this rate and clears all state. A rate that is not finite or not
    // above twice the shelf's corner (about 3364 Hz) leaves the meter inert: it measures nothing.
    void prepare (double sampleRate, int numChannels);

    // channels[k][i] for k < the prepared channel count, i < numSamples.
    void process (const float* const* channels, int numSamples);

    // LUFS; -200 when no block passes the gates.
    double getIntegratedLoudness() const;

    // 20·log10 of the largest absolute sample; -200 when that is 0.
    double getPeakDbfs() const;

    // The first channel's filters, for checking the design against published coefficients.
    const Biquad* getShelfFilter() const { return shelfFilters.empty() ? nullptr : &shelfFilters[0]; }
    const Biquad* getHighPassFilter() const { return highPassFilters.empty() ? nullptr : &highPassFilters[0]; }

    static constexpr double kNoLoudness = -200.0;

private:
    void finishHop();

    double sampleRate = 0.0;
    int numChannels = 0;
    std::vector<Biquad> shelfFilters;
    std::vector<Biquad> highPassFilters;
    int blockSize = 0;
    int hopSize = 0;
    int hopCount = 0;
    double hopEnergy = 0.0;
    std::vector<double> recentHops;
    std::vector<double> blockPowers;
    double peak = 0.0;
};
