#pragma once
#include "PluginInstance.h"
#include <string>
#include <utility>
#include <vector>

namespace notation_host
{
using StepResultRows = std::vector<std::pair<std::string, std::string>>;

// Steps that wait for what a plug-in does in answer to a session's edits, so that scripts need
// no fixed pauses (see README.md): await_read (a file was read), await_output (the output
// crossed a level).
bool isWaitStep (const std::string& command);
bool runWaitStep (const std::vector<std::string>& words, PluginInstance* current, HostRunLoop& runLoop,
                  Transport& transport, double sampleRate, StepResultRows& result, std::string& error);
} // namespace notation_host
