#include "editor/LogExport.h"
#include "platform/ExternalOpener.h"
#include "plugin/EncryptedFileLogger.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <unistd.h>

using sorvel::test::TempHome;

namespace
{
// What the file manager would have been asked to show.
struct OpenerRecorder
{
    OpenerRecorder()
    {
        sorvel::platform::setExternalOpenerForTesting ([this] (const juce::String& target)
        {
            opened.add (target);
            return true;
        });
    }
    ~OpenerRecorder() { sorvel::platform::setExternalOpenerForTesting ({}); }
    juce::StringArray opened;
};

// The archive as an independent reader sees it: one "name method size time" line per entry.
juce::StringArray zipEntries (const juce::File& archive)
{
    juce::ChildProcess python;
    const juce::String script =
        "import sys, zipfile, time\n"
        "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
        "    print(i.filename, i.compress_type, i.file_size, int(time.mktime(i.date_time + (0, 0, -1))))\n";
    if (! python.start (juce::StringArray { "python3", "-c", script, archive.getFullPathName() }))
        return { "python3 did not start" };
    const auto text = python.readAllProcessOutput();
    python.waitForProcessToFinish (10000);
    return juce::StringArray::fromLines (text.trimEnd());
}

juce::File source (const TempHome& home, const char* name, const juce::String& text)
{
    auto f = home.file (".cache/Sorvel").getChildFile (name);
    f.getParentDirectory().createDirectory();
    f.replaceWithText (text);
    return f;
}

const juce::Time kWhen (2026, 11, 15, 21, 7, 9);   // 15 December 2026, 21:07:09 local time
} // namespace

TEST (LogExport, ArchiveNameAndSourceFolder)
{
    TempHome home;
    EXPECT_EQ (juce::String ("sorvel-logs-2026-12-15-210709.zip"), sorvel::logArchiveName (kWhen));
    EXPECT_EQ (home.file (".cache/Sorvel").getFullPathName(), sorvel::logSourceFolder().getFullPathName());
}

