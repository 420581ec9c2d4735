// The editor as a Linux host shows it: the bundle's view embedded in the stand-in host's X11
// window under Xvfb, opened and closed repeatedly, and a screenshot a person can look at.
#include "tests/host/HostRun.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>
#include <memory>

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
                EXPECT_TRUE (hasThread (threads[0]["threads"], "EditorVoices")) << "the request was to be hanging";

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
