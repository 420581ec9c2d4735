// Interchange folder, Sibelius sidecar, track list with its id cache, and fingerprint, on real
// files in a temporary home folder.
#include "interchange/SorvelDataTransfer.h"
#include "tests/interchange/InterchangeTestUtil.h"
#include "tests/support/RawFileNames.h"
#include "tests/support/TempHome.h"
#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>
#include <atomic>
#include <set>
#include <thread>
#include <unistd.h>

using sorvel::test::CapturingLogger;
using sorvel::test::setModificationTime;
using sorvel::test::TempHome;
using sorvel::test::writeBytes;

namespace
{
// Host kinds given to the SorvelDataTransfer constructor. Kind 1 takes its folder from the sidecar
// and kind 0 uses the fixed cache folder; the tests show that any other kind is stored as 0.
constexpr int kSibelius = 1;
constexpr int kDorico = 0;

// The fixed cache folder inside the temporary home that kind-0 readers scan. The tests create it
// only by writing into it.
juce::File doricoFolder (const TempHome& home)
{
    return home.file ("Library/Caches/Sorvel/Dorico");
}

// An ASSERT in a void helper returns only from the helper, so a failed write does not end the
// calling test by itself. writeBytes creates the sidecar's parent folder first.
void writeSidecar (const std::string& text)
{
    ASSERT_TRUE (writeBytes (SorvelDataTransfer::getSibeliusSidecarFile(), text));
}

// juce::JSON::toString quotes and escapes the path, so any path, including an empty one, becomes a
// valid JSON string.
std::string sidecarFor (const juce::String& dataPath)
{
    return "{\"activeScore\": {\"dataPath\": " + juce::JSON::toString (dataPath).toStdString() + ", \"title\": \"x\"}}";
}

// The id is pasted in unescaped, so callers must pass ids without quotes or backslashes.
std::string trackFile (const std::string& id)
{
    return "{\"track_id\": \"" + id + "\", \"notes\": []}";
}

// The list is read under tracksLock because refreshTrackList replaces it, possibly from another
// thread. Collecting into a set makes the check independent of scan order.
std::set<juce::String> namesOf (const SorvelDataTransfer& dt)
{
    std::set<juce::String> names;
    const juce::ScopedLock sl (dt.tracksLock);
    for (auto& t : dt.tracks)
        names.insert (t.name);
    return names;
}

// The "<missing>" sentinel keeps an absent track apart from a track whose id is empty.
juce::String idOfName (const SorvelDataTransfer& dt, const juce::String& name)
{
    const juce::ScopedLock sl (dt.tracksLock);
    for (auto& t : dt.tracks)
        if (t.name == name)
            return t.trackId;
    return "<missing>";
}

// The MD5 of the UTF-8 bytes as hex text, the form that interchangeFingerprint must match for a
// scanned folder.
juce::String md5Of (const juce::String& text)
{
    return juce::MD5 (text.toUTF8()).toHexString();
}
} // namespace

TEST (InterchangeFolder, SidecarPathComesFromTheUserApplicationDataFolder)
{
    TempHome home;
    // The expected path lies under the temporary home, so the sidecar location follows the home
    // folder rather than being fixed.
    EXPECT_EQ (SorvelDataTransfer::getSibeliusSidecarFile().getFullPathName(),
               home.file (".config/Application Support/Avid/Sibelius/playback-data-export-config.json").getFullPathName());
}

TEST (InterchangeFolder, DoricoAndOtherHostsUseTheFixedCacheFolderWithoutCreatingIt)
{
    TempHome home;
    CapturingLogger log;
    // Kinds 2 and 7 behave like kind 0: same folder, no tracks, and a "no-folder" fingerprint
    // while the folder does not exist.
    for (int kind : { kDorico, 2, 7 })
    {
        SorvelDataTransfer dt (kind);
        EXPECT_EQ (dt.hostKind, 0);
        EXPECT_EQ (dt.getInterchangeFolder().getFullPathName(), doricoFolder (home).getFullPathName());
        EXPECT_EQ (dt.refreshTrackList(), 0);
        EXPECT_EQ (dt.interchangeFingerprint(), "no-folder");
    }
    // Neither the refresh nor the fingerprint created the folder, and nothing was logged about it.
    EXPECT_FALSE (doricoFolder (home).exists());
    EXPECT_TRUE (log.lines().empty());
}

