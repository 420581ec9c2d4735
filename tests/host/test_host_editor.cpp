// The editor as a Linux host shows it: the bundle's view embedded in the stand-in host's X11
// window under Xvfb, opened and closed repeatedly, and a screenshot a person can look at.
#include "tests/host/HostRun.h"
#include "tests/support/RawFileNames.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>
#include <juce_data_structures/juce_data_structures.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace sorvel::test;

namespace
{
const char* const kDorico = "Dorico 5.app/Contents/MacOS/Dorico";

// The plug-in in the host reaches the server only on its fixed port, which a test run of
// another build on this machine may hold for a while: wait for it to be free.
std::unique_ptr<StandInServer> serverOnFixedPort (const juce::StringArray& extra, int timeoutMs = 180000)
{
    juce::StringArray arguments { "--port", "38471" };
    arguments.addArray (extra);
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        auto server = std::make_unique<StandInServer> (arguments);
        if (server->start (20000))
            return server;
        if (juce::Time::getMillisecondCounter() > until)
        {
            ADD_FAILURE() << "no stand-in server on the fixed port: " << server->output();
            return nullptr;
        }
        server.reset();
        juce::Thread::sleep (200);
    }
}

int segmentRequests (const StandInServer& server)
{
    const auto reply = httpRequest (server.port(), "GET", "/standin/render");
    return (int) juce::JSON::parse (juce::String (reply.body)).getProperty ("segment_count", -1);
}

juce::StringArray repeat (const juce::StringArray& steps, int times)
{
    juce::StringArray all;
    for (int i = 0; i < times; ++i)
        all.addArray (steps);
    return all;
}

// A PNG's size and whether its pixels differ from one another (a blank capture is one colour).
struct PngFacts
{
    int width = 0, height = 0;
    bool varied = false;
};

PngFacts readPng (const juce::File& file)
{
    PngFacts facts;
    juce::ChildProcess python;
    const juce::String script =
        "import sys, zlib, struct\n"
        "d = open(sys.argv[1], 'rb').read()\n"
        "assert d[:8] == b'\\x89PNG\\r\\n\\x1a\\n'\n"
        "i, idat, w, h = 8, b'', 0, 0\n"
        "while i < len(d):\n"
        "    n, t = struct.unpack('>I4s', d[i:i+8]); c = d[i+8:i+8+n]; i += 12 + n\n"
        "    if t == b'IHDR': w, h = struct.unpack('>II', c[:8])\n"
        "    if t == b'IDAT': idat += c\n"
        "raw = zlib.decompress(idat)\n"
        "rows = [raw[r*(w*3+1)+1:(r+1)*(w*3+1)] for r in range(h)]\n"
        "px = set(bytes(row[x:x+3]) for row in rows[::7] for x in range(0, w*3, 21))\n"
        "print(w, h, len(px))\n";
    if (! python.start (juce::StringArray { "python3", "-c", script, file.getFullPathName() }))
        return facts;
    const auto words = juce::StringArray::fromTokens (python.readAllProcessOutput().trim(), " ", {});
    python.waitForProcessToFinish (10000);
    if (words.size() == 3)
    {
        facts.width = words[0].getIntValue();
        facts.height = words[1].getIntValue();
        facts.varied = words[2].getIntValue() > 8;
    }
    return facts;
}

// Every file under the folder, by its path relative to it; the folder "sync" is the test's own.
std::set<juce::String> filesUnder (const juce::File& folder)
{
    std::set<juce::String> files;
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::no))
        if (! f.isAChildOf (folder.getChildFile ("sync")))
            files.insert (f.getRelativePathFrom (folder));
    return files;
}

juce::String listed (const std::set<juce::String>& items)
{
    juce::StringArray a;
    for (const auto& i : items)
        a.add (i);
    return a.joinIntoString ("\n");
}

// Waits for a file the host writes with its write_file step.
bool awaitFile (const juce::File& f, int timeoutMs)
{
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! f.existsAsFile())
    {
        if (juce::Time::getMillisecondCounter() > until)
            return false;
        juce::Thread::sleep (50);
    }
    return true;
}

// Field 22 of /proc/<pid>/stat (the start time) and its state; empty when the process is gone.
struct ProcessStamp
{
    std::string startTime;
    char state = 0;
    int parent = 0, group = 0;
};

