// Render requests and automatic rendering on the processor, in process against the stand-in
// render server: the request and its refusals, reuse, the timing carry-over, the auto-render
// thread's waits, retries, rebinding and shutdown, own-cache clearing and the coordinator's
// slots.
#include "plugin/LogSlot.h"
#include "plugin/PluginProcessor.h"
#include "render/RenderServerEndpoint.h"
#include "tests/state/SlotLog.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/ProcessorTestAccess.h"
#include "tests/support/PublishedSlots.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"
#include "tests/support/RenderServerPort.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using sorvel::test::closedPort;
using sorvel::test::PortGuard;
using sorvel::test::renderedAll;
using sorvel::test::runMessageLoopUntil;
using sorvel::test::StandInServer;
using sorvel::test::TempHome;
using Access = SorvelProcessorTestAccess;

namespace
{
const juce::String kVoice = "sv-soprano-aria";

// Captures through the process's log slot: the instance's threads log while a capture starts
// and ends. Install after building the processor, which takes the slot for its own log file.
using CapturingLogger = sorvel::test::SlotLog;

// Restores the product's periods after a test shortened them.
struct TimingsGuard
{
    TimingsGuard() : saved (sorvel::processorTimings()) {}
    ~TimingsGuard() { sorvel::processorTimings() = saved; }
    sorvel::ProcessorTimings saved;
};

// A track file: phrases of two notes each, separated by a rest the stand-in cuts chunks at.
juce::String trackJson (const juce::String& id, int phrases, int firstPitch)
{
    juce::StringArray notes;
    for (int p = 0; p < phrases; ++p)
    {
        for (int n = 0; n < 2; ++n)
        {
            const double start = p * 3.0 + n * 1.0;
            notes.add ("{\"start_time\": " + juce::String (start, 1) + ", \"end_time\": " + juce::String (start + 1.0, 1)
                       + ", \"pitch\": " + juce::String (firstPitch + n + p) + ", \"lyric\": \"la\", \"phonemes\": [\"l\", \"a\"], \"velocity\": 80}");
        }
    }
    return "{\"track_id\": \"" + id + "\", \"notes\": [" + notes.joinIntoString (", ") + "], \"events\": []}";
}

juce::File interchangeFolder (const TempHome& home) { return home.file ("Library/Caches/Sorvel/Dorico"); }

// The fixture score: two staves, Soprano in three phrases and Alto in two.
void writeTwoStaves (const TempHome& home)
{
    const auto folder = interchangeFolder (home);
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (folder.getChildFile ("Soprano.json").replaceWithText (trackJson ("dorico:1", 3, 67)));
    ASSERT_TRUE (folder.getChildFile ("Alto.json").replaceWithText (trackJson ("dorico:2", 2, 60)));
}

juce::var standInState (const StandInServer& server)
{
    return juce::JSON::parse (juce::String (sorvel::test::httpRequest (server.port(), "GET", "/standin/render").body));
}

int convertCount (const StandInServer& s) { return (int) standInState (s)["convert_count"]; }
int segmentCount (const StandInServer& s) { return (int) standInState (s)["segment_count"]; }

ServerStateSnapshot snapshotIn (ServerState state)
{
    ServerStateSnapshot s;
    s.state = (int) state;
    return s;
}

// An instance on a Dorico host whose server state has arrived as Up.
struct Rig
{
    Rig() : port (server.start() ? server.port() : closedPort())
    {
        writeTwoStaves (home);
    }

    std::unique_ptr<SorvelAudioProcessor> makeProcessor()
    {
        auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
        // A later instance hears of the state only at its next change: the coordinator's own
        // snapshot is what the auto-render thread reads anyway.
        EXPECT_TRUE (runMessageLoopUntil ([&] { return LocalServerCoordinator::get().getSnapshot().state == (int) ServerState::Up; }, 10000));
        return p;
    }

    TempHome home;
    StandInServer server;
    PortGuard port;
};
} // namespace

//==============================================================================
TEST (Rendering, RequestRendersTheTrackAndReusesUnchangedChunks)
{
    Rig rig;
    ASSERT_TRUE (rig.server.isRunning());
    auto p = rig.makeProcessor();
    CapturingLogger log;

    // The name matches the file only ignoring case: the render goes ahead under the name as
    // the processor holds it.
    Access::select (*p, "soprano", kVoice);
    p->requestRender();
    EXPECT_EQ (1, log.count ("[Render] requestRender track=soprano voice=" + kVoice));
    EXPECT_EQ (juce::String ("soprano"), Access::lastRenderTrack (*p));
    EXPECT_EQ (kVoice, Access::lastRenderVoice (*p));
    EXPECT_FALSE (Access::renderStartFailed (*p).load());

    ASSERT_TRUE (renderedAll (*p, 3)) << log.lastLine();
    EXPECT_EQ (1, convertCount (rig.server));
    EXPECT_EQ (3, segmentCount (rig.server));

    // Nothing carried over (no previous render): the text converted from the file goes out
    // byte for byte.
    const auto converted = SorvelDataTransfer::jsonToSorvel (readDawJson (interchangeFolder (rig.home).getChildFile ("Soprano.json")));
    ASSERT_TRUE (converted.isNotEmpty());
    EXPECT_EQ (converted, standInState (rig.server)["last_convert_body"].toString());
    EXPECT_TRUE (standInState (rig.server)["last_convert_target"].toString().contains ("speaker_id=" + kVoice));

    // Unchanged content: converted again, every chunk reused.
    p->requestRender();
    EXPECT_TRUE (runMessageLoopUntil ([&] { return convertCount (rig.server) == 2; }, 10000));
    ASSERT_TRUE (renderedAll (*p, 3));
    EXPECT_EQ (3, segmentCount (rig.server));
    EXPECT_EQ (converted, standInState (rig.server)["last_convert_body"].toString());
    EXPECT_EQ (0, log.countContaining ("[Stabilise]"));
}

