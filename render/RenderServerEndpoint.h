#pragma once
#include <juce_core/juce_core.h>

namespace sorvel
{
constexpr const char* kRenderServerAddress = "127.0.0.1";
constexpr int kDefaultRenderServerPort = 38471;

// The render server's port: kDefaultRenderServerPort unless a test moved it. Every request to
// the server (raw sockets and juce::URL alike) takes its port from here.
int renderServerPort();

// Test seam only: moves every later request of this process to another loopback port;
// 0 or a negative value restores the default.
void setRenderServerPortForTesting (int port);

// "127.0.0.1:<port>", the Host header value and the authority of the base URL.
juce::String renderServerHostAndPort();

// "http://127.0.0.1:<port>" with no trailing slash; callers append path and query directly.
juce::String renderServerBaseUrlText();
juce::URL renderServerBaseUrl();
} // namespace sorvel
