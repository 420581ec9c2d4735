#pragma once
#include <httplib.h>
#include <atomic>
#include "Options.h"

namespace sorvel::standin
{
// Set when the server is shutting down; long-running handlers poll it or are woken by
// wakeWaitingRequests.
extern std::atomic<bool> stopping;

// The most "/voices" requests that hang at once; the pool has this many workers more than the
// library's default, so that they never leave /health unanswered.
constexpr unsigned maxHungVoicesRequests = 8;

// Called once stopping is set.
void wakeWaitingRequests();

// /health, /keep-alive, /voices and the test control route.
void registerServiceRoutes (httplib::Server& server, const Options& options);

// /convert and /render/segment.
void registerRenderRoutes (httplib::Server& server, const Options& options);
} // namespace sorvel::standin
