/*
 * Checks a saved-state blob by walking JUCE's ValueTree stream form without building anything, and
 * hands it to JUCE's reader only when the whole walk succeeds and the root type matches.
 * StateWalker moves a single cursor forward: tree reads the type, the properties and then the
 * child trees recursively, and value dispatches on each var's marker byte. readSavedStateValues
 * then takes typed values out of the tree, clampedStateInt bounds its numbers, and settingsKeyHash
 * forms the settings-key suffixes.
 */
#include "plugin/SavedState.h"

#include "platform/OutsideInput.h"

#include <juce_cryptography/juce_cryptography.h>

#include <cmath>
#include <limits>
#include <set>
#include <string_view>

namespace
{
// Trees nest no deeper than this; the state itself has no children at all.
constexpr int kMaxTreeDepth = 16;

// Markers of juce::var's stream form.
enum : juce::uint8
{
    markerInt = 1,
    markerBoolTrue = 2,
    markerBoolFalse = 3,
    markerDouble = 4,
    markerString = 5,
    markerInt64 = 6,
    markerArray = 7,
    markerBinary = 8,
    markerUndefined = 9
};

// Walks the byte form of juce::ValueTree::writeToStream without building anything.
class StateWalker
{
public:
    // Holds no copy of the bytes, which must outlive the walker. pos starts at 0 and only moves
    // forward.
    StateWalker (const juce::uint8* d, size_t n) : data (d), size (n) {}

    // Checking depth first bounds the recursion to depths 0..16. typeOut is filled only for the
    // root.
    bool tree (int depth, juce::String* typeOut)
    {
        size_t typeStart = 0, typeLength = 0;
        if (depth > kMaxTreeDepth || ! text (typeStart, typeLength) || typeLength == 0)
            return false;
        if (typeOut != nullptr)
            *typeOut = sorvel::textFromBytes (data + typeStart, typeLength, sorvel::InvalidUtf8::refuse).value_or ("");

        int numProperties = 0;
        if (! count (numProperties))
            return false;
        // JUCE never writes a name twice in one tree; reading one again, it compares the two
        // values, and two empty binary ones with memcmp of null pointers.
        std::set<std::string_view> names;
        for (int i = 0; i < numProperties; ++i)
        {
            size_t nameStart = 0, nameLength = 0;
            // An empty or repeated name fails. Each property value starts its own depth count at
            // 0.
            if (! text (nameStart, nameLength) || nameLength == 0
                || ! names.emplace (reinterpret_cast<const char*> (data + nameStart), nameLength).second || ! value (0))
                return false;
        }

        int numChildren = 0;
        if (! count (numChildren))
            return false;
        for (int i = 0; i < numChildren; ++i)
            if (! tree (depth + 1, nullptr))
                return false;
        return true;
    }

private:
    const juce::uint8* data;
    size_t size;
    size_t pos = 0;

    // Never underflows: every advance below is checked against it first.
    size_t left() const { return size - pos; }

    // The low 7 bits of the head give the number of little-endian bytes (at most 4), and the high
    // bit the sign. For example, 0x82 0x2C 0x01 reads 0x012C = 300, negated to -300.
    bool compressedInt (int& out)
    {
        if (left() < 1)
            return false;
        const auto head = data[pos++];
        const size_t numBytes = head & 0x7f;
        if (numBytes > 4 || left() < numBytes)
            return false;
        juce::uint32 magnitude = 0;
        for (size_t i = 0; i < numBytes; ++i)
            magnitude |= (juce::uint32) data[pos + i] << (8 * i);
        pos += numBytes;
        // Rejecting magnitudes above INT_MAX keeps the negation and the cast from overflowing.
        if (magnitude > (juce::uint32) std::numeric_limits<int>::max())
            return false;
        out = (head & 0x80) != 0 ? -(int) magnitude : (int) magnitude;
        return true;
    }

    // A count of items that each take at least one byte: never more than the bytes left.
    bool count (int& out)
    {
        // For example, a claimed count of 1,000,000 with 50 bytes left fails before any loop runs
        // on it.
        return compressedInt (out) && out >= 0 && (size_t) out <= left();
    }

    // A NUL-terminated UTF-8 text; start and length exclude the terminator.
    bool text (size_t& start, size_t& length)
    {
        // The search is bounded by the bytes left, so no terminator (or nothing left) fails
        // instead of overrunning.
        const auto* end = static_cast<const juce::uint8*> (std::memchr (data + pos, 0, left()));
        if (end == nullptr)
            return false;
        start = pos;
        length = (size_t) (end - (data + pos));
        pos += length + 1;
        return sorvel::isStrictUtf8 (data + start, length);
    }

