/*
 * Reports and clears the rendered-audio caches for the page. The stats add the WAV bytes in the
 * interchange folder to the size of the waveform cache. Clearing takes one of three scopes. "All"
 * runs on a detached worker and sends its result back on the message thread. "Instance" clears
 * this instance's render cache. "Session" goes through the local server coordinator. Each path
 * posts CacheCleared with the freed bytes and then fresh stats, and cacheClearInProgress lets only
 * one clear run at a time.
 */
#include "editor/CacheFolders.h"
#include "editor/JsonObject.h"
#include "editor/PluginEditor.h"

#include "plugin/DetachedWorkers.h"

#include <mutex>

void SorvelAudioProcessorEditor::sendCacheStats()
{
    const auto wavBytes = sorvel::interchangeWavBytes (processorRef.dataTransfer.getInterchangeFolder());
    const auto waveformsBytes = sorvel::computeFolderSize (sorvel::getWaveformsCacheFolder());
    post (sorvel::jsonObject ({ { "type", "CacheStats" },
                    { "bytes", wavBytes + waveformsBytes },
                    { "doricoWavBytes", wavBytes },
                    { "waveformsBytes", waveformsBytes } }));
}

void SorvelAudioProcessorEditor::clearCacheAsyncHeadless (CacheScope scope)
{
    // exchange sets the flag and returns its old value, so a request made while a clear runs is
    // dropped with no reply. The paths below reset the flag when they finish or when the worker
    // fails to start.
    if (cacheClearInProgress.exchange (true))
        return;

    if (scope == CacheScope::All)
    {
        // Both folders are resolved here: the worker reaches neither the editor nor the processor.
        const auto interchange = processorRef.dataTransfer.getInterchangeFolder();
        const auto waveforms = sorvel::getWaveformsCacheFolder();
        // The queued reply uses the weak reference to learn whether the editor closed while the
        // worker ran. In that case nothing is posted, and the flag goes away with the editor.
        juce::WeakReference<SorvelAudioProcessorEditor> weak (this);

        const bool started = sorvel::DetachedWorkers::start ([weak, interchange, waveforms]
        {
            const auto total = sorvel::clearAllCaches (interchange, waveforms).total();
            juce::MessageManager::callAsync ([weak, total]
            {
                auto* editor = weak.get();
                if (editor == nullptr)
                    return;
                LocalServerCoordinator::get().notifyCacheCleared (CacheScope::All, {});
                editor->cacheClearInProgress = false;
                editor->post (sorvel::jsonObject ({ { "type", "CacheCleared" }, { "freedBytes", total } }));
                editor->sendCacheStats();
            });
        });

        if (! started)
        {
            juce::Logger::writeToLog ("[Cache] Could not start the cache clearing worker");
            cacheClearInProgress = false;
        }
        return;
    }

    juce::int64 freed = 0;
    if (scope == CacheScope::Instance)
    {
        freed = processorRef.clearOwnRenderCache();
    }
    else
    {
        juce::String key;
        {
            const std::lock_guard<std::mutex> lock (processorRef.renderScoreKeyLock);
            key = processorRef.renderScoreKey;
        }
        // When no render key is recorded, a Sibelius host falls back to its current score's id and
        // any other host falls back to the fixed key "dorico".
        if (key.isEmpty())
            key = processorRef.hostKind == SorvelAudioProcessor::hostSibelius ? processorRef.currentScoreGuid()
                                                                                : juce::String ("dorico");
        freed = LocalServerCoordinator::get().notifyCacheCleared (CacheScope::Session, key);
    }

    cacheClearInProgress = false;
    post (sorvel::jsonObject ({ { "type", "CacheCleared" }, { "freedBytes", freed } }));
    sendCacheStats();
}
