#pragma once
#include "PluginInstance.h"
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace notation_host
{
using InstanceMap = std::map<std::string, std::unique_ptr<PluginInstance>>;
using StepResult = std::vector<std::pair<std::string, std::string>>;

// Steps of a whole playback session, as a notation program plays a score on every stave at
// once (see README.md): notes, play, await_progress, await_file.
bool isPlayStep (const std::string& command);
// One 32-bit float WAV with a channel per vector (libsndfile).
bool writeWav (const std::string& path, const std::vector<std::vector<float>>& channels, double sampleRate,
               std::string& error);
bool runPlayStep (const std::vector<std::string>& words, InstanceMap& instances, const std::string& current,
                  HostRunLoop& runLoop, const Transport& transport, double sampleRate, int blockSize,
                  StepResult& result, std::string& error);
} // namespace notation_host
