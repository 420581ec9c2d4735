#pragma once
#include "render/ProgressBridge.h"
#include <memory>
#include <mutex>

namespace Steinberg
{
class FUnknown;
}

// Shows render progress through the host's VST3 progress interface, which it finds on the
// component handler the host hands over. Host calls are made without holding progressLock:
// a host may answer on its own UI thread, which may be waiting for this lock.
class SibeliusProgressBridge : public ProgressBridge
{
public:
    SibeliusProgressBridge();
    ~SibeliusProgressBridge() override;

    void sendProgress (const juce::String& title, float progress) override;
    void dismissProgress (const juce::String& title) override;
    void shutdown() override;

    // The host's component handler, or null when it is withdrawn.
    void setComponentHandler (Steinberg::FUnknown* handler);

private:
    struct HostProgress;

    std::mutex progressLock;
    std::shared_ptr<HostProgress> hostProgress;
    juce::String activeTitle;
    bool taskActive = false;
    // Advanced by every hand-over and shutdown, so that a host call that ran outside the lock
    // can tell whether its interface is still the current one.
    juce::uint64 generation = 0;

    JUCE_DECLARE_NON_COPYABLE (SibeliusProgressBridge)
};
