#pragma once
#include "render/LocalServerCoordinator.h"

#include <juce_core/juce_core.h>

namespace sorvel
{
// ~/Library/Caches/local-server/waveforms: where the render server keeps its audio.
juce::File getWaveformsCacheFolder();

// "all" and "session" in any letter case, untrimmed; anything else is this instance only.
CacheScope parseCacheScope (const juce::String& text);

// Bytes of the files under a folder, hidden files and "Thumbs.db" left out. Symbolic links
// are never followed: a link counts by its own size, so the walk cannot leave the folder
// or loop. 0 for a missing path or one that is not a folder.
juce::int64 computeFolderSize (const juce::File& folder);

// Bytes of the "*.wav" files (any letter case, any depth) under the interchange folder;
// 0 when the folder may not be measured (see isClearableInterchangeFolder).
juce::int64 interchangeWavBytes (const juce::File& interchangeFolder);

// Only folders that hold rendered audio may be measured and emptied: the canonical path is
// absolute, is neither "/" nor the home folder nor one of its ancestors, and is Dorico's
// fixed interchange folder or lies inside a folder named "PlaybackData". The reason is set
// when refused.
bool isClearableInterchangeFolder (const juce::File& folder, juce::String* reasonRefused = nullptr);

struct ClearAllResult
{
    juce::int64 interchangeBytes = 0;
    juce::int64 waveformBytes = 0;
    juce::int64 total() const noexcept { return interchangeBytes + waveformBytes; }
};

// Deletes the "*.wav" and "*.sorvel" files under the interchange folder (moving to the trash
// what cannot be deleted) and everything inside the waveform cache; counts only the bytes of
// files that are gone afterwards. Touches nothing but the file system: safe on a worker.
ClearAllResult clearAllCaches (const juce::File& interchangeFolder, const juce::File& waveformsFolder);
} // namespace sorvel
