#pragma once
#include "render/ProgressBridge.h"
#include <juce_core/juce_core.h>
#include <atomic>
#include <mutex>
#include <optional>

// Shows render progress through the host's remote-control WebSocket service on the loopback
// interface. Its own thread connects, runs the service's session handshake, keeps the granted
// session token (process-wide and in the token file) and sends rate-limited, repeated
// "setprogress" messages. Callers only store a request and wake the thread.
class DoricoProgressBridge final : public juce::Thread,
                                   public ProgressBridge
{
public:
    // Waits and limits of the protocol. Production uses the defaults; tests shorten them and
    // point the bridge at a stand-in's port.
    struct Settings
    {
        int port = 4560;
        int connectTimeoutMs = 2000;
        int upgradeByteTimeoutMs = 2000;
        int retryWaitMs = 3000;
        int idleWaitMs = 500;
        int minSendIntervalMs = 50;
        int repeatIntervalMs = 500;
        int tokenReplyTimeoutMs = 5000;
        int approvalTimeoutMs = 60000;
        int acceptReplyTimeoutMs = 5000;
        int drainTimeoutMs = 10;
    };

    DoricoProgressBridge();
    explicit DoricoProgressBridge (const Settings& settings);
    ~DoricoProgressBridge() override;

    void sendProgress (const juce::String& title, float progress) override;
    void dismissProgress (const juce::String& title) override;
    void shutdown() override;

    bool isConnected() const noexcept { return connected.load(); }

    // Makes token the process-wide one and, when it is not empty, writes it to the token file
    // (owner-only). Write failures leave the token serving the running process.
    static void saveToken (const juce::String& token);
    static juce::File tokenFile();

private:
    enum class SendResult { sent, failed, tooLarge };

    void run() override;
    void connectOnce();
    bool upgrade();
    bool doHandshake();
    bool wsSend (const juce::String& text);
    bool wsRecv (juce::String& out, int timeoutMs);
    SendResult sendMessage (const juce::var& message);
    void dropConnection();
    void sendClose (int code);

    // Reads exactly n bytes, each within timeoutMs of the read's start; false on a closed or
    // failed socket, the deadline or an exit request.
    bool readExactly (void* dest, int n, int timeoutMs);
    bool waitOrExit (int ms);

    const Settings settings;

    juce::StreamingSocket socket;
    juce::String token;
    int tokenFailures = 0;
    std::atomic<bool> connected { false };

    std::mutex pendingLock;
    juce::String pendingTitle;
    float pendingProgress = 0.0f;
    bool progressPending = false;
    juce::String dismissTitle;
    bool dismissPending = false;
    juce::String lastTitle;
    float lastProgress = 0.0f;
    bool resendValid = false;

    juce::uint32 lastSendMs = 0;
    bool everSent = false;
    juce::WaitableEvent wake;

    JUCE_DECLARE_NON_COPYABLE (DoricoProgressBridge)
};

namespace sorvel
{
// The service's replies as the bridge reads them: the upgrade reply (up to its blank line) is
// accepted only for a UTF-8 status line with code 101; a frame's payload is text only when it
// is UTF-8; a message's JSON is bounded in size and depth (void when refused, with a log line).
bool websocketUpgradeAccepted (const juce::MemoryBlock& reply);
std::optional<juce::String> frameText (const void* payload, size_t size);
juce::var parseFrameJson (const juce::String& text);
} // namespace sorvel
