/*
 * Installs itself as JUCE's current logger for as long as it exists and keeps every message in a
 * mutex-guarded StringArray, so tests can inspect lines logged from any thread. The query methods
 * work on a copy taken under the lock. logMessage appends and then wakes the condition variable,
 * which waitFor sleeps on until a matching line appears or the timeout passes. The destructor sets
 * the current logger to null rather than restoring an earlier one.
 */
#pragma once
#include <juce_core/juce_core.h>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace sorvel::test
{
// Collects every log line while it is the current logger; lines may come from any thread.
class CapturingLogger : public juce::Logger
{
public:
    CapturingLogger() { juce::Logger::setCurrentLogger (this); }
    ~CapturingLogger() override { juce::Logger::setCurrentLogger (nullptr); }

    juce::StringArray lines() const
    {
        std::lock_guard<std::mutex> g (lock);
        return captured;
    }

    int count (const juce::String& fragment) const
    {
        int n = 0;
        for (auto& l : lines())
            n += l.contains (fragment) ? 1 : 0;
        return n;
    }

    bool anyContains (const juce::String& fragment) const { return count (fragment) > 0; }

    // Waits until a line containing fragment has been logged.
    bool waitFor (const juce::String& fragment, int timeoutMs = 5000) const
    {
        std::unique_lock<std::mutex> g (lock);
        return changed.wait_for (g, std::chrono::milliseconds (timeoutMs), [&] {
            for (auto& l : captured)
                if (l.contains (fragment))
                    return true;
            return false;
        });
    }

protected:
    void logMessage (const juce::String& message) override
    {
        {
            std::lock_guard<std::mutex> g (lock);
            captured.add (message);
        }
        // Notifying after the lock is released lets a woken waitFor take the lock at once to
        // rescan the lines.
        changed.notify_all();
    }

private:
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    juce::StringArray captured;
};

// Reads the bytes as UTF-8, so literals with multibyte escapes such as a dash match the logged
// text.
inline juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }
} // namespace sorvel::test
