// Turns an enciphered log file back into text, one message per line, with the build's key.
#include "plugin/EncryptedFileLogger.h"
#include <iostream>

namespace
{
bool decodeLine (const juce::BlowFish& cipher, const juce::String& hex, juce::String& message)
{
    if (hex.length() == 0 || hex.length() % 16 != 0 || ! hex.containsOnly ("0123456789abcdef"))
        return false;

    juce::MemoryBlock bytes;
    bytes.loadFromHexString (hex);
    auto* data = static_cast<juce::uint8*> (bytes.getData());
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

    const auto n = (size_t) juce::ByteOrder::bigEndianInt (data);
    if (n > bytes.getSize() - 4)
        return false;
    message = juce::String::fromUTF8 (reinterpret_cast<const char*> (data + 4), (int) n);
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: sorvel-logreader <log file>\n";
        return 2;
    }

    juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    if (! file.existsAsFile())
    {
        std::cerr << "sorvel-logreader: no such file: " << argv[1] << "\n";
        return 1;
    }

    const juce::BlowFish cipher (EncryptedFileLogger::kKey, EncryptedFileLogger::kKeyLength);
    juce::StringArray lines;
    lines.addLines (file.loadFileAsString());

    int bad = 0;
    for (auto& raw : lines)
    {
        const auto line = raw.trim();
        if (line.isEmpty() || line == EncryptedFileLogger::kHeader)
            continue;
        juce::String message;
        if (decodeLine (cipher, line, message))
            std::cout << message << "\n";
        else
            ++bad;
    }

    if (bad > 0)
    {
        std::cerr << "sorvel-logreader: " << bad << " line(s) could not be read\n";
        return 1;
    }
    return 0;
}
