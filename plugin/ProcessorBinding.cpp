#include "plugin/PluginProcessor.h"

void SorvelAudioProcessor::handleAsyncUpdate()
{
    // Nothing is posted yet: the stave-binding handshake that uses this comes later.
}

void SorvelAudioProcessor::tryBindTrackFromHandshake()
{
    // No stave binding yet: the instance keeps the track it was given.
}

void SorvelAudioProcessor::updateFileWatchFromSelection()
{
    // The score watchers get their files with the stave binding.
}
