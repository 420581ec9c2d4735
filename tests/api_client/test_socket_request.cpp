// The raw request, keep-alive and health probe against scripted servers on real sockets.
#include <gtest/gtest.h>
#include "render/APICommunication.h"
#include "platform/SocketSend.h"
#include "tests/support/RawTcpServer.h"
#include "tests/support/RenderServerPort.h"
#include "LogCapture.h"
#include <climits>
#include <csignal>
#include <thread>

using sorvel::test::RawTcpServer;
using sorvel::test::RefusingPort;

namespace
{
// Points the client at a scripted server for the lifetime of the test.
struct ServerFixture : ::testing::Test
{
    void use (RawTcpServer& server)
    {
        // Fails the test when the scripted server is not listening, and otherwise points the
        // client at its port.
        ASSERT_TRUE (server.isListening());
        sorvel::setRenderServerPortForTesting (server.port());
    }
    // Port 0 returns the client to its default endpoint.
    void TearDown() override { sorvel::setRenderServerPortForTesting (0); }
};

// Reads the request head, sends the reply and closes.
RawTcpServer::Handler reply (std::string text)
{
    // The handler keeps its own copy of the text, so it does not depend on the caller's string.
    return [text] (RawTcpServer::Connection& c)
    {
        c.readRequestHead();
        c.send (text);
    };
}

// For a scripted server that answers and closes: the close ends the read, so only a machine too
// loaded to serve the reply in time waits this long.
constexpr int kReplyMs = 20000;

// The Host header as the client writes it, with the numeric loopback address and the port in use.
std::string hostLine (int port) { return "Host: 127.0.0.1:" + std::to_string (port) + "\r\n"; }
} // namespace

using SocketRequest = ServerFixture;

