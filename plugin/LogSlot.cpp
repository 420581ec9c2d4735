#include "plugin/LogSlot.h"
#include <iostream>

namespace sorvel
{
namespace
{
// juce::Logger::logMessage is protected; a using-declaration makes its pointer-to-member
// nameable, and a virtual call through it reaches the target's override.
struct LoggerAccess : juce::Logger
{
    using juce::Logger::logMessage;
};

class ForwardingLogger final : public juce::Logger
{
public:
    void logMessage (const juce::String& message) override
    {
        const juce::ScopedLock sl (lock);
        if (target != nullptr)
        {
            (target->*(&LoggerAccess::logMessage)) (message);
            return;
        }
        std::cerr << message << std::endl;
    }

    juce::CriticalSection lock;
    juce::Logger* target = nullptr;
};

ForwardingLogger& forwarder()
{
    // Never destroyed: a thread may still log while the library unloads.
    static auto* instance = []
    {
        auto* f = new ForwardingLogger();
        juce::Logger::setCurrentLogger (f);
        return f;
    }();
    return *instance;
}
// JUCE's slot is written once, while the library loads and before any thread of the system
// runs; afterwards it is only read.
[[maybe_unused]] const bool forwarderInstalledAtLoad = (forwarder(), true);
} // namespace

void LogSlot::install (juce::Logger* target)
{
    auto& f = forwarder();
    {
        const juce::ScopedLock sl (f.lock);
        f.target = target;
    }
    if (juce::Logger::getCurrentLogger() != &f)
        juce::Logger::setCurrentLogger (&f);
}

void LogSlot::clear()
{
    auto& f = forwarder();
    const juce::ScopedLock sl (f.lock);
    f.target = nullptr;
}

void LogSlot::clearIf (juce::Logger* target)
{
    auto& f = forwarder();
    const juce::ScopedLock sl (f.lock);
    if (f.target == target)
        f.target = nullptr;
}

juce::Logger* LogSlot::current()
{
    auto& f = forwarder();
    const juce::ScopedLock sl (f.lock);
    return f.target;
}
} // namespace sorvel
