#pragma once
#include <juce_core/juce_core.h>

namespace sorvel::platform
{
// Modification time of a file in whole milliseconds since 1970, from stat()'s nanosecond
// field (JUCE on Linux reports whole seconds only). 0 when the file cannot be read.
juce::int64 modificationTimeMs (const juce::File& file);

// Size and time in one stat() call; exists is false when the path cannot be read.
struct FileStamp
{
    bool exists = false;
    bool isDirectory = false;
    juce::int64 size = 0;
    juce::int64 modifiedMs = 0;
    // A file replaced through a temporary file and a rename is a new file: these tell a
    // rewrite within the same millisecond apart.
    juce::int64 modifiedNs = 0;
    juce::uint64 inode = 0;
};

FileStamp stampOf (const juce::File& file);
} // namespace sorvel::platform
