// The poll loop's decisions, driven pass by pass through the probe seam on a real message loop.
#include "tests/coordinator/CoordinatorTestSupport.h"
#include "platform/ProcessTable.h"
#include <gtest/gtest.h>

using namespace sorvel::test;

namespace
{
// Drives the coordinator's health poll one probe result at a time. The fixture gives the poll
// thread a ScriptedProbe, feeds each pass a healthy or failed result, then drains the message loop
// so the RecordingListener sees what the pass posted. Snapshots carry a state, a sequence that
// rises only when a visible field changes, and the fields of the last successful probe. A replaced
// process test counts its calls and answers from processAlive, so tests can see when the poll
// consults the process table. dash is the separator the coordinator writes in its suppression
// lines.
const juce::String dash (juce::CharPointer_UTF8 ("\xe2\x80\x94"));

class HealthPoll : public ::testing::Test
{
protected:
    // The process test is replaced before the coordinator exists, so no pass reaches the real
    // process table. Adding the first listener starts polling, and SetUp returns only once the
    // poll thread is parked in the scripted probe.
    void SetUp() override
    {
        sorvel::platform::setRenderServerProcessTestForTesting ([this]
        {
            ++processTests;
            return processAlive.load();
        });
        coordinator = std::make_unique<LocalServerCoordinator>();
        coordinator->setPollHooksForTesting (probe.hooks());
        coordinator->addListener (&listener);
        ASSERT_TRUE (probe.waitUntilWaiting());
    }

    // The coordinator is destroyed before the process-test hook, which captures this fixture, is
    // cleared. This way no poll thread can still call the hook.
    void TearDown() override
    {
        coordinator->removeListener (&listener);
        coordinator.reset();
        sorvel::platform::setRenderServerProcessTestForTesting ({});
    }

    // When probe.pass returns, the pass has already posted any notification. drainMessages then
    // delivers it on the message thread, so the listener's records are current.
    void pass (const LocalServerHealth& h)
    {
        ASSERT_TRUE (probe.pass (h));
        ASSERT_TRUE (drainMessages());
    }

    void failures (int count)
    {
        for (int i = 0; i < count; ++i)
            pass (failedHealth());
    }

    int state() const { return coordinator->getSnapshot().state; }

    CapturingLogger log;   // outlives the coordinator, so the poll thread never logs into a gone logger
    ScriptedProbe probe;
    // Bumped by the replaced process test on the poll thread, hence atomic.
    std::atomic<int> processTests { 0 };
    std::atomic<bool> processAlive { false };
    RecordingListener listener;
    // Declared last, so it is destroyed first, while the probe, listener and logger it uses still
    // exist.
    std::unique_ptr<LocalServerCoordinator> coordinator;
};
} // namespace

// The probe is called with an 800 ms timeout. Unchanged healthy passes after the first leave the
// sequence at 1, add no log line and never read the process table.
TEST_F (HealthPoll, FirstUpNotifiesOnceAndAnUnchangedServerNoMore)
{
    EXPECT_EQ (probe.timeoutSeen(), 800);
    EXPECT_EQ (state(), (int) ServerState::Initial);

    pass (upHealth());
    ASSERT_EQ (listener.states.size(), 1u);
    const auto& s = listener.states[0];
    EXPECT_EQ (s.state, (int) ServerState::Up);
    EXPECT_EQ (s.sequence, 1);
    EXPECT_EQ (s.version, "3.1.0");
    EXPECT_FALSE (s.versionMismatch);
    EXPECT_EQ (log.coordinatorLines(), juce::StringArray ("[Coordinator] health Up  version=3.1.0"));

    for (int i = 0; i < 3; ++i)
        pass (upHealth());
    EXPECT_EQ (listener.states.size(), 1u);
    EXPECT_EQ (coordinator->getSnapshot().sequence, 1);
    EXPECT_EQ (log.coordinatorLines().size(), 1);
    EXPECT_EQ (listener.callsOffMessageThread, 0);
    EXPECT_EQ (processTests.load(), 0);
}

