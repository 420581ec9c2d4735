#pragma once
#include <juce_core/juce_core.h>
#include <optional>

// What the processor's watchers read from the bound track file and the Sibelius export
// configuration. Each file is read as the track list reads it (readDawJson, then the bounded
// JSON reader with the track file's limits); a file the bounded reader refuses reads as
// unparseable, with one log line per state of the file.
namespace sorvel
{
// The file's parsed root; void when it is missing, unreadable, refused or not JSON.
juce::var readWatchedJson (const juce::File& file);

// Any edit but the stave's name and its mute state: neither changes what is sung. Empty when
// the file is muted or unparseable.
juce::String trackSignature (const juce::File& file);

// The lower-cased text of "mute_state" ("unmuted" when absent); empty when unparseable.
juce::String muteSignature (const juce::File& file);

// The gain of "mute_state": 0 muted, 0.3162 half muted, else 1; nothing when unparseable.
std::optional<float> readMuteGainFromTrackJson (const juce::File& file);

// The export configuration's "activeScore" "dataPath" as text; empty when there is none.
juce::String activeScoreSignature (const juce::File& file);

// The watchers' signature of the export configuration: that path and whether the folder it
// names exists and which one it is (Sibelius may write the configuration before it creates
// the folder); empty when there is no path.
juce::String activeScoreWatchSignature (const juce::File& file);
} // namespace sorvel
