/*
 * Tests the encrypted log writer and the slot that holds the current logger. Each message becomes
 * one line of lowercase hex. The record behind each line is a 4-byte length, the message's UTF-8
 * bytes and zero padding up to a multiple of 8 bytes. The file opens with a header line, and every
 * line ends in CRLF. The content is checked by deciphering the file with an independent Python
 * script, whose JSON output is read into Record, and with the project's own reader tool. The
 * LogSlot test runs writer threads against loggers that are installed, cleared and deleted.
 */
#include <gtest/gtest.h>
#include "plugin/EncryptedFileLogger.h"
#include "plugin/LogSlot.h"
#include "tests/support/TempHome.h"
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace
{
// Held as a juce::String so it can be joined with "\r\n" and compared with file text.
const juce::String kHeader (EncryptedFileLogger::kHeader);

// One record as the deciphering script reports it, parsed from one JSON object per output line.
struct Record
{
    // True when the object has a "header" property, whatever its value: the header line rather
    // than a message record.
    bool header = false;
    juce::String message;
    // Deciphered record length in bytes, counting the length prefix and the padding: 8 for an
    // empty message.
    int size = 0;
    // Bytes added after the message to fill the last 8-byte block, for example 7 for "abcde".
    int padding = 0;
    bool zeroPadding = false;
};

// Deciphers with a second, independent Blowfish implementation (Python's pycryptodome).
std::vector<Record> decipherIndependently (const juce::File& log)
{
    // The key is handed to the script through the environment, not the command line: it is set
    // just before start() so the child inherits it, and removed right after.
    juce::ChildProcess p;
    auto script = sorvel::test::sourceDir().getChildFile ("tests/logfile/decipher.py");
    ::setenv ("LOG_KEY", EncryptedFileLogger::kKey, 1);
    const bool started = p.start (juce::StringArray { "/usr/bin/python3", script.getFullPathName(), log.getFullPathName() });
    ::unsetenv ("LOG_KEY");
    // EXPECT, not ASSERT, because gtest's ASSERT macros only compile in functions returning void.
    EXPECT_TRUE (started);
    const auto out = p.readAllProcessOutput();
    // On a non-zero exit, the script's output is attached to the failure.
    EXPECT_EQ (0u, p.getExitCode()) << out;

    std::vector<Record> records;
    juce::StringArray lines;
    lines.addLines (out);
    for (auto& l : lines)
    {
        // Blank lines in the output, such as a trailing one, are not records.
        if (l.trim().isEmpty())
            continue;
        auto v = juce::JSON::parse (l);
        Record r;
        r.header = v.hasProperty ("header");
        r.message = v["message"].toString();
        r.size = (int) v["size"];
        r.padding = (int) v["padding"];
        r.zeroPadding = (bool) v["zeroPadding"];
        records.push_back (r);
    }
    return records;
}

// Splits on "\n" only, so each line keeps its "\r". The text after the final line end becomes an
// empty last token, which is why the tests compare against kHeader + "\r" and count one extra
// line.
juce::StringArray fileLines (const juce::File& f)
{
    juce::StringArray lines;
    lines.addTokens (f.loadFileAsString(), "\n", "");
    return lines;
}
} // namespace

TEST (EncryptedFileLogger, RecordLayoutAndRoundTrip)
{
    sorvel::test::TempHome home;
    const auto file = EncryptedFileLogger::defaultLogFile();
    // TempHome points the home folder at a scratch directory, so the default path can be checked
    // exactly.
    EXPECT_EQ (home.file (".cache/Sorvel/VST.log"), file);

    // hexDigits is twice recordSize: each byte is written as two hex digits.
    struct Case { juce::String message; int recordSize; int hexDigits; };
    const Case cases[] = {
        { "", 8, 16 },
        { "abcd", 8, 16 },
        { "abcde", 16, 32 },           // 4 + 5 bytes round up to 16: 7 zero bytes of padding
        { juce::String::fromUTF8 ("\xc3\xa9t\xc3\xa9 \xe2\x99\xaa"), 16, 32 }, // 10 UTF-8 bytes, 6 characters
        { juce::String::repeatedString ("x", 1000), 1008, 2016 },
    };

    {
        // Scoped so the logger is destroyed before the file is read.
        EncryptedFileLogger logger (file);
        for (auto& c : cases)
            logger.logMessage (c.message);
    }

    const auto raw = file.loadFileAsString();
    ASSERT_TRUE (raw.startsWith (kHeader + "\r\n"));
    ASSERT_TRUE (raw.endsWith ("\r\n"));
    // After every CRLF is removed, no bare LF may remain.
    EXPECT_FALSE (raw.replace ("\r\n", "").containsChar ('\n'));

    auto lines = fileLines (file);
    ASSERT_EQ (1 + (int) std::size (cases) + 1, lines.size()); // last token after the final line end is empty
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto line = lines[(int) i + 1].trimCharactersAtEnd ("\r");
        EXPECT_EQ (cases[i].hexDigits, line.length()) << i;
        EXPECT_TRUE (line.containsOnly ("0123456789abcdef")) << i;
    }

    const auto records = decipherIndependently (file);
    ASSERT_EQ (1 + std::size (cases), records.size());
    EXPECT_TRUE (records[0].header);
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        EXPECT_EQ (cases[i].message, records[i + 1].message) << i;
        EXPECT_EQ (cases[i].recordSize, records[i + 1].size) << i;
        EXPECT_TRUE (records[i + 1].zeroPadding) << i;
    }
    // Worked padding: "" gives 4 + 0 = 4 bytes, so 4 bytes of padding reach 8; "abcd" gives
    // exactly 8, so none; "abcde" gives 9, so 7 reach 16. The 1000-byte message gives 1004, padded
    // to 1008.
    EXPECT_EQ (4, records[1].padding);
    EXPECT_EQ (0, records[2].padding);
    EXPECT_EQ (7, records[3].padding);
}

