// The Dorico bridge against the stand-in of the host's remote-control service (a separate
// process with a real WebSocket server): handshakes, tokens, rate limits, repeats, closes.
#include "interchange/DoricoProgressBridge.h"
#include "tests/bridges/RemoteControlService.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>
#include <future>
#include <sys/stat.h>

using sorvel::test::Event;
using sorvel::test::RemoteControlService;
using sorvel::test::utf8;

namespace
{
template <typename Pred>
bool waitUntil (Pred pred, int timeoutMs = 30000)
{
    const auto begin = juce::Time::getMillisecondCounter();
    while (! pred())
    {
        if (juce::Time::getMillisecondCounter() - begin >= (juce::uint32) timeoutMs)
            return pred();
        juce::Thread::sleep (5);
    }
    return true;
}

// Runs shutdown on another thread; true when it returned within the time.
bool shutsDownWithin (DoricoProgressBridge& bridge, int ms)
{
    auto f = std::async (std::launch::async, [&] { bridge.shutdown(); });
    const bool prompt = f.wait_for (std::chrono::milliseconds (ms)) == std::future_status::ready;
    f.wait();
    return prompt;
}

class DoricoBridgeTest : public ::testing::Test
{
protected:
    void SetUp() override { DoricoProgressBridge::saveToken ({}); }
    void TearDown() override { DoricoProgressBridge::saveToken ({}); }

    static DoricoProgressBridge::Settings settingsFor (const RemoteControlService& service)
    {
        DoricoProgressBridge::Settings s;
        s.port = service.getPort();
        s.retryWaitMs = 100;
        return s;
    }

    sorvel::test::TempHome home;
    sorvel::test::CapturingLogger log;
};

bool near (const juce::var& v, double expected) { return std::abs ((double) v - expected) < 1.0e-6; }
} // namespace

TEST_F (DoricoBridgeTest, BurstSendsTheFirstValueAtOnceAndOnlyTheLastAfterIt)
{
    RemoteControlService service ({ "--known-token", "tok-burst" });
    ASSERT_TRUE (service.ready());
    DoricoProgressBridge::saveToken ("tok-burst");
    DoricoProgressBridge bridge (settingsFor (service));
    ASSERT_TRUE (waitUntil ([&] { return bridge.isConnected(); }));

    const float values[] = { 0.10f, 0.15f, 0.20f, 0.25f, 0.30f, 0.35f, 0.40f, 0.45f, 0.50f, 0.55f };
    bridge.sendProgress ("Burst (V)", values[0]);
    // The thread has taken the first value; the other nine follow within a few milliseconds.
    ASSERT_TRUE (log.waitFor ("setprogress title=Burst (V) progress=0.10"));
    for (int i = 1; i < 10; ++i)
        bridge.sendProgress ("Burst (V)", values[i]);

    ASSERT_TRUE (waitUntil ([&] { return service.progressFor ("Burst (V)").size() >= 2; }));
    const auto sent = service.progressFor ("Burst (V)");
    EXPECT_TRUE (near (sent[0].json["progress"], values[0]));
    EXPECT_TRUE (near (sent[1].json["progress"], values[9]));
    // The gap as the bridge kept it: the service's receipt of the first may be the later one
    // delayed on a busy machine. (The bridge's millisecond counter may round 49.x up to 50.)
    const auto gap = log.msBetween ("progress=0.10", "progress=0.55");
    ASSERT_TRUE (gap.has_value());
    EXPECT_GE (*gap, 49.0);
    for (auto& e : sent) // later ones are repeats of the last value
        EXPECT_TRUE (near (e.json["progress"], values[0]) || near (e.json["progress"], values[9])) << e.text;
    EXPECT_EQ (sent[1].conn, sent[0].conn);
}

