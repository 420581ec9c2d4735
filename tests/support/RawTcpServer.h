#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::test
{
// A TCP server on 127.0.0.1 and an ephemeral port that runs a scripted handler for each
// connection on its own thread and records every byte it received. Every wait is bounded and
// ends early when the server stops; the destructor stops it and joins all its threads.
class RawTcpServer
{
public:
    class Connection
    {
    public:
        // Reads until `marker` has arrived (true), the peer closed, the time is up or the
        // server stops (false).
        bool readUntil (const std::string& marker, int timeoutMs = 5000);

        // Reads until the received bytes end with a blank line ("\r\n\r\n").
        bool readRequestHead (int timeoutMs = 5000) { return readUntil ("\r\n\r\n", timeoutMs); }

        // Reads until at least totalBytes have arrived on this connection.
        bool readAtLeast (size_t totalBytes, int timeoutMs = 5000);

        // Reads until the peer closes its side (true) or the time is up or the server stops.
        bool readUntilClosed (int timeoutMs = 5000);

        // Sends everything (MSG_NOSIGNAL); false when the peer has gone.
        bool send (const std::string& bytes);

        // Holds the connection open without answering until the server stops or the time is
        // up; true when the server stopped.
        bool holdUntilStopped (int timeoutMs = 10000);

        // Closes the sending side only (the peer sees the end of the reply).
        void shutdownWrite();

        std::string received() const;

    private:
        friend class RawTcpServer;
        Connection (RawTcpServer& s, int fd) : server (s), socketFd (fd) {}
        bool readSome (int waitMs);
        bool readWhileNot (const std::function<bool (const std::string&)>& done, int timeoutMs);

        RawTcpServer& server;
        int socketFd;
        mutable std::mutex dataLock;
        std::string data;
        bool peerClosed = false;
    };

    using Handler = std::function<void (Connection&)>;

    explicit RawTcpServer (Handler handler);
    ~RawTcpServer();

    bool isListening() const { return listenFd >= 0; }
    int port() const { return boundPort; }

    // Waits until `count` handlers have returned; false when the time ran out first.
    bool waitForCompletedConnections (int count, int timeoutMs = 5000);
    int acceptedConnections() const;

    // Bytes received on the connection with the given index (in accept order).
    std::string received (int index = 0) const;

    void stop();

private:
    void acceptLoop();

    Handler handler;
    int listenFd = -1;
    int boundPort = 0;
    std::atomic<bool> stopping { false };

    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<std::thread> workers;
    int completed = 0;
    std::thread acceptor;
};
} // namespace sorvel::test
