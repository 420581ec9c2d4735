#pragma once
#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

namespace sorvel::logfile
{
struct Decoded
{
    juce::StringArray messages;
    int badLines = 0;
};

// The messages of an enciphered log file's bytes, one per line of hex ciphertext; the header
// line and blank lines are skipped. Bytes that are not UTF-8 (in the file or in a deciphered
// message) read as U+FFFD, so a damaged file still shows what it can.
Decoded decodeLogBytes (const void* data, size_t size, const juce::BlowFish& cipher, const juce::String& headerLine);
} // namespace sorvel::logfile
