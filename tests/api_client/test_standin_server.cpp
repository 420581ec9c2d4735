// The client against the stand-in render server process.
#include <gtest/gtest.h>
#include "render/APICommunication.h"
#include "tests/support/Deadline.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"
#include "LogCapture.h"
#include <algorithm>
#include <future>
#include <set>
#include <thread>
#include <vector>

using sorvel::test::StandInServer;

namespace
{
int statsCount (int port, const char* key)
{
    const auto reply = sorvel::test::httpRequest (port, "GET", "/standin/stats");
    return reply.status == 200 ? (int) juce::JSON::parse (juce::String (reply.body))[key] : -1;
}

class StandIn : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        server = new StandInServer ({ "--log-requests" });
        started = server->start();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        // Stops the test at once if the shared process never started, showing the executable tried
        // and everything the process printed.
        ASSERT_TRUE (started) << "stand-in did not start: " << sorvel::test::standInExecutable().getFullPathName()
                              << "\n" << server->output();
        // The process is shared, so health settings left by an earlier test, such as
        // HealthFaultModes, are reset before each test.
        ASSERT_TRUE (server->setHealth ("reset=1"));
        sorvel::setRenderServerPortForTesting (server->port());
    }
    void TearDown() override { sorvel::setRenderServerPortForTesting (0); }

    static int statsCount (const char* key) { return ::statsCount (server->port(), key); }

    static inline StandInServer* server = nullptr;
    static inline bool started = false;
    const APICommunication api { "Dorico" };
};
} // namespace

TEST_F (StandIn, HealthReportsVersionAndKeys)
{
    LogCapture log;
    const auto h = api.probeLocalServerHealth (10000);
    EXPECT_TRUE (h.reachable);
    EXPECT_EQ (h.version, "3.1.0");
    EXPECT_EQ (h.requiredVersion, "3.1.0");
    EXPECT_EQ (h.updateAvailable, std::optional<bool> (false));
    EXPECT_TRUE (h.downloadUrl.isNotEmpty());
    // A healthy probe logs nothing; the fault cases below show the lines it logs otherwise.
    EXPECT_TRUE (log.lines().isEmpty());
    // Confirms that the request really reached this server, through its own request log.
    EXPECT_TRUE (server->waitForOutput ("[standin] GET /health 200"));
}

TEST_F (StandIn, VoiceListHasDifferentTypesBanksAndPrograms)
{
    const auto reply = socketRequest ("GET", "/voices", {}, {}, 10000);
    ASSERT_TRUE (reply.connected);
    ASSERT_EQ (reply.status, 200);
    const auto voices = api.parseVoicesFromJson (reply.body);

    const auto shipped = api.parseVoicesFromJson (
        sorvel::test::sourceDir().getChildFile ("standins/render_server/data/voices.json").loadFileAsString());
    ASSERT_GE (voices.size(), 4);
    EXPECT_EQ (voices.size(), shipped.size());

    std::set<juce::String> types, ids;
    std::set<int> banks;
    std::set<std::pair<int, int>> programs;
    for (const auto& v : voices)
    {
        EXPECT_TRUE (v.name.isNotEmpty());
        types.insert (v.voiceType);
        ids.insert (v.id);
        banks.insert (v.bank);
        programs.insert ({ v.bank, v.programNumber });
    }
    EXPECT_GE (types.size(), 4u);
    EXPECT_GE (banks.size(), 2u);
    // Voice ids are unique: the set holds as many ids as there are voices.
    EXPECT_EQ (ids.size(), (size_t) voices.size());
    EXPECT_EQ (programs.size(), (size_t) voices.size()) << "each bank and program chooses one voice";
}

TEST_F (StandIn, KeepAliveArrives)
{
    // A baseline rather than an absolute count, because the shared process keeps counting across
    // tests.
    const int before = statsCount ("keep_alive");
    api.callKeepAlive();
    // Sent without waiting for a reply: the server counts it when its worker gets to it.
    bool arrived = false;
    // Polls every 10 ms for up to 3000 tries, about 30 s.
    for (int i = 0; i < 3000 && ! arrived; ++i)
    {
        arrived = statsCount ("keep_alive") == before + 1;
        if (! arrived)
            juce::Thread::sleep (10);
    }
    EXPECT_TRUE (arrived);
    EXPECT_TRUE (server->waitForOutput ("[standin] POST /keep-alive 200"));
}

