/*
 * Sends bytes on a socket's native descriptor with MSG_NOSIGNAL. sendNoSignal makes a single
 * blocking attempt, while sendAllNoSignal loops over non-blocking sends and waits for the socket
 * to become writable whenever the send buffer is full.
 */
#include "platform/SocketSend.h"
#include <cerrno>
#include <sys/socket.h>

namespace sorvel::platform
{
int sendNoSignal (juce::StreamingSocket& socket, const void* data, int numBytes)
{
    const int fd = socket.getRawSocketHandle();
    if (! socket.isConnected() || fd < 0 || numBytes < 0)
        return -1;

    for (;;)
    {
        const auto n = ::send (fd, data, (size_t) numBytes, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        return (int) n;
    }
}

int sendAllNoSignal (juce::StreamingSocket& socket, const void* data, int numBytes, int timeoutMs)
{
    const int fd = socket.getRawSocketHandle();
    if (! socket.isConnected() || fd < 0 || numBytes < 0)
        return -1;

    auto* bytes = static_cast<const char*> (data);
    int sent = 0;
    while (sent < numBytes)
    {
        // MSG_DONTWAIT turns a full buffer into EAGAIN, so each stall is bounded by the wait
        // below.
        const auto n = ::send (fd, bytes + sent, (size_t) (numBytes - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            sent += (int) n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            // A timeout (0) or an error (-1) ends the loop with the partial count.
            if (socket.waitUntilReady (false, timeoutMs) != 1)
                break;
            continue;
        }
        // A zero return or any other error stops here; callers compare the result with numBytes.
        break;
    }
    return sent;
}
} // namespace sorvel::platform
