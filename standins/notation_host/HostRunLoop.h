#pragma once
#include "pluginterfaces/gui/iplugview.h"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace notation_host
{
// The host's main-thread event loop as the plug-in sees it: file descriptors and timers that
// the plug-in registers are served only while the main thread pumps, exactly as in a real
// host, so that the plug-in's message thread is this thread.
class HostRunLoop final : public Steinberg::Linux::IRunLoop
{
public:
    using EventHandler = Steinberg::Linux::IEventHandler;
    using TimerHandler = Steinberg::Linux::ITimerHandler;

    Steinberg::tresult PLUGIN_API registerEventHandler (EventHandler* handler,
                                                        Steinberg::Linux::FileDescriptor fd) override;
    Steinberg::tresult PLUGIN_API unregisterEventHandler (EventHandler* handler) override;
    Steinberg::tresult PLUGIN_API registerTimer (TimerHandler* handler,
                                                 Steinberg::Linux::TimerInterval milliseconds) override;
    Steinberg::tresult PLUGIN_API unregisterTimer (TimerHandler* handler) override;

    // Owned by the host for the whole run; counted references are kept only for bookkeeping.
    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return ++refs; }
    Steinberg::uint32 PLUGIN_API release() override { return --refs; }

    // Waits at most maxWaitMs for one round of ready descriptors and due timers and serves it.
    void pumpOnce (int maxWaitMs);
    // Serves the loop for the given time.
    void pumpFor (int milliseconds);

    struct Counters
    {
        int fdCallbacks = 0, timerCallbacks = 0;
        int maxFdHandlers = 0, maxTimers = 0;
        int fdHandlers = 0, timers = 0;
        int registrationsOffMainThread = 0;
    };
    Counters counters() const;

    // The longest single descriptor or timer callback since the last call, in milliseconds:
    // how long the plug-in held the host's main thread in one go.
    double takeLongestCallbackMs();

private:
    using Clock = std::chrono::steady_clock;
    struct FdEntry { EventHandler* handler; int fd; };
    struct TimerEntry { TimerHandler* handler; std::uint64_t intervalMs; Clock::time_point due; };

    void noteRegistrationThread();
    void noteCallbackTime (Clock::time_point started);

    mutable std::mutex lock;
    std::vector<FdEntry> fds;
    std::vector<TimerEntry> timerList;
    Counters stats;
    double longestCallbackMs = 0.0;
    std::atomic<Steinberg::uint32> refs { 1 };
};
} // namespace notation_host
