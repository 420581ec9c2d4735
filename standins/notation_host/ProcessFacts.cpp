/*
 * Reads this process's name, its threads' names and its open descriptors with their targets from
 * Linux procfs. Each function opens and closes what it reads, so they share no state and need no
 * call order, and the lists are sorted so that reports compare regardless of directory order.
 */
#include "ProcessFacts.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <unistd.h>

namespace notation_host
{
std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    if (DIR* d = opendir ("/proc/self/task"))
    {
        while (auto* e = readdir (d))
        {
            if (e->d_name[0] == '.')
                continue;
            // A thread that ends before its comm file is read leaves an empty name in the list.
            std::ifstream comm (std::string ("/proc/self/task/") + e->d_name + "/comm");
            std::string n;
            std::getline (comm, n);
            names.push_back (n);
        }
        closedir (d);
    }
    std::sort (names.begin(), names.end());
    return names;
}

std::string processName()
{
    std::ifstream comm ("/proc/self/comm");
    std::string n;
    std::getline (comm, n);
    return n;
}

std::vector<std::string> openDescriptors()
{
    std::vector<std::string> fds;
    if (DIR* d = opendir ("/proc/self/fd"))
    {
        // Listing the directory holds a descriptor of its own under /proc/self/fd, and its number
        // is skipped.
        const auto own = std::to_string (dirfd (d));
        while (auto* e = readdir (d))
        {
            if (e->d_name[0] == '.' || own == e->d_name)
                continue;
            char target[4096];
            const auto n = readlink ((std::string ("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
            fds.push_back (std::string (e->d_name) + " " + (n > 0 ? std::string (target, (size_t) n) : std::string ("?")));
        }
        closedir (d);
    }
    std::sort (fds.begin(), fds.end());
    return fds;
}

} // namespace notation_host
