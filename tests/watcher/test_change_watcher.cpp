/*
 * Tests ChangeWatcher with a fake clock, driving it one tick at a time. The fixture swaps in a
 * logger that records every line and sets the watcher's clock to return `now`. It also installs a
 * hasher whose signature is simply the file's text, with an empty signature for text starting with
 * '?', and counts onChange and onDisappear calls. Tests pin file times with utimensat so that
 * modification time and size change only when a test wants them to. tickAt() advances the clock
 * and runs one poll. Assertions then check the log lines and counters for debounce, storm,
 * disappearance, periodic recomputation and counter-wrap behaviour.
 */
#include <gtest/gtest.h>
#include "interchange/ChangeWatcher.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempHome.h"
#include <juce_cryptography/juce_cryptography.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace
{
class CapturingLogger : public juce::Logger
{
public:
    juce::StringArray lines;
    void logMessage (const juce::String& message) override { lines.add (message); }
};

// The fixed start of the suppression line, built from UTF-8 because it holds an em dash; the
// watched file's name follows it.
const juce::String kSuppressed = juce::String::fromUTF8 (
    "[ChangeWatcher] Debounce elapsed but content settled back to last-fired state \xe2\x80\x94 "
    "transient flip suppressed for ");

// A fixed base time: write() sets the access time to kBaseSec and the modification time to
// kBaseSec plus secOffset, so two writes with the same offset and nsec give the same mtime.
constexpr time_t kBaseSec = 1700000000;

class ChangeWatcherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previousLogger = juce::Logger::getCurrentLogger();
        juce::Logger::setCurrentLogger (&logger);
    }

    // The watcher is destroyed before the logger is restored, so that the line it logs on
    // destruction still reaches the capturing logger.
    void TearDown() override
    {
        watcher.reset();
        juce::Logger::setCurrentLogger (previousLogger);
    }

    // Writes text and pins the modification time, so that time and size are under the test's control.
    static void write (const juce::File& f, const juce::String& text, int secOffset, long nsec = 0)
    {
        ASSERT_TRUE (f.replaceWithText (text, false, false, nullptr));
        // utimensat takes the access time first and the modification time second; nsec lets a test
        // choose the millisecond within the second.
        struct timespec times[2] = { { kBaseSec, 0 }, { kBaseSec + secOffset, nsec } };
        ASSERT_EQ (0, ::utimensat (AT_FDCWD, f.getFullPathName().toRawUTF8(), times, 0));
    }

    // The file's text is its signature; text starting with '?' stands for an unparseable file.
    ChangeWatcher& makeFileWatcher (const juce::File& f)
    {
        watcher = std::make_unique<ChangeWatcher>();
        // The watcher reads its clock only through this lambda, so time stands still between
        // tickAt calls.
        watcher->setClockForTesting ([this] { return now; });
        watcher->contentHasher = [this] (const juce::File& file)
        {
            ++hashes;
            auto text = file.loadFileAsString();
            // Counting calls shows when the watcher really reads content and when it relies on
            // time and size alone.
            return text.startsWith ("?") ? juce::String() : text;
        };
        watcher->onChange = [this] { ++changes; };
        watcher->onDisappear = [this] { ++disappears; };
        watcher->setFileToWatch (f);
        return *watcher;
    }

    ChangeWatcher& makeDirWatcher (const juce::File& dir, const juce::String& wildcard)
    {
        watcher = std::make_unique<ChangeWatcher>();
        watcher->setClockForTesting ([this] { return now; });
        watcher->onChange = [this] { ++changes; };
        watcher->setDirectoryToWatch (dir, wildcard);
        return *watcher;
    }

    void tickAt (juce::uint32 t)
    {
        now = t;
        // Runs one poll with the clock at t, so time is set before the tick and never advances
        // during it.
        watcher->tickForTesting();
    }

    int count (const juce::String& line) const
    {
        int n = 0;
        for (auto& l : logger.lines)
            n += l == line ? 1 : 0;
        return n;
    }

    int countStarting (const juce::String& prefix) const
    {
        int n = 0;
        for (auto& l : logger.lines)
            n += l.startsWith (prefix) ? 1 : 0;
        return n;
    }

    CapturingLogger logger;
    juce::Logger* previousLogger = nullptr;
    sorvel::test::TempDir tmp;
    std::unique_ptr<ChangeWatcher> watcher;
    juce::uint32 now = 5000;
    int hashes = 0, changes = 0, disappears = 0;
};
} // namespace