// The server state the coordinator last delivered decides; only Down refuses, and raises no flag.
TEST (Rendering, ServerStateGatesTheRequest)
{
    TempHome home;
    PortGuard port (closedPort());
    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
    CapturingLogger log;
    Access::select (*p, "Missing", kVoice);

    struct Case
    {
        ServerState state;
        bool proceeds;
    };
    for (const auto& c : { Case { ServerState::Initial, true }, Case { ServerState::Down, false }, Case { ServerState::Up, true } })
    {
        SCOPED_TRACE ((int) c.state);
        Access::renderStartFailed (*p) = false;
        const auto before = log.lines().size();
        p->serverStateChanged (snapshotIn (c.state));
        p->requestRender();

        const auto lines = log.lines();
        const std::vector<juce::String> after (lines.begin() + (long) before, lines.end());
        auto has = [&] (const juce::String& text) { return std::find (after.begin(), after.end(), text) != after.end(); };
        EXPECT_EQ (! c.proceeds, has (juce::String (juce::CharPointer_UTF8 ("[Render] requestRender skipped \xe2\x80\x94 server is Down"))));
        EXPECT_EQ (c.proceeds, has ("[Render] requestRender track=Missing voice=" + kVoice));
        EXPECT_EQ (c.proceeds, has (juce::String (juce::CharPointer_UTF8 ("[Render] requestRender could not start \xe2\x80\x94 track not in interchange: Missing"))));
        EXPECT_EQ (c.proceeds, Access::renderStartFailed (*p).load());
    }

    // Nothing bound: silent (the instance's other threads may log meanwhile).
    const auto renderLines = [&] { return log.linesStartingWith ("[Render]").size(); };
    const auto before = renderLines();
    Access::select (*p, "Missing", {});
    p->requestRender();
    Access::select (*p, {}, kVoice);
    p->requestRender();
    EXPECT_EQ (before, renderLines());
}

TEST (Rendering, ChorusVoiceIdsCarryTheChorusSize)
{
    struct Case
    {
        const char* voice;
        int size;
    };
    for (const auto& c : { Case { "-3", 7 }, Case { "  -12 ", 7 }, Case { "-0", 7 }, Case { "-", 0 }, Case { "-x", 0 },
                           Case { "3", 0 }, Case { "speaker-3", 0 }, Case { "", 0 }, Case { " - 3", 0 } })
        EXPECT_EQ (c.size, SorvelAudioProcessor::chorusSizeFor (c.voice, 7)) << "'" << c.voice << "'";
}

//==============================================================================
namespace
{
juce::String note (double start, double end, int pitch = 60, const juce::String& lyric = "la")
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("start_time", start);
    o->setProperty ("end_time", end);
    o->setProperty ("pitch", pitch);
    if (lyric.isNotEmpty())
        o->setProperty ("lyric", lyric);
    return juce::JSON::toString (juce::var (o), true);
}

juce::String doc (const juce::StringArray& notes)
{
    return "{\"notes\": [" + notes.joinIntoString (", ") + "], \"sample_rate\": 44100}";
}

std::pair<double, double> timesOf (const juce::String& content, int index)
{
    const auto n = juce::JSON::parse (content)["notes"][index];
    return { (double) n["start_time"], (double) n["end_time"] };
}
} // namespace

