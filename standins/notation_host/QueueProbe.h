#pragma once
#include "HostRunLoop.h"
#include <string>
#include <utility>
#include <vector>

namespace notation_host
{
// queue_probe [await=ms]: puts a call of the host's own into the plug-in's message queue
// through the bundle's test entry point (see README.md), to see whether, when and on which
// thread the plug-in serves what it has queued, an unload that follows at once included.
bool runQueueProbeStep (const std::vector<std::string>& words, const std::string& bundlePath, HostRunLoop& runLoop,
                        std::vector<std::pair<std::string, std::string>>& result, std::string& error);

// Marks the span of an unload, so that a call served within it is told apart.
void setQueueProbeUnloading (bool unloading);

// The report's "queue_probe": "posted", and per call served its "thread_id", "main_thread"
// and "during_unload".
std::string queueProbeJson();
} // namespace notation_host