// A single failure while Up is only logged and shortens the next wait. A recovery whose fields
// match the last Up changes nothing visible.
TEST_F (HealthPoll, OneFailureWhileUpLogsNotYetAndShortensTheWait)
{
    pass (upHealth());
    log.clear();

    pass (failedHealth());
    EXPECT_EQ (state(), (int) ServerState::Up);
    EXPECT_EQ (log.coordinatorLines(), juce::StringArray ("[Coordinator] health consecutive failure 1 (not yet Down)"));
    EXPECT_EQ (processTests.load(), 0) << "the process table is read only from the second failure on";

    pass (upHealth());   // recovered: same fields, so neither a line nor a notification
    pass (upHealth());
    EXPECT_EQ (log.coordinatorLines().size(), 1);
    EXPECT_EQ (listener.states.size(), 1u);

    // Naps before each probe after the first: 4 s after a healthy pass (20 naps of 200 ms),
    // 1.5 s rounded up to 8 naps after the failure, 4 s again once recovered.
    EXPECT_EQ (probe.napsBeforeProbes(), (std::vector<int> { 4000, 1600, 4000, 4000 }));
}

// From Initial the process table is read once, at the second failure. With processAlive false the
// state goes straight to Down with sequence 1, and both failing passes are followed by the
// shortened wait.
TEST_F (HealthPoll, FromInitialTheSecondFailureDeclaresDownWhenNoProcessRuns)
{
    pass (failedHealth());
    EXPECT_EQ (state(), (int) ServerState::Initial);
    EXPECT_TRUE (listener.states.empty());

    pass (failedHealth());
    ASSERT_EQ (listener.states.size(), 1u);
    EXPECT_EQ (listener.states[0].state, (int) ServerState::Down);
    EXPECT_EQ (listener.states[0].sequence, 1);
    EXPECT_EQ (processTests.load(), 1);
    EXPECT_EQ (log.coordinatorLines(), juce::StringArray ({ "[Coordinator] health consecutive failure 1 (not yet Down)",
                                                            "[Coordinator] health Down  (consecutive failures: 2)" }));
    EXPECT_EQ (probe.napsBeforeProbes(), (std::vector<int> { 1600, 1600 }));
}

// An active render is checked before the process table, so failures 2 to 5 log a suppression
// without a process test. The count still rises, so once the render ends the next failure is Down
// with 6 consecutive failures.
TEST_F (HealthPoll, AnActiveRenderSuppressesDownUntilItEnds)
{
    // 3.2.0 against the expected 3.1.0 gives a mismatch with the server newer. These fields must
    // survive into the Down snapshot.
    auto withDetails = upHealth ("3.2.0");
    withDetails.requiredVersion = "3.0.0";
    withDetails.updateAvailable = true;
    withDetails.downloadUrl = "https://example.invalid/get";
    pass (withDetails);
    log.clear();

    coordinator->activeRenders = 1;
    failures (5);
    EXPECT_EQ (state(), (int) ServerState::Up);
    EXPECT_EQ (processTests.load(), 0) << "no process test while a render works";

    juce::StringArray expected ("[Coordinator] health consecutive failure 1 (not yet Down)");
    for (int n = 2; n <= 5; ++n)
        expected.add ("[Coordinator] health failure " + juce::String (n) + " " + dash + " suppressing Down (render active)");
    EXPECT_EQ (log.coordinatorLines(), expected);

    coordinator->activeRenders = 0;
    pass (failedHealth());
    ASSERT_EQ (listener.states.size(), 2u);
    const auto& down = listener.states[1];
    EXPECT_EQ (down.state, (int) ServerState::Down);
    EXPECT_EQ (down.sequence, 2);
    // Index 5 follows the not-yet line and the four suppression lines.
    EXPECT_EQ (log.coordinatorLines()[5], "[Coordinator] health Down  (consecutive failures: 6)");

    // Down keeps what the last successful probe said.
    EXPECT_EQ (down.version, "3.2.0");
    EXPECT_TRUE (down.versionMismatch);
    EXPECT_TRUE (down.serverNewer);
    EXPECT_EQ (down.requiredVersion, "3.0.0");
    EXPECT_TRUE (down.updateAvailable);
    EXPECT_EQ (down.downloadUrl, "https://example.invalid/get");
}

