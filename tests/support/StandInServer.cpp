#include "tests/support/Deadline.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// environ is passed to posix_spawn so the child inherits this process's environment, including any
// HOME a test has set.
extern char** environ;

namespace sorvel::test
{

HttpReply httpRequest (int port, const std::string& method, const std::string& target,
                       const std::string& body, int timeoutMs)
{
    HttpReply reply;
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

    // The socket is non-blocking so connect, send and receive can all be bounded by the one
    // deadline.
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return reply;

    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    addr.sin_port = htons ((uint16_t) port);

    if (::connect (fd, (sockaddr*) &addr, sizeof (addr)) != 0)
    {
        pollfd p { fd, POLLOUT, 0 };
        int err = 0;
        socklen_t len = sizeof (err);
        // EINPROGRESS means the connect continues in the background; writability within the
        // deadline plus a zero SO_ERROR confirms it, and a refused port returns with connected
        // false.
        if (errno != EINPROGRESS || ::poll (&p, 1, msLeft (deadline)) != 1
            || ::getsockopt (fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
        {
            ::close (fd);
            return reply;
        }
    }
    reply.connected = true;

    // HTTP/1.0 with Connection: close makes the server end its reply by closing, which is how the
    // read loop below knows the reply is complete.
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string (port)
                        + "\r\nConnection: close\r\nContent-Length: " + std::to_string (body.size()) + "\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < request.size())
    {
        const auto n = ::send (fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) { sent += (size_t) n; continue; }
        // A full send buffer waits for writability; any other error or an expired deadline
        // abandons the request with connected true and status 0.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
        {
            pollfd p { fd, POLLOUT, 0 };
            if (::poll (&p, 1, msLeft (deadline)) == 1)
                continue;
        }
        ::close (fd);
        return reply;
    }

    std::string text;
    for (;;)
    {
        pollfd p { fd, POLLIN, 0 };
        // Stops at the deadline as well as at close, so a server that never closes yields whatever
        // arrived so far.
        if (::poll (&p, 1, msLeft (deadline)) != 1)
            break;
        char buffer[4096];
        const auto n = ::recv (fd, buffer, sizeof (buffer), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        text.append (buffer, (size_t) n);
    }
    ::close (fd);

    // Without a blank line the whole text becomes the head and the body stays empty.
    const auto split = text.find ("\r\n\r\n");
    reply.head = text.substr (0, split);
    reply.body = split == std::string::npos ? std::string() : text.substr (split + 4);
    const auto space = reply.head.find (' ');
    // The status is the number after the first space, so "HTTP/1.0 503 Service Unavailable" gives
    // 503; an empty reply leaves status 0.
    if (space != std::string::npos)
        reply.status = std::atoi (reply.head.c_str() + space + 1);
    return reply;
}

juce::File standInExecutable()
{
    return buildDir().getChildFile ("standins/render_server/Sorvel");
}

StandInServer::StandInServer (juce::StringArray extraArguments) : arguments (std::move (extraArguments)) {}

StandInServer::~StandInServer()
{
    stop();
}

bool StandInServer::start (int timeoutMs)
{
    // A second call while a child exists only reports whether a port was found.
    if (child > 0)
        return boundPort > 0;

    const auto exe = standInExecutable();
    if (! exe.existsAsFile())
        return false;

    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the child except through the dup2 actions, whose
    // duplicates do not carry the flag.
    if (::pipe2 (pipeFds, O_CLOEXEC) != 0)
        return false;

    std::vector<std::string> args { exe.getFullPathName().toStdString(), "--port", "0" };
    for (const auto& a : arguments)
        args.push_back (a.toStdString());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2 (&actions, pipeFds[1], STDERR_FILENO);

    pid_t pid = -1;
    const int rc = ::posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    ::close (pipeFds[1]);
    if (rc != 0)
    {
        ::close (pipeFds[0]);
        return false;
    }

    child = pid;
    reaped = false;
    outputFd = pipeFds[0];
    readerStop = false;
    // The reader polls in 20 ms slices so readerStop ends it promptly; a read of 0 or less ends it
    // as well.
    reader = std::thread ([this]
    {
        while (! readerStop.load())
        {
            pollfd p { outputFd, POLLIN, 0 };
            if (::poll (&p, 1, 20) <= 0)
                continue;
            char buffer[4096];
            const auto n = ::read (outputFd, buffer, sizeof (buffer));
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> g (outputLock);
            captured.append (buffer, (size_t) n);
        }
    });

    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
    const std::string marker = "listening on 127.0.0.1:";
    // A process that ends early (bad options, no data) fails the start at once.
    while (output().find (marker) == std::string::npos)
    {
        // Returning false leaves child, the pipe and the reader in place; stop(), or the
        // destructor, cleans them up.
        if (msLeft (deadline) == 0 || ! isRunning())
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    {
        std::lock_guard<std::mutex> g (outputLock);
        boundPort = std::atoi (captured.c_str() + captured.find (marker) + marker.size());
    }
    if (boundPort <= 0)
        return false;

    while (msLeft (deadline) > 0 && isRunning())
    {
        if (httpRequest (boundPort, "GET", "/health", {}, std::min (msLeft (deadline), 1000)).status > 0)
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    return false;
}

bool StandInServer::isRunning()
{
    if (child <= 0 || reaped)
        return false;
    int status = 0;
    const auto r = ::waitpid (child, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it is treated as gone.
    if (r == child || (r < 0 && errno == ECHILD))
        reaped = true;
    return ! reaped;
}

bool StandInServer::stop (int timeoutMs)
{
    bool endedByItself = false;
    if (child > 0 && ! reaped)
    {
        ::kill (child, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
        while (! reaped && msLeft (deadline) > 0)
        {
            const auto r = ::waitpid (child, &status, WNOHANG);
            reaped = (r == child || (r < 0 && errno == ECHILD));
            if (! reaped)
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            else
                endedByItself = r == child && WIFEXITED (status) && WEXITSTATUS (status) == 0;
        }
        // After the wait runs out, SIGKILL and a blocking waitpid leave no zombie behind.
        if (! reaped)
        {
            ::kill (child, SIGKILL);
            ::waitpid (child, &status, 0);
        }
    }
    // Resetting child and reaped lets start() be called again later.
    child = -1;
    reaped = false;

    // The reader is joined before its descriptor is closed, so it never polls a closed or reused
    // descriptor.
    readerStop = true;
    if (reader.joinable())
        reader.join();
    if (outputFd >= 0)
    {
        ::close (outputFd);
        outputFd = -1;
    }
    boundPort = 0;
    return endedByItself;
}

std::string StandInServer::output() const
{
    std::lock_guard<std::mutex> g (outputLock);
    return captured;
}

bool StandInServer::waitForOutput (const std::string& text, int timeoutMs) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
    for (;;)
    {
        if (output().find (text) != std::string::npos)
            return true;
        if (msLeft (deadline) == 0)
            return false;
        // Rechecks every 5 ms over the whole captured buffer, so text written in several pieces is
        // still found.
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
}

bool StandInServer::setHealth (const std::string& query)
{
    // Without a port, because the server was never started or has stopped, no request is sent and
    // the result is false.
    return boundPort > 0 && httpRequest (boundPort, "POST", "/standin/health?" + query).status == 200;
}
} // namespace sorvel::test
