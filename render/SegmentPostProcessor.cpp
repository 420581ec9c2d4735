#include "render/SegmentPostProcessor.h"

#include <cmath>

void SegmentPostProcessor::applyVolumeAndPan (juce::AudioBuffer<float>& buffer, float volume, float pan)
{
    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();

    if (numSamples < 1)
        return;

    // A NaN volume compares unequal and is applied like any other value.
    if (volume != 1.0f)
        for (int ch = 0; ch < numChannels; ++ch)
            buffer.applyGain (ch, 0, numSamples, volume); // leaves a cleared buffer untouched

    if (! (std::abs (pan) > 0.0001f) || numChannels < 2)
        return;

    const float p = juce::jlimit (-1.0f, 1.0f, pan);

    if (p > 0.0f)
        buffer.applyGain (0, 0, numSamples, 1.0f - p);
    else if (p < 0.0f)
        buffer.applyGain (1, 0, numSamples, 1.0f + p);
}

int SegmentPostProcessor::replaceNonFiniteSamples (juce::AudioBuffer<float>& buffer)
{
    if (buffer.hasBeenCleared())
        return 0;

    const int numSamples = buffer.getNumSamples();
    int replaced = 0;

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        // Read first, so that a clean buffer is not marked as written.
        const float* read = buffer.getReadPointer (ch);
        for (int i = 0; i < numSamples; ++i)
        {
            if (! std::isfinite (read[i]))
            {
                buffer.getWritePointer (ch)[i] = 0.0f;
                ++replaced;
            }
        }
    }

    return replaced;
}
