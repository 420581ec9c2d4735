// APICommunication::renderSegment against small scripted servers: the request it sends, every
// reply case with its log line, the accepted "uri" forms, the timeout and the cancel.
#include "render/APICommunication.h"
#include "render/Chunk.h"
#include "render/SegmentRequest.h"
#include "tests/chunks/SegmentTestSupport.h"
#include "tests/support/TempHome.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

using namespace sorvel::test;

namespace
{
Chunk testChunk (const juce::String& extraSegmentKeys = {})
{
    return Chunk::fromJson (juce::JSON::parse (R"({"render_idx": 0, "segment": {"offset": 10, "pst": -0.25,
        "note_dur": "0.5 0.25 0.25", "ph_seq": "SP l a SP")" + extraSegmentKeys + R"(},
        "speaker": {"speaker_id": "sv-alto-maren", "volume": 1, "pan": 0}})"));
}

// Serves one scripted reply to every connection after reading the request.
struct ReplyingServer
{
    // The handler reads reply through this, and reply is declared before server. It is therefore
    // built before the server can accept a connection and destroyed after the server. The
    // destructor body resets the port before either member goes.
    explicit ReplyingServer (std::string replyText)
        : reply (std::move (replyText)),
          server ([this] (RawTcpServer::Connection& c) {
              // A reply goes out only after the whole JSON body has been read. If reading fails or
              // times out, the handler returns without sending anything.
              if (readJsonPost (c))
                  c.send (reply);
          })
    {
        sorvel::setRenderServerPortForTesting (server.port());
    }
    ~ReplyingServer() { sorvel::setRenderServerPortForTesting (0); }

    std::string reply;
    RawTcpServer server;
};

// Uses the steady clock, so wall-clock changes during a test do not skew the measured seconds.
double secondsSince (std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - t).count();
}
} // namespace

// Each test gets a fresh temp folder holding "rendered one.wav". Its content is only "RIFF",
// because these tests only need the file to exist as a regular file. The log collects every line,
// and the client name given to api appears in the query string.
class SegmentRequest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        audioFile = dir.file ("rendered one.wav");
        ASSERT_TRUE (audioFile.replaceWithText ("RIFF"));
    }
    // Only the timeout override is reset here. The port is reset by the ReplyingServer destructor
    // or explicitly by the tests that set it themselves.
    void TearDown() override { sorvel::setSegmentRequestTimeoutForTesting (0); }

    TempDir dir;
    juce::File audioFile;
    CapturingLogger log;
    APICommunication api { "Dorico" };
};

// The request line must carry the client name and the fixed quality parameters. The body must be
// exactly JSON::toString(chunk.json) and must end the request. The sending line reports the
// chunk's start, its end and the body length.
TEST_F (SegmentRequest, SendsTheChunkAsJsonWithClientAndQuality)
{
    ReplyingServer s (httpReply (200, "{\"uri\": \"" + audioFile.getFullPathName().toStdString() + "\"}"));
    const auto chunk = testChunk();
    const auto r = api.renderSegment (chunk, {});
    // Waiting for the handler to finish ensures the captured bytes hold the whole request before
    // it is checked.
    ASSERT_TRUE (s.server.waitForCompletedConnections (1));

    const juce::String request (s.server.received (0));
    EXPECT_TRUE (request.startsWith ("POST /render/segment?client=Dorico&acoustic_steps=20&pitch_steps=20&expressiveness=0.7500 HTTP/1.1\r\n"))
        << request;
    EXPECT_TRUE (request.containsIgnoreCase ("\r\nContent-Type: application/json\r\n"));
    const auto body = juce::JSON::toString (chunk.json);
    EXPECT_TRUE (request.endsWith ("\r\n\r\n" + body)) << request;

    EXPECT_EQ (r.httpStatus, 200);
    EXPECT_EQ (r.audioFile, audioFile);
    const auto sending = log.linesStartingWith ("[RenderSegment] Sending request:");
    ASSERT_EQ (sending.size(), 1);
    EXPECT_EQ (sending[0], "[RenderSegment] Sending request: start=10.00s end=11.00s bodyLen=" + juce::String (body.length()));
}

