// The stave binding and the score watchers of one instance, driven on the message thread: the
// handshake id is set as the audio callback would set it, the watchers tick on a test clock and
// the interchange folder is a real folder under a temporary HOME.
#include "plugin/PluginProcessor.h"
#include "tests/audio/AudioRig.h"
#include "render/RenderServerEndpoint.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ProcessorTestAccess.h"
#include "tests/support/TempHome.h"
#include "tests/support/RenderServerPort.h"

#include <gtest/gtest.h>
#include <memory>

using A = SorvelProcessorTestAccess;
using sorvel::test::CapturingLogger;
using sorvel::test::closedPort;
using sorvel::test::TempHome;
using sorvel::test::utf8;

namespace
{
// Builds one track file with a single note from 0.0 to firstNoteEnd at pitch 67 and no events.
// extraMembers is inserted after track_name exactly as written, so callers pass a whole member
// with its trailing comma and newline, such as a mute_state line. firstNoteEnd is printed with two
// decimals, so 1.5 becomes 1.50, and 1.0 and 1.5 give different content.
juce::String trackJson (const juce::String& id, const juce::String& name, double firstNoteEnd = 1.0,
                        const juce::String& extraMembers = {})
{
    return "{\n  \"track_id\": \"" + id + "\",\n  \"track_name\": \"" + name + "\",\n" + extraMembers
           + "  \"notes\": [ {\"start_time\": 0.0, \"end_time\": " + juce::String (firstNoteEnd, 2)
           + ", \"pitch\": 67, \"lyric\": \"la\"} ],\n  \"events\": []\n}\n";
}

// Creates the parent folder first, so a file can go into an interchange or score folder that does
// not exist yet; replaceWithText overwrites any earlier content.
void write (const juce::File& f, const juce::String& text)
{
    ASSERT_TRUE (f.getParentDirectory().createDirectory());
    ASSERT_TRUE (f.replaceWithText (text));
}

// Time source for the watchers and the binding. It moves only when a test adds to now, so poll
// intervals and settling times are crossed exactly.
struct ManualClock
{
    juce::uint32 now = 1000;
    // The lambda captures this, so the clock must outlive every watcher given it. In the fixture
    // the processor is declared after the clock and is reset first in TearDown.
    std::function<juce::uint32()> fn() { return [this] { return now; }; }
};

// Each test gets its own temporary home, a closed render server port and a processor made by
// create. home is declared first, so its folders outlive the processor that reads them.
class Binding : public ::testing::Test
{
protected:
    void SetUp() override { sorvel::setRenderServerPortForTesting (closedPort()); }

    // The processor is destroyed before the port goes back to 0.
    void TearDown() override
    {
        processor.reset();
        sorvel::setRenderServerPortForTesting (0);
    }

    // Interchange folder that the Dorico and other-host processors scan for track files, under the
    // temporary home.
    juce::File doricoFolder() const { return home.file ("Library/Caches/Sorvel/Dorico"); }
    // Per-score folder for Sibelius. The processor finds it only through the sidecar that
    // pointSidecarAt writes.
    juce::File scoreFolder (const juce::String& guid) const { return home.file ("Scores/PlaybackData/" + guid); }

    // Makes the score folder and rewrites the sidecar so that its activeScore.dataPath names it.
    // Calling it again moves the active score, which the active-score watcher sees on later polls.
    void pointSidecarAt (const juce::String& guid)
    {
        const auto folder = scoreFolder (guid);
        ASSERT_TRUE (folder.createDirectory());
        write (SorvelDataTransfer::getSibeliusSidecarFile(),
               "{\"activeScore\": {\"dataPath\": \"" + folder.getFullPathName() + "\"}}");
    }

    // Watchers a host lacks are null and skipped; hostOther has no mute or active-score watcher.
    // logs is replaced after the processor is made, so each case counts from a fresh logger.
    void create (SorvelAudioProcessor::HostKind kind)
    {
        processor = SorvelAudioProcessor::createForTesting (kind);
        for (auto* w : { A::trackFileWatcher (*processor), A::muteWatcher (*processor), A::activeScoreWatcher (*processor) })
            if (w != nullptr)
                w->setClockForTesting (clock.fn());
        A::setBindingClock (*processor, clock.fn());
        logs = std::make_unique<CapturingLogger>();
    }

    void handshake (int id)
    {
        A::setHandshakeId (*processor, id);
        // Called directly on the test thread, so the bind has run when handshake returns and its
        // effects can be checked at once.
        processor->handleAsyncUpdate();
    }

    // Two polls far enough apart that the watcher hashes again and its settling time has passed.
    void settle (ChangeWatcher* w)
    {
        ASSERT_NE (nullptr, w);
        for (int i = 0; i < 2; ++i)
        {
            // Starting from 1000, the two polls land at 32000 and 63000. Each jump is longer than
            // the 500 and 2000 ms poll intervals these tests check.
            clock.now += 31000;
            w->tickForTesting();
        }
    }

