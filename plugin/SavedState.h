#pragma once
#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>
#include <optional>

namespace sorvel
{
// The saved state's tree type.
inline constexpr const char* kSavedStateType = "SorvelState";

// Its keys.
namespace stateKeys
{
inline constexpr const char* trackName = "trackName";
inline constexpr const char* voiceId = "voiceId";
inline constexpr const char* chorusVoiceCount = "chorusVoiceCount";
inline constexpr const char* reverbMixPercent = "reverbMixPercent";
inline constexpr const char* scoreLanguage = "scoreLanguage";
} // namespace stateKeys

// The host hands back whatever bytes its project holds, and JUCE's tree reader trusts the
// counts and lengths inside them (a forged count asks for gigabytes, a forged depth recurses
// off the stack, a string with bad UTF-8 corrupts the heap). The bytes are walked first with
// every count checked against what is left and every text checked as UTF-8; only a whole tree
// of the state's type is read. An invalid tree for anything else: truncated, empty, garbage or
// of another type.
juce::ValueTree readSavedState (const void* data, size_t size);

// The values a saved state carries, as the processor restores them. A key that is absent, or
// a text key holding anything but text (a number, even NaN, an array, binary data), is
// nothing; the counts are clamped as clampedStateInt clamps them.
struct SavedStateValues
{
    std::optional<juce::String> trackName, voiceId, scoreLanguage;
    std::optional<int> chorusVoiceCount, reverbMixPercent;
};

// readSavedState, then its values; nothing when the bytes hold no valid state.
std::optional<SavedStateValues> readSavedStateValues (const void* data, size_t size);

// A property as an integer in [lo, hi]: numbers and numeric texts are clamped while still in
// floating point (a huge or non-finite value has no int); anything else reads as 0 first.
int clampedStateInt (const juce::var& value, int lo, int hi);

// 32 lowercase hexadecimal digits of the MD5 of the text's UTF-8 bytes: the per-score settings
// keys' suffix.
juce::String settingsKeyHash (const juce::String& text);
} // namespace sorvel
