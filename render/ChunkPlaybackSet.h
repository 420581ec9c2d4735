#pragma once
#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

// One chunk's audio. Written once by the render thread before `ready` is released; read by
// the audio thread and the loudness pass only after an acquire load of `ready`.
struct ChunkPlaybackSlot
{
    juce::AudioBuffer<float> audio;   // 2 channels at the file's own rate; empty until filled
    double timelineStart = 0.0;       // seconds: chunk offset + effective pst
    double sampleRate = 0.0;          // 0 until filled
    std::atomic<bool> ready { false };

    bool isReady() const noexcept { return ready.load (std::memory_order_acquire); }
};

// One render job's slots, shared by the render thread and the audio thread. The slot vector is
// sized at construction and never resized afterwards.
struct ChunkPlaybackSet
{
    ChunkPlaybackSet (size_t numSlots, juce::uint32 generationToUse, float initialGain)
        : slots (numSlots), generation (generationToUse), gain (initialGain) {}

    std::vector<ChunkPlaybackSlot> slots;
    const juce::uint32 generation;
    std::atomic<float> gain { 1.0f };  // linear track gain; written by the loudness pass

    JUCE_DECLARE_NON_COPYABLE (ChunkPlaybackSet)
};

// The hand-over protocol between the render thread (publishes, fills, frees) and the audio
// thread (pins and reads). Every access to the two shared pointers is sequentially consistent:
// the audio thread's re-read of the published pointer after publishing its pin, together with
// the render thread's single read of the pin while it sorts out the retired sets, is what keeps
// a set that a block uses from being freed during that block.
namespace sorvel
{
using PlaybackSetPointer = std::atomic<ChunkPlaybackSet*>;

// Publish (or, with null, drop): the set that was published is returned, owned by the caller,
// who must retire it.
inline ChunkPlaybackSet* exchangePlaybackSet (PlaybackSetPointer& activeSet, ChunkPlaybackSet* newSet) noexcept
{
    return activeSet.exchange (newSet, std::memory_order_seq_cst);
}

// Why a pin attempt gave what it gave: a set pinned, no set published (a pinned null), or the
// render thread republished on every attempt. A caller that treats "contention" like "no set"
// would let the guide synthesiser burst in for one block while a set exists.
enum class PinOutcome
{
    pinned,
    noSet,
    contention
};

// Audio thread, start of a block: up to 4 attempts of load - pin - re-load. Returns the pinned
// set, or null (no set published, or contention) with inUseSet cleared; `outcome`, when given,
// tells the two apart. No lock, no allocation.
ChunkPlaybackSet* pinPlaybackSet (PlaybackSetPointer& activeSet, PlaybackSetPointer& inUseSet,
                                  PinOutcome* outcome = nullptr) noexcept;

// Audio thread, end of a block, after the last access to the pinned set or its slots.
inline void unpinPlaybackSet (PlaybackSetPointer& inUseSet) noexcept
{
    inUseSet.store (nullptr, std::memory_order_seq_cst);
}

// Pins for one block and unpins on every way out of it.
class ScopedPlaybackSetPin
{
public:
    ScopedPlaybackSetPin (PlaybackSetPointer& activeSet, PlaybackSetPointer& inUse) noexcept
        : inUseSet (inUse), set (pinPlaybackSet (activeSet, inUse, &pinOutcome)) {}
    ~ScopedPlaybackSetPin() { unpinPlaybackSet (inUseSet); }

    ChunkPlaybackSet* get() const noexcept { return set; }
    PinOutcome outcome() const noexcept { return pinOutcome; }

private:
    PlaybackSetPointer& inUseSet;
    PinOutcome pinOutcome = PinOutcome::noSet;
    ChunkPlaybackSet* const set;
    JUCE_DECLARE_NON_COPYABLE (ScopedPlaybackSetPin)
};

// Render thread: the published set, when its generation is the given one; null otherwise.
// The result stays valid for the rest of the pass because only the render thread frees sets.
ChunkPlaybackSet* publishedSetOfGeneration (const PlaybackSetPointer& activeSet, juce::uint32 generation) noexcept;

// Render thread: fills one slot once. The slot's audio takes 2 channels of the decoded length
// (a mono file fills both), further channels are ignored; a decoded buffer without samples or
// a rate that is not positive leaves the slot silent but ready. False, touching nothing, when
// the index is out of range or the slot is already ready (the audio thread may be reading it).
bool fillPlaybackSlot (ChunkPlaybackSet& set, int slotIndex, double timelineStart,
                       const juce::AudioBuffer<float>& decoded, double decodedSampleRate);

// Sets retired by the render thread or a cancel, waiting until the audio thread no longer holds
// them. The lock guards the list only; it is never taken on the audio thread and not held while
// sets are freed.
class RetiredPlaybackSets
{
public:
    RetiredPlaybackSets() = default;
    // Frees what is left without looking at the pin: the audio thread no longer runs then.
    ~RetiredPlaybackSets();

    // Any thread. Takes ownership; null is ignored. True when a set was added (the caller then
    // wakes the render thread).
    bool retire (ChunkPlaybackSet* set);

    // Render thread, first step of each pass: reads inUseSet once under the lock, keeps the set
    // it names and frees every other one. Returns the number freed.
    int freeUnpinned (const PlaybackSetPointer& inUseSet);

    // Shutdown only. Returns the number freed.
    int freeAll();

    int size() const;

private:
    juce::CriticalSection pendingDeletionLock;
    std::vector<std::unique_ptr<ChunkPlaybackSet>> pendingDeletion;
    JUCE_DECLARE_NON_COPYABLE (RetiredPlaybackSets)
};
} // namespace sorvel