// Files under /proc report a size of 0, so they are read to their end, not by their size; a
// process that ends meanwhile gives what was read so far (its reads fail with ESRCH).
std::string procFile (int pid, const char* name)
{
    std::string text;
    const auto fd = ::open (("/proc/" + std::to_string (pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (;;)
    {
        const auto n = ::read (fd, buffer, sizeof (buffer));
        if (n > 0)
            text.append (buffer, (size_t) n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::close (fd);
    return text;
}

ProcessStamp stampOf (int pid)
{
    const auto text = procFile (pid, "stat");
    ProcessStamp stamp;
    const auto close = text.rfind (')');
    if (close == std::string::npos)
        return stamp;
    std::istringstream fields (text.substr (close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;)
        f.push_back (w);
    if (f.size() < 20)
        return stamp;
    stamp.state = f[0][0];
    stamp.parent = std::stoi (f[1]);
    stamp.group = std::stoi (f[2]);
    stamp.startTime = f[19];
    return stamp;
}

// The processes in the host's group or below it, the host itself left out.
std::map<int, ProcessStamp> processesOfHost (int host)
{
    std::map<int, ProcessStamp> all;
    for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false, "*"))
        if (const auto pid = entry.getFileName().getIntValue(); pid > 0 && entry.getFileName().containsOnly ("0123456789"))
            if (auto stamp = stampOf (pid); ! stamp.startTime.empty())
                all[pid] = stamp;

    std::map<int, ProcessStamp> found;
    std::set<int> ancestors { host };
    for (bool grew = true; grew;)
    {
        grew = false;
        for (const auto& [pid, stamp] : all)
            if (pid != host && found.count (pid) == 0 && (stamp.group == host || ancestors.count (stamp.parent) > 0))
            {
                found[pid] = stamp;
                ancestors.insert (pid);
                grew = true;
            }
    }
    return found;
}

// The ones still running (a zombie has ended) as the same process that was found.
std::map<int, ProcessStamp> stillRunning (const std::map<int, ProcessStamp>& processes)
{
    std::map<int, ProcessStamp> running;
    for (const auto& [pid, stamp] : processes)
        if (const auto now = stampOf (pid); now.startTime == stamp.startTime && now.state != 'Z')
            running[pid] = now;
    return running;
}


juce::String commandLineOf (int pid)
{
    auto text = procFile (pid, "cmdline");
    std::replace (text.begin(), text.end(), '\0', ' ');
    return juce::String (text).trim();
}

// Gives the processes up to 5 s from `since` to end on their own, then ends the host's group
// and whatever is left by its own id; what was left, each with its command line.
struct Leftovers
{
    std::map<int, ProcessStamp> left;
    juce::StringArray described;
};

Leftovers endLeftovers (int host, const std::map<int, ProcessStamp>& processes, juce::uint32 since)
{
    Leftovers out;
    out.left = stillRunning (processes);
    while (! out.left.empty() && juce::Time::getMillisecondCounter() - since < 5000)
    {
        juce::Thread::sleep (20);
        out.left = stillRunning (out.left);
    }
    for (const auto& [pid, stamp] : out.left)
        out.described.add (juce::String (pid) + " " + commandLineOf (pid));
    kill (-host, SIGKILL);
    for (const auto& [pid, stamp] : out.left)
        kill (pid, SIGKILL);
    return out;
}
} // namespace

TEST (HostEditor, OpensAndClosesTwentyTimesWithoutLeaks)
{
    TempHome home;
    const auto openClose = juce::StringArray { "open_editor", "wait 300", "close_editor", "wait 50" };
    auto steps = juce::StringArray { "create", "threads before" };
    steps.addArray (repeat (openClose, 20));
    steps.addArray ({ "threads after", "destroy", "unload" });

    const auto run = runHost (home.home(), kDorico, steps, 200000);
    ASSERT_TRUE (run.started);
    ASSERT_FALSE (run.timedOut) << run.output;
    ASSERT_TRUE ((bool) run.json["ok"]) << juce::JSON::toString (run.json["errors"]) << run.output;

    const auto opens = stepsNamed (run.json, "open_editor");
    ASSERT_EQ (20, opens.size());
    EXPECT_EQ (520, (int) opens.getFirst()["width"]);
    EXPECT_EQ (470, (int) opens.getFirst()["height"]);

    const auto threads = stepsNamed (run.json, "threads");
    ASSERT_EQ (2, threads.size());
    EXPECT_LE (threads[1]["threads"].size(), threads[0]["threads"].size() + 1)
        << juce::JSON::toString (threads[0]) << juce::JSON::toString (threads[1]);
    // A bare X server has no window manager, whose atoms JUCE asks for (BadAtom); any other
    // error would come from the windows themselves.
    EXPECT_EQ (0, (int) run.json["x_errors_other_than_bad_atom"]) << (int) run.json["x_errors"];
}

// A project closed with the window open: the host removes the view, frees the instance and
// unloads the bundle with no event-loop turn in between. What the window had queued must not
// outlive it, with the voice list hanging on the server or answered. A leftover showed as a
// crash in about one unload of three, so each case runs several times. The host goes on for a
// second after the unload, as a real one does: a thread left running in code the unload took
// away (the web engine's memory scavenger did) crashes it within that time.
TEST (HostEditor, UnloadingWithTheWindowOpenIsPromptAndClean)
{
    struct Case
    {
        const char* name;
        juce::StringArray serverArguments;
        bool hung;
    };
    const Case cases[] = {
        { "voice list hanging", { "--voices-fault", "hung" }, true },
        { "voice list answered", {}, false },
    };
    constexpr int runsPerCase = 8;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempHome home;
        const auto requests = home.file ("server-requests.log");
        auto arguments = c.serverArguments;
        arguments.addArray ({ "--request-log", requests.getFullPathName() });
        const auto held = serverOnFixedPort (arguments);
        ASSERT_NE (nullptr, held);

        for (int i = 0; i < runsPerCase; ++i)
        {
            SCOPED_TRACE ("run " + std::to_string (i + 1));
            // Requests hung by the earlier runs leave the server answering the others.
            ASSERT_EQ (200, httpRequest (held->port(), "GET", "/health", {}, 20000).status) << "the server stopped answering";
            // The window asks for the voices once the host serves its run loop; the unload
            // follows while the request hangs, or once the server has had it.
            int voicesBefore = 0;
            for (const auto& line : juce::StringArray::fromLines (requests.loadFileAsString()))
                voicesBefore += line.contains ("/voices") ? 1 : 0;
            const auto waitForVoices = c.hung ? juce::String ("await_thread EditorVoices 1 30000")
                                              : "await_file " + requests.getFullPathName() + " /voices 30000 count="
                                                    + juce::String (voicesBefore + 1);
            const auto run = runHost (home.home(), kDorico,
                                      { "create", "open_editor", waitForVoices, "threads before", "unload",
                                        "threads gone", "wait 1000" },
                                      60000);
            ASSERT_TRUE (run.started);
            ASSERT_FALSE (run.timedOut) << run.output;
            ASSERT_EQ (0, run.exitCode) << run.output;
            ASSERT_TRUE ((bool) run.json["ok"]) << juce::JSON::toString (run.json["errors"]) << run.output;

            const auto threads = stepsNamed (run.json, "threads");
            const auto unload = stepsNamed (run.json, "unload");
            ASSERT_EQ (2, threads.size());
            ASSERT_EQ (1, unload.size());
            if (c.hung)
            {
                EXPECT_TRUE (hasThread (threads[0]["threads"], "EditorVoices")) << "the request was to be hanging";
            }

            // The request's own timeout is 10 s: the instance does not wait for it.
            const auto unloadMs = (double) threads[1]["at_ms"] - (double) unload[0]["at_ms"];
            EXPECT_LT (unloadMs, 5000.0);
            std::cout << "[ measure  ] " << c.name << ": unload took " << unloadMs << " ms" << std::endl;
            EXPECT_FALSE (hasThread (run.json["threads_after_unload"], "EditorVoices"));
            EXPECT_FALSE (hasThread (run.json["threads_after_unload"], "VoicesFetch"));
        }
    }
}

// What a person sees: the window bound to its stave, with the voice list and a finished render.
TEST (HostEditor, ScreenshotOfTheEditorWithItsPage)
{
    TempHome home;
    // Slow segments: the render lasts past the window's slow tick, so the page shows it
    // running and then complete.
    const auto requests = home.file ("server-requests.log");
    const auto held = serverOnFixedPort ({ "--segment-fault", "slow", "--slow-ms", "2500",
                                           "--request-log", requests.getFullPathName() });
    ASSERT_NE (nullptr, held);
    auto& server = *held;

    const auto folder = home.file ("Library/Caches/Sorvel/Dorico");
    folder.createDirectory();
    folder.getChildFile ("Soprano.json").replaceWithText (
        R"({"track_id":"dorico:389","track_name":"Soprano","notes":[)"
        R"({"start_time":0,"end_time":0.5,"pitch":67,"lyric":"la"},{"start_time":0.5,"end_time":1,"pitch":69,"lyric":"li"},)"
        R"({"start_time":2,"end_time":3,"pitch":71,"lyric":"lo"}],"events":[]})");
    folder.getChildFile ("Alto.json").replaceWithText (
        R"({"track_id":"dorico:390","track_name":"Alto","notes":[{"start_time":0,"end_time":1,"pitch":60,"lyric":"la"}],"events":[]})");

    const auto shot = buildDir().getChildFile ("screenshots/host_editor.png");
    shot.getParentDirectory().createDirectory();
    shot.deleteFile();

    // Stave id 389 (3 * 128 + 5) binds Soprano; program 0 of bank 0 is the soprano voice, and
    // the automatic render follows. The host goes on once the server has answered the render's
    // two segments (Soprano has two phrases); the view then settles when the page no longer
    // shows the render running.
    const auto run = runHost (home.home(), kDorico,
                              { "create", "open_editor", "move_editor 40 30",
                                "cc 0 117 3", "cc 0 118 5", "process 1", "cc 0 119 1", "process 2",
                                "cc 0 0 0", "cc 0 32 0", "cc 0 130 0", "process 2",
                                "await_file " + requests.getFullPathName() + " /render/segment 90000 count=2",
                                "await_editor_drawn 60000",
                                "screenshot " + shot.getFullPathName(), "close_editor", "destroy" },
                              200000);
    ASSERT_TRUE (run.started);
    ASSERT_FALSE (run.timedOut) << run.output;
    ASSERT_TRUE ((bool) run.json["ok"]) << juce::JSON::toString (run.json["errors"]) << run.output;

    const auto log = readLog (home.home()).joinIntoString ("\n");
    EXPECT_TRUE (log.contains ("[Handshake] Matched track: 'Soprano'")) << log;
    EXPECT_TRUE (log.contains ("[ProgramChange] Switching to voice 'Aria'")) << log;
    EXPECT_EQ (2, segmentRequests (server));

    const auto facts = readPng (shot);
    EXPECT_EQ (520, facts.width);
    EXPECT_EQ (470, facts.height);
    EXPECT_TRUE (facts.varied) << "the capture is blank";
    std::cout << "[ screenshot ] " << shot.getFullPathName() << std::endl;
}

// Each opening makes a new web view with its own helper process and pipes: after twenty the
// host holds the descriptors it held after the first, and HOME holds the same files (the web
// view's data lives in one folder that every opening reuses).
TEST (HostEditor, TwentyOpeningsLeaveTheDescriptorsAndTheFilesOfTheFirst)
{
    TempHome home;
    const auto sync = home.file ("sync");
    const auto openClose = juce::StringArray { "open_editor", "await_editor_drawn 60000 settle=200", "close_editor", "wait 100" };
    auto steps = juce::StringArray { "create", "fds before" };
    steps.addArray (openClose);
    const auto awaitTest = [&sync] (const char* name) { return "await_file " + sync.getChildFile (name).getFullPathName() + " go 60000"; };
    steps.addArray ({ "fds first", "write_file ~/sync/first done", awaitTest ("go") });
    steps.addArray (repeat (openClose, 19));
    steps.addArray ({ "fds after", "write_file ~/sync/last done", awaitTest ("end"), "destroy", "unload" });

    const auto host = startHost (home.home(), kDorico, steps);
    ASSERT_GT (host, 0);
    // HOME is read once the closed view's processes have ended: WebKit writes some of its
    // files as it shuts down.
    const auto settledFiles = [&]
    {
        for (int i = 0; i < 200 && ! processesOfHost (host).empty(); ++i)
            juce::Thread::sleep (50);
        return filesUnder (home.home());
    };
    std::set<juce::String> afterFirst, afterLast;
    if (awaitFile (sync.getChildFile ("first"), 120000))
    {
        afterFirst = settledFiles();
        sync.getChildFile ("go").replaceWithText ("go");
        if (awaitFile (sync.getChildFile ("last"), 300000))
            afterLast = settledFiles();
        sync.getChildFile ("end").replaceWithText ("go");
    }
    int status = 0;
    for (int i = 0; i < 600 && waitpid (host, &status, WNOHANG) == 0; ++i)
        juce::Thread::sleep (100);
    kill (-host, SIGKILL);
    waitpid (host, &status, WNOHANG);

    const auto json = juce::JSON::parse (home.file ("host-report.json").loadFileAsString());
    ASSERT_TRUE ((bool) json["ok"]) << juce::JSON::toString (json["errors"]) << home.file ("host-output.txt").loadFileAsString();
    const auto fds = stepsNamed (json, "fds");
    ASSERT_EQ (3, fds.size());
    std::cout << "[ measure  ] open descriptors: before " << (int) fds[0]["fd_count"] << ", after the first opening "
              << (int) fds[1]["fd_count"] << ", after twenty " << (int) fds[2]["fd_count"] << std::endl;
    EXPECT_EQ ((int) fds[1]["fd_count"], (int) fds[2]["fd_count"])
        << juce::JSON::toString (fds[1]["fds"]) << "\n" << juce::JSON::toString (fds[2]["fds"]);

    ASSERT_FALSE (afterFirst.empty());
    std::cout << "[ measure  ] files under HOME: after the first opening " << afterFirst.size() << ", after twenty "
              << afterLast.size() << "\n" << listed (afterLast) << std::endl;
    // WebKit writes the page's origin record (storage/<hash>/<hash>/origin) and removes it again
    // at moments of its own: at most one record of the one origin, in whichever opening.
    const auto withoutOriginRecords = [] (std::set<juce::String> files)
    {
        for (auto it = files.begin(); it != files.end();)
            it = it->startsWith (".local/share/Sorvel/storage/") && it->endsWith ("/origin") ? files.erase (it) : std::next (it);
        return files;
    };
    EXPECT_EQ (listed (withoutOriginRecords (afterFirst)), listed (withoutOriginRecords (afterLast)));
    EXPECT_LE (std::count_if (afterLast.begin(), afterLast.end(), [] (const juce::String& f) { return f.endsWith ("/origin"); }), 1);
    for (const auto* shared : { ".cache", ".local/share" })
        for (const auto& folder : home.file (shared).findChildFiles (juce::File::findDirectories, false, "*"))
            EXPECT_FALSE (folder.getFileName().contains ("juce_linux_subprocess")) << folder.getFullPathName();
}

// A host that dies with the window open (SIGKILL: nothing of it runs) takes the web view's
// helper and its web engine processes with it: they see their pipe close and end.
TEST (HostEditor, AHostKilledWithTheWindowOpenLeavesNoWebViewProcess)
{
    TempHome home;
    const auto host = startHost (home.home(), kDorico,
                                 { "create", "open_editor", "await_editor_drawn 60000", "write_file ~/sync/open yes", "wait 120000" });
    ASSERT_GT (host, 0);
    const bool opened = awaitFile (home.file ("sync/open"), 120000);
    const auto helpers = processesOfHost (host);

    kill (host, SIGKILL);
    int status = 0;
    waitpid (host, &status, 0);
    const auto killedAt = juce::Time::getMillisecondCounter();
    const auto [left, described] = endLeftovers (host, helpers, killedAt);
    const auto endedMs = juce::Time::getMillisecondCounter() - killedAt;

    ASSERT_TRUE (opened) << home.file ("host-output.txt").loadFileAsString();
    ASSERT_FALSE (helpers.empty()) << "the web view's helper was not found";
    std::cout << "[ measure  ] web view processes: " << helpers.size() << " while open, " << left.size()
              << " still running " << endedMs << " ms after the host was killed" << std::endl;
    EXPECT_TRUE (left.empty()) << described.joinIntoString ("\n");
}

// File names that are not UTF-8 in the interchange folder and in the waveform cache while
// the track list refreshes (restore, editor) and the editor measures the caches for the page.
TEST (HostEditor, NamesThatAreNotUtf8AreNoTracksAndNoCacheBytes)
{
    TempHome home;
    const auto folder = home.file ("Library/Caches/Sorvel/Dorico");
    ASSERT_TRUE (folder.getChildFile ("Soprano.json").create());
    ASSERT_TRUE (folder.getChildFile ("Soprano.json").replaceWithText (R"({"track_id":"dorico:389","track_name":"Soprano","notes":[],"events":[]})"));
    ASSERT_TRUE (sorvel::test::writeFileNamed (folder, sorvel::test::kNotUtf8Name, 64));
    ASSERT_TRUE (sorvel::test::writeFileNamed (home.file ("Library/Caches/local-server/waveforms"), sorvel::test::kNotUtf8Name, 64));

    juce::ValueTree state ("SorvelState");
    state.setProperty ("trackName", "Soprano", nullptr);
    state.setProperty ("voiceId", "v1", nullptr);
    juce::MemoryOutputStream bytes;
    state.writeToStream (bytes);
    const auto stateFile = home.file ("state.bin");
    ASSERT_TRUE (stateFile.replaceWithData (bytes.getData(), bytes.getDataSize()));

    const auto run = runHost (home.home(), kDorico,
                              { "create", "state_read " + stateFile.getFullPathName(), "restore", "open_editor",
                                "await_editor_drawn 60000", "close_editor", "destroy", "unload" },
                              200000);
    ASSERT_TRUE (run.started);
    ASSERT_FALSE (run.timedOut) << run.output;
    ASSERT_EQ (0, run.exitCode) << run.output;
    ASSERT_TRUE ((bool) run.json["ok"]) << juce::JSON::toString (run.json["errors"]) << run.output;
    const auto log = readLog (home.home());
    EXPECT_TRUE (log.contains ("[Restore] Interchange tracks at restore time: 1")) << log.joinIntoString ("\n");
}

namespace
{
// The signal masks of a process's main thread as /proc/<pid>/status shows them (hexadecimal);
// empty when the process is gone.
std::map<juce::String, juce::uint64> signalMasksOf (int pid)
{
    std::map<juce::String, juce::uint64> masks;
    for (const auto& line : juce::StringArray::fromLines (juce::String (procFile (pid, "status"))))
        for (const auto* name : { "SigPnd", "ShdPnd", "SigBlk", "SigIgn", "SigCgt" })
            if (line.startsWith (juce::String (name) + ":"))
                masks[name] = (juce::uint64) line.fromFirstOccurrenceOf (":", false, false).trim().getHexValue64();
    return masks;
}

constexpr juce::uint64 kSigpipeBit = juce::uint64 { 1 } << (SIGPIPE - 1);

std::map<int, ProcessStamp> helpersAmong (const std::map<int, ProcessStamp>& processes)
{
    std::map<int, ProcessStamp> helpers;
    for (const auto& [pid, stamp] : processes)
        if (commandLineOf (pid).contains ("juce_gtkWebkitMain"))
            helpers[pid] = stamp;
    return helpers;
}

// Whether threads of the process other than its first are still there: a killed one with many
// threads shows as a zombie once its first thread has gone, while the others still hold its
// descriptors open; each is gone from the list once it has let go of them.
bool hasOtherThreads (int pid)
{
    std::error_code error;
    int threads = 0;
    for (std::filesystem::directory_iterator it ("/proc/" + std::to_string (pid) + "/task", error), end; ! error && it != end; it.increment (error))
        ++threads;
    return threads > 1;
}

// A signal takes effect a moment after kill() returns, longer on a busy machine: true once each
// process shows one of the states, one that has gone or been replaced counting as ended ("Z"),
// and an ended one with none of its threads left.
bool awaitStates (const std::map<int, ProcessStamp>& processes, const char* states, int timeoutMs)
{
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        bool reached = true;
        for (const auto& [pid, stamp] : processes)
        {
            const auto now = stampOf (pid);
            const auto state = now.startTime == stamp.startTime ? now.state : 'Z';
            reached = reached && std::strchr (states, state) != nullptr && ! (state == 'Z' && hasOtherThreads (pid));
        }
        if (reached)
            return true;
        if (juce::Time::getMillisecondCounter() > until)
            return false;
        juce::Thread::sleep (10);
    }
}

// A host run in stages: its script writes ~/sync/<stage> on reaching one and waits for the
// test's ~/sync/<name> (see awaitTest). Each stage is reached only by a host still alive: one
// that has ended is reaped and its exit kept.
struct StagedHost
{
    StagedHost (const TempHome& home, const juce::StringArray& steps)
        : sync (home.file ("sync")), pid (startHost (home.home(), kDorico, steps))
    {
    }

    // The step that waits for the test's go.
    static juce::String awaitTest (const TempHome& home, const char* name)
    {
        return "await_file " + home.file ("sync").getChildFile (name).getFullPathName() + " go 60000";
    }

    bool reap (int options)
    {
        int status = 0;
        if (exitCode < 0 && waitpid (pid, &status, options) == pid)
            exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        return exitCode >= 0;
    }

    bool awaitStage (const char* name, int timeoutMs)
    {
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! sync.getChildFile (name).existsAsFile())
        {
            if (reap (WNOHANG) || juce::Time::getMillisecondCounter() > until)
                return false;
            juce::Thread::sleep (20);
        }
        return true;
    }

    void go (const char* name) { sync.getChildFile (name).replaceWithText ("go"); }

    // Up to 60 s for the host to end on its own; then it is ended by its own id.
    void awaitEnd()
    {
        for (int i = 0; i < 1200 && ! reap (WNOHANG); ++i)
            juce::Thread::sleep (50);
        if (exitCode < 0)
        {
            kill (-pid, SIGKILL);
            reap (0);
        }
    }

    // The second opening's stage: its helpers still running, and what of the host it saw.
    bool awaitReopened (std::map<int, ProcessStamp>& seen, std::map<int, ProcessStamp>& secondHelpers)
    {
        if (! awaitStage ("reopened", 120000))
            return false;
        const auto second = processesOfHost (pid);
        seen.insert (second.begin(), second.end());
        secondHelpers = helpersAmong (stillRunning (second));
        go ("counted");
        return true;
    }

    // Ends the run (see awaitEnd); the processes seen, and the host's still found, then have
    // their time to end (see endLeftovers).
    Leftovers endWith (const std::map<int, ProcessStamp>& seen)
    {
        awaitEnd();
        const auto endedAt = juce::Time::getMillisecondCounter();
        auto all = seen;
        for (const auto& [p, stamp] : processesOfHost (pid))
            all[p] = stamp;
        return endLeftovers (pid, all, endedAt);
    }

    const juce::File sync;
    const int pid;
    int exitCode = -1;
};
} // namespace

