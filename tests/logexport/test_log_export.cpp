#include "editor/LogExport.h"
#include "platform/ExternalOpener.h"
#include "plugin/EncryptedFileLogger.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// While it lives, the calling thread is held to files' permission bits even as root: the
// capabilities that let root read any file leave its effective set (other threads keep theirs).
struct PermissionBitsApply
{
    PermissionBitsApply()
    {
        active = syscall (SYS_capget, &header, saved) == 0;
        __user_cap_data_struct held[2] = { saved[0], saved[1] };
        held[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active = active && syscall (SYS_capset, &header, held) == 0;
    }
    ~PermissionBitsApply()
    {
        if (active)
            syscall (SYS_capset, &header, saved);
    }

    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct saved[2] {};
    bool active = false;
};

// Python's zip reader, which checks every entry's checksum as it extracts it; first each
// entry's own header is checked against the directory (readers that stream take it from there).
juce::String extractChecked (const juce::File& archive, const juce::File& into)
{
    juce::ChildProcess python;
    const juce::String script =
        "import sys, zipfile, struct\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "with open(sys.argv[1], 'rb') as f:\n"
        "    for i in z.infolist():\n"
        "        f.seek(i.header_offset)\n"
        "        h = struct.unpack('<IHHHHHIIIHH', f.read(30))\n"
        "        if h[0] != 0x04034b50 or h[6:9] != (i.CRC, i.compress_size, i.file_size):\n"
        "            sys.exit('the header of ' + i.filename + ' differs from the directory')\n"
        "z.extractall(sys.argv[2])\n"
        "print('ok')\n";
    if (! python.start (juce::StringArray { "python3", "-c", script, archive.getFullPathName(), into.getFullPathName() }))
        return "python3 did not start";
    const auto text = python.readAllProcessOutput();
    python.waitForProcessToFinish (60000);
    return text.trim();
}

// "success opened message" from an export run in a child process whose files may hold `limit`
// bytes at most.
juce::String exportUnderFileSizeLimit (const juce::File& desktop, rlim_t limit)
{
    OpenerRecorder opener;
    return sorvel::test::runUnderFileSizeLimit (limit, [&] {
        const auto outcome = sorvel::exportLogArchive (sorvel::logSourceFolder(), desktop, kWhen);
        return (juce::String (outcome.success ? "ok " : "failed ") + juce::String (opener.opened.size()) + " " + outcome.message).toStdString();
    });
}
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

// A source that is there but cannot be read fails the export instead of going missing from
// the archive unsaid (a missing one is skipped), and leaves no archive.
TEST (LogExport, ASourceThatCannotBeReadFailsTheExport)
{
    enum class Kind { noPermission, fifo, pastZipLimit };
    struct Case { const char* name; Kind kind; const char* what; };
    const Case cases[] = {
        { "VST.log", Kind::noPermission, "a log the user may not read" },
        { "stderr.txt", Kind::noPermission, "captured output the user may not read" },
        { "stdout.txt", Kind::noPermission, "captured output the user may not read" },
        // Reading a FIFO waits for a writer that never comes.
        { "VST.log", Kind::fifo, "a FIFO in the log's place" },
        { "stdout.txt", Kind::fifo, "a FIFO in the output's place" },
        // More than the format's 32-bit sizes hold: the archive would be corrupt (a sparse
        // file, so nothing is written to disk).
        { "stderr.txt", Kind::pastZipLimit, "a source of 4 GiB and one byte" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.name) + ": " + c.what);
        TempHome home;
        OpenerRecorder opener;
        sorvel::test::CapturingLogger log;
        const auto desktop = home.file ("Desktop");
        desktop.createDirectory();
        for (const auto* name : { "VST.log", "stderr.txt", "stdout.txt" })
            source (home, name, "readable");

        const auto bad = home.file (".cache/Sorvel").getChildFile (c.name);
        bad.deleteFile();
        if (c.kind == Kind::fifo)
        {
            ASSERT_EQ (0, ::mkfifo (bad.getFullPathName().toRawUTF8(), 0644));
        }
        else
        {
            bad.replaceWithText ("secret");
            if (c.kind == Kind::pastZipLimit)
                ASSERT_EQ (0, ::truncate (bad.getFullPathName().toRawUTF8(), 0x100000001LL));
            else
                ASSERT_EQ (0, ::chmod (bad.getFullPathName().toRawUTF8(), 0));
        }

        sorvel::LogExportOutcome outcome;
        {
            PermissionBitsApply permissions;
            ASSERT_TRUE (permissions.active || c.kind != Kind::noPermission);
            outcome = sorvel::exportLogArchive (sorvel::logSourceFolder(), desktop, kWhen);
        }
        EXPECT_FALSE (outcome.success);
        EXPECT_EQ (juce::String ("Failed to write zip archive."), outcome.message);
        EXPECT_EQ (0, desktop.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"));
        EXPECT_TRUE (opener.opened.isEmpty());
        EXPECT_TRUE (log.anyContains ("[LogExport]")) << "the failure names its cause in the log";
    }
}

// A disk that fills, or a file-size limit, anywhere from the archive's last byte down into its
// last entry: the export fails plainly, the older archive of the same name is kept byte for
// byte and no temporary file is left. The bytes that do not fit are the last ones written,
// which sit in the output's buffer until the final flush.
TEST (LogExport, AnArchiveThatDoesNotFitWholeFailsAndKeepsTheOlderOne)
{
    TempHome home;
    OpenerRecorder opener;
    const auto desktop = home.file ("Desktop");
    desktop.createDirectory();
    const auto archive = desktop.getChildFile (sorvel::logArchiveName (kWhen));

    // The older archive: a good one of the same name, from other logs.
    source (home, "VST.log", "an older log");
    ASSERT_TRUE (sorvel::exportLogArchive (sorvel::logSourceFolder(), desktop, kWhen).success);
    juce::MemoryBlock older;
    ASSERT_TRUE (archive.loadFileAsData (older));

    // The archive these logs make, written without a limit elsewhere: its size and layout.
    source (home, "VST.log", juce::String::repeatedString ("log line\r\n", 300));
    source (home, "stderr.txt", juce::String::repeatedString ("e", 500));
    const int lastSize = 4000;
    source (home, "stdout.txt", juce::String::repeatedString ("o", lastSize));
    const auto elsewhere = home.file ("Elsewhere");
    elsewhere.createDirectory();
    ASSERT_TRUE (sorvel::exportLogArchive (sorvel::logSourceFolder(), elsewhere, kWhen).success);
    juce::MemoryBlock whole;
    ASSERT_TRUE (elsewhere.getChildFile (archive.getFileName()).loadFileAsData (whole));
    ASSERT_EQ (3, zipEntries (elsewhere.getChildFile (archive.getFileName())).size());
    const auto size = (juce::int64) whole.getSize();
    const auto* bytes = static_cast<const juce::uint8*> (whole.getData());
    const auto directoryStart = (juce::int64) juce::ByteOrder::littleEndianInt (bytes + size - 6);
    const auto lastDataStart = directoryStart - lastSize;   // stdout.txt is the last entry

    struct Row { juce::int64 limit; const char* where; };
    const Row rows[] = {
        { size - 1, "the end record's last byte" },
        { size - 10, "inside the end record" },
        { size - 22, "all of the end record" },
        { directoryStart + 50, "inside the central directory" },
        { directoryStart, "all of the central directory" },
        { directoryStart - 1, "the last entry's last byte" },
        { lastDataStart + 1000, "inside the last entry's data" },
        { lastDataStart - 5, "the last entry's name" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.where) + ": a limit of " + juce::String (row.limit) + " bytes for an archive of " + juce::String (size));
        ASSERT_TRUE (archive.replaceWithData (older.getData(), older.getSize()));

        EXPECT_EQ (juce::String ("failed 0 Failed to write zip archive."), exportUnderFileSizeLimit (desktop, (rlim_t) row.limit));
        juce::MemoryBlock kept;
        EXPECT_TRUE (archive.loadFileAsData (kept) && kept == older) << "the older archive was replaced";
        EXPECT_EQ (archive.getFileName(), sorvel::test::childNames (desktop));
    }

