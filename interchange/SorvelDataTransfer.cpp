/*
 * Finds the host's interchange folder, lists its .json track files sorted by name together with
 * each file's "track_id", and fingerprints the folder's contents. For hostKind 0 the folder is a
 * fixed path under the home directory; for hostKind 1 it is the absolute path named in Sibelius's
 * export configuration. readDawJson is the one reader for both the configuration and the track
 * files: it bounds the size and decodes the text. refreshTrackList runs one scan at a time under
 * refreshLock and reuses cached ids for files whose time and size have not changed. It then swaps
 * the finished list in under tracksLock, the lock the lookups also take.
 */
#include "interchange/SorvelDataTransfer.h"
#include "platform/FileTimes.h"
#include "platform/OutsideInput.h"
#include <juce_cryptography/juce_cryptography.h>
#include <algorithm>
#include <vector>

namespace
{
// Far above the export of any real score; a larger file is not read at all.
constexpr juce::int64 kMaxTrackFileBytes = 256 * 1024 * 1024;

juce::Array<juce::File> findTrackFiles (const juce::File& folder)
{
    // noCycles: a symbolic link back into the tree must not make the scan endless.
    return folder.findChildFiles (juce::File::findFiles, true, "*.json", juce::File::FollowSymlinks::noCycles);
}

juce::String trackNameOf (const juce::File& file, const juce::File& folder)
{
    auto name = file.getRelativePathFrom (folder).replaceCharacter ('\\', '/');
    // Relative path with '/' separators. For example, folder/strings/violin.json gives
    // "strings/violin".
    const int cut = name.lastIndexOf (".json");
    return cut >= 0 ? name.substring (0, cut) : name;
}

juce::String trackIdOf (const juce::String& text)
{
    juce::var root;
    sorvel::parseBoundedJson (text, root, sorvel::trackJsonLimits());
    // A failed parse or a root that is not an object leaves no object here, so the id is empty. A
    // "track_id" that is a number rather than a string is also returned as empty.
    if (auto* obj = root.getDynamicObject())
    {
        const auto& id = obj->getProperty ("track_id");
        if (id.isString())
            return id.toString().trim();
    }
    return {};
}
} // namespace

juce::String readDawJson (const juce::File& file)
{
    const auto stamp = sorvel::platform::stampOf (file);
    // A size of 0 can only read as empty (an empty file, or one growing mid-read); leaving it
    // unopened also keeps pipes and device nodes from blocking the caller.
    if (! stamp.exists || stamp.isDirectory || stamp.size <= 0)
        return {};
    if (stamp.size > kMaxTrackFileBytes)
    {
        juce::Logger::writeToLog ("[Interchange] " + file.getFullPathName() + " is larger than "
                                  + juce::String (kMaxTrackFileBytes) + " bytes; not read");
        return {};
    }

    juce::FileInputStream in (file);
    if (in.failedToOpen())
        return {};

    juce::MemoryBlock data;
    const auto bytesRead = in.readIntoMemoryBlock (data);
    // The size was taken before opening. A different count means the file changed during the read,
    // so the partial text is dropped and never parsed.
    if ((juce::int64) bytesRead != stamp.size)
        return {};

    auto* bytes = static_cast<const juce::uint8*> (data.getData());
    size_t size = data.getSize();
    // A UTF-8 byte-order mark is stripped. A file holding only the mark then reaches the size
    // check below and reads as empty.
    if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
    {
        bytes += 3;
        size -= 3;
    }
    if (size == 0)
        return {};

    // Exports from older hosts are ISO 8859-1; a NUL byte makes the file unreadable.
    return sorvel::textFromBytes (bytes, size, sorvel::InvalidUtf8::latin1Fallback).value_or (juce::String());
}

// Any kind other than 1 is stored as 0, so the rest of the class only has to test hostKind != 1.
SorvelDataTransfer::SorvelDataTransfer (int processorHostKind)
    : hostKind (processorHostKind == 1 ? 1 : 0)
{
}

juce::File SorvelDataTransfer::getSibeliusSidecarFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Application Support")
        .getChildFile ("Avid")
        .getChildFile ("Sibelius")
        .getChildFile ("playback-data-export-config.json");
}

void SorvelDataTransfer::noteSidecarLine (const juce::String& line) const
{
    // Held across the write so that the log shows the lines in the order they were stored.
    const juce::ScopedLock sl (sidecarMessageLock);
    // Only consecutive repeats are suppressed. Each refresh and each fingerprint reads the sidecar
    // again, so an unchanged sidecar would otherwise log the same line every time.
    if (line == lastSidecarMessage)
        return;
    juce::Logger::writeToLog (line);
    lastSidecarMessage = line;
}

juce::String SorvelDataTransfer::getNamedInterchangePath() const
{
    // For every host other than Sibelius the folder is fixed and is returned whether or not it
    // exists.
    if (hostKind != 1)
        return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
            .getChildFile ("Library")
            .getChildFile ("Caches")
            .getChildFile ("Sorvel")
            .getChildFile ("Dorico")
            .getFullPathName();

    const auto sidecar = getSibeliusSidecarFile();
    if (! sidecar.existsAsFile())
    {
        noteSidecarLine ("[Sibelius] sidecar not found: " + sidecar.getFullPathName());
        return {};
    }

    juce::var root;
    // A missing, oversized or unreadable sidecar reads as empty text, fails to parse, and is
    // reported as a parse failure.
    sorvel::parseBoundedJson (readDawJson (sidecar), root, sorvel::trackJsonLimits());
    if (root.getDynamicObject() == nullptr)
    {
        noteSidecarLine ("[Sibelius] sidecar JSON parse failed");
        return {};
    }

    const auto activeScore = root.getProperty ("activeScore", {});
    if (activeScore.getDynamicObject() == nullptr)
    {
        noteSidecarLine ("[Sibelius] activeScore is null or not an object");
        return {};
    }

    // A missing dataPath converts to empty text and is then rejected by the '/' check below. So is
    // a number or any other relative text.
    const auto path = activeScore.getProperty ("dataPath", {}).toString();
    noteSidecarLine ("[Sibelius] dataPath: " + path);

    // Never a path resolved against the working folder.
    return path.startsWithChar ('/') ? path : juce::String();
}

