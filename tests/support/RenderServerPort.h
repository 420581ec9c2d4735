#pragma once
#include "render/RenderServerEndpoint.h"
#include <juce_core/juce_core.h>

namespace sorvel::test
{
// A loopback port that nothing listens on: the render server looks down.
inline int closedPort()
{
    juce::StreamingSocket s;
    if (! s.createListener (0, "127.0.0.1"))
        return 1;
    const int port = s.getBoundPort();
    s.close();
    return port;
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
