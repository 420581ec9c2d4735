#include "platform/ThreadName.h"
#include "render/ServerLifecycle.h"

namespace
{
bool currentThreadAskedToExit()
{
    auto* t = juce::Thread::getCurrentThread();
    return t != nullptr && t->threadShouldExit();
}

// Sleeps on the keep-alive thread wake up at once when the thread is told to stop.
void pause (int ms)
{
    if (auto* t = juce::Thread::getCurrentThread())
        t->wait (ms);
    else
        juce::Thread::sleep (ms);
}
} // namespace

class ServerLifecycle::KeepAliveThreadImpl : public juce::Thread
{
public:
    explicit KeepAliveThreadImpl (ServerLifecycle& k) : juce::Thread ("SorvelKeepAlive"), keeper (k) {}

    void run() override
    {
        sorvel::platform::nameCurrentThread (getThreadName());
        keeper.ensureServerRunning();

        while (! threadShouldExit())
        {
            if (keeper.api != nullptr)
            {
                keeper.api->callKeepAlive();
                if (threadShouldExit())
                    break;
                if (! keeper.api->isServerReachable (700) && ! threadShouldExit())
                    keeper.ensureServerRunning();
            }

            for (int i = 0; i < keeper.options.napsPerCheck && ! threadShouldExit(); ++i)
                wait (keeper.options.napMs);
        }
    }

private:
    ServerLifecycle& keeper;
};

ServerLifecycle::ServerLifecycle() : ServerLifecycle (Options {}) {}

ServerLifecycle::ServerLifecycle (Options o) : options (std::move (o)) {}

ServerLifecycle::~ServerLifecycle()
{
    // At process exit a thread may still run when a host never released its instances.
    const std::lock_guard<std::mutex> sl (startStopLock);
    stopKeepAlive();
    child.reset();
    api.reset();
}

ServerLifecycle& ServerLifecycle::get()
{
    static ServerLifecycle keeper;
    return keeper;
}

bool ServerLifecycle::isKeeping() const
{
    const std::lock_guard<std::mutex> sl (startStopLock);
    return keepAliveThread != nullptr && keepAliveThread->isThreadRunning();
}

void ServerLifecycle::acquire()
{
    const std::lock_guard<std::mutex> sl (startStopLock);
    if (users.fetch_add (1) != 0)
        return;

    if (api == nullptr)
        api = std::make_unique<APICommunication> ("Dorico");
    api->callKeepAlive();
    startKeepAlive();
}

void ServerLifecycle::release()
{
    const std::lock_guard<std::mutex> sl (startStopLock);
    if (users.fetch_sub (1) - 1 > 0)
        return;

    stopKeepAlive();
    api.reset();
    // Closes our pipe only: the server keeps running.
    child.reset();
    users = 0;
}

void ServerLifecycle::startKeepAlive()
{
    if (keepAliveThread == nullptr)
        keepAliveThread = std::make_unique<KeepAliveThreadImpl> (*this);
    keepAliveThread->startThread (juce::Thread::Priority::normal);
}

void ServerLifecycle::stopKeepAlive()
{
    if (keepAliveThread == nullptr)
        return;

    keepAliveThread->signalThreadShouldExit();
    keepAliveThread->notify();
    // Never killed: a thread cancelled inside JUCE's catch-all aborts the whole host. Each of
    // its requests ends by its own timeout, so the wait ends too.
    if (! keepAliveThread->waitForThreadToExit (options.stopLimitMs))
    {
        juce::Logger::writeToLog ("[ServerLifecycle] keep-alive thread still running after "
                                  + juce::String (options.stopLimitMs) + " ms, waiting for it to end");
        keepAliveThread->waitForThreadToExit (-1);
    }
    keepAliveThread.reset();
}

bool ServerLifecycle::waitForHealth (int totalMs, int stepMs) const
{
    const int attempts = juce::jmax (1, totalMs / juce::jmax (stepMs, 1));
    for (int i = 0; i < attempts; ++i)
    {
        if (currentThreadAskedToExit())
            return false;
        if (api != nullptr && api->isServerReachable (stepMs))
            return true;
        pause (stepMs);
    }
    return false;
}

bool ServerLifecycle::killChildIfRunning()
{
    // A child that has exited keeps its old process id, which the system may already have
    // given to another process: only a running child is killed, and it is reaped at once.
    if (child == nullptr || ! child->isRunning())
        return false;
    child->kill();
    child->waitForProcessToFinish (2000);
    return true;
}

void ServerLifecycle::ensureServerRunning()
{
    if ((api != nullptr && api->isServerReachable (800)) || waitForHealth (1200, 200))
        return;

    // The last user is leaving: neither kill nor start a process on the way out.
    if (currentThreadAskedToExit())
        return;

    const auto& exe = options.executable;
    if (! exe.existsAsFile())
    {
        if (exe.getFullPathName() != lastMissingPath)
        {
            lastMissingPath = exe.getFullPathName();
            juce::Logger::writeToLog ("[ServerLifecycle] auto-launch skipped: server binary not found ("
                                      + exe.getFullPathName() + ")");
        }
        return;
    }

    lastMissingPath = {};
    juce::Logger::writeToLog ("[ServerLifecycle] auto-launching server: " + exe.getFullPathName());

    bool started = false;
    if (exe.existsAsFile())
    {
        killChildIfRunning();
        child = std::make_unique<juce::ChildProcess>();
        started = child->start (juce::StringArray { exe.getFullPathName() }, 0);
    }

    if (started)
    {
        pause (options.launchCheckDelayMs);
        if (child->isRunning())
        {
            if (waitForHealth (options.launchHealthTotalMs, options.launchHealthStepMs))
                juce::Logger::writeToLog ("[ServerLifecycle] server launched and healthy");
            else
                juce::Logger::writeToLog ("[ServerLifecycle] server launched but not healthy within 10 s");
            return;
        }
    }

    juce::Logger::writeToLog ("[ServerLifecycle] server spawn failed: process did not start or exited immediately");
}
