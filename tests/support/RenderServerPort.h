#pragma once
#include "render/RenderServerEndpoint.h"
#include <juce_core/juce_core.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sorvel::test
{
// A loopback port with a socket bound but not listening: connections are refused, and nobody
// else can take the port while it is held.
struct RefusingPort
{
    RefusingPort()
    {
        fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t len = sizeof (addr);
        if (fd >= 0 && ::bind (fd, (sockaddr*) &addr, sizeof (addr)) == 0 && ::getsockname (fd, (sockaddr*) &addr, &len) == 0)
            port = ntohs (addr.sin_port);
    }
    ~RefusingPort()
    {
        if (fd >= 0)
            ::close (fd);
    }

    RefusingPort (const RefusingPort&) = delete;
    RefusingPort& operator= (const RefusingPort&) = delete;

    int fd = -1;
    int port = 0;
};

// A loopback port that nothing listens on: the render server looks down. It stays held for the
// whole program: a port bound and closed again may be given to another program's listener, whose
// exact request counts this program's probes would then spoil.
inline int closedPort()
{
    static const RefusingPort held;
    return held.port > 0 ? held.port : 1;
}

// Points the render client at a port for the guard's lifetime (a closed one by default).
struct PortGuard
{
    explicit PortGuard (int port = closedPort()) { sorvel::setRenderServerPortForTesting (port); }
    ~PortGuard() { sorvel::setRenderServerPortForTesting (0); }

    PortGuard (const PortGuard&) = delete;
    PortGuard& operator= (const PortGuard&) = delete;
};
} // namespace sorvel::test
