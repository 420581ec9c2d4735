/*
 * Linux IRunLoop for the host's main thread. Plug-in descriptor handlers and timers are stored
 * under one mutex and served only while the host calls pumpOnce or pumpFor. Each pump polls a
 * snapshot of the descriptors for no longer than the time to the next due timer. It then runs
 * ready handlers and due timers without the lock, checking again before each call that the
 * registration still stands. Registration counts, callback counts and the longest callback are
 * kept alongside for counters and takeLongestCallbackMs.
 */
#include "HostRunLoop.h"
#include <algorithm>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace Steinberg;

namespace notation_host
{
// True only on the process's initial thread, whose kernel thread id equals the process id.
static bool onMainThread() { return (pid_t) syscall (SYS_gettid) == getpid(); }

tresult PLUGIN_API HostRunLoop::queryInterface (const TUID iid, void** obj)
{
    if (FUnknownPrivate::iidEqual (iid, Linux::IRunLoop::iid) || FUnknownPrivate::iidEqual (iid, FUnknown::iid))
    {
        addRef();
        *obj = static_cast<Linux::IRunLoop*> (this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

// Called with the lock held. It counts registrations and removals made from any thread other than
// the process's initial thread.
void HostRunLoop::noteRegistrationThread()
{
    if (! onMainThread())
        ++stats.registrationsOffMainThread;
}

tresult PLUGIN_API HostRunLoop::registerEventHandler (EventHandler* handler, Linux::FileDescriptor fd)
{
    if (handler == nullptr || fd < 0)
        return kInvalidArgument;
    std::lock_guard<std::mutex> l (lock);
    noteRegistrationThread();
    // Registering the same handler and descriptor again succeeds without adding a second entry, so
    // that pair is served once.
    for (auto& e : fds)
        if (e.handler == handler && e.fd == fd)
            return kResultTrue;
    fds.push_back ({ handler, fd });
    stats.fdHandlers = (int) fds.size();
    stats.maxFdHandlers = std::max (stats.maxFdHandlers, stats.fdHandlers);
    return kResultTrue;
}

tresult PLUGIN_API HostRunLoop::unregisterEventHandler (EventHandler* handler)
{
    std::lock_guard<std::mutex> l (lock);
    noteRegistrationThread();
    // Removes every descriptor this handler registered.
    fds.erase (std::remove_if (fds.begin(), fds.end(), [handler] (const FdEntry& e) { return e.handler == handler; }),
               fds.end());
    stats.fdHandlers = (int) fds.size();
    return kResultTrue;
}

tresult PLUGIN_API HostRunLoop::registerTimer (TimerHandler* handler, Linux::TimerInterval milliseconds)
{
    // A zero interval is refused. The first call is due one interval after registration.
    if (handler == nullptr || milliseconds == 0)
        return kInvalidArgument;
    std::lock_guard<std::mutex> l (lock);
    noteRegistrationThread();
    timerList.push_back ({ handler, milliseconds, Clock::now() + std::chrono::milliseconds (milliseconds) });
    stats.timers = (int) timerList.size();
    stats.maxTimers = std::max (stats.maxTimers, stats.timers);
    return kResultTrue;
}

tresult PLUGIN_API HostRunLoop::unregisterTimer (TimerHandler* handler)
{
    std::lock_guard<std::mutex> l (lock);
    noteRegistrationThread();
    timerList.erase (std::remove_if (timerList.begin(), timerList.end(),
                                     [handler] (const TimerEntry& e) { return e.handler == handler; }),
                     timerList.end());
    stats.timers = (int) timerList.size();
    return kResultTrue;
}

// Returns a snapshot copy taken under the lock.
HostRunLoop::Counters HostRunLoop::counters() const
{
    std::lock_guard<std::mutex> l (lock);
    return stats;
}

// Reads and resets the value, so each call covers only the callbacks since the previous call.
double HostRunLoop::takeLongestCallbackMs()
{
    std::lock_guard<std::mutex> l (lock);
    const auto longest = longestCallbackMs;
    longestCallbackMs = 0.0;
    return longest;
}

void HostRunLoop::noteCallbackTime (Clock::time_point started)
{
    // The duration is measured before locking, so waiting for the lock is not counted.
    const auto ms = std::chrono::duration<double, std::milli> (Clock::now() - started).count();
    std::lock_guard<std::mutex> l (lock);
    longestCallbackMs = std::max (longestCallbackMs, ms);
}

void HostRunLoop::pumpOnce (int maxWaitMs)
{
    std::vector<pollfd> polled;
    // Negative waits become 0, and any timer due sooner shortens the wait. For example, maxWaitMs
    // 50 with a timer due in 12 ms waits 12 ms; an overdue timer gives 0.
    int timeoutMs = std::max (0, maxWaitMs);
    {
        std::lock_guard<std::mutex> l (lock);
        for (auto& e : fds)
            polled.push_back ({ e.fd, POLLIN, 0 });
        const auto now = Clock::now();
        for (auto& t : timerList)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (t.due - now).count();
            timeoutMs = std::min (timeoutMs, (int) std::max<long long> (0, left));
        }
    }

    // With no descriptors poll is skipped and the thread sleeps for the computed time instead, so
    // timers are still served close to their due time.
    const int ready = polled.empty() ? 0 : poll (polled.data(), (nfds_t) polled.size(), timeoutMs);
    if (polled.empty() && timeoutMs > 0)
        usleep ((useconds_t) timeoutMs * 1000);

    // A handler may unregister itself or others from inside a callback: each call is made only
    // while its registration still stands, and never under the lock.
    if (ready > 0)
    {
        for (auto& p : polled)
        {
            // Hang-up and error also reach the handler, so it can notice that a descriptor has
            // closed.
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            // Several handlers may share one descriptor, so all of them are copied out under the
            // lock.
            std::vector<EventHandler*> targets;
            {
                std::lock_guard<std::mutex> l (lock);
                for (auto& e : fds)
                    if (e.fd == p.fd)
                        targets.push_back (e.handler);
            }
            for (auto* h : targets)
            {
                bool stillThere = false;
                {
                    std::lock_guard<std::mutex> l (lock);
                    for (auto& e : fds)
                        stillThere = stillThere || (e.fd == p.fd && e.handler == h);
                    if (stillThere)
                        ++stats.fdCallbacks;
                }
                if (stillThere)
                {
                    const auto started = Clock::now();
                    h->onFDIsSet (p.fd);
                    noteCallbackTime (started);
                }
            }
        }
    }

    std::vector<TimerHandler*> dueTimers;
    {
        std::lock_guard<std::mutex> l (lock);
        const auto now = Clock::now();
        for (auto& t : timerList)
        {
            // A due timer is rescheduled from now rather than from its old due time. A timer
            // served late therefore fires once, not once for each missed interval.
            if (t.due <= now)
            {
                dueTimers.push_back (t.handler);
                t.due = now + std::chrono::milliseconds (t.intervalMs);
            }
        }
    }
    for (auto* h : dueTimers)
    {
        bool stillThere = false;
        {
            std::lock_guard<std::mutex> l (lock);
            for (auto& t : timerList)
                stillThere = stillThere || t.handler == h;
            if (stillThere)
                ++stats.timerCallbacks;
        }
        if (stillThere)
        {
            const auto started = Clock::now();
            h->onTimer();
            noteCallbackTime (started);
        }
    }
}

// Pumps in slices of at most 50 ms. The do-while serves at least once even for 0 ms. Example: 120
// ms runs pumps of 50, 50 and about 20 ms, until the end time passes.
void HostRunLoop::pumpFor (int milliseconds)
{
    const auto end = Clock::now() + std::chrono::milliseconds (std::max (0, milliseconds));
    do
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - Clock::now()).count();
        pumpOnce ((int) std::max<long long> (0, std::min<long long> (left, 50)));
    } while (Clock::now() < end);
}
} // namespace notation_host
