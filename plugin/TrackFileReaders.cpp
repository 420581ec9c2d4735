/*
 * Reads the watched track JSON and the export configuration, and reduces each to a signature
 * string or a gain. The watchers compare these values between reads, so a changed value marks a
 * change that matters. Every reader goes through readWatchedJson, which parses with the track
 * file's bounds. readWatchedJson keeps a mutex-guarded map from path to the state of the last
 * refused file, so that a refusal is logged once per state. A successful parse removes that path's
 * entry.
 */
#include "plugin/TrackFileReaders.h"

#include "interchange/SorvelDataTransfer.h"
#include "platform/FileTimes.h"
#include "platform/NumberText.h"

#include <juce_cryptography/juce_cryptography.h>
#include <map>
#include <mutex>

namespace
{
void log (const juce::String& line)
{
    juce::Logger::writeToLog (line);
}

// Every watcher re-reads its file on each change and every half minute: a refused file is
// logged once until it changes or is read again.
std::mutex refusedLock;
std::map<juce::String, juce::String> refusedStates; // path -> the state of the file refused

juce::String stateOf (const juce::File& file)
{
    const auto stamp = sorvel::platform::stampOf (file);
    // Size, modified time and inode are joined by "|". A change in any of them makes a new state,
    // so the refusal is logged again.
    return juce::String (stamp.size) + "|" + juce::String (stamp.modifiedNs) + "|" + juce::String ((juce::int64) stamp.inode);
}

void noteRefusal (const juce::File& file, const juce::String& reason)
{
    {
        const std::lock_guard<std::mutex> g (refusedLock);
        auto& last = refusedStates[file.getFullPathName()];
        const auto state = stateOf (file);
        // Equal means this exact file state was already logged, so stay quiet. operator[] inserts
        // an empty string for a new path, and no state can equal it because a state always
        // contains "|".
        if (last == state)
            return;
        last = state;
    }
    log ("[Watcher] " + file.getFullPathName() + " not read: " + reason);
}

void noteRead (const juce::File& file)
{
    const std::lock_guard<std::mutex> g (refusedLock);
    // Clearing the entry means that if this file is later refused again, even unchanged, the
    // refusal is logged again.
    refusedStates.erase (file.getFullPathName());
}
} // namespace

namespace sorvel
{
juce::var readWatchedJson (const juce::File& file)
{
    const auto text = readDawJson (file);
    // An empty read returns void without touching the refusal record.
    if (text.isEmpty())
        return {};

    juce::var root;
    if (const auto parsed = parseBoundedJson (text, root, trackJsonLimits()); parsed.failed())
        noteRefusal (file, parsed.getErrorMessage());
    else
        noteRead (file);
    return root;
}

juce::String trackSignature (const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || ! file.exists() || file.isDirectory())
        return {};

    const auto root = readWatchedJson (file);
    auto* obj = root.getDynamicObject();
    if (obj == nullptr)
        return {};

    // Only the key's presence is tested, so any value, even "unmuted", suspends change detection.
    if (obj->hasProperty ("mute_state"))
    {
        log ("[MuteFreeze] " + file.getFileName() + " is muted " + juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x94"))
             + " content-change detection suspended");
        return {};
    }

    auto filtered = std::make_unique<juce::DynamicObject>();
    // Every member except track_name is hashed, so renaming the stave leaves the signature
    // unchanged.
    for (const auto& member : obj->getProperties())
        if (member.name != juce::Identifier ("track_name"))
            filtered->setProperty (member.name, member.value);

    const auto text = platform::jsonText (juce::var (filtered.release()));
    // The MD5 of the filtered JSON text, as 32 hex digits.
    return juce::MD5 (text.toUTF8()).toHexString();
}

juce::String muteSignature (const juce::File& file)
{
    const auto root = readWatchedJson (file);
    if (root.getDynamicObject() == nullptr)
        return {};
    // An object's own text names its address, which differs on every parse: its JSON form
    // keeps the signature stable while the file stays the same.
    const auto value = root.getProperty ("mute_state", {});
    const auto text = (value.isObject() || value.isArray()) ? platform::jsonText (value, true) : value.toString();
    const auto state = text.toLowerCase();
    // A missing key reads as empty text, so a file without "mute_state" and one saying "unmuted"
    // give the same signature.
    return state.isEmpty() ? juce::String ("unmuted") : state;
}

std::optional<float> readMuteGainFromTrackJson (const juce::File& file)
{
    const auto root = readWatchedJson (file);
    if (root.getDynamicObject() == nullptr)
        return std::nullopt;
    const auto state = root.getProperty ("mute_state", {}).toString().toLowerCase();
    // The comparison is made after lower-casing, so "MUTE" also mutes. Any other value, or none,
    // gives the full gain of 1.
    if (state == "mute")
        return 0.0f;
    if (state == "half_mute")
        return 0.3162f;
    return 1.0f;
}

juce::String activeScoreSignature (const juce::File& file)
{
    const auto root = readWatchedJson (file);
    if (root.getDynamicObject() == nullptr)
        return {};
    const auto active = root.getProperty ("activeScore", {});
    if (active.getDynamicObject() == nullptr)
        return {};
    return active.getProperty ("dataPath", {}).toString();
}

juce::String activeScoreWatchSignature (const juce::File& file)
{
    const auto path = activeScoreSignature (file);
    // The folder identity follows a newline, so the signature also changes when that folder
    // appears or changes while the path text stays the same.
    return path.isEmpty() ? path : path + "\n" + SorvelDataTransfer::folderIdentity (path);
}
} // namespace sorvel
