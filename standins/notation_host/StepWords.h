#pragma once
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace notation_host
{
// A script word as a finite number; false when it is not one, whole.
inline bool toNumber (const std::string& s, double& out)
{
    try
    {
        size_t used = 0;
        out = std::stod (s, &used);
        return used == s.size() && std::isfinite (out);
    }
    catch (...) { return false; }
}

// The words from `from` on as key=value options ("key" alone reads as key=1).
inline std::map<std::string, std::string> keyValues (const std::vector<std::string>& w, size_t from)
{
    std::map<std::string, std::string> o;
    for (size_t i = from; i < w.size(); ++i)
    {
        const auto eq = w[i].find ('=');
        o[w[i].substr (0, eq)] = eq == std::string::npos ? "1" : w[i].substr (eq + 1);
    }
    return o;
}
} // namespace notation_host