    // Returns a reference, so tests can also set or clear the bound track name directly before
    // re-pointing the watchers.
    juce::String& track() { return A::trackName (*processor); }
    int count (const juce::String& fragment) const { return logs->countContaining (fragment); }

    TempHome home;
    ManualClock clock;
    std::unique_ptr<SorvelAudioProcessor> processor;
    std::unique_ptr<CapturingLogger> logs;
};
} // namespace

TEST_F (Binding, BindsByTheHostsPrefixedIdOnceAndNeverByZero)
{
    struct Case { SorvelAudioProcessor::HostKind kind; const char* ownPrefix; const char* otherPrefix; };
    for (const auto& c : { Case { SorvelAudioProcessor::hostDorico, "dorico", "sibelius" },
                           Case { SorvelAudioProcessor::hostSibelius, "sibelius", "dorico" } })
    {
        SCOPED_TRACE (c.ownPrefix);
        const bool sibelius = c.kind == SorvelAudioProcessor::hostSibelius;
        if (sibelius)
            pointSidecarAt ("score-a");
        // Dorico reads its fixed interchange folder, Sibelius the score folder named by the
        // sidecar.
        const auto folder = sibelius ? scoreFolder ("score-a") : doricoFolder();
        // Both files carry the number 389. Only the one with this host's prefix may match.
        write (folder.getChildFile ("Alto.json"), trackJson (juce::String (c.otherPrefix) + ":389", "Alto"));
        write (folder.getChildFile ("Soprano.json"), trackJson (juce::String (c.ownPrefix) + ":389", "Soprano"));
        create (c.kind);

        // Id 0 is ignored before anything is logged or bound.
        handshake (0);
        EXPECT_EQ (0, count ("[Handshake]"));
        EXPECT_TRUE (track().isEmpty());

        handshake (389);
        EXPECT_EQ (juce::String ("Soprano"), track());
        EXPECT_EQ (389, A::boundHandshakeId (*processor).load());
        EXPECT_EQ (1, logs->count ("[Handshake] CC assembled: id=389"));
        EXPECT_EQ (1, logs->count ("[Handshake] tryBind: id=389 desiredId=" + juce::String (c.ownPrefix)
                                   + ":389 currentTrack="));
        EXPECT_EQ (1, logs->count ("[Handshake] Matched track: 'Soprano' nameChanged=yes"));
        // Soprano is the second entry in the logged listing of the folder's files.
        EXPECT_EQ (1, logs->count ("  [1] name='Soprano' id='" + juce::String (c.ownPrefix) + ":389'"));
        // Only Sibelius starts the revalidation timer after a bind.
        EXPECT_EQ (sibelius, A::bindRevalidateTimer (*processor).isTimerRunning());

        // The same id again does nothing, so both counts stay at one.
        handshake (389);
        EXPECT_EQ (1, count ("[Handshake] CC assembled"));
        EXPECT_EQ (1, count ("[Handshake] tryBind"));

        // Each case tears down its processor, logger and folder, so the next host starts with no
        // earlier files or log lines.
        processor.reset();
        logs.reset();
        folder.deleteRecursively();
    }
}

TEST_F (Binding, UnmatchedIdIsLatchedUntilTheFolderChanges)
{
    write (doricoFolder().getChildFile ("Soprano.json"), trackJson ("dorico:1", "Soprano"));
    create (SorvelAudioProcessor::hostDorico);

    // Three handshakes with an id no file has give one tryBind and one unmatched line: the failure
    // is latched against a fingerprint of the interchange folder.
    for (int i = 0; i < 3; ++i)
        handshake (5);
    EXPECT_EQ (1, count ("[Handshake] No JSON with track_id matched: dorico:5 " + utf8 ("\xe2\x80\x94")
                         + " latched, no rescan until the interchange folder changes (fp="));
    EXPECT_EQ (1, count ("[Handshake] tryBind"));
    EXPECT_EQ (5, A::latchedHandshakeId (*processor));
    // -1 means nothing is bound; the latch still holds 5.
    EXPECT_EQ (-1, A::boundHandshakeId (*processor).load());

    // A file that still does not match relatches with the new fingerprint.
    write (doricoFolder().getChildFile ("Alto.json"), trackJson ("dorico:2", "Alto"));
    // The first handshake after the new file sees a changed fingerprint, retries, fails and logs
    // the second unmatched line. The second handshake finds the same fingerprint and stays quiet.
    handshake (5);
    handshake (5);
    EXPECT_EQ (1, count ("[BindLatch] Interchange changed since id=5 last failed"));
    EXPECT_EQ (2, count ("No JSON with track_id matched"));

    // Tenor carries dorico:5, so the next retry binds it and clears the latch to -1.
    write (doricoFolder().getChildFile ("Tenor.json"), trackJson ("dorico:5", "Tenor"));
    handshake (5);
    EXPECT_EQ (2, count ("[BindLatch] Interchange changed since id=5 last failed " + utf8 ("\xe2\x80\x94")
                         + " retrying bind"));
    EXPECT_EQ (juce::String ("Tenor"), track());
    EXPECT_EQ (5, A::boundHandshakeId (*processor).load());
    EXPECT_EQ (-1, A::latchedHandshakeId (*processor));
}