    // Exactly room enough: the new archive replaces the older one.
    EXPECT_EQ ("ok 1 " + archive.getFullPathName(), exportUnderFileSizeLimit (desktop, (rlim_t) size));
    juce::MemoryBlock written;
    EXPECT_TRUE (archive.loadFileAsData (written) && written == whole);
    EXPECT_EQ (archive.getFileName(), sorvel::test::childNames (desktop));
}

// A large log goes through whole: byte for byte, with its checksum, and every record reads back.
TEST (LogExport, ALogOfTwoHundredMegabytesExportsWholeAndDeciphers)
{
    const auto tool = sorvel::test::buildDir().getChildFile ("tools/logreader/sorvel-logreader");
    if (! tool.existsAsFile())
        GTEST_SKIP() << "reader tool not part of this build";

    TempHome home;
    OpenerRecorder opener;
    const auto desktop = home.file ("Desktop");
    desktop.createDirectory();

    const auto filler = juce::String::repeatedString ("0123456789", 150);
    const auto message = [&] (int i) { return "[Test] record " + juce::String (i) + " " + filler; };
    int records = 0;
    {
        EncryptedFileLogger logger (EncryptedFileLogger::defaultLogFile());
        while (logger.getFile().getSize() < 200LL * 1000 * 1000)
            logger.logMessage (message (records++));
    }
    const auto log = EncryptedFileLogger::defaultLogFile();

    const auto outcome = sorvel::exportLogArchive (sorvel::logSourceFolder(), desktop, kWhen);
    ASSERT_TRUE (outcome.success) << outcome.message;

    const auto extracted = home.file ("extracted");
    ASSERT_EQ (juce::String ("ok"), extractChecked (juce::File (outcome.message), extracted));
    const auto copy = extracted.getChildFile ("VST.log");
    ASSERT_EQ (log.getSize(), copy.getSize());
    juce::FileInputStream original (log), copied (copy);
    EXPECT_TRUE (juce::MD5 (original) == juce::MD5 (copied));
    log.deleteFile();
    juce::File (outcome.message).deleteFile();

    // The reader's text goes to a file: it is some hundreds of megabytes.
    const auto plain = home.file ("plain.txt");
    juce::ChildProcess reader;
    ASSERT_TRUE (reader.start (juce::StringArray { "/bin/sh", "-c", "\"$0\" \"$1\" > \"$2\"; echo $?",
                                                   tool.getFullPathName(), copy.getFullPathName(), plain.getFullPathName() }));
    const auto exitCode = reader.readAllProcessOutput().trim();
    ASSERT_TRUE (reader.waitForProcessToFinish (120000));
    EXPECT_EQ (juce::String ("0"), exitCode);

    juce::BufferedInputStream text (new juce::FileInputStream (plain), 1 << 20, true);
    int lines = 0;
    bool inOrder = true;
    while (! text.isExhausted())
    {
        const auto line = text.readNextLine();
        inOrder = inOrder && line == message (lines);
        ++lines;
    }
    EXPECT_TRUE (inOrder);
    EXPECT_EQ (records, lines);
}
