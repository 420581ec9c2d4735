#pragma once
// Shared by the segment request tests: scripted HTTP replies for the raw test server.
#include <juce_core/juce_core.h>
#include "tests/support/RawTcpServer.h"
#include "tests/support/CapturingLogger.h"
#include <mutex>
#include <string>

namespace sorvel::test
{
// Reads one POST whose body is JUCE's multi-line JSON of an object (it ends in "\n}"),
// answering an "Expect: 100-continue" on the way.
inline bool readJsonPost (RawTcpServer::Connection& c, int timeoutMs = 5000)
{
    if (! c.readRequestHead (timeoutMs))
        return false;
    if (juce::String (c.received()).containsIgnoreCase ("Expect: 100-continue"))
        c.send ("HTTP/1.1 100 Continue\r\n\r\n");
    return c.readUntil ("\n}", timeoutMs);
}

inline std::string httpReply (int status, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string (status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
           + std::to_string (body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
} // namespace sorvel::test
