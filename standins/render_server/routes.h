#pragma once
#include <httplib.h>
#include <atomic>
#include "Options.h"

namespace sorvel::standin
{
// Set when the server is shutting down; long-running handlers poll it.
extern std::atomic<bool> stopping;

// /health, /keep-alive, /voices and the test control route.
void registerServiceRoutes (httplib::Server& server, const Options& options);

// /convert and /render/segment.
void registerRenderRoutes (httplib::Server& server, const Options& options);
} // namespace sorvel::standin