// While the process is alive, failures 2 to 9 are each held off after a process-table read. At
// failure 10 Down is declared even though processAlive is still true.
TEST_F (HealthPoll, ARunningProcessHoldsDownOffUntilTheTenthFailure)
{
    processAlive = true;
    pass (upHealth());
    log.clear();

    failures (9);
    EXPECT_EQ (state(), (int) ServerState::Up);
    EXPECT_EQ (listener.states.size(), 1u);
    EXPECT_EQ (processTests.load(), 8) << "failures 2 to 9 each read the process table";

    pass (failedHealth());
    EXPECT_EQ (state(), (int) ServerState::Down);
    ASSERT_EQ (listener.states.size(), 2u);

    juce::StringArray expected ("[Coordinator] health consecutive failure 1 (not yet Down)");
    for (int n = 2; n <= 9; ++n)
        expected.add ("[Coordinator] health failure " + juce::String (n) + " " + dash + " suppressing Down (process alive)");
    expected.add ("[Coordinator] health Down  (consecutive failures: 10)");
    EXPECT_EQ (log.coordinatorLines(), expected);
}

// Two failures from Initial reach Down because the process test answers false. While Down,
// failures are silent, and the first healthy pass notifies Up with sequence 2.
TEST_F (HealthPoll, FailuresWhileDownLogNothingAndARecoveryNotifies)
{
    failures (2);
    ASSERT_EQ (state(), (int) ServerState::Down);
    log.clear();

    failures (3);
    EXPECT_TRUE (log.coordinatorLines().isEmpty());
    EXPECT_EQ (listener.states.size(), 1u);
    EXPECT_EQ (coordinator->getSnapshot().sequence, 1);

    pass (upHealth());
    ASSERT_EQ (listener.states.size(), 2u);
    EXPECT_EQ (listener.states[1].state, (int) ServerState::Up);
    EXPECT_EQ (listener.states[1].sequence, 2);
    EXPECT_EQ (log.coordinatorLines(), juce::StringArray ("[Coordinator] health Up  version=3.1.0"));
}

// Each row's version text differs from the previous row's, so every pass notifies and the sequence
// rises by one per row. The comparison trims the text and splits it on dots; each part reads as
// its leading digits, and missing parts count as 0. Mismatch means the trimmed text differs; newer
// means the version is numerically greater. For example, 3.10.0 beats 3.1.0 because 10 > 1, while
// v4 reads as 0.
TEST_F (HealthPoll, VersionsAreComparedWithTheExpectedOne)
{
    struct Row { const char* version; bool mismatch; bool newer; };
    const Row rows[] = {
        { "3.1.0",   false, false },
        { "3.1",     true,  false },   // missing parts count as 0: equal numbers, different text
        { "3.2.0",   true,  true  },
        { "4",       true,  true  },
        { "3.0.9",   true,  false },
        { "",        true,  false },
        { " 3.1.0 ", false, false },   // trimmed before the comparison
        { " 3.2 ",   true,  true  },
        { "3.10.0",  true,  true  },   // numeric, not textual
        { "3.1.0.1", true,  true  },
        { "3.2rc1",  true,  true  },   // a part reads as its leading digits
        { "v4",      true,  false },   // no leading digits: 0
    };

    juce::int64 sequence = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.version);
        pass (upHealth (row.version));
        ASSERT_FALSE (listener.states.empty());
        const auto& s = listener.states.back();
        EXPECT_EQ (s.sequence, ++sequence) << "every row changes the version text";
        // The snapshot keeps the version as probed, spaces included; trimming only feeds the
        // comparison.
        EXPECT_EQ (s.version, juce::String (row.version));
        EXPECT_EQ (s.versionMismatch, row.mismatch);
        EXPECT_EQ (s.serverNewer, row.newer);
    }
    // Only the first transition to Up logs.
    EXPECT_EQ (log.coordinatorLines().size(), 1);
}