TEST (Rendering, StabiliseCarriesSmallMovesOnly)
{
    TempHome home;
    PortGuard port (closedPort());
    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);

    // Each case: the previous render of track "T", then the new conversion. 1.025 - 1.0 comes out
    // just below 0.025 in binary and is carried; 0.525 - 0.5 comes out just above and is not.
    struct Case
    {
        const char* what;
        juce::String previous, next;
        int carried;   // notes carried; -1: nothing may change at all
    };
    const Case cases[] = {
        { "start moved by 0.025", doc ({ note (1.0, 2.0), note (3.0, 4.0) }), doc ({ note (1.025, 2.0), note (3.0, 4.0) }), 1 },
        { "end moved back, start forward", doc ({ note (1.0, 2.0) }), doc ({ note (1.0078125, 1.984375) }), 1 },
        { "start moved by 0.025 just above in binary", doc ({ note (0.5, 2.0) }), doc ({ note (0.525, 2.0) }), -1 },
        { "start moved by 0.0251", doc ({ note (1.0, 2.0) }), doc ({ note (1.0251, 2.0) }), -1 },
        { "end moved by 0.03", doc ({ note (1.0, 2.0) }), doc ({ note (1.0, 2.03) }), -1 },
        { "times unchanged", doc ({ note (1.0, 2.0) }), doc ({ note (1.0, 2.0) }), -1 },
        { "pitch changed", doc ({ note (1.0, 2.0, 60) }), doc ({ note (1.01, 2.0, 61) }), -1 },
        { "lyric changed", doc ({ note (1.0, 2.0, 60, "la") }), doc ({ note (1.01, 2.0, 60, "lo") }), -1 },
        { "lyric removed", doc ({ note (1.0, 2.0, 60, "la") }), doc ({ note (1.01, 2.0, 60, "") }), -1 },
        { "note added", doc ({ note (1.0, 2.0) }), doc ({ note (1.01, 2.0), note (3.0, 4.0) }), -1 },
        { "notes not an array", "{\"notes\": 3}", doc ({ note (1.01, 2.0) }), -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Access::stabilise (*p, "Other", doc ({}));   // a different track first: nothing is kept
        Access::stabilise (*p, "T", c.previous);
        CapturingLogger log;
        const auto result = Access::stabilise (*p, "T", c.next);

        if (c.carried < 0)
        {
            EXPECT_EQ (c.next, result);   // byte for byte
            EXPECT_EQ (0, log.countContaining ("[Stabilise]"));
            continue;
        }
        const auto notes = juce::JSON::parse (c.next)["notes"].size();
        EXPECT_EQ (1, log.count ("[Stabilise] Carried previous timings forward for " + juce::String (c.carried) + "/"
                                 + juce::String (notes) + " notes (host playback humanisation)"));
        EXPECT_EQ (timesOf (c.previous, 0), timesOf (result, 0));
        EXPECT_EQ (44100, (int) juce::JSON::parse (result)["sample_rate"]);
    }
}

TEST (Rendering, StabiliseComparesWithWhatWasSentAndForgetsOnATrackChange)
{
    TempHome home;
    PortGuard port (closedPort());
    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);

    Access::stabilise (*p, "T", doc ({ note (1.0, 2.0) }));
    // Within reach of the stored timing: held there.
    EXPECT_EQ (std::make_pair (1.0, 2.0), timesOf (Access::stabilise (*p, "T", doc ({ note (1.015625, 2.0) })), 0));
    EXPECT_EQ (std::make_pair (1.0, 2.0), timesOf (Access::stabilise (*p, "T", doc ({ note (1.0234375, 2.0) })), 0));
    // Further from the stored 1.0 than 0.025 (though close to the last conversion): taken as is.
    EXPECT_EQ (std::make_pair (1.03125, 2.0), timesOf (Access::stabilise (*p, "T", doc ({ note (1.03125, 2.0) })), 0));

    // Another track name, also only in letter case, starts afresh.
    const auto moved = doc ({ note (1.046875, 2.0) });
    EXPECT_EQ (moved, Access::stabilise (*p, "t", moved));
    EXPECT_EQ (std::make_pair (1.046875, 2.0), timesOf (Access::stabilise (*p, "t", doc ({ note (1.0546875, 2.0) })), 0));
}

//==============================================================================
TEST (AutoRender, PausesFollowTheFailureCount)
{
    const sorvel::ProcessorTimings defaults;
    EXPECT_EQ (60, defaults.autoRenderMaxFailures);
    const std::pair<int, int> table[] = { { 0, 2000 },  { 9, 2000 },   { 10, 5000 },  { 19, 5000 }, { 20, 10000 },
                                          { 29, 10000 }, { 30, 30000 }, { 58, 30000 }, { 500, 30000 } };
    for (const auto& [failures, pause] : table)
        EXPECT_EQ (pause, SorvelAudioProcessor::autoRenderPauseMs (failures, defaults)) << failures;
}

TEST (AutoRender, RetriesThenGivesUp)
{
    TimingsGuard timings;
    auto& t = sorvel::processorTimings();
    t.autoRenderPausesMs = { 4, 6, 8, 10 };
    t.autoRenderStepMs = 2;

    Rig rig;
    ASSERT_TRUE (rig.server.isRunning());
    auto p = rig.makeProcessor();
    CapturingLogger log;
    Access::select (*p, "Tenor", kVoice);
    p->scheduleAutoRender();
    EXPECT_EQ (juce::String ("Tenor"), Access::lastRenderTrack (*p));

    const auto givingUp = "[AutoRender] Giving up after 60 retries " + juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x94")) + " track not found: 'Tenor'";
    ASSERT_TRUE (log.waitFor (givingUp, 30000));
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! Access::autoRenderRunning (*p); }));

    const auto retries = log.linesStartingWith ("[AutoRender] Track not in interchange folder yet, retrying in 0s (attempt ");
    ASSERT_EQ (59u, retries.size());
    for (size_t i = 0; i < retries.size(); ++i)
        EXPECT_EQ ("[AutoRender] Track not in interchange folder yet, retrying in 0s (attempt " + juce::String ((int) i + 1) + "): Tenor",
                   retries[i]);
    EXPECT_EQ (1, log.count (givingUp));
    EXPECT_EQ (1, log.count ("[AutoRender] Thread started for track='Tenor' voice='" + kVoice + "'"));
    EXPECT_TRUE (Access::renderStartFailed (*p).load());
    EXPECT_EQ (0, convertCount (rig.server));
}

