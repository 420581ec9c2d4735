/*
 * Probes the render server's health on its own thread while at least one listener is registered,
 * and turns the results into a snapshot with failure hysteresis. Each stored change gets the next
 * sequence number and is posted to the message thread with the id of the poll run that produced
 * it. The first addListener starts a run and the last removeListener ends it, both under
 * lifecycleMutex, and setting currentRun to 0 makes late deliveries from that run drop themselves.
 * listenersInCall and listenerCallEnded let a removal from another thread wait out a call in
 * progress. The same listener list carries the score-language and cache-cleared broadcasts, which
 * belong to no run (run 0).
 */
#include "platform/ThreadName.h"
#include "render/LocalServerCoordinator.h"
#include "platform/ProcessTable.h"
#include <juce_events/juce_events.h>
#include <algorithm>

namespace
{
constexpr int kProbeTimeoutMs = 800;
constexpr int kHealthyIntervalMs = 4000;
constexpr int kRetryIntervalMs = 1500;
// The wait between passes is cut into naps of this length, so a 4000 ms healthy interval is 20
// naps and a stop request is checked between them.
constexpr int kNapMs = 200;
constexpr int kStopWaitMs = 3000;
// Failures in a row that a running but silent server process is given before it is declared Down.
constexpr int kFailuresWhileProcessAlive = 10;

const juce::String emDash (juce::CharPointer_UTF8 (" \xe2\x80\x94 "));

// Compares every field except sequence, so a pass that sees what is already stored neither bumps
// the sequence nor notifies.
bool sameState (const ServerStateSnapshot& a, const ServerStateSnapshot& b)
{
    return a.state == b.state
        && a.versionMismatch == b.versionMismatch
        && a.serverNewer == b.serverNewer
        && a.version == b.version
        && a.requiredVersion == b.requiredVersion
        && a.updateAvailable == b.updateAvailable
        && a.downloadUrl == b.downloadUrl;
}

// Splits at every "." keeping empty parts; an empty text has no parts.
juce::StringArray versionParts (const juce::String& text)
{
    juce::StringArray parts;
    if (text.isEmpty())
        return parts;
    // For example "3.1.0" gives "3", "1", "0", "3..1" gives "3", "", "1", and "3." gives "3", "".
    int start = 0;
    for (;;)
    {
        const int dot = text.indexOfChar (start, '.');
        if (dot < 0)
        {
            parts.add (text.substring (start));
            return parts;
        }
        parts.add (text.substring (start, dot));
        start = dot + 1;
    }
}

// False both on other threads and when no MessageManager exists.
bool onMessageThread()
{
    return juce::MessageManager::existsAndIsCurrentThread();
}
} // namespace

class LocalServerCoordinator::PollThreadImpl final : public juce::Thread
{
public:
    PollThreadImpl (LocalServerCoordinator& c, std::uint64_t runId)
        : juce::Thread ("SorvelHealthPoll"), owner (c), runTag (runId) {}

    // Waits without a timeout; the owner signals the thread and waits for it in stopPollThread
    // before destroying it.
    ~PollThreadImpl() override { stopThread (-1); }

    void run() override
    {
        sorvel::platform::nameCurrentThread (getThreadName());
        owner.pollLoop (*this);
    }

    LocalServerCoordinator& owner;
    const std::uint64_t runTag;   // tags this run's deliveries
};

LocalServerCoordinator& LocalServerCoordinator::get()
{
    // Function-local static: constructed on the first call, destroyed at static destruction.
    static LocalServerCoordinator instance;
    return instance;
}

LocalServerCoordinator::LocalServerCoordinator()
    : lifetime (std::make_shared<LocalServerCoordinator*> (this))
{
}

LocalServerCoordinator::~LocalServerCoordinator()
{
    // Dropping the last strong reference first makes any delivery already posted find nothing when
    // it runs; the poll thread is stopped before api goes, because pollLoop uses api.
    lifetime.reset();
    const std::lock_guard<std::mutex> lock (lifecycleMutex);
    stopPollThread();
    api.reset();
}

void LocalServerCoordinator::setPollHooksForTesting (PollHooks newHooks)
{
    // The poll thread reads hooks without a lock, so they must be set while no poll thread runs.
    hooks = std::move (newHooks);
}