TEST_F (Binding, NewIdOfAnotherTrackKeepsOrAdoptsByHostFileAndScore)
{
    enum class Before { nothing, deleteBoundFile, switchScoreFolder };
    struct Case { const char* name; SorvelAudioProcessor::HostKind kind; Before before; const char* expected; bool rotated; };
    // Only Sibelius with the bound file still in the unchanged score keeps Soprano for the new id
    // and logs the rotation. Deleting that file, moving the sidecar to score-b, or a Dorico host
    // each adopt Alto.
    const Case cases[] = {
        { "sibelius, bound file present", SorvelAudioProcessor::hostSibelius, Before::nothing, "Soprano", true },
        { "sibelius, bound file deleted", SorvelAudioProcessor::hostSibelius, Before::deleteBoundFile, "Alto", false },
        { "sibelius, other score", SorvelAudioProcessor::hostSibelius, Before::switchScoreFolder, "Alto", false },
        { "dorico", SorvelAudioProcessor::hostDorico, Before::nothing, "Alto", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const bool sibelius = c.kind == SorvelAudioProcessor::hostSibelius;
        const juce::String prefix = sibelius ? "sibelius:" : "dorico:";
        // Both scores get the same two files. For Dorico both passes write the one interchange
        // folder.
        for (const auto* guid : { "score-a", "score-b" })
        {
            const auto folder = sibelius ? scoreFolder (guid) : doricoFolder();
            write (folder.getChildFile ("Soprano.json"), trackJson (prefix + "1", "Soprano"));
            write (folder.getChildFile ("Alto.json"), trackJson (prefix + "2", "Alto"));
        }
        if (sibelius)
            pointSidecarAt ("score-a");
        create (c.kind);

        handshake (1);
        ASSERT_EQ (juce::String ("Soprano"), track());

        if (c.before == Before::deleteBoundFile)
        {
            // Only the Sibelius case with deleteBoundFile reaches this, so the score-a path is
            // right.
            ASSERT_TRUE (scoreFolder ("score-a").getChildFile ("Soprano.json").deleteFile());
        }
        if (c.before == Before::switchScoreFolder)
            pointSidecarAt ("score-b");

        handshake (2);
        EXPECT_EQ (juce::String (c.expected), track());
        // Whichever track is kept, the new id is recorded as bound.
        EXPECT_EQ (2, A::boundHandshakeId (*processor).load());
        EXPECT_EQ (c.rotated ? 1 : 0,
                   logs->count ("[Handshake] id=2 maps to 'Alto' but keeping session-confirmed track 'Soprano' "
                                "(channel ids rotated)"));

        // Both Scores and the Dorico folder are removed, because the cases mix hosts.
        processor.reset();
        logs.reset();
        home.file ("Scores").deleteRecursively();
        doricoFolder().deleteRecursively();
    }
}

TEST_F (Binding, RevalidationAdoptsAMovedIdOnTheSecondTickWithinFortyTicks)
{
    pointSidecarAt ("score-a");
    const auto folder = scoreFolder ("score-a");
    write (folder.getChildFile ("Soprano.json"), trackJson ("sibelius:1", "Soprano"));
    create (SorvelAudioProcessor::hostSibelius);
    handshake (1);
    ASSERT_EQ (juce::String ("Soprano"), track());
    ASSERT_TRUE (A::bindRevalidateTimer (*processor).isTimerRunning());
    // The revalidation timer runs every 3000 ms; the test drives its ticks by hand.
    EXPECT_EQ (3000, A::bindRevalidateTimer (*processor).getTimerInterval());

    // The id names a second file while the bound one still exists: no rebind.
    write (folder.getChildFile ("Descant.json"), trackJson ("sibelius:1", "Descant"));
    ASSERT_TRUE (folder.getChildFile ("Soprano.json").deleteFile());
    write (folder.getChildFile ("Soprano.json"), trackJson ("sibelius:9", "Soprano"));
    // For three ticks the bound Soprano.json still exists, now with id 9, so Descant's claim on id
    // 1 is ignored.
    for (int i = 0; i < 3; ++i)
        A::bindRevalidateTick (*processor);
    EXPECT_EQ (juce::String ("Soprano"), track());

    // The bound file is gone and the id names Descant: adopted on the second tick that sees it.
    ASSERT_TRUE (folder.getChildFile ("Soprano.json").deleteFile());
    // Nothing changes on the first tick that sees the move.
    A::bindRevalidateTick (*processor);
    EXPECT_EQ (juce::String ("Soprano"), track());
    A::bindRevalidateTick (*processor);
    EXPECT_EQ (juce::String ("Descant"), track());
    EXPECT_EQ (1, logs->count ("[Handshake] Rebind: interchange JSON now maps id=sibelius:1 to 'Descant' (was 'Soprano')"));

    // The timer keeps running after a rebind and ends by itself after forty ticks.
    for (int i = 5; i < 40; ++i)
        A::bindRevalidateTick (*processor);
    // Ticks so far are 3 + 2 + 35 = 40, and the timer still runs; the 41st tick below stops it.
    EXPECT_TRUE (A::bindRevalidateTimer (*processor).isTimerRunning());
    A::bindRevalidateTick (*processor);
    EXPECT_FALSE (A::bindRevalidateTimer (*processor).isTimerRunning());

    // A later move is not seen once the ticks have run out.
    ASSERT_TRUE (folder.getChildFile ("Descant.json").deleteFile());
    write (folder.getChildFile ("Bass.json"), trackJson ("sibelius:1", "Bass"));
    A::bindRevalidateTick (*processor);
    A::bindRevalidateTick (*processor);
    EXPECT_EQ (juce::String ("Descant"), track());
}

TEST_F (Binding, TrackWatcherFiresForSungEditsOnlyFreezesWhileMutedAndDropsAudioOnDisappearance)
{
    const auto file = doricoFolder().getChildFile ("Soprano.json");
    write (file, trackJson ("dorico:1", "Soprano", 1.0));
    create (SorvelAudioProcessor::hostDorico);
    handshake (1);
    // The bind does not re-point the watcher; this call makes it watch the bound file.
    processor->updateFileWatchFromSelection();
    auto* w = A::trackFileWatcher (*processor);
    ASSERT_EQ (file, w->getWatchedFile());
    // Track-file polling runs every 2000 ms.
    EXPECT_EQ (2000, w->pollIntervalForTesting());
    const juce::String fired = "[Watcher] change detected; calling requestRender() for track=Soprano voice=";

    // Each step rewrites the file and settles. firedAfter is the running total of render requests,
    // and frozen says whether a new mute-freeze line appeared.
    struct Step { const char* name; juce::String text; int firedAfter; bool frozen; };
    // A rename alone does not fire, but a note change does. Mute and solo both freeze detection,
    // so the edit made while soloed fires only once the file is unmuted. A half_mute with content
    // equal to the last fired freezes again without firing.
    const Step steps[] = {
        { "stave renamed", trackJson ("dorico:1", "Soprano I", 1.0), 0, false },
        { "note edited", trackJson ("dorico:1", "Soprano I", 1.5), 1, false },
        { "muted", trackJson ("dorico:1", "Soprano I", 1.5, "  \"mute_state\": \"mute\",\n"), 1, true },
        { "edited while soloed", trackJson ("dorico:1", "Soprano I", 2.0, "  \"mute_state\": \"solo\",\n"), 1, true },
        { "unmuted after the edit", trackJson ("dorico:1", "Soprano I", 2.0), 2, false },
        { "mute state only, back to the fired content", trackJson ("dorico:1", "Soprano I", 2.0,
                                                                  "  \"mute_state\": \"half_mute\",\n"), 2, true },
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.name);
        // Counted before each write, so frozen compares only against lines logged before this
        // step.
        const int frozenBefore = count ("[MuteFreeze] Soprano.json is muted");
        write (file, s.text);
        settle (w);
        EXPECT_EQ (s.firedAfter, logs->count (fired));
        EXPECT_EQ (s.frozen, count ("[MuteFreeze] Soprano.json is muted " + utf8 ("\xe2\x80\x94")
                                    + " content-change detection suspended") > frozenBefore);
    }

    // Gone for less than 8000 ms: nothing; then the audio is dropped and the track kept.
    ASSERT_TRUE (file.deleteFile());
    // The first poll at +10 sees the file missing, and the timeout counts from there. At +7999
    // more it is still short; one more ms reaches 8000 and drops the audio.
    clock.now += 10;
    w->tickForTesting();
    clock.now += 7999;
    w->tickForTesting();
    EXPECT_EQ (0, count ("[Watcher] Selected JSON disappeared"));
    clock.now += 1;
    w->tickForTesting();
    EXPECT_EQ (1, logs->count ("[Watcher] Selected JSON disappeared; clearing audio for track=Soprano"));
    // The audio set is cleared, but the track name and the watched file stay.
    EXPECT_EQ (nullptr, A::activeSet (*processor).load());
    EXPECT_EQ (juce::String ("Soprano"), track());
    EXPECT_EQ (file, w->getWatchedFile());
}