// The web view's helper dies with the window open (the web engine crashed, the system ended
// it). What would have gone to it, a page message and the closing's "quit", must not raise
// SIGPIPE in a host that keeps its default, nor change the host's signal state; the next
// opening has a helper of its own that draws the page, and nothing is left running at the end.
TEST (HostEditor, AHelperKilledWithTheWindowOpenTakesNothingDown)
{
    TempHome home;
    // A restored reverb mix differs from the window's: the window posts it to the page.
    juce::ValueTree state ("SorvelState");
    state.setProperty ("reverbMixPercent", 75, nullptr);
    juce::MemoryOutputStream bytes;
    state.writeToStream (bytes);
    const auto stateFile = home.file ("state.bin");
    ASSERT_TRUE (stateFile.replaceWithData (bytes.getData(), bytes.getDataSize()));

    const auto awaitTest = [&home] (const char* name) { return StagedHost::awaitTest (home, name); };
    StagedHost staged (home, { "create", "open_editor", "await_editor_drawn 60000", "write_file ~/sync/drawn yes", awaitTest ("killed"),
                               "state_read " + stateFile.getFullPathName(), "restore", "wait 1000",
                               "write_file ~/sync/posted yes", awaitTest ("checked"),
                               "close_editor", "open_editor", "await_editor_drawn 60000", "write_file ~/sync/reopened yes",
                               awaitTest ("counted"), "close_editor", "destroy", "unload" });
    const auto host = staged.pid;
    ASSERT_GT (host, 0);

    juce::String stageMissed;
    bool helperGone = false;
    std::map<int, ProcessStamp> seen, firstHelpers, secondHelpers;
    std::map<juce::String, juce::uint64> masksBefore, masksAfter;
    [&]
    {
        if (! staged.awaitStage ("drawn", 120000))
            return void (stageMissed = "the first opening drew its page");
        seen = processesOfHost (host);
        firstHelpers = helpersAmong (seen);
        masksBefore = signalMasksOf (host);
        for (const auto& [pid, stamp] : firstHelpers)
            kill (pid, SIGKILL);
        helperGone = awaitStates (firstHelpers, "Z", 30000);
        staged.go ("killed");

        if (! staged.awaitStage ("posted", 60000))
            return void (stageMissed = "the page message to the dead helper went out");
        masksAfter = signalMasksOf (host);
        staged.go ("checked");

        if (! staged.awaitReopened (seen, secondHelpers))
            return void (stageMissed = "the editor closed and opened again with its page drawn");
    }();

    // The web engine's processes see their helper go and end on their own, a moment later.
    const auto [left, described] = staged.endWith (seen);
    const auto exitCode = staged.exitCode;

    const auto output = home.file ("host-output.txt").loadFileAsString();
    EXPECT_TRUE (stageMissed.isEmpty()) << "the host ended (exit " << exitCode << ") before " << stageMissed << "\n" << output;
    EXPECT_EQ (0, exitCode) << output;
    EXPECT_TRUE (left.empty()) << described.joinIntoString ("\n");
    ASSERT_EQ (1u, firstHelpers.size()) << "one helper of the first opening was expected";
    ASSERT_TRUE (stageMissed.isEmpty());
    EXPECT_TRUE (helperGone) << "the killed helper had not ended";

    EXPECT_EQ (1u, secondHelpers.size());
    EXPECT_EQ (0u, secondHelpers.count (firstHelpers.begin()->first)) << "the second opening has a helper of its own";

    // A host's signal state is its own: neither ignored, caught nor blocked by the plug-in, and
    // no SIGPIPE left pending for it.
    ASSERT_FALSE (masksBefore.empty());
    ASSERT_FALSE (masksAfter.empty());
    for (const auto* name : { "SigIgn", "SigCgt", "SigBlk" })
        EXPECT_EQ (masksBefore[name], masksAfter[name]) << name;
    for (const auto* name : { "SigIgn", "SigCgt", "SigBlk", "SigPnd", "ShdPnd" })
        EXPECT_EQ (0u, masksAfter[name] & kSigpipeBit) << name;

    const auto json = juce::JSON::parse (home.file ("host-report.json").loadFileAsString());
    ASSERT_TRUE ((bool) json["ok"]) << juce::JSON::toString (json["errors"]) << output;
    const auto closes = stepsNamed (json, "close_editor");
    const auto opens = stepsNamed (json, "open_editor");
    ASSERT_EQ (2, closes.size());
    ASSERT_EQ (2, opens.size());
    EXPECT_EQ (2, stepsNamed (json, "await_editor_drawn").size());
    std::cout << "[ measure  ] closing with the dead helper took "
              << (double) opens[1]["at_ms"] - (double) closes[0]["at_ms"] << " ms" << std::endl;

    // The helper's end is noted once, by the first opening, before the second one begins.
    const auto log = readLog (home.home());
    int notes = 0, noteAt = -1, secondEditorAt = -1, editors = 0;
    for (int i = 0; i < log.size(); ++i)
    {
        if (log[i].contains ("[WebView] The web view's helper process has ended") && notes++ == 0)
            noteAt = i;
        if (log[i].contains ("[DpiFit] editor created") && ++editors == 2)
            secondEditorAt = i;
    }
    EXPECT_EQ (1, notes) << log.joinIntoString ("\n");
    EXPECT_EQ (2, editors) << log.joinIntoString ("\n");
    EXPECT_LT (noteAt, secondEditorAt) << log.joinIntoString ("\n");
}

