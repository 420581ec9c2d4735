#pragma once
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sorvel::test
{
// Moves this process (and every process it starts later) into a network namespace of its own
// with only its loopback interface, so that a fixed port such as the render server's is this
// test program's alone, whatever other test runs on the machine listen on. Call it before any
// thread starts (a static initialiser). False, with a line on standard error, when the system
// allows no unprivileged namespaces: the process then stays on the shared loopback.
inline bool enterPrivateLoopback()
{
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare (CLONE_NEWUSER | CLONE_NEWNET) != 0)
    {
        std::fprintf (stderr, "[test] no private network namespace (%s); using the shared loopback\n", std::strerror (errno));
        return false;
    }

    // The same user and group inside as outside, so that files keep their owner.
    auto write = [] (const char* path, const std::string& text)
    {
        const int fd = ::open (path, O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::write (fd, text.data(), text.size()) == (ssize_t) text.size();
        if (fd >= 0)
            ::close (fd);
        return ok;
    };
    const bool mapped = write ("/proc/self/setgroups", "deny")
                        && write ("/proc/self/uid_map", std::to_string (uid) + " " + std::to_string (uid) + " 1")
                        && write ("/proc/self/gid_map", std::to_string (gid) + " " + std::to_string (gid) + " 1");

    bool up = false;
    const int s = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0)
    {
        ifreq request {};
        std::strncpy (request.ifr_name, "lo", IFNAMSIZ - 1);
        if (::ioctl (s, SIOCGIFFLAGS, &request) == 0)
        {
            request.ifr_flags |= IFF_UP;
            up = ::ioctl (s, SIOCSIFFLAGS, &request) == 0;
        }
        ::close (s);
    }
    if (! mapped || ! up)
        std::fprintf (stderr, "[test] private network namespace without a working loopback (ids mapped: %d, lo up: %d)\n",
                      (int) mapped, (int) up);
    return mapped && up;
}
} // namespace sorvel::test
