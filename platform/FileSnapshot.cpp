/*
 * Gives a read-only stream over a regular file, fixed at the size fstat reported when
 * openFileSnapshot opened it. Reads use pread at the stream's own position, so the descriptor's
 * offset is never used and seeking is only a clamp.
 */
#include "platform/FileSnapshot.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvel::platform
{
FileSnapshotStream::FileSnapshotStream (int f, juce::int64 len) : fd (f), length (len) {}

FileSnapshotStream::~FileSnapshotStream()
{
    ::close (fd);
}

int FileSnapshotStream::read (void* destBuffer, int maxBytesToRead)
{
    if (hasFailed)
        return -1;

    // Example: with length 10 and position 8, a request for 100 bytes reads 2; a negative request
    // reads nothing.
    const auto wanted = (size_t) juce::jmin ((juce::int64) juce::jmax (0, maxBytesToRead), length - position);
    size_t done = 0;
    while (done < wanted)
    {
        const auto n = ::pread (fd, static_cast<char*> (destBuffer) + done, wanted - done, (off_t) (position + (juce::int64) done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // An error, or the end of a file that was longer when it was opened.
            hasFailed = true;
            return -1;
        }
        done += (size_t) n;
    }
    position += (juce::int64) done;
    return (int) done;
}

bool FileSnapshotStream::setPosition (juce::int64 newPosition)
{
    position = juce::jlimit ((juce::int64) 0, length, newPosition);
    // Out-of-range seeks are clamped: asking for 15 on a 10-byte file leaves position at 10 and
    // returns false.
    return position == newPosition;
}

std::unique_ptr<FileSnapshotStream> openFileSnapshot (const juce::File& file)
{
    const auto path = file.getFullPathName();
    if (path.isEmpty())
        return nullptr;

    // Non-blocking, so that a FIFO in the file's place is refused instead of waited on.
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;

    struct stat st {};
    // fstat on the descriptor checks the file actually opened, not whatever the path names later.
    if (::fstat (fd, &st) != 0 || ! S_ISREG (st.st_mode))
    {
        ::close (fd);
        return nullptr;
    }
    return std::unique_ptr<FileSnapshotStream> (new FileSnapshotStream (fd, (juce::int64) st.st_size));
}
} // namespace sorvel::platform
