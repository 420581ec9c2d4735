#pragma once
#include <juce_core/juce_core.h>
#include <vector>

namespace sorvel
{
// Writes a zip archive of stored (not deflated) entries, each copied from its stream straight
// into the archive through one small buffer, so memory does not grow with the entries' size.
// (juce::ZipFile::Builder holds every entry whole in memory before it writes it.) The entries
// are laid out as that builder lays them out. The target must be seekable: each entry's
// checksum is written into its header once the entry has been copied.
class StoredZipWriter
{
public:
    explicit StoredZipWriter (juce::OutputStream& target);

    // Copies exactly source.getTotalLength() bytes: false when the stream gives fewer or fails,
    // when the target refuses a write, when the entry or the archive would reach 0xffffffff
    // bytes (the ZIP64 mark of the format's 32-bit fields), when the name passes the 65,535
    // bytes of its 16-bit field, or when the archive already holds 65,534 entries (the most its
    // 16-bit count holds without ZIP64). After a false the archive is unusable.
    bool addEntry (juce::InputStream& source, const juce::String& storedName, juce::Time modified);

    // The central directory and its end record: false when the directory would end at
    // 0xffffffff or past it.
    bool finish();

private:
    struct Entry
    {
        juce::String name;
        juce::Time modified;
        juce::uint32 checksum = 0, size = 0, headerOffset = 0;
    };

    bool writeHeaderFields (const Entry& e);

    juce::OutputStream& out;
    juce::int64 start = 0;
    std::vector<Entry> entries;
};
} // namespace sorvel
