#pragma once
// Shared by the fuzz targets: a logger that drops every line (the parsers log each refusal)
// and a private folder for the targets that read their input from a file.
#include <juce_core/juce_core.h>
#include <cstdint>
#include <cstdlib>

namespace sorvel::fuzz
{
class SilentLogger final : public juce::Logger
{
    void logMessage (const juce::String&) override {}
};

inline void silenceLog()
{
    static SilentLogger logger;
    juce::Logger::setCurrentLogger (&logger);
}

// A folder of this process's own, also set as HOME, so that per-user paths land in it.
inline juce::File scratchFolder()
{
    static const juce::File folder = []
    {
        char pattern[] = "/tmp/sorvel-fuzz-XXXXXX";
        const auto* made = ::mkdtemp (pattern);
        const juce::File f (made != nullptr ? juce::String (made) : juce::String ("/tmp/sorvel-fuzz"));
        f.createDirectory();
        ::setenv ("HOME", f.getFullPathName().toRawUTF8(), 1);
        return f;
    }();
    return folder;
}

inline bool writeInput (const juce::File& file, const uint8_t* data, size_t size)
{
    file.getParentDirectory().createDirectory();
    return file.replaceWithData (data, size);
}
} // namespace sorvel::fuzz
