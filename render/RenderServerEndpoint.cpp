/*
 * Resolves the render server's loopback endpoint from one process-wide atomic port override, which
 * falls back to the default port; the host-and-port text, base URL text and URL are all built on
 * that lookup.
 */
#include "render/RenderServerEndpoint.h"
#include <atomic>

namespace sorvel
{
namespace
{
std::atomic<int> portOverride { 0 };
}

int renderServerPort()
{
    const int p = portOverride.load (std::memory_order_relaxed);
    return p > 0 ? p : kDefaultRenderServerPort;
}

void setRenderServerPortForTesting (int port)
{
    // An out-of-range port such as 70000 or -1 stores 0, which renderServerPort reads as no
    // override.
    portOverride.store (port > 0 && port <= 65535 ? port : 0, std::memory_order_relaxed);
}

juce::String renderServerHostAndPort()
{
    return juce::String (kRenderServerAddress) + ":" + juce::String (renderServerPort());
}

juce::String renderServerBaseUrlText()
{
    return "http://" + renderServerHostAndPort();
}

juce::URL renderServerBaseUrl()
{
    return juce::URL (renderServerBaseUrlText());
}
} // namespace sorvel