TEST (LogExport, NothingToPackCreatesNoArchive)
{
    TempHome home;
    OpenerRecorder opener;
    const auto desktop = home.file ("Desktop");
    desktop.createDirectory();
    home.file (".cache/Sorvel/stderr.txt").createDirectory();   // a folder by a source's name

    const auto outcome = sorvel::exportLogArchive (sorvel::logSourceFolder(), desktop, kWhen);
    EXPECT_FALSE (outcome.success);
    EXPECT_EQ (juce::String ("No log files found yet."), outcome.message);
    EXPECT_EQ (0, desktop.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"));
    EXPECT_TRUE (opener.opened.isEmpty());
}

TEST (LogExport, StoredEntriesUnderBareNamesWithTheirTimes)
{
    TempHome home;
    OpenerRecorder opener;
    const auto desktop = home.file ("Desktop");
    desktop.createDirectory();

    const auto log = source (home, "VST.log", "header\r\nline one\r\n");
    // Past 31 seconds, where a whole-second count would spill into the minutes.
    log.setLastModificationTime (juce::Time (2026, 0, 2, 3, 4, 46));
    source (home, "stdout.txt", "out");
    home.file (".cache/Sorvel/stderr.txt").createDirectory();

    // An older archive of the same name is replaced by the complete new one.
    desktop.getChildFile (sorvel::logArchiveName (kWhen)).replaceWithText ("not a zip");

    const auto outcome = sorvel::exportLogArchive (sorvel::logSourceFolder(), desktop, kWhen);
    ASSERT_TRUE (outcome.success) << outcome.message;
    const auto archive = desktop.getChildFile (sorvel::logArchiveName (kWhen));
    EXPECT_EQ (archive.getFullPathName(), outcome.message);

    const auto entries = zipEntries (archive);
    ASSERT_EQ (2, entries.size()) << entries.joinIntoString ("\n");
    const auto first = juce::StringArray::fromTokens (entries[0], " ", {});
    EXPECT_EQ (juce::String ("VST.log"), first[0]);
    EXPECT_EQ (juce::String ("0"), first[1]);                  // stored, not deflated
    EXPECT_EQ (juce::String ("18"), first[2]);
    // Zip times have two-second steps.
    EXPECT_NEAR ((double) juce::Time (2026, 0, 2, 3, 4, 46).toMilliseconds() / 1000.0, first[3].getDoubleValue(), 1.0);
    EXPECT_TRUE (entries[1].startsWith ("stdout.txt 0 3 "));

    // Only the archive is left on the desktop (no temporary file), and its folder was shown.
    EXPECT_EQ (1, desktop.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"));
    EXPECT_EQ (juce::StringArray { desktop.getFullPathName() }, opener.opened);
}

TEST (LogExport, MissingOrUnusableDesktopFailsWithoutCreatingFolders)
{
    TempHome home;
    OpenerRecorder opener;
    source (home, "VST.log", "x");

    const auto missing = home.file ("Desktop");
    const auto outcome = sorvel::exportLogArchive (sorvel::logSourceFolder(), missing, kWhen);
    EXPECT_FALSE (outcome.success);
    EXPECT_EQ ("Could not write to " + missing.getChildFile (sorvel::logArchiveName (kWhen)).getFullPathName(), outcome.message);
    EXPECT_FALSE (missing.exists());

    // A folder where the archive would go is left alone.
    missing.getChildFile (sorvel::logArchiveName (kWhen)).createDirectory();
    EXPECT_FALSE (sorvel::exportLogArchive (sorvel::logSourceFolder(), missing, kWhen).success);
    EXPECT_TRUE (missing.getChildFile (sorvel::logArchiveName (kWhen)).isDirectory());
    EXPECT_TRUE (opener.opened.isEmpty());
}

TEST (LogExport, DesktopComesFromTheUserDirsFile)
{
    TempHome home;
    home.file ("Bureau").createDirectory();
    home.file (".config/user-dirs.dirs").create();
    home.file (".config/user-dirs.dirs").replaceWithText ("XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    EXPECT_EQ (home.file ("Bureau").getFullPathName(),
               juce::File::getSpecialLocation (juce::File::userDesktopDirectory).getFullPathName());
}

TEST (LogExport, LogCopiedWhileLoggersWriteHoldsOnlyWholeRecordsAndDeciphers)
{
    TempHome home;
    OpenerRecorder opener;
    const auto desktop = home.file ("Desktop");
    desktop.createDirectory();

    EncryptedFileLogger logger (EncryptedFileLogger::defaultLogFile());
    std::atomic<bool> stop { false };
    std::thread writer ([&]
    {
        for (int i = 0; ! stop; ++i)
            logger.logMessage ("[Test] line " + juce::String (i) + " " + juce::String::repeatedString ("x", i % 300));
    });
    while (EncryptedFileLogger::defaultLogFile().getSize() < 200000)
        std::this_thread::yield();

    const auto outcome = sorvel::exportLogArchive (sorvel::logSourceFolder(), desktop, kWhen);
    stop = true;
    writer.join();
    ASSERT_TRUE (outcome.success) << outcome.message;

    juce::ZipFile zip (juce::File (outcome.message));
    ASSERT_EQ (1, zip.getNumEntries());
    const auto extracted = home.file ("extracted");
    ASSERT_TRUE (zip.uncompressTo (extracted).wasOk());
    const auto copy = extracted.getChildFile ("VST.log");

    const auto text = copy.loadFileAsString();
    ASSERT_TRUE (text.endsWith ("\r\n"));
    auto lines = juce::StringArray::fromLines (text.trimEnd());
    EXPECT_EQ (juce::String (EncryptedFileLogger::kHeader), lines[0]);
    for (int i = 1; i < lines.size(); ++i)
        ASSERT_EQ (0, lines[i].length() % 16) << "torn record at line " << i;

    // The sanitizer builds make no tools: the records were checked whole above.
    const auto tool = sorvel::test::buildDir().getChildFile ("tools/logreader/sorvel-logreader");
    if (! tool.existsAsFile())
        GTEST_SKIP() << "reader tool not part of this build";

    juce::ChildProcess reader;
    ASSERT_TRUE (reader.start (juce::StringArray { tool.getFullPathName(), copy.getFullPathName() }));
    const auto plain = reader.readAllProcessOutput();
    reader.waitForProcessToFinish (10000);
    EXPECT_TRUE (plain.contains ("[Test] line 0 \n") || plain.contains ("[Test] line 0 \r\n")) << plain.substring (0, 200);
    EXPECT_EQ (0u, reader.getExitCode());
}
