// The built bundle in the stand-in notation host: construction and shutdown on each host kind,
// with the render server's fixed port down, answering or hung.
#include "tests/host/HostRun.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/PrivateLoopback.h"
#include "tests/support/TempHome.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace sorvel::test;

namespace
{
// The bundle in the host reaches for the render server on its fixed port: with a loopback of
// its own, nothing another program runs there answers it, and its requests reach no other
// program's stand-in.
const bool ownLoopback = enterPrivateLoopback();

// The plug-in talks to the render server on its production port; the host cannot move it.
constexpr int kServerPort = 38471;

const char* const kInstanceThreads[] = { "SorvelRenderScheduler", "DoricoProgressBridge", "SorvelAutoRenderThread",
                                         "VoicesFetch" };
const char* const kProcessThreads[] = { "SorvelKeepAlive", "SorvelHealthPoll" };

bool portAnswers (int port)
{
    const int fd = socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons ((uint16_t) port);
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    const bool ok = connect (fd, (sockaddr*) &a, sizeof a) == 0;
    close (fd);
    return ok;
}

// Holds the server port for a test: answers every request with 200 ("up") or accepts and
// never answers ("hung").
class PortHolder
{
public:
    explicit PortHolder (bool answer) : answers (answer)
    {
        listenFd = socket (AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt (listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons ((uint16_t) kServerPort);
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        if (bind (listenFd, (sockaddr*) &a, sizeof a) != 0 || listen (listenFd, 16) != 0)
        {
            close (listenFd);
            listenFd = -1;
            return;
        }
        worker = std::thread ([this] { serve(); });
    }

    ~PortHolder()
    {
        stop = true;
        if (worker.joinable())
            worker.join();
        for (int fd : clients)
            close (fd);
        if (listenFd >= 0)
            close (listenFd);
    }

    bool holding() const { return listenFd >= 0; }
    int accepted() const { return acceptedCount.load(); }

private:
    void serve()
    {
        while (! stop)
        {
            pollfd p { listenFd, POLLIN, 0 };
            if (poll (&p, 1, 20) <= 0)
                continue;
            const int c = accept (listenFd, nullptr, nullptr);
            if (c < 0)
                continue;
            ++acceptedCount;
            if (! answers)
            {
                clients.push_back (c);
                continue;
            }
            // Reads the request head, then answers and closes.
            std::string head;
            char buf[2048];
            for (int i = 0; i < 100 && head.find ("\r\n\r\n") == std::string::npos; ++i)
            {
                pollfd q { c, POLLIN, 0 };
                if (poll (&q, 1, 20) <= 0)
                    continue;
                const auto n = recv (c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                head.append (buf, (size_t) n);
            }
            const std::string body = "{\"status\":\"ok\"}";
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                    + std::to_string (body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            send (c, reply.data(), reply.size(), MSG_NOSIGNAL);
            close (c);
        }
    }

    bool answers;
    int listenFd = -1;
    std::atomic<bool> stop { false };
    std::atomic<int> acceptedCount { 0 };
    std::vector<int> clients;
    std::thread worker;
};

constexpr const char* kForcedKill = "!! killing thread by force !!";

// A thread takes its name only once it runs, so presence is awaited (bounded). Absence after a
// destroy is awaited too: every thread of an instance has ended when its destructor returns, but
// its kernel entry, which the host lists, may linger a moment after that.
juce::String awaitThread (const juce::String& name, int count = 1)
{
    return "await_thread " + name + " " + juce::String (count) + " 30000";
}

juce::String awaitThreadCount (const juce::String& name, int count)
{
    return awaitThread (name, count) + " exactly";
}

juce::StringArray awaitNoInstanceThreads()
{
    juce::StringArray steps;
    for (auto* n : kInstanceThreads)
        steps.add (awaitThreadCount (n, 0));
    for (auto* n : kProcessThreads)
        steps.add (awaitThreadCount (n, 0));
    return steps;
}

void expectRanCleanly (const HostRunResult& r, const TempHome& home)
{
    ASSERT_TRUE (r.started);
    ASSERT_FALSE (r.timedOut) << r.output;
    ASSERT_EQ (r.exitCode, 0) << r.output;
    ASSERT_TRUE (r.json.isObject()) << r.output;
    EXPECT_TRUE ((bool) r.json["ok"]) << juce::JSON::toString (r.json["errors"]) << "\n" << r.output;
    EXPECT_EQ ((int) r.json["x_errors"], 0);
    // Lines logged after the logger slot was emptied go to the host's standard error.
    EXPECT_FALSE (r.output.contains (kForcedKill)) << r.output;
    const auto log = readLog (home.home()).joinIntoString ("\n");
    EXPECT_FALSE (log.contains (kForcedKill)) << log;
}

// The steps of awaitNoInstanceThreads, the last ones of their kind in the run.
void expectNoInstanceThreads (const juce::var& json, const juce::String& when)
{
    const auto awaited = stepsNamed (json, "await_thread");
    const int count = (int) std::size (kInstanceThreads) + (int) std::size (kProcessThreads);
    ASSERT_GE (awaited.size(), count);
    for (int i = awaited.size() - count; i < awaited.size(); ++i)
        EXPECT_TRUE ((bool) awaited[i]["ok"]) << awaited[i]["name"].toString() << " still runs " << when;
    for (auto* n : kInstanceThreads)
        EXPECT_FALSE (hasThread (awaited.getLast()["threads"], n)) << n << " still runs " << when;
    for (auto* n : kProcessThreads)
        EXPECT_FALSE (hasThread (awaited.getLast()["threads"], n)) << n << " still runs " << when;
}

// Every thread the plug-in started has ended once the module is unloaded: the host's threads
// are all that remain.
void expectOnlyHostThreadsAfterUnload (const juce::var& json)
{
    juce::StringArray before, after;
    for (auto& t : *json["threads_at_start"].getArray())
        before.add (t.toString());
    for (auto& t : *json["threads_after_unload"].getArray())
        after.add (t.toString());
    EXPECT_EQ (after.joinIntoString (","), before.joinIntoString (","));
}

juce::var parameterTitled (const juce::var& parameters, const juce::String& title)
{
    if (auto* list = parameters.getArray())
        for (auto& p : *list)
            if (p["title"].toString() == title)
                return p;
    return {};
}
} // namespace

//==============================================================================
struct HostKindCase
{
    const char* label;
    const char* executable;   // relative to the temporary root
    const char* appFolder;    // gets an Info.plist when version is set
    const char* version;
    bool doricoBridge;
    const char* versionLine;  // expected log line, or nullptr for none
};

class HostKinds : public ::testing::TestWithParam<HostKindCase> {};

TEST_P (HostKinds, InstanceStartsAndStopsEveryPart)
{
    const auto& c = GetParam();
    TempHome home;
    TempDir root;
    if (c.version != nullptr)
        writeInfoPlist (root.file (c.appFolder), c.version);

    juce::StringArray steps { "create a", awaitThread ("SorvelKeepAlive"), awaitThread ("SorvelHealthPoll") };
    if (c.doricoBridge)
        steps.add (awaitThread ("DoricoProgressBridge"));
    // The watchers' timers post to the plug-in's message thread; that work must reach the
    // plug-in through the host's run loop, on the host's main thread.
    steps.addArray ({ "await_fd 30000", "note_on 0 60 100", "process 8", "cc 0 7 90", "cc 0 130 3",
                      "param Program 0.5", "process 4", "save", "threads loaded", "destroy a" });
    steps.addArray (awaitNoInstanceThreads());
    steps.add ("unload");
    const auto r = runHost (root.path(), c.executable, steps);
    expectRanCleanly (r, home);

    const auto created = stepsNamed (r.json, "create");
    ASSERT_EQ (created.size(), 1);
    ASSERT_TRUE ((bool) created[0]["ok"]) << created[0]["error"].toString() << "\n" << r.output;
    // 128 programs reach the host through JUCE's program parameter.
    const auto program = parameterTitled (created[0]["parameters"], "Program");
    ASSERT_TRUE (program.isObject()) << juce::JSON::toString (created[0]["parameters"]);
    EXPECT_EQ ((int) program["steps"], 127);

    for (auto& a : stepsNamed (r.json, "await_thread"))
        EXPECT_TRUE ((bool) a["ok"]) << a["name"].toString() << ": " << juce::JSON::toString (a["threads"]);
    const auto loaded = stepsNamed (r.json, "threads");
    ASSERT_EQ (loaded.size(), 1);
    EXPECT_EQ (countThreads (loaded[0]["threads"], "DoricoProgressBridge"), c.doricoBridge ? 1 : 0);
    for (auto* n : kProcessThreads)
        EXPECT_EQ (countThreads (loaded[0]["threads"], n), 1) << n;

    const auto awaited = stepsNamed (r.json, "await_fd");
    ASSERT_EQ (awaited.size(), 1);
    EXPECT_TRUE ((bool) awaited[0]["ok"]) << "no message-thread work came through the host's run loop";
    EXPECT_GT ((int) r.json["run_loop"]["max_fd_handlers"], 0);
    EXPECT_EQ ((int) r.json["run_loop"]["registrations_off_main_thread"], 0);

    for (auto& p : stepsNamed (r.json, "process"))
        EXPECT_EQ ((int) p["non_finite"], 0);

    const auto destroyed = stepsNamed (r.json, "destroy");
    ASSERT_EQ (destroyed.size(), 1);
    expectNoInstanceThreads (r.json, "after destroy");
    EXPECT_EQ ((int) r.json["run_loop"]["fd_handlers_left"], 0);
    EXPECT_EQ ((int) r.json["run_loop"]["timers_left"], 0);
    expectOnlyHostThreadsAfterUnload (r.json);

    const auto log = readLog (home.home());
    EXPECT_TRUE (log.joinIntoString ("\n").contains ("[Plugin] Built ")) << log.joinIntoString ("\n");
    if (c.versionLine != nullptr)
    {
        EXPECT_TRUE (log.contains (c.versionLine)) << log.joinIntoString ("\n");
    }
    else
    {
        EXPECT_FALSE (log.joinIntoString ("\n").contains ("Sibelius version detected")) << log.joinIntoString ("\n");
    }
}

INSTANTIATE_TEST_SUITE_P (
    Paths, HostKinds,
    ::testing::Values (
        HostKindCase { "Dorico", "Dorico 5.app/Contents/MacOS/Dorico", nullptr, nullptr, true, nullptr },
        HostKindCase { "Sibelius2025", "Sibelius.app/Contents/MacOS/Sibelius", "Sibelius.app", "2025.6.0", false,
                       "[Plugin] Sibelius version detected: 25.6 (supported: no)" },
        HostKindCase { "Sibelius266", "Sibelius.app/Contents/MacOS/Sibelius", "Sibelius.app", "26.6", false,
                       "[Plugin] Sibelius version detected: 26.6 (supported: yes)" },
        HostKindCase { "Sibelius26", "Sibelius.app/Contents/MacOS/Sibelius", "Sibelius.app", "26", false,
                       "[Plugin] Sibelius version detected: 26.0 (supported: no)" },
        HostKindCase { "SibeliusDotFive", "Sibelius.app/Contents/MacOS/Sibelius", "Sibelius.app", ".5", false,
                       "[Plugin] Sibelius version detected: unknown (supported: yes)" },
        HostKindCase { "SibeliusEmptyVersion", "Sibelius.app/Contents/MacOS/Sibelius", "Sibelius.app", "", false,
                       "[Plugin] Sibelius version detected: unknown (supported: yes)" },
        HostKindCase { "Sibelius2000", "Sibelius.app/Contents/MacOS/Sibelius", "Sibelius.app", "2000.1", false,
                       "[Plugin] Sibelius version detected: unknown (supported: yes)" },
        HostKindCase { "SibeliusNoVersion", "Sibelius.app/Contents/MacOS/Sibelius", nullptr, nullptr, false,
                       "[Plugin] Sibelius version detected: unknown (supported: yes)" },
        // The innermost Sibelius bundle decides, though only the outer one has a version.
        HostKindCase { "SibeliusNested", "Sibelius.app/Contents/Helpers/Sibelius Engine.app/Contents/MacOS/Engine",
                       "Sibelius.app", "26.6", false, "[Plugin] Sibelius version detected: unknown (supported: yes)" },
        HostKindCase { "BothWords", "Dorico and Sibelius.app/Contents/MacOS/Dorico", nullptr, nullptr, true, nullptr },
        HostKindCase { "Other", "Notation.app/Contents/MacOS/Notation", nullptr, nullptr, true, nullptr }),
    [] (const auto& info) { return std::string (info.param.label); });

//==============================================================================
TEST (NotationHost, TwoInstancesEndInEitherOrder)
{
    for (const auto* order : { "a b", "b a" })
    {
        SCOPED_TRACE (order);
        TempHome home;
        TempDir root;
        const juce::StringArray names = juce::StringArray::fromTokens (order, " ", "");
        juce::StringArray steps { "create a", "create b", awaitThread ("DoricoProgressBridge", 2),
                                  awaitThread ("SorvelKeepAlive"), awaitThread ("SorvelHealthPoll"),
                                  "threads both", "destroy " + names[0], awaitThreadCount ("DoricoProgressBridge", 1),
                                  "destroy " + names[1] };
        steps.addArray (awaitNoInstanceThreads());
        steps.add ("unload");
        const auto r = runHost (root.path(), "Dorico 5.app/Contents/MacOS/Dorico", steps);
        expectRanCleanly (r, home);
        const auto both = stepsNamed (r.json, "threads");
        ASSERT_EQ (both.size(), 1);
        EXPECT_EQ (countThreads (both[0]["threads"], "DoricoProgressBridge"), 2);
        EXPECT_EQ (countThreads (both[0]["threads"], "SorvelKeepAlive"), 1);
        EXPECT_EQ (countThreads (both[0]["threads"], "SorvelHealthPoll"), 1);

        const auto destroyed = stepsNamed (r.json, "destroy");
        ASSERT_EQ (destroyed.size(), 2);
        // The survivor keeps the process-wide threads and its own bridge.
        const auto survivor = stepsNamed (r.json, "await_thread")[3];
        EXPECT_TRUE ((bool) survivor["ok"]) << juce::JSON::toString (survivor);
        EXPECT_EQ (countThreads (survivor["threads"], "DoricoProgressBridge"), 1);
        for (auto* n : kProcessThreads)
            EXPECT_EQ (countThreads (destroyed[0]["threads"], n), 1) << n;
        expectNoInstanceThreads (r.json, "after the last destroy");
        expectOnlyHostThreadsAfterUnload (r.json);

        // The first destroy empties the logger slot whichever instance filled it: the watchers
        // of both instances, stopped after that, log to standard error, never to the file.
        const auto log = readLog (home.home());
        auto count = [] (const juce::StringArray& lines, const char* text)
        {
            int n = 0;
            for (auto& line : lines)
                n += line.contains (text) ? 1 : 0;
            return n;
        };
        // Both instances logged to the file while a logger was installed.
        EXPECT_EQ (count (log, "[Plugin] Built "), 2) << log.joinIntoString ("\n");
        EXPECT_EQ (count (log, "[ChangeWatcher] Stopped"), 0) << log.joinIntoString ("\n");
        EXPECT_EQ (count (juce::StringArray::fromLines (r.output), "[ChangeWatcher] Stopped"), 2) << r.output;
    }
}

//==============================================================================
// Construction followed at once by destruction, as the compatibility query does it, with the
// server's port in each state.
TEST (NotationHost, ConstructAndDestroyAtOnceWhateverTheServerDoes)
{
    for (const auto* state : { "down", "up", "hung" })
    {
        SCOPED_TRACE (state);
        std::unique_ptr<PortHolder> holder;
        const juce::String s (state);
        if (s == "down" && portAnswers (kServerPort))
        {
            // Another program serves the port: construction and shutdown must be clean anyway,
            // which the remaining states check.
            std::cout << "port " << kServerPort << " is in use; the down case is skipped\n";
            continue;
        }
        if (s != "down")
        {
            holder = std::make_unique<PortHolder> (s == "up");
            if (! holder->holding())
            {
                std::cout << "port " << kServerPort << " cannot be bound; the " << state << " case is skipped\n";
                continue;
            }
        }

        for (const auto* exe : { "Dorico 5.app/Contents/MacOS/Dorico", "Sibelius.app/Contents/MacOS/Sibelius" })
        {
            SCOPED_TRACE (exe);
            TempHome home;
            TempDir root;
            juce::StringArray steps { "create q", "destroy q" };
            steps.addArray (awaitNoInstanceThreads());
            steps.add ("unload");
            const auto r = runHost (root.path(), exe, steps);
            expectRanCleanly (r, home);
            const auto destroyed = stepsNamed (r.json, "destroy");
            ASSERT_EQ (destroyed.size(), 1);
            expectNoInstanceThreads (r.json, "after destroy");
            expectOnlyHostThreadsAfterUnload (r.json);
        }
        // The instance did reach for the server when something was there to reach (the holder
        // accepts on a thread of its own, maybe only after the host has gone).
        if (holder != nullptr)
        {
            EXPECT_TRUE (runMessageLoopUntil ([&] { return holder->accepted() > 0; }, 30000));
        }
    }
}