// Probe fields reach the snapshot as given, including the untrimmed URL. A change of
// updateAvailable alone notifies, but an Up-to-Up change writes no log line.
TEST_F (HealthPoll, ProbeFieldsReachTheSnapshotAndAnAbsentUpdateFlagIsFalse)
{
    auto h = upHealth();
    h.requiredVersion = "3.1.0";
    h.downloadUrl = " https://example.invalid/x ";
    pass (h);
    auto s = coordinator->getSnapshot();
    EXPECT_FALSE (s.updateAvailable);
    EXPECT_EQ (s.requiredVersion, "3.1.0");
    EXPECT_EQ (s.downloadUrl, " https://example.invalid/x ");

    h.updateAvailable = false;   // still false: no change
    pass (h);
    EXPECT_EQ (listener.states.size(), 1u);

    h.updateAvailable = true;
    pass (h);
    ASSERT_EQ (listener.states.size(), 2u);
    EXPECT_TRUE (listener.states[1].updateAvailable);
    EXPECT_EQ (listener.states[1].state, (int) ServerState::Up);
    EXPECT_EQ (log.coordinatorLines().size(), 1) << "Up to Up with new fields logs no Up line";
}

// Removing the only listener stops the poll thread and clears the snapshot. The next listener
// starts a new run whose failure count and sequence begin again.
TEST_F (HealthPoll, RemovingTheLastListenerAndAddingAgainRestartsFromInitial)
{
    pass (upHealth());
    ASSERT_EQ (listener.states.size(), 1u);

    coordinator->removeListener (&listener);
    EXPECT_EQ (probe.threadsInProbe(), 0) << "the poll thread stopped";
    auto s = coordinator->getSnapshot();
    EXPECT_EQ (s.state, (int) ServerState::Initial);
    EXPECT_EQ (s.sequence, 0);
    EXPECT_TRUE (s.version.isEmpty());

    coordinator->addListener (&listener);
    ASSERT_TRUE (probe.waitUntilWaiting());
    pass (failedHealth());   // a fresh run: the first failure is again "not yet"
    EXPECT_EQ (state(), (int) ServerState::Initial);
    pass (upHealth());
    ASSERT_EQ (listener.states.size(), 2u);
    EXPECT_EQ (listener.states[1].sequence, 1);
    EXPECT_EQ (listener.states[1].state, (int) ServerState::Up);
}

// A new run restarts at sequence 1, so the queued sequence-1 snapshot of the ended run would look
// like the new run's first. It must be dropped and reach neither listener.
TEST_F (HealthPoll, ASnapshotOfAnEndedRunIsNotDeliveredToTheNextRun)
{
    // The pass posts its notification, but the message loop has not run yet.
    ASSERT_TRUE (probe.pass (upHealth()));
    coordinator->removeListener (&listener);

    RecordingListener next;
    coordinator->addListener (&next);
    ASSERT_TRUE (probe.waitUntilWaiting());
    ASSERT_TRUE (drainMessages());
    EXPECT_TRUE (next.states.empty()) << "sequence 1 of the old run must not pass for the new run's";
    EXPECT_TRUE (listener.states.empty());

    pass (upHealth());
    ASSERT_EQ (next.states.size(), 1u);
    EXPECT_EQ (next.states[0].sequence, 1);

    // Swap back so TearDown finds the fixture's listener registered and the poll thread parked in
    // the probe, as SetUp left them.
    coordinator->removeListener (&next);
    coordinator->addListener (&listener);   // TearDown removes it
    ASSERT_TRUE (probe.waitUntilWaiting());
}