TEST (InterchangeFolder, MissingSidecarLogsOneLineForAnyNumberOfCalls)
{
    TempHome home;
    CapturingLogger log;
    SorvelDataTransfer dt (kSibelius);
    // The logged line names the full sidecar path that was looked for.
    const auto line = "[Sibelius] sidecar not found: " + SorvelDataTransfer::getSibeliusSidecarFile().getFullPathName();

    // Three folder lookups, a refresh and a fingerprint all miss the sidecar, yet the log holds a
    // single line, because a repeat of the same line is not written again.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (dt.getInterchangeFolder(), juce::File());
    EXPECT_EQ (dt.refreshTrackList(), 0);
    EXPECT_EQ (dt.interchangeFingerprint(), "no-folder");
    EXPECT_EQ (log.lines(), std::vector<juce::String> { line });

    // A directory in the sidecar's place is no sidecar either.
    SorvelDataTransfer other (kSibelius);
    ASSERT_TRUE (SorvelDataTransfer::getSibeliusSidecarFile().createDirectory());
    EXPECT_EQ (other.getInterchangeFolder(), juce::File());
    EXPECT_EQ (log.count (line), 2);
}

TEST (InterchangeFolder, SidecarLinesAreWrittenOncePerChangeAndFollowTheHostsCorrections)
{
    TempHome home;
    CapturingLogger log;
    SorvelDataTransfer dt (kSibelius);
    const auto scoreFolder = home.file ("PlaybackData/score-1/data");
    ASSERT_TRUE (scoreFolder.createDirectory());

    // Truncated JSON fails to parse; two calls produce one line.
    writeSidecar ("{\"activeScore\": ");
    EXPECT_EQ (dt.getInterchangeFolder(), juce::File());
    EXPECT_EQ (dt.getInterchangeFolder(), juce::File());

    // A valid sidecar logs its dataPath once, and later calls that give the same result add
    // nothing.
    writeSidecar (sidecarFor (scoreFolder.getFullPathName()));
    EXPECT_EQ (dt.getInterchangeFolder(), scoreFolder);
    EXPECT_EQ (dt.getInterchangeFolder(), scoreFolder);

    // A null activeScore, an array and a missing activeScore all give the same message, so only
    // the first of the three is logged.
    writeSidecar ("{\"activeScore\": null}");
    EXPECT_EQ (dt.getInterchangeFolder(), juce::File());
    writeSidecar ("{\"activeScore\": [1, 2]}");
    EXPECT_EQ (dt.getInterchangeFolder(), juce::File());
    writeSidecar ("{\"other\": 1}");
    EXPECT_EQ (dt.getInterchangeFolder(), juce::File());

    // An empty dataPath, and below an activeScore without a dataPath, both log "dataPath: " with
    // nothing after it. A top-level array is reported as a parse failure.
    writeSidecar ("{\"activeScore\": {\"dataPath\": \"\"}}");
    EXPECT_EQ (dt.getInterchangeFolder(), juce::File());
    writeSidecar ("[1]");
    EXPECT_EQ (dt.getInterchangeFolder(), juce::File());
    writeSidecar ("{\"activeScore\": {}}");
    EXPECT_EQ (dt.getInterchangeFolder(), juce::File());

    const std::vector<juce::String> expected {
        "[Sibelius] sidecar JSON parse failed",
        "[Sibelius] dataPath: " + scoreFolder.getFullPathName(),
        "[Sibelius] activeScore is null or not an object",
        "[Sibelius] dataPath: ",
        "[Sibelius] sidecar JSON parse failed",
        "[Sibelius] dataPath: ",
    };
    // Comparing the whole list also proves that nothing else was logged. The last "dataPath: "
    // line appears again because suppression looks only at the previous line.
    EXPECT_EQ (log.lines(), expected);
}