// Equal text must encipher to equal lines, so each record is enciphered from the same starting
// point. The messages span several blocks, so this holds beyond the first 8 bytes.
TEST (EncryptedFileLogger, EqualMessagesGiveEqualLines)
{
    sorvel::test::TempDir tmp;
    auto file = tmp.file ("log/VST.log");
    {
        EncryptedFileLogger logger (file);
        logger.logMessage ("[Scheduler] same text, longer than one block");
        logger.logMessage ("[Scheduler] same text, longer than one block");
        logger.logMessage ("[Scheduler] other text, longer than one block");
    }
    auto lines = fileLines (file);
    // lines[0] is the header.
    EXPECT_EQ (lines[1], lines[2]);
    EXPECT_NE (lines[1], lines[3]);
}

// An existing file is appended to only when it starts with the whole header; an empty, foreign or
// truncated file is replaced.
TEST (EncryptedFileLogger, StartUpKeepsOwnFilesAndReplacesOthers)
{
    sorvel::test::TempDir tmp;
    auto file = tmp.file ("VST.log");

    struct Case { const char* name; juce::String existing; bool kept; };
    const Case cases[] = {
        { "empty", "", false },
        { "foreign", "hello world, this is some other log file\r\n", false },
        { "header cut short", kHeader.substring (0, 30), false },
        { "proper", kHeader + "\r\n0011223344556677\r\n", true },
    };

    for (auto& c : cases)
    {
        // Each case writes its own starting content, so no case depends on what the previous one
        // left.
        ASSERT_TRUE (file.replaceWithText (c.existing, false, false, nullptr));
        {
            EncryptedFileLogger logger (file);
            logger.logMessage ("after");
        }
        auto lines = fileLines (file);
        if (c.kept)
        {
            EXPECT_TRUE (file.loadFileAsString().startsWith (c.existing)) << c.name;
            // The old header is at 0 and the old record at 1, so the new logger's header lands at
            // 2: opening an existing log adds a header rather than rewriting the file.
            EXPECT_EQ (kHeader + "\r", lines[2]) << c.name; // a second header, appended
        }
        else
        {
            EXPECT_EQ (kHeader + "\r", lines[0]) << c.name;
            // A replaced file holds the header, one record and the empty token after the final
            // line end.
            EXPECT_EQ (3, lines.size()) << c.name;
        }
    }
}

// A directory standing at the log path is neither removed nor written into, and the message is
// dropped.
TEST (EncryptedFileLogger, FolderAtThePathIsLeftAlone)
{
    sorvel::test::TempDir tmp;
    auto path = tmp.file ("VST.log");
    ASSERT_TRUE (path.createDirectory());
    {
        EncryptedFileLogger logger (path);
        logger.logMessage ("dropped");
    }
    EXPECT_TRUE (path.isDirectory());
    EXPECT_EQ (0, path.getNumberOfChildFiles (juce::File::findFilesAndDirectories));
}

