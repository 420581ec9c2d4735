/*
 * Talks to the local render server with hand-built HTTP/1.0 requests over a plain socket, and
 * turns the replies into a status, a body and parsed fields. socketRequest connects and sends the
 * whole request. It then reads until the server closes, the time budget runs out, the reply passes
 * its size cap or the caller cancels. parseReply then trims any incomplete UTF-8 tail and splits
 * the status from the body. The integer helpers saturate at the int range, so numbers from the
 * server never overflow. APICommunication builds its health probe on socketRequest, while
 * keep-alive opens its own socket.
 */
#include "render/APICommunication.h"
#include "platform/NumberText.h"
#include "platform/OutsideInput.h"
#include "platform/SocketSend.h"
#include <climits>
#include <cmath>
#include <string_view>

namespace sorvel
{
int parseLeadingInt (const juce::String& text)
{
    auto p = text.getCharPointer();
    // Leading white space is skipped; the sign is read afterwards.
    while (! p.isEmpty() && juce::CharacterFunctions::isWhitespace (*p))
        ++p;

    bool negative = false;
    if (*p == '+' || *p == '-')
    {
        negative = (*p == '-');
        ++p;
    }

    // Accumulate as a negative number so that INT_MIN is reachable without overflow.
    long long value = 0;
    while (*p >= '0' && *p <= '9')
    {
        // Example: "123" gives 0, then -1, then -12, then -123, and the sign is applied at the
        // end.
        value = value * 10 - (long long) (*p - '0');
        if (value < (long long) INT_MIN)
            return negative ? INT_MIN : INT_MAX;
        ++p;
    }

    if (negative)
        return (int) value;
    // INT_MIN cannot be negated within int, so the positive text "2147483648" ends as value
    // INT_MIN and becomes INT_MAX.
    return value < -(long long) INT_MAX ? INT_MAX : (int) -value;
}

int clampedIntFromVar (const juce::var& value)
{
    if (value.isDouble())
    {
        const double d = (double) value;
        // NaN has no integer meaning and gives 0.
        if (std::isnan (d))
            return 0;
        // INT_MAX is exact as a double, so for example 3e9 gives INT_MAX.
        if (d >= (double) INT_MAX)
            return INT_MAX;
        if (d <= (double) INT_MIN)
            return INT_MIN;
        // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
        return (int) d;
    }

    if (value.isInt64())
        return (int) juce::jlimit ((juce::int64) INT_MIN, (juce::int64) INT_MAX, (juce::int64) value);

    // Strings read their leading digits, so "42abc" gives 42 and "abc" gives 0.
    if (value.isString())
        return parseLeadingInt (value.toString());

    return (int) value;
}
} // namespace sorvel

namespace
{
constexpr int kReadChunkBytes = 4096;
// The cap is checked before each read, so a reply can grow to at most this plus one chunk.
constexpr int kReplyCapBytes = 65535;
// Cancellation and the deadline are checked again at least this often while waiting.
constexpr int kMaxWaitStepMs = 100;
constexpr int kKeepAliveConnectMs = 800;
// Far above any real voice list (a few hundred voices of a few hundred bytes each).
constexpr size_t kVoiceListCapBytes = 4 * 1024 * 1024;

// A reply cut at the size cap (or a server that stops mid-character) can end inside a UTF-8
// sequence: drop that tail so the decoder never reads past the buffer.
int lengthWithoutIncompleteTail (const char* data, int size)
{
    // Walks back over at most three trailing continuation bytes (10xxxxxx) to find the sequence's
    // lead byte.
    int lead = size - 1;
    int continuation = 0;
    while (lead >= 0 && continuation < 3 && (((unsigned char) data[lead]) & 0xc0) == 0x80)
    {
        --lead;
        ++continuation;
    }
    // Input that is empty or made only of continuation bytes is kept whole, and the UTF-8 check
    // rejects it later.
    if (lead < 0)
        return size;

    const auto c = (unsigned char) data[lead];
    // The lead byte gives the number of continuation bytes expected. Example: a tail of E2 80
    // expects 2 but has 1, so the length is cut at the E2 and both bytes go.
    const int expected = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    return continuation < expected ? lead : size;
}

// Splits a reply into status and body. Both parts are checked as UTF-8 before they become
// text: a malformed part is dropped (status 0, or an empty body) with one log line.
void parseReply (const juce::MemoryBlock& buffer, const juce::String& what, SocketResponse& result)
{
    const auto* data = static_cast<const char*> (buffer.getData());
    const int size = lengthWithoutIncompleteTail (data, (int) buffer.getSize());
    const std::string_view bytes (data, (size_t) juce::jmax (0, size));

    const auto blank = bytes.find ("\r\n\r\n");
    // Without a blank line, find returns npos and the whole reply is treated as the head.
    const auto head = bytes.substr (0, blank);
    const auto lineEnd = head.find ("\r\n");
    const auto statusLine = head.substr (0, lineEnd);

    if (const auto status = sorvel::textFromBytes (statusLine.data(), statusLine.size(), sorvel::InvalidUtf8::refuse))
    {
        const int space = status->indexOfChar (' ');
        // The status is the integer after the first space: "HTTP/1.0 404 Not Found" gives 404, and
        // a line without a space gives 0.
        result.status = space >= 0 ? sorvel::parseLeadingInt (status->substring (space + 1).trim()) : 0;
    }
    else
    {
        juce::Logger::writeToLog ("[API] " + what + ": status line is not valid UTF-8; reply ignored");
        // Returning here leaves status 0 and an empty body.
        return;
    }

    // A head with no blank line keeps its status and an empty body.
    if (blank == std::string_view::npos)
        return;

    // The body starts just past the four separator bytes.
    const auto body = bytes.substr (blank + 4);
    if (const auto text = sorvel::textFromBytes (body.data(), body.size(), sorvel::InvalidUtf8::refuse))
        result.body = text->trim();
    else
        juce::Logger::writeToLog ("[API] " + what + ": reply body is not valid UTF-8; body ignored");
}
} // namespace

