#pragma once
#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sorvel::test
{
// A file name is any bytes on Linux: these make and find files whose names no juce::String
// can hold.
inline const std::string kNotUtf8Name = std::string ("\xc0\x80") + "abcdefghijklmnop.json";

inline bool writeFileNamed (const juce::File& folder, const std::string& name, size_t bytes)
{
    folder.createDirectory();
    const auto path = folder.getFullPathName().toStdString() + "/" + name;
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::vector<char> data (bytes, 'x');
    const bool written = bytes == 0 || ::write (fd, data.data(), bytes) == (ssize_t) bytes;
    return ::close (fd) == 0 && written;
}

inline bool existsNamed (const juce::File& folder, const std::string& name)
{
    struct stat st {};
    return ::lstat ((folder.getFullPathName().toStdString() + "/" + name).c_str(), &st) == 0;
}
} // namespace sorvel::test
