/*
 * Runs a loopback TCP listener whose acceptor thread polls for connections and starts one worker
 * thread per accepted socket to run the handler. One mutex guards the connection list, the worker
 * list and the completion count. One condition variable is notified when a connection is accepted,
 * when a handler returns and when the server stops. Each Connection buffers its bytes under its
 * own dataLock, and its read helpers poll in slices of at most 20 ms so they notice the deadline
 * and the atomic stopping flag. The destructor calls stop(), which joins every thread before any
 * socket is closed.
 */
#include "tests/support/Deadline.h"
#include "tests/support/RawTcpServer.h"
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sorvel::test
{

RawTcpServer::RawTcpServer (Handler h) : handler (std::move (h))
{
    // On any failure the constructor returns with listenFd still -1 and no acceptor thread, so
    // isListening() is false.
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;

    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free ephemeral port; getsockname below reads back which one
    // was bound.
    addr.sin_port = 0;
    socklen_t len = sizeof (addr);

    // A backlog of 16 lets several test clients connect before the acceptor has taken them.
    if (::bind (fd, (sockaddr*) &addr, sizeof (addr)) != 0 || ::listen (fd, 16) != 0
        || ::getsockname (fd, (sockaddr*) &addr, &len) != 0)
    {
        ::close (fd);
        return;
    }

    listenFd = fd;
    boundPort = ntohs (addr.sin_port);
    // The thread starts only after listenFd and boundPort are set, so acceptLoop sees their final
    // values.
    acceptor = std::thread ([this] { acceptLoop(); });
}

RawTcpServer::~RawTcpServer()
{
    stop();
}

void RawTcpServer::stop()
{
    {
        std::lock_guard<std::mutex> g (lock);
        // stopping is set under the lock so that a waiter in holdUntilStopped cannot test its
        // predicate and then miss the notification that follows.
        stopping = true;
    }
    changed.notify_all();

    // The acceptor is joined first so that no new worker can be appended while the worker list is
    // swapped out below.
    if (acceptor.joinable())
        acceptor.join();

    // Workers are joined outside the lock because each one takes the lock when its handler
    // returns; joining while holding it would deadlock.
    std::vector<std::thread> toJoin;
    {
        std::lock_guard<std::mutex> g (lock);
        toJoin.swap (workers);
    }
    for (auto& t : toJoin)
        t.join();

    // Sockets are closed only after every worker has ended, so no handler still uses one; handlers
    // that returned have already set theirs to -1, which also makes a second stop() a no-op.
    std::lock_guard<std::mutex> g (lock);
    for (auto& c : connections)
        if (c->socketFd >= 0)
        {
            ::close (c->socketFd);
            c->socketFd = -1;
        }
    if (listenFd >= 0)
    {
        ::close (listenFd);
        listenFd = -1;
    }
}

void RawTcpServer::acceptLoop()
{
    while (! stopping.load())
    {
        pollfd p { listenFd, POLLIN, 0 };
        // The 20 ms poll timeout bounds how long stop() waits for this thread after setting
        // stopping.
        if (::poll (&p, 1, 20) <= 0)
            continue;

        const int fd = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;

        std::lock_guard<std::mutex> g (lock);
        // Connections are never removed, so the pointer the worker captures stays valid for the
        // server's lifetime and indexes given to received() keep accept order.
        connections.push_back (std::unique_ptr<Connection> (new Connection (*this, fd)));
        auto* c = connections.back().get();
        workers.emplace_back ([this, c]
        {
            // The handler runs without the server lock, since it may block in reads or in
            // holdUntilStopped for seconds.
            handler (*c);
            {
                std::lock_guard<std::mutex> g2 (lock);
                ::close (c->socketFd);
                c->socketFd = -1;
                // completed counts handlers that have returned; waitForCompletedConnections
                // compares against it.
                ++completed;
            }
            changed.notify_all();
        });
        changed.notify_all();
    }
}

bool RawTcpServer::waitForCompletedConnections (int count, int timeoutMs)
{
    std::unique_lock<std::mutex> g (lock);
    // The predicate is checked before waiting, so a count already reached returns true at once,
    // and a count of zero or less is always true.
    return changed.wait_for (g, std::chrono::milliseconds (timeoutMs), [&] { return completed >= count; });
}

int RawTcpServer::acceptedConnections() const
{
    std::lock_guard<std::mutex> g (lock);
    return (int) connections.size();
}

std::string RawTcpServer::received (int index) const
{
    std::lock_guard<std::mutex> g (lock);
    if (index < 0 || index >= (int) connections.size())
        return {};
    // This is the one place that takes dataLock while holding the server lock, so the two locks
    // are nested in just this order.
    return connections[(size_t) index]->received();
}

//==============================================================================
bool RawTcpServer::Connection::readSome (int waitMs)
{
    pollfd p { socketFd, POLLIN, 0 };
    // A timeout or poll error returns false without touching peerClosed, so callers simply loop
    // again.
    const int r = ::poll (&p, 1, waitMs);
    if (r <= 0)
        return false;

    char buffer[4096];
    const auto n = ::recv (socketFd, buffer, sizeof (buffer), 0);
    std::lock_guard<std::mutex> g (dataLock);
    if (n <= 0)
    {
        // recv returning 0 is an orderly close; any error other than EINTR or EAGAIN is also
        // treated as the peer having gone.
        if (n == 0 || (errno != EINTR && errno != EAGAIN))
            peerClosed = true;
        return false;
    }
    data.append (buffer, (size_t) n);
    return true;
}

bool RawTcpServer::Connection::readWhileNot (const std::function<bool (const std::string&)>& done, int timeoutMs)
{
    // The predicate sees the whole buffer under dataLock before every read, so bytes already
    // received satisfy it without waiting: readUntil on data that already holds the marker returns
    // true at once.
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
    for (;;)
    {
        {
            std::lock_guard<std::mutex> g (dataLock);
            if (done (data))
                return true;
            // A closed peer ends the wait only after the predicate has had its chance, so a marker
            // that came with the final bytes still counts.
            if (peerClosed)
                return false;
        }
        const int left = msLeft (deadline);
        if (left == 0 || server.stopping.load())
            return false;
        // std::min caps each read at 20 ms, or at the remaining time when less is left, so a stop
        // or the deadline is seen soon.
        readSome (std::min (left, 20));
    }
}

bool RawTcpServer::Connection::readUntil (const std::string& marker, int timeoutMs)
{
    // The search covers the whole buffer, so the marker may be split across several recv calls.
    return readWhileNot ([&] (const std::string& d) { return d.find (marker) != std::string::npos; }, timeoutMs);
}

bool RawTcpServer::Connection::readAtLeast (size_t totalBytes, int timeoutMs)
{
    return readWhileNot ([&] (const std::string& d) { return d.size() >= totalBytes; }, timeoutMs);
}

bool RawTcpServer::Connection::readUntilClosed (int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
    for (;;)
    {
        {
            std::lock_guard<std::mutex> g (dataLock);
            // Bytes that arrive while waiting for the close are still appended, so received()
            // shows everything up to it.
            if (peerClosed)
                return true;
        }
        const int left = msLeft (deadline);
        if (left == 0 || server.stopping.load())
            return false;
        readSome (std::min (left, 20));
    }
}

bool RawTcpServer::Connection::send (const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        // send may write only part of the rest; the loop resumes from the offset, and MSG_NOSIGNAL
        // turns a vanished peer into an error return instead of SIGPIPE.
        const auto n = ::send (socketFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += (size_t) n;
    }
    return true;
}

bool RawTcpServer::Connection::holdUntilStopped (int timeoutMs)
{
    std::unique_lock<std::mutex> g (server.lock);
    // Waiting on the server's condition variable lets stop() wake this at once; false means the
    // timeout passed first.
    return server.changed.wait_for (g, std::chrono::milliseconds (timeoutMs), [this] { return server.stopping.load(); });
}

void RawTcpServer::Connection::shutdownWrite()
{
    ::shutdown (socketFd, SHUT_WR);
}

std::string RawTcpServer::Connection::received() const
{
    std::lock_guard<std::mutex> g (dataLock);
    return data;
}
} // namespace sorvel::test
