#pragma once
#include "render/APICommunication.h"
#include <juce_core/juce_core.h>
#include <atomic>
#include <memory>
#include <mutex>

// Keeps the local render server running while any processor of the host process exists:
// launches it when it does not answer, sends a keep-alive every 30 s and relaunches it when
// it stops answering. The server process outlives the last user.
class ServerLifecycle
{
public:
    struct Options
    {
        juce::File executable { "/Users/Shared/Sorvel/Sorvel" };
        int napMs = 200;
        int napsPerCheck = 150;       // 30 s between checks
        int launchCheckDelayMs = 250; // before asking whether the new process still runs
        int launchHealthTotalMs = 10000;
        int launchHealthStepMs = 300;
        int stopLimitMs = 2500;
    };

    ServerLifecycle();
    explicit ServerLifecycle (Options options); // tests: another executable, shorter waits
    ~ServerLifecycle();

    static ServerLifecycle& get();

    void acquire();
    void release();

    int userCount() const noexcept { return users.load(); }
    bool isKeeping() const;

    // Used by the keep-alive thread only.
    void ensureServerRunning();
    bool waitForHealth (int totalMs, int stepMs) const;

private:
    class KeepAliveThreadImpl;

    void startKeepAlive();
    void stopKeepAlive();
    bool killChildIfRunning();

    const Options options;

    // Serialises a last release's teardown against a new first acquire on another thread.
    mutable std::mutex startStopLock;
    std::unique_ptr<KeepAliveThreadImpl> keepAliveThread;
    std::atomic<int> users { 0 };
    std::unique_ptr<APICommunication> api;
    std::unique_ptr<juce::ChildProcess> child;
    juce::String lastMissingPath;

    JUCE_DECLARE_NON_COPYABLE (ServerLifecycle)
};
