/*
 * Passes playback sets between threads through two atomic pointers: activeSet holds the published
 * set, and inUseSet holds the set a reader has pinned. A reader pins by copying the active pointer
 * into inUseSet and then confirming it is still active. A replaced set is retired into a locked
 * list and freed only once it is no longer the pinned one. Each slot is filled once and then
 * marked ready with release ordering.
 */
#include "render/ChunkPlaybackSet.h"

namespace sorvel
{
ChunkPlaybackSet* pinPlaybackSet (PlaybackSetPointer& activeSet, PlaybackSetPointer& inUseSet,
                                  PinOutcome* outcome) noexcept
{
    // If activeSet changes between the load and the pin, try again. After four failures, unpin and
    // report contention.
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        auto* s = activeSet.load (std::memory_order_seq_cst);
        inUseSet.exchange (s, std::memory_order_seq_cst);
        // Loading again after the pin is stored confirms that s was still the published set once
        // the pin became visible.
        if (activeSet.load (std::memory_order_seq_cst) == s)
        {
            if (outcome != nullptr)
                *outcome = s != nullptr ? PinOutcome::pinned : PinOutcome::noSet;
            return s;
        }
    }

    inUseSet.store (nullptr, std::memory_order_seq_cst);
    if (outcome != nullptr)
        *outcome = PinOutcome::contention;
    return nullptr;
}

ChunkPlaybackSet* publishedSetOfGeneration (const PlaybackSetPointer& activeSet, juce::uint32 generation) noexcept
{
    auto* s = activeSet.load (std::memory_order_seq_cst);
    // Returns null unless the published set carries exactly this generation, so work meant for an
    // older generation finds nothing.
    return s != nullptr && s->generation == generation ? s : nullptr;
}

bool fillPlaybackSlot (ChunkPlaybackSet& set, int slotIndex, double timelineStart,
                       const juce::AudioBuffer<float>& decoded, double decodedSampleRate)
{
    if (slotIndex < 0 || (size_t) slotIndex >= set.slots.size())
        return false;

    auto& slot = set.slots[(size_t) slotIndex];
    // A ready slot is never refilled, and the call returns false.
    if (slot.isReady())
        return false;

    slot.timelineStart = timelineStart;

    const int length = decoded.getNumSamples();
    // Without usable audio the slot is still marked ready, with only its start time changed.
    if (decodedSampleRate > 0.0 && length > 0 && decoded.getNumChannels() > 0)
    {
        // setSize keeps the storage when channel count and length already match.
        slot.audio.setSize (2, length, false, false, false);
        slot.audio.copyFrom (0, 0, decoded, 0, 0, length);
        // A mono source is copied into both channels.
        slot.audio.copyFrom (1, 0, decoded, decoded.getNumChannels() > 1 ? 1 : 0, 0, length);
        slot.sampleRate = decodedSampleRate;
    }

    // Stored last, with release ordering, so that a thread that observes ready through an acquire
    // load also sees the audio and start time written above.
    slot.ready.store (true, std::memory_order_release);
    return true;
}

RetiredPlaybackSets::~RetiredPlaybackSets()
{
    // Frees every retired set, pinned or not.
    freeAll();
}

bool RetiredPlaybackSets::retire (ChunkPlaybackSet* set)
{
    if (set == nullptr)
        return false;

    const juce::ScopedLock sl (pendingDeletionLock);
    pendingDeletion.emplace_back (set);
    return true;
}

int RetiredPlaybackSets::freeUnpinned (const PlaybackSetPointer& inUseSet)
{
    std::vector<std::unique_ptr<ChunkPlaybackSet>> toFree;
    {
        const juce::ScopedLock sl (pendingDeletionLock);
        if (pendingDeletion.empty())
            return 0;

        auto* pinned = inUseSet.load (std::memory_order_seq_cst);
        std::vector<std::unique_ptr<ChunkPlaybackSet>> kept;
        for (auto& s : pendingDeletion)
            (s.get() == pinned ? kept : toFree).push_back (std::move (s));
        pendingDeletion.swap (kept);
    }
    // The unpinned sets are destroyed when toFree goes out of scope, after the lock has been
    // released.
    return (int) toFree.size(); // freed here, outside the lock
}

int RetiredPlaybackSets::freeAll()
{
    std::vector<std::unique_ptr<ChunkPlaybackSet>> toFree;
    {
        const juce::ScopedLock sl (pendingDeletionLock);
        toFree.swap (pendingDeletion);
    }
    // The sets are destroyed when toFree goes out of scope, after the lock has been released.
    return (int) toFree.size();
}

int RetiredPlaybackSets::size() const
{
    const juce::ScopedLock sl (pendingDeletionLock);
    return (int) pendingDeletion.size();
}
} // namespace sorvel