TEST_F (ChangeWatcherTest, SettledChangeFiresOnceAndFlipBackIsSuppressed)
{
    auto f = tmp.file ("a.json");
    write (f, "AAAAAAAAAA", 0);
    makeFileWatcher (f);
    // The log shows the first 8 characters of a signature, so ten A's appear as eight.
    EXPECT_EQ (1, count ("[ChangeWatcher] Watching: " + f.getFullPathName()));
    EXPECT_EQ (1, count ("[ChangeWatcher] Baseline hash: AAAAAAAA"));

    // A real change settles after the window and fires once.
    write (f, "BBBBBBBBBBB", 1);
    // A new size and mtime are seen at 10000, which starts the 1000 ms window; the change fires at
    // 11000 and not at 10999.
    tickAt (10000);
    EXPECT_EQ (1, count ("[ChangeWatcher] mtime changed for a.json"));
    EXPECT_EQ (1, count ("[ChangeWatcher] Content changed: a.json  AAAAAAAA -> BBBBBBBB"));
    tickAt (10999);
    EXPECT_EQ (0, changes);
    tickAt (11000);
    EXPECT_EQ (1, changes);
    EXPECT_EQ (1, count ("[ChangeWatcher] Debounce elapsed (window=1000 ms), firing onChange()"));
    tickAt (20000);
    EXPECT_EQ (1, changes);

    // Away and back to the reported content inside the window.
    write (f, "CC", 2);
    tickAt (21000);
    write (f, "BBBBBBBBBBB", 3);
    // The second change restarts the window, so the decision falls at 21500 + 1000 = 22500. By
    // then the content matches what was last reported, so the change is suppressed and changes
    // stays at 1.
    tickAt (21500);
    EXPECT_EQ (1, count ("[ChangeWatcher] Content changed: a.json  BBBBBBBB -> CC"));
    EXPECT_EQ (1, count ("[ChangeWatcher] Content changed: a.json  CC -> BBBBBBBB"));
    tickAt (22499);
    EXPECT_EQ (0, countStarting (kSuppressed));
    tickAt (22500);
    EXPECT_EQ (1, count (kSuppressed + "a.json"));
    EXPECT_EQ (1, changes);
}

TEST_F (ChangeWatcherTest, StormLengthensTheWindowAndEndsByItself)
{
    struct Case { int debounceMs; int expectedWindow; };
    for (auto c : { Case { 1000, 8000 }, Case { 12000, 12000 } })
    {
        SCOPED_TRACE (c.debounceMs);
        logger.lines.clear();
        changes = 0;
        auto f = tmp.file ("storm" + juce::String (c.debounceMs) + ".json");
        write (f, "v0", 0);
        auto& w = makeFileWatcher (f);
        // Three content changes 1000 ms apart switch storm mode on at the third. The window then
        // becomes 8000 ms when debounceMs is 1000 but stays 12000 when debounceMs is 12000, and it
        // counts from 102000.
        w.stormTracking = true;
        w.debounceMs = c.debounceMs;
        const auto name = f.getFileName();

        write (f, "v1", 1);
        tickAt (100000);
        write (f, "v22", 2);
        tickAt (101000);
        EXPECT_EQ (0, countStarting ("[ChangeWatcher] Storm mode "));
        write (f, "v333", 3);
        tickAt (102000);
        EXPECT_EQ (1, count ("[ChangeWatcher] Storm mode ON (3 content changes in last 30 s) for " + name));

        tickAt (102000 + (juce::uint32) c.expectedWindow - 1);
        EXPECT_EQ (0, changes);
        tickAt (102000 + (juce::uint32) c.expectedWindow);
        EXPECT_EQ (1, changes);
        EXPECT_EQ (1, count ("[ChangeWatcher] Debounce elapsed (window=" + juce::String (c.expectedWindow)
                             + " ms), firing onChange()"));

        // Exactly 30 s after the first change it still counts; just over, it drops out.
        tickAt (130000);
        EXPECT_EQ (0, countStarting ("[ChangeWatcher] Storm mode OFF"));
        tickAt (130001);
        EXPECT_EQ (1, count ("[ChangeWatcher] Storm mode OFF (2 content changes in last 30 s) for " + name));
    }
}