// pst is taken from segment.pst before the top-level pst, and only when it is a finite number.
// effectivePst is jsonPst when present, else the request pst. timelineStart = offset +
// effectivePst: 10 - 0.12 = 9.88, 10 + 0.5 = 10.5, and with text pst 10 - 0.25 = 9.75.
TEST_F (SegmentRequest, ReplyCases)
{
    const auto uri = audioFile.getFullPathName().toStdString();
    struct Case
    {
        const char* name;
        int status;
        std::string body;
        bool file;
        bool hasPst;
        double pst;
        juce::String lastLine;
    };
    const std::string longText (300, 'x');
    // A non-2xx status logs "HTTP status=N" even when the body has a valid uri (500). For 2xx
    // replies (200, 201, 204, 299), a body without a usable uri logs "Unexpected response: "
    // followed by the body cut to 200 characters, so 300 x's show as 200.
    const Case cases[] = {
        { "segment pst wins", 200, R"({"uri": ")" + uri + R"(", "segment": {"pst": -0.12}, "pst": 0.5})", true, true, -0.12,
          "[RenderSegment] pst: offset=10.0000s requestPst=-0.2500s jsonPst=-0.1200s effectivePst=-0.1200s timelineStart=9.8800s" },
        { "top-level pst", 201, R"({"uri": ")" + uri + R"(", "segment": {"other": 1}, "pst": 0.5})", true, true, 0.5,
          "[RenderSegment] pst: offset=10.0000s requestPst=-0.2500s jsonPst=0.5000s effectivePst=0.5000s timelineStart=10.5000s" },
        { "integer pst", 200, R"({"uri": ")" + uri + R"(", "segment": {"pst": 2}})", true, true, 2.0,
          "[RenderSegment] pst: offset=10.0000s requestPst=-0.2500s jsonPst=2.0000s effectivePst=2.0000s timelineStart=12.0000s" },
        { "pst as text", 200, R"({"uri": ")" + uri + R"(", "segment": {"pst": "0.3"}, "pst": "0.3"})", true, false, 0.0,
          "[RenderSegment] pst: offset=10.0000s requestPst=-0.2500s jsonPst=(absent) effectivePst=-0.2500s timelineStart=9.7500s" },
        { "segment not an object", 200, R"({"uri": ")" + uri + R"(", "segment": [1]})", true, false, 0.0,
          "[RenderSegment] pst: offset=10.0000s requestPst=-0.2500s jsonPst=(absent) effectivePst=-0.2500s timelineStart=9.7500s" },
        { "empty uri", 200, R"({"uri": ""})", false, false, 0.0, "[RenderSegment] Unexpected response: {\"uri\": \"\"}" },
        { "no uri", 299, R"({"segment": {"pst": 1}})", false, false, 0.0,
          "[RenderSegment] Unexpected response: {\"segment\": {\"pst\": 1}}" },
        { "array", 200, "[{\"uri\": \"" + uri + "\"}]", false, false, 0.0,
          juce::String ("[RenderSegment] Unexpected response: [{\"uri\": \"") + uri + "\"}]" },
        { "plain text", 200, longText, false, false, 0.0,
          "[RenderSegment] Unexpected response: " + juce::String (std::string (200, 'x')) },
        { "no body", 204, "", false, false, 0.0, "[RenderSegment] Unexpected response: " },
        { "server error", 500, R"({"uri": ")" + uri + R"("})", false, false, 0.0, "[RenderSegment] HTTP status=500" },
        { "not found", 404, "", false, false, 0.0, "[RenderSegment] HTTP status=404" },
        { "redirect without target", 302, "", false, false, 0.0, "[RenderSegment] HTTP status=302" },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        ReplyingServer s (httpReply (k.status, k.body));
        // The log keeps growing across iterations within one fixture, so the count is taken here
        // to isolate this case's lines.
        const int before = (int) log.lines().size();
        const auto r = api.renderSegment (testChunk(), {});

        EXPECT_EQ (r.httpStatus, k.status);
        EXPECT_EQ (r.audioFile, k.file ? audioFile : juce::File());
        EXPECT_EQ (r.hasPst, k.hasPst);
        EXPECT_DOUBLE_EQ (r.pst, k.pst);

        // The sending line, then exactly one more.
        const auto lines = log.lines();
        // Exactly two new lines must appear: the sending line and one outcome line.
        ASSERT_EQ ((int) lines.size(), before + 2);
        EXPECT_TRUE (lines[before].startsWith ("[RenderSegment] Sending request: "));
        EXPECT_EQ (lines[before + 1], k.lastLine);
    }
}