namespace
{
void shortPauses()
{
    auto& t = sorvel::processorTimings();
    t.autoRenderPausesMs = { 20, 20, 20, 20 };
    t.autoRenderStepMs = 5;
}

// Runs the message loop until everything posted before this call has been delivered.
bool drainPostedCalls()
{
    auto done = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([done] { *done = true; });
    return runMessageLoopUntil ([done] { return done->load(); });
}
} // namespace

TEST (AutoRender, WaitsWhileTheServerIsDownAndRendersWhenItComesUp)
{
    TimingsGuard timings;
    shortPauses();
    TempHome home;
    writeTwoStaves (home);
    StandInServer server ({ "--health-status", "500" });
    ASSERT_TRUE (server.start());
    PortGuard port (server.port());

    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
    CapturingLogger log;
    Access::select (*p, "Soprano", kVoice);
    p->scheduleAutoRender();
    ASSERT_TRUE (log.waitFor ("[AutoRender] Thread started for track='Soprano'"));

    // Three failed health probes take at least two of the coordinator's retry intervals, dozens
    // of the thread's pauses: it keeps waiting and counts no failure.
    EXPECT_TRUE (runMessageLoopUntil ([&] { return log.countContaining ("[API] /health unreachable") >= 3; }, 20000));
    EXPECT_NE ((int) ServerState::Up, LocalServerCoordinator::get().getSnapshot().state);
    EXPECT_TRUE (Access::autoRenderRunning (*p));
    EXPECT_EQ (0, convertCount (server));
    EXPECT_EQ (0, log.countContaining ("[AutoRender] Track not in interchange folder yet"));

    ASSERT_TRUE (server.setHealth ("status=200"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.anyContains ("[AutoRender] Render started for track='Soprano'"); }, 20000));
    EXPECT_TRUE (renderedAll (*p, 3));
    EXPECT_EQ (1, convertCount (server));
    EXPECT_FALSE (Access::renderStartFailed (*p).load());
}

TEST (AutoRender, RebindingAbortsOrFollowsTheNewName)
{
    TimingsGuard timings;
    shortPauses();
    Rig rig;
    ASSERT_TRUE (rig.server.isRunning());

    struct Case
    {
        const char* what;
        int scheduledId, boundId;
        bool follows;
    };
    for (const auto& c : { Case { "rebound to another stave", 5, 7, false }, Case { "no stave id when scheduled", -1, 7, true },
                           Case { "same stave", 5, 5, true } })
    {
        SCOPED_TRACE (c.what);
        auto p = rig.makeProcessor();
        CapturingLogger log;
        Access::boundHandshakeId (*p) = c.scheduledId;
        Access::select (*p, "Tenor", kVoice);
        p->scheduleAutoRender();
        ASSERT_TRUE (log.waitFor ("(attempt 2): Tenor"));

        Access::boundHandshakeId (*p) = c.boundId;
        p->setTrackName ("Alto");
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! Access::autoRenderRunning (*p); }, 10000));

        const auto abort = "[AutoRender] Abort: handshake rebound this instance 'Tenor' -> 'Alto' (owner id="
                           + juce::String (c.scheduledId) + " bound id=" + juce::String (c.boundId)
                           + "); frozen voice no longer belongs to this stave";
        EXPECT_EQ (c.follows ? 0 : 1, log.count (abort));
        EXPECT_EQ (c.follows ? 1 : 0, log.count ("[AutoRender] Track name updated by handshake: 'Tenor' -> 'Alto'"));
        EXPECT_EQ (c.follows ? 1 : 0, log.count ("[AutoRender] Render started for track='Alto'"));
        EXPECT_FALSE (Access::renderStartFailed (*p).load());
        if (c.follows)
        {
            EXPECT_TRUE (renderedAll (*p, 2));
        }
        EXPECT_TRUE (drainPostedCalls());
    }
}

TEST (AutoRender, DispatchesEachStaveIdOnceAndNamesItsThread)
{
    TimingsGuard timings;
    shortPauses();
    TempHome home;
    PortGuard port (closedPort());
    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
    CapturingLogger log;

    Access::setHandshakeId (*p, 4);
    Access::select (*p, "Soprano", kVoice);
    p->scheduleAutoRender();
    ASSERT_TRUE (log.waitFor ("[AutoRender] Dispatching handshake bind for id=4"));
    auto named = [] {
        for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
            if (task.getChildFile ("comm").loadFileAsString().trim() == "SorvelAutoRende")
                return true;
        return false;
    };
    EXPECT_TRUE (runMessageLoopUntil (named));
    Access::setHandshakeId (*p, 9);
    ASSERT_TRUE (log.waitFor ("[AutoRender] Dispatching handshake bind for id=9"));
    EXPECT_TRUE (drainPostedCalls());
    EXPECT_EQ (1, log.count ("[AutoRender] Dispatching handshake bind for id=4"));
    EXPECT_EQ (1, log.count ("[AutoRender] Dispatching handshake bind for id=9"));
}