//==============================================================================
void LocalServerCoordinator::addListener (Listener* l)
{
    const std::lock_guard<std::mutex> lifecycle (lifecycleMutex);

    // Only the change from 0 to 1 listener starts a run; its id comes from ++lastRun, so it
    // differs from the previous run's id and from 0. Adding the same listener twice registers it
    // twice.
    std::uint64_t run = 0;
    {
        const std::lock_guard<std::mutex> lock (listenersMutex);
        listeners.push_back (l);
        if (listeners.size() == 1)
            run = currentRun = ++lastRun;
    }

    if (run != 0)
        startPollThread (run);
}

void LocalServerCoordinator::removeListener (Listener* l)
{
    {
        const std::lock_guard<std::mutex> lifecycle (lifecycleMutex);

        bool last = false;
        {
            const std::lock_guard<std::mutex> lock (listenersMutex);
            // Removes every registration of l, duplicates included.
            listeners.erase (std::remove (listeners.begin(), listeners.end(), l), listeners.end());
            if (listeners.empty() && currentRun != 0)
            {
                // From here on, snapshots this run posted are dropped on arrival.
                currentRun = 0;
                last = true;
            }
        }

        if (last)
        {
            // The thread is stopped before api is reset because each pass dereferences api.
            stopPollThread();
            api.reset();

            const std::lock_guard<std::mutex> lock (stateMutex);
            // Back to Initial with sequence 0, so the next run's first stored change is sequence 1
            // again.
            snapshot = ServerStateSnapshot();
            consecutiveFailures = 0;
        }
    }

    // On the message thread a call in progress is further down this stack and the delivery
    // loop skips `l` from now on; elsewhere, wait until a call to `l` has returned, so that
    // the caller may destroy it.
    if (! onMessageThread())
    {
        std::unique_lock<std::mutex> lock (listenersMutex);
        // forEachListener removes l from listenersInCall and calls notify_all after each call,
        // which ends this wait.
        listenerCallEnded.wait (lock, [this, l]
        {
            return std::find (listenersInCall.begin(), listenersInCall.end(), l) == listenersInCall.end();
        });
    }
}

void LocalServerCoordinator::startPollThread (std::uint64_t run)
{
    // Kept until the last listener leaves; created again for the next run.
    if (api == nullptr)
        api = std::make_unique<APICommunication> ("Dorico");

    // Guards against a previous thread still being present; normally there is none here.
    stopPollThread();
    pollThread = std::make_unique<PollThreadImpl> (*this, run);
    pollThread->startThread (juce::Thread::Priority::normal);
}

void LocalServerCoordinator::stopPollThread()
{
    if (pollThread == nullptr)
        return;

    pollThread->signalThreadShouldExit();
    // Wakes the thread from its current thread.wait nap at once; a nap hook is not woken this way.
    pollThread->notify();
    if (! pollThread->waitForThreadToExit (kStopWaitMs))
    {
        // Killing it would leave the client and the locks in an unknown state.
        juce::Logger::writeToLog ("[Coordinator] health poll thread still running after "
                                  + juce::String (kStopWaitMs) + " ms, waiting for it to end");
        pollThread->waitForThreadToExit (-1);
    }
    pollThread.reset();
}

ServerStateSnapshot LocalServerCoordinator::getSnapshot() const
{
    const std::lock_guard<std::mutex> lock (stateMutex);
    return snapshot;
}

//==============================================================================
bool LocalServerCoordinator::isServerVersionNewer (const juce::String& serverVersion)
{
    const auto server = versionParts (serverVersion.trim());
    const auto expected = versionParts (kExpectedServerVersion);
    // Missing parts count as 0, so a shorter version is compared as if padded with zeros; the
    // first differing part decides, equal versions give false.
    const int count = std::max (server.size(), expected.size());

    for (int i = 0; i < count; ++i)
    {
        const int a = i < server.size() ? sorvel::parseLeadingInt (server[i]) : 0;
        const int b = i < expected.size() ? sorvel::parseLeadingInt (expected[i]) : 0;
        if (a != b)
            return a > b;
    }
    return false;
}