SocketResponse sorvel::parseSocketReply (const juce::MemoryBlock& received, const juce::String& what)
{
    SocketResponse result;
    // Having received bytes implies a connection, so connected is set before parsing.
    result.connected = true;
    parseReply (received, what, result);
    return result;
}

SocketResponse socketRequest (const juce::String& method,
                              const juce::String& path,
                              const juce::String& extraHeaders,
                              const juce::String& body,
                              int timeoutMs)
{
    // An empty function is never called, so this request cannot be cancelled.
    return socketRequest (method, path, extraHeaders, body, timeoutMs, {});
}

SocketResponse socketRequest (const juce::String& method,
                              const juce::String& path,
                              const juce::String& extraHeaders,
                              const juce::String& body,
                              int timeoutMs,
                              const std::function<bool()>& shouldCancel)
{
    SocketResponse result;
    juce::StreamingSocket socket;

    // A failed connect returns connected false and status 0.
    if (! socket.connect (sorvel::kRenderServerAddress, sorvel::renderServerPort(), timeoutMs))
        return result;

    result.connected = true;

    juce::String request;
    // With HTTP/1.0 and "Connection: close", the server ends its reply by closing the connection,
    // and the read loop treats that close as the end.
    request << method << " " << path << " HTTP/1.0\r\n"
            << "Host: " << sorvel::renderServerHostAndPort() << "\r\n"
            << "Connection: close\r\n";
    if (body.isNotEmpty())
        request << "Content-Length: " << juce::String ((juce::int64) body.getNumBytesAsUTF8()) << "\r\n";
    if (extraHeaders.isNotEmpty())
        request << extraHeaders << "\r\n";
    request << "\r\n";
    if (body.isNotEmpty())
        request << body;

    // Compared in bytes: a body with multi-byte characters is longer on the wire than in characters.
    const auto bytes = request.toRawUTF8();
    const int numBytes = (int) request.getNumBytesAsUTF8();
    // A short send returns with connected true but status 0.
    if (sorvel::platform::sendNoSignal (socket, bytes, numBytes) < numBytes)
        return result;

    // Monotonic: a wall-clock jump must neither cut the read short nor stretch it.
    const auto start = juce::Time::getMillisecondCounter();
    // A negative timeout becomes a zero budget, so the loop ends at once and an empty reply is
    // parsed as status 0.
    const auto budget = (juce::uint32) juce::jmax (0, timeoutMs);

    juce::MemoryBlock received;
    char chunk[kReadChunkBytes];

    for (;;)
    {
        const auto elapsed = juce::Time::getMillisecondCounter() - start;
        if (elapsed >= budget)
            break;
        if (received.getSize() > (size_t) kReplyCapBytes)
            break;
        if (shouldCancel && shouldCancel())
        {
            // A part of a reply is no reply: the caller sees a connection without a status.
            socket.close();
            return result;
        }

        const int remaining = (int) (budget - elapsed);
        if (remaining < 1 || ! socket.isConnected())
            break;

        // Each wait lasts at most 100 ms, so the deadline and shouldCancel are checked again
        // regularly. A result of 0 means nothing arrived yet, and a negative result means a socket
        // error.
        const int ready = socket.waitUntilReady (true, juce::jmin (remaining, kMaxWaitStepMs));
        if (ready < 0)
            break;
        if (ready == 0)
            continue;

        const int n = socket.read (chunk, kReadChunkBytes, false);
        // A read of 0 means the server closed the connection, which is the normal end of a reply;
        // a negative read is an error.
        if (n <= 0)
            break;
        received.append (chunk, (size_t) n);
    }

    socket.close();

    // Whatever arrived before the deadline or the cap is still parsed, so a reply that was cut
    // short can carry a status with part of its body.
    parseReply (received, method + " " + path, result);
    return result;
}

juce::String renderQualityQuery()
{
    // The same three values are hashed as text in Chunk's hashOf, so that a quality change
    // re-renders every chunk; the two places must change together.
    return "&acoustic_steps=" + juce::String (20)
         + "&pitch_steps=" + juce::String (20)
         + "&expressiveness=" + sorvel::platform::fixedPoint (0.75, 4);
}

