/*
 * Installs itself as the current juce::Logger for its lifetime and restores the previous logger
 * when destroyed. It stores every logged message under a mutex, so tests can read the lines while
 * other threads are still logging.
 */
#pragma once
#include <juce_core/juce_core.h>
#include <mutex>

// Collects juce::Logger lines while it exists.
class LogCapture : public juce::Logger
{
public:
    LogCapture() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~LogCapture() override { juce::Logger::setCurrentLogger (previous); }

    juce::StringArray lines() const
    {
        std::lock_guard<std::mutex> g (lock);
        return captured;
    }

protected:
    void logMessage (const juce::String& message) override
    {
        std::lock_guard<std::mutex> g (lock);
        captured.add (message);
    }

private:
    juce::Logger* previous;
    mutable std::mutex lock;
    juce::StringArray captured;
};