TEST (InterchangeFolder, DataPathIsTakenOnlyAsAnAbsolutePathOfAnExistingDirectory)
{
    TempHome home;
    CapturingLogger log;
    ASSERT_TRUE (home.file ("scores/one").createDirectory());
    ASSERT_TRUE (writeBytes (home.file ("scores/plain.json"), "{}"));

    struct Case
    {
        juce::String dataPath;
        juce::File expected;
    };
    // A trailing slash is normalised away. Relative and tilde paths are not resolved, and a
    // missing folder or a plain file is refused.
    const Case cases[] = {
        { home.file ("scores/one").getFullPathName(), home.file ("scores/one") },
        { home.file ("scores/one").getFullPathName() + "/", home.file ("scores/one") },
        { "scores/one", {} },                                        // relative: never the working folder
        { "~/scores/one", {} },                                      // not an absolute path
        { home.file ("scores/missing").getFullPathName(), {} },      // no such folder
        { home.file ("scores/plain.json").getFullPathName(), {} },   // a file, not a folder
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.dataPath);
        // A fresh reader for each case, so no case's line is hidden by a line remembered from the
        // previous case.
        SorvelDataTransfer dt (kSibelius);
        writeSidecar (sidecarFor (c.dataPath));
        EXPECT_EQ (dt.getInterchangeFolder(), c.expected);
        // Every dataPath is logged exactly as written in the sidecar, whether it is accepted or
        // not.
        EXPECT_EQ (log.count ("[Sibelius] dataPath: " + c.dataPath), 1);
        // A refused path behaves like having no folder at all.
        if (c.expected == juce::File())
        {
            EXPECT_EQ (dt.refreshTrackList(), 0);
            EXPECT_EQ (dt.interchangeFingerprint(), "no-folder");
        }
    }
}

TEST (TrackList, NamesAndIdsOfNestedOddAndBrokenFiles)
{
    TempHome home;
    const auto folder = doricoFolder (home);
    ASSERT_TRUE (writeBytes (folder.getChildFile ("Flute.json"), trackFile ("dorico:1")));
    ASSERT_TRUE (writeBytes (folder.getChildFile ("Sub/Alto.json"), "{\"track_id\": \"  Sibelius:7 \\t\"}"));
    ASSERT_TRUE (writeBytes (folder.getChildFile ("a.json.json"), "{\"track_id\": 42}"));
    ASSERT_TRUE (writeBytes (folder.getChildFile (".hidden.json"), trackFile ("dorico:4")));
    ASSERT_TRUE (writeBytes (folder.getChildFile ("Deep/Er/Bass.json"), trackFile ("dorico:5")));
    ASSERT_TRUE (writeBytes (folder.getChildFile ("broken.json"), "{\"track_id\": \"dorico:6\""));
    ASSERT_TRUE (writeBytes (folder.getChildFile ("array.json"), "[{\"track_id\": \"dorico:8\"}]"));
    ASSERT_TRUE (writeBytes (folder.getChildFile ("empty.json"), ""));
    ASSERT_TRUE (writeBytes (folder.getChildFile ("notes.txt"), trackFile ("dorico:9")));
    ASSERT_TRUE (folder.getChildFile ("folder.json").createDirectory());

    SorvelDataTransfer dt (kDorico);
    // Ten entries give eight tracks. notes.txt is skipped for its extension and folder.json for
    // being a directory, while hidden files, nested files and files that do not parse still count.
    ASSERT_EQ (dt.refreshTrackList(), 8);
    // A name is the path relative to the folder with one trailing ".json" removed, so a.json.json
    // becomes a.json.
    EXPECT_EQ (namesOf (dt), (std::set<juce::String> { "Flute", "Sub/Alto", "a.json", ".hidden", "Deep/Er/Bass", "broken", "array", "empty" }));
    EXPECT_EQ (idOfName (dt, "Flute"), "dorico:1");
    // The stored id is trimmed of spaces and the tab but keeps its case.
    EXPECT_EQ (idOfName (dt, "Sub/Alto"), "Sibelius:7");
    // A track_id that is not a string, truncated JSON, a top-level array and an empty file all
    // give an empty id.
    EXPECT_EQ (idOfName (dt, "a.json"), "");
    EXPECT_EQ (idOfName (dt, ".hidden"), "dorico:4");
    EXPECT_EQ (idOfName (dt, "Deep/Er/Bass"), "dorico:5");
    EXPECT_EQ (idOfName (dt, "broken"), "");
    EXPECT_EQ (idOfName (dt, "array"), "");

    // Lookup trims the id and ignores case, so each spelling finds the track stored with the
    // mixed-case id.
    for (auto id : { "sibelius:7", "SIBELIUS:7", "  sibelius:7  " })
    {
        auto t = dt.getTrackById (id);
        ASSERT_TRUE (t.has_value()) << id;
        EXPECT_EQ (t->name, "Sub/Alto");
        EXPECT_EQ (t->jsonFile, folder.getChildFile ("Sub/Alto.json"));
    }
    // An empty id matches nothing even though several tracks have empty ids. An id found only in a
    // .txt file, and a bare prefix, match nothing either.
    EXPECT_FALSE (dt.getTrackById ("").has_value());
    EXPECT_FALSE (dt.getTrackById ("dorico:9").has_value());
    EXPECT_FALSE (dt.getTrackById ("dorico:").has_value());

    // Indices are bounds-checked, so -1 and 8 (one past the end) give nothing.
    EXPECT_FALSE (dt.getTrack (-1).has_value());
    EXPECT_FALSE (dt.getTrack (8).has_value());
    std::set<juce::String> viaIndex;
    // The order of indices is left open; the test only checks that 0..7 cover the same names.
    for (int i = 0; i < 8; ++i)
        viaIndex.insert (dt.getTrack (i)->name);
    EXPECT_EQ (viaIndex, namesOf (dt));

    // The list is replaced whole: a deleted file leaves it.
    ASSERT_TRUE (folder.getChildFile ("Flute.json").deleteFile());
    EXPECT_EQ (dt.refreshTrackList(), 7);
    // The deleted file's id no longer resolves.
    EXPECT_FALSE (dt.getTrackById ("dorico:1").has_value());
}