void LocalServerCoordinator::pollLoop (PollThreadImpl& thread)
{
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        // Each run starts counting failures from zero.
        consecutiveFailures = 0;
    }

    enum class Line { none, up, down, suppressed, notYet };

    while (! thread.threadShouldExit())
    {
        if (api != nullptr)
        {
            const LocalServerHealth probe = hooks.probe ? hooks.probe (kProbeTimeoutMs)
                                                        : api->probeLocalServerHealth (kProbeTimeoutMs);
            const int active = activeRenders.load();

            // Only the poll thread writes consecutiveFailures while it runs.
            bool alive = false;
            // The process table is consulted only after a previous failure in a row, with no
            // render active and this probe failing, so a healthy server never costs a lookup.
            if (active <= 0 && ! probe.reachable && consecutiveFailures >= 1)
                alive = sorvel::platform::isRenderServerProcessRunning();

            Line line = Line::none;
            const char* reason = "";
            int n = 0;
            bool changed = false;
            ServerStateSnapshot next;
            {
                const std::lock_guard<std::mutex> lock (stateMutex);
                next = snapshot;
                const int previous = snapshot.state;

                if (probe.reachable)
                {
                    consecutiveFailures = 0;
                    next.state = (int) ServerState::Up;
                    next.version = probe.version;
                    const auto trimmed = probe.version.trim();
                    // An empty version counts as a mismatch, as does any text other than the
                    // expected one.
                    next.versionMismatch = ! (trimmed.isNotEmpty() && trimmed == kExpectedServerVersion);
                    next.serverNewer = next.versionMismatch && isServerVersionNewer (probe.version);
                    next.requiredVersion = probe.requiredVersion;
                    next.updateAvailable = probe.updateAvailable.value_or (false);
                    next.downloadUrl = probe.downloadUrl;
                    if (previous != (int) ServerState::Up)
                        line = Line::up;
                }
                else
                {
                    // Hysteresis, traced: failure 1 only logs "not yet"; with no render active and
                    // no server process, failure 2 declares Down; with the process alive, failures
                    // 2 to 9 are suppressed and failure 10 (old = 9) declares Down. Once Down,
                    // further failures log nothing.
                    const int old = consecutiveFailures;
                    n = consecutiveFailures = old + 1;

                    if (old == 0)
                        line = Line::notYet;
                    else if (previous == (int) ServerState::Down)
                        line = Line::none;
                    else if (active > 0)
                    {
                        line = Line::suppressed;
                        reason = "render active";
                    }
                    else if (alive && old < kFailuresWhileProcessAlive - 1)
                    {
                        line = Line::suppressed;
                        reason = "process alive";
                    }
                    else
                    {
                        next.state = (int) ServerState::Down;
                        line = Line::down;
                    }
                }

                // The sequence grows only when something other than the sequence changed.
                if (! sameState (next, snapshot))
                {
                    next.sequence = snapshot.sequence + 1;
                    snapshot = next;
                    changed = true;
                }
            }

            switch (line)
            {
                case Line::up:
                    juce::Logger::writeToLog ("[Coordinator] health Up  version=" + next.version);
                    break;
                case Line::down:
                    juce::Logger::writeToLog ("[Coordinator] health Down  (consecutive failures: " + juce::String (n) + ")");
                    break;
                case Line::suppressed:
                    juce::Logger::writeToLog ("[Coordinator] health failure " + juce::String (n) + emDash
                                              + "suppressing Down (" + reason + ")");
                    break;
                case Line::notYet:
                    juce::Logger::writeToLog ("[Coordinator] health consecutive failure " + juce::String (n) + " (not yet Down)");
                    break;
                case Line::none:
                    break;
            }

            // Posted after stateMutex is released, and tagged with this thread's run so that a
            // stale delivery is dropped.
            if (changed)
                notifyListeners (next, thread.runTag);
        }

        // 4000 ms only while Up with no failure pending; any failure, and the Initial and Down
        // states, poll every 1500 ms.
        int intervalMs = kRetryIntervalMs;
        {
            const std::lock_guard<std::mutex> lock (stateMutex);
            if (snapshot.state == (int) ServerState::Up && consecutiveFailures == 0)
                intervalMs = kHealthyIntervalMs;
        }

        // Counts nominal nap lengths, not measured time.
        for (int slept = 0; slept < intervalMs; slept += kNapMs)
        {
            if (thread.threadShouldExit())
                break;
            if (hooks.nap)
                hooks.nap (kNapMs);
            else
                thread.wait (kNapMs);   // woken at once by the stop request
        }
    }
}

