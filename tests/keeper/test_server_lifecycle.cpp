#include <gtest/gtest.h>
#include "render/ServerLifecycle.h"
#include "render/RenderServerEndpoint.h"
#include "tests/support/PrivateLoopback.h"
#include "tests/support/RawTcpServer.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// The ports below are picked by binding and closing and then served by the stand-in with exact
// request counts: in a network namespace of its own no other program is given them or probes them.
const bool ownLoopback = sorvel::test::enterPrivateLoopback();

class CapturingLogger : public juce::Logger
{
public:
    CapturingLogger() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~CapturingLogger() override { juce::Logger::setCurrentLogger (previous); }

    void logMessage (const juce::String& m) override
    {
        const juce::ScopedLock sl (lock);
        lines.add (m);
    }

    int count (const juce::String& text) const
    {
        const juce::ScopedLock sl (lock);
        int n = 0;
        for (auto& l : lines)
            n += l == text ? 1 : 0;
        return n;
    }

    juce::String dump() const
    {
        const juce::ScopedLock sl (lock);
        return lines.joinIntoString ("\n");
    }

    bool waitFor (const juce::String& text, int atLeast = 1, int timeoutMs = 20000) const
    {
        for (int waited = 0; waited < timeoutMs; waited += 20)
        {
            if (count (text) >= atLeast)
                return true;
            juce::Thread::sleep (20);
        }
        return false;
    }

private:
    juce::Logger* previous;
    juce::CriticalSection lock;
    juce::StringArray lines;
};

int freePort()
{
    int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind (fd, (sockaddr*) &a, sizeof (a));
    socklen_t len = sizeof (a);
    ::getsockname (fd, (sockaddr*) &a, &len);
    ::close (fd);
    return ntohs (a.sin_port);
}

bool processAlive (pid_t pid)
{
    return pid > 0 && ::kill (pid, 0) == 0
        && ! juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString().fromFirstOccurrenceOf (") ", false, false).startsWith ("Z");
}

// The keeper starts its executable without arguments; a small script in its place records
// its process id and becomes the stand-in server on this test's port.
struct Fixture
{
    Fixture() : port (freePort())
    {
        sorvel::setRenderServerPortForTesting (port);
        options.executable = tmp.file ("Shared/Sorvel/Sorvel");
        options.napMs = 10;
        options.napsPerCheck = 5;
    }

    ~Fixture()
    {
        for (auto pid : pids())
            ::kill (pid, SIGKILL);
        sorvel::setRenderServerPortForTesting (0);
    }

    void installServerScript()
    {
        writeScript ("echo $$ >> '" + pidFile().getFullPathName() + "'\nexec '"
                     + sorvel::test::standInExecutable().getFullPathName() + "' --port " + juce::String (port) + "\n");
    }

    void writeScript (const juce::String& body)
    {
        options.executable.getParentDirectory().createDirectory();
        ASSERT_TRUE (options.executable.replaceWithText ("#!/bin/sh\n" + body, false, false, "\n"));
        ASSERT_TRUE (options.executable.setExecutePermission (true));
    }

    juce::File pidFile() const { return tmp.file ("pids"); }

    juce::Array<pid_t> pids() const
    {
        juce::Array<pid_t> result;
        juce::StringArray lines;
        lines.addLines (pidFile().loadFileAsString());
        for (auto& l : lines)
            if (l.trim().isNotEmpty())
                result.add ((pid_t) l.getIntValue());
        return result;
    }

    bool healthy() const
    {
        return sorvel::test::httpRequest (port, "GET", "/health", {}, 20000).status == 200;
    }

    sorvel::test::TempDir tmp;
    int port;
    ServerLifecycle::Options options;
    CapturingLogger log;
};

struct Requests
{
    int health = 0, keepAlive = 0;
};

// What the stand-in server has counted so far.
Requests requestsSeenBy (int port)
{
    const auto stats = juce::JSON::parse (juce::String (sorvel::test::httpRequest (port, "GET", "/standin/stats").body));
    return { (int) stats["health"], (int) stats["keep_alive"] };
}

