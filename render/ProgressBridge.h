#pragma once
#include <juce_core/juce_core.h>

// How render progress reaches the host, whichever host that is. A task is identified by its
// title. Implementations take calls from any thread and never block the caller on the host.
class ProgressBridge
{
public:
    virtual ~ProgressBridge() = default;

    // progress runs from 0 to 1; 1 ends the task.
    virtual void sendProgress (const juce::String& title, float progress) = 0;
    virtual void dismissProgress (const juce::String& title) = 0;
    virtual void shutdown() = 0;
};
