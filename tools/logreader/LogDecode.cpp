/*
 * Splits the file's bytes into lines, skips blank lines and the header line, and deciphers each
 * remaining line as lowercase hex made of 8-byte Blowfish blocks. Each deciphered line starts with
 * a 4-byte big-endian length followed by that many message bytes, which are read as UTF-8 with bad
 * sequences replaced. Lines that fail any check are counted, not returned.
 */
#include "tools/logreader/LogDecode.h"
#include "platform/OutsideInput.h"

namespace sorvel::logfile
{
namespace
{
bool decodeLine (const juce::BlowFish& cipher, const juce::String& hex, juce::String& message)
{
    // A Blowfish block is 8 bytes, or 16 hex digits, so any other length cannot be whole blocks;
    // uppercase digits such as "AB" are rejected too.
    if (hex.length() == 0 || hex.length() % 16 != 0 || ! hex.containsOnly ("0123456789abcdef"))
        return false;

    juce::MemoryBlock bytes;
    bytes.loadFromHexString (hex);
    auto* data = static_cast<juce::uint8*> (bytes.getData());
    // Each block is read as two big-endian 32-bit halves, deciphered, and written back big-endian,
    // so the buffer ends up holding plaintext in the original byte order.
    for (size_t offset = 0; offset < bytes.getSize(); offset += 8)
    {
        auto l = juce::ByteOrder::bigEndianInt (data + offset);
        auto r = juce::ByteOrder::bigEndianInt (data + offset + 4);
        cipher.decrypt (l, r);
        for (int i = 0; i < 4; ++i)
        {
            data[offset + (size_t) i] = (juce::uint8) (l >> (24 - 8 * i));
            data[offset + 4 + (size_t) i] = (juce::uint8) (r >> (24 - 8 * i));
        }
    }

    // With a single 8-byte block, n may be at most 4; anything larger makes the line bad, and
    // bytes after the n message bytes are ignored.
    const auto n = (size_t) juce::ByteOrder::bigEndianInt (data);
    if (n > bytes.getSize() - 4)
        return false;
    message = sorvel::textFromBytes (data + 4, n, sorvel::InvalidUtf8::replace).value_or (juce::String());
    return true;
}
} // namespace

Decoded decodeLogBytes (const void* data, size_t size, const juce::BlowFish& cipher, const juce::String& headerLine)
{
    Decoded result;
    juce::StringArray lines;
    // If the conversion yields nothing, the empty string gives no lines at all.
    lines.addLines (sorvel::textFromBytes (data, size, sorvel::InvalidUtf8::replace).value_or (juce::String()));

    for (auto& raw : lines)
    {
        const auto line = raw.trim();
        // The header line must match exactly once trimmed; blank lines count neither as messages
        // nor as bad lines.
        if (line.isEmpty() || line == headerLine)
            continue;
        juce::String message;
        if (decodeLine (cipher, line, message))
            result.messages.add (message);
        else
            ++result.badLines;
    }
    return result;
}
} // namespace sorvel::logfile