// A name that is not UTF-8 (an overlong NUL first) is no track, in the folder or below it: a
// juce::String made of it would write past its buffer at every refresh.
TEST (TrackList, NamesThatAreNotUtf8AreSkippedByTheRefreshAndTheFingerprint)
{
    TempHome home;
    const auto folder = doricoFolder (home);
    ASSERT_TRUE (writeBytes (folder.getChildFile ("Soprano.json"), trackFile ("dorico:1")));
    SorvelDataTransfer dt (kDorico);
    const auto fingerprintBefore = dt.interchangeFingerprint();

    // Such a file is planted both at the top level and in a subfolder.
    ASSERT_TRUE (sorvel::test::writeFileNamed (folder, sorvel::test::kNotUtf8Name, 40));
    ASSERT_TRUE (sorvel::test::writeFileNamed (folder.getChildFile ("Sub"), sorvel::test::kNotUtf8Name, 40));
    // Two passes, so the refresh that runs after the first one has filled the cache also skips
    // these files.
    for (int pass = 0; pass < 2; ++pass)
    {
        EXPECT_EQ (1, dt.refreshTrackList());
        EXPECT_EQ (namesOf (dt), (std::set<juce::String> { "Soprano" }));
    }
    // The fingerprint leaves these names out too, so it equals the value from before they were
    // written.
    EXPECT_EQ (fingerprintBefore, dt.interchangeFingerprint());
    // Skipping leaves the file on disk.
    EXPECT_TRUE (sorvel::test::existsNamed (folder, sorvel::test::kNotUtf8Name));
}

TEST (TrackList, CachedIdIsKeptForAnUnchangedFileAndReadAgainWhenTimeOrSizeChanges)
{
    TempHome home;
    const auto file = doricoFolder (home).getChildFile ("Voice.json");
    // A fixed whole second; the nanosecond parts set below decide which changes the cache notices.
    const juce::int64 t0 = 1700000000;

    ASSERT_TRUE (writeBytes (file, trackFile ("dorico:aaa")));
    ASSERT_TRUE (setModificationTime (file, t0, 123456789));
    SorvelDataTransfer dt (kDorico);
    dt.refreshTrackList();
    EXPECT_EQ (idOfName (dt, "Voice"), "dorico:aaa");

    // Same size, same millisecond: the host's rewrite is not seen, by design.
    ASSERT_TRUE (writeBytes (file, trackFile ("dorico:bbb")));
    // 123999999 ns lies in the same millisecond (123) as 123456789, and "bbb" has the same length
    // as "aaa", so the cached id is kept.
    ASSERT_TRUE (setModificationTime (file, t0, 123999999));
    dt.refreshTrackList();
    EXPECT_EQ (idOfName (dt, "Voice"), "dorico:aaa");

    // 124000000 ns moves the time to millisecond 124, so the file is read again.
    ASSERT_TRUE (setModificationTime (file, t0, 124000000));
    dt.refreshTrackList();
    EXPECT_EQ (idOfName (dt, "Voice"), "dorico:bbb");

    // The file is one byte longer at an unchanged time, so the size alone triggers the reread.
    ASSERT_TRUE (writeBytes (file, trackFile ("dorico:cccc")));
    ASSERT_TRUE (setModificationTime (file, t0, 124000000));
    dt.refreshTrackList();
    EXPECT_EQ (idOfName (dt, "Voice"), "dorico:cccc");

    // A second reader has its own cache and sees the file as it is.
    ASSERT_TRUE (writeBytes (file, trackFile ("dorico:dddd")));
    ASSERT_TRUE (setModificationTime (file, t0, 124000000));
    SorvelDataTransfer fresh (kDorico);
    fresh.refreshTrackList();
    EXPECT_EQ (idOfName (fresh, "Voice"), "dorico:dddd");
}