TEST (AutoRender, ReplacingAThreadStopsItOrParksIt)
{
    TimingsGuard timings;
    shortPauses();
    Rig rig;
    ASSERT_TRUE (rig.server.isRunning());
    auto p = rig.makeProcessor();

    // An empty voice changes nothing.
    {
        CapturingLogger log;
        Access::select (*p, "Soprano", {});
        p->scheduleAutoRender();
        EXPECT_FALSE (Access::autoRenderRunning (*p));
        EXPECT_TRUE (Access::lastRenderTrack (*p).isEmpty());
    }

    // A thread waiting to retry stops at once and is replaced.
    {
        CapturingLogger log;
        Access::select (*p, "Tenor", kVoice);
        p->scheduleAutoRender();
        ASSERT_TRUE (log.waitFor ("(attempt 1): Tenor"));
        Access::select (*p, "Bass", kVoice);
        p->scheduleAutoRender();
        EXPECT_EQ (1, log.count ("[AutoRender] Thread exiting (signaled)"));
        EXPECT_EQ (0u, Access::parkedAutoRenderThreads (*p));
        EXPECT_TRUE (Access::autoRenderRunning (*p));
        EXPECT_EQ (juce::String ("Bass"), Access::lastRenderTrack (*p));

        // An empty voice leaves the running thread alone.
        Access::select (*p, "Alto", {});
        p->scheduleAutoRender();
        EXPECT_TRUE (Access::autoRenderRunning (*p));
        EXPECT_EQ (juce::String ("Bass"), Access::lastRenderTrack (*p));

        // A track that exists ends the retries: no thread is left to meet the held lock below.
        Access::select (*p, "Alto", kVoice);
        p->scheduleAutoRender();
        ASSERT_TRUE (log.waitFor ("[AutoRender] Render started for track='Alto'"));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! Access::autoRenderRunning (*p); }));
    }

    // A thread held inside a render start past the stop wait is parked, not killed, and dropped
    // once it has ended.
    {
        CapturingLogger log;
        auto& scheduler = Access::scheduler (*p);
        {
            // Holding the voice list stops the render start just after its cancel.
            const juce::ScopedLock held (Access::voicesLock (*p));
            const auto generation = scheduler.getGenerationForTesting();
            Access::select (*p, "Soprano", kVoice);
            p->scheduleAutoRender();
            ASSERT_TRUE (runMessageLoopUntil ([&] { return scheduler.getGenerationForTesting() > generation; }));

            sorvel::processorTimings().autoRenderStopWaitMs = 50;
            Access::select (*p, "Tenor", kVoice);
            p->scheduleAutoRender();
            EXPECT_EQ (1, log.count (juce::String (juce::CharPointer_UTF8 ("[AutoRender] previous thread slow to stop \xe2\x80\x94 parking to avoid force-kill"))));
            EXPECT_EQ (1u, Access::parkedAutoRenderThreads (*p));
            EXPECT_TRUE (Access::autoRenderRunning (*p));
        }

        // Released, the parked thread finishes its start; the next schedule drops it.
        ASSERT_TRUE (log.waitFor ("[AutoRender] Render started for track='Soprano'", 20000)) << log.lines().size();
        sorvel::processorTimings().autoRenderStopWaitMs = 2000;
        Access::select (*p, "Bass", kVoice);
        EXPECT_TRUE (runMessageLoopUntil ([&] {
            p->scheduleAutoRender();
            return Access::parkedAutoRenderThreads (*p) == 0;
        }));
        EXPECT_TRUE (drainPostedCalls());
    }
}

// Shutdown while the thread waits for the server, and with its posted calls still queued.
TEST (AutoRender, DestructionEndsTheThreadAndDropsPostedCalls)
{
    TimingsGuard timings;
    shortPauses();
    TempHome home;
    PortGuard port (closedPort());

    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
    CapturingLogger log;
    Access::setHandshakeId (*p, 3);
    Access::select (*p, "Soprano", kVoice);
    p->scheduleAutoRender();
    ASSERT_TRUE (log.waitFor ("[AutoRender] Dispatching handshake bind for id=3"));

    auto ran = std::make_shared<std::atomic<int>> (0);
    Access::post (*p, [ran] (SorvelAudioProcessor& q) { ran->fetch_add (q.getTrackName().length()); });
    p.reset();
    EXPECT_EQ (1, log.count ("[AutoRender] Thread exiting (signaled)"));
    EXPECT_TRUE (drainPostedCalls());
    EXPECT_EQ (0, ran->load());

    // The same post on a live instance is delivered.
    auto q = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
    q->setTrackName ("Alto");
    Access::post (*q, [ran] (SorvelAudioProcessor& r) { ran->fetch_add (r.getTrackName().length()); });
    EXPECT_TRUE (drainPostedCalls());
    EXPECT_EQ (4, ran->load());
}