// Until the stand-in on the port has counted `n` more requests of a kind than `before`.
bool requestsArrive (int port, int Requests::*kind, const Requests& before, int n)
{
    for (int waited = 0; waited < 30000; waited += 20)
    {
        if (requestsSeenBy (port).*kind - before.*kind >= n)
            return true;
        juce::Thread::sleep (20);
    }
    return false;
}

bool probesArrive (int port, const Requests& before, int n) { return requestsArrive (port, &Requests::health, before, n); }
bool keepAlivesArrive (int port, const Requests& before, int n) { return requestsArrive (port, &Requests::keepAlive, before, n); }

const juce::String kLaunched ("[ServerLifecycle] server launched and healthy");
const juce::String kSpawnFailed ("[ServerLifecycle] server spawn failed: process did not start or exited immediately");
juce::String missingLine (const juce::File& f) { return "[ServerLifecycle] auto-launch skipped: server binary not found (" + f.getFullPathName() + ")"; }
juce::String launchingLine (const juce::File& f) { return "[ServerLifecycle] auto-launching server: " + f.getFullPathName(); }
} // namespace

TEST (ServerLifecycle, CountsUsersAndLeavesTheServerRunning)
{
    Fixture f;
    f.installServerScript();
    ServerLifecycle keeper (f.options);

    keeper.acquire();
    keeper.acquire();
    ASSERT_TRUE (f.log.waitFor (kLaunched)) << f.log.dump();
    EXPECT_EQ (1, f.log.count (launchingLine (f.options.executable)));

    keeper.release();
    EXPECT_EQ (1, keeper.userCount());
    EXPECT_TRUE (keeper.isKeeping());

    const auto before = juce::Time::getMillisecondCounter();
    keeper.release();
    EXPECT_LT (juce::Time::getMillisecondCounter() - before, 2500u);
    EXPECT_FALSE (keeper.isKeeping());
    EXPECT_EQ (0, keeper.userCount());

    keeper.release(); // surplus
    EXPECT_EQ (0, keeper.userCount());

    ASSERT_EQ (1, f.pids().size());
    EXPECT_TRUE (processAlive (f.pids()[0]));
    EXPECT_TRUE (f.healthy());
}

TEST (ServerLifecycle, MissingExecutableIsReportedOncePerPathThenLaunched)
{
    Fixture f;
    ServerLifecycle keeper (f.options);
    keeper.acquire();

    ASSERT_TRUE (f.log.waitFor (missingLine (f.options.executable))) << f.log.dump();
    // Two more checks pass quietly (each probes seven times: once, then through its wait).
    const juce::String unreachable ("[API] /health unreachable (connected=false status=0)");
    ASSERT_TRUE (f.log.waitFor (unreachable, f.log.count (unreachable) + 14, 60000)) << f.log.dump();
    EXPECT_EQ (1, f.log.count (missingLine (f.options.executable)));

    f.installServerScript();
    ASSERT_TRUE (f.log.waitFor (kLaunched)) << f.log.dump();
    EXPECT_EQ (1, f.log.count (launchingLine (f.options.executable)));

    // Removed again and the server gone: the missing line comes back.
    ASSERT_TRUE (f.options.executable.deleteFile());
    ::kill (f.pids()[0], SIGKILL);
    ASSERT_TRUE (f.log.waitFor (missingLine (f.options.executable), 2)) << f.log.dump();
    keeper.release();
}

TEST (ServerLifecycle, DirectoryAtThePathCountsAsMissing)
{
    Fixture f;
    ASSERT_TRUE (f.options.executable.createDirectory());
    ServerLifecycle keeper (f.options);
    keeper.acquire();
    ASSERT_TRUE (f.log.waitFor (missingLine (f.options.executable))) << f.log.dump();
    keeper.release();
    EXPECT_EQ (0, f.log.count (launchingLine (f.options.executable)));
}

