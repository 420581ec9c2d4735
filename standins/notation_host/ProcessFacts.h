#pragma once
#include <string>
#include <vector>

namespace notation_host
{
// Thread names of this process (from /proc/self/task/*/comm, so cut to 15 bytes), sorted.
std::vector<std::string> threadNames();

// This process's name as its threads inherit it (/proc/self/comm).
std::string processName();

// This process's open descriptors as "<fd> <target>" (the one used to list them left out), sorted.
std::vector<std::string> openDescriptors();
} // namespace notation_host
