#pragma once
#include <juce_core/juce_core.h>
#include "tests/support/CapturingLogger.h"
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <fcntl.h>
#include <vector>

namespace sorvel::test
{
inline bool writeBytes (const juce::File& file, const std::string& bytes)
{
    file.getParentDirectory().createDirectory();
    if (bytes.empty()) // replaceWithData deletes the file for no bytes
        return file.deleteFile() && file.create();
    return file.replaceWithData (bytes.data(), bytes.size());
}

// Sets the modification (and access) time to the nanosecond.
inline bool setModificationTime (const juce::File& file, juce::int64 seconds, long nanoseconds)
{
    struct timespec ts[2];
    ts[0].tv_sec = (time_t) seconds;
    ts[0].tv_nsec = nanoseconds;
    ts[1] = ts[0];
    return ::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), ts, 0) == 0;
}
} // namespace sorvel::test
