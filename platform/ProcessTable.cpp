/*
 * Answers whether a process with a given short name runs by walking the numeric entries of /proc
 * and comparing each one's comm file with the name, stopping at the first match. The render
 * server's answer can be replaced by a test function, which is kept under a mutex and copied out
 * before it runs.
 */
#include "platform/ProcessTable.h"
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <mutex>

namespace sorvel::platform
{
namespace
{
// Guards overrideTest, which a test may swap while another thread asks.
std::mutex overrideMutex;
std::function<bool()> overrideTest;

// Only all-digit entries are process directories: "1234" passes, while "self" and "" do not.
bool isAllDigits (const char* s)
{
    if (*s == 0)
        return false;
    for (; *s != 0; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// Reads /proc/<pid>/comm into `out` without its line end; false when it cannot be read
// (the process may have ended between the directory scan and the read).
bool readComm (const char* pid, char* out, size_t outSize)
{
    // Room for "/proc/", a directory name of up to 255 bytes and "/comm".
    char path[300];
    std::snprintf (path, sizeof (path), "/proc/%s/comm", pid);
    const int fd = ::open (path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One byte is kept back for the terminator written below.
    const ssize_t n = ::read (fd, out, outSize - 1);
    ::close (fd);
    if (n <= 0)
        return false;
    size_t len = (size_t) n;
    // The kernel ends the name with a line feed: "Sorvel\n" (7 bytes) becomes "Sorvel".
    while (len > 0 && (out[len - 1] == '\n' || out[len - 1] == '\0'))
        --len;
    out[len] = 0;
    return true;
}
} // namespace

bool isProcessRunning (const juce::String& name)
{
    const std::string wanted = name.toStdString();
    // An empty name could match nothing, so the scan is skipped.
    if (wanted.empty())
        return false;

    DIR* dir = ::opendir ("/proc");
    if (dir == nullptr)
        return false;

    bool found = false;
    while (! found)
    {
        const dirent* entry = ::readdir (dir);
        if (entry == nullptr)
            break;
        if (! isAllDigits (entry->d_name))
            continue;

        char comm[64];
        if (readComm (entry->d_name, comm, sizeof (comm)))
            found = (wanted == comm);
    }
    ::closedir (dir);
    return found;
}

bool isRenderServerProcessRunning()
{
    // Copied under the lock so that the test itself runs without the mutex held.
    std::function<bool()> test;
    {
        const std::lock_guard<std::mutex> lock (overrideMutex);
        test = overrideTest;
    }
    return test ? test() : isProcessRunning (kRenderServerProcessName);
}

void setRenderServerProcessTestForTesting (std::function<bool()> test)
{
    const std::lock_guard<std::mutex> lock (overrideMutex);
    overrideTest = std::move (test);
}
} // namespace sorvel::platform
