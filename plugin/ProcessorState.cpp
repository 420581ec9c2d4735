#include "plugin/PluginProcessor.h"

// No saved state yet: nothing is written and a restore changes nothing.
void SorvelAudioProcessor::getStateInformation (juce::MemoryBlock&) {}
void SorvelAudioProcessor::setStateInformation (const void*, int) {}
