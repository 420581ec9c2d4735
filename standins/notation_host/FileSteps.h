#pragma once
#include <string>
#include <vector>

namespace notation_host
{
// Steps that change files between blocks, as a notation program rewrites its exports while a
// session runs: write_file, replace_file, remove_file (see README.md).
bool isFileStep (const std::string& command);
bool runFileStep (const std::vector<std::string>& words, std::string& error);

// "~/" stands for HOME, so that scripts can name files under a test's temporary home.
std::string expandHome (const std::string& path);
} // namespace notation_host
