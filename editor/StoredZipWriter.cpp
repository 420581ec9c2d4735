#include "editor/StoredZipWriter.h"

#include <zlib.h>

namespace sorvel
{
namespace
{
// The most a 32-bit size or offset may reach: readers take 0xffffffff there for the mark of a
// ZIP64 field, so the archive stops one byte short of it.
constexpr juce::int64 kZipLimit = 0xfffffffeLL;
constexpr int kNameLimit = 0xffff;
// The end record counts entries in 16 bits, and readers take 0xffff there for the mark of a
// ZIP64 archive.
constexpr size_t kEntryLimit = 0xfffe;
constexpr int kCopyBuffer = 64 * 1024;

// DOS time and date: two-second steps, years from 1980.
juce::uint16 dosTime (juce::Time t)
{
    return (juce::uint16) ((t.getSeconds() / 2) + (t.getMinutes() << 5) + (t.getHours() << 11));
}

juce::uint16 dosDate (juce::Time t)
{
    return (juce::uint16) (t.getDayOfMonth() + ((t.getMonth() + 1) << 5) + (juce::jmax (0, t.getYear() - 1980) << 9));
}

int nameBytes (const juce::String& name)
{
    return (int) name.toUTF8().sizeInBytes() - 1;
}
} // namespace

StoredZipWriter::StoredZipWriter (juce::OutputStream& target) : out (target), start (target.getPosition()) {}

bool StoredZipWriter::writeHeaderFields (const Entry& e)
{
    return out.writeShort (10)                     // version needed
        && out.writeShort ((short) (1 << 11))      // UTF-8 names
        && out.writeShort (0)                      // stored
        && out.writeShort ((short) dosTime (e.modified))
        && out.writeShort ((short) dosDate (e.modified))
        && out.writeInt ((int) e.checksum)
        && out.writeInt ((int) e.size)             // compressed size
        && out.writeInt ((int) e.size)             // uncompressed size
        && out.writeShort ((short) nameBytes (e.name))
        && out.writeShort (0);                     // extra field length
}

bool StoredZipWriter::addEntry (juce::InputStream& source, const juce::String& storedName, juce::Time modified)
{
    const auto length = source.getTotalLength();
    const auto headerOffset = out.getPosition() - start;
    if (length < 0 || length > kZipLimit || headerOffset + 30 + nameBytes (storedName) + length > kZipLimit)
        return false;
    if (nameBytes (storedName) > kNameLimit || entries.size() >= kEntryLimit)
        return false;

    Entry e { storedName, modified, 0, (juce::uint32) length, (juce::uint32) headerOffset };
    const auto headerAt = out.getPosition();
    if (! (out.writeInt (0x04034b50) && writeHeaderFields (e) && out.write (storedName.toRawUTF8(), (size_t) nameBytes (storedName))))
        return false;

    juce::HeapBlock<char> buffer (kCopyBuffer);
    uLong crc = ::crc32 (0L, Z_NULL, 0);
    for (juce::int64 copied = 0; copied < length;)
    {
        const int n = source.read (buffer.get(), (int) juce::jmin ((juce::int64) kCopyBuffer, length - copied));
        if (n <= 0 || ! out.write (buffer.get(), (size_t) n))
            return false;
        crc = ::crc32 (crc, reinterpret_cast<const Bytef*> (buffer.get()), (uInt) n);
        copied += n;
    }
    e.checksum = (juce::uint32) crc;

    // The checksum field sits 14 bytes into the local header.
    const auto end = out.getPosition();
    if (! (out.setPosition (headerAt + 14) && out.writeInt ((int) e.checksum) && out.setPosition (end)))
        return false;

    entries.push_back (e);
    return true;
}

bool StoredZipWriter::finish()
{
    const auto directoryStart = out.getPosition();
    for (const auto& e : entries)
    {
        if (! (out.writeInt (0x02014b50) && out.writeShort (0x0014) && writeHeaderFields (e)
               && out.writeShort (0) && out.writeShort (0) && out.writeShort (0)   // comment, disk, internal attributes
               && out.writeInt (0) && out.writeInt ((int) e.headerOffset)          // external attributes, offset
               && out.write (e.name.toRawUTF8(), (size_t) nameBytes (e.name))))
            return false;
    }
    const auto directoryEnd = out.getPosition();
    if (directoryEnd - start > kZipLimit)
        return false;

    return out.writeInt (0x06054b50) && out.writeShort (0) && out.writeShort (0)
        && out.writeShort ((short) entries.size()) && out.writeShort ((short) entries.size())
        && out.writeInt ((int) (directoryEnd - directoryStart)) && out.writeInt ((int) (directoryStart - start))
        && out.writeShort (0);
}
} // namespace sorvel
