#pragma once
#include <juce_core/juce_core.h>
#include <memory>

namespace sorvel::platform
{
// A regular file read as it stood when it was opened: the first `length` bytes, taken from the
// open file (a rename or deletion of the path afterwards does not change what is read). Files
// that are only appended to are copied safely while they grow. A read error, or a file that
// came up shorter than its length (truncated meanwhile), fails the stream: read() returns -1
// and failed() is true from then on.
class FileSnapshotStream : public juce::InputStream
{
public:
    ~FileSnapshotStream() override;

    juce::int64 getTotalLength() override { return length; }
    bool isExhausted() override { return position >= length || hasFailed; }
    int read (void* destBuffer, int maxBytesToRead) override;
    juce::int64 getPosition() override { return position; }
    bool setPosition (juce::int64 newPosition) override;

    bool failed() const noexcept { return hasFailed; }

private:
    friend std::unique_ptr<FileSnapshotStream> openFileSnapshot (const juce::File&);
    FileSnapshotStream (int fd, juce::int64 length);

    int fd = -1;
    juce::int64 length = 0, position = 0;
    bool hasFailed = false;

    JUCE_DECLARE_NON_COPYABLE (FileSnapshotStream)
};

// Null when the path is not a regular file (a folder, a FIFO, a device) or cannot be opened
// for reading. Never waits: a FIFO is refused without waiting for a writer.
std::unique_ptr<FileSnapshotStream> openFileSnapshot (const juce::File& file);
} // namespace sorvel::platform
