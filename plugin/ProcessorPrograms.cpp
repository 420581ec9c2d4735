#include "plugin/PluginProcessor.h"

// Host programs choose the voice; until that exists the program calls give JUCE's neutral
// answers over the 128 programs the host sees.
int SorvelAudioProcessor::getNumPrograms() { return 128; }
int SorvelAudioProcessor::getCurrentProgram() { return 0; }
void SorvelAudioProcessor::setCurrentProgram (int) {}
const juce::String SorvelAudioProcessor::getProgramName (int) { return {}; }
void SorvelAudioProcessor::changeProgramName (int, const juce::String&) {}

juce::Array<VoiceInfo> SorvelAudioProcessor::getVoices() const
{
    // Only the cached list until the voice list is fetched from the server.
    const juce::ScopedLock lock (voicesLock);
    return cachedVoices;
}

void SorvelAudioProcessor::applyPendingProgramChange()
{
    // Program changes stay pending until they can be mapped to voices.
}

void SorvelAudioProcessor::armDefaultVoiceSeed()
{
    // No default voice is chosen for a track name yet.
}

void SorvelAudioProcessor::setSelectedTrackAndVoice (const juce::String& track, const juce::String& voice)
{
    // The selection only; the host is not yet told that the program changed.
    trackName = track;
    voiceId = voice;
    updateFileWatchFromSelection();
}
