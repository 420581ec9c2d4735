// Language and cache broadcasts, and the listener registry under removal and concurrent use.
#include "tests/coordinator/CoordinatorTestSupport.h"
#include <gtest/gtest.h>
#include <thread>

using namespace sorvel::test;

namespace
{
// Spliced into the expected cache log lines between the scope part and "broadcasting re-render".
const juce::String dash (juce::CharPointer_UTF8 ("\xe2\x80\x94"));

// A coordinator whose poll thread waits in its probe for the whole test, so only the
// broadcasts under test reach the listeners.
class Broadcasts : public ::testing::Test
{
protected:
    // The probe is never handed a result in these tests, so once a listener starts the poll
    // thread, that thread stays blocked in its first probe.
    void SetUp() override
    {
        coordinator = std::make_unique<LocalServerCoordinator>();
        coordinator->setPollHooksForTesting (probe.hooks());
    }

    // Listeners are removed even if a test already removed them. `coordinator` is declared last,
    // so it is destroyed before the probe, listeners and logger it refers to.
    void TearDown() override
    {
        for (auto* l : { &a, &b })
            coordinator->removeListener (l);
        coordinator.reset();
    }

    void addBoth()
    {
        coordinator->addListener (&a);
        coordinator->addListener (&b);
    }

    // Runs the call on a new thread and joins it: the call is off the message thread but finished
    // before the test continues.
    template <typename Fn>
    static void onWorker (Fn&& fn)
    {
        std::thread t (std::forward<Fn> (fn));
        t.join();
    }

    CapturingLogger log;
    ScriptedProbe probe;
    RecordingListener a, b;
    std::unique_ptr<LocalServerCoordinator> coordinator;
};
} // namespace

TEST_F (Broadcasts, ALanguageIsBroadcastOnceAndFromAWorkerLaterOnTheMessageThread)
{
    addBoth();

    coordinator->setScoreLanguage ("score-a", "de", true);
    // On the message thread the listeners ran before the call returned.
    ASSERT_EQ (a.languages.size(), 1u);
    ASSERT_EQ (b.languages.size(), 1u);
    EXPECT_EQ (a.languages[0].scoreId, "score-a");
    EXPECT_EQ (a.languages[0].language, "de");
    EXPECT_TRUE (a.languages[0].userChosen);
    EXPECT_EQ (log.coordinatorLines(), juce::StringArray ("[Coordinator] score language changed to de for score score-a"));

    // Same language with only the userChosen flag changed neither broadcasts nor logs.
    coordinator->setScoreLanguage ("score-a", "de", false);
    EXPECT_EQ (a.languages.size(), 1u);
    EXPECT_EQ (log.coordinatorLines().size(), 1);
    EXPECT_EQ (coordinator->getScoreLanguage ("score-a"), "de");
    EXPECT_EQ (coordinator->getScoreLanguage ("score-b"), "");

    // An empty language for an unknown score only creates the entry.
    coordinator->setScoreLanguage ("score-b", "", false);
    EXPECT_EQ (a.languages.size(), 1u);
    EXPECT_EQ (log.coordinatorLines().size(), 1);

    // From a worker, the language is stored at once but the broadcast is posted for later.
    onWorker ([this] { coordinator->setScoreLanguage ("score-a", "fr", false); });
    EXPECT_EQ (a.languages.size(), 1u) << "posted, not yet delivered";
    EXPECT_EQ (coordinator->getScoreLanguage ("score-a"), "fr") << "stored at once";
    ASSERT_TRUE (drainMessages());
    ASSERT_EQ (a.languages.size(), 2u);
    ASSERT_EQ (b.languages.size(), 2u);
    EXPECT_EQ (b.languages[1].language, "fr");
    EXPECT_FALSE (b.languages[1].userChosen);

    // Repeating the same language from a worker posts nothing and logs nothing.
    onWorker ([this] { coordinator->setScoreLanguage ("score-a", "fr", true); });
    ASSERT_TRUE (drainMessages());
    EXPECT_EQ (a.languages.size(), 2u);
    EXPECT_EQ (log.coordinatorLines().size(), 2);

    // Exact comparison: a different case is a different language.
    coordinator->setScoreLanguage ("score-a", "FR", true);
    EXPECT_EQ (a.languages.size(), 3u);
    EXPECT_EQ (a.callsOffMessageThread + b.callsOffMessageThread, 0);
}

