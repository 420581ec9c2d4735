/*
 * Tests the cache helpers: how scope text is parsed, how folder sizes and interchange WAV bytes
 * are measured, which interchange folders may be cleared, and what clearAllCaches deletes and
 * reports. Each test builds real files, folders and symlinks under a TempHome with the small
 * helpers below, then checks byte counts and which files are still present afterwards. Undeletable
 * makes a file that cannot be removed, and undoes that when it is destroyed, so the tests can
 * check that failed deletions are neither counted nor widened in mode.
 */
#include "editor/CacheFolders.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/RawFileNames.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using sorvel::test::TempHome;

namespace
{
// Creates the parent folder first so nested paths such as sub/deeper/B.WAV can be written. The
// content is zero-filled, so only the byte count matters. Returns the file so a test can keep it.
juce::File write (const juce::File& f, size_t bytes)
{
    f.getParentDirectory().createDirectory();
    juce::MemoryBlock data (bytes, true);
    f.replaceWithData (data.getData(), data.getSize());
    return f;
}

void link (const juce::File& target, const juce::File& at)
{
    at.getParentDirectory().createDirectory();
    // A failed symlink fails the test, but ASSERT_EQ only returns from this helper, so the calling
    // test keeps running.
    ASSERT_EQ (0, ::symlink (target.getFullPathName().toRawUTF8(), at.getFullPathName().toRawUTF8()));
}

bool present (const juce::File& f)
{
    // lstat does not follow links, so a symlink counts as present even when its target is gone.
    struct stat st {};
    return ::lstat (f.getFullPathName().toRawUTF8(), &st) == 0;
}

juce::File sibeliusFolder (const TempHome& home)
{
    // A folder one level inside Scores/PlaybackData, the kind of Sibelius folder the guard
    // accepts.
    return home.file ("Scores/PlaybackData/score-guid/export");
}
} // namespace

TEST (CacheScopeText, OnlyExactWordsInAnyCaseChooseWiderScopes)
{
    // Only ALL or SESSION, in any case and with no surrounding spaces, choose a wider scope; a
    // padded, empty, unknown or "instance" text gives Instance.
    const struct { const char* text; CacheScope scope; } cases[] = {
        { "ALL", CacheScope::All }, { "all", CacheScope::All }, { "Session", CacheScope::Session },
        { "SESSION", CacheScope::Session }, { " all", CacheScope::Instance }, { "all ", CacheScope::Instance },
        { "other", CacheScope::Instance }, { "", CacheScope::Instance }, { "instance", CacheScope::Instance },
    };
    for (const auto& c : cases)
        EXPECT_EQ (c.scope, sorvel::parseCacheScope (c.text)) << "'" << c.text << "'";
}

TEST (FolderSize, CountsVisibleFilesAtAnyDepthAndNeverFollowsLinks)
{
    TempHome home;
    const auto root = home.file ("cache");

    // A missing path, a plain file, an empty folder and a default File all measure zero.
    EXPECT_EQ (0, sorvel::computeFolderSize (root));                         // missing
    EXPECT_EQ (0, sorvel::computeFolderSize (write (home.file ("plain"), 50))); // a file
    root.createDirectory();
    EXPECT_EQ (0, sorvel::computeFolderSize (root));                         // empty
    EXPECT_EQ (0, sorvel::computeFolderSize (juce::File()));

    // Worked: .hidden (10) and THUMBS.DB (20) are skipped, but a.bin (1000) inside the hidden
    // folder .sub is counted, giving 1000.
    write (root.getChildFile (".hidden"), 10);
    write (root.getChildFile ("THUMBS.DB"), 20);
    write (root.getChildFile (".sub/deep/a.bin"), 1000);
    EXPECT_EQ (1000, sorvel::computeFolderSize (root));

    // A link out of the folder and a link back up to it: counted by their own size only.
    const auto outside = home.file ("outside");
    write (outside.getChildFile ("big.bin"), 100000);
    link (outside, root.getChildFile ("out"));
    link (root, root.getChildFile (".sub/loop"));
    // On Linux an lstat of a symlink reports the byte length of its target path, so each link adds
    // that length and nothing of what it points to.
    const auto linkSizes = (juce::int64) (outside.getFullPathName().getNumBytesAsUTF8() + root.getFullPathName().getNumBytesAsUTF8());
    EXPECT_EQ (1000 + linkSizes, sorvel::computeFolderSize (root));
}