// Two loggers share one file, with four threads each. Every message is distinct, so the set's size
// equals the count only if no record was lost or garbled past deciphering.
TEST (EncryptedFileLogger, TwoLoggersOnManyThreadsLoseNothing)
{
    sorvel::test::TempDir tmp;
    auto file = tmp.file ("VST.log");
    EncryptedFileLogger a (file);
    EncryptedFileLogger b (file);

    constexpr int kThreads = 8, kLines = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back ([&, t]
        {
            // Even-numbered threads write through a, odd-numbered ones through b.
            auto& logger = (t % 2 == 0) ? a : b;
            for (int i = 0; i < kLines; ++i)
                logger.logMessage ("thread " + juce::String (t) + " line " + juce::String (i));
        });
    for (auto& th : threads)
        th.join();

    const auto records = decipherIndependently (file);
    std::set<juce::String> seen;
    int headers = 0;
    for (auto& r : records)
    {
        if (r.header)
            ++headers;
        else
            seen.insert (r.message);
    }
    // One header per logger: the second logger appends its header to the file the first created.
    EXPECT_EQ (2, headers);
    EXPECT_EQ ((size_t) (kThreads * kLines), seen.size());
    // 8 × 1000 messages plus the 2 headers; any extra record would be a damaged or duplicated
    // line.
    EXPECT_EQ ((size_t) (kThreads * kLines + 2), records.size());
}

TEST (EncryptedFileLogger, ReaderToolDeciphersTheFile)
{
    auto reader = sorvel::test::buildDir().getChildFile ("tools/logreader/sorvel-logreader");
    // The reader is built separately; without it the test is skipped, not failed.
    if (! reader.existsAsFile())
        GTEST_SKIP() << "reader tool not part of this build";

    sorvel::test::TempDir tmp;
    auto file = tmp.file ("VST.log");
    const auto nonAscii = juce::String::fromUTF8 ("S\xc3\xa4nger \xe2\x80\x94 ok");
    {
        EncryptedFileLogger logger (file);
        logger.logMessage ("[Sorvel] Logger started: " + file.getFullPathName());
        logger.logMessage (nonAscii);
    }

    juce::ChildProcess p;
    ASSERT_TRUE (p.start (juce::StringArray { reader.getFullPathName(), file.getFullPathName() }));
    const auto out = p.readAllProcessOutput();
    EXPECT_EQ (0u, p.getExitCode());
    // The reader prints each message followed by "\n" and leaves out the header. The non-ASCII
    // text must come back byte for byte.
    EXPECT_EQ ("[Sorvel] Logger started: " + file.getFullPathName() + "\n" + nonAscii + "\n", out);
}

namespace
{
// Counts calls instead of keeping text; the count is atomic because the writer threads call it.
class CountingLogger : public juce::Logger
{
public:
    void logMessage (const juce::String&) override { ++count; }
    std::atomic<int> count { 0 };
};
} // namespace

TEST (LogSlot, ClearingTakesEffectAtOnceAndWaitsForWriters)
{
    // Writers log through juce::Logger::writeToLog, which reaches whatever LogSlot installed. The
    // previous logger is restored at the end.
    auto* previous = juce::Logger::getCurrentLogger();

    // Writers keep logging while loggers are installed, retired and deleted; no write may
    // reach a deleted logger (the address sanitizer build checks that).
    std::atomic<bool> stop { false };
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back ([&] { while (! stop) { juce::Logger::writeToLog ("[Test] line"); std::this_thread::sleep_for (std::chrono::microseconds (50)); } });

    for (int round = 0; round < 200; ++round)
    {
        auto logger = std::make_unique<CountingLogger>();
        sorvel::LogSlot::install (logger.get());
        EXPECT_EQ (logger.get(), sorvel::LogSlot::current());
        // Wait until some writer has reached this logger, so that clear() runs while writes are in
        // flight.
        while (logger->count.load() == 0)
            std::this_thread::yield();

        sorvel::LogSlot::clear();
        // clear() must wait for writes already inside the logger, so once it returns the count
        // cannot grow.
        const int afterClear = logger->count.load();
        EXPECT_EQ (nullptr, sorvel::LogSlot::current());
        std::this_thread::yield();
        EXPECT_EQ (afterClear, logger->count.load()); // no write after clear() returned
        // Deleting the logger straight after clear() is sound only because of that wait; the
        // sanitizer build reports any later write.
        logger.reset();
        if (round % 2 == 0)
        {
            auto other = std::make_unique<CountingLogger>();
            sorvel::LogSlot::install (other.get());
            // clearIf() clears only when its argument is the installed logger.
            sorvel::LogSlot::clearIf (nullptr); // not the installed one: stays
            EXPECT_EQ (other.get(), sorvel::LogSlot::current());
            sorvel::LogSlot::clearIf (other.get());
            EXPECT_EQ (nullptr, sorvel::LogSlot::current());
        }
    }

    stop = true;
    for (auto& w : writers)
        w.join();
    juce::Logger::setCurrentLogger (previous);
}
