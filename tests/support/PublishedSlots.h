#pragma once
#include "render/ChunkPlaybackSet.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/ProcessorTestAccess.h"
#include <utility>

namespace sorvel::test
{
// Slots of the published set and how many of them are ready, read as the audio thread does.
inline std::pair<int, int> publishedSlots (SorvelAudioProcessor& p)
{
    std::atomic<ChunkPlaybackSet*> inUse { nullptr };
    sorvel::ScopedPlaybackSetPin pin (SorvelProcessorTestAccess::activeSet (p), inUse);
    if (pin.get() == nullptr)
        return { 0, 0 };
    int ready = 0;
    for (auto& slot : pin.get()->slots)
        ready += slot.isReady() ? 1 : 0;
    return { (int) pin.get()->slots.size(), ready };
}

// Until the instance has published `slots` slots, all ready, and renders nothing more.
inline bool renderedAll (SorvelAudioProcessor& p, int slots, int timeoutMs = 30000)
{
    return runMessageLoopUntil ([&] {
        const auto s = publishedSlots (p);
        return s.first == slots && s.second == slots && ! SorvelProcessorTestAccess::scheduler (p).isRendering();
    }, timeoutMs);
}
} // namespace sorvel::test