TEST (InterchangeAudio, WavFilesInAnyCaseAtAnyDepth)
{
    TempHome home;
    const auto folder = sibeliusFolder (home);
    // Worked: 100 + 200 + 300 from the three .wav names in any case gives 600; the .json (400) and
    // .sorvel (500) files are not counted.
    write (folder.getChildFile ("a.wav"), 100);
    write (folder.getChildFile ("sub/deeper/B.WAV"), 200);
    write (folder.getChildFile ("sub/c.Wav"), 300);
    write (folder.getChildFile ("track.json"), 400);
    write (folder.getChildFile ("score.sorvel"), 500);
    EXPECT_EQ (600, sorvel::interchangeWavBytes (folder));
}

// Names that are not UTF-8 (an overlong NUL first) are left alone by every walk: not
// measured, not deleted, and never made into a juce::String, which would write past its buffer.
TEST (CacheWalks, NamesThatAreNotUtf8AreLeftAlone)
{
    using sorvel::test::existsNamed;
    using sorvel::test::writeFileNamed;
    TempHome home;
    const auto interchange = home.file ("Library/Caches/Sorvel/Dorico");
    const auto waveforms = sorvel::getWaveformsCacheFolder();
    // The name ends in .wav, so a walk matching by extension alone would count it.
    const std::string badWav = std::string ("\xc0\x80") + "abcdefghijklmnop.wav";

    write (interchange.getChildFile ("take.wav"), 100);
    ASSERT_TRUE (writeFileNamed (interchange, badWav, 300));
    ASSERT_TRUE (writeFileNamed (interchange, sorvel::test::kNotUtf8Name, 30));
    write (waveforms.getChildFile ("a.bin"), 1000);
    ASSERT_TRUE (writeFileNamed (waveforms, sorvel::test::kNotUtf8Name, 500));
    ASSERT_TRUE (writeFileNamed (waveforms.getChildFile ("sub"), badWav, 70));

    // Only the well-named files count: 1000 of waveforms, not the 500 and 70, and 100 of
    // interchange, not the 300 and 30.
    EXPECT_EQ (1000, sorvel::computeFolderSize (waveforms));
    EXPECT_EQ (100, sorvel::interchangeWavBytes (interchange));

    // The well-named files are deleted and counted; the ones with non-UTF-8 names stay on disk.
    const auto freed = sorvel::clearAllCaches (interchange, waveforms);
    EXPECT_EQ (100, freed.interchangeBytes);
    EXPECT_EQ (1000, freed.waveformBytes);
    EXPECT_TRUE (existsNamed (interchange, badWav));
    EXPECT_TRUE (existsNamed (waveforms.getChildFile ("sub"), badWav));
    EXPECT_FALSE (waveforms.getChildFile ("a.bin").exists());
}

