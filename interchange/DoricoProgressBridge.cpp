#include "platform/ThreadName.h"
#include "interchange/DoricoProgressBridge.h"
#include "platform/NumberText.h"
#include "platform/OutsideInput.h"
#include "platform/SocketSend.h"

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// The upgrade reply is read no further than this many bytes; whatever was read is then judged by
// its status line alone.
constexpr int kMaxUpgradeReplyBytes = 4096;
// After this many consecutive timed-out connects with a token, the token is dropped, so the next
// connect asks for a new one.
constexpr int kTokenFailureLimit = 3;
// Frames of 64 KiB and more need the 64-bit length form, which neither side uses.
constexpr size_t kMaxPayloadBytes = 65535;
constexpr int kWriteStallMs = 2000;

// The one token shared by all bridges in the process; every read and write of it holds lock.
struct TokenStore
{
    juce::CriticalSection lock;
    juce::String token;
};

TokenStore& tokenStore()
{
    static TokenStore store;
    return store;
}

juce::String processWideToken()
{
    auto& s = tokenStore();
    const juce::ScopedLock sl (s.lock);
    return s.token;
}

// Held by a bridge without a token across its connect and handshake, so that only one
// instance at a time makes the host ask its user for a new session.
std::mutex& handshakeMutex()
{
    static std::mutex m;
    return m;
}

// Each thread has its own generator, so the key and mask bytes need no lock.
juce::Random& threadRandom()
{
    thread_local juce::Random random; // seeded randomly by its constructor
    return random;
}

juce::uint8 randomByte()
{
    return (juce::uint8) threadRandom().nextInt (256);
}

void logLine (const juce::String& text)
{
    juce::Logger::writeToLog (text);
}

juce::String utf8 (const char* text)
{
    return juce::String (juce::CharPointer_UTF8 (text));
}

juce::var progressMessage (const juce::String& title, double progress)
{
    // The returned var holds the DynamicObject by reference count, which frees it.
    auto* o = new juce::DynamicObject();
    o->setProperty ("message", "setprogress");
    o->setProperty ("title", title);
    o->setProperty ("progress", progress);
    return juce::var (o);
}

} // namespace

// A frame holds at most 64 KiB, enough for 65,000 brackets: bounded before it is parsed.
juce::var sorvel::parseFrameJson (const juce::String& text)
{
    juce::var parsed;
    // A failure is logged only for non-empty text. Callers compare properties of the result with
    // expected strings, so unusable text never matches them.
    if (const auto r = sorvel::parseBoundedJson (text, parsed, { kMaxPayloadBytes, 256 }); r.failed() && text.isNotEmpty())
        logLine ("[DoricoProgressBridge] Message from the service is not usable JSON: " + r.getErrorMessage());
    return parsed;
}

std::optional<juce::String> sorvel::frameText (const void* payload, size_t size)
{
    return sorvel::textFromBytes (payload, size, sorvel::InvalidUtf8::refuse);
}

namespace
{
// The saved token, or nothing when the file is missing, oversized or not UTF-8.
juce::String readTokenFile (const juce::File& file)
{
    juce::FileInputStream in (file);
    juce::MemoryBlock bytes;
    if (! in.openedOk() || ! sorvel::readAtMost (in, 4096, bytes))
        return {};
    const auto text = sorvel::textFromBytes (bytes, sorvel::InvalidUtf8::refuse);
    if (! text)
    {
        logLine ("[DoricoProgressBridge] Saved token is not valid UTF-8; ignored");
        return {};
    }
    // Surrounding whitespace, such as a newline added by hand, is dropped.
    return text->trim();
}

bool elapsed (juce::uint32 since, int ms)
{
    // Unsigned subtraction keeps the result right across a wrap of the millisecond counter.
    return juce::Time::getMillisecondCounter() - since >= (juce::uint32) ms;
}
} // namespace

//==============================================================================
DoricoProgressBridge::DoricoProgressBridge() : DoricoProgressBridge (Settings {}) {}

