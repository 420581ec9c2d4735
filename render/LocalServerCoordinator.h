#pragma once
#include <juce_core/juce_core.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include "render/APICommunication.h"

// The render server's state as the health coordinator sees it.
enum class ServerState : int
{
    Initial = 0,   // no decision yet (also again after the last listener left)
    Up = 1,        // the last probe succeeded
    Down = 2       // declared down by the failure hysteresis
};

// Which rendered audio to drop.
enum class CacheScope : int
{
    Instance = 0,  // this instance only
    Session = 1,   // the instances of one score
    All = 2
};

// The coordinator's published server state, copied by value into processors and editors.
struct ServerStateSnapshot
{
    int state = (int) ServerState::Initial;
    bool versionMismatch = false;
    bool serverNewer = false;
    juce::String version;
    juce::String requiredVersion;
    bool updateAvailable = false;
    juce::String downloadUrl;
    juce::int64 sequence = 0;   // grows by 1 with every stored change
};

// Process-wide watcher of the render server's health, shared by every instance in the host.
// While at least one listener is registered, the thread "SorvelHealthPoll" probes "/health"
// and publishes every change to the listeners on the message thread. It also carries the
// score-language and cache-clearing broadcasts between instances.
//
// Listener calls happen only on the message thread and only while the listener is registered:
// removeListener from another thread waits for a call to that listener already in progress
// (so a listener must not block on the thread that removes it).
class LocalServerCoordinator
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void serverStateChanged (const ServerStateSnapshot& snapshot) = 0;
        virtual void languageChanged (const juce::String& scoreId, const juce::String& language, bool userChosen) = 0;
        virtual juce::int64 cacheCleared (CacheScope scope, const juce::String& scoreId) = 0;   // bytes freed
    };

    // The version this plug-in expects of the server; equal to the plug-in's own version.
    static constexpr const char* kExpectedServerVersion = "3.1.0";

    static LocalServerCoordinator& get();

    // Production code uses get(); separate instances exist only in tests.
    LocalServerCoordinator();
    ~LocalServerCoordinator();

    void addListener (Listener* l);
    void removeListener (Listener* l);

    ServerStateSnapshot getSnapshot() const;

    juce::String getScoreLanguage (const juce::String& scoreId) const;
    void setScoreLanguage (const juce::String& scoreId, const juce::String& language, bool userChosen);

    // On the message thread: the listeners run at once and the sum of their freed bytes is
    // returned. Elsewhere: the broadcast is posted and 0 is returned.
    juce::int64 notifyCacheCleared (CacheScope scope, const juce::String& scoreId);

    // Render threads that currently have work; while above 0 the server is never declared Down.
    std::atomic<int> activeRenders { 0 };

    // Test seam only, set before the first addListener: `probe` replaces the client's
    // "/health" probe, `nap` replaces one nap of the wait between passes (called with the
    // nap's length in ms on the poll thread). Empty members keep the real behaviour.
    struct PollHooks
    {
        std::function<LocalServerHealth (int timeoutMs)> probe;
        std::function<void (int napMs)> nap;
    };
    void setPollHooksForTesting (PollHooks hooks);

    // Is `serverVersion` (trimmed) numerically newer than kExpectedServerVersion?
    static bool isServerVersionNewer (const juce::String& serverVersion);

private:
    class PollThreadImpl;
    friend class PollThreadImpl;

    void startPollThread (std::uint64_t run);
    void stopPollThread();
    void pollLoop (PollThreadImpl& thread);
    void notifyListeners (const ServerStateSnapshot& snapshot, std::uint64_t run);
    void notifyListenersOnMessageThread (const ServerStateSnapshot& snapshot, std::uint64_t run);

    // Calls fn on each listener of a copy of the list, skipping those removed since the copy
    // (and, for a server-state delivery, everything once its poll run has ended). Message
    // thread only.
    void forEachListener (std::uint64_t run, const std::function<void (Listener&)>& fn);

    mutable std::mutex stateMutex;
    ServerStateSnapshot snapshot;                 // guarded by stateMutex
    int consecutiveFailures = 0;                  // poll thread; removal path under stateMutex

    // Serialises a first addListener against a last removeListener, so that the start and the
    // stop of the poll thread never overlap. Taken before listenersMutex or stateMutex.
    std::mutex lifecycleMutex;

    mutable std::mutex listenersMutex;
    std::condition_variable listenerCallEnded;    // with listenersMutex
    std::vector<Listener*> listeners;             // guarded by listenersMutex, registration order
    std::vector<Listener*> listenersInCall;       // guarded by listenersMutex
    std::uint64_t currentRun = 0;                 // guarded by listenersMutex; 0: no poll run
    std::uint64_t lastRun = 0;                    // guarded by listenersMutex

    std::unique_ptr<APICommunication> api;        // exists while the poll thread may run

    mutable std::mutex languageMutex;
    std::map<juce::String, juce::String> scoreLanguages;   // guarded by languageMutex

    std::unique_ptr<PollThreadImpl> pollThread;   // present while listeners exist
    PollHooks hooks;

    // Posted deliveries hold a weak reference, so that one arriving after this coordinator
    // was destroyed does nothing.
    std::shared_ptr<LocalServerCoordinator*> lifetime;

    JUCE_DECLARE_NON_COPYABLE (LocalServerCoordinator)
};