TEST (InterchangeGuard, OnlyDoricosFolderOrFoldersInsidePlaybackData)
{
    TempHome home;
    const auto dorico = home.file ("Library/Caches/Sorvel/Dorico");
    dorico.createDirectory();
    sibeliusFolder (home).createDirectory();
    home.file ("Scores/PlaybackData").createDirectory();
    home.file ("Elsewhere/export").createDirectory();
    home.file ("Library/Caches").createDirectory();
    // link-out sits inside PlaybackData but leads to Elsewhere, so a path through it resolves
    // outside PlaybackData.
    link (home.file ("Elsewhere"), home.file ("Scores/PlaybackData/link-out"));

    const struct { juce::String path; bool allowed; } cases[] = {
        { dorico.getFullPathName(), true },
        { sibeliusFolder (home).getFullPathName(), true },
        { home.file ("Scores/PlaybackData").getFullPathName(), false },       // the folder itself
        { home.file ("Scores/PlaybackData/link-out/export").getFullPathName(), false }, // canonical path leaves it
        { home.file ("Elsewhere/export").getFullPathName(), false },
        { home.file ("Library/Caches").getFullPathName(), false },
        { home.home().getFullPathName(), false },
        { home.home().getParentDirectory().getFullPathName(), false },
        { "/", false },
        { "", false },
        { home.file ("missing/PlaybackData/x").getFullPathName(), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (c.allowed, sorvel::isClearableInterchangeFolder (juce::File (c.path))) << c.path;

    // A relative path never names a folder.
    EXPECT_FALSE (sorvel::isClearableInterchangeFolder (juce::File::getCurrentWorkingDirectory().getChildFile ("x")));
}

TEST (ClearAll, RefusedFoldersKeepEveryFileAndSayWhyOnce)
{
    TempHome home;
    const auto homeWav = write (home.file ("keep.wav"), 100);
    const auto outsideWav = write (home.file ("Elsewhere/export/keep.wav"), 100);
    const auto waveforms = home.file ("Library/Caches/local-server/waveforms");

    // The home folder, the root and a folder outside PlaybackData are each refused: nothing is
    // freed, one log line is written, and the folder also measures zero, even home with its
    // keep.wav.
    for (const auto& folder : { home.home(), juce::File ("/"), home.file ("Elsewhere/export") })
    {
        sorvel::test::CapturingLogger log;
        const auto result = sorvel::clearAllCaches (folder, waveforms);
        EXPECT_EQ (0, result.total()) << folder.getFullPathName();
        EXPECT_EQ (1, log.countContaining ("[Cache] Not clearing")) << folder.getFullPathName();
        EXPECT_EQ (0, sorvel::interchangeWavBytes (folder));
    }
    EXPECT_TRUE (homeWav.existsAsFile());
    EXPECT_TRUE (outsideWav.existsAsFile());
}

TEST (ClearAll, DeletesRenderedAudioAndCountsWhatIsGone)
{
    TempHome home;
    const auto folder = sibeliusFolder (home);
    const auto a = write (folder.getChildFile ("a.wav"), 100);
    const auto b = write (folder.getChildFile ("deep/B.WAV"), 200);
    const auto s = write (folder.getChildFile ("x.SORVEL"), 300);
    const auto json = write (folder.getChildFile ("track.json"), 400);
    const auto readOnly = write (folder.getChildFile ("ro.wav"), 50);
    readOnly.setReadOnly (true);
    // A second name outside shows whether the mode was widened before the deletion.
    const auto witness = home.file ("ro-witness");
    // A hard link shares the inode, so after the deletion the witness still shows the deleted
    // file's final mode.
    ASSERT_EQ (0, ::link (readOnly.getFullPathName().toRawUTF8(), witness.getFullPathName().toRawUTF8()));

    const auto waveforms = home.file ("Library/Caches/local-server/waveforms");
    write (waveforms.getChildFile ("w1.wav"), 1000);
    write (waveforms.getChildFile ("sub/.hidden"), 10);
    write (waveforms.getChildFile ("sub/inner/w2.wav"), 2000);

    // A link in the cache to a folder of other files: the link goes, the files stay.
    const auto precious = write (home.file ("Documents/precious.wav"), 5000);
    link (home.file ("Documents"), waveforms.getChildFile ("docs"));

    const auto result = sorvel::clearAllCaches (folder, waveforms);

    // Worked: a.wav 100 + B.WAV 200 + x.SORVEL 300 + ro.wav 50 = 650; track.json stays and is not
    // counted.
    EXPECT_EQ (650, result.interchangeBytes);
    const auto linkSize = (juce::int64) home.file ("Documents").getFullPathName().getNumBytesAsUTF8();
    // Worked: w1.wav 1000 + w2.wav 2000 + the hidden file 10 = 3010, plus the docs link's own
    // size. The files behind the link are not counted.
    EXPECT_EQ (3010 + linkSize, result.waveformBytes);
    for (const auto& f : { a, b, s, readOnly })
        EXPECT_FALSE (present (f)) << f.getFullPathName();
    EXPECT_TRUE (json.existsAsFile());
    struct stat st {};
    ASSERT_EQ (0, ::lstat (witness.getFullPathName().toRawUTF8(), &st));
    EXPECT_EQ (0444, st.st_mode & 0777);
    EXPECT_TRUE (precious.existsAsFile());
    EXPECT_TRUE (waveforms.isDirectory());
    // Counts non-hidden entries and dot-named entries; both are zero, so the folder is emptied but
    // kept.
    EXPECT_EQ (0, waveforms.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*")
                      + waveforms.getNumberOfChildFiles (juce::File::findFilesAndDirectories, ".*"));
}

TEST (ClearAll, WaveformCacheThatIsALinkIsLeftAlone)
{
    TempHome home;
    const auto target = home.file ("Documents");
    const auto kept = write (target.getChildFile ("kept.wav"), 100);
    const auto waveforms = home.file ("Library/Caches/local-server/waveforms");
    // The waveform cache path is itself a symlink to Documents.
    link (target, waveforms);

    // The default File for the interchange folder is refused, and the linked cache is neither
    // measured nor cleared.
    EXPECT_EQ (0, sorvel::clearAllCaches ({}, waveforms).total());
    EXPECT_EQ (0, sorvel::computeFolderSize (waveforms));
    EXPECT_TRUE (kept.existsAsFile());
}

namespace
{
// A read-only file that cannot be deleted: in a folder that allows no deletion, or, for the
// superuser, whom permissions do not bind, marked immutable. Undone at destruction.
class Undeletable
{
public:
    explicit Undeletable (const juce::File& f) : file (f)
    {
        // The file is made read-only first. A non-root user then loses write permission on the
        // folder, so unlink fails. Root ignores modes, so for root the file is marked immutable
        // instead.
        file.setReadOnly (true);
        if (::geteuid() == 0)
            immutable = setImmutable (true);
        else
            ::chmod (folder().toRawUTF8(), 0555);
    }
    ~Undeletable()
    {
        // The immutable flag is cleared and the folder made writable again, so the file can be
        // removed afterwards.
        if (immutable)
            setImmutable (false);
        ::chmod (folder().toRawUTF8(), 0755);
    }
    // False only for root when setting the immutable flag failed, for example on a filesystem
    // without that flag.
    bool holds() const { return ::geteuid() != 0 || immutable; }

private:
    juce::String folder() const { return file.getParentDirectory().getFullPathName(); }
    bool setImmutable (bool on)
    {
        // Reads the inode flags, sets or clears FS_IMMUTABLE_FL and writes them back; returns
        // false if the open or either ioctl fails.
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY);
        if (fd < 0)
            return false;
        int flags = 0;
        bool ok = ::ioctl (fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl (fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close (fd);
        return ok;
    }

    juce::File file;
    bool immutable = false;
};
} // namespace

TEST (ClearAll, AFileThatCannotGoIsNotWidenedAndNotCounted)
{
    TempHome home;
    const auto folder = sibeliusFolder (home);
    const auto waveforms = home.file ("Library/Caches/local-server/waveforms");
    // In each folder: one file that goes and one that cannot.
    const struct { juce::File gone, stuck; } cases[] = {
        { write (folder.getChildFile ("a.wav"), 10), write (folder.getChildFile ("locked/a.wav"), 100) },
        { write (waveforms.getChildFile ("w.wav"), 20), write (waveforms.getChildFile ("locked/w.wav"), 1000) },
    };
    // Each lock stays alive until the test ends. On a skip the return from the test destroys them,
    // which undoes what was already locked.
    std::vector<std::unique_ptr<Undeletable>> locks;
    for (const auto& c : cases)
    {
        locks.push_back (std::make_unique<Undeletable> (c.stuck));
        if (! locks.back()->holds())
            GTEST_SKIP() << "no way to make a file undeletable here";
    }

    const auto result = sorvel::clearAllCaches (folder, waveforms);

    // Worked: only the 10 and 20 byte files are freed; the stuck files of 100 and 1000 bytes stay
    // and are not counted.
    EXPECT_EQ (10, result.interchangeBytes);
    EXPECT_EQ (20, result.waveformBytes);   // the stuck file is still there: not freed
    for (const auto& c : cases)
    {
        EXPECT_FALSE (present (c.gone)) << c.gone.getFullPathName();
        struct stat st {};
        EXPECT_EQ (0, ::lstat (c.stuck.getFullPathName().toRawUTF8(), &st)) << c.stuck.getFullPathName();
        // The stuck file keeps mode 0444: the failed deletion did not widen it.
        EXPECT_EQ (0444, st.st_mode & 0777) << c.stuck.getFullPathName();
    }
}