TEST_F (Broadcasts, CacheClearingSumsOnTheMessageThreadAndReturnsZeroElsewhere)
{
    addBoth();
    a.freedBytes = 5000000000LL;   // more than 32 bits
    b.freedBytes = 23;

    // The listeners' returns are summed as 64-bit: 5000000000 + 23 = 5000000023.
    EXPECT_EQ (coordinator->notifyCacheCleared (CacheScope::Session, "score-a"), 5000000023LL);
    ASSERT_EQ (a.caches.size(), 1u);
    EXPECT_EQ (a.caches[0].scope, CacheScope::Session);
    EXPECT_EQ (b.caches[0].scoreId, "score-a");

    juce::int64 offThread = -1;
    // Off the message thread the call returns 0 at once and posts the broadcast, so `a` sees it
    // only after draining.
    onWorker ([&] { offThread = coordinator->notifyCacheCleared (CacheScope::All, {}); });
    EXPECT_EQ (offThread, 0);
    EXPECT_EQ (a.caches.size(), 1u);
    ASSERT_TRUE (drainMessages());
    ASSERT_EQ (b.caches.size(), 2u);
    EXPECT_EQ (b.caches[1].scope, CacheScope::All);
    EXPECT_EQ (b.caches[1].scoreId, "");

    EXPECT_EQ (coordinator->notifyCacheCleared (CacheScope::Instance, "k"), 5000000023LL);

    juce::StringArray expected;
    expected.add ("[Coordinator] cache cleared (scope=session, score=score-a) " + dash + " broadcasting re-render");
    expected.add ("[Coordinator] cache cleared (scope=all, score=) " + dash + " broadcasting re-render");
    expected.add ("[Coordinator] cache cleared (scope=session, score=k) " + dash + " broadcasting re-render");
    // The off-thread clearing is logged too, in call order.
    EXPECT_EQ (log.coordinatorLines(), expected);
    EXPECT_EQ (a.callsOffMessageThread + b.callsOffMessageThread, 0);
}

TEST_F (Broadcasts, AListenerRemovedDuringADeliveryIsNotCalled)
{
    addBoth();
    // `b` comes after `a` in delivery, so removing it during `a`'s call keeps it from being
    // called. The sum is only `a`'s 7.
    a.onCache = [this] { coordinator->removeListener (&b); };
    a.freedBytes = 7;
    b.freedBytes = 100;

    EXPECT_EQ (coordinator->notifyCacheCleared (CacheScope::Session, "s"), 7);
    EXPECT_TRUE (b.caches.empty());

    // A listener that removes itself is not called again; one added meanwhile waits for the next.
    RecordingListener c;
    // This delivery calls only `a` (sum 7). On the next, `a` is gone and `c` returns its default 0
    // freed bytes.
    a.onCache = [&] { coordinator->removeListener (&a); coordinator->addListener (&c); };
    EXPECT_EQ (coordinator->notifyCacheCleared (CacheScope::Session, "s"), 7);
    EXPECT_TRUE (c.caches.empty());
    EXPECT_EQ (coordinator->notifyCacheCleared (CacheScope::Session, "s"), 0);
    EXPECT_EQ (a.caches.size(), 2u);
    EXPECT_EQ (c.caches.size(), 1u);
    coordinator->removeListener (&c);
}

TEST_F (Broadcasts, RemovalOnAnotherThreadWaitsForACallInProgress)
{
    addBoth();
    std::atomic<bool> inCall { false }, removalReturned { false }, returnedDuringCall { false };
    juce::WaitableEvent removalStarted;

    // Blocks until the remover has started removing, then waits 100 ms and records whether
    // removeListener had already returned.
    b.onLanguage = [&]
    {
        inCall = true;
        removalStarted.wait (2000);
        // Gives a removal that does not wait the time to return while this call still runs.
        juce::Thread::sleep (100);
        returnedDuringCall = removalReturned.load();
    };

    // Waits up to about 2 s for the callback to begin before removing `b`.
    std::thread remover ([&]
    {
        for (int i = 0; i < 2000 && ! inCall; ++i)
            juce::Thread::sleep (1);
        removalStarted.signal();
        coordinator->removeListener (&b);
        removalReturned = true;
    });

    coordinator->setScoreLanguage ("s", "it", false);
    remover.join();
    EXPECT_TRUE (inCall.load());
    // removeListener must block until the running callback finishes.
    EXPECT_FALSE (returnedDuringCall.load()) << "removeListener returned while the listener was still being called";

    // b is gone; a still hears.
    coordinator->setScoreLanguage ("s", "es", false);
    EXPECT_EQ (b.languages.size(), 1u);
    EXPECT_EQ (a.languages.size(), 2u);
}

TEST_F (Broadcasts, FirstAddAndLastRemoveOnTwoThreadsKeepOnePollThreadPerListenerPeriod)
{
    std::atomic<bool> go { false };
    // Each thread adds and removes its own listener 150 times. Only `t1` ends with its listener
    // registered.
    auto churn = [&] (RecordingListener& l, bool endRegistered)
    {
        while (! go)
            std::this_thread::yield();
        for (int i = 0; i < 150; ++i)
        {
            coordinator->addListener (&l);
            coordinator->removeListener (&l);
        }
        if (endRegistered)
            coordinator->addListener (&l);
    };

    std::thread t1 (churn, std::ref (a), true);
    std::thread t2 (churn, std::ref (b), false);
    go = true;
    t1.join();
    t2.join();

    // The probe counts threads inside it at once, so more than one means two poll threads
    // overlapped.
    EXPECT_LE (probe.mostThreadsInProbe(), 1) << "two poll threads ran at once";
    EXPECT_TRUE (probe.waitUntilWaiting()) << "a listener is registered, so a poll thread must run";
    EXPECT_EQ (probe.threadsInProbe(), 1);

    // Removing the last listener ends the poll thread before the call returns, and the snapshot is
    // back to Initial.
    coordinator->removeListener (&a);
    EXPECT_EQ (probe.threadsInProbe(), 0);
    EXPECT_EQ (coordinator->getSnapshot().state, (int) ServerState::Initial);
}