TEST_F (ChangeWatcherTest, ZeroDebounceFiresInTheTickThatSeesTheChange)
{
    auto f = tmp.file ("a.json");
    write (f, "one", 0);
    auto& w = makeFileWatcher (f);
    w.debounceMs = 0;
    // With a window of zero, the tick that logs the change also fires it.
    write (f, "two!", 1);
    tickAt (6000);
    EXPECT_EQ (1, count ("[ChangeWatcher] Content changed: a.json  one -> two!"));
    EXPECT_EQ (1, count ("[ChangeWatcher] Debounce elapsed (window=0 ms), firing onChange()"));
    EXPECT_EQ (1, changes);
}

TEST_F (ChangeWatcherTest, DeleteAndRecreateBetweenTicksIsOneChange)
{
    auto f = tmp.file ("a.json");
    write (f, "old", 0);
    makeFileWatcher (f);
    // The file is gone and back before any tick sees it missing, with a new size and mtime, so one
    // content change is logged and no disappearance is armed.
    ASSERT_TRUE (f.deleteFile());
    write (f, "newer", 5);
    tickAt (6000);
    tickAt (7000);
    EXPECT_EQ (0, countStarting ("[ChangeWatcher] File disappeared"));
    EXPECT_EQ (1, countStarting ("[ChangeWatcher] Content changed: "));
    EXPECT_EQ (1, changes);
    EXPECT_EQ (0, disappears);
}

TEST_F (ChangeWatcherTest, DisappearanceFiresAfterItsOwnWindowAndReturnCountsAsChange)
{
    auto f = tmp.file ("a.json");
    write (f, "content", 0);
    auto& w = makeFileWatcher (f);
    w.disappearDebounceMs = 8000;

    // A short absence is cancelled.
    ASSERT_TRUE (f.deleteFile());
    // The deletion is seen at 6000 and arms the 8000 ms disappear window; the file's return at
    // 7000 cancels it before it can fire.
    tickAt (6000);
    EXPECT_EQ (1, count ("[ChangeWatcher] File disappeared (arming debounce): " + f.getFullPathName()));
    write (f, "content", 0);
    tickAt (7000);
    EXPECT_EQ (1, count ("[ChangeWatcher] Pending disappear cancelled (file present again): a.json"));
    tickAt (20000);
    EXPECT_EQ (0, disappears);
    EXPECT_EQ (0, changes);

    // A long one is reported once. (The tick at 36000 is the periodic recomputation, so the
    // return below happens well inside the next 30 s.)
    tickAt (36000);
    ASSERT_TRUE (f.deleteFile());
    // Seen missing at 37000, so onDisappear fires at 37000 + 8000 = 45000 and not at 44999.
    tickAt (37000);
    tickAt (44999);
    EXPECT_EQ (0, disappears);
    tickAt (45000);
    tickAt (45500);
    EXPECT_EQ (1, disappears);
    EXPECT_EQ (1, count ("[ChangeWatcher] Disappear debounce elapsed (window=8000 ms), firing onDisappear() for a.json"));
    EXPECT_EQ (2, countStarting ("[ChangeWatcher] File disappeared"));

    // Back with the very same time and size: hashed on sight, then reported once settled.
    write (f, "content", 0);
    const int hashesBefore = hashes;
    tickAt (46000);
    EXPECT_EQ (hashesBefore + 1, hashes);
    EXPECT_EQ (1, count ("[ChangeWatcher] Content changed: a.json  <none> -> content"));
    tickAt (47000);
    EXPECT_EQ (1, changes);
}

TEST_F (ChangeWatcherTest, MissingFileNeverSeenArmsNothingAndIsHashedWhenItAppears)
{
    // Re-pointed from a file whose time and size the new one will share.
    auto previous = tmp.file ("previous.json");
    write (previous, "first", 0);
    auto& w = makeFileWatcher (previous);
    auto f = tmp.file ("later.json");
    // The watcher is re-pointed at a file that does not exist yet. Only one baseline line appears
    // and hashes stays at 1, so the missing file was never hashed; no disappearance is armed for a
    // file the watcher never saw.
    w.setFileToWatch (f);
    w.disappearDebounceMs = 0;
    EXPECT_EQ (1, count ("[ChangeWatcher] Watching: " + f.getFullPathName()));
    EXPECT_EQ (1, countStarting ("[ChangeWatcher] Baseline hash"));
    // Ticks at 6000, 26000, 46000, 66000 and 86000.
    for (juce::uint32 t = 6000; t < 100000; t += 20000)
        tickAt (t);
    EXPECT_EQ (0, countStarting ("[ChangeWatcher] File disappeared"));
    EXPECT_EQ (0, disappears);
    EXPECT_EQ (1, hashes);

    // Same text, time and size as the earlier file, so only the first sighting of the file, not a
    // difference in time or size, can cause the hash at 110000.
    write (f, "first", 0);
    tickAt (100000 + 10000);
    EXPECT_EQ (2, hashes);
    EXPECT_EQ (1, count ("[ChangeWatcher] Content changed: later.json  <none> -> first"));
    tickAt (111000);
    EXPECT_EQ (1, changes);
}