TEST (TrackList, RefreshOfUnchangedFilesOpensNone)
{
    // Every file is rewritten behind the reader's back with the same size and the same
    // nanosecond time: any file the refresh opened would show its new id.
    TempHome home;
    const auto folder = doricoFolder (home);
    constexpr int kFiles = 2000;
    // Ten subfolders with 200 files each.
    const auto fileOf = [&] (int i) { return folder.getChildFile ("Sub" + juce::String (i % 10) + "/Track" + juce::String (i) + ".json"); };
    // Four-digit padding keeps each 'a' id and its 'b' id the same length, so the rewrite changes
    // no file size.
    const auto idOf = [] (int i, char tag) { return "dorico:" + std::string (1, tag) + juce::String (i).paddedLeft ('0', 4).toStdString(); };

    for (int i = 0; i < kFiles; ++i)
    {
        ASSERT_TRUE (writeBytes (fileOf (i), trackFile (idOf (i, 'a'))));
        // Each file gets its own second and nanosecond, so no two files share a time.
        ASSERT_TRUE (setModificationTime (fileOf (i), 1700000000 + i, 5000000 + i));
    }
    SorvelDataTransfer dt (kDorico);
    ASSERT_EQ (dt.refreshTrackList(), kFiles);
    const auto fingerprint = dt.interchangeFingerprint();

    for (int i = 0; i < kFiles; ++i)
    {
        ASSERT_TRUE (writeBytes (fileOf (i), trackFile (idOf (i, 'b'))));
        ASSERT_TRUE (setModificationTime (fileOf (i), 1700000000 + i, 5000000 + i));
    }
    ASSERT_EQ (dt.refreshTrackList(), kFiles);
    // The fingerprint uses only path, time and size, so it is unchanged as well.
    EXPECT_EQ (dt.interchangeFingerprint(), fingerprint);
    // Every 97th file is checked. The old 'a' ids still resolve, which shows that none of the
    // files was reopened.
    for (int i = 0; i < kFiles; i += 97)
        EXPECT_TRUE (dt.getTrackById (idOf (i, 'a')).has_value()) << i;

    // Only the one file whose time moved is read again.
    ASSERT_TRUE (setModificationTime (fileOf (7), 1700000000 + 7, 6000000));
    dt.refreshTrackList();
    EXPECT_TRUE (dt.getTrackById (idOf (7, 'b')).has_value());
    // A neighbouring file keeps its old id.
    EXPECT_TRUE (dt.getTrackById (idOf (8, 'a')).has_value());
    EXPECT_NE (dt.interchangeFingerprint(), fingerprint);
}

