#pragma once
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

// Audio file readers and one whole-file buffer owned by the processor. The processor's reset paths
// empty the buffer; nothing in the system fills it yet. Message thread, except `sampleRate`, which
// prepareToPlay writes. No lock of its own.
class PlaybackManager
{
public:
    PlaybackManager();

    // Drops the whole-file audio (storage shrinks to the minimal block) and its sample rate.
    void clear();

    juce::AudioFormatManager formatManager;
    juce::AudioBuffer<float> buffer;
    double bufferSampleRate = 0.0;
    double sampleRate = 44100.0; // output rate

private:
    JUCE_DECLARE_NON_COPYABLE (PlaybackManager)
};
