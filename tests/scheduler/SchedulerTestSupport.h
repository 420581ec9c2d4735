#pragma once
// Shared by the scheduler tests and benchmark: score content texts, a recording progress bridge,
// a logger with a hook and an audio-thread stand-in that pins sets as the audio callback does.
#include <juce_core/juce_core.h>
#include "render/ChunkPlaybackSet.h"
#include "render/ProgressBridge.h"
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvel::test
{
struct Phrase
{
    double start;
    int notes;                 // notes of 0.25 s each, back to back
    juce::String lyric = "la";
};

// Score content in the documented form: "notes", "version" "1.1" and an energy envelope.
inline juce::String scoreContent (const std::vector<Phrase>& phrases, bool withEnvelope = true)
{
    juce::Array<juce::var> notes;
    double last = 0.0;
    int phraseIndex = 0;
    for (const auto& p : phrases)
        for (int i = 0, first = phraseIndex++; i < p.notes; ++i)
        {
            auto* n = new juce::DynamicObject();
            n->setProperty ("start_time", p.start + 0.25 * i);
            n->setProperty ("end_time", p.start + 0.25 * (i + 1));
            // Each phrase sings its own pitches, so that no two chunks share their content.
            n->setProperty ("pitch", 48 + first + (i % 5));
            n->setProperty ("lyric", p.lyric);
            notes.add (juce::var (n));
            last = juce::jmax (last, p.start + 0.25 * (i + 1));
        }

    auto* root = new juce::DynamicObject();
    root->setProperty ("notes", notes);
    root->setProperty ("version", "1.1");
    auto* params = new juce::DynamicObject();
    if (withEnvelope)
    {
        juce::Array<juce::var> values;
        for (double t = 0.0; t <= last + 0.05; t += 0.05)
            values.add (1.0);
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("start_time", 0.0);
        entry->setProperty ("hop_time", 0.05);
        entry->setProperty ("values", values);
        auto* energy = new juce::DynamicObject();
        energy->setProperty ("envelope", juce::Array<juce::var> { juce::var (entry) });
        params->setProperty ("energy", juce::var (energy));
    }
    root->setProperty ("piece_params", juce::var (params));
    return juce::JSON::toString (juce::var (root));
}

// Phrases of `notesEach` notes every `spacing` seconds from 0.
inline juce::String evenlySpacedContent (int count, double spacing, int notesEach = 2)
{
    std::vector<Phrase> p;
    for (int i = 0; i < count; ++i)
        p.push_back ({ spacing * i, notesEach });
    return scoreContent (p);
}

class RecordingBridge final : public ProgressBridge
{
public:
    struct Event
    {
        juce::String kind, title;
        float progress = 0.0f;
    };

    void sendProgress (const juce::String& title, float progress) override { add ({ "send", title, progress }); }
    void dismissProgress (const juce::String& title) override { add ({ "dismiss", title, 0.0f }); }
    void shutdown() override { add ({ "shutdown", {}, 0.0f }); }

    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> g (lock);
        return recorded;
    }

    std::vector<Event> eventsFor (const juce::String& title) const
    {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.title == title)
                out.push_back (e);
        return out;
    }

private:
    void add (Event e)
    {
        std::lock_guard<std::mutex> g (lock);
        recorded.push_back (std::move (e));
    }

    mutable std::mutex lock;
    std::vector<Event> recorded;
};

// Keeps every line; `hook` runs on the logging thread before the call returns, so a test can act
// at an exact point of the render thread's work.
class HookedLogger final : public juce::Logger
{
public:
    HookedLogger() { juce::Logger::setCurrentLogger (this); }
    ~HookedLogger() override { juce::Logger::setCurrentLogger (nullptr); }

    std::function<void (const juce::String&)> hook;

    juce::StringArray lines() const
    {
        std::lock_guard<std::mutex> g (lock);
        return captured;
    }

    juce::StringArray linesStartingWith (const juce::String& prefix) const
    {
        juce::StringArray out;
        for (auto& l : lines())
            if (l.startsWith (prefix))
                out.add (l);
        return out;
    }

    int count (const juce::String& prefix) const { return linesStartingWith (prefix).size(); }

protected:
    void logMessage (const juce::String& message) override
    {
        {
            std::lock_guard<std::mutex> g (lock);
            captured.add (message);
        }
        if (hook)
            hook (message);
    }

private:
    mutable std::mutex lock;
    juce::StringArray captured;
};

// Plays the published set the way the audio callback does: pin, read the ready slots, unpin.
class AudioThreadStandIn
{
public:
    AudioThreadStandIn (sorvel::PlaybackSetPointer& active, sorvel::PlaybackSetPointer& inUse)
        : activeSet (active), inUseSet (inUse), thread ([this] { run(); }) {}

    ~AudioThreadStandIn() { stop(); }

    void stop()
    {
        quit = true;
        if (thread.joinable())
            thread.join();
    }

    // Largest ready-slot count seen in one block, and the slot counts of the sets seen.
    int maxReady() const { return maxReadySeen.load(); }
    bool sawSetWithSlots (size_t n) const
    {
        std::lock_guard<std::mutex> g (lock);
        for (auto s : slotCounts)
            if (s == n)
                return true;
        return false;
    }

private:
    void run()
    {
        while (! quit.load())
        {
            size_t seenSlots = (size_t) -1;
            {
                sorvel::ScopedPlaybackSetPin pin (activeSet, inUseSet);
                if (auto* set = pin.get())
                {
                    int ready = 0;
                    float sum = set->gain.load (std::memory_order_relaxed);
                    for (auto& slot : set->slots)
                        if (slot.isReady())
                        {
                            ++ready;
                            for (int ch = 0; ch < slot.audio.getNumChannels(); ++ch)
                                for (int i = 0; i < slot.audio.getNumSamples(); i += 997)
                                    sum += slot.audio.getSample (ch, i);
                        }
                    sink = sum;
                    if (ready > maxReadySeen.load())
                        maxReadySeen = ready;
                    seenSlots = set->slots.size();
                }
            }
            if (seenSlots != (size_t) -1)
                noteSlots (seenSlots);
            // One block of a 256-sample buffer at 44.1 kHz, roughly.
            std::this_thread::sleep_for (std::chrono::microseconds (5800));
        }
    }

    void noteSlots (size_t n)
    {
        if (n == lastSeen)
            return;
        lastSeen = n;
        std::lock_guard<std::mutex> g (lock); // test bookkeeping only, off the real audio path
        slotCounts.push_back (n);
    }

    sorvel::PlaybackSetPointer& activeSet;
    sorvel::PlaybackSetPointer& inUseSet;
    std::atomic<bool> quit { false };
    std::atomic<int> maxReadySeen { 0 };
    volatile float sink = 0.0f;
    size_t lastSeen = (size_t) -1;
    mutable std::mutex lock;
    std::vector<size_t> slotCounts;
    std::thread thread;
};

// Bounded polling for a condition another thread or process brings about; the default deadline
// is for a loaded machine.
inline bool waitUntil (const std::function<bool()>& pred, int timeoutMs = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! pred())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}
} // namespace sorvel::test
