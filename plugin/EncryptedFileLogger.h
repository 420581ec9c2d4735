#pragma once
#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>
#include "platform/FileSnapshot.h"

#include <memory>

// Appends every log line, Blowfish-enciphered and hex-encoded, to one file that every
// instance in the process shares.
class EncryptedFileLogger : public juce::Logger
{
public:
    explicit EncryptedFileLogger (const juce::File& logFile);
    ~EncryptedFileLogger() override;

    void logMessage (const juce::String& message) override;

    const juce::File& getFile() const noexcept { return file; }

    static juce::String toHex (const juce::uint8* data, size_t size);

    // "~/.cache/Sorvel/VST.log"
    static juce::File defaultLogFile();

    // The cipher key: 20 printable characters fixed at build time (no terminator counted).
    static const char kKey[21];
    static constexpr int kKeyLength = 20;
    static constexpr const char* kHeader = "=== Sorvel Encrypted Log v1 ===";

    // The log file as it stands between two records. Every logger of the process appends
    // whole records under one lock: it is held here only to open the file and take its length,
    // and the copy is read afterwards while logging goes on. Null when the file is not a
    // regular file or cannot be opened.
    static std::unique_ptr<sorvel::platform::FileSnapshotStream> readLogFile (const juce::File& logFile);

    // The record of one message before enciphering: length, UTF-8 bytes, zero padding.
    static juce::MemoryBlock makeRecord (const juce::String& message);

private:
    juce::BlowFish cipher;
    juce::File file;
    juce::CriticalSection lock;

    JUCE_DECLARE_NON_COPYABLE (EncryptedFileLogger)
};
