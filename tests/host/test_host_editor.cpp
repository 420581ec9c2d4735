// The editor as a Linux host shows it: the bundle's view embedded in the stand-in host's X11
// window under Xvfb, opened and closed repeatedly, and a screenshot a person can look at.
#include "tests/host/HostRun.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

using namespace sorvel::test;

namespace
{
const char* const kDorico = "Dorico 5.app/Contents/MacOS/Dorico";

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

TEST (HostEditor, ScreenshotOfTheEditorWithItsPage)
{
    TempHome home;
    const auto folder = home.file ("Library/Caches/Sorvel/Dorico");
    folder.createDirectory();
    folder.getChildFile ("Soprano.json").replaceWithText (
        R"({"track_id":"dorico:1","track_name":"Soprano","notes":[{"start_time":0,"end_time":1,"pitch":67,"lyric":"la"}]})");

    const auto shot = buildDir().getChildFile ("screenshots/host_editor.png");
    shot.getParentDirectory().createDirectory();
    shot.deleteFile();

    const auto run = runHost (home.home(), kDorico,
                              { "create", "open_editor", "wait 4000", "move_editor 40 30", "wait 500",
                                "screenshot " + shot.getFullPathName(), "close_editor", "destroy" },
                              120000);
    ASSERT_TRUE (run.started);
    ASSERT_TRUE ((bool) run.json["ok"]) << juce::JSON::toString (run.json["errors"]) << run.output;

    const auto facts = readPng (shot);
    EXPECT_EQ (520, facts.width);
    EXPECT_EQ (470, facts.height);
    EXPECT_TRUE (facts.varied) << "the capture is blank";
}
