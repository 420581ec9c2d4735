#pragma once
#include <juce_core/juce_core.h>

namespace sorvel::test
{
// Installs itself as the current logger for its lifetime and keeps every line written.
class LogCapture : public juce::Logger
{
public:
    LogCapture() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~LogCapture() override { juce::Logger::setCurrentLogger (previous); }

    juce::StringArray lines;

protected:
    void logMessage (const juce::String& message) override { lines.add (message); }

private:
    juce::Logger* previous;
};
} // namespace sorvel::test
