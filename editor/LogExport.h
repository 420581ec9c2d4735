#pragma once
#include <juce_core/juce_core.h>

namespace sorvel
{
// ~/.cache/Sorvel: the folder of the log file and of the server's captured output.
juce::File logSourceFolder();

// "sorvel-logs-2026-12-15-213711.zip" for that local time.
juce::String logArchiveName (juce::Time when);

struct LogExportOutcome
{
    bool success = false;
    juce::String message;   // the archive's full path, or the error text
};

// Packs "VST.log", "stderr.txt" and "stdout.txt" (those that exist and are not folders) as
// stored entries into a zip archive on the desktop and shows its folder in the file manager.
// Each source is copied through a small buffer, never held whole. One that exists but cannot
// be read (no permission, not a regular file, cut short while copied) fails the export. The
// archive is written under a temporary name and renamed into place only once every byte of it
// is on the disk, so a failure (a full disk included) leaves no partial archive and an older
// one of the same name is replaced only by a complete one.
// Touches nothing but the file system and the opener: safe on a worker thread.
LogExportOutcome exportLogArchive (const juce::File& sourceFolder, const juce::File& desktopFolder, juce::Time now);
} // namespace sorvel