// The file's token is installed only if the store is still empty under the lock, so two bridges
// constructed together end up with the same token. The thread starts only after the token is
// settled.
DoricoProgressBridge::DoricoProgressBridge (const Settings& s)
    : juce::Thread ("DoricoProgressBridge"), settings (s)
{
    token = processWideToken();
    if (token.isEmpty())
    {
        const auto file = tokenFile();
        const auto fromFile = readTokenFile (file);
        if (fromFile.isNotEmpty())
        {
            auto& store = tokenStore();
            const juce::ScopedLock sl (store.lock);
            if (store.token.isEmpty())
                store.token = fromFile;
            token = store.token;
        }
    }
    startThread (juce::Thread::Priority::normal);
}

DoricoProgressBridge::~DoricoProgressBridge()
{
    // The thread must be stopped before members it uses are destroyed.
    shutdown();
}

juce::File DoricoProgressBridge::tokenFile()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile ("Library/Application Support/Sorvel/dorico_token.txt");
}

// The process-wide token is updated even with an empty value, which clears it for every bridge;
// the file is written only for a non-empty token.
void DoricoProgressBridge::saveToken (const juce::String& newToken)
{
    {
        auto& store = tokenStore();
        const juce::ScopedLock sl (store.lock);
        store.token = newToken;
    }
    if (newToken.isEmpty())
        return;

    const auto target = tokenFile();
    // If the folder cannot be created, the token lives on in memory only.
    if (! target.getParentDirectory().createDirectory())
        return;

    // The token is written to a hidden sibling file and then moved over the target, so a reader
    // finds either the old token or the whole new one. On an early return, the TemporaryFile
    // destructor removes the sibling.
    juce::TemporaryFile temp (target, juce::TemporaryFile::useHiddenFile);
    const auto tempFile = temp.getFile();

    // The token is a secret: the file is owner-only before its first byte is written
    // (FileOutputStream alone would create it 0644).
    const int fd = ::open (tempFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ::fchmod (fd, 0600);
    ::close (fd);

    {
        // The stream opens the empty file just created, so the file keeps its 0600 mode.
        juce::FileOutputStream out (tempFile, 16384);
        if (! out.openedOk())
            return;
        out.writeText (newToken, false, false, "\r\n");
        out.flush();
        if (out.getStatus().failed())
            return;
    }
    temp.overwriteTargetFileWithTemporary();
}

//==============================================================================
void DoricoProgressBridge::sendProgress (const juce::String& title, float progress)
{
    {
        std::lock_guard<std::mutex> g (pendingLock);
        pendingTitle = title;
        pendingProgress = progress;
        progressPending = true;
    }
    wake.signal();
}

// A pending progress and the repeat for the same title are cancelled too, so a dismissed title is
// not shown again; those for another title stay.
void DoricoProgressBridge::dismissProgress (const juce::String& title)
{
    {
        std::lock_guard<std::mutex> g (pendingLock);
        dismissTitle = title;
        dismissPending = true;
        if (progressPending && pendingTitle == title)
            progressPending = false;
        if (resendValid && lastTitle == title)
            resendValid = false;
    }
    wake.signal();
}

// The thread has ended before the socket is closed, so run never uses a socket closed under it.
void DoricoProgressBridge::shutdown()
{
    signalThreadShouldExit();
    wake.signal();
    // Every wait of the thread ends within its connect limit or at once on the exit request.
    while (isThreadRunning())
        juce::Thread::sleep (2);
    socket.close();
}

//==============================================================================
bool DoricoProgressBridge::waitOrExit (int ms)
{
    if (threadShouldExit())
        return false;
    // The event keeps a signal that came before this wait, so a wake between two loop passes is
    // not lost.
    wake.wait ((double) ms);
    return ! threadShouldExit();
}

void DoricoProgressBridge::dropConnection()
{
    connected = false;
    socket.close();
}

void DoricoProgressBridge::run()
{
    sorvel::platform::nameCurrentThread (getThreadName());
    while (! threadShouldExit())
    {
        if (! connected)
        {
            // This returns after a connect, after a failure and its retry wait, or on an exit
            // request.
            connectOnce();
            continue;
        }

        if (! waitOrExit (settings.idleWaitMs))
            break;
        if (! connected) // a close frame read after the last send
            continue;

        const auto now = juce::Time::getMillisecondCounter();

        juce::String title;
        bool haveDismiss = false;
        {
            std::lock_guard<std::mutex> g (pendingLock);
            if (dismissPending)
            {
                haveDismiss = true;
                title = dismissTitle;
                dismissPending = false;
            }
        }

        if (haveDismiss)
        {
            logLine ("[DoricoProgressBridge] dismiss title=" + title);
            // A dismissal is sent as progress 1.0 for that title.
            const auto r = sendMessage (progressMessage (title, 1.0));
            if (r == SendResult::failed)
            {
                logLine (utf8 ("[DoricoProgressBridge] Send failed \xe2\x80\x94 reconnecting"));
                dropConnection();
                continue;
            }
            // A message too large to send is dropped without reconnecting.
            if (r == SendResult::sent)
            {
                lastSendMs = now;
                everSent = true;
            }
            // A progress for this title queued during the send is cancelled as well.
            std::lock_guard<std::mutex> g (pendingLock);
            if (progressPending && pendingTitle == title)
                progressPending = false;
            if (resendValid && lastTitle == title)
                resendValid = false;
        }

        // With minSendIntervalMs at 250, a last send at 1000 and now at 1100, the progress stays
        // pending. The loop then waits up to idleWaitMs unless woken again.
        if (everSent && now - lastSendMs < (juce::uint32) settings.minSendIntervalMs)
            continue;

        float value = 0.0f;
        bool haveProgress = false;
        {
            std::lock_guard<std::mutex> g (pendingLock);
            if (progressPending)
            {
                progressPending = false;
                haveProgress = true;
                title = pendingTitle;
                value = pendingProgress;
                // Progress of 1.0 or more finishes the title, so it is not repeated.
                if (value >= 1.0f)
                {
                    resendValid = false;
                }
                else
                {
                    lastTitle = title;
                    lastProgress = value;
                    resendValid = true;
                }
            }
            else if (resendValid && (! everSent || now - lastSendMs >= (juce::uint32) settings.repeatIntervalMs))
            {
                haveProgress = true;
                title = lastTitle;
                value = lastProgress;
            }
        }

        if (! haveProgress)
            continue;

        logLine ("[DoricoProgressBridge] setprogress title=" + title + " progress=" + sorvel::platform::fixedPoint ((double) value, 2));
        const auto r = sendMessage (progressMessage (title, (double) value));
        if (r == SendResult::sent)
        {
            lastSendMs = now;
            everSent = true;
            juce::String ignored;
            // One reply frame is read and discarded. A close frame or a broken read clears
            // connected, and the next pass notices it.
            wsRecv (ignored, settings.drainTimeoutMs);
        }
        else if (r == SendResult::tooLarge)
        {
            // Repeating it would fail the same way.
            std::lock_guard<std::mutex> g (pendingLock);
            if (resendValid && lastTitle == title)
                resendValid = false;
        }
        else
        {
            logLine (utf8 ("[DoricoProgressBridge] Send failed \xe2\x80\x94 reconnecting"));
            dropConnection();
        }
    }
}

void DoricoProgressBridge::connectOnce()
{
    socket.close();

    bool holdsHandshake = false;
    // Only a bridge without a token takes the handshake mutex.
    if (token.isEmpty())
    {
        token = processWideToken();
        if (token.isEmpty())
        {
            // Tried in 20 ms steps, so that an exit request is noticed while another instance
            // waits for the user's approval. (A plain try-lock loop rather than a timed mutex:
            // the thread sanitizer of this toolchain cannot follow timed locks.)
            while (! handshakeMutex().try_lock())
            {
                if (threadShouldExit())
                    return;
                juce::Thread::sleep (20);
            }
            holdsHandshake = true;
            // The token is read again under the mutex: the previous holder may have stored a new
            // token, which is then used instead of asking the user again.
            token = processWideToken();
        }
    }

    // The steps run in order: the upgrade runs only after the TCP connect succeeds, and the
    // handshake only after a 101 reply.
    const bool ok = socket.connect ("127.0.0.1", settings.port, settings.connectTimeoutMs)
                    && upgrade()
                    && doHandshake();
    if (ok)
    {
        connected = true;
    }
    else
    {
        dropConnection();
        waitOrExit (settings.retryWaitMs);
    }

    // The mutex is held through the whole handshake, including the wait for the user's approval.
    if (holdsHandshake)
        handshakeMutex().unlock();
}

bool DoricoProgressBridge::upgrade()
{
    // Sixteen random bytes, Base64-encoded, form the Sec-WebSocket-Key header.
    juce::uint8 keyBytes[16];
    for (auto& b : keyBytes)
        b = randomByte();
    const auto key = juce::Base64::toBase64 (keyBytes, sizeof (keyBytes));

    const auto request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + juce::String (settings.port)
                         + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key
                         + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const int length = (int) request.getNumBytesAsUTF8();
    if (sorvel::platform::sendAllNoSignal (socket, request.toRawUTF8(), length, kWriteStallMs) != length)
        return false;

    juce::MemoryBlock reply;
    // The reply is read one byte at a time, so nothing after the blank line leaves the socket;
    // frames that follow stay for wsRecv. Each byte gets upgradeByteTimeoutMs.
    while (reply.getSize() < (size_t) kMaxUpgradeReplyBytes)
    {
        char c = 0;
        if (! readExactly (&c, 1, settings.upgradeByteTimeoutMs))
            return false;
        reply.append (&c, 1);
        const auto n = reply.getSize();
        if (n >= 4 && std::memcmp (static_cast<const char*> (reply.getData()) + n - 4, "\r\n\r\n", 4) == 0)
            break;
    }

    return sorvel::websocketUpgradeAccepted (reply);
}

bool sorvel::websocketUpgradeAccepted (const juce::MemoryBlock& reply)
{
    const auto text = sorvel::textFromBytes (reply, sorvel::InvalidUtf8::refuse);
    if (! text)
    {
        logLine (utf8 ("[DoricoProgressBridge] Upgrade reply is not valid UTF-8 \xe2\x80\x94 refused"));
        return false;
    }
    // Only the status line counts: "101" elsewhere in a refusal is no upgrade.
    const auto statusLine = text->upToFirstOccurrenceOf ("\r\n", false, false);
    // "HTTP/1.1 101 Switching Protocols" gives "HTTP/1.1" and "101" and is accepted; "HTTP/1.1 400
    // Bad Request" is refused. Removing empty strings copes with doubled spaces.
    auto parts = juce::StringArray::fromTokens (statusLine, " ", {});
    parts.removeEmptyStrings();
    return parts.size() >= 2 && parts[0].startsWith ("HTTP/") && parts[1] == "101";
}

// With a token, the host answers "response" with "kConnected". Without one, it answers
// "sessiontoken"; that token is sent back and saved only after the host confirms it with
// "kConnected".
bool DoricoProgressBridge::doHandshake()
{
    const bool withToken = token.isNotEmpty();

    auto* hello = new juce::DynamicObject();
    hello->setProperty ("message", "connect");
    hello->setProperty ("clientName", "Sorvel");
    hello->setProperty ("handshakeVersion", "1.0");
    if (withToken)
        hello->setProperty ("sessionToken", token);
    if (sendMessage (juce::var (hello)) != SendResult::sent)
        return false;

    // Without a token the host asks its user to approve the connection meanwhile.
    juce::String reply;
    if (! wsRecv (reply, withToken ? settings.tokenReplyTimeoutMs : settings.approvalTimeoutMs))
    {
        // Leaving is no verdict on the token.
        if (threadShouldExit() || ! withToken)
            return false;

        // Only timed-out replies while holding a token count toward the limit, and any successful
        // connect resets the count. An unexpected reply returns false without counting.
        ++tokenFailures;
        if (tokenFailures < kTokenFailureLimit)
        {
            logLine (utf8 ("[DoricoProgressBridge] Token connect failed (attempt ") + juce::String (tokenFailures)
                     + utf8 ("/3) \xe2\x80\x94 will retry"));
        }
        else
        {
            logLine ("[DoricoProgressBridge] Token failed " + juce::String (tokenFailures)
                     + utf8 (" times consecutively \xe2\x80\x94 clearing token for fresh handshake"));
            {
                // A token that another instance obtained meanwhile stays.
                auto& store = tokenStore();
                const juce::ScopedLock sl (store.lock);
                if (store.token == token)
                    store.token.clear();
            }
            token.clear();
            tokenFailures = 0;
        }
        return false;
    }

    const auto parsed = sorvel::parseFrameJson (reply);
    const auto type = parsed.getProperty ("message", {}).toString();
    const auto code = parsed.getProperty ("code", {}).toString();

    if (type == "sessiontoken")
    {
        const auto newToken = parsed.getProperty ("sessionToken", {}).toString();
        if (newToken.isEmpty())
            return false;

        auto* accept = new juce::DynamicObject();
        accept->setProperty ("message", "acceptsessiontoken");
        accept->setProperty ("sessionToken", newToken);
        if (sendMessage (juce::var (accept)) != SendResult::sent)
            return false;

        juce::String answer;
        if (! wsRecv (answer, settings.acceptReplyTimeoutMs))
            return false;
        if (sorvel::parseFrameJson (answer).getProperty ("code", {}).toString() != "kConnected")
            return false;

        // The token is saved only after the host has confirmed it.
        saveToken (newToken);
        token = newToken;
        tokenFailures = 0;
        logLine ("[DoricoProgressBridge] Connected with new token");
        return true;
    }

    if (type == "response" && code == "kConnected")
    {
        tokenFailures = 0;
        logLine ("[DoricoProgressBridge] Connected with existing token");
        return true;
    }

    // Type and code only: a reply may carry the session token.
    logLine ("[DoricoProgressBridge] Unexpected handshake response: message=" + type + " code=" + code);
    return false;
}

//==============================================================================
DoricoProgressBridge::SendResult DoricoProgressBridge::sendMessage (const juce::var& message)
{
    const auto text = sorvel::platform::jsonText (message, true);
    // The size is checked on the UTF-8 bytes, so a too-large message is reported as such rather
    // than as a failed send.
    if (text.getNumBytesAsUTF8() > kMaxPayloadBytes)
    {
        logLine ("[DoricoProgressBridge] Message of " + juce::String ((juce::int64) text.getNumBytesAsUTF8())
                 + utf8 (" bytes too large to send \xe2\x80\x94 dropped"));
        return SendResult::tooLarge;
    }
    return wsSend (text) ? SendResult::sent : SendResult::failed;
}

bool DoricoProgressBridge::wsSend (const juce::String& text)
{
    const auto n = text.getNumBytesAsUTF8();
    if (n > kMaxPayloadBytes)
        return false;

    std::vector<juce::uint8> frame;
    frame.reserve (n + 8);
    // 0x81 marks the frame as final and of text type.
    frame.push_back (0x81);
    if (n <= 125)
    {
        // The 0x80 bit says the payload is masked, as every client frame must be. Lengths up to
        // 125 fit in the same byte.
        frame.push_back ((juce::uint8) (0x80 | n));
    }
    else
    {
        // 0xFE is the mask bit plus 126, meaning a 16-bit big-endian length follows: 300 bytes
        // give 0xFE, 0x01, 0x2C.
        frame.push_back (0xFE);
        frame.push_back ((juce::uint8) (n >> 8));
        frame.push_back ((juce::uint8) (n & 0xFF));
    }

    juce::uint8 mask[4];
    for (auto& b : mask)
    {
        b = randomByte();
        frame.push_back (b);
    }

    const auto* payload = reinterpret_cast<const juce::uint8*> (text.toRawUTF8());
    // Each payload byte is XORed with the mask byte at its position modulo 4.
    for (size_t i = 0; i < n; ++i)
        frame.push_back ((juce::uint8) (payload[i] ^ mask[i % 4]));

    const int total = (int) frame.size();
    return sorvel::platform::sendAllNoSignal (socket, frame.data(), total, kWriteStallMs) == total;
}

// The socket is polled without blocking, with 1 ms sleeps, so an exit request is noticed within
// about a millisecond. The timeout covers the whole read, not each chunk.
bool DoricoProgressBridge::readExactly (void* dest, int n, int timeoutMs)
{
    auto* p = static_cast<char*> (dest);
    int got = 0;
    const auto start = juce::Time::getMillisecondCounter();
    while (got < n)
    {
        if (threadShouldExit())
            return false;

        const int ready = socket.waitUntilReady (true, 0);
        // A negative result is a socket error; the connection is marked lost.
        if (ready < 0)
        {
            connected = false;
            return false;
        }
        if (ready == 0)
        {
            if (elapsed (start, timeoutMs))
                return false;
            juce::Thread::sleep (1);
            continue;
        }

        const int k = socket.read (p + got, n - got, false);
        if (k <= 0)
        {
            // Readable but empty: the service closed the connection; no use waiting for it.
            connected = false;
            return false;
        }
        got += k;
    }
    return true;
}

bool DoricoProgressBridge::wsRecv (juce::String& out, int timeoutMs)
{
    out.clear();

    juce::uint8 head[2];
    if (! readExactly (head, 2, timeoutMs))
        return false;

    // The low four bits of the first byte are the opcode. Opcode 8, a close frame, ends the
    // connection without its body being read.
    if ((head[0] & 0x0F) == 8)
    {
        connected = false;
        return false;
    }

    // Once a frame has begun, the rest of it must come: giving up halfway would leave the
    // stream out of step, so a failure there ends the connection.
    const int restTimeout = juce::jmax (timeoutMs, settings.upgradeByteTimeoutMs);
    auto failMidFrame = [this] {
        connected = false;
        return false;
    };

    // Seven bits give lengths 0 to 125 directly; 126 means a 16-bit length follows, and 127 means
    // the 64-bit form.
    size_t length = head[1] & 0x7F;
    if (length == 126)
    {
        juce::uint8 ext[2];
        if (! readExactly (ext, 2, restTimeout))
            return failMidFrame();
        length = ((size_t) ext[0] << 8) | ext[1];
    }
    else if (length == 127)
    {
        logLine (utf8 ("[DoricoProgressBridge] Frame of 64 KiB or more from the service \xe2\x80\x94 reconnecting"));
        return failMidFrame();
    }

    juce::uint8 mask[4] = {};
    const bool masked = (head[1] & 0x80) != 0;
    if (masked && ! readExactly (mask, 4, restTimeout))
        return failMidFrame();

    // An empty frame succeeds with an empty string.
    if (length == 0)
        return true;

    std::vector<char> payload (length);
    if (! readExactly (payload.data(), (int) length, restTimeout))
        return failMidFrame();

    if (masked)
        for (size_t i = 0; i < length; ++i)
            payload[i] = (char) (payload[i] ^ (char) mask[i % 4]);

    auto text = sorvel::frameText (payload.data(), length);
    if (! text)
    {
        // RFC 6455: a text frame that is not UTF-8 fails the connection (close code 1007).
        logLine (utf8 ("[DoricoProgressBridge] Frame from the service is not valid UTF-8 \xe2\x80\x94 reconnecting"));
        sendClose (1007);
        return failMidFrame();
    }
    out = std::move (*text);
    return true;
}

// The fixed eight bytes are 0x88 (final close frame), 0x82 (masked, length 2), four mask bytes and
// the two-byte code masked. Code 1007 gives the body 0x03, 0xEF.
void DoricoProgressBridge::sendClose (int code)
{
    const juce::uint8 body[2] = { (juce::uint8) (code >> 8), (juce::uint8) (code & 0xFF) };
    juce::uint8 frame[8] = { 0x88, 0x82 };
    for (int i = 0; i < 4; ++i)
        frame[2 + i] = randomByte();
    for (int i = 0; i < 2; ++i)
        frame[6 + i] = (juce::uint8) (body[i] ^ frame[2 + (i % 4)]);
    // The result is not checked, because the caller ends the connection either way.
    sorvel::platform::sendAllNoSignal (socket, frame, (int) sizeof (frame), kWriteStallMs);
}