TEST_F (ChangeWatcherTest, IdenticalRewriteWithNewTimeIsNoChange)
{
    auto f = tmp.file ("a.json");
    write (f, "same", 0);
    makeFileWatcher (f);
    // A new mtime with the same content: the watcher hashes, finds the same signature, and reports
    // nothing.
    write (f, "same", 7);
    tickAt (6000);
    tickAt (9000);
    EXPECT_EQ (1, count ("[ChangeWatcher] mtime changed for a.json"));
    EXPECT_EQ (0, countStarting ("[ChangeWatcher] Content changed"));
    EXPECT_EQ (0, changes);
}

TEST_F (ChangeWatcherTest, SameMillisecondSameSizeRewriteIsFoundByTheRecomputation)
{
    auto f = tmp.file ("a.json");
    // Both writes fall in millisecond 500 of the same second and have the same size. No tick can
    // tell them apart until the periodic rehash 30000 ms after the baseline at 5000, that is at
    // 35000.
    write (f, "aaaa", 0, 500100000);
    makeFileWatcher (f); // hashed at 5000
    write (f, "bbbb", 0, 500900000);
    tickAt (6000);
    tickAt (34999);
    EXPECT_EQ (0, countStarting ("[ChangeWatcher] Content changed"));
    EXPECT_EQ (0, countStarting ("[ChangeWatcher] mtime changed"));
    tickAt (35000);
    EXPECT_EQ (1, count ("[ChangeWatcher] Content changed: a.json  aaaa -> bbbb"));
    tickAt (36000);
    EXPECT_EQ (1, changes);

    // A different millisecond of the same second is a new time, noticed at once.
    write (f, "cccc", 0, 501000000);
    tickAt (37000);
    EXPECT_EQ (1, count ("[ChangeWatcher] mtime changed for a.json"));
    EXPECT_EQ (1, count ("[ChangeWatcher] Content changed: a.json  bbbb -> cccc"));
}

TEST_F (ChangeWatcherTest, UnavailableSignatureIsLoggedOncePerOutageAndKeepsTheLastOne)
{
    auto f = tmp.file ("a.json");
    write (f, "good", 0);
    makeFileWatcher (f);
    const auto line = "[ChangeWatcher] Signature unavailable (unparseable or suppressed): " + f.getFullPathName();

    // The '?' text makes the hasher return an empty signature. The outage is logged once across
    // both unreadable writes, and the last good signature "good" is kept.
    write (f, "?half", 1);
    tickAt (6000);
    write (f, "?halfway", 2);
    tickAt (7000);
    EXPECT_EQ (1, count (line));
    // The file goes back to the content it had before the outage, so it matches the kept signature
    // and no change fires.
    write (f, "good", 3);
    tickAt (8000);
    tickAt (20000);
    EXPECT_EQ (0, countStarting ("[ChangeWatcher] Content changed"));
    EXPECT_EQ (0, changes);

    // A new outage after a good reading logs the line again.
    write (f, "?again", 4);
    tickAt (21000);
    EXPECT_EQ (2, count (line));
}