// The message thread's request and an automatic start run through the same render start.
TEST (AutoRender, RequestRacesAnAutomaticStart)
{
    TimingsGuard timings;
    shortPauses();
    Rig rig;
    ASSERT_TRUE (rig.server.isRunning());
    auto p = rig.makeProcessor();
    CapturingLogger log;

    Access::select (*p, "Soprano", kVoice);
    for (int round = 0; round < 3; ++round)
    {
        p->scheduleAutoRender();
        p->requestRender();
        p->requestRender();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! Access::autoRenderRunning (*p); }, 10000));
    }
    EXPECT_EQ (3, log.count ("[AutoRender] Render started for track='Soprano'"));
    EXPECT_EQ (6, log.count ("[Render] requestRender track=Soprano voice=" + kVoice));
    EXPECT_TRUE (renderedAll (*p, 3));
    EXPECT_TRUE (drainPostedCalls());
}

// After a Sibelius score switch the stave that the handshake id names in the new score is
// rendered, and only that one, though the new score has a stave of the old one's name under
// another id. The message thread is held for a while after the switch, as a busy host's would
// be, so the bind that the auto-render thread asks for has not run yet.
TEST (AutoRender, AScoreSwitchRendersTheStaveTheIdNamesInTheNewScore)
{
    TimingsGuard timings;
    shortPauses();
    TempHome home;
    StandInServer server;
    ASSERT_TRUE (server.start());
    PortGuard port (server.port());

    const auto score = [&] (const char* guid) { return home.file ("Scores/PlaybackData").getChildFile (guid); };
    struct Stave { const char* score; const char* name; int id, pitch; };
    for (const auto& s : { Stave { "score-a", "Soprano", 1, 72 }, Stave { "score-a", "Alto", 2, 55 },
                           Stave { "score-b", "Alto", 1, 57 }, Stave { "score-b", "Soprano", 2, 77 } })
    {
        ASSERT_TRUE (score (s.score).createDirectory());
        ASSERT_TRUE (score (s.score).getChildFile (juce::String (s.name) + ".json")
                         .replaceWithText (trackJson ("sibelius:" + juce::String (s.id), 1, s.pitch)));
    }
    const auto pointSidecarAt = [&] (const char* guid)
    {
        const auto sidecar = SorvelDataTransfer::getSibeliusSidecarFile();
        return sidecar.getParentDirectory().createDirectory()
               && sidecar.replaceWithText ("{\"activeScore\": {\"dataPath\": \"" + score (guid).getFullPathName() + "\"}}");
    };
    const auto lastConvertedPitch = [&]
    {
        return (int) juce::JSON::parse (standInState (server)["last_convert_body"].toString())["notes"][0]["pitch"];
    };

    ASSERT_TRUE (pointSidecarAt ("score-a"));
    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostSibelius);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return LocalServerCoordinator::get().getSnapshot().state == (int) ServerState::Up; }, 10000));
    CapturingLogger log;

    Access::select (*p, {}, kVoice);
    Access::setHandshakeId (*p, 1);
    p->handleAsyncUpdate();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return convertCount (server) == 1 && ! Access::autoRenderRunning (*p); }, 20000));
    EXPECT_EQ (72, lastConvertedPitch());

    ASSERT_TRUE (pointSidecarAt ("score-b"));
    const juce::String dispatched ("[AutoRender] Dispatching handshake bind for id=1");
    const int dispatchedBefore = log.countContaining (dispatched);
    p->applyActiveScoreSwitch (score ("score-b").getFullPathName());
    // The new thread has asked for the bind, and what it would render without waiting for it
    // has had time to reach the server.
    ASSERT_TRUE (log.waitForCount (dispatched, dispatchedBefore + 1));
    juce::Thread::sleep (500);
    EXPECT_EQ (1, convertCount (server)) << "rendered before the stave was bound in the new score";

    ASSERT_TRUE (runMessageLoopUntil ([&] { return convertCount (server) >= 2 && ! Access::autoRenderRunning (*p); }, 20000));
    EXPECT_EQ (57, lastConvertedPitch());
    EXPECT_TRUE (drainPostedCalls());
    EXPECT_EQ (juce::String ("Alto"), p->getTrackName());
    EXPECT_EQ (2, convertCount (server)) << log.lastLine();
    EXPECT_EQ (1, log.count ("[Handshake] Matched track: 'Alto' nameChanged=yes"));
    EXPECT_EQ (1, log.count ("[AutoRender] Render started for track='Alto'"));
    EXPECT_EQ (1, log.count ("[AutoRender] Render started for track='Soprano'")); // score A's
}

TEST (PlaybackManager, ClearFromTwoThreads)
{
    PlaybackManager pm;
    std::atomic<bool> go { false };
    auto clearing = [&] {
        while (! go.load()) {}
        for (int i = 0; i < 2000; ++i)
            pm.clear();
    };
    std::thread a (clearing), b (clearing);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ (0, pm.buffer.getNumSamples());
}

