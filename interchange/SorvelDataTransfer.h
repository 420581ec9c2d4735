#pragma once
#include "platform/OutsideInput.h"
#include <juce_core/juce_core.h>
#include <map>
#include <optional>

// One track file of the interchange folder.
struct SorvelTrackInfo
{
    juce::String name;     // path relative to the folder, '/' separated, cut before the last ".json"
    juce::File jsonFile;
    juce::String trackId;  // root "track_id" when it is a string, trimmed; else empty
};

// The whole file as text: UTF-8 with or without a byte-order mark, ISO 8859-1 when the bytes
// are not valid UTF-8. Empty for a missing file, a directory, an unreadable file, an empty file
// and a file whose size changed during the read (a host still writing it).
juce::String readDawJson (const juce::File& file);

namespace sorvel
{
// Bounds for parsing a track file or the sidecar: the largest file readDawJson reads (twice,
// for ISO 8859-1 text widened to UTF-8), nested no deeper than any export comes near.
inline JsonLimits trackJsonLimits() { return { (size_t) 512 * 1024 * 1024, 256 }; }
} // namespace sorvel

// Reader of the host's interchange folder: finds it, lists its track files with their ids,
// fingerprints it, and converts one track's JSON into score content.
class SorvelDataTransfer
{
public:
    struct TrackIdCacheEntry
    {
        juce::int64 mtimeMs = 0;
        juce::int64 size = 0;
        juce::String trackId;
    };

    struct DynamicLadderRow
    {
        const char* mark;
        double level;
    };

    static constexpr DynamicLadderRow kDynamicLadder[10] = {
        { "pppp", 0.16 }, { "ppp", 0.32 }, { "pp", 0.52 }, { "p", 0.9 },  { "mp", 1.1 },
        { "mf", 1.45 },   { "f", 1.6 },    { "ff", 1.75 }, { "fff", 1.9 }, { "ffff", 1.98 },
    };

    // Longest track the energy envelope covers: a stray end time far beyond any real score
    // must not ask for billions of values. Six hours is 432,001 values.
    static constexpr double kMaxEnvelopeSeconds = 6.0 * 3600.0;

    // Longest a note holds the envelope open past its start: no sung note comes near ten minutes,
    // and a stray end time then costs 12,000 values, not the whole six hours.
    static constexpr double kMaxNoteSeconds = 600.0;

    // hostKind of the processor: 1 Sibelius; 0 Dorico and any other host.
    explicit SorvelDataTransfer (int processorHostKind);

    // The interchange folder; an empty File when Sibelius's folder cannot be determined.
    juce::File getInterchangeFolder() const;

    // The interchange folder's path, whether or not it exists yet: for Sibelius the absolute
    // path the export configuration names (empty when it names none), else the fixed folder.
    juce::String getNamedInterchangePath() const;

    // Whether a path names an existing folder, and which: "absent", "not a folder" or
    // "folder <inode>". A folder that is created, removed or put in another's place changes it.
    static juce::String folderIdentity (const juce::String& path);

    // Sibelius's playback-data export configuration file.
    static juce::File getSibeliusSidecarFile();

    // Rescans the folder, replaces the track list and returns its size. Unchanged files
    // (same path, millisecond modification time and size) are not opened.
    int refreshTrackList();

    // "no-folder", or the MD5 of the sorted "relative path:mtime ms:size" lines in lowercase hex.
    juce::String interchangeFingerprint() const;

    std::optional<SorvelTrackInfo> getTrackById (const juce::String& id) const;
    std::optional<SorvelTrackInfo> getTrack (int index) const;

    // Score content text for one track file's JSON; empty when there is nothing to render.
    // Touches no member, no file and no logger: safe on any thread.
    static juce::String jsonToSorvel (const juce::String& trackJson);

    const int hostKind;

    // Other parts may walk `tracks` while holding `tracksLock`; they never start a refresh
    // while holding it and keep no reference to an element after releasing it.
    juce::CriticalSection tracksLock;
    juce::Array<SorvelTrackInfo> tracks;

private:
    std::map<juce::String, TrackIdCacheEntry> trackIdCache;
    juce::CriticalSection refreshLock;
    mutable juce::String lastSidecarMessage;
    // getInterchangeFolder runs on the message thread and on workers at the same time.
    juce::CriticalSection sidecarMessageLock;

    void noteSidecarLine (const juce::String& line) const;

    JUCE_DECLARE_NON_COPYABLE (SorvelDataTransfer)
};
