// The log reader's decoding of damaged files: bytes that are not UTF-8, in the file or inside
// a deciphered message, read as U+FFFD instead of reaching a string unchecked.
#include <gtest/gtest.h>
#include "tools/logreader/LogDecode.h"

namespace
{
// Builds one log line: a 4-byte big-endian length, the message, and zero padding to a multiple of
// 8. Each 8-byte block is enciphered as two big-endian 32-bit halves and written back in the same
// order. The result is hex with no separators.
juce::String encipheredLine (const juce::BlowFish& cipher, const std::string& message)
{
    juce::MemoryBlock plain;
    const auto n = (juce::uint32) message.size();
    const juce::uint8 length[4] = { (juce::uint8) (n >> 24), (juce::uint8) (n >> 16), (juce::uint8) (n >> 8), (juce::uint8) n };
    plain.append (length, 4);
    plain.append (message.data(), message.size());
    // For "[API] fine \xc3\xa9": 4 + 13 = 17 bytes, padded with 7 zeros to 24.
    while (plain.getSize() % 8 != 0)
        plain.append ("\0", 1);

    auto* data = static_cast<juce::uint8*> (plain.getData());
    for (size_t offset = 0; offset < plain.getSize(); offset += 8)
    {
        auto l = juce::ByteOrder::bigEndianInt (data + offset);
        auto r = juce::ByteOrder::bigEndianInt (data + offset + 4);
        cipher.encrypt (l, r);
        for (int i = 0; i < 4; ++i)
        {
            data[offset + (size_t) i] = (juce::uint8) (l >> (24 - 8 * i));
            data[offset + 4 + (size_t) i] = (juce::uint8) (r >> (24 - 8 * i));
        }
    }
    return juce::String::toHexString (plain.getData(), (int) plain.getSize(), 0);
}
} // namespace

TEST (LogDecode, DamagedBytesReadAsReplacementCharacters)
{
    const juce::BlowFish cipher ("0123456789abcdefghij", 20);
    const auto good = encipheredLine (cipher, "[API] fine \xc3\xa9");
    // "\xc0\x80" is an overlong encoding and "\xff" never starts a UTF-8 sequence, so the
    // deciphered message is not valid UTF-8.
    const auto bad = encipheredLine (cipher, std::string ("\xc0\x80" "abcdefghijklmnop\xff"));

    // The header, two enciphered lines, a raw line that is neither hex nor UTF-8, and an empty
    // line.
    std::string file = "HEADER\n" + good.toStdString() + "\n" + bad.toStdString() + "\n"
                       + std::string ("\xc0\x80garbage\xff\n") + "\n";
    const auto decoded = sorvel::logfile::decodeLogBytes (file.data(), file.size(), cipher, "HEADER");

    ASSERT_EQ (decoded.messages.size(), 2);
    EXPECT_EQ (decoded.messages[0], juce::String (juce::CharPointer_UTF8 ("[API] fine \xc3\xa9")));
    // Each bad byte becomes one U+FFFD (EF BF BD): the two bytes of the overlong pair give two.
    EXPECT_EQ (decoded.messages[1], juce::String (juce::CharPointer_UTF8 ("\xef\xbf\xbd\xef\xbf\xbd" "abcdefghijklmnop\xef\xbf\xbd")));
    // Only one line counts as bad, although the file ends with both a garbage line and an empty
    // one.
    EXPECT_EQ (decoded.badLines, 1);
}
