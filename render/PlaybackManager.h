#pragma once
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <mutex>

// Audio file readers and one whole-file buffer owned by the processor. The processor's reset paths
// empty the buffer; nothing in the system fills it yet. `sampleRate` is written by prepareToPlay.
// clear() runs on the message thread and on the auto-render thread (a render start), so it
// holds its own lock; the audio thread never touches the buffer.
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
    std::mutex clearLock;

    JUCE_DECLARE_NON_COPYABLE (PlaybackManager)
};
