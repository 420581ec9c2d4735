#pragma once
#include <juce_core/juce_core.h>
#include <atomic>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace sorvel::test
{
struct HttpReply
{
    bool connected = false;
    int status = 0;
    std::string head;   // status line and headers
    std::string body;
};

// One plain HTTP/1.0 exchange with 127.0.0.1:port, independent of the product's client; the
// reply is read until the server closes or the time is up.
HttpReply httpRequest (int port, const std::string& method, const std::string& target,
                       const std::string& body = {}, int timeoutMs = 5000);

// The stand-in render server executable of this build tree
// ($SORVEL_BUILD_DIR/standins/render_server/Sorvel).
juce::File standInExecutable();

// Runs the stand-in render server on a free port for its lifetime: start() launches it with
// "--port 0" plus the extra arguments, reads the port it announces and waits until /health
// answers (with any status, so that fault modes can be set from the start).
// The destructor (or stop()) ends the process: SIGTERM, then SIGKILL after a bounded wait.
// stop() is true when the process ended on SIGTERM by itself, with status 0, within that wait.
class StandInServer
{
public:
    explicit StandInServer (juce::StringArray extraArguments = {});
    ~StandInServer();

    bool start (int timeoutMs = 10000);
    bool stop (int timeoutMs = 3000);

    bool isRunning();
    int port() const { return boundPort; }
    pid_t pid() const { return child; }

    // Everything the process wrote to standard output and standard error so far.
    std::string output() const;
    bool waitForOutput (const std::string& text, int timeoutMs = 5000) const;

    // POST /standin/health?<query>, for example "status=500" or "delay_ms=3000"; true on 200.
    bool setHealth (const std::string& query);

private:
    juce::StringArray arguments;
    pid_t child = -1;
    bool reaped = false;
    int outputFd = -1;
    int boundPort = 0;
    std::atomic<bool> readerStop { false };
    std::thread reader;
    mutable std::mutex outputLock;
    std::string captured;

    JUCE_DECLARE_NON_COPYABLE (StandInServer)
};
} // namespace sorvel::test