TEST (ServerLifecycle, RunningServerIsNotLaunchedAgain)
{
    Fixture f;
    f.installServerScript();
    sorvel::test::StandInServer server ({ "--port", juce::String (f.port) });
    // The helper starts its server on the given port (it adds "--port 0" first; ours wins).
    ASSERT_TRUE (server.start());
    ASSERT_TRUE (f.healthy());

    const auto before = requestsSeenBy (f.port);
    ServerLifecycle keeper (f.options);
    keeper.acquire();
    // The start-up probe found it, and the first check's probe came after that decision.
    ASSERT_TRUE (probesArrive (f.port, before, 2));
    keeper.release();
    EXPECT_EQ (0, f.log.count (launchingLine (f.options.executable)));
    EXPECT_TRUE (f.pids().isEmpty());
}

TEST (ServerLifecycle, ServerThatStopsAnsweringIsKilledAndStartedAgain)
{
    Fixture f;
    f.installServerScript();
    ServerLifecycle keeper (f.options);
    keeper.acquire();
    ASSERT_TRUE (f.log.waitFor (kLaunched)) << f.log.dump();
    const auto first = f.pids()[0];

    // A stopped process keeps its port open but never answers.
    ASSERT_EQ (0, ::kill (first, SIGSTOP));
    ASSERT_TRUE (f.log.waitFor (kLaunched, 2, 30000)) << f.log.dump();
    keeper.release();

    ASSERT_EQ (2, f.pids().size());
    EXPECT_FALSE (processAlive (first));
    EXPECT_TRUE (processAlive (f.pids()[1]));
    EXPECT_TRUE (f.healthy());
}

TEST (ServerLifecycle, ProcessThatExitsAtOnceIsASpawnFailure)
{
    Fixture f;
    f.writeScript ("exit 3\n");
    ServerLifecycle keeper (f.options);
    keeper.acquire();
    ASSERT_TRUE (f.log.waitFor (kSpawnFailed)) << f.log.dump();
    keeper.release();
    EXPECT_EQ (0, f.log.count (kLaunched));
}

TEST (ServerLifecycle, LastUserLeavingDuringTheLaunchPathStartsNothing)
{
    Fixture f;
    auto marker = f.tmp.file ("started");
    f.writeScript ("touch '" + marker.getFullPathName() + "'\nsleep 30\n");

    for (int round = 0; round < 3; ++round)
    {
        ServerLifecycle keeper (f.options);
        keeper.acquire();
        keeper.release();
        EXPECT_FALSE (keeper.isKeeping());
    }
    juce::Thread::sleep (500);
    EXPECT_FALSE (marker.exists());
    EXPECT_EQ (0, f.log.count (launchingLine (f.options.executable)));
}

// A probe that outlasts the stop limit: the keep-alive thread is waited for, never killed (a
// thread cancelled inside JUCE's catch-all would abort the process).
TEST (ServerLifecycle, StopWaitsForAProbeHeldPastTheLimit)
{
    Fixture f;
    sorvel::test::RawTcpServer silent ([] (sorvel::test::RawTcpServer::Connection& c) { c.holdUntilStopped (15000); });
    ASSERT_TRUE (silent.isListening());
    sorvel::setRenderServerPortForTesting (silent.port());
    f.writeScript ("echo $$ >> '" + f.pidFile().getFullPathName() + "'\nexec sleep 30\n");
    f.options.launchHealthTotalMs = 4000;
    f.options.launchHealthStepMs = 4000;   // one probe, held by the server for all of it

    ServerLifecycle keeper (f.options);
    keeper.acquire();
    ASSERT_TRUE (f.log.waitFor (launchingLine (f.options.executable), 1, 20000)) << f.log.dump();
    const int before = silent.acceptedConnections();
    for (int waited = 0; silent.acceptedConnections() == before && waited < 30000; waited += 10)
        juce::Thread::sleep (10);
    ASSERT_GT (silent.acceptedConnections(), before);

    keeper.release();
    EXPECT_EQ (1, f.log.count ("[ServerLifecycle] keep-alive thread still running after 2500 ms, waiting for it to end"))
        << f.log.dump();
    EXPECT_FALSE (keeper.isKeeping());
    EXPECT_EQ (0, keeper.userCount());
}