TEST_F (SocketRequest, ParsesStatusAndBodyOfReplies)
{
    struct Case { const char* name; std::string reply; int status; const char* body; };
    // The body is everything after the first blank line, trimmed of surrounding whitespace. The
    // status is the saturating integer after the first space of the status line, skipping further
    // blanks. It is 0 when there is no space or no digits, so "HTTP/1.0200OK" gives 0.
    const Case cases[] = {
        { "json reply",        "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n  {\"a\": 1}\n ", 200, "{\"a\": 1}" },
        { "no space",          "HTTP/1.0200OK\r\n\r\nbody", 0, "body" },
        { "no blank line",     "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n", 200, "" },
        { "status line only",  "HTTP/1.0 201", 201, "" },
        { "nothing sent",      "", 0, "" },
        { "no digits",         "HTTP/1.0 abc\r\n\r\nx", 0, "x" },
        { "spaces before code","HTTP/1.0    404 Not Found\r\n\r\n", 404, "" },
        { "signed code",       "HTTP/1.0 -5 Odd\r\n\r\n", -5, "" },
        { "huge code",         "HTTP/1.0 99999999999999999999 Huge\r\n\r\n", INT_MAX, "" },
        { "huge negative",     "HTTP/1.0 -99999999999999999999 Huge\r\n\r\n", INT_MIN, "" },
        { "error with body",   "HTTP/1.1 500 Internal Server Error\r\n\r\n{\"error\":\"x\"}", 500, "{\"error\":\"x\"}" },
        { "first blank line",  "HTTP/1.0 200 OK\r\n\r\nline1\r\n\r\nline2", 200, "line1\r\n\r\nline2" },
        { "utf-8 body",        "HTTP/1.0 200 OK\r\n\r\n\xc3\xa9t\xc3\xa9", 200, "\xc3\xa9t\xc3\xa9" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RawTcpServer server (reply (c.reply));
        use (server);
        // Every case is connected, including the empty reply, because connected reflects the TCP
        // connection and not the reply.
        const auto r = socketRequest ("GET", "/x", {}, {}, kReplyMs);
        EXPECT_TRUE (r.connected);
        EXPECT_EQ (r.status, c.status);
        EXPECT_EQ (r.body, juce::String::fromUTF8 (c.body));
    }
}

TEST_F (SocketRequest, WritesRequestTextInOrder)
{
    // The expected request is HTTP/1.0 with the Host line, then Connection: close, then
    // Content-Length in bytes only for a non-empty body, then the extra header, a blank line and
    // the body.
    struct Case { const char* name; juce::String method, path, extra, body; std::string expectedTail; };
    const juce::String twoByte = juce::String::fromUTF8 ("\xc3\xa9");
    const Case cases[] = {
        { "empty body has no length", "GET", "/voices", "", "", "Connection: close\r\n\r\n" },
        { "two-byte character",       "POST", "/p", "", twoByte, "Connection: close\r\nContent-Length: 2\r\n\r\n\xc3\xa9" },
        { "extra header after length","POST", "/p", "X-Test: 1", "{}", "Connection: close\r\nContent-Length: 2\r\nX-Test: 1\r\n\r\n{}" },
        { "extra header without body","GET", "/q", "X-Test: 2", "", "Connection: close\r\nX-Test: 2\r\n\r\n" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RawTcpServer server ([] (RawTcpServer::Connection& conn)
        {
            // Reads until the client closes, so received() holds the whole request.
            conn.readUntilClosed (3000);
        });
        use (server);
        // The scripted server never answers; the client gives up after its read timeout.
        const auto r = socketRequest (c.method, c.path, c.extra, c.body, 200);
        EXPECT_TRUE (r.connected);
        // Waits for the handler to finish before comparing, so the check does not race the
        // server's reading.
        ASSERT_TRUE (server.waitForCompletedConnections (1));
        const std::string expected = c.method.toStdString() + " " + c.path.toStdString() + " HTTP/1.0\r\n"
                                   + hostLine (server.port()) + c.expectedTail;
        EXPECT_EQ (server.received(), expected);
    }
}

TEST_F (SocketRequest, SendsLongMultiByteBodyWhole)
{
    // 3000 characters, 9000 bytes: the length line and the send check count bytes.
    juce::String body;
    for (int i = 0; i < 3000; ++i)
        body << juce::String::fromUTF8 ("\xe2\x82\xac");

    RawTcpServer server ([] (RawTcpServer::Connection& c)
    {
        if (c.readRequestHead())
        {
            // head is the offset just past the blank line. The server answers only after 9000 body
            // bytes beyond it have arrived, so a 200 shows the whole body came.
            const auto head = c.received().find ("\r\n\r\n") + 4;
            if (c.readAtLeast (head + 9000))
                c.send ("HTTP/1.0 200 OK\r\n\r\ngot it");
        }
    });
    use (server);
    const auto r = socketRequest ("POST", "/convert", {}, body, kReplyMs);
    ASSERT_TRUE (server.waitForCompletedConnections (1));
    const auto received = server.received();
    EXPECT_NE (received.find ("Content-Length: 9000\r\n"), std::string::npos);
    const auto bodyStart = received.find ("\r\n\r\n") + 4;
    // 9000 body bytes show that the client counted bytes for the send and the length, not the 3000
    // characters.
    EXPECT_EQ (received.size() - bodyStart, 9000u);
    EXPECT_EQ (received.substr (bodyStart), body.toStdString());
    EXPECT_EQ (r.status, 200);
}

TEST_F (SocketRequest, ReassemblesRepliesSplitAcrossPackets)
{
    struct Case { const char* name; std::vector<std::string> pieces; int status; const char* body; };
    const Case cases[] = {
        { "separator split",   { "HTTP/1.0 200 OK\r\nX: y\r\n\r", "\n{\"v\": 2}" }, 200, "{\"v\": 2}" },
        { "separator in three",{ "HTTP/1.0 200 OK\r\n", "\r", "\n", "ok" }, 200, "ok" },
        { "code split",        { "HTTP/1.0 2", "04 No Content\r\n\r\n" }, 204, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each piece is followed by a pause, so the client must join several reads before it finds
        // the separator or the whole status code.
        RawTcpServer server ([pieces = c.pieces] (RawTcpServer::Connection& conn)
        {
            conn.readRequestHead();
            for (const auto& p : pieces)
            {
                conn.send (p);
                // Gives the client a chance to read each piece on its own.
                std::this_thread::sleep_for (std::chrono::milliseconds (30));
            }
        });
        use (server);
        const auto r = socketRequest ("GET", "/health", {}, {}, kReplyMs);
        EXPECT_EQ (r.status, c.status);
        EXPECT_EQ (r.body, juce::String (c.body));
    }
}

// The server reads the request but never answers or closes, so the client waits out its 300 ms
// deadline and ends connected, with status 0 and no body.
TEST_F (SocketRequest, SilentServerEndsAtTheReadDeadline)
{
    RawTcpServer server ([] (RawTcpServer::Connection& c)
    {
        c.readRequestHead();
        c.holdUntilStopped();
    });
    use (server);

    const auto start = juce::Time::getMillisecondCounter();
    const auto r = socketRequest ("GET", "/health", {}, {}, 300);
    const auto elapsed = juce::Time::getMillisecondCounter() - start;

    EXPECT_TRUE (r.connected);
    EXPECT_EQ (r.status, 0);
    EXPECT_TRUE (r.body.isEmpty());
    // The lower bound allows 10 ms below the deadline; the upper one only rules out a much longer
    // wait.
    EXPECT_GE (elapsed, 290u);
    EXPECT_LT (elapsed, 3000u);
}

TEST_F (SocketRequest, PartialReplyOfSilentServerIsParsed)
{
    RawTcpServer server ([] (RawTcpServer::Connection& c)
    {
        c.readRequestHead();
        c.send ("HTTP/1.0 200 OK\r\n\r\n{\"partial\"");
        c.holdUntilStopped();
    });
    use (server);
    // The server never closes: the deadline ends the read, after the partial reply has come.
    const auto r = socketRequest ("GET", "/health", {}, {}, 3000);
    // Status and body come from what arrived before the deadline, even though the JSON is cut off.
    EXPECT_EQ (r.status, 200);
    EXPECT_EQ (r.body, "{\"partial\"");
}

TEST_F (SocketRequest, StopsReadingAfter64KiB)
{
    // Two-byte characters so that the cut can fall inside one; the server keeps the
    // connection open, so only the size cap ends the read early.
    std::string big = "HTTP/1.0 200 OK\r\n\r\n";
    // 100000 two-byte characters make 200000 bytes, far past the cap.
    for (int i = 0; i < 100000; ++i)
        big += "\xc3\xbc";

    RawTcpServer server ([big] (RawTcpServer::Connection& c)
    {
        c.readRequestHead();
        c.send (big);
        c.holdUntilStopped();
    });
    use (server);

    const auto start = juce::Time::getMillisecondCounter();
    const auto r = socketRequest ("GET", "/voices", {}, {}, 8000);
    const auto elapsed = juce::Time::getMillisecondCounter() - start;

    EXPECT_EQ (r.status, 200);
    const auto bodyBytes = (int) r.body.getNumBytesAsUTF8();
    // The lower bound is 65535 minus the 19-byte head and 4 bytes of slack; the upper bound allows
    // up to 4096 bytes past the cap.
    EXPECT_GT (bodyBytes, 65535 - 19 - 4);
    EXPECT_LE (bodyBytes, 65535 + 4096);
    // containsOnly shows that no half character was kept where the cut fell inside a two-byte
    // character.
    EXPECT_TRUE (r.body.containsOnly (juce::String::fromUTF8 ("\xc3\xbc")));
    EXPECT_LT (elapsed, 6000u) << "the size cap, not the deadline, should end the read";
}

TEST_F (SocketRequest, NoServerGivesNotConnected)
{
    // RefusingPort gives a port where connections are refused, so connected is false and status 0.
    RefusingPort refusing;
    sorvel::setRenderServerPortForTesting (refusing.port);
    const auto r = socketRequest ("GET", "/health", {}, {}, 300);
    EXPECT_FALSE (r.connected);
    EXPECT_EQ (r.status, 0);
    EXPECT_TRUE (r.body.isEmpty());
}

//==============================================================================
using KeepAlive = ServerFixture;

TEST_F (KeepAlive, SendsExactlyNinetyBytes)
{
    RawTcpServer server ([] (RawTcpServer::Connection& c) { c.readUntilClosed (3000); });
    use (server);
    // The 90-byte total depends on the port's digit count: 27 for the request line, 23 for Host
    // with five digits, 19 each for Content-Length and Connection, and 2 for the blank line.
    ASSERT_GE (server.port(), 10000) << "the 90-byte text has a five-digit port";

    APICommunication ("Dorico").callKeepAlive();

    ASSERT_TRUE (server.waitForCompletedConnections (1));
    // callKeepAlive writes Content-Length: 0 before Connection: close, an order unlike
    // socketRequest's.
    const std::string expected = "POST /keep-alive HTTP/1.0\r\n" + hostLine (server.port())
                               + "Content-Length: 0\r\nConnection: close\r\n\r\n";
    EXPECT_EQ (server.received(), expected);
    EXPECT_EQ (server.received().size(), 90u);
}

TEST_F (KeepAlive, NoServerIsSilent)
{
    RefusingPort refusing;
    sorvel::setRenderServerPortForTesting (refusing.port);
    LogCapture log;
    APICommunication ("Dorico").callKeepAlive();
    // A refused keep-alive logs nothing.
    EXPECT_TRUE (log.lines().isEmpty());
}

//==============================================================================
using HealthProbe = ServerFixture;

TEST_F (HealthProbe, SendsTheHealthRequest)
{
    RawTcpServer server (reply ("HTTP/1.0 200 OK\r\n\r\n{}"));
    use (server);
    EXPECT_TRUE (APICommunication ("Dorico").probeLocalServerHealth (kReplyMs).reachable);
    ASSERT_TRUE (server.waitForCompletedConnections (1));
    // The probe is a plain GET with no body, so no Content-Length line is sent.
    EXPECT_EQ (server.received(), "GET /health HTTP/1.0\r\n" + hostLine (server.port()) + "Connection: close\r\n\r\n");
}

TEST_F (HealthProbe, ReachableOnlyFor2xx)
{
    struct Case { int status; bool reachable; };
    // Only 200 to 299 count as reachable, and only then is the version read. Any other status
    // leaves the version empty and logs exactly one unreachable line with connected and status.
    for (const auto& c : { Case { 199, false }, Case { 200, true }, Case { 204, true }, Case { 299, true },
                           Case { 300, false }, Case { 500, false } })
    {
        SCOPED_TRACE (c.status);
        RawTcpServer server (reply ("HTTP/1.0 " + std::to_string (c.status) + " X\r\n\r\n{\"version\": \"3.1.0\"}"));
        use (server);
        LogCapture log;
        const auto h = APICommunication ("Dorico").probeLocalServerHealth (kReplyMs);
        EXPECT_EQ (h.reachable, c.reachable);
        EXPECT_EQ (h.version, c.reachable ? "3.1.0" : "");
        if (c.reachable)
            EXPECT_TRUE (log.lines().isEmpty());
        else
            EXPECT_EQ (log.lines(), juce::StringArray ("[API] /health unreachable (connected=true status="
                                                      + juce::String (c.status) + ")"));
    }
}

TEST_F (HealthProbe, ReadsFieldsOfTheBody)
{
    struct Case
    {
        const char* name;
        std::string body;
        const char* version;
        const char* required;
        std::optional<bool> update;
        const char* download;
    };
    // Texts are trimmed, except download_url, and a number becomes its text. update_available is
    // set only from a JSON boolean; any other value, and any non-object or unparsable body, leaves
    // it unset. Every case still counts as reachable.
    const Case cases[] = {
        { "all fields", R"({"version":"3.1.0","required_version":"3.0.0","update_available":true,"download_url":"https://x.invalid/a"})",
          "3.1.0", "3.0.0", true, "https://x.invalid/a" },
        { "padded texts, string flag", R"({"version":"  3.2.1 ","required_version":" 3.0 ","update_available":"yes","download_url":" u "})",
          "3.2.1", "3.0", std::nullopt, " u " },
        { "false flag, numeric version", R"({"version":4,"update_available":false})", "4", "", false, "" },
        { "numeric flag", R"({"update_available":1})", "", "", std::nullopt, "" },
        { "array body", R"([1,2])", "", "", std::nullopt, "" },
        { "invalid json", "{not json", "", "", std::nullopt, "" },
        { "empty body", "", "", "", std::nullopt, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RawTcpServer server (reply ("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + c.body));
        use (server);
        const auto h = APICommunication ("Dorico").probeLocalServerHealth (kReplyMs);
        EXPECT_TRUE (h.reachable);
        EXPECT_EQ (h.version, c.version);
        EXPECT_EQ (h.requiredVersion, c.required);
        EXPECT_EQ (h.updateAvailable, c.update);
        EXPECT_EQ (h.downloadUrl, c.download);
    }
}

TEST_F (HealthProbe, MalformedBytesAreRefusedWithOneLogLine)
{
    struct Case { const char* name; std::string reply; bool reachable; const char* logged; };
    // Bad bytes are caught before the reply becomes text: a bad body is ignored but still counts
    // as reachable, while a bad status line drops the whole reply. Deep nesting and an
    // out-of-range exponent are refused at the JSON step. The size check allows one more line
    // beside the logged reason.
    const Case cases[] = {
        // An overlong NUL once overflowed the heap while the reply became text.
        { "overlong body", std::string ("HTTP/1.0 200 OK\r\n\r\n\xc0\x80") + "abcdefghijklmnop", true,
          "[API] GET /health: reply body is not valid UTF-8; body ignored" },
        { "bad byte in a version", "HTTP/1.0 200 OK\r\n\r\n{\"version\":\"3.1\xff\"}", true,
          "[API] GET /health: reply body is not valid UTF-8; body ignored" },
        { "bad status line", "HTTP/1.0 200 \xa0K\r\n\r\n{\"version\":\"3.1.0\"}", false,
          "[API] GET /health: status line is not valid UTF-8; reply ignored" },
        { "nested 50000 deep", "HTTP/1.0 200 OK\r\n\r\n" + std::string (50000, '['), true,
          "[API] /health reply is not usable JSON: JSON nested deeper than 256" },
        // JUCE's reader once overflowed an int on an exponent this long.
        { "exponent of 10 digits", "HTTP/1.0 200 OK\r\n\r\n{\"vo\":6e1234567890,\"version\":\"3.1.0\"}", true,
          "[API] /health reply is not usable JSON: JSON number has an exponent out of range" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RawTcpServer server (reply (c.reply));
        use (server);
        LogCapture log;
        const auto h = APICommunication ("Dorico").probeLocalServerHealth (kReplyMs);
        EXPECT_EQ (h.reachable, c.reachable);
        EXPECT_EQ (h.version, "");
        EXPECT_TRUE (log.lines().contains (c.logged)) << log.lines().joinIntoString ("\n");
        EXPECT_LE (log.lines().size(), 2);
    }
}

// isServerReachable logs the same line as probeLocalServerHealth, and connected tells a silent
// server (true) from a refusing port (false).
TEST_F (HealthProbe, LogsSilentAndMissingServers)
{
    {
        RawTcpServer server ([] (RawTcpServer::Connection& c)
        {
            c.readRequestHead();
            c.holdUntilStopped();
        });
        use (server);
        LogCapture log;
        EXPECT_FALSE (APICommunication ("Dorico").isServerReachable (200));
        EXPECT_EQ (log.lines(), juce::StringArray ("[API] /health unreachable (connected=true status=0)"));
    }
    {
        RefusingPort refusing;
        sorvel::setRenderServerPortForTesting (refusing.port);
        LogCapture log;
        const auto h = APICommunication ("Dorico").probeLocalServerHealth (200);
        EXPECT_FALSE (h.reachable);
        EXPECT_EQ (log.lines(), juce::StringArray ("[API] /health unreachable (connected=false status=0)"));
    }
}

// Eight threads each probe five times through one const client; 40 matching versions show that
// each probe got its own reply.
TEST_F (HealthProbe, ConcurrentProbesEachGetTheirOwnReply)
{
    RawTcpServer server (reply ("HTTP/1.0 200 OK\r\n\r\n{\"version\":\"3.1.0\"}"));
    use (server);
    const APICommunication api ("Dorico");
    std::atomic<int> good { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back ([&]
        {
            for (int k = 0; k < 5; ++k)
                if (api.probeLocalServerHealth (kReplyMs).version == "3.1.0")
                    ++good;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ (good.load(), 40);
}

//==============================================================================
// A write to a peer that has reset the connection must return an error, not raise SIGPIPE:
// the default disposition is restored here so that a SIGPIPE would end the program.
TEST (SocketSend, WriteToClosedPeerRaisesNoSignal)
{
    RawTcpServer server ([] (RawTcpServer::Connection&) {});   // accepts and closes at once
    ASSERT_TRUE (server.isListening());

    // SIGPIPE is reset to its default, which ends the process, and the old action is saved. A
    // raised SIGPIPE would therefore stop the whole test program rather than pass unnoticed.
    struct sigaction dfl {}, saved {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset (&dfl.sa_mask);
    ASSERT_EQ (sigaction (SIGPIPE, &dfl, &saved), 0);

    juce::StreamingSocket socket;
    ASSERT_TRUE (socket.connect ("127.0.0.1", server.port(), 1000));
    // Waiting until the server has finished the connection means the writes below meet a peer that
    // has closed.
    ASSERT_TRUE (server.waitForCompletedConnections (1));

    const std::string data (65536, 'x');
    int lastSingle = 0, lastAll = 0;
    // The first writes may still be accepted by the kernel; later ones meet the reset peer.
    for (int i = 0; i < 20 && lastSingle >= 0; ++i)
        lastSingle = sorvel::platform::sendNoSignal (socket, data.data(), (int) data.size());
    // Against the closed peer, sendAllNoSignal must report less than the full size.
    lastAll = sorvel::platform::sendAllNoSignal (socket, data.data(), (int) data.size(), 500);

    // Restores the saved disposition for the rest of the test program.
    sigaction (SIGPIPE, &saved, nullptr);
    EXPECT_LT (lastSingle, 0);
    EXPECT_LT (lastAll, (int) data.size());
}