TEST_F (Binding, MuteStateSetsTheGainTargetOnRepointAndOnChange)
{
    pointSidecarAt ("score-a");
    const auto file = scoreFolder ("score-a").getChildFile ("Soprano.json");
    write (file, trackJson ("sibelius:1", "Soprano", 1.0, "  \"mute_state\": \"Half_Mute\",\n"));
    create (SorvelAudioProcessor::hostSibelius);
    auto* w = A::muteWatcher (*processor);
    // The mute watcher polls every 500 ms.
    EXPECT_EQ (500, w->pollIntervalForTesting());

    handshake (1);
    EXPECT_FLOAT_EQ (1.0f, A::muteGainTarget (*processor).load()); // the bind itself does not re-point
    // Re-pointing reads the mute state at once: Half_Mute gives 0.3162.
    processor->updateFileWatchFromSelection();
    EXPECT_EQ (file, w->getWatchedFile());
    EXPECT_FLOAT_EQ (0.3162f, A::muteGainTarget (*processor).load());

    struct Case { const char* member; float gain; const char* logged; };
    // Values are compared without case. solo, a missing member and an object value all give full
    // gain. Every write changes the content, and each logs a gain line even when the gain stays at
    // 1, as in the last two cases.
    const Case cases[] = {
        { "  \"mute_state\": \"MUTE\",\n", 0.0f, "[MuteWatcher] gain=0" },
        { "  \"mute_state\": \"Half_Mute\",\n", 0.3162f, "[MuteWatcher] gain=0.3162" },
        { "  \"mute_state\": \"solo\",\n", 1.0f, "[MuteWatcher] gain=1" },
        { "  \"mute_state\": \"mute\",\n", 0.0f, "[MuteWatcher] gain=0" },
        { "", 1.0f, "[MuteWatcher] gain=1" },
        { "  \"mute_state\": {\"mute\": false, \"half_mute\": false},\n", 1.0f, "[MuteWatcher] gain=1" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.member);
        const int before = logs->count (c.logged);
        write (file, trackJson ("sibelius:1", "Soprano", 1.0, c.member));
        clock.now += 31000;
        w->tickForTesting(); // no settling time: one poll reports it
        EXPECT_FLOAT_EQ (c.gain, A::muteGainTarget (*processor).load());
        EXPECT_EQ (before + 1, logs->count (c.logged));
    }

    // The same content polled again reports nothing new.
    const auto lines = logs->countContaining ("[MuteWatcher]");
    settle (w);
    EXPECT_EQ (lines, logs->countContaining ("[MuteWatcher]"));

    // An unparseable file keeps the gain; unbinding resets it.
    write (file, trackJson ("sibelius:1", "Soprano", 1.0, "  \"mute_state\": \"mute\",\n"));
    // This tick runs at the previous tick's clock, yet it reports the write, and the gain is 0
    // before the clock moves on.
    w->tickForTesting();
    clock.now += 31000;
    ASSERT_FLOAT_EQ (0.0f, A::muteGainTarget (*processor).load());
    write (file, "{ not json");
    // The malformed file is polled twice and the gain stays at 0.
    settle (w);
    EXPECT_FLOAT_EQ (0.0f, A::muteGainTarget (*processor).load());
    // Clearing the track name and re-pointing unwatches the file and puts the gain back to 1.
    track() = {};
    processor->updateFileWatchFromSelection();
    EXPECT_FLOAT_EQ (1.0f, A::muteGainTarget (*processor).load());
    EXPECT_EQ (juce::File(), w->getWatchedFile());
}