TEST_F (DoricoBridgeTest, ValueBelowOneIsRepeatedUntilOneEndsIt)
{
    RemoteControlService service ({ "--known-token", "tok-rep" });
    ASSERT_TRUE (service.ready());
    DoricoProgressBridge::saveToken ("tok-rep");
    DoricoProgressBridge bridge (settingsFor (service));
    ASSERT_TRUE (waitUntil ([&] { return bridge.isConnected(); }));

    bridge.sendProgress ("Rep (V)", 0.4f);
    ASSERT_TRUE (waitUntil ([&] { return service.progressFor ("Rep (V)").size() >= 3; }));
    const auto repeats = service.progressFor ("Rep (V)");
    for (size_t i = 1; i < 3; ++i)
    {
        EXPECT_TRUE (near (repeats[i].json["progress"], 0.4));
        // 500 ms on the bridge's clock; a receipt that a loaded machine delays shortens the next
        // gap as seen here (by 7 ms once), so 100 ms of it are allowed.
        EXPECT_GE (repeats[i].t - repeats[i - 1].t, 400);
    }

    bridge.sendProgress ("Rep (V)", 1.0f);
    ASSERT_TRUE (waitUntil ([&] {
        const auto s = service.progressFor ("Rep (V)");
        return ! s.empty() && near (s.back().json["progress"], 1.0);
    }));
    const auto countAtOne = service.progressFor ("Rep (V)").size();
    // Two repeat intervals pass without another message.
    EXPECT_FALSE (waitUntil ([&] { return service.progressFor ("Rep (V)").size() > countAtOne; }, 1200));
}

TEST_F (DoricoBridgeTest, DismissOfAPendingTitleSendsOnlyTheDismiss)
{
    // The approval outlasts the test's two calls after the connect, however slow the machine.
    RemoteControlService service ({ "--approval-delay-ms", "5000", "--grant-token", "tok-dis" });
    ASSERT_TRUE (service.ready());
    auto settings = settingsFor (service);
    settings.idleWaitMs = 100;
    DoricoProgressBridge bridge (settings);

    // While the host waits for the user's approval, the thread sends nothing.
    ASSERT_TRUE (waitUntil ([&] { return service.messages ("connect").size() == 1; }));
    bridge.sendProgress ("Dis (V)", 0.6f);
    bridge.dismissProgress ("Dis (V)");

    ASSERT_TRUE (waitUntil ([&] { return service.progressFor ("Dis (V)").size() >= 1; }));
    EXPECT_TRUE (log.anyContains ("[DoricoProgressBridge] dismiss title=Dis (V)"));
    // Long enough for a pending 0.6 to have gone out after the dismiss.
    waitUntil ([&] { return service.progressFor ("Dis (V)").size() > 1; }, 700);
    const auto sent = service.progressFor ("Dis (V)");
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_TRUE (near (sent[0].json["progress"], 1.0));
}

TEST_F (DoricoBridgeTest, FirstHandshakeWaitsForApprovalAndTheTokenIsKeptAndShared)
{
    RemoteControlService service ({ "--approval-delay-ms", "700", "--grant-token", "tok-granted-7" });
    ASSERT_TRUE (service.ready());
    auto settings = settingsFor (service);
    settings.tokenReplyTimeoutMs = 200; // shorter than the approval: the first handshake must not use it
    settings.retryWaitMs = 30000;

    {
        DoricoProgressBridge first (settings);
        ASSERT_TRUE (waitUntil ([&] { return first.isConnected(); }));
        EXPECT_TRUE (log.anyContains ("[DoricoProgressBridge] Connected with new token"));

        const auto connects = service.messages ("connect");
        ASSERT_EQ (connects.size(), 1u);
        EXPECT_FALSE (connects[0].json.hasProperty ("sessionToken"));
        EXPECT_EQ (connects[0].json["clientName"].toString(), "Sorvel");
        EXPECT_EQ (connects[0].json["handshakeVersion"].toString(), "1.0");
        // Keys in their fixed order, one line.
        const auto& text = connects[0].text;
        EXPECT_LT (text.indexOf ("\"message\""), text.indexOf ("\"clientName\""));
        EXPECT_LT (text.indexOf ("\"clientName\""), text.indexOf ("\"handshakeVersion\""));
        EXPECT_FALSE (text.containsChar ('\n'));

        const auto accepts = service.messages ("acceptsessiontoken");
        ASSERT_EQ (accepts.size(), 1u);
        EXPECT_EQ (accepts[0].json["sessionToken"].toString(), "tok-granted-7");
        EXPECT_EQ (accepts[0].conn, connects[0].conn);

        const auto file = home.file ("Library/Application Support/Sorvel/dorico_token.txt");
        ASSERT_TRUE (file.existsAsFile());
        EXPECT_EQ (file.loadFileAsString(), "tok-granted-7");
        struct stat st {};
        ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &st), 0);
        EXPECT_EQ (st.st_mode & 0777, 0600u);

        // A second instance takes the process-wide token and connects with it at once.
        DoricoProgressBridge second (settings);
        ASSERT_TRUE (waitUntil ([&] { return second.isConnected(); }));
        const auto later = service.messages ("connect");
        ASSERT_EQ (later.size(), 2u);
        EXPECT_EQ (later[1].json["sessionToken"].toString(), "tok-granted-7");
        EXPECT_TRUE (log.anyContains ("[DoricoProgressBridge] Connected with existing token"));
    }

    // A new process (no token known) reads it from the file.
    DoricoProgressBridge::saveToken ({});
    DoricoProgressBridge third (settings);
    ASSERT_TRUE (waitUntil ([&] { return third.isConnected(); }));
    const auto connects = service.messages ("connect");
    ASSERT_EQ (connects.size(), 3u);
    EXPECT_EQ (connects[2].json["sessionToken"].toString(), "tok-granted-7");

    for (auto& line : log.lines())
        EXPECT_FALSE (line.contains ("tok-granted-7")) << line;
}

