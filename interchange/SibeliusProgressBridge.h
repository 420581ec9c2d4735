#pragma once
#include "render/ProgressBridge.h"
#include <condition_variable>
#include <memory>
#include <mutex>

namespace Steinberg
{
class FUnknown;
}

// Shows render progress through the host's VST3 progress interface, which it finds on the
// component handler the host hands over. Host calls are made without holding progressLock:
// a host may answer on its own UI thread, which may be waiting for this lock. They are still
// made one at a time and in order: a caller that finds another caller's host call in flight
// leaves what it asks for in the bridge and returns, and the caller whose call was in flight
// carries it out as soon as that call returns. So the host sees every task it was given end
// with finish, and nothing of a task after its finish.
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

    // The caller has taken the turn: makes the host calls that bring the host to what the
    // callers asked for, on the interface given and then on any handed over since, then gives
    // the turn back.
    void carryOut (std::shared_ptr<HostProgress> host);
    void giveTurnBack(); // with progressLock held

    std::mutex progressLock;
    std::condition_variable turnFree;
    std::shared_ptr<HostProgress> hostProgress;
    // One caller at a time makes host calls, whichever interface they go to: the turn outlives
    // a hand-over, so a host handing over the same interface again never sees two calls at once.
    bool turnTaken = false;
    // The task the callers asked for last: its title, a serial that every new task advances,
    // whether it is still to run, and the value not yet sent.
    juce::String activeTitle;
    juce::uint64 taskSerial = 0;
    bool taskActive = false;
    bool valuePending = false;
    double pendingValue = 0.0;
    // Advanced by every hand-over and shutdown, so that a hand-over whose query ran outside the
    // lock can tell whether a later one has overtaken it.
    juce::uint64 generation = 0;

    JUCE_DECLARE_NON_COPYABLE (SibeliusProgressBridge)
};
