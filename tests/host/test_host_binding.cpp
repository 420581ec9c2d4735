// The built bundle in the stand-in notation host binds itself to its stave from the controller
// handshake, and retries a failed bind once the host has rewritten its exports mid-session.
#include "tests/host/HostRun.h"
#include "tests/support/TempHome.h"
#include <gtest/gtest.h>

using namespace sorvel::test;

namespace
{
juce::String trackJson (const juce::String& id, const juce::String& name)
{
    return "{\"track_id\": \"" + id + "\", \"track_name\": \"" + name
           + "\", \"notes\": [{\"start_time\": 0.0, \"end_time\": 1.0, \"pitch\": 67, \"lyric\": \"la\"}], \"events\": []}";
}

// 389 = 3 * 128 + 5: the high seven bits, the low seven bits, then the completing controller.
juce::StringArray handshake (int high, int low)
{
    return { "cc 0 117 " + juce::String (high), "cc 0 118 " + juce::String (low), "process 1", "cc 0 119 1",
             "process 2", "wait 300" };
}

int countLines (const juce::StringArray& log, const juce::String& fragment)
{
    int n = 0;
    for (const auto& l : log)
        n += l.contains (fragment) ? 1 : 0;
    return n;
}
} // namespace

TEST (HostBinding, HandshakeBindsOnEachHostKindAndALatchedIdRetriesAfterAnEdit)
{
    struct Case { const char* name; const char* executable; const char* prefix; bool sibelius; };
    const Case cases[] = {
        { "Dorico", "Dorico 5.app/Contents/MacOS/Dorico", "dorico", false },
        { "Sibelius", "Sibelius.app/Contents/MacOS/Sibelius", "sibelius", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempHome home;
        TempDir root;
        const auto folder = c.sibelius ? home.file ("Scores/PlaybackData/score-a") : home.file ("Library/Caches/Sorvel/Dorico");
        ASSERT_TRUE (folder.createDirectory());
        if (c.sibelius)
        {
            const auto sidecar = home.file (".config/Application Support/Avid/Sibelius/playback-data-export-config.json");
            ASSERT_TRUE (sidecar.getParentDirectory().createDirectory());
            ASSERT_TRUE (sidecar.replaceWithText ("{\"activeScore\": {\"dataPath\": \"" + folder.getFullPathName() + "\"}}"));
        }
        const juce::String prefix (c.prefix);
        // The other host's prefix must not match.
        ASSERT_TRUE (folder.getChildFile ("Alto.json").replaceWithText (trackJson ((c.sibelius ? "dorico" : "sibelius") + juce::String (":389"), "Alto")));

        juce::StringArray steps { "create a", "process 2" };
        steps.addArray (handshake (0, 0));    // id 0: no stave
        steps.addArray (handshake (3, 5));    // 389: nothing carries it yet
        steps.addArray (handshake (3, 5));    // latched: silent
        steps.add ("write_file " + folder.getChildFile ("Soprano.json").getFullPathName() + " "
                   + trackJson (prefix + ":389", "Soprano"));
        steps.addArray (handshake (3, 5));    // the folder changed: retried and bound
        steps.addArray (handshake (3, 5));    // bound: nothing more
        steps.addArray ({ "destroy a", "unload" });

        const auto r = runHost (root.path(), c.executable, steps);
        ASSERT_TRUE (r.started);
        ASSERT_FALSE (r.timedOut) << r.output;
        ASSERT_EQ (r.exitCode, 0) << r.output;
        EXPECT_TRUE ((bool) r.json["ok"]) << juce::JSON::toString (r.json["errors"]);

        const auto log = readLog (home.home());
        EXPECT_EQ (0, countLines (log, "CC assembled: id=0")) << log.joinIntoString ("\n");
        EXPECT_EQ (1, countLines (log, "[Handshake] CC assembled: id=389")) << log.joinIntoString ("\n");
        EXPECT_EQ (1, countLines (log, "[Handshake] No JSON with track_id matched: " + prefix + ":389"));
        EXPECT_EQ (1, countLines (log, "[BindLatch] Interchange changed since id=389 last failed"));
        EXPECT_EQ (2, countLines (log, "[Handshake] tryBind: id=389 desiredId=" + prefix + ":389"));
        EXPECT_EQ (1, countLines (log, "[Handshake] Matched track: 'Soprano' nameChanged=yes"));
    }
}
