/*
 * Logs each message as one hex line in a file that every logger of the process shares. A message
 * becomes a record (a big-endian length, its UTF-8 bytes and zero padding to a multiple of 8),
 * which is Blowfish-enciphered block by block and hex-encoded. Each logger's own lock covers its
 * cipher, and a process-wide lock orders appends and header writes. A file that does not begin
 * with the header is deleted before the header is written.
 */
#include "plugin/EncryptedFileLogger.h"

#ifndef SORVEL_LOG_KEY
 #error "SORVEL_LOG_KEY must be defined by the build"
#endif

const char EncryptedFileLogger::kKey[21] = SORVEL_LOG_KEY;
// sizeof counts the literal's terminator, so 21 means exactly 20 characters.
static_assert (sizeof (SORVEL_LOG_KEY) == 21, "the log key must be 20 characters");

namespace
{
// Every logger of the process writes the same file: one lock keeps their records whole and
// in order, header lines included.
juce::CriticalSection& fileWriteLock()
{
    static juce::CriticalSection lock;
    return lock;
}

void writeBigEndian (juce::uint8* p, juce::uint32 v)
{
    p[0] = (juce::uint8) (v >> 24);
    p[1] = (juce::uint8) (v >> 16);
    p[2] = (juce::uint8) (v >> 8);
    p[3] = (juce::uint8) v;
}

void appendText (const juce::File& file, const juce::String& text)
{
    // The stream appends to an existing file; the line ending "\r\n" replaces each '\n' written.
    // Data reaches the file when the stream is destroyed at the end of this function.
    juce::FileOutputStream out (file, 16384);
    if (out.openedOk())
        out.writeText (text, false, false, "\r\n");
}

bool startsWithHeader (const juce::File& file)
{
    // The header is ASCII, so its character count equals its byte count.
    const auto headerLength = (size_t) juce::String (EncryptedFileLogger::kHeader).length();
    juce::FileInputStream in (file);
    if (! in.openedOk())
        return false;
    juce::HeapBlock<char> buffer (headerLength);
    // A file shorter than the header fails the read and counts as having no header.
    return in.read (buffer.get(), (int) headerLength) == (int) headerLength
        && std::memcmp (buffer.get(), EncryptedFileLogger::kHeader, headerLength) == 0;
}
} // namespace

EncryptedFileLogger::EncryptedFileLogger (const juce::File& logFile)
    : cipher (kKey, kKeyLength), file (logFile)
{
    const juce::ScopedLock sl (fileWriteLock());

    file.getParentDirectory().createDirectory();

    if (file.existsAsFile() && ! startsWithHeader (file))
        file.deleteFile();

    // A header is appended for every logger made, so a kept file gains another header line each
    // time.
    if (! file.isDirectory())
        appendText (file, juce::String (kHeader) + "\n");
}

EncryptedFileLogger::~EncryptedFileLogger() = default;

juce::File EncryptedFileLogger::defaultLogFile()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile (".cache").getChildFile ("Sorvel").getChildFile ("VST.log");
}

std::unique_ptr<sorvel::platform::FileSnapshotStream> EncryptedFileLogger::readLogFile (const juce::File& logFile)
{
    const juce::ScopedLock sl (fileWriteLock());
    return sorvel::platform::openFileSnapshot (logFile);
}

juce::MemoryBlock EncryptedFileLogger::makeRecord (const juce::String& message)
{
    const auto utf8 = message.toUTF8();
    // sizeInBytes includes the terminator, which the record leaves out.
    const auto n = (size_t) utf8.sizeInBytes() - 1;
    // The 4-byte length plus n bytes, rounded up to 8: n = 5 gives 16, n = 4 gives 8, and n = 0
    // gives 8.
    const auto size = (n + 11) & ~(size_t) 7;

    // The true argument zero-fills the block, which makes the padding zeros.
    juce::MemoryBlock record (size, true);
    auto* bytes = static_cast<juce::uint8*> (record.getData());
    writeBigEndian (bytes, (juce::uint32) n);
    std::memcpy (bytes + 4, utf8.getAddress(), n);
    return record;
}

void EncryptedFileLogger::logMessage (const juce::String& message)
{
    // The file lock is taken only after enciphering, so other loggers are not held up while this
    // one works.
    const juce::ScopedLock sl (lock);

    auto record = makeRecord (message);
    auto* bytes = static_cast<juce::uint8*> (record.getData());

    // Each 8-byte block is enciphered on its own as two big-endian 32-bit halves and written back
    // in place.
    for (size_t offset = 0; offset < record.getSize(); offset += 8)
    {
        auto l = juce::ByteOrder::bigEndianInt (bytes + offset);
        auto r = juce::ByteOrder::bigEndianInt (bytes + offset + 4);
        cipher.encrypt (l, r);
        writeBigEndian (bytes + offset, l);
        writeBigEndian (bytes + offset + 4, r);
    }

    // Two hex digits per byte: a 16-byte record becomes 32 characters.
    const auto line = toHex (bytes, record.getSize()) + "\n";

    const juce::ScopedLock fileLock (fileWriteLock());
    appendText (file, line);
}

juce::String EncryptedFileLogger::toHex (const juce::uint8* data, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    juce::HeapBlock<char> text (size * 2 + 1);
    for (size_t i = 0; i < size; ++i)
    {
        // High nibble first: 0xa5 gives "a5".
        text[i * 2] = digits[data[i] >> 4];
        text[i * 2 + 1] = digits[data[i] & 0x0f];
    }
    text[size * 2] = 0;
    return juce::String (text.get());
}