juce::File SorvelDataTransfer::getInterchangeFolder() const
{
    const auto path = getNamedInterchangePath();
    // The fixed folder is returned even when it is missing; refreshTrackList and
    // interchangeFingerprint test isDirectory themselves.
    if (hostKind != 1)
        return juce::File (path);

    // The folder is scanned and its audio files deleted when caches are cleared: take only a
    // folder that exists.
    if (path.isEmpty())
        return {};
    const juce::File folder (path);
    if (! folder.isDirectory())
        return {};
    return folder;
}

juce::String SorvelDataTransfer::folderIdentity (const juce::String& path)
{
    // An empty or relative path counts as absent and is never looked up.
    if (! path.startsWithChar ('/'))
        return "absent";
    const auto stamp = sorvel::platform::stampOf (juce::File (path));
    if (! stamp.exists)
        return "absent";
    if (! stamp.isDirectory)
        return "not a folder";
    // The inode tells apart two folders at the same path, so removing a folder and creating a new
    // one in its place changes the identity.
    return "folder " + juce::String (stamp.inode);
}

int SorvelDataTransfer::refreshTrackList()
{
    // Serialises whole scans, so trackIdCache has one writer at a time. tracksLock is held only
    // for the swap at the end, so readers are not blocked while files are read.
    const juce::ScopedLock refreshing (refreshLock);

    juce::Array<SorvelTrackInfo> fresh;
    const auto folder = getInterchangeFolder();
    if (folder.getFullPathName().isNotEmpty() && folder.isDirectory())
    {
        for (const auto& file : findTrackFiles (folder))
        {
            const auto key = file.getFullPathName();
            const auto stamp = sorvel::platform::stampOf (file);
            // A file removed between the scan and this stamp is recorded with time and size 0.
            // readDawJson then returns empty text, so its id is empty.
            const juce::int64 mtimeMs = stamp.exists ? stamp.modifiedMs : 0;
            const juce::int64 size = stamp.exists ? stamp.size : 0;

            juce::String trackId;
            auto cached = trackIdCache.find (key);
            // An id is reused only when both the millisecond time and the size match the entry
            // cached under the same full path. Any other file is read and parsed again.
            if (cached != trackIdCache.end() && cached->second.mtimeMs == mtimeMs && cached->second.size == size)
            {
                trackId = cached->second.trackId;
            }
            else
            {
                trackId = trackIdOf (readDawJson (file));
                trackIdCache[key] = TrackIdCacheEntry { mtimeMs, size, trackId };
            }

            fresh.add (SorvelTrackInfo { trackNameOf (file, folder), file, trackId });
        }
    }

    // The folder scan's order is the file system's and may change between scans; names that
    // differ only in case must resolve to the same file in every scan.
    std::sort (fresh.begin(), fresh.end(), [] (const SorvelTrackInfo& a, const SorvelTrackInfo& b)
    {
        // The comparison is case-sensitive, so "Violin" and "violin" always keep the same order,
        // with "Violin" first because upper-case letters have lower code points.
        return a.name.compare (b.name) < 0;
    });

    const juce::ScopedLock sl (tracksLock);
    // The old list moves into fresh. Because sl is declared after fresh it is released first, so
    // the old list is freed outside the lock.
    tracks.swapWith (fresh);
    return tracks.size();
}

juce::String SorvelDataTransfer::interchangeFingerprint() const
{
    const auto folder = getInterchangeFolder();
    if (folder.getFullPathName().isEmpty() || ! folder.isDirectory())
        return "no-folder";

    juce::StringArray lines;
    for (const auto& file : findTrackFiles (folder))
    {
        const auto stamp = sorvel::platform::stampOf (file);
        // One line per file, for example "a:1000:20". Adding, removing or renaming a file, or
        // changing its time or size, changes the hash.
        lines.add (file.getRelativePathFrom (folder) + ":" + juce::String (stamp.exists ? stamp.modifiedMs : 0)
                   + ":" + juce::String (stamp.exists ? stamp.size : 0));
    }
    // Sorting case-sensitively removes the file system's scan order from the hash.
    lines.sort (false);
    const auto text = lines.joinIntoString ("\n");
    return juce::MD5 (text.toUTF8()).toHexString();
}

std::optional<SorvelTrackInfo> SorvelDataTransfer::getTrackById (const juce::String& id) const
{
    // An empty id never matches, so tracks without a "track_id" cannot be found by id.
    if (id.isEmpty())
        return std::nullopt;
    const auto wanted = id.trim();
    const juce::ScopedLock sl (tracksLock);
    for (const auto& t : tracks)
        if (t.trackId.trim().equalsIgnoreCase (wanted))
            return t;
    return std::nullopt;
}

std::optional<SorvelTrackInfo> SorvelDataTransfer::getTrack (int index) const
{
    const juce::ScopedLock sl (tracksLock);
    // Negative indexes and indexes at or past the end give nothing. The element is returned by
    // value, so the caller holds no reference after the lock is released.
    if (! juce::isPositiveAndBelow (index, tracks.size()))
        return std::nullopt;
    return tracks.getReference (index);
}
