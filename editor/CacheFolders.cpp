/*
 * Measures and clears two caches on disk: an interchange folder's rendered audio and score files,
 * and a waveforms folder. A depth-first walk that never follows symbolic links (it uses lstat)
 * feeds every size and clearing routine, reporting files as it finds them and each folder only
 * after its contents. Before anything in an interchange folder is measured or deleted, its
 * resolved path must pass a guard that refuses the root, the home folder or its ancestors, and
 * anything that is neither the Dorico cache nor below a "PlaybackData" folder. Clearing counts
 * only the bytes of files that are afterwards confirmed gone.
 */
#include "editor/CacheFolders.h"

#include "platform/OutsideInput.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

namespace sorvel
{
namespace
{
void log (const juce::String& line)
{
    juce::Logger::writeToLog (line);
}

bool lstatOf (const juce::String& path, struct stat& st)
{
    return ::lstat (path.toRawUTF8(), &st) == 0;
}

// lstat does not follow links, so a symbolic link to a folder is not a real folder here; an empty
// path is false.
bool isRealFolder (const juce::File& folder)
{
    struct stat st {};
    return folder.getFullPathName().isNotEmpty() && lstatOf (folder.getFullPathName(), st) && S_ISDIR (st.st_mode);
}

// Depth-first over everything below `root`, never through a symbolic link. Folders are
// reported after their contents, so a caller may remove them on the way out.
struct Entry
{
    juce::String path, name;
    bool isFolder = false;
    bool statusRead = false;
    juce::int64 size = 0;
};

// An explicit stack replaces recursion: an entry is expanded the first time it is on top (its
// files visited, its subfolders pushed above it) and popped and reported the second time, which
// puts every folder after its subtree. The root is never reported, and a folder opendir cannot
// read is still reported, with nothing under it.
void walk (const juce::File& root, const std::function<void (const Entry&)>& visit)
{
    struct Pending
    {
        juce::String path;
        bool expanded = false;
    };
    std::vector<Pending> stack { { root.getFullPathName(), false } };

    while (! stack.empty())
    {
        if (stack.back().expanded)
        {
            const auto path = stack.back().path;
            stack.pop_back();
            if (! stack.empty())
                visit ({ path, path.fromLastOccurrenceOf ("/", false, false), true, true, 0 });
            continue;
        }

        stack.back().expanded = true;
        const auto folderPath = stack.back().path;
        auto* dir = ::opendir (folderPath.toRawUTF8());
        if (dir == nullptr)
            continue;

        while (auto* e = ::readdir (dir))
        {
            // A name is any bytes: one that is not UTF-8 is left alone, unmeasured and
            // undeleted, as JUCE's own walks skip it.
            if (std::strcmp (e->d_name, ".") == 0 || std::strcmp (e->d_name, "..") == 0)
                continue;
            const auto name = textFromSystem (e->d_name);
            if (! name.has_value())
                continue;

            Entry entry;
            entry.name = *name;
            entry.path = folderPath + "/" + *name;
            struct stat st {};
            // When lstat fails the entry is reported as a file of size 0 with statusRead false.
            entry.statusRead = lstatOf (entry.path, st);
            entry.isFolder = entry.statusRead && S_ISDIR (st.st_mode);
            // A symbolic link is not S_ISDIR under lstat, so it is reported as a file with the
            // link's own size and never descended into.
            entry.size = entry.statusRead && ! entry.isFolder ? (juce::int64) st.st_size : 0;

            if (entry.isFolder)
                stack.push_back ({ entry.path, false });
            else
                visit (entry);
        }
        ::closedir (dir);
    }
}

bool exists (const juce::String& path)
{
    struct stat st {};
    return lstatOf (path, st);
}

// realpath resolves links and "..", so the guard below compares real locations; a missing path or
// a name that is not UTF-8 gives an empty string.
juce::String canonicalPath (const juce::File& f)
{
    char* resolved = ::realpath (f.getFullPathName().toRawUTF8(), nullptr);
    if (resolved == nullptr)
        return {};
    const auto text = textFromSystem (resolved);
    ::free (resolved);
    return text.value_or (juce::String());
}

// Case-insensitive suffix test: "Take.WAV" matches, "x.sorvel" only when includeScores is true.
bool matchesAudioPattern (const juce::String& name, bool includeScores)
{
    const auto lower = name.toLowerCase();
    return lower.endsWith (".wav") || (includeScores && lower.endsWith (".sorvel"));
}

juce::File doricoInterchangeFolder()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile ("Library/Caches/Sorvel/Dorico");
}
} // namespace

juce::File getWaveformsCacheFolder()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile ("Library").getChildFile ("Caches").getChildFile ("local-server").getChildFile ("waveforms");
}