TEST_F (Binding, FlickerGuardConfirmsOnlyAStableScore)
{
    // Three score folders for the sidecar to move between.
    for (const auto* guid : { "score-a", "score-b", "score-c" })
        ASSERT_TRUE (scoreFolder (guid).createDirectory());
    const auto path = [this] (const char* guid) { return scoreFolder (guid).getFullPathName(); };
    const juce::String switched = "[Processor] Sibelius active score changed";

    pointSidecarAt ("score-a");
    create (SorvelAudioProcessor::hostSibelius);
    auto* w = A::activeScoreWatcher (*processor);
    auto& guard = A::flickerGuardTimer (*processor);
    // Created with the sidecar already at A, the processor binds A without going through the
    // guard.
    ASSERT_EQ (path ("score-a"), A::boundScorePath (*processor));

    // A, B, back to A within the guard time: one "reverted" line with the elapsed time, no switch.
    pointSidecarAt ("score-b");
    settle (w);
    EXPECT_EQ (1, logs->count ("[FlickerGuard] Sidecar path change observed: '" + path ("score-a") + "' -> '"
                               + path ("score-b") + "' " + utf8 ("\xe2\x80\x94") + " confirming in 6000 ms"));
    EXPECT_TRUE (guard.isTimerRunning());
    EXPECT_EQ (6000, guard.getTimerInterval());
    // The clock runs 31000 + 1500 ms past the settle tick that observed B, so the reversal is
    // reported after 32500 ms, on the second of these polls.
    pointSidecarAt ("score-a");
    clock.now += 31000;
    w->tickForTesting();
    clock.now += 1500;
    w->tickForTesting();
    EXPECT_EQ (1, logs->count ("[FlickerGuard] Sidecar reverted to bound path after 32500 ms "
                               + utf8 ("\xe2\x80\x94") + " transient flicker ignored (was heading to '"
                               + path ("score-b") + "')"));
    EXPECT_FALSE (guard.isTimerRunning());
    EXPECT_EQ (0, count (switched));
    EXPECT_EQ (path ("score-a"), A::boundScorePath (*processor));

    // A to B, then C before the confirmation: the guard restarts for C and confirms C.
    pointSidecarAt ("score-b");
    settle (w);
    pointSidecarAt ("score-c");
    settle (w);
    // Observing C replaced the pending B and restarted the guard, with one line pointing at C.
    EXPECT_EQ (path ("score-c"), A::pendingScorePath (*processor));
    EXPECT_EQ (1, count ("-> '" + path ("score-c") + "'"));
    // The guard's tick is driven by hand; it confirms C and performs the switch.
    A::flickerGuardTick (*processor);
    EXPECT_EQ (1, logs->count ("[FlickerGuard] Score switch confirmed after 6000 ms: '" + path ("score-c") + "'"));
    EXPECT_EQ (1, count (switched + " " + utf8 ("\xe2\x80\x94") + " clearing audio and scheduling render (path='"
                         + path ("score-c") + "')"));
    EXPECT_EQ (path ("score-c"), A::boundScorePath (*processor));
    EXPECT_FALSE (guard.isTimerRunning());

    // The sidecar moves on before the guard fires without the watcher having seen it: re-evaluated.
    pointSidecarAt ("score-a");
    settle (w);
    pointSidecarAt ("score-b");
    // When the guard fires, the sidecar is at B, which the watcher has not seen. The tick rereads
    // it, finds B instead of the pending A and restarts for B.
    A::flickerGuardTick (*processor);
    EXPECT_EQ (1, count ("[FlickerGuard] Pending switch to '" + path ("score-a") + "' not confirmed (sidecar now '"
                         + path ("score-b") + "') " + utf8 ("\xe2\x80\x94") + " re-evaluating"));
    EXPECT_EQ (path ("score-b"), A::pendingScorePath (*processor));
    EXPECT_TRUE (guard.isTimerRunning());

    // No active score holds the pending switch.
    write (SorvelDataTransfer::getSibeliusSidecarFile(), "{\"activeScore\": null, \"other\": 1}");
    // Called directly, the observation finds no activeScore. The pending B stays and no switch is
    // made, so the switched line remains at one.
    processor->onSidecarPathChangeObserved();
    EXPECT_EQ (1, count ("[FlickerGuard] Sidecar has no active score"));
    EXPECT_EQ (path ("score-b"), A::pendingScorePath (*processor));
    EXPECT_EQ (1, count (switched));
}

