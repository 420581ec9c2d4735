#include "HostRun.h"
#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The child's environment is a copy of this one, with DISPLAY added when it is missing.
extern char** environ;

namespace sorvel::test
{
namespace
{
// exitCode stays -1 both when the start fails and when the time limit ends the run; a death by
// signal gives 128 plus the signal number.
struct Spawned
{
    bool started = false, timedOut = false;
    int exitCode = -1;
};

// Starts the program as the leader of a process group of its own; -1 when it cannot start.
pid_t spawnInOwnGroup (const juce::File& exe, const juce::StringArray& args, const juce::File& outputFile)
{
    // argStore owns the strings, so the pointers in argv stay valid until posix_spawn; the full
    // path is both argv[0] and the path spawned.
    std::vector<std::string> argStore { exe.getFullPathName().toStdString() };
    for (auto& a : args)
        argStore.push_back (a.toStdString());
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    const auto outPath = outputFile.getFullPathName().toStdString();
    // Descriptor 1 opens on the output file, truncated, and the dup2 then points descriptor 2 at
    // it; that order is what puts standard error in the same file.
    posix_spawn_file_actions_addopen (&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2 (&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init (&attr);
    // A desktop starts a host with SIGPIPE at its default and no signal blocked. The test
    // program ignores SIGPIPE, which would carry over the exec and hide a write that ends a
    // real host.
    sigset_t defaults, noneBlocked;
    sigemptyset (&defaults);
    sigaddset (&defaults, SIGPIPE);
    sigemptyset (&noneBlocked);
    posix_spawnattr_setsigdefault (&attr, &defaults);
    posix_spawnattr_setsigmask (&attr, &noneBlocked);
    // Without these flags the default, mask and group set above are ignored; a group of 0 makes
    // the child's pid its group id, which kill (-pid, ...) targets.
    posix_spawnattr_setflags (&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup (&attr, 0);

    // JUCE falls back to display :0 when DISPLAY is unset, which may be another test's private
    // X server that ends under the host: a host without a display of its own gets none at all.
    std::vector<std::string> envStore;
    bool hasDisplay = false;
    for (char** e = environ; *e != nullptr; ++e)
    {
        envStore.emplace_back (*e);
        // rfind at position 0 tests only for the "DISPLAY=" prefix.
        hasDisplay = hasDisplay || envStore.back().rfind ("DISPLAY=", 0) == 0;
    }
    if (! hasDisplay)
        envStore.emplace_back ("DISPLAY=:65535");
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno; the action and attribute
    // objects are destroyed on both paths.
    const int rc = posix_spawn (&pid, argStore[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);
    posix_spawnattr_destroy (&attr);
    return rc == 0 ? pid : -1;
}

Spawned spawnAndWait (const juce::File& exe, const juce::StringArray& args, const juce::File& outputFile, int timeoutMs)
{
    Spawned s;
    const pid_t pid = spawnInOwnGroup (exe, args, outputFile);
    if (pid < 0)
        return s;
    s.started = true;

    // The deadline is on the 32-bit millisecond counter, which can wrap around.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        int status = 0;
        // WNOHANG polls without blocking; the loop sleeps 5 ms between polls.
        const pid_t r = waitpid (pid, &status, WNOHANG);
        if (r == pid)
        {
            // A host killed by SIGSEGV (11) reports 139.
            s.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            break;
        }
        // The signed difference stays right across a wrap: now 0xFFFFFFF0 against a deadline of
        // 0x10 gives -32, so the limit has not passed yet.
        if ((juce::int32) (juce::Time::getMillisecondCounter() - deadline) >= 0)
        {
            s.timedOut = true;
            // The negative pid signals the whole group; the blocking waitpid then reaps the host.
            kill (-pid, SIGKILL);
            waitpid (pid, &status, 0);
            break;
        }
        juce::Thread::sleep (5);
    }
    // Whatever the host left behind in its group (helper processes) ends with it.
    kill (-pid, SIGKILL);
    return s;
}

// Copies the host to its place under root and gives its arguments; false when it cannot be copied.
bool prepareHost (const juce::File& root, const juce::String& relativeExecutable, const juce::StringArray& steps,
                  const juce::StringArray& hostOptions, juce::File& exe, juce::StringArray& args)
{
    const juce::File source (SORVEL_HOST_EXECUTABLE);
    exe = root.getChildFile (relativeExecutable);
    exe.getParentDirectory().createDirectory();
    if (! source.copyFileTo (exe) || ! exe.setExecutePermission (true))
        return false;

    const auto jsonFile = root.getChildFile ("host-report.json");
    // The old report is removed first, so a report found after the run was written by this run.
    jsonFile.deleteFile();
    // Fixed options come first, then hostOptions, then one "--step" pair per step, in the given
    // order.
    args = { "--plugin", SORVEL_PLUGIN_BUNDLE, "--json", jsonFile.getFullPathName() };
    args.addArray (hostOptions);
    for (auto& s : steps)
        args.addArray ({ "--step", s });
    return true;
}
} // namespace

int startHost (const juce::File& root, const juce::String& relativeExecutable, const juce::StringArray& steps,
               const juce::StringArray& hostOptions)
{
    juce::File exe;
    juce::StringArray args;
    if (! prepareHost (root, relativeExecutable, steps, hostOptions, exe, args))
        return -1;
    // The child is neither waited for nor reaped here.
    return spawnInOwnGroup (exe, args, root.getChildFile ("host-output.txt"));
}

HostRunResult runHost (const juce::File& root, const juce::String& relativeExecutable,
                       const juce::StringArray& steps, int timeoutMs, const juce::StringArray& hostOptions)
{
    HostRunResult result;
    juce::File exe;
    juce::StringArray args;
    if (! prepareHost (root, relativeExecutable, steps, hostOptions, exe, args))
        return result;

    const auto jsonFile = root.getChildFile ("host-report.json");
    const auto outputFile = root.getChildFile ("host-output.txt");
    const auto s = spawnAndWait (exe, args, outputFile, timeoutMs);
    result.started = s.started;
    result.timedOut = s.timedOut;
    result.exitCode = s.exitCode;
    // The output is read whatever the outcome; json stays void when no report file exists.
    result.output = outputFile.loadFileAsString();
    if (jsonFile.existsAsFile())
        result.json = juce::JSON::parse (jsonFile.loadFileAsString());
    return result;
}

juce::Array<juce::var> stepsNamed (const juce::var& json, const juce::String& name)
{
    juce::Array<juce::var> found;
    // A missing or non-array "steps" gives an empty result.
    if (auto* steps = json["steps"].getArray())
        for (auto& s : *steps)
            if (s["step"].toString() == name)
                found.add (s);
    return found;
}

int countThreads (const juce::var& threadList, const juce::String& name)
{
    int n = 0;
    // Matching is by prefix of the cut name: a 20-character name matches threads that start with
    // its first 15 characters, and "Fixture" also counts "FixtureWorker".
    const auto cut = name.substring (0, 15);
    if (auto* list = threadList.getArray())
        for (auto& t : *list)
            if (t.toString().startsWith (cut))
                ++n;
    return n;
}

bool hasThread (const juce::var& threadList, const juce::String& name) { return countThreads (threadList, name) > 0; }

void writeInfoPlist (const juce::File& appFolder, const juce::String& version)
{
    const auto plist = appFolder.getChildFile ("Contents/Info.plist");
    // The Contents folder is created first, so an empty app folder is enough.
    plist.getParentDirectory().createDirectory();
    plist.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<plist version=\"1.0\">\n<dict>\n"
                           "  <key>CFBundleName</key>\n  <string>Sibelius</string>\n"
                           "  <key>CFBundleShortVersionString</key>\n  <string>" + version + "</string>\n"
                           "</dict>\n</plist>\n");
}

juce::StringArray readLog (const juce::File& home)
{
    const auto log = home.getChildFile (".cache/Sorvel/VST.log");
    if (! log.existsAsFile())
        return {};
    const auto out = log.getSiblingFile ("decoded.txt");
    // The log reader writes its text to decoded.txt beside the log, with a 10 s limit; lines are
    // read whenever it started, even after a timeout or a failing exit.
    const auto s = spawnAndWait (juce::File (SORVEL_LOG_READER), { log.getFullPathName() }, out, 10000);
    juce::StringArray lines;
    if (s.started)
        lines.addLines (out.loadFileAsString());
    return lines;
}

std::unique_ptr<StandInServer> startOnProductionPort (juce::StringArray arguments, int deadlineMs)
{
    // arguments is taken by value, so the port options go onto the caller's copy.
    arguments.addArray ({ "--port", "38471" });
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) deadlineMs;
    for (;;)
    {
        // A new server object is made for each try.
        auto server = std::make_unique<StandInServer> (arguments);
        if (server->start())
            return server;
        // The deadline is checked only after a failed start, so there is always at least one try,
        // with 200 ms between tries.
        if (juce::Time::getMillisecondCounter() >= until)
        {
            ADD_FAILURE() << "the render server's port stayed taken: " << server->output();
            return nullptr;
        }
        juce::Thread::sleep (200);
    }
}
} // namespace sorvel::test