// A helper that SIGTERM does not end (stopped here; one stuck in the kernel or catching the
// signal is the same to the host) does not hold the host when the window closes: the closing
// goes on within seconds, the host ends normally with nothing of the web view left running,
// and the next opening draws its page with a helper of its own.
TEST (HostEditor, AStoppedHelperHoldsUpNeitherTheClosingNorTheHost)
{
    TempHome home;
    const auto awaitTest = [&home] (const char* name) { return StagedHost::awaitTest (home, name); };
    StagedHost staged (home, { "create", "open_editor", "await_editor_drawn 60000", "write_file ~/sync/drawn yes",
                               awaitTest ("stopped"), "close_editor", "open_editor", "await_editor_drawn 60000",
                               "write_file ~/sync/reopened yes", awaitTest ("counted"), "close_editor", "destroy", "unload" });
    const auto host = staged.pid;
    ASSERT_GT (host, 0);

    juce::String stageMissed;
    bool helperStopped = false;
    std::map<int, ProcessStamp> seen, firstHelpers, secondHelpers;
    [&]
    {
        if (! staged.awaitStage ("drawn", 120000))
            return void (stageMissed = "the first opening drew its page");
        seen = processesOfHost (host);
        firstHelpers = helpersAmong (seen);
        for (const auto& [pid, stamp] : firstHelpers)
            kill (pid, SIGSTOP);
        helperStopped = awaitStates (firstHelpers, "Tt", 30000);
        staged.go ("stopped");

        // A host that waited for the stopped helper for good would never get here.
        if (! staged.awaitReopened (seen, secondHelpers))
            return void (stageMissed = "the editor closed and opened again with its page drawn");
    }();

    const auto [left, described] = staged.endWith (seen);
    for (const auto& [pid, stamp] : stillRunning (firstHelpers))
        kill (pid, SIGKILL); // stopped ones end only so

    const auto output = home.file ("host-output.txt").loadFileAsString();
    EXPECT_TRUE (stageMissed.isEmpty()) << "the host ended (exit " << staged.exitCode << ") before " << stageMissed << "\n" << output;
    EXPECT_EQ (0, staged.exitCode) << output;
    EXPECT_TRUE (left.empty()) << described.joinIntoString ("\n");
    ASSERT_EQ (1u, firstHelpers.size()) << "one helper of the first opening was expected";
    ASSERT_TRUE (stageMissed.isEmpty());
    EXPECT_TRUE (helperStopped) << "the helper had not stopped";
    EXPECT_EQ (1u, secondHelpers.size());
    EXPECT_EQ (0u, secondHelpers.count (firstHelpers.begin()->first)) << "the second opening has a helper of its own";

    const auto json = juce::JSON::parse (home.file ("host-report.json").loadFileAsString());
    ASSERT_TRUE ((bool) json["ok"]) << juce::JSON::toString (json["errors"]) << output;
    const auto closes = stepsNamed (json, "close_editor");
    const auto opens = stepsNamed (json, "open_editor");
    ASSERT_EQ (2, closes.size());
    ASSERT_EQ (2, opens.size());
    // The closing waits a bounded while for the helper before it kills it; "for good" is what
    // this tells apart, so the bound is loose.
    const auto closingMs = (double) opens[1]["at_ms"] - (double) closes[0]["at_ms"];
    std::cout << "[ measure  ] closing with the stopped helper took " << closingMs << " ms" << std::endl;
    EXPECT_LT (closingMs, 30000.0);
}