TEST_F (Binding, FirstActiveScoreSwitchesAtOnceWithoutABoundPath)
{
    // No sidecar exists at creation, so no score is bound.
    create (SorvelAudioProcessor::hostSibelius);
    ASSERT_TRUE (A::boundScorePath (*processor).isEmpty());
    pointSidecarAt ("score-a");
    settle (A::activeScoreWatcher (*processor));
    const auto path = scoreFolder ("score-a").getFullPathName();
    // The first active score is bound directly, with no guard delay.
    EXPECT_EQ (1, logs->count ("[FlickerGuard] Initial active score: " + path));
    EXPECT_EQ (path, A::boundScorePath (*processor));
    EXPECT_FALSE (A::flickerGuardTimer (*processor).isTimerRunning());
    EXPECT_EQ (1, count ("[Processor] Sibelius active score changed"));
}

TEST_F (Binding, ScoreSwitchRebindsTheSameIdInTheNewScore)
{
    write (scoreFolder ("score-a").getChildFile ("Soprano.json"), trackJson ("sibelius:7", "Soprano"));
    write (scoreFolder ("score-b").getChildFile ("Bass.json"), trackJson ("sibelius:7", "Bass"));
    pointSidecarAt ("score-a");
    create (SorvelAudioProcessor::hostSibelius);
    handshake (7);
    processor->updateFileWatchFromSelection();
    ASSERT_EQ (juce::String ("Soprano"), track());

    // Settling observes B, and the hand-driven guard tick confirms it.
    pointSidecarAt ("score-b");
    settle (A::activeScoreWatcher (*processor));
    A::flickerGuardTick (*processor);
    ASSERT_EQ (scoreFolder ("score-b").getFullPathName(), A::boundScorePath (*processor));
    // The score switch drops the bound id.
    EXPECT_EQ (-1, A::boundHandshakeId (*processor).load());
    // Soprano is not in the new score: nothing is watched until the stave is bound again.
    EXPECT_EQ (juce::File(), A::trackFileWatcher (*processor)->getWatchedFile());

    // The same id, as the auto-render thread dispatches it again.
    processor->tryBindTrackFromHandshake();
    EXPECT_EQ (juce::String ("Bass"), track());
    EXPECT_EQ (7, A::boundHandshakeId (*processor).load());
    processor->updateFileWatchFromSelection();
    EXPECT_EQ (scoreFolder ("score-b").getChildFile ("Bass.json"), A::trackFileWatcher (*processor)->getWatchedFile());
}

