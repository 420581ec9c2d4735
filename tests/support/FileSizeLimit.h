#pragma once
#include <juce_core/juce_core.h>
#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sorvel::test
{
// What work() reports when run in a child process whose files may hold `limit` bytes at most.
// SIGXFSZ is ignored there, so a write past the limit is cut short and the next one fails with
// EFBIG, as a filling disk first cuts a write short and then gives ENOSPC. The child starts no
// thread and runs no message loop (work() must not either) and leaves with _exit.
inline juce::String runUnderFileSizeLimit (rlim_t limit, const std::function<std::string()>& work)
{
    int channel[2];
    if (::pipe (channel) != 0)
        return "no pipe";

    const pid_t child = ::fork();
    if (child < 0)
        return "no fork";

    if (child == 0)
    {
        ::close (channel[0]);
        std::string report = "the limit could not be set";
        const rlimit fileSize { limit, limit };
        if (::signal (SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit (RLIMIT_FSIZE, &fileSize) == 0)
            report = work();
        for (size_t done = 0; done < report.size();)
        {
            const auto n = ::write (channel[1], report.data() + done, report.size() - done);
            if (n <= 0)
                break;
            done += (size_t) n;
        }
        ::_exit (0);
    }

    ::close (channel[1]);
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = ::read (channel[0], buffer, sizeof (buffer))) != 0;)
    {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        report.append (buffer, (size_t) n);
    }
    ::close (channel[0]);
    int status = 0;
    while (::waitpid (child, &status, 0) < 0 && errno == EINTR) {}
    if (! WIFEXITED (status))
        return "the child died of signal " + juce::String (WTERMSIG (status));
    return juce::String::fromUTF8 (report.data(), (int) report.size());
}
} // namespace sorvel::test
