// The audio callback in steady state allocates nothing and takes no lock except the guide
// synthesiser's own (uncontended: only the audio thread calls into it). This program counts
// heap allocations and interposes pthread_mutex_lock, on the calling thread only.
#include "tests/audio/AudioRig.h"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <pthread.h>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>

namespace
{
thread_local bool counting = false;
thread_local bool recording = false;
int allocations = 0, locks = 0, synthLocks = 0;
const void* synthLockAddresses[4] {};
int synthLockCount = 0;

void* allocate (std::size_t size)
{
    if (counting)
        ++allocations;
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    std::abort();
}

using LockFunction = int (*) (pthread_mutex_t*);
std::atomic<LockFunction> realLock { nullptr };

bool isSynthLock (const void* m)
{
    for (int i = 0; i < synthLockCount; ++i)
        if (synthLockAddresses[i] == m)
            return true;
    return false;
}
} // namespace

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return allocate (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return allocate (size); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }

extern "C" int pthread_mutex_lock (pthread_mutex_t* m)
{
    auto real = realLock.load (std::memory_order_acquire);
    if (real == nullptr)
    {
        real = reinterpret_cast<LockFunction> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
        realLock.store (real, std::memory_order_release);
    }
    if (recording && synthLockCount < 4 && ! isSynthLock (m))
        synthLockAddresses[synthLockCount++] = m;
    else if (counting)
        ++(isSynthLock (m) ? synthLocks : locks);
    return real (m);
}

using namespace sorvel::test;
using P = SorvelAudioProcessor;

namespace
{
struct Counts
{
    int allocations = 0, locks = 0, synthLocks = 0;
};

// One block, counted; the MIDI and the play head are the host's business, outside the count.
Counts countedBlock (AudioRig& rig)
{
    allocations = locks = synthLocks = 0;
    counting = true;
    rig.p().processBlock (rig.out, rig.midi);
    counting = false;
    rig.midi.clear();
    if (rig.head.playing)
        rig.at (rig.position() + rig.block, true);
    return { allocations, locks, synthLocks };
}

// The guide synthesiser's own locks (its voice lock and, once a ninth note steals a voice, its
// steal lock), found by calling into it while recording.
void learnSynthLocks (AudioRig& rig)
{
    synthLockCount = 0;
    auto& synth = Access::synth (rig.p()).synthesiser;
    recording = true;
    for (int i = 0; i <= SimpleSynth::kNumVoices; ++i)
        synth.noteOn (1, 60 + i, 0.5f);
    synth.allNotesOff (0, false);
    recording = false;
}

// 100 slots of 2 s each, one every 0.2 s, so about 10 overlap any place; every other slot at
// 48 kHz, which a 44.1 kHz host interpolates.
ChunkPlaybackSet* hundredSlots()
{
    std::vector<SlotSpec> specs;
    for (int i = 0; i < 100; ++i)
    {
        const double rate = i % 2 == 0 ? 44100.0 : 48000.0;
        specs.push_back ({ 0.2 * i, rate, slotAudio (2, (int) (2.0 * rate), [] (int, int j) { return 0.1f * std::sin (0.01f * (float) j); }) });
    }
    return makeSet (std::move (specs), 0.7f);
}

void addNotes (AudioRig& rig, int first, int count)
{
    for (int i = 0; i < count; ++i)
        rig.noteOn (first + i, 0.7f, 3 * i);
}
} // namespace

TEST (RealtimeCounters, SeeAllocationsAndLocks)
{
    counting = true;
    allocations = locks = 0;
    auto* v = new std::vector<int> (10);
    std::mutex m;
    m.lock();
    m.unlock();
    juce::CriticalSection cs;
    cs.enter();
    cs.exit();
    counting = false;
    delete v;
    EXPECT_GE (allocations, 2);
    EXPECT_EQ (2, locks);
}

TEST (RealtimeAudio, SteadyStateAllocatesNothingAndLocksOnlyTheSynthesiser)
{
    for (auto kind : { P::hostDorico, P::hostSibelius })
    {
        AudioRig rig (kind);
        learnSynthLocks (rig);
        ASSERT_EQ (2, synthLockCount);
        rig.publish (hundredSlots());
        Access::reverbMixPercent (rig.p()) = 30;
        rig.at (44100 * 5, false);

        // Stopped with the set pinned: eight voices of the guide synthesiser and the reverb.
        addNotes (rig, 60, 8);
        countedBlock (rig);
        int synthLocksSeen = 0;
        for (int b = 0; b < 20; ++b)
        {
            if (b == 5)
                addNotes (rig, 40, 3); // voice stealing
            if (b == 9)
                rig.noteOff (61, 7);
            const auto c = countedBlock (rig);
            EXPECT_EQ (0, c.allocations) << "stopped block " << b;
            EXPECT_EQ (0, c.locks) << "stopped block " << b;
            synthLocksSeen += c.synthLocks;
        }
        EXPECT_GT (synthLocksSeen, 0);

        // Playing: the set's slots are mixed (copied and interpolated), the synthesiser falls
        // silent; stave id, program and Sibelius controllers arrive meanwhile.
        rig.at (44100 * 5, true);
        rig.noteOn (72);
        countedBlock (rig);
        for (int b = 0; b < 40; ++b)
        {
            if (b == 3)
            {
                rig.cc (117, 3);
                rig.cc (118, 5);
                rig.cc (119, 1);
                rig.cc (7, 90);
                rig.cc (10, 20);
                rig.cc (91, 60);
                rig.program (5);
            }
            if (b % 4 == 0)
                rig.noteOn (50 + b % 12, 0.5f, 100);
            const auto c = countedBlock (rig);
            EXPECT_EQ (0, c.allocations) << "playing block " << b;
            EXPECT_EQ (0, c.locks) << "playing block " << b;
        }
        EXPECT_EQ (389, Access::handshakeId (rig.p()));

        // Playing without a set: the synthesiser renders into its own buffer.
        rig.publish (nullptr);
        countedBlock (rig);
        for (int b = 0; b < 20; ++b)
        {
            if (b % 5 == 0)
                addNotes (rig, 64, 2);
            const auto c = countedBlock (rig);
            EXPECT_EQ (0, c.allocations) << "playing, no set, block " << b;
            EXPECT_EQ (0, c.locks) << "playing, no set, block " << b;
        }
        EXPECT_GT (rig.peak (0), 0.0f);
    }
}

TEST (RealtimeAudio, ALargerBlockThanAnnouncedGrowsTheBuffersOnce)
{
    AudioRig rig (P::hostDorico, 44100.0, 256);
    rig.publish (hundredSlots());
    rig.out.setSize (2, 1024);
    rig.at (44100, true);
    rig.noteOn (1);
    countedBlock (rig);
    for (int b = 0; b < 5; ++b)
    {
        const auto c = countedBlock (rig);
        EXPECT_EQ (0, c.allocations) << b;
        EXPECT_EQ (0, c.locks) << b;
    }
}