TEST_F (ChangeWatcherTest, DirectoryModeWatchesMatchingVisibleFileNames)
{
    auto dir = tmp.file ("tracks");
    ASSERT_TRUE (dir.createDirectory());
    write (dir.getChildFile ("a.json"), "x", 0);
    makeDirWatcher (dir, "*.json");
    EXPECT_EQ (1, count ("[ChangeWatcher] Watching dir: " + dir.getFullPathName() + ", pattern=\"*.json\""));
    auto sig = ChangeWatcher::computeDirectorySignature (dir, "*.json");
    // Directory signatures are logged by their first 8 characters, just like file signatures.
    EXPECT_EQ (1, count ("[ChangeWatcher] Baseline dir sig: " + sig.substring (0, 8)));

    struct Step { const char* what; std::function<void()> act; bool changes; };
    // Hidden files, files in subfolders, names outside the pattern and content-only edits leave
    // the signature alone. A rename that changes only letter case changes it.
    const Step steps[] = {
        { "second file", [&] { write (dir.getChildFile ("b.json"), "y", 0); }, true },
        { "hidden file", [&] { write (dir.getChildFile (".c.json"), "y", 0); }, false },
        { "subfolder file", [&] { dir.getChildFile ("sub").createDirectory(); write (dir.getChildFile ("sub/d.json"), "y", 0); }, false },
        { "other pattern", [&] { write (dir.getChildFile ("e.txt"), "y", 0); }, false },
        { "content only", [&] { write (dir.getChildFile ("a.json"), "longer text", 9); }, false },
        { "case-only rename", [&] { ASSERT_TRUE (dir.getChildFile ("a.json").moveFileTo (dir.getChildFile ("A.json"))); }, true },
    };
    juce::uint32 t = 10000;
    int expectedChanges = 0;
    for (auto& s : steps)
    {
        SCOPED_TRACE (s.what);
        s.act();
        const auto before = sig;
        sig = ChangeWatcher::computeDirectorySignature (dir, "*.json");
        // The test recomputes the signature itself, so each step checks both whether the signature
        // changed and whether the watcher logged that same change.
        EXPECT_EQ (s.changes, sig != before);
        tickAt (t);
        EXPECT_EQ (s.changes ? 1 : 0, count ("[ChangeWatcher] Directory changed: tracks  " + before.substring (0, 8)
                                              + " -> " + sig.substring (0, 8)));
        // Each change is seen at t and fires at t + 1000, the default window; t then moves on 5000
        // so the steps do not overlap.
        tickAt (t + 1000);
        expectedChanges += s.changes ? 1 : 0;
        EXPECT_EQ (expectedChanges, changes);
        t += 5000;
    }

    // The last matching file gone: the empty signature is reported too.
    dir.getChildFile ("A.json").deleteFile();
    dir.getChildFile ("b.json").deleteFile();
    tickAt (t);
    // No matching files leaves an empty signature, which is logged as cleared but still counts as
    // a change.
    EXPECT_EQ (1, count ("[ChangeWatcher] Directory signature cleared for " + dir.getFullPathName()));
    tickAt (t + 1000);
    EXPECT_EQ (expectedChanges + 1, changes);
    EXPECT_EQ (juce::String(), ChangeWatcher::computeDirectorySignature (dir, "*.json"));
}

TEST (ChangeWatcherSignature, NamesSortedIgnoringCaseThenByCaseAndHashedWithTheTerminator)
{
    sorvel::test::TempDir tmp;
    for (auto n : { "b.json", "a.json", "A.json", "C.json" })
        ASSERT_TRUE (tmp.file (n).replaceWithText ("x"));
    // Names sort case-insensitively, with uppercase first on a tie, so A.json comes before a.json
    // and b.json before C.json. Each name ends with a newline, and the MD5 also covers the array's
    // trailing zero byte.
    const char bytes[] = "A.json\na.json\nb.json\nC.json\n"; // sizeof includes the terminating zero
    EXPECT_EQ (juce::MD5 (bytes, sizeof (bytes)).toHexString(),
               ChangeWatcher::computeDirectorySignature (tmp.path(), "*.json"));
    // No matching file, a missing directory and a default File all give the empty signature.
    EXPECT_EQ (juce::String(), ChangeWatcher::computeDirectorySignature (tmp.path(), "*.wav"));
    EXPECT_EQ (juce::String(), ChangeWatcher::computeDirectorySignature (tmp.file ("missing"), "*"));
    EXPECT_EQ (juce::String(), ChangeWatcher::computeDirectorySignature (juce::File(), "*"));
}

TEST_F (ChangeWatcherTest, StartRunsOnceAndDestructionStops)
{
    auto f = tmp.file ("a.json");
    write (f, "x", 0);
    auto& w = makeFileWatcher (f);
    // Reads 0 until start() is called.
    EXPECT_EQ (0, w.pollIntervalForTesting());
    w.start (2000);
    // A second start() is ignored: there is no second log line and the interval stays 2000.
    w.start (50);
    EXPECT_EQ (1, countStarting ("[ChangeWatcher] Started"));
    EXPECT_EQ (1, count ("[ChangeWatcher] Started, intervalMs=2000"));
    EXPECT_EQ (2000, w.pollIntervalForTesting());
    watcher.reset();
    EXPECT_EQ (1, count ("[ChangeWatcher] Stopped"));

    ChangeWatcher negative;
    negative.start (-5);
    EXPECT_EQ (1, count ("[ChangeWatcher] Started, intervalMs=-5"));
    // The log keeps -5 as given, but the interval actually used is 1.
    EXPECT_EQ (1, negative.pollIntervalForTesting());
    {
        // A watcher that was never started logs no Stopped line on destruction; `negative` is
        // still alive at the count that follows, so only the first watcher's line is counted.
        ChangeWatcher neverStarted;
    }
    EXPECT_EQ (1, count ("[ChangeWatcher] Stopped"));
}