    // numBytes counts the marker plus its payload; 0 is a void value with no marker.
    bool value (int depth)
    {
        int numBytes = 0;
        if (depth > kMaxTreeDepth || ! compressedInt (numBytes))
            return false;
        if (numBytes == 0)
            return true; // a void value
        if (numBytes < 0 || (size_t) numBytes > left())
            return false;

        const auto marker = data[pos++];
        const auto payload = (size_t) numBytes - 1;

        switch (marker)
        {
            case markerInt:
                return skipExactly (payload, 4);
            case markerInt64:
            case markerDouble:
                return skipExactly (payload, 8);
            case markerBoolTrue:
            case markerBoolFalse:
            case markerUndefined:
                return payload == 0;
            case markerString:
            {
                auto length = payload;
                // A trailing NUL is dropped for the UTF-8 check, but the whole payload is skipped.
                if (length > 0 && data[pos + length - 1] == 0)
                    --length;
                const bool ok = sorvel::isStrictUtf8 (data + pos, length);
                pos += payload;
                return ok;
            }
            // Binary data only needs its length, which was already bounded against the bytes left.
            case markerBinary:
                pos += payload;
                return true;
            case markerArray:
            {
                // The elements must fill the value's own length exactly.
                const auto end = pos + payload;
                int numElements = 0;
                if (! count (numElements))
                    return false;
                for (int i = 0; i < numElements; ++i)
                    if (pos > end || ! value (depth + 1))
                        return false;
                return pos == end;
            }
            default:
                // Any unknown marker fails the walk.
                return false;
        }
    }

    bool skipExactly (size_t payload, size_t expected)
    {
        if (payload != expected)
            return false;
        pos += payload;
        return true;
    }
};
} // namespace

namespace sorvel
{
juce::ValueTree readSavedState (const void* data, size_t size)
{
    if (data == nullptr || size == 0)
        return {};

    juce::String type;
    StateWalker walker (static_cast<const juce::uint8*> (data), size);
    // Both the walk and the root type must pass before JUCE's reader sees the bytes.
    if (! walker.tree (0, &type) || type != kSavedStateType)
        return {};

    // Checked whole above: JUCE's reader now stays within the bytes and their counts.
    return juce::ValueTree::readFromData (data, size);
}

std::optional<SavedStateValues> readSavedStateValues (const void* data, size_t size)
{
    const auto state = readSavedState (data, size);
    if (! state.isValid())
        return std::nullopt;

    const auto text = [&state] (const char* key) -> std::optional<juce::String>
    {
        // A missing property reads as void, so both missing and non-text values give nothing.
        const auto& value = state[juce::Identifier (key)];
        if (! value.isString())
            return std::nullopt;
        return value.toString();
    };
    // A present but non-numeric value reads as 0 and is then clamped. For example, an array for
    // chorusVoiceCount gives 3.
    const auto count = [&state] (const char* key, int lo, int hi) -> std::optional<int>
    {
        const juce::Identifier id (key);
        if (! state.hasProperty (id))
            return std::nullopt;
        return clampedStateInt (state[id], lo, hi);
    };

    SavedStateValues values;
    values.trackName = text (stateKeys::trackName);
    values.voiceId = text (stateKeys::voiceId);
    values.scoreLanguage = text (stateKeys::scoreLanguage);
    values.chorusVoiceCount = count (stateKeys::chorusVoiceCount, 3, 10);
    values.reverbMixPercent = count (stateKeys::reverbMixPercent, 0, 100);
    return values;
}

int clampedStateInt (const juce::var& value, int lo, int hi)
{
    double d = 0.0;
    // Bools count as 1 or 0. Texts are trimmed and parsed by numberFromText.
    if (value.isInt() || value.isInt64() || value.isDouble() || value.isBool())
        d = static_cast<double> (value);
    else if (value.isString())
        d = sorvel::numberFromText (value.toString().trim());

    // NaN becomes 0 because it would pass through jlimit's comparisons, and casting NaN to int is
    // undefined.
    if (std::isnan (d))
        d = 0.0;
    // Clamped in double before truncating toward zero. For example, 1e12 in [0,100] gives 100, and
    // 42.9 gives 42.
    return (int) juce::jlimit ((double) lo, (double) hi, d);
}

juce::String settingsKeyHash (const juce::String& text)
{
    // MD5 of the UTF-8 bytes, as hex digits.
    return juce::MD5 (text.toUTF8()).toHexString();
}
} // namespace sorvel
