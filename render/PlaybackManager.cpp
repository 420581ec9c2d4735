#include "render/PlaybackManager.h"

PlaybackManager::PlaybackManager()
{
    formatManager.registerBasicFormats();
}

void PlaybackManager::clear()
{
    buffer.setSize (0, 0);
    bufferSampleRate = 0.0;
}