// The first user's synchronous keep-alive and one per check reach the server; the first check
// follows the thread's start-up probe at once, the next one a whole interval later.
TEST (ServerLifecycle, KeepAlivesReachTheServerOnAcquireAndOnEveryCheck)
{
    Fixture f;
    sorvel::test::StandInServer server ({ "--port", juce::String (f.port) });
    ASSERT_TRUE (server.start());
    {
        f.options.napsPerCheck = 100000; // no second check within the test
        const auto before = requestsSeenBy (f.port);
        ServerLifecycle keeper (f.options);
        keeper.acquire();
        // Sent before acquire returned; the server counts it on a thread of its own.
        for (int waited = 0; requestsSeenBy (f.port).keepAlive - before.keepAlive < 1 && waited < 30000; waited += 20)
            juce::Thread::sleep (20);
        EXPECT_GE (requestsSeenBy (f.port).keepAlive - before.keepAlive, 1);

        // The thread's start-up probe, then its first check: a keep-alive and a probe. The
        // keep-alive is sent without waiting for a reply, so the server may count it after the
        // probe that followed it.
        EXPECT_TRUE (probesArrive (f.port, before, 2));
        EXPECT_TRUE (keepAlivesArrive (f.port, before, 2));
        juce::Thread::sleep (300);
        const auto after = requestsSeenBy (f.port);
        EXPECT_EQ (2, after.health - before.health);
        EXPECT_EQ (2, after.keepAlive - before.keepAlive);
        keeper.release();
    }
    {
        f.options.napsPerCheck = 5; // a check every 50 ms
        const auto before = requestsSeenBy (f.port);
        ServerLifecycle keeper (f.options);
        keeper.acquire();
        int keepAlives = 0;
        for (int waited = 0; keepAlives < 6 && waited < 30000; waited += 20)
        {
            juce::Thread::sleep (20);
            keepAlives = requestsSeenBy (f.port).keepAlive - before.keepAlive;
        }
        keeper.release();
        EXPECT_GE (keepAlives, 6);
        // Each check probes once after its keep-alive; a release may fall between the two. No
        // probe goes out after the release, but the last keep-alives may still be counted.
        const auto probes = requestsSeenBy (f.port).health - before.health;
        EXPECT_TRUE (keepAlivesArrive (f.port, before, probes));
        const auto after = requestsSeenBy (f.port);
        EXPECT_LE (after.keepAlive - before.keepAlive - (after.health - before.health), 1);
        EXPECT_GE (after.keepAlive - before.keepAlive - (after.health - before.health), 0);
    }
    EXPECT_EQ (0, f.log.count (launchingLine (f.options.executable)));
}

// A launched server that runs but never answers its health probe with success: the not-healthy
// line after the wait, no spawn failure, and the process is left running.
TEST (ServerLifecycle, LaunchedServerThatNeverBecomesHealthyIsLoggedAndLeftRunning)
{
    Fixture f;
    f.writeScript ("echo $$ >> '" + f.pidFile().getFullPathName() + "'\nexec '"
                   + sorvel::test::standInExecutable().getFullPathName() + "' --port " + juce::String (f.port)
                   + " --health-status 503\n");
    f.options.napsPerCheck = 100000; // one launch only
    // The whole wait of the product: the probes that reach the server are those after it has
    // come up, which on a loaded machine is seconds after the launch.
    f.options.launchHealthStepMs = 300;

    ServerLifecycle keeper (f.options);
    keeper.acquire();
    const juce::String notHealthy ("[ServerLifecycle] server launched but not healthy within 10 s");
    ASSERT_TRUE (f.log.waitFor (notHealthy, 1, 60000)) << f.log.dump();
    EXPECT_EQ (1, f.log.count (launchingLine (f.options.executable)));
    EXPECT_EQ (0, f.log.count (kLaunched));
    EXPECT_EQ (0, f.log.count (kSpawnFailed));
    EXPECT_GE (f.log.count ("[API] /health unreachable (connected=true status=503)"), 3) << f.log.dump();

    ASSERT_EQ (1, f.pids().size());
    EXPECT_TRUE (processAlive (f.pids()[0]));
    EXPECT_GE (requestsSeenBy (f.port).health, 5); // the launch wait's probes reached it
    keeper.release();
    EXPECT_TRUE (processAlive (f.pids()[0]));
}
