// The coordinator with its real client against the stand-in render server process; only the
// naps between passes are shortened.
#include "tests/coordinator/CoordinatorTestSupport.h"
#include "tests/support/StandInServer.h"
#include "platform/ProcessTable.h"
#include "render/RenderServerEndpoint.h"
#include <gtest/gtest.h>

using namespace sorvel::test;

namespace
{
// Runs the coordinator with its real health client against a StandInServer process, whose health
// reply each test changes through setHealth. Only the nap hook is replaced, so passes follow about
// a millisecond apart. Tests wait on the message loop for a log line, a notification or a nap
// count. They then compare the coordinator's lines with the client's [API] lines. dash is the
// separator in the suppression lines.
const juce::String dash (juce::CharPointer_UTF8 ("\xe2\x80\x94"));

class WithStandIn : public ::testing::Test
{
protected:
    // The server listens and the endpoint points at its port before any listener starts polling.
    // Each nap counts and sleeps 1 ms, so one healthy pass's 20 naps pass quickly.
    void SetUp() override
    {
        ASSERT_TRUE (server.start());
        sorvel::setRenderServerPortForTesting (server.port());
        LocalServerCoordinator::PollHooks hooks;
        hooks.nap = [this] (int) { ++naps; juce::Thread::sleep (1); };
        coordinator.setPollHooksForTesting (hooks);
    }

    // Removing the listener stops polling before the process test and the port override are reset.
    void TearDown() override
    {
        coordinator.removeListener (&listener);
        sorvel::platform::setRenderServerProcessTestForTesting ({});
        sorvel::setRenderServerPortForTesting (0);
    }

    bool waitForLine (const juce::String& line, int timeoutMs = 30000)
    {
        return runMessageLoopUntil ([&] { return log.coordinatorLines().contains (line); }, timeoutMs);
    }

    // Lets `passes` more healthy passes (20 naps each) go by on the message loop.
    bool letHealthyPassesRun (int passes)
    {
        // Counted from now: with 37 naps so far and 3 passes, the loop runs until 97.
        // drainMessages then delivers what the last pass posted.
        const int target = naps.load() + passes * 20;
        return runMessageLoopUntil ([&] { return naps.load() >= target; }) && drainMessages();
    }

    CapturingLogger log;
    StandInServer server;
    // Incremented on the poll thread, read on the message thread.
    std::atomic<int> naps { 0 };
    RecordingListener listener;
    // Declared last, so it is destroyed before the server, listener and logger it uses.
    LocalServerCoordinator coordinator;
};
} // namespace

// The first notification carries the fields of the server's default reply. After three quiet
// passes, changing only the served version notifies with sequence 2, and a healthy run writes no
// client line.
TEST_F (WithStandIn, ARunningServerNotifiesOnceThenOnlyOnChange)
{
    coordinator.addListener (&listener);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! listener.states.empty(); }));

    const auto s = listener.states[0];
    EXPECT_EQ (s.state, (int) ServerState::Up);
    EXPECT_EQ (s.sequence, 1);
    EXPECT_EQ (s.version, "3.1.0");
    EXPECT_FALSE (s.versionMismatch);
    EXPECT_EQ (s.requiredVersion, "3.1.0");
    EXPECT_FALSE (s.updateAvailable);
    EXPECT_EQ (s.downloadUrl, "https://downloads.example.invalid/sorvel");

    ASSERT_TRUE (letHealthyPassesRun (3));
    EXPECT_EQ (listener.states.size(), 1u);
    EXPECT_EQ (coordinator.getSnapshot().sequence, 1);

    ASSERT_TRUE (server.setHealth ("version=3.2.0"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return listener.states.size() == 2; }));
    EXPECT_EQ (listener.states[1].sequence, 2);
    EXPECT_TRUE (listener.states[1].versionMismatch);
    EXPECT_TRUE (listener.states[1].serverNewer);

    EXPECT_EQ (log.coordinatorLines(), juce::StringArray ("[Coordinator] health Up  version=3.1.0"));
    EXPECT_TRUE (log.linesWithPrefix ("[API]").isEmpty());
}

// The real process table finds the server process by name. A 503 reply means connected but
// failing, so failures 2 to 9 are held off. Down keeps the last probed version, and status 200
// brings Up with sequence 3.
TEST_F (WithStandIn, AServerProcessThatRunsButFailsIsDownOnlyAtTheTenthFailure)
{
    // The real process test: the stand-in's process carries the server's name.
    ASSERT_TRUE (sorvel::platform::isProcessRunning ("Sorvel"));
    coordinator.addListener (&listener);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! listener.states.empty(); }));
    log.clear();

    ASSERT_TRUE (server.setHealth ("status=503"));
    ASSERT_TRUE (waitForLine ("[Coordinator] health Down  (consecutive failures: 10)"));
    ASSERT_TRUE (drainMessages());

    juce::StringArray expected ("[Coordinator] health consecutive failure 1 (not yet Down)");
    for (int n = 2; n <= 9; ++n)
        expected.add ("[Coordinator] health failure " + juce::String (n) + " " + dash + " suppressing Down (process alive)");
    expected.add ("[Coordinator] health Down  (consecutive failures: 10)");
    EXPECT_EQ (log.coordinatorLines(), expected);
    EXPECT_TRUE (log.linesWithPrefix ("[API]").contains ("[API] /health unreachable (connected=true status=503)"));
    ASSERT_EQ (listener.states.size(), 2u);
    EXPECT_EQ (listener.states[1].state, (int) ServerState::Down);
    EXPECT_EQ (listener.states[1].version, "3.1.0");

    ASSERT_TRUE (server.setHealth ("status=200"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return listener.states.size() == 3; }));
    EXPECT_EQ (listener.states[2].state, (int) ServerState::Up);
    EXPECT_EQ (listener.states[2].sequence, 3);
}

// With the server stopped and the process test forced false, Down comes at the second failure.
// Three more client lines then mark three failing passes while Down, during which the coordinator
// must write nothing.
TEST_F (WithStandIn, AStoppedServerIsDownAtTheSecondFailureAndThenQuiet)
{
    // Other tests may run stand-ins of their own at the same time: this one decides for itself.
    sorvel::platform::setRenderServerProcessTestForTesting ([] { return false; });
    coordinator.addListener (&listener);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! listener.states.empty(); }));
    log.clear();

    server.stop();
    ASSERT_TRUE (waitForLine ("[Coordinator] health Down  (consecutive failures: 2)"));
    // A few more failing passes while Down: only the client's own lines.
    const int unreachableBefore = log.linesWithPrefix ("[API]").size();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.linesWithPrefix ("[API]").size() >= unreachableBefore + 3; }));
    ASSERT_TRUE (drainMessages());

    EXPECT_EQ (log.coordinatorLines(), juce::StringArray ({ "[Coordinator] health consecutive failure 1 (not yet Down)",
                                                            "[Coordinator] health Down  (consecutive failures: 2)" }));
    EXPECT_TRUE (log.linesWithPrefix ("[API]").contains ("[API] /health unreachable (connected=false status=0)"));
    ASSERT_EQ (listener.states.size(), 2u);
    EXPECT_EQ (listener.states[1].state, (int) ServerState::Down);
}
