#pragma once
// Helpers of the coordinator tests: a probe the test answers pass by pass, a capturing logger
// and a recording listener.
#include "render/LocalServerCoordinator.h"
#include "tests/support/MessageLoop.h"
#include <juce_events/juce_events.h>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace sorvel::test
{
inline LocalServerHealth upHealth (const juce::String& version = "3.1.0")
{
    LocalServerHealth h;
    h.reachable = true;
    h.version = version;
    return h;
}

inline LocalServerHealth failedHealth() { return {}; }

// Stands in for the "/health" probe: each call blocks until the test hands it a result, so the
// poll loop advances exactly one pass per result. A call returns unreachable once its thread
// is asked to exit. Also records the naps the loop took before each probe.
class ScriptedProbe
{
public:
    LocalServerCoordinator::PollHooks hooks()
    {
        LocalServerCoordinator::PollHooks h;
        h.probe = [this] (int timeoutMs) { return probe (timeoutMs); };
        h.nap = [this] (int ms)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            napMsSinceProbe += ms;
        };
        return h;
    }

    // Answers the probe that the poll thread is waiting in and returns once the thread is
    // waiting in the next one, i.e. after the whole pass (log lines, posting, wait) ran.
    bool pass (const LocalServerHealth& result, int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> lock (mutex);
        if (! cv.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return inProbe > 0; }))
            return false;
        const int before = requests;
        results.push_back (result);
        cv.notify_all();
        return cv.wait_for (lock, std::chrono::milliseconds (timeoutMs),
                            [this, before] { return requests > before && inProbe > 0; });
    }

    bool waitUntilWaiting (int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> lock (mutex);
        return cv.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return inProbe > 0; });
    }

    int requestCount() const { const std::lock_guard<std::mutex> lock (mutex); return requests; }
    int threadsInProbe() const { const std::lock_guard<std::mutex> lock (mutex); return inProbe; }
    int mostThreadsInProbe() const { const std::lock_guard<std::mutex> lock (mutex); return maxInProbe; }
    int timeoutSeen() const { const std::lock_guard<std::mutex> lock (mutex); return lastTimeoutMs; }

    // Nap time before each probe after the first, in order.
    std::vector<int> napsBeforeProbes() const { const std::lock_guard<std::mutex> lock (mutex); return naps; }

private:
    LocalServerHealth probe (int timeoutMs)
    {
        std::unique_lock<std::mutex> lock (mutex);
        if (requests > 0)
            naps.push_back (napMsSinceProbe);
        napMsSinceProbe = 0;
        lastTimeoutMs = timeoutMs;
        ++requests;
        ++inProbe;
        maxInProbe = std::max (maxInProbe, inProbe);
        cv.notify_all();

        LocalServerHealth result;
        for (;;)
        {
            if (! results.empty())
            {
                result = results.front();
                results.pop_front();
                break;
            }
            if (juce::Thread::currentThreadShouldExit())
                break;
            cv.wait_for (lock, std::chrono::milliseconds (2));
        }
        --inProbe;
        cv.notify_all();
        return result;
    }

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<LocalServerHealth> results;
    std::vector<int> naps;
    int napMsSinceProbe = 0;
    int requests = 0;
    int inProbe = 0;
    int maxInProbe = 0;
    int lastTimeoutMs = 0;
};

// Installs itself as the current logger for its lifetime and keeps every line.
class CapturingLogger final : public juce::Logger
{
public:
    CapturingLogger() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~CapturingLogger() override { juce::Logger::setCurrentLogger (previous); }

    juce::StringArray linesWithPrefix (const juce::String& prefix) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        juce::StringArray out;
        for (const auto& l : lines)
            if (l.startsWith (prefix))
                out.add (l);
        return out;
    }

    juce::StringArray coordinatorLines() const { return linesWithPrefix ("[Coordinator]"); }

    void clear() { const std::lock_guard<std::mutex> lock (mutex); lines.clear(); }

protected:
    void logMessage (const juce::String& message) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        lines.add (message);
    }

private:
    juce::Logger* previous;
    mutable std::mutex mutex;
    juce::StringArray lines;
};

// Records every call; all calls must come on the message thread.
class RecordingListener : public LocalServerCoordinator::Listener
{
public:
    struct Language { juce::String scoreId, language; bool userChosen; };
    struct Cache { CacheScope scope; juce::String scoreId; };

    void serverStateChanged (const ServerStateSnapshot& s) override
    {
        note();
        states.push_back (s);
        if (onState) onState();
    }

    void languageChanged (const juce::String& scoreId, const juce::String& language, bool userChosen) override
    {
        note();
        languages.push_back ({ scoreId, language, userChosen });
        if (onLanguage) onLanguage();
    }

    juce::int64 cacheCleared (CacheScope scope, const juce::String& scoreId) override
    {
        note();
        caches.push_back ({ scope, scoreId });
        if (onCache) onCache();
        return freedBytes;
    }

    std::vector<ServerStateSnapshot> states;
    std::vector<Language> languages;
    std::vector<Cache> caches;
    juce::int64 freedBytes = 0;
    int callsOffMessageThread = 0;
    std::function<void()> onState, onLanguage, onCache;

private:
    void note()
    {
        if (! juce::MessageManager::existsAndIsCurrentThread())
            ++callsOffMessageThread;
    }
};

// Runs the message loop until every message posted before this call was delivered.
inline bool drainMessages (int timeoutMs = 30000)
{
    auto done = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([done] { done->store (true); });
    return runMessageLoopUntil ([done] { return done->load(); }, timeoutMs);
}
} // namespace sorvel::test