// The path is read later and deleted when caches are cleared, so only an absolute path of an
// existing regular file is taken.
TEST_F (SegmentRequest, UriMustNameAnExistingRegularFile)
{
    // A link to the real file is accepted while a dangling link is rejected, so the existence
    // check follows links.
    const auto link = dir.file ("link.wav");
    ASSERT_EQ (symlink (audioFile.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    const auto danglingLink = dir.file ("dangling.wav");
    ASSERT_EQ (symlink (dir.file ("gone.wav").getFullPathName().toRawUTF8(), danglingLink.getFullPathName().toRawUTF8()), 0);

    struct Case { juce::String uri; bool accepted; };
    const Case cases[] = {
        { audioFile.getFullPathName(), true },
        { link.getFullPathName(), true },
        { dir.path().getFullPathName() + "/./rendered one.wav", true },
        { dir.file ("missing.wav").getFullPathName(), false },
        { danglingLink.getFullPathName(), false },
        { dir.path().getFullPathName(), false },              // a folder
        { "/dev/null", false },                               // not a regular file
        { "rendered one.wav", false },                        // relative
        { "~/rendered one.wav", false },
        { "file://" + audioFile.getFullPathName(), false },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.uri);
        // The uri is built as a DynamicObject and written with JSON::toString on one line, so JUCE
        // escapes the path text.
        auto* obj = new juce::DynamicObject();
        obj->setProperty ("uri", k.uri);
        ReplyingServer s (httpReply (200, juce::JSON::toString (juce::var (obj), true).toStdString()));
        const auto r = api.renderSegment (testChunk(), {});
        EXPECT_EQ (r.httpStatus, 200);
        EXPECT_EQ (r.audioFile != juce::File(), k.accepted);
        EXPECT_EQ (log.lastLine().startsWith ("[RenderSegment] Unexpected response: "), ! k.accepted);
    }
}

TEST_F (SegmentRequest, NonFinitePstIsNoTimeShift)
{
    // 1e999 parses to infinity. It is treated as no pst: hasPst is false and the log shows
    // jsonPst=(absent), yet the file is still accepted.
    ReplyingServer s (httpReply (200, "{\"uri\": \"" + audioFile.getFullPathName().toStdString() + "\", \"pst\": 1e999}"));
    const auto r = api.renderSegment (testChunk(), {});
    EXPECT_EQ (r.audioFile, audioFile);
    EXPECT_FALSE (r.hasPst);
    EXPECT_TRUE (log.lastLine().contains ("jsonPst=(absent)")) << log.lastLine();
}

// A refused connection and a server that closes without replying both give status 0 and the same
// "Failed to connect" line.
TEST_F (SegmentRequest, ConnectionFailures)
{
    {
        // Nothing listens on the port any more.
        int port = 0;
        {
            // The server is built and destroyed in this scope to get a port on which nothing
            // listens any more.
            RawTcpServer gone ([] (RawTcpServer::Connection&) {});
            port = gone.port();
        }
        sorvel::setRenderServerPortForTesting (port);
        const auto r = api.renderSegment (testChunk(), {});
        EXPECT_EQ (r.httpStatus, 0);
        EXPECT_EQ (r.audioFile, juce::File());
        EXPECT_EQ (log.lastLine(), "[RenderSegment] Failed to connect");
    }
    {
        // The server reads the request and closes without a word.
        RawTcpServer closing ([] (RawTcpServer::Connection& c) { readJsonPost (c); });
        sorvel::setRenderServerPortForTesting (closing.port());
        const auto r = api.renderSegment (testChunk(), {});
        EXPECT_EQ (r.httpStatus, 0);
        EXPECT_EQ (log.lastLine(), "[RenderSegment] Failed to connect");
    }
    // No ReplyingServer is used here, so the port is reset by hand.
    sorvel::setRenderServerPortForTesting (0);
}

// The connection timeout also bounds the wait for a server that takes the request and never
// answers (curl turns it into a connect timeout plus a low-speed abort).
TEST_F (SegmentRequest, SilentServerEndsAtTheTimeout)
{
    // The server reads the request and then holds the connection open for up to 30 s without
    // replying. With a 2000 ms timeout, the call must end between 1.5 and 20 s.
    RawTcpServer silent ([] (RawTcpServer::Connection& c) {
        readJsonPost (c);
        c.holdUntilStopped (30000);
    });
    sorvel::setRenderServerPortForTesting (silent.port());
    sorvel::setSegmentRequestTimeoutForTesting (2000);

    const auto start = std::chrono::steady_clock::now();
    const auto r = api.renderSegment (testChunk(), {});
    const double took = secondsSince (start);
    // Stopped before the port is reset, which releases the connection the handler is still
    // holding.
    silent.stop();
    sorvel::setRenderServerPortForTesting (0);

    EXPECT_EQ (r.httpStatus, 0);
    EXPECT_EQ (log.lastLine(), "[RenderSegment] Failed to connect");
    EXPECT_GE (took, 1.5);
    EXPECT_LT (took, 20.0);
}

class SegmentCancel : public SegmentRequest
{
};

TEST_F (SegmentCancel, CancelBeforeTheCallSendsNothingToWaitFor)
{
    ReplyingServer s (httpReply (200, "{\"uri\": \"" + audioFile.getFullPathName().toStdString() + "\"}"));
    int calls = 0;
    // A cancel callback that returns true at once is still called at least once. The result has no
    // file and status 0 and logs the same line as a network failure.
    const auto r = api.renderSegment (testChunk(), [&] { ++calls; return true; });
    EXPECT_GE (calls, 1);
    EXPECT_EQ (r.audioFile, juce::File());
    EXPECT_EQ (r.httpStatus, 0);
    EXPECT_EQ (log.lastLine(), "[RenderSegment] Failed to connect");
}

// A server that takes the request head and the start of the body, then stops reading: the
// body stalls in the socket buffers and the transport stops reporting progress. A cancel then
// must still end the upload.
TEST_F (SegmentCancel, CancelDuringAStalledUploadStopsIt)
{
    std::atomic<bool> cancel { false };
    RawTcpServer stopsReading ([&] (RawTcpServer::Connection& c) {
        if (! c.readRequestHead())
            return;
        if (juce::String (c.received()).containsIgnoreCase ("Expect: 100-continue"))
            c.send ("HTTP/1.1 100 Continue\r\n\r\n");
        // Reading only up to "render_idx", near the start of the body, leaves the rest of the
        // upload unread.
        if (! c.readUntil ("\"render_idx\""))
            return;
        // Gives the sender time to fill the socket buffers, so that it has stopped pulling
        // body bytes (and reporting progress) when the cancel comes.
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
        cancel = true;
        c.holdUntilStopped (40000);
    });
    sorvel::setRenderServerPortForTesting (stopsReading.port());
    // A 25 s timeout is longer than the 20 s bound below, so only the cancel can end the request
    // in time.
    sorvel::setSegmentRequestTimeoutForTesting (25000);

    // 4 Mi repetitions of "la " make about 12 MiB of lyrics, far more than the socket buffers
    // hold, so the upload stalls.
    const auto big = juce::String::repeatedString ("la ", 4 * 1024 * 1024);
    const auto chunk = testChunk (", \"lyrics\": \"" + big + "\"");

    std::atomic<int> callsAfterCancel { 0 };
    const auto start = std::chrono::steady_clock::now();
    const auto r = api.renderSegment (chunk, [&] {
        const bool c = cancel.load();
        if (c)
            ++callsAfterCancel;
        return c;
    });
    const bool cancelWasSet = cancel.load();
    const double took = secondsSince (start);
    stopsReading.stop();
    sorvel::setRenderServerPortForTesting (0);

    // If the request ended before the server set cancel, the test would prove nothing, so it stops
    // here.
    ASSERT_TRUE (cancelWasSet) << "the request ended before the cancel";
    // The callback must still be polled after the upload has stalled, otherwise the cancel could
    // never be seen.
    EXPECT_GE (callsAfterCancel.load(), 1);
    EXPECT_EQ (r.audioFile, juce::File());
    EXPECT_EQ (r.httpStatus, 0);
    EXPECT_EQ (log.lastLine(), "[RenderSegment] Failed to connect");
    // Left alone, curl gives up on a stalled upload only some seconds after the timeout.
    EXPECT_LT (took, 20.0);
}

// Once the body has been sent, the request runs until the server answers.
TEST_F (SegmentCancel, CancelWhileTheReplyIsAwaitedEndsTheRequest)
{
    // A render thread told to stop must not wait out a server that holds its reply (up to
    // 120 s, beyond the thread's stop limit).
    std::atomic<bool> cancel { false };
    // The server waits up to 500 × 10 ms = 5 s before replying. release ends that wait once
    // renderSegment has returned, so the server thread can finish.
    std::atomic<bool> release { false };
    const auto reply = httpReply (200, "{\"uri\": \"" + audioFile.getFullPathName().toStdString() + "\"}");
    RawTcpServer lateReply ([&] (RawTcpServer::Connection& c) {
        if (! readJsonPost (c))
            return;
        cancel = true;
        for (int i = 0; i < 500 && ! release; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        c.send (reply);
    });
    sorvel::setRenderServerPortForTesting (lateReply.port());

    const auto start = juce::Time::getMillisecondCounter();
    const auto r = api.renderSegment (testChunk(), [&] { return cancel.load(); });
    const auto elapsed = juce::Time::getMillisecondCounter() - start;
    release = true;
    sorvel::setRenderServerPortForTesting (0);
    // Under 3000 ms shows the cancel ended the wait well before the 5 s reply.
    EXPECT_LT (elapsed, 3000u);
    // No file is returned, even though the server replies later.
    EXPECT_EQ (r.audioFile, juce::File());
}