APICommunication::APICommunication (const juce::String& name)
    : clientName (name)
{
}

void APICommunication::callKeepAlive() const
{
    juce::StreamingSocket socket;
    // A failed connect is silent, and nothing is retried.
    if (! socket.connect (sorvel::kRenderServerAddress, sorvel::renderServerPort(), kKeepAliveConnectMs))
        return;

    const juce::String request = "POST /keep-alive HTTP/1.0\r\n"
                                 "Host: " + sorvel::renderServerHostAndPort() + "\r\n"
                                 "Content-Length: 0\r\n"
                                 "Connection: close\r\n"
                                 "\r\n";
    // The send result is ignored and no reply is read.
    sorvel::platform::sendNoSignal (socket, request.toRawUTF8(), (int) request.getNumBytesAsUTF8());
    socket.close();
}

LocalServerHealth APICommunication::probeLocalServerHealth (int timeoutMs) const
{
    LocalServerHealth health;
    const auto response = socketRequest ("GET", "/health", {}, {}, timeoutMs);

    // Only a 2xx status counts as reachable.
    health.reachable = response.connected && response.status >= 200 && response.status <= 299;
    if (! health.reachable)
    {
        juce::Logger::writeToLog ("[API] /health unreachable (connected="
                                  + juce::String (response.connected ? "true" : "false")
                                  + " status=" + juce::String (response.status) + ")");
        return health;
    }

    juce::var parsed;
    // The size bound is the most socketRequest can collect, the cap plus one chunk. An empty body
    // is not logged, and leaves the server reachable with no details.
    if (const auto r = sorvel::parseBoundedJson (response.body, parsed, { kReplyCapBytes + kReadChunkBytes, 256 }); r.failed()
        && response.body.isNotEmpty())
        juce::Logger::writeToLog ("[API] /health reply is not usable JSON: " + r.getErrorMessage());
    auto* object = parsed.getDynamicObject();
    // A reply that is not a JSON object still reports the server as reachable.
    if (object == nullptr)
        return health;

    if (object->hasProperty ("version"))
        health.version = object->getProperty ("version").toString().trim();
    if (object->hasProperty ("required_version"))
        health.requiredVersion = object->getProperty ("required_version").toString().trim();
    if (object->hasProperty ("update_available"))
    {
        const auto& v = object->getProperty ("update_available");
        // Only a real JSON boolean is taken; the string "true" leaves updateAvailable unset.
        if (v.isBool())
            health.updateAvailable = (bool) v;
    }
    if (object->hasProperty ("download_url"))
        health.downloadUrl = object->getProperty ("download_url").toString();

    return health;
}

bool APICommunication::isServerReachable (int timeoutMs) const
{
    return probeLocalServerHealth (timeoutMs).reachable;
}

juce::Array<VoiceInfo> APICommunication::parseVoicesFromJson (const juce::String& text) const
{
    juce::Array<VoiceInfo> voices;
    juce::var parsed;
    if (const auto r = sorvel::parseBoundedJson (text, parsed, { kVoiceListCapBytes, 256 }); r.failed())
    {
        juce::Logger::writeToLog ("[API] voice list is not usable JSON: " + r.getErrorMessage());
        return voices;
    }

    // Accepts either a bare array or an object whose "voices" member is an array.
    const juce::Array<juce::var>* elements = parsed.getArray();
    if (elements == nullptr)
        if (auto* top = parsed.getDynamicObject())
            if (top->hasProperty ("voices"))
                elements = top->getProperty ("voices").getArray();

    if (elements == nullptr)
        return voices;

    for (const auto& element : *elements)
    {
        auto* object = element.getDynamicObject();
        if (object == nullptr)
            continue;

        auto present = [object] (const juce::Identifier& key)
        {
            return object->hasProperty (key) && ! object->getProperty (key).isMethod();
        };
        auto textOf = [object] (const juce::Identifier& key) { return object->getProperty (key).toString(); };

        VoiceInfo voice;
        // "speaker_id" takes precedence over "id", and "name" takes precedence over "label".
        if (present ("speaker_id"))      voice.id = textOf ("speaker_id");
        else if (present ("id"))         voice.id = textOf ("id");
        if (present ("name"))            voice.name = textOf ("name");
        else if (present ("label"))      voice.name = textOf ("label");
        if (present ("voice_type"))      voice.voiceType = textOf ("voice_type");
        if (present ("image"))           voice.image = textOf ("image");
        if (present ("bank"))            voice.bank = sorvel::clampedIntFromVar (object->getProperty ("bank"));
        if (present ("program_number"))  voice.programNumber = sorvel::clampedIntFromVar (object->getProperty ("program_number"));
        if (present ("fixed_voices"))    voice.fixedVoices = (bool) object->getProperty ("fixed_voices");

        // Entries without an id are dropped.
        if (voice.id.isNotEmpty())
            voices.add (voice);
    }

    return voices;
}
