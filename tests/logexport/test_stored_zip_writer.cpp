#include "editor/StoredZipWriter.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

namespace
{
const juce::Time kWhen (2026, 11, 15, 21, 7, 9);

// "entries longest-name-in-bytes" as Python's zip reader sees the archive, after it has checked
// every entry's checksum; its error text when it cannot read it.
juce::String readBack (const juce::MemoryOutputStream& archive)
{
    sorvel::test::TempDir dir;
    const auto file = dir.file ("archive.zip");
    if (! file.replaceWithData (archive.getData(), archive.getDataSize()))
        return "the archive could not be saved";

    juce::ChildProcess python;
    const juce::String script =
        "import sys, zipfile\n"
        "try:\n"
        "    z = zipfile.ZipFile(sys.argv[1])\n"
        "    bad = z.testzip()\n"
        "    names = [len(i.filename.encode('utf-8')) for i in z.infolist()]\n"
        "    print('bad entry ' + bad if bad else '%d %d' % (len(names), max(names, default=0)))\n"
        "except Exception as e:\n"
        "    print('unreadable:', e)\n";
    if (! python.start (juce::StringArray { "python3", "-c", script, file.getFullPathName() }))
        return "python3 did not start";
    const auto text = python.readAllProcessOutput();
    python.waitForProcessToFinish (60000);
    return text.trim();
}

// Counts the bytes it is given instead of keeping them, so that an archive can reach 4 GiB.
class SparseOutput : public juce::OutputStream
{
public:
    void flush() override {}
    bool setPosition (juce::int64 p) override { position = p; return true; }
    juce::int64 getPosition() override { return position; }
    bool write (const void*, size_t n) override { position += (juce::int64) n; return true; }

private:
    juce::int64 position = 0;
};
} // namespace

// A name's length and the entry count are 16-bit fields: past them the writer refuses instead
// of writing a value that wraps (a count of 0 for 65,536 entries, or a name no reader opens).
TEST (StoredZipWriter, RefusesWhatItsSixteenBitFieldsCannotHold)
{
    struct Case { juce::String name; bool accepted; const char* what; };
    const Case cases[] = {
        { juce::String::repeatedString ("n", 65535), true, "a name of 65,535 bytes" },
        { juce::String::repeatedString ("n", 65536), false, "a name of 65,536 bytes" },
        // Counted in UTF-8 bytes, not characters: 2 bytes each.
        { juce::String::repeatedString (juce::String::charToString ((juce::juce_wchar) 0xe9), 32767), true, "32,767 two-byte characters" },
        { juce::String::repeatedString (juce::String::charToString ((juce::juce_wchar) 0xe9), 32768), false, "32,768 two-byte characters" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::MemoryOutputStream archive;
        sorvel::StoredZipWriter zip (archive);
        juce::MemoryInputStream data ("text", 4, false);
        const bool added = zip.addEntry (data, c.name, kWhen);
        EXPECT_EQ (c.accepted, added);
        if (added && c.accepted)
        {
            ASSERT_TRUE (zip.finish());
            EXPECT_EQ ("1 " + juce::String ((int) c.name.getNumBytesAsUTF8()), readBack (archive));
        }
    }
}

// The entry count stops one short of 0xffff, which readers take for the mark of a ZIP64
// archive; the most entries it takes make an archive an independent reader opens whole.
TEST (StoredZipWriter, EntriesUpToTheCountItsEndRecordHolds)
{
    const auto addEntries = [] (sorvel::StoredZipWriter& zip, int from, int to)
    {
        for (int i = from; i < to; ++i)
        {
            juce::MemoryInputStream data ("x", 1, false);
            if (! zip.addEntry (data, "e" + juce::String (i), kWhen))
                return i;
        }
        return to;
    };

    {
        juce::MemoryOutputStream archive;
        sorvel::StoredZipWriter zip (archive);
        ASSERT_EQ (65534, addEntries (zip, 0, 65534));
        ASSERT_TRUE (zip.finish());
        EXPECT_EQ (juce::String ("65534 6"), readBack (archive));
    }

    juce::MemoryOutputStream archive;
    sorvel::StoredZipWriter zip (archive);
    EXPECT_EQ (65534, addEntries (zip, 0, 65536)) << "the 65,535th entry is the first refused";
}

// Sizes and offsets are 32-bit fields, in which readers take 0xffffffff for the mark of a ZIP64
// field: an entry or a central directory that would end there is refused, one a byte short is
// not. The entries before it are stood in for by moving the output on: only offsets matter.
TEST (StoredZipWriter, StopsOneByteShortOfTheThirtyTwoBitMark)
{
    constexpr juce::int64 mark = 0xffffffffLL;
    constexpr juce::int64 entryBytes = 30 + 1 + 4, directoryBytes = 46 + 1; // name "e", data "text"
    struct Case { const char* what; juce::int64 entryAt; bool added, finished; };
    const Case cases[] = {
        { "an entry ending one byte short of the mark", mark - 1 - entryBytes, true, false },
        { "an entry ending at the mark", mark - entryBytes, false, false },
        { "a directory ending one byte short of the mark", mark - 1 - entryBytes - directoryBytes, true, true },
        { "a directory ending at the mark", mark - entryBytes - directoryBytes, true, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        SparseOutput archive;
        sorvel::StoredZipWriter zip (archive);
        archive.setPosition (c.entryAt);
        juce::MemoryInputStream data ("text", 4, false);
        const bool added = zip.addEntry (data, "e", kWhen);
        EXPECT_EQ (c.added, added);
        if (added && c.added)
        {
            EXPECT_EQ (c.finished, zip.finish());
        }
    }
}
