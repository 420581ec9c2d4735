// sorvel_xvfb_run [--time-limit SECONDS] -- COMMAND [ARGS...]
//
// Runs one command that opens windows against a private X server and leaves nothing behind:
// starts Xvfb on a display number the server picks itself (-displayfd, so parallel runs never
// share one), waits until it accepts clients, runs the command in a process group of its own
// with DISPLAY set, ends that group when the time limit passes, reaps and reports any process
// of the group (or orphan of it) still alive after the command ended, and stops Xvfb by its
// process id. Exit status: the command's, 124 after the time limit, 1 when something was left
// behind or Xvfb did not start.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop (int) { stopRequested = 1; }

void say (const std::string& text) { std::fprintf (stderr, "[xvfb-run] %s\n", text.c_str()); }

struct ProcInfo
{
    pid_t pid, ppid, pgrp;
    std::string command;
};

std::vector<ProcInfo> processTable()
{
    std::vector<ProcInfo> table;
    DIR* dir = opendir ("/proc");

    if (dir == nullptr)
        return table;

    while (auto* entry = readdir (dir))
    {
        const pid_t pid = (pid_t) std::atoi (entry->d_name);

        if (pid <= 0)
            continue;

        char path[64], buffer[512];
        std::snprintf (path, sizeof (path), "/proc/%d/stat", (int) pid);
        const int fd = open (path, O_RDONLY);

        if (fd < 0)
            continue;

        const auto n = read (fd, buffer, sizeof (buffer) - 1);
        close (fd);

        if (n <= 0)
            continue;

        buffer[n] = 0;
        const char* open = std::strchr (buffer, '(');
        const char* close = std::strrchr (buffer, ')');

        if (open == nullptr || close == nullptr)
            continue;

        char state = 0;
        int ppid = 0, pgrp = 0;

        if (std::sscanf (close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3 || state == 'Z')
            continue;

        table.push_back ({ pid, (pid_t) ppid, (pid_t) pgrp, std::string (open + 1, close) });
    }

    closedir (dir);
    return table;
}

// Processes of the command's group, and orphans that came to this supervisor (a process
// that left the group but not its ancestry), except Xvfb.
std::vector<ProcInfo> leftovers (pid_t group, pid_t xvfb)
{
    std::vector<ProcInfo> found;

    for (auto& p : processTable())
        if (p.pid != xvfb && p.pid != getpid() && (p.pgrp == group || p.ppid == getpid()))
            found.push_back (p);

    return found;
}

void reapChildren()
{
    while (waitpid (-1, nullptr, WNOHANG) > 0)
    {
    }
}

// Waits for one child by pid; true when it ended within the time.
bool waitForExit (pid_t pid, int& status, Clock::duration limit)
{
    const auto deadline = Clock::now() + limit;

    for (;;)
    {
        const auto r = waitpid (pid, &status, WNOHANG);

        if (r == pid || (r < 0 && errno == ECHILD))
            return true;

        if (Clock::now() >= deadline)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
}

void endProcessGroup (pid_t group, pid_t xvfb)
{
    killpg (group, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds (3);

    while (! leftovers (group, xvfb).empty() && Clock::now() < deadline)
    {
        reapChildren();
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    for (auto& p : leftovers (group, xvfb))
        kill (p.pid, SIGKILL);

    killpg (group, SIGKILL);
    reapChildren();
}

void stopXvfb (pid_t xvfb)
{
    int status = 0;
    kill (xvfb, SIGTERM);

    if (! waitForExit (xvfb, status, std::chrono::seconds (5)))
    {
        say ("Xvfb did not end on SIGTERM; killing it");
        kill (xvfb, SIGKILL);
        waitForExit (xvfb, status, std::chrono::seconds (5));
    }
}

// Starts Xvfb in its own process group; returns its pid and display number, or -1.
pid_t startXvfb (int& display, const std::string& logPath)
{
    int fds[2];

    if (pipe (fds) != 0)
        return -1;

    const pid_t pid = fork();

    if (pid == 0)
    {
        setpgid (0, 0);
        close (fds[0]);
        const int log = open (logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

        if (log >= 0)
        {
            dup2 (log, 1);
            dup2 (log, 2);
        }

        const auto fdText = std::to_string (fds[1]);
        execlp ("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", "1280x1024x24",
                "-nolisten", "tcp", "-noreset", (char*) nullptr);
        _exit (127);
    }

    close (fds[1]);

    if (pid < 0)
    {
        close (fds[0]);
        return -1;
    }

    setpgid (pid, pid);

    // Xvfb writes the display number once it accepts clients.
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds (60);

    while (text.find ('\n') == std::string::npos && Clock::now() < deadline && ! stopRequested)
    {
        pollfd p { fds[0], POLLIN, 0 };

        if (poll (&p, 1, 100) <= 0)
            continue;

        char buffer[32];
        const auto n = read (fds[0], buffer, sizeof (buffer));

        if (n <= 0)
            break;

        text.append (buffer, (size_t) n);
    }

    close (fds[0]);

    if (text.find ('\n') == std::string::npos)
    {
        stopXvfb (pid);
        return -1;
    }

    display = std::atoi (text.c_str());
    return pid;
}

void printFile (const std::string& path)
{
    if (auto* f = std::fopen (path.c_str(), "r"))
    {
        char line[512];

        while (std::fgets (line, sizeof (line), f) != nullptr)
            std::fputs (line, stderr);

        std::fclose (f);
    }
}
} // namespace

int main (int argc, char** argv)
{
    int timeLimit = 240;
    int first = 1;

    for (; first < argc; ++first)
    {
        if (std::strcmp (argv[first], "--time-limit") == 0 && first + 1 < argc)
            timeLimit = std::max (1, std::atoi (argv[++first]));
        else if (std::strcmp (argv[first], "--") == 0)
        {
            ++first;
            break;
        }
        else
            break;
    }

    if (first >= argc)
    {
        std::fprintf (stderr, "usage: %s [--time-limit SECONDS] -- COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }

    // Orphans of the command (a helper whose parent died) come to this process, so that they
    // are found and reaped here rather than by init.
    prctl (PR_SET_CHILD_SUBREAPER, 1);

    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset (&action.sa_mask);
    sigaction (SIGTERM, &action, nullptr);
    sigaction (SIGINT, &action, nullptr);
    sigaction (SIGHUP, &action, nullptr);

    const char* tmp = std::getenv ("TMPDIR");
    const std::string logPath = std::string (tmp != nullptr ? tmp : "/tmp") + "/sorvel-xvfb-" + std::to_string (getpid()) + ".log";

    int display = -1;
    const pid_t xvfb = startXvfb (display, logPath);

    if (xvfb < 0)
    {
        say ("Xvfb did not start; its output:");
        printFile (logPath);
        unlink (logPath.c_str());
        return 1;
    }

    const pid_t child = fork();

    if (child == 0)
    {
        setpgid (0, 0);
        signal (SIGTERM, SIG_DFL);
        signal (SIGINT, SIG_DFL);
        signal (SIGHUP, SIG_DFL);
        const auto displayText = ":" + std::to_string (display);
        setenv ("DISPLAY", displayText.c_str(), 1);
        unsetenv ("WAYLAND_DISPLAY");
        execvp (argv[first], argv + first);
        std::fprintf (stderr, "[xvfb-run] cannot run %s: %s\n", argv[first], std::strerror (errno));
        _exit (127);
    }

    if (child < 0)
    {
        say ("fork failed");
        stopXvfb (xvfb);
        unlink (logPath.c_str());
        return 1;
    }

    setpgid (child, child);

    int status = 0;
    bool timedOut = false;
    const auto deadline = Clock::now() + std::chrono::seconds (timeLimit);

    bool childEnded = false, xvfbEnded = false;

    for (;;)
    {
        // Orphans of the command (WebKit's processes once the helper has gone) come here:
        // reap them as they end, so that they do not pile up as zombies during a long run.
        int st = 0;
        pid_t r;

        while ((r = waitpid (-1, &st, WNOHANG)) > 0)
        {
            if (r == child)
            {
                status = st;
                childEnded = true;
            }
            else if (r == xvfb)
            {
                xvfbEnded = true;
            }
        }

        if (childEnded)
            break;

        if (Clock::now() >= deadline || stopRequested)
        {
            timedOut = ! stopRequested;
            say (timedOut ? "time limit of " + std::to_string (timeLimit) + " s passed; ending the command's process group"
                          : "stopped; ending the command's process group");
            endProcessGroup (child, xvfb);

            if (! childEnded)
                waitForExit (child, status, std::chrono::seconds (5));

            break;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    // Whatever the command started must have ended with it.
    bool leftBehind = false;
    const auto settle = Clock::now() + std::chrono::seconds (3);
    auto remaining = leftovers (child, xvfb);

    while (! remaining.empty() && Clock::now() < settle)
    {
        reapChildren();
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        remaining = leftovers (child, xvfb);
    }

    for (auto& p : remaining)
    {
        leftBehind = true;
        say ("left behind: pid " + std::to_string (p.pid) + " (" + p.command + ")");
    }

    if (leftBehind)
        endProcessGroup (child, xvfb);

    if (xvfbEnded)
        say ("Xvfb ended while the command ran");
    else
        stopXvfb (xvfb);

    reapChildren();
    unlink (logPath.c_str());

    if (timedOut)
        return 124;

    int code = 1;

    if (WIFEXITED (status))
        code = WEXITSTATUS (status);
    else if (WIFSIGNALED (status))
    {
        say (std::string ("the command ended on signal ") + strsignal (WTERMSIG (status)));
        code = 128 + WTERMSIG (status);
    }

    return (leftBehind && code == 0) ? 1 : code;
}
