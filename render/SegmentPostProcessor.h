#pragma once
#include <juce_audio_basics/juce_audio_basics.h>

// Per-chunk finishing steps shared by the render thread and the audio thread. Nothing here
// allocates or locks.
class SegmentPostProcessor
{
public:
    SegmentPostProcessor() = delete;

    // Volume, then a linear balance that only attenuates the side opposite the pan direction.
    static void applyVolumeAndPan (juce::AudioBuffer<float>& buffer, float volume, float pan);

    // Replaces every NaN or infinite sample with 0 and returns how many were replaced. Decoded
    // float files can carry such samples; left in, they make the segment's peak infinite and the
    // shaped audio NaN. Call it on the freshly decoded buffer, before the dynamics step.
    static int replaceNonFiniteSamples (juce::AudioBuffer<float>& buffer);
};
