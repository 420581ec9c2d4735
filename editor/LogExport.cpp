#include "editor/LogExport.h"

#include "editor/StoredZipWriter.h"
#include "platform/CheckedFileOutput.h"
#include "platform/ExternalOpener.h"
#include "platform/FileSnapshot.h"
#include "plugin/EncryptedFileLogger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace sorvel
{
juce::File logSourceFolder()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".cache").getChildFile ("Sorvel");
}

juce::String logArchiveName (juce::Time when)
{
    return "sorvel-logs-" + when.formatted ("%Y-%m-%d-%H%M%S") + ".zip";
}

LogExportOutcome exportLogArchive (const juce::File& sourceFolder, const juce::File& desktopFolder, juce::Time now)
{
    const LogExportOutcome writeFailed { false, "Failed to write zip archive." };

    struct Source
    {
        juce::String name;
        std::unique_ptr<juce::InputStream> stream;
        juce::Time modified;
    };
    std::vector<Source> sources;

    for (const auto* name : { "VST.log", "stderr.txt", "stdout.txt" })
    {
        const auto file = sourceFolder.getChildFile (name);
        if (! file.existsAsFile())
            continue;

        // Loggers append while the log is copied: it is taken as it stood between two records.
        std::unique_ptr<juce::InputStream> stream;
        if (juce::String (name) == "VST.log")
            stream = EncryptedFileLogger::readLogFile (file);
        else
            stream = platform::openFileSnapshot (file);

        // A source that is there but cannot be read would be missing from the archive unsaid.
        if (stream == nullptr)
        {
            juce::Logger::writeToLog ("[LogExport] Cannot read " + file.getFullPathName());
            return writeFailed;
        }
        sources.push_back ({ name, std::move (stream), file.getLastModificationTime() });
    }

    if (sources.empty())
        return { false, "No log files found yet." };

    const auto archive = desktopFolder.getChildFile (logArchiveName (now));
    const auto cannotWrite = LogExportOutcome { false, "Could not write to " + archive.getFullPathName() };

    // No folders are created: a desktop that does not exist is an error, not a place to make.
    if (! desktopFolder.isDirectory() || archive.isDirectory())
        return cannotWrite;

    juce::TemporaryFile temporary (archive, juce::TemporaryFile::useHiddenFile);
    {
        auto out = platform::openCheckedFileOutput (temporary.getFile());
        if (out == nullptr)
            return cannotWrite;

        // The file's own error, when it is what failed (a source may fail instead).
        const auto why = [&out] { return out->failed() ? ": " + out->getErrorText() : juce::String(); };

        StoredZipWriter zip (*out);
        for (auto& source : sources)
        {
            if (! zip.addEntry (*source.stream, source.name, source.modified))
            {
                juce::Logger::writeToLog ("[LogExport] Could not copy " + source.name + " into the archive" + why());
                return writeFailed;
            }
        }

        // A disk that fills within the last bytes shows only here, when they leave the buffer.
        if (! (zip.finish() && out->closeSynced()))
        {
            juce::Logger::writeToLog ("[LogExport] Could not finish the archive" + why());
            return writeFailed;
        }
    }

    // rename(2) replaces an older archive in one step, as TemporaryFile's overwrite does too
    // (only File::moveFileTo deletes it first); called directly so that its errno is logged.
    if (::rename (temporary.getFile().getFullPathName().toRawUTF8(), archive.getFullPathName().toRawUTF8()) != 0)
    {
        const auto error = errno;
        juce::Logger::writeToLog ("[LogExport] Could not rename the archive into place: " + juce::String (std::strerror (error)));
        return cannotWrite;
    }

    platform::openExternally (desktopFolder.getFullPathName());
    return { true, archive.getFullPathName() };
}
} // namespace sorvel
