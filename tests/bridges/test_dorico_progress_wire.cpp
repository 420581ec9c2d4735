// The Dorico bridge's bytes on the wire, read by a raw TCP peer in the test: the upgrade
// request, masked frames in both length forms, refusal of oversized payloads and of the 64-bit
// length form from the service.
#include "interchange/DoricoProgressBridge.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <vector>

namespace
{
using Bytes = std::vector<juce::uint8>;

// Reads until n bytes have arrived. Each wait is capped by what is left of one shared timeout. It
// returns false on timeout, on a socket error, or on EOF, which is a read returning 0.
bool readExactly (juce::StreamingSocket& s, void* dest, int n, int timeoutMs = 5000)
{
    auto* p = static_cast<char*> (dest);
    int got = 0;
    const auto start = juce::Time::getMillisecondCounter();
    while (got < n)
    {
        const auto left = timeoutMs - (int) (juce::Time::getMillisecondCounter() - start);
        if (left <= 0 || s.waitUntilReady (true, left) != 1)
            return false;
        const int k = s.read (p + got, n - got, false);
        if (k <= 0)
            return false;
        got += k;
    }
    return true;
}

// True when the peer has closed its end (EOF) within the time.
bool peerClosed (juce::StreamingSocket& s, int timeoutMs = 5000)
{
    const auto start = juce::Time::getMillisecondCounter();
    while ((int) (juce::Time::getMillisecondCounter() - start) < timeoutMs)
    {
        // Polls in 50 ms steps. A readable socket whose read returns 0 or less has reached EOF. A
        // byte that is actually read is discarded, and the wait goes on.
        if (s.waitUntilReady (true, 50) == 1)
        {
            char c;
            if (s.read (&c, 1, false) <= 0)
                return true;
        }
    }
    return false;
}

// Reads one byte at a time so that nothing past the blank line is consumed, which leaves any frame
// that follows intact. It stops at 4096 characters or on a failed read and returns whatever it has
// gathered.
juce::String readHttpHead (juce::StreamingSocket& s)
{
    juce::String head;
    char c = 0;
    while (head.length() < 4096 && readExactly (s, &c, 1))
    {
        // The cast through uint8 maps bytes above 0x7F to code points 128 to 255 instead of
        // negative values.
        head += juce::String::charToString ((juce::juce_wchar) (juce::uint8) c);
        if (head.endsWith ("\r\n\r\n"))
            break;
    }
    return head;
}

struct Frame
{
    Bytes header; // everything before the masking key
    bool masked = false;
    juce::String text;
};

bool readFrame (juce::StreamingSocket& s, Frame& f)
{
    juce::uint8 h[2];
    if (! readExactly (s, h, 2))
        return false;
    f.header.assign (h, h + 2);
    // The low seven bits give the payload length. A value of 126 means the next two bytes carry
    // the length big-endian, so 0x00 0x82 gives 130.
    size_t n = h[1] & 0x7F;
    if (n == 126)
    {
        juce::uint8 e[2];
        if (! readExactly (s, e, 2))
            return false;
        f.header.insert (f.header.end(), e, e + 2);
        n = ((size_t) e[0] << 8) | e[1];
    }
    // Bit 0x80 of the second byte is the mask flag. Client frames must set it.
    f.masked = (h[1] & 0x80) != 0;
    juce::uint8 mask[4] = {};
    if (f.masked && ! readExactly (s, mask, 4))
        return false;
    std::vector<char> payload (n);
    if (n > 0 && ! readExactly (s, payload.data(), (int) n))
        return false;
    // Byte i is unmasked with mask[i % 4]. For an unmasked frame the mask stays all zero, so the
    // XOR leaves the bytes unchanged.
    for (size_t i = 0; i < n; ++i)
        payload[i] = (char) (payload[i] ^ (char) mask[i % 4]);
    f.text = juce::String::fromUTF8 (payload.data(), (int) n);
    return true;
}

// Writes one unmasked frame: 0x81 is FIN plus the text opcode, followed by the 7-bit length. That
// is why the text is limited to 125 bytes. A failed ASSERT here returns from this function only.
void sendServerText (juce::StreamingSocket& s, const juce::String& text)
{
    const auto n = text.getNumBytesAsUTF8();
    ASSERT_LE (n, 125u);
    Bytes frame { 0x81, (juce::uint8) n };
    frame.insert (frame.end(), text.toRawUTF8(), text.toRawUTF8() + n);
    ASSERT_EQ (s.write (frame.data(), (int) frame.size()), (int) frame.size());
}

// Title that makes the bridge's "setprogress" message exactly `bytes` long.
juce::String titleForMessageOf (size_t bytes, double progress)
{
    // The var takes ownership of the object through reference counting.
    auto* o = new juce::DynamicObject();
    o->setProperty ("message", "setprogress");
    o->setProperty ("title", juce::String());
    o->setProperty ("progress", progress);
    // Passing true gives compact one-line JSON. The size with an empty title is the fixed
    // overhead, so if the overhead were 50, a 125-byte target would need 75 't' characters.
    const auto overhead = juce::JSON::toString (juce::var (o), true).getNumBytesAsUTF8();
    return juce::String::repeatedString ("t", (int) (bytes - overhead));
}

class DoricoWireTest : public ::testing::Test
{
protected:
    // Binds the listener on loopback with port 0 so the OS picks a free port, which the bridge is
    // then given. The short retry wait keeps reconnect tests quick.
    void SetUp() override
    {
        DoricoProgressBridge::saveToken ({});
        ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));
        settings.port = listener.getBoundPort();
        settings.retryWaitMs = 50;
    }
    void TearDown() override { DoricoProgressBridge::saveToken ({}); }

    // Accepts the bridge's connection, answers its upgrade with 101 and its token handshake
    // with kConnected. A connection that asks for no upgrade is another test's: its "closed"
    // port, picked by binding and closing, may be the one this listener was given.
    std::unique_ptr<juce::StreamingSocket> acceptAndConnect (juce::String* upgradeRequest = nullptr)
    {
        std::unique_ptr<juce::StreamingSocket> peer;
        juce::String head;
        const auto start = juce::Time::getMillisecondCounter();
        // Keeps accepting connections until one sends an upgrade request, within a single 5 s
        // budget.
        for (;;)
        {
            const auto left = 5000 - (int) (juce::Time::getMillisecondCounter() - start);
            if (left <= 0 || listener.waitUntilReady (true, left) != 1)
                return {};
            peer.reset (listener.waitForNextConnection());
            if (peer == nullptr)
                return {};
            head = readHttpHead (*peer);
            if (head.contains ("\r\nUpgrade: websocket\r\n"))
                break;
            std::cout << "[ skipped  ] a connection that asked for no upgrade: " << head.quoted() << std::endl;
        }
        if (upgradeRequest != nullptr)
            *upgradeRequest = head;
        // Only the status line and upgrade headers are sent. The token handshake is answered
        // separately by each test.
        const juce::String reply ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: x\r\n\r\n");
        peer->write (reply.toRawUTF8(), (int) reply.getNumBytesAsUTF8());
        return peer;
    }

    sorvel::test::TempHome home;
    sorvel::test::CapturingLogger log;
    juce::StreamingSocket listener;
    DoricoProgressBridge::Settings settings;
};
} // namespace