TEST_F (ChangeWatcherTest, CounterWrapAndAReadingOfZero)
{
    auto f = tmp.file ("a.json");
    write (f, "one", 0);
    // The baseline is taken 256 ms before the 32-bit millisecond counter wraps.
    now = 0xFFFFFF00u;
    auto& w = makeFileWatcher (f);
    w.disappearDebounceMs = 500;

    // Seen just before the wrap, settled just after it.
    write (f, "two", 1);
    tickAt (0xFFFFFFF0u);
    tickAt (0xFFFFFFF0u + 999u);
    EXPECT_EQ (0, changes);
    // 0xFFFFFFF0 + 1000 wraps to 984, and 984 minus 0xFFFFFFF0 in unsigned arithmetic is 1000, so
    // the window has just elapsed.
    tickAt (0xFFFFFFF0u + 1000u);
    EXPECT_EQ (1, changes);

    // A change seen when the counter reads 0 is still pending.
    write (f, "three", 2);
    // A change first seen when the clock reads 0 still fires 1000 ms later, so a reading of 0 does
    // not mean that nothing is pending.
    tickAt (0);
    tickAt (999);
    EXPECT_EQ (1, changes);
    tickAt (1000);
    EXPECT_EQ (2, changes);

    // Likewise a disappearance armed at 0.
    ASSERT_TRUE (f.deleteFile());
    tickAt (0);
    tickAt (499);
    EXPECT_EQ (0, disappears);
    tickAt (500);
    EXPECT_EQ (1, disappears);

    // The 30 s recomputation across the wrap.
    write (f, "aaaa", 5, 100000000);
    // The file comes back after its deletion and is hashed on sight; the next write keeps the same
    // size and the same 100 ms, so only the 30000 ms rehash, whose deadline falls past the wrap,
    // can find it.
    tickAt (0xFFFFF000u); // hashed here
    write (f, "bbbb", 5, 100900000);
    tickAt (0xFFFFF000u + 29999u);
    EXPECT_EQ (0, count ("[ChangeWatcher] Content changed: a.json  aaaa -> bbbb"));
    tickAt (0xFFFFF000u + 30000u);
    EXPECT_EQ (1, count ("[ChangeWatcher] Content changed: a.json  aaaa -> bbbb"));
}

TEST_F (ChangeWatcherTest, ClearedWatcherDoesNothing)
{
    auto f = tmp.file ("a.json");
    write (f, "x", 0);
    auto& w = makeFileWatcher (f);
    w.clearFile();
    EXPECT_EQ (1, count ("[ChangeWatcher] Cleared watched file"));
    write (f, "changed", 3);
    ASSERT_TRUE (f.deleteFile());
    // After clearFile no tick logs a line or reads content, even though the file first changed and
    // then vanished.
    const auto lines = logger.lines.size();
    for (juce::uint32 t = 6000; t < 60000; t += 10000)
        tickAt (t);
    EXPECT_EQ (lines, logger.lines.size());
    // The only hash counted is the baseline taken by setFileToWatch.
    EXPECT_EQ (0, changes + disappears + (hashes - 1));
}

TEST_F (ChangeWatcherTest, TheTimerDrivesTicksOnTheMessageThread)
{
    auto f = tmp.file ("a.json");
    write (f, "before", 0);
    // No fake clock or ticks: the real timer polls every 10 ms, and the message loop must run for
    // the change to fire with a debounce of 0.
    watcher = std::make_unique<ChangeWatcher>();
    watcher->contentHasher = [] (const juce::File& file) { return file.loadFileAsString(); };
    watcher->onChange = [this] { ++changes; };
    watcher->debounceMs = 0;
    watcher->setFileToWatch (f);
    watcher->start (10);
    write (f, "after!", 1);
    EXPECT_TRUE (sorvel::test::runMessageLoopUntil ([this] { return changes == 1; }, 30000));
}
