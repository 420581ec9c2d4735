#include "plugin/PluginProcessor.h"

void SorvelAudioProcessor::serverStateChanged (const ServerStateSnapshot& snapshot)
{
    {
        const std::lock_guard<std::mutex> lock (serverSnapshotLock);
        serverSnapshot = snapshot;
    }
    sendChangeMessage();
}

void SorvelAudioProcessor::languageChanged (const juce::String&, const juce::String&, bool)
{
    // Not handled yet: taking over another instance's language comes with the render requests.
}

juce::int64 SorvelAudioProcessor::cacheCleared (CacheScope, const juce::String&)
{
    // Not handled yet: this instance has no rendered audio to drop before render requests exist.
    return 0;
}

void SorvelAudioProcessor::requestRender()
{
    // No render requests yet: the selected track is not rendered.
}

void SorvelAudioProcessor::scheduleAutoRender()
{
    // No automatic rendering yet.
}