TEST_F (DoricoWireTest, UpgradeAndFramesFollowTheWebSocketWireFormat)
{
    DoricoProgressBridge::saveToken ("wire-token");
    DoricoProgressBridge bridge (settings);

    juce::String request;
    auto peer = acceptAndConnect (&request);
    ASSERT_NE (peer, nullptr);

    // Checks the request line and Host header against the bound port, the upgrade headers, and
    // version 13 ending the head.
    EXPECT_TRUE (request.startsWith ("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + juce::String (settings.port) + "\r\n"));
    EXPECT_TRUE (request.contains ("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"));
    EXPECT_TRUE (request.contains ("\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    const auto key = request.fromFirstOccurrenceOf ("Sec-WebSocket-Key: ", false, false).upToFirstOccurrenceOf ("\r\n", false, false);
    juce::MemoryOutputStream keyBytes;
    EXPECT_TRUE (juce::Base64::convertFromBase64 (keyBytes, key));
    // The key must decode to 16 bytes, as the WebSocket handshake requires.
    EXPECT_EQ (keyBytes.getDataSize(), 16u);

    Frame hello;
    ASSERT_TRUE (readFrame (*peer, hello));
    EXPECT_EQ (hello.header[0], 0x81);
    EXPECT_TRUE (hello.masked);
    const auto helloJson = juce::JSON::parse (hello.text);
    EXPECT_EQ (helloJson["message"].toString(), "connect");
    EXPECT_EQ (helloJson["clientName"].toString(), "Sorvel");
    EXPECT_EQ (helloJson["handshakeVersion"].toString(), "1.0");
    EXPECT_EQ (helloJson["sessionToken"].toString(), "wire-token");
    sendServerText (*peer, R"({"message": "response", "code": "kConnected"})");

    struct Case { size_t bytes; Bytes header; };
    // A 125-byte payload still fits the 7-bit form: 0x80 | 125 = 0xFD. Payloads of 126 and 130
    // bytes use the marker 126 (0xFE with the mask bit) and a two-byte length, 0x007E and 0x0082.
    // 126 is the smallest size that needs this form.
    const Case cases[] = { { 125, { 0x81, 0xFD } }, { 130, { 0x81, 0xFE, 0x00, 0x82 } }, { 126, { 0x81, 0xFE, 0x00, 0x7E } } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ((int) c.bytes);
        const auto title = titleForMessageOf (c.bytes, 0.5);
        bridge.sendProgress (title, 0.5f);

        Frame f;
        ASSERT_TRUE (readFrame (*peer, f));
        EXPECT_EQ (f.header, c.header);
        EXPECT_TRUE (f.masked);
        EXPECT_EQ (f.text.getNumBytesAsUTF8(), c.bytes);
        const auto json = juce::JSON::parse (f.text);
        EXPECT_EQ (json["message"].toString(), "setprogress");
        EXPECT_EQ (json["title"].toString(), title);
        EXPECT_DOUBLE_EQ ((double) json["progress"], 0.5);
    }

    // 65536 bytes would need the 64-bit length form: refused whole, the connection kept.
    bridge.sendProgress (titleForMessageOf (65536, 0.25), 0.25f);
    // 65536 exceeds 0xFFFF, the largest length the 16-bit form can hold.
    ASSERT_TRUE (log.waitFor ("too large to send"));
    // The next frame the peer reads must carry this title, which shows that no part of the
    // oversized message reached the wire.
    bridge.sendProgress ("After (big)", 0.75f);

    Frame next;
    ASSERT_TRUE (readFrame (*peer, next));
    EXPECT_EQ (next.header[0], 0x81);
    EXPECT_EQ (juce::JSON::parse (next.text)["title"].toString(), "After (big)");

    // The largest payload of the 16-bit form still goes out.
    const auto largest = titleForMessageOf (65535, 0.5);
    bridge.sendProgress (largest, 0.5f);
    Frame big;
    ASSERT_TRUE (readFrame (*peer, big));
    // 65535 is written as 0xFF 0xFF after the 126 marker.
    EXPECT_EQ (big.header, (Bytes { 0x81, 0xFE, 0xFF, 0xFF }));
    EXPECT_EQ (juce::JSON::parse (big.text)["title"].toString(), largest);
}

TEST_F (DoricoWireTest, FrameInTheSixtyFourBitFormEndsTheConnection)
{
    DoricoProgressBridge::saveToken ("wire-token");
    DoricoProgressBridge bridge (settings);

    auto first = acceptAndConnect();
    ASSERT_NE (first, nullptr);
    Frame hello;
    ASSERT_TRUE (readFrame (*first, hello));

    // Marker 127 means an eight-byte big-endian length follows. These bytes declare 65536, and no
    // payload is sent, so the header alone has to trigger the close.
    const Bytes header { 0x81, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0 };
    ASSERT_EQ (first->write (header.data(), (int) header.size()), (int) header.size());
    EXPECT_TRUE (peerClosed (*first));

    // It tries again on a fresh connection.
    auto second = acceptAndConnect();
    ASSERT_NE (second, nullptr);
    Frame again;
    ASSERT_TRUE (readFrame (*second, again));
    EXPECT_EQ (juce::JSON::parse (again.text)["message"].toString(), "connect");
    // The test never answers the second handshake, so the bridge must not report a connection.
    EXPECT_FALSE (bridge.isConnected());
}

TEST_F (DoricoWireTest, UpgradeReplyThatIsNotUtf8IsRefused)
{
    DoricoProgressBridge::saveToken ("wire-token");
    DoricoProgressBridge bridge (settings);

    // Accepts the connection by hand because the reply here must be malformed, which
    // acceptAndConnect would not send.
    ASSERT_EQ (listener.waitUntilReady (true, 5000), 1);
    std::unique_ptr<juce::StreamingSocket> peer (listener.waitForNextConnection());
    ASSERT_NE (peer, nullptr);
    readHttpHead (*peer);
    // Once gave a negative-size copy while the reply was split into lines.
    const char reply[] = "HTTP/1.1 101 S\xa0P\r\n\r\n";
    ASSERT_EQ (peer->write (reply, (int) sizeof (reply) - 1), (int) sizeof (reply) - 1);

    EXPECT_TRUE (log.waitFor ("Upgrade reply is not valid UTF-8"));
    EXPECT_TRUE (peerClosed (*peer));
    EXPECT_FALSE (bridge.isConnected());

    // The next try gets a well-formed upgrade and connects.
    auto second = acceptAndConnect();
    ASSERT_NE (second, nullptr);
    Frame hello;
    ASSERT_TRUE (readFrame (*second, hello));
    EXPECT_EQ (juce::JSON::parse (hello.text)["message"].toString(), "connect");
}

TEST_F (DoricoWireTest, MalformedFramesFromTheServiceEndTheConnection)
{
    struct Case { const char* name; Bytes payload; const char* logged; bool closeFrame; };
    // 65000 opening brackets. The size is too large for the 7-bit form but fits the 16-bit one.
    Bytes deep (65000, '[');
    const Case cases[] = {
        { "overlong sequence", { '{', '"', 0xc0, 0x80, '"', '}' }, "Frame from the service is not valid UTF-8", true },
        { "lone continuation byte", { 0xa0 }, "Frame from the service is not valid UTF-8", true },
        { "nested 65000 deep", deep, "not usable JSON: JSON nested deeper than 256", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        DoricoProgressBridge::saveToken ("wire-token");
        DoricoProgressBridge bridge (settings);
        auto peer = acceptAndConnect();
        ASSERT_NE (peer, nullptr);
        Frame hello;
        ASSERT_TRUE (readFrame (*peer, hello));

        Bytes frame { 0x81 };
        // Payloads up to 125 bytes use the 7-bit length. Larger ones use marker 126 with a
        // big-endian 16-bit length, so 65000 is written as 0xFD 0xE8.
        if (c.payload.size() <= 125)
        {
            frame.push_back ((juce::uint8) c.payload.size());
        }
        else
        {
            frame.push_back (126);
            frame.push_back ((juce::uint8) (c.payload.size() >> 8));
            frame.push_back ((juce::uint8) (c.payload.size() & 0xFF));
        }
        frame.insert (frame.end(), c.payload.begin(), c.payload.end());
        ASSERT_EQ (peer->write (frame.data(), (int) frame.size()), (int) frame.size());

        EXPECT_TRUE (log.waitFor (c.logged));
        if (c.closeFrame)
        {
            // RFC 6455's close for invalid payload data: code 1007, masked.
            juce::uint8 close[8] = {};
            // The close frame is 8 bytes: a 2-byte header, a 4-byte mask, then the 2-byte masked
            // status code.
            ASSERT_TRUE (readExactly (*peer, close, 8));
            // 0x88 is FIN plus the close opcode. 0x82 sets the mask bit with a length of 2.
            EXPECT_EQ (close[0], 0x88);
            EXPECT_EQ (close[1], 0x82);
            // The code is unmasked with the first two mask bytes. 1007 is 0x03EF.
            EXPECT_EQ ((close[6] ^ close[2]) << 8 | (close[7] ^ close[3]), 1007);
        }
        EXPECT_TRUE (peerClosed (*peer));
        EXPECT_FALSE (bridge.isConnected());
        // Stops this case's bridge before the next case starts another one against the same
        // listener.
        bridge.shutdown();
    }
}
