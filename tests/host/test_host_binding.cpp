// The built bundle in the stand-in notation host binds itself to its stave from the controller
// handshake, and retries a failed bind once the host has rewritten its exports mid-session.
#include "tests/host/HostRun.h"
#include "tests/support/StandInServer.h"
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

namespace
{
// The stand-in render server on the production port, where the bundle in the host looks for it.
juce::var renderCounts (StandInServer& server)
{
    const auto reply = httpRequest (server.port(), "GET", "/standin/render");
    return juce::JSON::parse (juce::String (reply.body));
}

float maxPeakOf (const juce::var& processStep, int fromBlock = 0)
{
    float m = 0.0f;
    const auto* blocks = processStep["peaks"].getArray();
    if (blocks == nullptr)
        return -1.0f;
    for (int b = fromBlock; b < blocks->size(); ++b)
        for (const auto& ch : *blocks->getReference (b).getArray())
            m = juce::jmax (m, (float) ch);
    return m;
}
} // namespace

// Handshake, bind, a voice from the host's program, the automatic render through the stand-in
// server and rendered singing in the host's output while the transport plays. Dorico plays
// rendered audio once a note arrives; the note here has velocity 1, so the guide synthesiser
// would peak near 0.0014 where the singing peaks near 0.1. Then edits of the track file between
// blocks: a rename does not render again, a note edit does, and a removed file drops the audio.
TEST (HostBinding, BoundStaveRendersPlaysAndFollowsItsTrackFile)
{
    TempHome home;
    TempDir root;
    StandInServer server ({ "--port", "38471" });
    ASSERT_TRUE (server.start()) << server.output();

    const auto track = home.file ("Library/Caches/Sorvel/Dorico/Soprano.json");
    ASSERT_TRUE (track.getParentDirectory().createDirectory());
    ASSERT_TRUE (track.replaceWithText (trackJson ("dorico:389", "Soprano")));
    const auto path = track.getFullPathName();
    const auto renamed = trackJson ("dorico:389", "Soprano (renamed)");
    const auto edited = renamed.replace ("\"end_time\": 1.0", "\"end_time\": 1.5");
    const juce::StringArray play { "transport playing=1 pos=0 ppq=0 tempo=120 context=1", "note_on 0 60 1", "process 40" };

    juce::StringArray steps { "create a", "process 2", "wait 1500" };
    steps.addArray (handshake (3, 5));
    steps.addArray ({ "cc 0 0 0", "cc 0 32 0", "cc 0 130 0", "process 2", "wait 6000" });
    steps.addArray (play);                                                               // [4]
    steps.addArray ({ "transport playing=0 pos=0", "note_off 0 60", "process 2",
                      "write_file " + path + " " + renamed, "wait 4500",
                      "write_file " + path + " " + edited, "wait 6000",
                      "remove_file " + path, "wait 10000" });
    steps.addArray (play);                                                               // [6]
    steps.addArray ({ "destroy a", "unload" });

    const auto r = runHost (root.path(), "Dorico 5.app/Contents/MacOS/Dorico", steps, 120000);
    ASSERT_TRUE (r.started);
    ASSERT_FALSE (r.timedOut) << r.output;
    ASSERT_EQ (r.exitCode, 0) << r.output;
    EXPECT_TRUE ((bool) r.json["ok"]) << juce::JSON::toString (r.json["errors"]);

    const auto log = readLog (home.home());
    const auto all = log.joinIntoString ("\n");
    EXPECT_EQ (1, countLines (log, "[Handshake] Matched track: 'Soprano' nameChanged=yes")) << all;
    EXPECT_EQ (1, countLines (log, "[AutoRender] Render started for track='Soprano'")) << all;

    const auto process = stepsNamed (r.json, "process");
    ASSERT_EQ (process.size(), 7);
    EXPECT_GT (maxPeakOf (process[4]), 0.01f) << "no rendered singing while playing\n" << all;
    EXPECT_LT (maxPeakOf (process[6]), 0.01f) << "rendered audio still plays after its file disappeared";

    EXPECT_EQ (1, countLines (log, "[Watcher] change detected; calling requestRender() for track=Soprano")) << all;
    EXPECT_EQ (1, countLines (log, "[Watcher] Selected JSON disappeared; clearing audio for track=Soprano"));
    const auto counts = renderCounts (server);
    EXPECT_EQ (2, (int) counts["convert_count"]) << juce::JSON::toString (counts);
}