//==============================================================================
namespace
{
juce::File waveforms (const TempHome& home) { return home.file ("Library/Caches/local-server/waveforms"); }

juce::String cacheLine (const juce::String& track, int removed, juce::int64 kb, int failed = 0)
{
    return "[Cache] track=" + track + " score=dorico dropped " + juce::String (removed) + " cached segment(s), "
         + juce::String (kb) + " KB" + (failed > 0 ? ", " + juce::String (failed) + " failed" : juce::String());
}

void addSegment (SorvelAudioProcessor& p, const std::string& key, const juce::String& path)
{
    RenderScheduler::RenderedSegment s;
    s.audioPath = path;
    s.pst = -0.1;
    Access::scheduler (p).addRenderedSegmentForTesting (key, s);
}

mode_t modeOf (const juce::File& f)
{
    struct stat info {};
    ::lstat (f.getFullPathName().toRawUTF8(), &info);
    return info.st_mode & 07777;
}
} // namespace

TEST (OwnCache, ClearingDeletesTheRenderedFilesAndRendersAgain)
{
    Rig rig;
    ASSERT_TRUE (rig.server.isRunning());
    auto p = rig.makeProcessor();
    CapturingLogger log;
    Access::select (*p, "Alto", kVoice);
    p->requestRender();
    ASSERT_TRUE (renderedAll (*p, 2));

    const auto files = waveforms (rig.home).findChildFiles (juce::File::findFiles, false, "*.wav");
    ASSERT_EQ (2, files.size());
    juce::int64 total = 0;
    for (const auto& f : files)
        total += f.getSize();

    const auto generation = Access::scheduler (*p).getGenerationForTesting();
    EXPECT_EQ (total, p->clearOwnRenderCache());
    EXPECT_EQ (1, log.count (cacheLine ("Alto", 2, total / 1024)));
    for (const auto& f : files)
        EXPECT_FALSE (f.exists()) << f.getFullPathName();

    // Rendered again from scratch: both chunks go to the server once more.
    EXPECT_GT (Access::scheduler (*p).getGenerationForTesting(), generation);
    EXPECT_EQ (2, log.count ("[Render] requestRender track=Alto voice=" + kVoice));
    EXPECT_TRUE (runMessageLoopUntil ([&] { return segmentCount (rig.server) == 4; }, 20000));
    EXPECT_TRUE (renderedAll (*p, 2));
}

// Paths come from the server: only regular files inside the render caches are deleted, and
// nothing has its permissions widened.
TEST (OwnCache, OnlyRegularFilesInsideTheCachesAreDeleted)
{
    TempHome home;
    PortGuard port (closedPort());
    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
    CapturingLogger log;

    // Empty map: still cancels and renders the bound track again.
    Access::select (*p, "Missing", kVoice);
    auto generation = Access::scheduler (*p).getGenerationForTesting();
    EXPECT_EQ (0, p->clearOwnRenderCache());
    EXPECT_EQ (1, log.count (cacheLine ("Missing", 0, 0)));
    EXPECT_GT (Access::scheduler (*p).getGenerationForTesting(), generation);
    EXPECT_EQ (1, log.count ("[Render] requestRender track=Missing voice=" + kVoice));

    const auto cache = waveforms (home);
    ASSERT_TRUE (cache.createDirectory());
    const auto interchange = interchangeFolder (home);
    ASSERT_TRUE (interchange.createDirectory());
    const auto outside = home.file ("Documents");
    ASSERT_TRUE (outside.createDirectory());

    const auto plain = cache.getChildFile ("a.wav");
    ASSERT_TRUE (plain.replaceWithData (std::string (1000, 'x').data(), 1000));
    const auto inInterchange = interchange.getChildFile ("take.wav");
    ASSERT_TRUE (inInterchange.replaceWithData (std::string (1048, 'y').data(), 1048));
    // Read-only, with a second name outside that shows what happened to its mode.
    const auto readOnly = cache.getChildFile ("ro.wav");
    ASSERT_TRUE (readOnly.replaceWithData (std::string (2048, 'z').data(), 2048));
    ASSERT_EQ (0, ::chmod (readOnly.getFullPathName().toRawUTF8(), 0444));
    const auto readOnlyWitness = outside.getChildFile ("ro-witness");
    ASSERT_EQ (0, ::link (readOnly.getFullPathName().toRawUTF8(), readOnlyWitness.getFullPathName().toRawUTF8()));
    // Outside, and reached through a link inside.
    const auto precious = outside.getChildFile ("precious.wav");
    ASSERT_TRUE (precious.replaceWithText ("keep me"));
    const auto link = cache.getChildFile ("link.wav");
    ASSERT_TRUE (precious.createSymbolicLink (link, true));
    const auto escape = cache.getFullPathName() + "/../../../../Documents/precious.wav";
    const auto folderInCache = cache.getChildFile ("sub");
    ASSERT_TRUE (folderInCache.createDirectory());

    addSegment (*p, "1", plain.getFullPathName());
    addSegment (*p, "2", cache.getChildFile ("A.WAV").getFullPathName());   // same file where case is ignored
    addSegment (*p, "3", inInterchange.getFullPathName());
    addSegment (*p, "4", readOnly.getFullPathName());
    addSegment (*p, "5", link.getFullPathName());
    addSegment (*p, "6", precious.getFullPathName());
    addSegment (*p, "7", escape);
    addSegment (*p, "8", folderInCache.getFullPathName());

    generation = Access::scheduler (*p).getGenerationForTesting();
    EXPECT_EQ (1000 + 1048 + 2048, p->clearOwnRenderCache());
    EXPECT_EQ (1, log.count (cacheLine ("Missing", 3, 4, 4)));
    EXPECT_GT (Access::scheduler (*p).getGenerationForTesting(), generation);

    EXPECT_FALSE (plain.exists());
    EXPECT_FALSE (inInterchange.exists());
    EXPECT_FALSE (readOnly.exists());
    EXPECT_EQ ((mode_t) 0444, modeOf (readOnlyWitness));
    EXPECT_TRUE (link.isSymbolicLink());
    EXPECT_TRUE (precious.existsAsFile());
    EXPECT_EQ ((mode_t) 0644, modeOf (precious) & 0777);
    EXPECT_TRUE (folderInCache.isDirectory());

    EXPECT_EQ (1, log.count ("[Cache] refused to delete " + link.getFullPathName() + " (a symbolic link)"));
    // The path that climbs out of the cache is logged as it resolves: the same file.
    EXPECT_EQ (2, log.count ("[Cache] refused to delete " + precious.getFullPathName() + " (outside the render caches)"));
    EXPECT_EQ (1, log.count ("[Cache] refused to delete " + folderInCache.getFullPathName() + " (not a regular file)"));
    EXPECT_EQ (0, log.countContaining ("[Cache] could not delete"));
}