TEST_F (StandIn, ClosesTheConnectionAfterEachReply)
{
    // HTTP/1.1 without "Connection: close" would normally keep the connection open.
    juce::StreamingSocket socket;
    ASSERT_TRUE (socket.connect ("127.0.0.1", server->port(), 1000));
    const juce::String request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ (socket.write (request.toRawUTF8(), (int) request.getNumBytesAsUTF8()), (int) request.getNumBytesAsUTF8());

    juce::MemoryBlock received;
    bool closed = false;
    // Up to 300 waits of 20 ms each; a read of 0 or less means the server closed its end.
    for (int i = 0; i < 300 && ! closed; ++i)
    {
        // Anything but 1 (a timeout or an error) just tries again until the loop runs out.
        if (socket.waitUntilReady (true, 20) != 1)
            continue;
        char buffer[1024];
        const int n = socket.read (buffer, sizeof (buffer), false);
        if (n <= 0)
            closed = true;
        else
            received.append (buffer, (size_t) n);
    }
    EXPECT_TRUE (closed);
    // The reply arrived in full before the close, not just the close on its own.
    EXPECT_TRUE (received.toString().startsWith ("HTTP/1.1 200"));
}

TEST_F (StandIn, HealthFaultModes)
{
    {
        // A 500 from /health counts as unreachable even though the connection was made.
        ASSERT_TRUE (server->setHealth ("status=500"));
        LogCapture log;
        EXPECT_FALSE (api.isServerReachable (10000));
        EXPECT_EQ (log.lines(), juce::StringArray ("[API] /health unreachable (connected=true status=500)"));
    }
    {
        // The reply is delayed 5000 ms, far past the client's 200 ms wait, so it gives up
        // connected but with status 0.
        ASSERT_TRUE (server->setHealth ("status=200&delay_ms=5000"));
        LogCapture log;
        EXPECT_FALSE (api.isServerReachable (200));
        EXPECT_EQ (log.lines(), juce::StringArray ("[API] /health unreachable (connected=true status=0)"));
    }
    {
        // reset=1 clears the earlier faults before the versions are set; the required version may
        // be lower than the served one.
        ASSERT_TRUE (server->setHealth ("reset=1&version=3.2.0&required_version=3.0.5"));
        const auto h = api.probeLocalServerHealth (10000);
        EXPECT_TRUE (h.reachable);
        EXPECT_EQ (h.version, "3.2.0");
        EXPECT_EQ (h.requiredVersion, "3.0.5");
    }
    EXPECT_FALSE (server->setHealth ("status=abc"));
}

// A private process, not the suite's shared one, started with its own data folder and a forced
// /health status.
TEST (StandInProcess, OptionsAndStop)
{
    sorvel::test::TempDir data;
    // The data folder holds a single voice, which /voices must then serve.
    data.file ("voices.json").replaceWithText (R"([{"speaker_id":"only","name":"Only"}])");

    StandInServer server ({ "--data", data.path().getFullPathName(), "--health-status", "503" });
    ASSERT_TRUE (server.start()) << server.output();
    sorvel::setRenderServerPortForTesting (server.port());

    const APICommunication api ("Dorico");
    {
        LogCapture log;
        EXPECT_FALSE (api.isServerReachable (10000));
        EXPECT_EQ (log.lines(), juce::StringArray ("[API] /health unreachable (connected=true status=503)"));
    }
    EXPECT_EQ (api.parseVoicesFromJson (socketRequest ("GET", "/voices", {}, {}, 10000).body).size(), 1);
    // Started without --log-requests, so no request lines may appear.
    EXPECT_EQ (server.output().find ("[standin]"), std::string::npos) << "requests are logged only when asked";

    data.file ("voices.json").replaceWithText ("not json");
    EXPECT_EQ (socketRequest ("GET", "/voices", {}, {}, 10000).status, 500);

    // The port is saved before stop, since afterwards nothing listens there to ask.
    const int port = server.port();
    server.stop();
    EXPECT_FALSE (sorvel::test::httpRequest (port, "GET", "/health", {}, 500).connected);
    // A plain TEST has no fixture TearDown, so the port is reset here.
    sorvel::setRenderServerPortForTesting (0);
}

