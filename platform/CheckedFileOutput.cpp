/*
 * Writes a POSIX file descriptor through a 64 KiB buffer, using pwrite at offsets the stream
 * tracks itself, so a seek is only a flush plus a new position. A write of at least a full buffer
 * goes straight to the file after the buffered bytes. fail keeps only the first errno, and each
 * later operation checks failed() first.
 */
#include "platform/CheckedFileOutput.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sorvel::platform
{
CheckedFileOutputStream::CheckedFileOutputStream (int f) : fd (f), buffer (bufferSize) {}

CheckedFileOutputStream::~CheckedFileOutputStream()
{
    if (fd >= 0)
        ::close (fd);
}

bool CheckedFileOutputStream::fail (int error)
{
    // Only the first error is kept. An error of 0 becomes EIO so that failed() still turns true.
    if (errorNumber == 0)
        errorNumber = error != 0 ? error : EIO;
    return false;
}

juce::String CheckedFileOutputStream::getErrorText() const
{
    return failed() ? juce::String (std::strerror (errorNumber)) : juce::String();
}

bool CheckedFileOutputStream::writeAt (const char* data, size_t numBytes, juce::int64 offset)
{
    // The rest of a short write is offered again: the retry either goes on or says why not.
    while (numBytes > 0)
    {
        const auto n = ::pwrite (fd, data, numBytes, (off_t) offset);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes no bytes while some are left counts as a full disk.
        if (n <= 0)
            return fail (n < 0 ? errno : ENOSPC);
        data += n;
        numBytes -= (size_t) n;
        offset += n;
    }
    return true;
}

bool CheckedFileOutputStream::flushBuffer()
{
    if (failed() || fd < 0)
        return fail (EBADF);
    const auto n = buffered;
    // The buffered bytes end at position, so they start at position - n. buffered is cleared
    // before the write, so a failed flush never sends the same bytes twice.
    buffered = 0;
    return n == 0 || writeAt (buffer.get(), n, position - (juce::int64) n);
}

bool CheckedFileOutputStream::write (const void* data, size_t numBytes)
{
    if (failed() || fd < 0)
        return false;

    // For example, 60 KiB buffered plus a 10 KiB write would overflow, so the buffer is flushed
    // first.
    if (buffered + numBytes > bufferSize && ! flushBuffer())
        return false;

    // Large writes bypass the buffer only after the flush above, which keeps the bytes in file
    // order.
    if (numBytes >= bufferSize)
    {
        if (! writeAt (static_cast<const char*> (data), numBytes, position))
            return false;
    }
    else
    {
        std::memcpy (buffer.get() + buffered, data, numBytes);
        buffered += numBytes;
    }
    position += (juce::int64) numBytes;
    return true;
}

bool CheckedFileOutputStream::setPosition (juce::int64 newPosition)
{
    if (newPosition < 0 || ! flushBuffer())
        return false;
    position = newPosition;
    return true;
}

bool CheckedFileOutputStream::closeSynced()
{
    const bool written = flushBuffer();
    // The fsync is skipped when the flush failed, but the descriptor is still closed. Setting fd
    // to -1 keeps the destructor from closing it a second time.
    if (written && ::fsync (fd) != 0)
        fail (errno);
    if (fd >= 0 && ::close (fd) != 0)
        fail (errno);
    fd = -1;
    return written && ! failed();
}

std::unique_ptr<CheckedFileOutputStream> openCheckedFileOutput (const juce::File& file)
{
    const auto path = file.getFullPathName();
    if (path.isEmpty())
        return nullptr;

    // The mode 0644 is further reduced by the process umask. O_CLOEXEC keeps the descriptor out of
    // child processes started by exec.
    const int fd = ::open (path.toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<CheckedFileOutputStream> (new CheckedFileOutputStream (fd));
}
} // namespace sorvel::platform
