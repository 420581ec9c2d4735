#pragma once
#include <juce_core/juce_core.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace sorvel::test
{
// Collects every log line while it is the current logger (lines may come from any thread);
// the logger that was current before is restored at destruction.
class CapturingLogger : public juce::Logger
{
public:
    CapturingLogger() : previous (juce::Logger::getCurrentLogger()), installed (true) { juce::Logger::setCurrentLogger (this); }
    ~CapturingLogger() override
    {
        if (installed)
            juce::Logger::setCurrentLogger (previous);
        else if (slot.remove != nullptr)
            slot.remove (this);
    }

    // Not made the current logger: a subclass routes lines here some other way.
    struct NotInstalled {};
    explicit CapturingLogger (NotInstalled) : previous (nullptr), installed (false) {}

    // Installed and removed through a locked slot (the processor's sorvel::LogSlot) instead of
    // JUCE's plain pointer, for tests whose other threads log while the logger changes.
    struct Slot
    {
        void (*install) (juce::Logger*);
        void (*remove) (juce::Logger*);
    };
    explicit CapturingLogger (Slot s) : previous (nullptr), installed (false), slot (s) { slot.install (this); }

    std::vector<juce::String> lines() const
    {
        std::lock_guard<std::mutex> g (lock);
        return captured;
    }

    // Lines equal to line.
    int count (const juce::String& line) const
    {
        int n = 0;
        for (auto& l : lines())
            n += l == line ? 1 : 0;
        return n;
    }

    int countContaining (const juce::String& fragment) const
    {
        int n = 0;
        for (auto& l : lines())
            n += l.contains (fragment) ? 1 : 0;
        return n;
    }

    bool anyContains (const juce::String& fragment) const { return countContaining (fragment) > 0; }

    juce::String lastLine() const
    {
        std::lock_guard<std::mutex> g (lock);
        return captured.empty() ? juce::String() : captured.back();
    }

    std::vector<juce::String> linesStartingWith (const juce::String& prefix) const
    {
        std::vector<juce::String> out;
        for (auto& l : lines())
            if (l.startsWith (prefix))
                out.push_back (l);
        return out;
    }

    // Waits until a line containing fragment has been logged.
    bool waitFor (const juce::String& fragment, int timeoutMs = 30000) const { return waitForCount (fragment, 1, timeoutMs); }

    // Waits until `count` lines containing fragment have been logged.
    bool waitForCount (const juce::String& fragment, int count, int timeoutMs = 30000) const
    {
        std::unique_lock<std::mutex> g (lock);
        return changed.wait_for (g, std::chrono::milliseconds (timeoutMs), [&] {
            int n = 0;
            for (auto& l : captured)
                n += l.contains (fragment) ? 1 : 0;
            return n >= count;
        });
    }

    // Milliseconds from the first line containing `from` to the first containing `to`, as
    // the logging threads wrote them (a line's time is taken as it is logged, not as a waiting
    // test happens to see it); nothing while either is missing.
    std::optional<double> msBetween (const juce::String& from, const juce::String& to) const
    {
        std::lock_guard<std::mutex> g (lock);
        const auto firstWith = [this] (const juce::String& fragment) -> std::optional<Clock::time_point>
        {
            for (size_t i = 0; i < captured.size(); ++i)
                if (captured[i].contains (fragment))
                    return capturedAt[i];
            return std::nullopt;
        };
        const auto a = firstWith (from), b = firstWith (to);
        if (! a || ! b)
            return std::nullopt;
        return std::chrono::duration<double, std::milli> (*b - *a).count();
    }

protected:
    void logMessage (const juce::String& message) override
    {
        {
            std::lock_guard<std::mutex> g (lock);
            captured.push_back (message);
            capturedAt.push_back (Clock::now());
        }
        changed.notify_all();
    }

private:
    juce::Logger* previous;
    const bool installed;
    Slot slot { nullptr, nullptr };
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    using Clock = std::chrono::steady_clock;
    std::vector<juce::String> captured;
    std::vector<Clock::time_point> capturedAt;
};

inline juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }
} // namespace sorvel::test
