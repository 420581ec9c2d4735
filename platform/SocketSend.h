#pragma once
#include <juce_core/juce_core.h>

namespace sorvel::platform
{
// juce::StreamingSocket::write uses send() without MSG_NOSIGNAL, so a write to a peer that has
// closed raises SIGPIPE and kills the host. These send on the native handle with MSG_NOSIGNAL
// instead; the process's signal handling stays untouched.

// One send() call; returns the bytes sent, or -1 on error or when the socket is not connected.
int sendNoSignal (juce::StreamingSocket& socket, const void* data, int numBytes);

// Repeats send() until every byte is out or an error occurs; returns the bytes sent in total
// (numBytes on success). Waits for writability at most timeoutMs per stall.
int sendAllNoSignal (juce::StreamingSocket& socket, const void* data, int numBytes, int timeoutMs = 5000);
} // namespace sorvel::platform