//==============================================================================
void LocalServerCoordinator::notifyListeners (const ServerStateSnapshot& s, std::uint64_t run)
{
    std::weak_ptr<LocalServerCoordinator*> weak = lifetime;
    // The snapshot is captured by value; the weak reference keeps the call harmless if the
    // coordinator is gone by then.
    juce::MessageManager::callAsync ([weak, s, run]
    {
        if (auto self = weak.lock())
            (*self)->notifyListenersOnMessageThread (s, run);
    });
}

void LocalServerCoordinator::notifyListenersOnMessageThread (const ServerStateSnapshot& s, std::uint64_t run)
{
    forEachListener (run, [&s] (Listener& l) { l.serverStateChanged (s); });
}

void LocalServerCoordinator::forEachListener (std::uint64_t run, const std::function<void (Listener&)>& fn)
{
    // Works on a copy so listeners may add or remove listeners during their calls; the lock is not
    // held while fn runs, which lets a listener call removeListener from inside its call on the
    // message thread.
    std::vector<Listener*> copy;
    {
        const std::lock_guard<std::mutex> lock (listenersMutex);
        // Run 0 marks a broadcast not tied to a poll run; those pass this check always.
        if (run != 0 && run != currentRun)
            return;
        copy = listeners;
    }

    for (auto* l : copy)
    {
        {
            const std::lock_guard<std::mutex> lock (listenersMutex);
            // Checked again before each call: a removal of the last listener during an earlier
            // call ends this delivery.
            if (run != 0 && run != currentRun)
                return;
            if (std::find (listeners.begin(), listeners.end(), l) == listeners.end())
                continue;
            // Marks l as in a call, so that an off-thread removeListener waits until fn returns.
            listenersInCall.push_back (l);
        }

        fn (*l);

        {
            const std::lock_guard<std::mutex> lock (listenersMutex);
            const auto it = std::find (listenersInCall.begin(), listenersInCall.end(), l);
            if (it != listenersInCall.end())
                listenersInCall.erase (it);
        }
        listenerCallEnded.notify_all();
    }
}

//==============================================================================
juce::String LocalServerCoordinator::getScoreLanguage (const juce::String& scoreId) const
{
    const std::lock_guard<std::mutex> lock (languageMutex);
    const auto it = scoreLanguages.find (scoreId);
    return it != scoreLanguages.end() ? it->second : juce::String();
}

void LocalServerCoordinator::setScoreLanguage (const juce::String& scoreId, const juce::String& language, bool userChosen)
{
    {
        const std::lock_guard<std::mutex> lock (languageMutex);
        // operator[] adds an empty entry for an unknown score, so setting an empty language for it
        // returns here without a log line or a broadcast.
        auto& stored = scoreLanguages[scoreId];
        if (stored == language)
            return;
        stored = language;
    }

    juce::Logger::writeToLog ("[Coordinator] score language changed to " + language + " for score " + scoreId);

    // On the message thread the listeners are called before this returns; elsewhere the call is
    // posted with copies of the arguments.
    if (onMessageThread())
    {
        forEachListener (0, [&] (Listener& l) { l.languageChanged (scoreId, language, userChosen); });
        return;
    }

    std::weak_ptr<LocalServerCoordinator*> weak = lifetime;
    juce::MessageManager::callAsync ([weak, scoreId, language, userChosen]
    {
        if (auto self = weak.lock())
            (*self)->forEachListener (0, [&] (Listener& l) { l.languageChanged (scoreId, language, userChosen); });
    });
}

juce::int64 LocalServerCoordinator::notifyCacheCleared (CacheScope scope, const juce::String& scoreId)
{
    juce::Logger::writeToLog ("[Coordinator] cache cleared (scope=" + juce::String (scope == CacheScope::All ? "all" : "session")
                              + ", score=" + scoreId + ")" + emDash + "broadcasting re-render");

    if (onMessageThread())
    {
        juce::int64 freed = 0;
        forEachListener (0, [&] (Listener& l) { freed += l.cacheCleared (scope, scoreId); });
        return freed;
    }

    std::weak_ptr<LocalServerCoordinator*> weak = lifetime;
    juce::MessageManager::callAsync ([weak, scope, scoreId]
    {
        // The bytes the listeners report are dropped on this path; the caller has already received
        // 0.
        if (auto self = weak.lock())
            (*self)->forEachListener (0, [&] (Listener& l) { l.cacheCleared (scope, scoreId); });
    });
    return 0;
}