TEST (TrackList, FileThatReadsShortIsEmptyUntilItChanges)
{
    // A sysfs file reports 4096 bytes and yields a few: the same mismatch as a file that the
    // host is still writing.
    const juce::File shortRead ("/sys/devices/system/cpu/online");
    if (! shortRead.existsAsFile())
        GTEST_SKIP() << "no sysfs here";
    // readDawJson returns an empty string when fewer bytes arrive than the reported size.
    ASSERT_EQ (readDawJson (shortRead), "");

    TempHome home;
    const auto folder = doricoFolder (home);
    ASSERT_TRUE (folder.createDirectory());
    const auto link = folder.getChildFile ("Growing.json");
    // The track is a symbolic link to that file, so the scan follows links to files.
    ASSERT_EQ (::symlink (shortRead.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);

    SorvelDataTransfer dt (kDorico);
    ASSERT_EQ (dt.refreshTrackList(), 1);
    EXPECT_EQ (idOfName (dt, "Growing"), "");
    // Time and size are unchanged, so the empty id stays cached through the second refresh.
    dt.refreshTrackList();
    EXPECT_EQ (idOfName (dt, "Growing"), "");

    // Replacing the link with a regular file changes time and size, so the next refresh reads the
    // real id.
    ASSERT_TRUE (link.deleteFile());
    ASSERT_TRUE (writeBytes (link, trackFile ("dorico:11")));
    dt.refreshTrackList();
    EXPECT_EQ (idOfName (dt, "Growing"), "dorico:11");
}

TEST (TrackList, SymbolicLinkCyclesEndTheScan)
{
    TempHome home;
    const auto folder = doricoFolder (home);
    ASSERT_TRUE (writeBytes (folder.getChildFile ("Sub/Alto.json"), trackFile ("dorico:1")));
    ASSERT_TRUE (writeBytes (folder.getChildFile ("Top.json"), trackFile ("dorico:2")));
    // "back" points to the parent, "root" points to the folder by absolute path, and "self" points
    // to itself. Following any of them without a check would revisit folders without end.
    ASSERT_EQ (::symlink ("..", folder.getChildFile ("Sub/back").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink (folder.getFullPathName().toRawUTF8(), folder.getChildFile ("Sub/root").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink ("self", folder.getChildFile ("self").getFullPathName().toRawUTF8()), 0);

    SorvelDataTransfer dt (kDorico);
    // Only the two real files count, and neither is listed twice through a link.
    EXPECT_EQ (dt.refreshTrackList(), 2);
    EXPECT_EQ (namesOf (dt), (std::set<juce::String> { "Sub/Alto", "Top" }));
    // The fingerprint still finishes and gives 32 hex digits.
    EXPECT_EQ (dt.interchangeFingerprint().length(), 32);
}

TEST (TrackList, ByteOrderMarkAndLatin1FilesParse)
{
    TempHome home;
    const auto folder = doricoFolder (home);
    ASSERT_TRUE (folder.createDirectory());
    for (auto name : { "track_utf8.json", "track_utf8_bom.json", "track_latin1.json" })
        ASSERT_TRUE (sorvel::test::fixture ("interchange").getChildFile (name).copyFileTo (folder.getChildFile (name)));

    SorvelDataTransfer dt (kDorico);
    ASSERT_EQ (dt.refreshTrackList(), 3);
    // Ids are read from a plain UTF-8 file, a file with a byte-order mark and a Latin-1 file.
    EXPECT_EQ (idOfName (dt, "track_utf8"), "sibelius:12");
    EXPECT_EQ (idOfName (dt, "track_utf8_bom"), "dorico:3");
    EXPECT_EQ (idOfName (dt, "track_latin1"), "sibelius:5");

    // Reads the first note's lyric through readDawJson, the same decoder the scan uses.
    const auto lyricOf = [&] (const char* name) {
        return juce::JSON::parse (readDawJson (folder.getChildFile (name)))["notes"][0]["lyric"].toString();
    };
    EXPECT_EQ (lyricOf ("track_utf8.json"), juce::String (juce::CharPointer_UTF8 ("Gr\xc3\xbc\xc3\x9f")));
    EXPECT_EQ (lyricOf ("track_utf8_bom.json"), juce::String (juce::CharPointer_UTF8 ("\xc3\xa9t\xc3\xa9")));
    // The Latin-1 file's bytes come out as the same characters as their UTF-8 spelling.
    EXPECT_EQ (lyricOf ("track_latin1.json"), juce::String (juce::CharPointer_UTF8 ("Fr\xc3\xa4ulein \xc3\xa9t\xc3\xa9")));
}

TEST (ReadDawJson, DecodesUtf8AndFallsBackToLatin1)
{
    TempHome home;
    struct Case
    {
        const char* what;
        std::string bytes;
        juce::String expected;
    };
    const auto utf8 = [] (const char* s) { return juce::String (juce::CharPointer_UTF8 (s)); };
    // Builds a string from code points, one character for each byte in the Latin-1 cases.
    const auto chars = [] (std::initializer_list<juce::juce_wchar> cs) {
        juce::String s;
        for (auto c : cs)
            s += juce::String::charToString (c);
        return s;
    };
    // The cases show the rule. Valid UTF-8 is decoded as such, and any invalid sequence anywhere
    // turns the whole file into Latin-1, one character per byte. A byte-order mark is dropped only
    // at the start. A NUL byte anywhere gives an empty string.
    const Case cases[] = {
        { "empty file", "", "" },
        { "only a byte-order mark", "\xEF\xBB\xBF", "" },
        { "byte-order mark dropped", "\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}" },
        { "two-byte UTF-8", "Gr\xC3\xBC\xC3\x9F", utf8 ("Gr\xC3\xBC\xC3\x9F") },
        { "four-byte UTF-8", "\xF0\x9F\x8E\xB5!", chars ({ 0x1F3B5, '!' }) },
        { "Latin-1", "Gr\xFC\xDF" "e", chars ({ 'G', 'r', 0xFC, 0xDF, 'e' }) },
        { "stray continuation byte", "a\x80", chars ({ 'a', 0x80 }) },
        { "sequence cut by the end", "a\xE2\x82", chars ({ 'a', 0xE2, 0x82 }) },
        { "missing continuation byte", "\xC3(", chars ({ 0xC3, '(' }) },
        { "byte F8", "\xF8\x80\x80\x80\x80", chars ({ 0xF8, 0x80, 0x80, 0x80, 0x80 }) },
        { "first byte zero", std::string ("\0{}", 3), "" },
        { "BOM kept when not at the start", " \xEF\xBB\xBF", utf8 (" \xEF\xBB\xBF") },
        // Overlong forms and surrogates are no UTF-8 (an overlong NUL once overran the heap).
        { "overlong NUL", "\xC0\x80" "abcdefghijklmnop", chars ({ 0xC0, 0x80, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
                                                                   'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p' }) },
        { "encoded surrogate", "\xED\xA0\x80", chars ({ 0xED, 0xA0, 0x80 }) },
        { "NUL inside", std::string ("{}\0{}", 5), "" },
    };
    for (const auto& c : cases)
    {
        // The same file is rewritten for each case.
        const auto f = home.file ("case.json");
        ASSERT_TRUE (writeBytes (f, c.bytes));
        EXPECT_EQ (readDawJson (f), c.expected) << c.what;
    }

    // A missing file, a directory and a default File all read as empty.
    EXPECT_EQ (readDawJson (home.file ("missing.json")), "");
    EXPECT_EQ (readDawJson (home.home()), "");
    EXPECT_EQ (readDawJson (juce::File()), "");
}

TEST (Fingerprint, LinesOfRelativePathTimeAndSizeSortedAndHashed)
{
    TempHome home;
    const auto folder = doricoFolder (home);
    ASSERT_TRUE (folder.createDirectory());
    SorvelDataTransfer dt (kDorico);
    // An existing but empty folder hashes to a fixed constant, unlike a missing one, which gives
    // "no-folder".
    EXPECT_EQ (dt.interchangeFingerprint(), "d41d8cd98f00b204e9800998ecf8427e");

    ASSERT_TRUE (writeBytes (folder.getChildFile ("Flute.json"), "{\"a\":1}"));
    ASSERT_TRUE (setModificationTime (folder.getChildFile ("Flute.json"), 1700000000, 123999999));
    // 1700000000 s plus 123999999 ns is 1700000000123 ms, truncated rather than rounded. The file
    // holds 7 bytes, and its path is relative to the folder.
    EXPECT_EQ (dt.interchangeFingerprint(), md5Of ("Flute.json:1700000000123:7"));

    ASSERT_TRUE (writeBytes (folder.getChildFile ("Sub/b.json"), "12345"));
    ASSERT_TRUE (setModificationTime (folder.getChildFile ("Sub/b.json"), 1600000000, 5000000));
    // An empty file still counts, with size 0 at 1 s (1000 ms), while skip.txt is left out.
    ASSERT_TRUE (writeBytes (folder.getChildFile ("a.json"), ""));
    ASSERT_TRUE (setModificationTime (folder.getChildFile ("a.json"), 1, 0));
    ASSERT_TRUE (writeBytes (folder.getChildFile ("skip.txt"), "x"));
    const auto three = dt.interchangeFingerprint();
    // Lines are sorted by byte value, so "Flute" and "Sub" with capitals come before "a.json".
    // They are joined by newlines with no trailing one.
    EXPECT_EQ (three, md5Of ("Flute.json:1700000000123:7\nSub/b.json:1600000000005:5\na.json:1000:0"));
    EXPECT_EQ (dt.interchangeFingerprint(), three);

    // Renaming changes only the path part of one line, which is enough to change the hash.
    ASSERT_TRUE (folder.getChildFile ("Flute.json").moveFileTo (folder.getChildFile ("Oboe.json")));
    const auto renamed = dt.interchangeFingerprint();
    EXPECT_NE (renamed, three);
    EXPECT_EQ (renamed, md5Of ("Oboe.json:1700000000123:7\nSub/b.json:1600000000005:5\na.json:1000:0"));

    // Moving from 5 ms to 6 ms past the second changes the time part.
    ASSERT_TRUE (setModificationTime (folder.getChildFile ("Sub/b.json"), 1600000000, 6000000));
    EXPECT_NE (dt.interchangeFingerprint(), renamed);
}

TEST (Fingerprint, FollowsTheSibeliusScoreFolder)
{
    TempHome home;
    const auto scoreA = home.file ("PlaybackData/A");
    const auto scoreB = home.file ("PlaybackData/B");
    ASSERT_TRUE (writeBytes (scoreA.getChildFile ("S.json"), trackFile ("sibelius:1")));
    ASSERT_TRUE (writeBytes (scoreB.getChildFile ("S.json"), trackFile ("sibelius:2")));
    ASSERT_TRUE (setModificationTime (scoreA.getChildFile ("S.json"), 1700000000, 0));
    ASSERT_TRUE (setModificationTime (scoreB.getChildFile ("S.json"), 1700000001, 0));

    SorvelDataTransfer dt (kSibelius);
    // The sidecar is read when asked, so writing it after the reader is made works, and rewriting
    // it below moves the reader to the other folder.
    writeSidecar (sidecarFor (scoreA.getFullPathName()));
    const auto a = dt.interchangeFingerprint();
    dt.refreshTrackList();
    EXPECT_TRUE (dt.getTrackById ("sibelius:1").has_value());

    writeSidecar (sidecarFor (scoreB.getFullPathName()));
    // Both files are named S.json and have the same size, so here the fingerprints differ only by
    // their times.
    EXPECT_NE (dt.interchangeFingerprint(), a);
    dt.refreshTrackList();
    EXPECT_TRUE (dt.getTrackById ("sibelius:2").has_value());
    // The old folder's track is gone, because a refresh replaces the list rather than merging into
    // it.
    EXPECT_FALSE (dt.getTrackById ("sibelius:1").has_value());
}

TEST (Concurrency, RefreshesListLookupsAndSidecarLinesRunTogether)
{
    TempHome home;
    CapturingLogger log;
    const auto score = home.file ("PlaybackData/S");
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE (writeBytes (score.getChildFile ("T" + juce::String (i) + ".json"), trackFile ("sibelius:" + std::to_string (i))));
    writeSidecar (sidecarFor (score.getFullPathName()));

    SorvelDataTransfer dt (kSibelius);
    std::atomic<bool> stop { false };
    std::atomic<int> found { 0 };
    std::vector<std::thread> threads;
    // Two threads refresh 30 times each while a third keeps looking tracks up by id and by index
    // and computing fingerprints, all on one reader.
    for (int k = 0; k < 2; ++k)
        threads.emplace_back ([&] {
            for (int i = 0; i < 30; ++i)
                dt.refreshTrackList();
        });
    threads.emplace_back ([&] {
        while (! stop)
        {
            found += dt.getTrackById ("sibelius:3").has_value() ? 1 : 0;
            (void) dt.getTrack (5);
            (void) dt.interchangeFingerprint();
        }
    });
    // Only the refreshing threads are joined first; stop is set afterwards, so the lookups run
    // through the whole refresh phase.
    for (int k = 0; k < 2; ++k)
        threads[(size_t) k].join();
    stop = true;
    threads.back().join();

    // Once all threads are done, a final refresh still sees all 20 files.
    EXPECT_EQ (dt.refreshTrackList(), 20);
    EXPECT_TRUE (dt.getTrackById ("sibelius:3").has_value());
    // Each distinct consecutive line once, however many threads asked.
    EXPECT_EQ (log.lines(), std::vector<juce::String> { "[Sibelius] dataPath: " + score.getFullPathName() });
}