TEST (StandInProcess, BadOptionEndsTheStartAtOnce)
{
    StandInServer server ({ "--health-status", "abc" });
    // A bad option value makes start fail well inside its 10000 wait.
    EXPECT_FALSE (server.start (10000));
    EXPECT_TRUE (server.waitForOutput ("bad or missing value for --health-status")) << server.output();
    EXPECT_FALSE (server.isRunning());
}

// A second server on a port that one serves fails to bind instead of sharing its connections;
// once the first has stopped, its port binds again although its last connections linger.
TEST (StandInProcess, APortServedByOneServerIsRefusedToAnotherUntilItStops)
{
    StandInServer first;
    ASSERT_TRUE (first.start()) << first.output();
    const auto port = juce::String (first.port());

    // Asks for the exact port the first process already serves.
    StandInServer second ({ "--port", port });
    EXPECT_FALSE (second.start (10000));
    EXPECT_TRUE (second.waitForOutput ("cannot listen on 127.0.0.1:" + port.toStdString())) << second.output();
    EXPECT_FALSE (second.isRunning());

    // Once the first has stopped, the same port must bind again for a new process.
    first.stop();
    StandInServer third ({ "--port", port });
    EXPECT_TRUE (third.start()) << third.output();
    EXPECT_EQ (third.port(), port.getIntValue());
}

// A hung voice list holds one of the server's workers, and its client giving up does not end
// it. With more of them open than the library's default pool has workers, the newest go on
// hanging and the oldest are let go, /health still answers, and the server stops without
// waiting for any of them.
TEST (StandInProcess, HungVoiceListsLeaveTheServerAnsweringAndStopping)
{
    // Declared before the server so that it is destroyed after it: a std::async future's
    // destructor waits for its task, and the hung requests end only once the server stops.
    std::vector<std::future<sorvel::test::HttpReply>> requests; // outlive the server, which ends them
    StandInServer server ({ "--voices-fault", "hung" });
    ASSERT_TRUE (server.start()) << server.output();
    const int port = server.port();

    using namespace std::chrono_literals;
    // At least 8 requests, or one per hardware thread if there are more, plus one.
    const int count = (int) std::max (8u, std::thread::hardware_concurrency()) + 1;
    for (int i = 0; i < count; ++i)
    {
        requests.push_back (std::async (std::launch::async, [port] {
            return sorvel::test::httpRequest (port, "GET", "/voices", {}, 120000);
        }));
        // One at a time, so that the server takes them in this order.
        const auto deadline = sorvel::test::Clock::now() + 30s;
        // Waits up to 30 s for the server to count this request before the next one is sent.
        while (statsCount (port, "voices") != i + 1 && sorvel::test::msLeft (deadline) > 0)
            std::this_thread::sleep_for (10ms);
        ASSERT_EQ (statsCount (port, "voices"), i + 1) << "no count answered with " << i + 1 << " voice lists asked for";
    }

    // /health is still answered while every voice request hangs.
    EXPECT_EQ (sorvel::test::httpRequest (port, "GET", "/health", {}, 30000).status, 200);
    ASSERT_EQ (requests.front().wait_for (30s), std::future_status::ready);
    // The oldest hung request was let go with a 503.
    EXPECT_EQ (requests.front().get().status, 503);
    EXPECT_EQ (requests.back().wait_for (0s), std::future_status::timeout) << "the newest goes on hanging";

    // stop must return true, meaning the process ended within 30000 without being killed.
    EXPECT_TRUE (server.stop (30000)) << "killed: the hung requests held the stop\n" << server.output();
    // Once the server has gone, every remaining request returns, the oldest (index 0) having been
    // checked above.
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ (requests[i].wait_for (30s), std::future_status::ready) << i;
}