//==============================================================================
TEST (ListenerSlots, LanguageAndSessionScopeKeyOnTheScore)
{
    TempHome home;
    PortGuard port (closedPort());
    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
    CapturingLogger log;
    Access::select (*p, "Missing", kVoice);
    Access::setScoreLanguage (*p, "en");
    const auto requests = [&] { return log.count ("[Render] requestRender track=Missing voice=" + kVoice); };

    // Another score: nothing, not even the mark.
    p->languageChanged ("other", "es", true);
    EXPECT_EQ (juce::String ("en"), p->getScoreLanguage());
    EXPECT_FALSE (Access::languageUserChosen (*p));

    // The same language chosen again: only the mark.
    p->languageChanged ("dorico", "en", true);
    EXPECT_TRUE (Access::languageUserChosen (*p));
    EXPECT_EQ (0, requests());

    // A new language: taken, and the bound track rendered in it.
    p->languageChanged ("dorico", "la", false);
    EXPECT_EQ (juce::String ("la"), p->getScoreLanguage());
    EXPECT_EQ (1, requests());

    // The session scope of another score frees nothing here; of this score it clears the own cache.
    EXPECT_EQ (0, p->cacheCleared (CacheScope::Session, "other"));
    EXPECT_EQ (0, log.countContaining ("[Cache] track="));
    EXPECT_EQ (1, requests());
    EXPECT_EQ (0, p->cacheCleared (CacheScope::Session, "dorico"));
    EXPECT_EQ (1, log.count (cacheLine ("Missing", 0, 0)));
    EXPECT_EQ (2, requests());
}

TEST (ListenerSlots, ClearingAllMakesEveryInstanceRenderAgain)
{
    Rig rig;
    ASSERT_TRUE (rig.server.isRunning());
    auto soprano = rig.makeProcessor();
    auto alto = rig.makeProcessor();
    CapturingLogger log;
    Access::select (*soprano, "Soprano", kVoice);
    Access::select (*alto, "Alto", kVoice);
    soprano->requestRender();
    alto->requestRender();
    ASSERT_TRUE (renderedAll (*soprano, 3));
    ASSERT_TRUE (renderedAll (*alto, 2));
    // A chunk in flight when a second start replaces the first is asked for once more, which
    // a slow run (the sanitizer builds) can show: count from here.
    const int before = segmentCount (rig.server);
    ASSERT_GE (before, 5);

    // The editor deleted the files before it broadcasts.
    for (const auto& f : waveforms (rig.home).findChildFiles (juce::File::findFiles, false, "*.wav"))
        ASSERT_TRUE (f.deleteFile());

    EXPECT_EQ (0, LocalServerCoordinator::get().notifyCacheCleared (CacheScope::All, {}));
    EXPECT_EQ (2, log.count ("[Render] requestRender track=Soprano voice=" + kVoice));
    EXPECT_EQ (2, log.count ("[Render] requestRender track=Alto voice=" + kVoice));
    // The reuse map still names the deleted files: every chunk is rendered again.
    EXPECT_TRUE (runMessageLoopUntil ([&] { return segmentCount (rig.server) >= before + 5; }, 20000)) << segmentCount (rig.server);
    EXPECT_TRUE (renderedAll (*soprano, 3));
    EXPECT_TRUE (renderedAll (*alto, 2));
}
