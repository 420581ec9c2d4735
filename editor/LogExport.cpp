#include "editor/LogExport.h"

#include "platform/ExternalOpener.h"
#include "plugin/EncryptedFileLogger.h"

namespace sorvel
{
juce::File logSourceFolder()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".cache").getChildFile ("Sorvel");
}

namespace
{
// JUCE's zip writer puts whole seconds into the entry's two-second field, which spills into
// the minutes from 32 s on: hand it the halved seconds so that readers see the real time.
juce::Time zipEntryTime (juce::Time t)
{
    return juce::Time (t.getYear(), t.getMonth(), t.getDayOfMonth(), t.getHours(), t.getMinutes(), t.getSeconds() / 2);
}
} // namespace

juce::String logArchiveName (juce::Time when)
{
    return "sorvel-logs-" + when.formatted ("%Y-%m-%d-%H%M%S") + ".zip";
}

LogExportOutcome exportLogArchive (const juce::File& sourceFolder, const juce::File& desktopFolder, juce::Time now)
{
    juce::ZipFile::Builder builder;
    int added = 0;

    for (const auto* name : { "VST.log", "stderr.txt", "stdout.txt" })
    {
        const auto source = sourceFolder.getChildFile (name);
        if (! source.existsAsFile())
            continue;

        const auto modified = zipEntryTime (source.getLastModificationTime());
        if (juce::String (name) == "VST.log")
        {
            // Loggers append while we read: take the file whole, between two records.
            auto bytes = EncryptedFileLogger::readLogFile (source);
            builder.addEntry (new juce::MemoryInputStream (std::move (bytes)), 0, name, modified);
        }
        else
        {
            juce::MemoryBlock bytes;
            if (! source.loadFileAsData (bytes))
                continue;
            builder.addEntry (new juce::MemoryInputStream (std::move (bytes)), 0, name, modified);
        }
        ++added;
    }

    if (added == 0)
        return { false, "No log files found yet." };

    const auto archive = desktopFolder.getChildFile (logArchiveName (now));
    const auto cannotWrite = LogExportOutcome { false, "Could not write to " + archive.getFullPathName() };

    // No folders are created: a desktop that does not exist is an error, not a place to make.
    if (! desktopFolder.isDirectory() || archive.isDirectory())
        return cannotWrite;

    juce::TemporaryFile temporary (archive, juce::TemporaryFile::useHiddenFile);
    {
        juce::FileOutputStream out (temporary.getFile());
        if (! out.openedOk())
            return cannotWrite;

        if (! builder.writeToStream (out, nullptr))
            return { false, "Failed to write zip archive." };

        out.flush();
        if (out.getStatus().failed())
            return { false, "Failed to write zip archive." };
    }

    if (! temporary.overwriteTargetFileWithTemporary())
        return cannotWrite;

    platform::openExternally (desktopFolder.getFullPathName());
    return { true, archive.getFullPathName() };
}
} // namespace sorvel
