#include "plugin/PluginProcessor.h"

void SorvelAudioProcessor::prepareToPlay (double, int)
{
    // Playback preparation comes with the audio callback.
}

void SorvelAudioProcessor::releaseResources() {}

void SorvelAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Silent until rendered playback and the guide synthesiser are wired into the callback.
    buffer.clear();
}
