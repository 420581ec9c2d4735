/*
 * Reads stat() once per call to fill a FileStamp; any failure or an empty path leaves the
 * all-default stamp.
 */
#include "platform/FileTimes.h"
#include <sys/stat.h>

namespace sorvel::platform
{
FileStamp stampOf (const juce::File& file)
{
    FileStamp s;
    struct stat st {};
    if (file.getFullPathName().isEmpty() || ::stat (file.getFullPathName().toRawUTF8(), &st) != 0)
        return s;
    s.exists = true;
    s.isDirectory = S_ISDIR (st.st_mode);
    s.size = (juce::int64) st.st_size;
    // Nanoseconds are truncated, not rounded: tv_sec 2 with tv_nsec 999999999 gives 2999.
    s.modifiedMs = (juce::int64) st.st_mtim.tv_sec * 1000 + (juce::int64) (st.st_mtim.tv_nsec / 1000000);
    s.modifiedNs = (juce::int64) st.st_mtim.tv_sec * 1000000000 + (juce::int64) st.st_mtim.tv_nsec;
    s.inode = (juce::uint64) st.st_ino;
    return s;
}

juce::int64 modificationTimeMs (const juce::File& file)
{
    return stampOf (file).modifiedMs;
}
} // namespace sorvel::platform