// Any other text, the empty string included, gives Instance.
CacheScope parseCacheScope (const juce::String& text)
{
    if (text.equalsIgnoreCase ("all"))
        return CacheScope::All;
    if (text.equalsIgnoreCase ("session"))
        return CacheScope::Session;
    return CacheScope::Instance;
}

juce::int64 computeFolderSize (const juce::File& folder)
{
    if (! isRealFolder (folder))
        return 0;

    juce::int64 total = 0;
    walk (folder, [&] (const Entry& e)
    {
        // Hidden files and Thumbs.db are left out of the total; symbolic links add their own lstat
        // size.
        if (e.isFolder || e.name.startsWithChar ('.') || e.name.equalsIgnoreCase ("Thumbs.db"))
            return;
        total += e.size;
    });
    return total;
}

bool isClearableInterchangeFolder (const juce::File& folder, juce::String* reasonRefused)
{
    auto refuse = [reasonRefused] (const juce::String& reason)
    {
        if (reasonRefused != nullptr)
            *reasonRefused = reason;
        return false;
    };

    const auto path = canonicalPath (folder);
    if (path.isEmpty() || ! path.startsWithChar ('/'))
        return refuse ("no such folder");
    if (path == "/")
        return refuse ("the root folder");

    const auto home = canonicalPath (juce::File::getSpecialLocation (juce::File::userHomeDirectory));
    // The "/" keeps sibling names apart: path "/Users/a" is an ancestor of home "/Users/a/b" but
    // not of home "/Users/ab".
    if (home.isNotEmpty() && (home == path || home.startsWith (path + "/")))
        return refuse ("the home folder or one of its ancestors");

    if (path == canonicalPath (doricoInterchangeFolder()))
        return true;

    // A folder named "PlaybackData" above it (the folder itself is not enough).
    const auto components = juce::StringArray::fromTokens (path.substring (1), "/", {});
    // The last component is excluded, so "/x/PlaybackData/t" passes but "/x/PlaybackData" alone
    // does not.
    for (int i = 0; i < components.size() - 1; ++i)
        if (components[i] == "PlaybackData")
            return true;

    return refuse ("not an interchange folder");
}

juce::int64 interchangeWavBytes (const juce::File& interchangeFolder)
{
    // Refused folders measure as 0; only ".wav" files are counted, not scores.
    if (! isClearableInterchangeFolder (interchangeFolder))
        return 0;

    juce::int64 total = 0;
    walk (interchangeFolder, [&] (const Entry& e)
    {
        if (! e.isFolder && matchesAudioPattern (e.name, false))
            total += e.size;
    });
    return total;
}

ClearAllResult clearAllCaches (const juce::File& interchangeFolder, const juce::File& waveformsFolder)
{
    ClearAllResult result;

    juce::String reason;
    // An empty path is skipped without a log line, unlike a refused one.
    if (interchangeFolder.getFullPathName().isEmpty())
    {
        // No interchange folder (Sibelius without an export): nothing to clear there.
    }
    else if (! isClearableInterchangeFolder (interchangeFolder, &reason))
    {
        log ("[Cache] Not clearing " + interchangeFolder.getFullPathName() + ": " + reason);
    }
    else
    {
        std::vector<Entry> audio;
        walk (interchangeFolder, [&] (const Entry& e)
        {
            if (! e.isFolder && matchesAudioPattern (e.name, true))
                audio.push_back (e);
        });

        // A file that unlink cannot remove is moved to the trash instead; either way its bytes
        // count only if lstat no longer finds the path.
        for (const auto& e : audio)
        {
            // Read-only files go when their folder allows it; nothing is made writable.
            if (::unlink (e.path.toRawUTF8()) != 0)
                juce::File (e.path).moveToTrash();
            if (! exists (e.path))
                result.interchangeBytes += e.size;
        }
    }

    if (! isRealFolder (waveformsFolder))
        return result;

    std::vector<Entry> files;
    int failures = 0;
    // The walk's order lets rmdir succeed on each subfolder once its files are unlinked; the
    // waveforms folder itself is not reported, so it survives this pass.
    walk (waveformsFolder, [&] (const Entry& e)
    {
        if (e.isFolder)
        {
            if (::rmdir (e.path.toRawUTF8()) != 0)
                ++failures;
            return;
        }
        if (::unlink (e.path.toRawUTF8()) != 0)
            ++failures;
        // Recorded even when unlink failed; the byte count is decided after any second attempt.
        files.push_back (e);
    });

    // After any failure, the whole folder, itself included, is deleted again through JUCE without
    // following symbolic links.
    if (failures > 0)
        waveformsFolder.deleteRecursively (false);

    for (const auto& e : files)
        if (! exists (e.path))
            result.waveformBytes += e.size;

    return result;
}
} // namespace sorvel
