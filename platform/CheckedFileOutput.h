#pragma once
#include <juce_core/juce_core.h>
#include <memory>

namespace sorvel::platform
{
// A file written through a buffer where a write that the file takes only in part counts as a
// failure (juce::FileOutputStream notices only a write that fails outright, and its flush says
// nothing). A filling disk or a file-size limit first shows as such a short write. The first
// failure is kept: every later write, seek and closeSynced() then returns false.
class CheckedFileOutputStream : public juce::OutputStream
{
public:
    ~CheckedFileOutputStream() override;   // closes without syncing

    bool write (const void* data, size_t numBytes) override;
    bool setPosition (juce::int64 newPosition) override;
    juce::int64 getPosition() override { return position; }
    void flush() override { flushBuffer(); }

    // Hands what is buffered to the file, waits until the file's data is on the disk (so that a
    // crash cannot leave it empty after a rename) and closes it: true only when every byte
    // written reached the disk.
    bool closeSynced();

    bool failed() const noexcept { return errorNumber != 0; }
    juce::String getErrorText() const;

private:
    friend std::unique_ptr<CheckedFileOutputStream> openCheckedFileOutput (const juce::File&);
    explicit CheckedFileOutputStream (int fd);

    bool flushBuffer();
    bool writeAt (const char* data, size_t numBytes, juce::int64 offset);
    bool fail (int error);

    static constexpr size_t bufferSize = 64 * 1024;
    int fd = -1, errorNumber = 0;
    juce::HeapBlock<char> buffer;
    size_t buffered = 0;
    juce::int64 position = 0;   // where the next byte goes; the buffer ends there

    JUCE_DECLARE_NON_COPYABLE (CheckedFileOutputStream)
};

// Creates the file, or empties it; null when it cannot be opened for writing.
std::unique_ptr<CheckedFileOutputStream> openCheckedFileOutput (const juce::File& file);
} // namespace sorvel::platform