TEST_F (Binding, NamesDifferingOnlyInCaseResolveToOneFileWhateverTheirCreationOrder)
{
    for (const bool upperFirst : { true, false })
    {
        SCOPED_TRACE (upperFirst ? "Alto created first" : "alto created first");
        const auto upper = doricoFolder().getChildFile ("Alto.json");
        const auto lower = doricoFolder().getChildFile ("alto.json");
        // Both spellings and both ids go in one folder, written in either order; alto.json always
        // holds dorico:2.
        write (upperFirst ? upper : lower, trackJson (upperFirst ? "dorico:1" : "dorico:2", "x"));
        write (upperFirst ? lower : upper, trackJson (upperFirst ? "dorico:2" : "dorico:1", "x"));
        create (SorvelAudioProcessor::hostDorico);

        // Id 2 binds alto.json, and the track takes its file name, not the x in track_name.
        handshake (2);
        EXPECT_EQ (juce::String ("alto"), track());
        // The listing puts Alto.json first in both creation orders.
        EXPECT_EQ (1, logs->count ("  [0] name='Alto' id='dorico:1'"));
        // The name check ignores case.
        EXPECT_TRUE (processor->interchangeHasTrackNamed ("ALTO"));

        // Every look-up by name answers with the first in list order, scan after scan.
        for (int i = 0; i < 3; ++i)
        {
            // With the track named alto, the case-blind look-up still picks Alto.json, the first
            // listed, on every scan.
            processor->updateFileWatchFromSelection();
            EXPECT_EQ (upper, A::trackFileWatcher (*processor)->getWatchedFile());
        }
        track() = "Alto";
        processor->updateFileWatchFromSelection();
        EXPECT_EQ (upper, A::trackFileWatcher (*processor)->getWatchedFile());

        processor.reset();
        logs.reset();
        doricoFolder().deleteRecursively();
    }
}

TEST_F (Binding, OtherHostsWatchNothing)
{
    write (doricoFolder().getChildFile ("Soprano.json"), trackJson ("dorico:1", "Soprano"));
    create (SorvelAudioProcessor::hostOther);
    EXPECT_EQ (nullptr, A::muteWatcher (*processor));
    EXPECT_EQ (nullptr, A::activeScoreWatcher (*processor));
    handshake (1);
    EXPECT_EQ (juce::String ("Soprano"), track()); // binds like Dorico
    processor->updateFileWatchFromSelection();
    // The track watcher exists but is never pointed at a file for other hosts.
    EXPECT_EQ (juce::File(), A::trackFileWatcher (*processor)->getWatchedFile());
}

// Publishes four seconds of a steady 0.25 and plays into it: the level the output settles at.
float playSteadyLevel (sorvel::test::AudioRig& rig)
{
    // Four seconds at 44.1 kHz: 176400 samples.
    constexpr int length = 44100 * 4;
    rig.publish (sorvel::test::makeSet ({ { 0.0, 44100.0, sorvel::test::slotAudio (1, length, [] (int, int) { return 0.25f; }) } }));
    rig.at (0, true);
    // Twenty blocks run first, and the level is read at sample 100 of the twenty-first.
    for (int i = 0; i < 20; ++i)
        rig.run();
    return std::abs (rig.run().getSample (0, 100));
}

