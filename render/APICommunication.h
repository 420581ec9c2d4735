#pragma once
#include <juce_core/juce_core.h>
#include <functional>
#include <optional>
#include "render/RenderServerEndpoint.h"

// Result of one raw request to the render server.
struct SocketResponse
{
    int status = 0;           // HTTP status from the status line; 0 when none could be read
    juce::String body;        // reply body after the blank line, trimmed
    bool connected = false;   // the TCP connection was established (even if sending then failed)
};

// Result of one health probe.
struct LocalServerHealth
{
    bool reachable = false;
    juce::String version;
    juce::String requiredVersion;
    std::optional<bool> updateAvailable;
    juce::String downloadUrl;
};

// One voice of the server's voice list.
struct VoiceInfo
{
    juce::String id;
    juce::String name;
    juce::String voiceType;
    juce::String image;
    int bank = 0;
    int programNumber = -1;
    bool fixedVoices = false;
};

// Hand-built HTTP/1.0 exchange with the render server over one socket. Blocks for at most about
// twice timeoutMs (connect, then the read phase). extraHeaders is one header line without its
// line end, or empty.
SocketResponse socketRequest (const juce::String& method,
                              const juce::String& path,
                              const juce::String& extraHeaders,
                              const juce::String& body,
                              int timeoutMs);

// The same exchange, given up as soon as shouldCancel() returns true (asked about every 100 ms
// while the reply is awaited; it may be empty): a request against a hung server must not hold
// up the end of the thread that made it.
SocketResponse socketRequest (const juce::String& method,
                              const juce::String& path,
                              const juce::String& extraHeaders,
                              const juce::String& body,
                              int timeoutMs,
                              const std::function<bool()>& shouldCancel);

// "&acoustic_steps=20&pitch_steps=20&expressiveness=0.7500", locale-independent.
juce::String renderQualityQuery();

class Chunk;
struct SegmentRenderResult;

// Client of the local render server. Holds no connection: each call opens and closes its own.
class APICommunication
{
public:
    explicit APICommunication (const juce::String& clientName);

    // Fire-and-forget POST /keep-alive; blocks only for the connect (at most 800 ms).
    void callKeepAlive() const;

    LocalServerHealth probeLocalServerHealth (int timeoutMs) const;
    bool isServerReachable (int timeoutMs) const;

    juce::Array<VoiceInfo> parseVoicesFromJson (const juce::String& text) const;

    // POST /render/segment with the chunk's JSON; blocks for the whole request (render/Chunk.h,
    // render/SegmentRequest.cpp). shouldCancel may be empty; it is also called from a helper
    // thread while the body is being sent, so it must be safe to call from any thread.
    SegmentRenderResult renderSegment (const Chunk& chunk, std::function<bool()> shouldCancel) const;

    // Sent as "client=" by the conversion and segment requests; set before any request.
    juce::String clientName;
};

namespace sorvel
{
// Status and body of the bytes of one reply, as socketRequest reads them (connected is set);
// what names the request in log lines.
SocketResponse parseSocketReply (const juce::MemoryBlock& received, const juce::String& what);

// atoi rules (optional white space and sign, digits up to the first other character, 0 without
// digits), saturating at the int range instead of overflowing.
int parseLeadingInt (const juce::String& text);

// Integer conversion of a JSON value that clamps numbers to the int range first (a plain cast
// of a huge double is undefined); other types convert as juce::var does.
int clampedIntFromVar (const juce::var& value);
} // namespace sorvel
