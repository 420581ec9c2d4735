#pragma once
#include "plugin/LogSlot.h"
#include <juce_core/juce_core.h>
#include <mutex>
#include <vector>

namespace sorvel::test
{
// Collects the log lines while it is the target of the process's logger slot. The processor's
// worker threads log at any time, so the capture goes through the slot's lock instead of
// re-pointing JUCE's unguarded logger pointer under them.
class SlotLog : public juce::Logger
{
public:
    SlotLog() { sorvel::LogSlot::install (this); }
    ~SlotLog() override { sorvel::LogSlot::clearIf (this); }

    std::vector<juce::String> lines() const
    {
        const std::lock_guard<std::mutex> g (lock);
        return captured;
    }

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

    std::vector<juce::String> linesStartingWith (const juce::String& prefix) const
    {
        std::vector<juce::String> out;
        for (auto& l : lines())
            if (l.startsWith (prefix))
                out.push_back (l);
        return out;
    }

protected:
    void logMessage (const juce::String& message) override
    {
        const std::lock_guard<std::mutex> g (lock);
        captured.push_back (message);
    }

private:
    mutable std::mutex lock;
    std::vector<juce::String> captured;
};
} // namespace sorvel::test