// From the track file to the output: the mute state written by the host becomes the gain the
// audio callback reaches within 15 ms (662 samples at 44.1 kHz).
TEST (BindingToAudio, MuteStateInTheFileReachesTheOutputWithin15Ms)
{
    // The rig's processor lives under the rig's own temporary home.
    sorvel::test::AudioRig rig (SorvelAudioProcessor::hostSibelius);
    const auto folder = rig.home.file ("Scores/PlaybackData/score-a");
    ASSERT_TRUE (folder.createDirectory());
    write (SorvelDataTransfer::getSibeliusSidecarFile(),
           "{\"activeScore\": {\"dataPath\": \"" + folder.getFullPathName() + "\"}}");
    const auto file = folder.getChildFile ("Soprano.json");
    write (file, trackJson ("sibelius:1", "Soprano"));

    auto& p = rig.p();
    ManualClock clock;
    // Only the mute watcher gets the test clock, and only it is ticked here.
    A::muteWatcher (p)->setClockForTesting (clock.fn());
    A::setHandshakeId (p, 1);
    // The same bind as the fixture's handshake, on the rig's processor.
    p.handleAsyncUpdate();
    p.updateFileWatchFromSelection();
    ASSERT_EQ (file, A::muteWatcher (p)->getWatchedFile());

    const float level = playSteadyLevel (rig);
    ASSERT_GT (level, 0.1f);

    struct Case { const char* member; float gain; };
    // Each case differs from the one before, so one tick reports every write.
    for (const auto& c : { Case { "  \"mute_state\": \"MUTE\",\n", 0.0f }, Case { "", 1.0f },
                           Case { "  \"mute_state\": \"Half_Mute\",\n", 0.3162f } })
    {
        SCOPED_TRACE (c.member);
        write (file, trackJson ("sibelius:1", "Soprano", 1.0, c.member));
        clock.now += 31000;
        A::muteWatcher (p)->tickForTesting();

        // sample counts across all four blocks. The first 662 samples after the tick are skipped
        // wherever block edges fall, since 0.015 times 44100 is 661.5.
        int sample = 0;
        float worst = 0.0f;
        for (int b = 0; b < 4; ++b)
        {
            const auto& out = rig.run();
            for (int i = 0; i < out.getNumSamples(); ++i, ++sample)
                if (sample >= 662)
                    worst = juce::jmax (worst, std::abs (std::abs (out.getSample (0, i)) - level * c.gain));
        }
        EXPECT_LT (worst, 1.0e-3f);
    }
}

// A bound track file, then the export configuration, replaced by 50,000 '[': each watcher
// refuses the file with one log line, nothing fires, and the instance goes on playing.
TEST (BindingToAudio, DeeplyNestedFilesAreRefusedAndTheAudioKept)
{
    sorvel::test::AudioRig rig (SorvelAudioProcessor::hostSibelius);
    const auto folder = rig.home.file ("Scores/PlaybackData/score-a");
    ASSERT_TRUE (folder.createDirectory());
    const auto sidecar = SorvelDataTransfer::getSibeliusSidecarFile();
    write (sidecar, "{\"activeScore\": {\"dataPath\": \"" + folder.getFullPathName() + "\"}}");
    const auto file = folder.getChildFile ("Soprano.json");
    write (file, trackJson ("sibelius:1", "Soprano"));

    auto& p = rig.p();
    ManualClock clock;
    // All three watchers share one clock. Each poll runs three rounds, moving the clock 31000 ms
    // and ticking every watcher in each round.
    const auto watchers = { A::trackFileWatcher (p), A::muteWatcher (p), A::activeScoreWatcher (p) };
    for (auto* w : watchers)
        w->setClockForTesting (clock.fn());
    A::setHandshakeId (p, 1);
    p.handleAsyncUpdate();
    p.updateFileWatchFromSelection();
    ASSERT_EQ (file, A::trackFileWatcher (p)->getWatchedFile());
    const auto poll = [&]
    {
        for (int i = 0; i < 3; ++i)
        {
            clock.now += 31000;
            for (auto* w : watchers)
                w->tickForTesting();
        }
    };
    poll(); // each watcher takes in its file as it is

    const float level = playSteadyLevel (rig);
    ASSERT_GT (level, 0.1f);
    // Kept to check that the same audio set object is still active at the end.
    auto* set = A::activeSet (p).load();

    // Made after setup, so only lines from the deep files are counted.
    CapturingLogger logs;
    // The track file first, then the sidecar; the track file stays deep while the sidecar is
    // tested.
    for (const auto& deep : { file, sidecar })
    {
        SCOPED_TRACE (deep.getFullPathName());
        write (deep, juce::String::repeatedString ("[", 50000));
        poll();
        // The refusal names a depth limit of 256, far below the 50000 levels written.
        EXPECT_EQ (1, logs.countContaining ("[Watcher] " + deep.getFullPathName() + " not read: JSON nested deeper than 256"));
    }

    EXPECT_EQ (0, logs.countContaining ("[Watcher] change detected"));
    EXPECT_EQ (0, logs.countContaining ("[MuteWatcher]"));
    // The track name, the audio set pointer and the gain target all keep their values from before
    // the deep files.
    EXPECT_EQ (juce::String ("Soprano"), A::trackName (p));
    EXPECT_EQ (set, A::activeSet (p).load());
    EXPECT_FLOAT_EQ (1.0f, A::muteGainTarget (p).load());
    EXPECT_NEAR (level, std::abs (rig.run().getSample (0, 100)), 1.0e-4f);
}
