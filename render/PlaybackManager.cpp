/*
 * Sets up the format readers and empties the whole-file buffer under a lock.
 */
#include "render/PlaybackManager.h"

PlaybackManager::PlaybackManager()
{
    formatManager.registerBasicFormats();
}

void PlaybackManager::clear()
{
    const std::lock_guard<std::mutex> lock (clearLock);
    buffer.setSize (0, 0);
    bufferSampleRate = 0.0;
}
