#pragma once
#include <juce_events/juce_events.h>
#include <functional>

namespace sorvel::test
{
// Runs the JUCE message loop on the calling (message) thread until pred() holds or the
// time is up; returns pred()'s last value. The default deadline is for a loaded machine: it
// costs time only when the wait fails.
inline bool runMessageLoopUntil (const std::function<bool()>& pred, int timeoutMs = 30000)
{
    const auto start = juce::Time::getMillisecondCounter();
    while (! pred())
    {
        if (juce::Time::getMillisecondCounter() - start >= (juce::uint32) timeoutMs)
            return pred();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

inline void runMessageLoopFor (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}
} // namespace sorvel::test