// What JUCE has queued for the host's thread when the module's last instance goes is never
// served: not on the host's thread, and not on a thread of JUCE's own, where it would reach
// objects already freed. A call queued while the instance lives is served at the host's next
// turn, on its main thread, which shows the probe reaches the queue.
TEST (HostEditor, WhatIsQueuedWhenTheLastInstanceGoesIsNeverServed)
{
    struct Case
    {
        const char* name;
        juce::StringArray steps;
        int served;
    };
    const Case cases[] = {
        { "queued while the instance lives", { "create", "queue_probe await=30000", "unload" }, 1 },
        { "queued just before the unload", { "create", "queue_probe", "unload" }, 0 },
        { "queued just before the last instance is destroyed", { "create", "queue_probe", "destroy", "wait 500", "unload" }, 0 },
        { "queued just before the unload, window open",
          { "create", "open_editor", "await_editor_drawn 60000", "queue_probe", "unload" }, 0 },
    };
    TempHome home;
    const auto held = serverOnFixedPort ({});
    ASSERT_NE (nullptr, held);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto run = runHost (home.home(), kDorico, c.steps, 120000);
        ASSERT_TRUE (run.started);
        ASSERT_FALSE (run.timedOut) << run.output;
        ASSERT_EQ (0, run.exitCode) << run.output;
        ASSERT_TRUE ((bool) run.json["ok"]) << juce::JSON::toString (run.json["errors"]) << run.output;

        const auto probe = run.json["queue_probe"];
        EXPECT_EQ (1, (int) probe["posted"]);
        const auto* served = probe["served"].getArray();
        ASSERT_NE (nullptr, served);
        EXPECT_EQ (c.served, served->size()) << juce::JSON::toString (probe);
        for (const auto& call : *served)
        {
            EXPECT_TRUE ((bool) call["main_thread"]) << juce::JSON::toString (call);
            EXPECT_FALSE ((bool) call["during_unload"]) << juce::JSON::toString (call);
        }
    }
}
