#pragma once
#include <map>
#include <string>

namespace sorvel::standin
{
struct Options
{
    int port = 38471;
    std::string dataDir;
    bool logRequests = false;
    // Appends one line per answered request, for tests that wait on what the server was asked.
    std::string requestLog;

    int healthDelayMs = 0;
    int healthStatus = 200;
    std::string version = "3.1.0";
    std::string requiredVersion = "3.1.0";

    // Every other "--name value" (or bare "--flag", value "1"), keyed without the dashes.
    std::map<std::string, std::string> extra;

    std::string option (const std::string& name, const std::string& fallback = {}) const
    {
        const auto it = extra.find (name);
        return it != extra.end() ? it->second : fallback;
    }
};
} // namespace sorvel::standin