TEST_F (DoricoBridgeTest, ThreeUnansweredTokenHandshakesClearTheToken)
{
    RemoteControlService service ({ "--mode", "silent" });
    ASSERT_TRUE (service.ready());
    DoricoProgressBridge::saveToken ("tok-stale");
    auto settings = settingsFor (service);
    settings.tokenReplyTimeoutMs = 150;
    settings.retryWaitMs = 50;
    DoricoProgressBridge bridge (settings);

    ASSERT_TRUE (waitUntil ([&] { return service.messages ("connect").size() >= 4; }));
    const auto connects = service.messages ("connect");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (connects[(size_t) i].json["sessionToken"].toString(), "tok-stale") << i;
    EXPECT_FALSE (connects[3].json.hasProperty ("sessionToken"));

    EXPECT_EQ (log.count (utf8 ("[DoricoProgressBridge] Token connect failed (attempt 1/3) \xe2\x80\x94 will retry")), 1);
    EXPECT_EQ (log.count (utf8 ("[DoricoProgressBridge] Token connect failed (attempt 2/3) \xe2\x80\x94 will retry")), 1);
    EXPECT_EQ (log.count (utf8 ("[DoricoProgressBridge] Token failed 3 times consecutively \xe2\x80\x94 clearing token for fresh handshake")), 1);

    // The fourth handshake waits up to a minute for the user; shutdown does not.
    EXPECT_TRUE (shutsDownWithin (bridge, 5000));
}

TEST_F (DoricoBridgeTest, ShutdownIsPromptWhileHandshakesWaitAndIsNoTokenFailure)
{
    RemoteControlService service ({ "--mode", "silent" });
    ASSERT_TRUE (service.ready());
    const auto settings = settingsFor (service); // 60 s approval wait, 5 s token reply wait

    // The first instance holds the handshake lock for its approval wait; the second waits on it.
    DoricoProgressBridge waiting (settings);
    ASSERT_TRUE (waitUntil ([&] { return service.messages ("connect").size() == 1; }));
    DoricoProgressBridge queued (settings);
    EXPECT_TRUE (shutsDownWithin (queued, 3000));
    EXPECT_TRUE (shutsDownWithin (waiting, 3000));
    EXPECT_EQ (service.messages ("connect").size(), 1u);

    // A token handshake cut short by the exit request is no failure of the token.
    DoricoProgressBridge::saveToken ("tok-exit");
    DoricoProgressBridge withToken (settings);
    ASSERT_TRUE (waitUntil ([&] { return service.messages ("connect").size() == 2; }));
    EXPECT_TRUE (shutsDownWithin (withToken, 3000));
    EXPECT_FALSE (log.anyContains ("Token connect failed"));
}

TEST_F (DoricoBridgeTest, CloseFrameEndsTheConnectionAndTheNextLoopReconnects)
{
    RemoteControlService service ({ "--mode", "close", "--mode-connections", "1", "--known-token", "tok-close" });
    ASSERT_TRUE (service.ready());
    DoricoProgressBridge::saveToken ("tok-close");
    DoricoProgressBridge bridge (settingsFor (service));
    ASSERT_TRUE (waitUntil ([&] { return bridge.isConnected(); }));

    bridge.sendProgress ("Close (V)", 0.3f);
    // The repeat of 0.3 arrives on a new connection.
    ASSERT_TRUE (waitUntil ([&] {
        for (auto& e : service.progressFor ("Close (V)"))
            if (e.conn >= 2)
                return true;
        return false;
    }));
    const auto connects = service.messages ("connect");
    ASSERT_GE (connects.size(), 2u);
    EXPECT_EQ (connects[1].json["sessionToken"].toString(), "tok-close");
    EXPECT_EQ (service.progressFor ("Close (V)").front().conn, 1);
}

TEST_F (DoricoBridgeTest, RefusedUpgradeIsNotTakenForOneEvenIfItMentions101)
{
    RemoteControlService service ({ "--mode", "refuse", "--mode-connections", "2", "--known-token", "tok-ref" });
    ASSERT_TRUE (service.ready());
    DoricoProgressBridge::saveToken ("tok-ref");
    auto settings = settingsFor (service);
    settings.retryWaitMs = 50;
    DoricoProgressBridge bridge (settings);

    ASSERT_TRUE (waitUntil ([&] { return bridge.isConnected(); }));
    int refused = 0;
    for (auto& e : service.events())
        refused += e.event == "refused" ? 1 : 0;
    EXPECT_EQ (refused, 2);
    const auto connects = service.messages ("connect");
    ASSERT_EQ (connects.size(), 1u);
    EXPECT_EQ (connects[0].conn, 3);
    // No handshake was tried on a refused connection.
    EXPECT_FALSE (log.anyContains ("Token connect failed"));
}

TEST_F (DoricoBridgeTest, DroppedConnectionIsToldApartFromSilence)
{
    RemoteControlService service ({ "--mode", "drop", "--mode-connections", "1", "--known-token", "tok-drop" });
    ASSERT_TRUE (service.ready());
    DoricoProgressBridge::saveToken ("tok-drop");
    auto settings = settingsFor (service);
    settings.tokenReplyTimeoutMs = 30000; // taking the drop for silence would wait this long
    settings.retryWaitMs = 50;
    DoricoProgressBridge bridge (settings);

    ASSERT_TRUE (waitUntil ([&] { return bridge.isConnected(); }, 8000));
    EXPECT_EQ (service.messages ("connect").size(), 2u);
    EXPECT_EQ (log.countContaining ("Token connect failed (attempt 1/3)"), 1);
}

TEST_F (DoricoBridgeTest, UnexpectedHandshakeResponseIsLoggedWithoutTheToken)
{
    RemoteControlService service ({ "--mode", "reject" });
    ASSERT_TRUE (service.ready());
    DoricoProgressBridge::saveToken ("tok-secret-9f3e");
    DoricoProgressBridge bridge (settingsFor (service));

    ASSERT_TRUE (log.waitFor ("[DoricoProgressBridge] Unexpected handshake response: message=response code=kBadToken"));
    bridge.shutdown();
    // The service echoed the token; no line repeats it.
    for (auto& line : log.lines())
        EXPECT_FALSE (line.contains ("tok-secret-9f3e")) << line;
    EXPECT_FALSE (bridge.isConnected());
}

TEST_F (DoricoBridgeTest, TokenFileIsOwnerOnlyEvenWhenItExistedBefore)
{
    const auto file = home.file ("Library/Application Support/Sorvel/dorico_token.txt");
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText ("old"));
    ::chmod (file.getFullPathName().toRawUTF8(), 0644);

    DoricoProgressBridge::saveToken ("tok-file");
    EXPECT_EQ (file.loadFileAsString(), "tok-file");
    struct stat st {};
    ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &st), 0);
    EXPECT_EQ (st.st_mode & 0777, 0600u);
    // Nothing else, the hidden temporary file included, is left beside it.
    EXPECT_EQ (file.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    EXPECT_EQ (file.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}
