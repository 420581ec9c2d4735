#include "render/Chunk.h"
#include "render/APICommunication.h"
#include "platform/OutsideInput.h"
#include <juce_cryptography/juce_cryptography.h>
#include <cmath>
#include <limits>

namespace
{
// juce::var counts arrays as objects too; only a JSON object has a DynamicObject.
bool isJsonObject (const juce::var& v)
{
    return v.getDynamicObject() != nullptr;
}

bool isNumber (const juce::var& v)
{
    return v.isInt() || v.isInt64() || v.isDouble();
}

// Non-finite values count as 0 and huge ones are held at the bound, so that sums of chunk
// times stay finite.
double boundedSeconds (double v)
{
    if (! std::isfinite (v))
        return 0.0;
    return juce::jlimit (-sorvel::kMaxChunkSeconds, sorvel::kMaxChunkSeconds, v);
}

// "render_idx" as an int whose successor (the voice level) still fits an int. A plain cast of
// an out-of-range double is undefined, so numbers are clamped before converting.
int renderIndexFrom (const juce::var& v)
{
    constexpr double lo = (double) std::numeric_limits<int>::min();
    constexpr double hi = (double) (std::numeric_limits<int>::max() - 1);

    double d = 0.0;
    if (v.isInt())
        d = (double) (int) v;
    else if (v.isInt64())
        d = (double) (juce::int64) v;
    else if (v.isDouble())
        d = (double) v;
    else if (v.isBool())
        d = (bool) v ? 1.0 : 0.0;
    else if (v.isString())
        d = (double) sorvel::parseLeadingInt (v.toString()); // leading digits, as an integer reads text
    else
        return 0;

    if (! std::isfinite (d))
        return 0;
    return (int) std::trunc (juce::jlimit (lo, hi, d));
}

double sumOfDurations (const juce::String& text)
{
    double sum = 0.0;
    for (const auto& piece : juce::StringArray::fromTokens (text, " ", ""))
        sum += boundedSeconds (sorvel::numberFromText (piece));
    return sum;
}

juce::String hashOf (const juce::var& segment, const juce::var& speaker)
{
    static const char* const segmentKeys[] = { "ph_seq", "ph_num", "note_seq", "note_dur", "note_slur",
                                               "f0_timestep", "input_type", "language", "tension",
                                               "tension_timestep" };
    juce::StringArray parts;
    parts.add (speaker.getProperty ("speaker_id", {}).toString());
    for (auto* key : segmentKeys)
        parts.add (segment.getProperty (key, {}).toString());
    // The render quality settings of every request, so that a quality change re-renders all.
    parts.add ("20");
    parts.add ("20");
    parts.add ("0.7500");

    return juce::MD5 (parts.joinIntoString ("|").toUTF8()).toHexString();
}
} // namespace

Chunk Chunk::fromJson (const juce::var& element)
{
    Chunk c;

    if (isJsonObject (element))
        c.renderIdx = renderIndexFrom (element.getProperty ("render_idx", {}));
    c.voiceLevel = c.renderIdx + 1;

    const auto segment = element.getProperty ("segment", {});
    if (isJsonObject (segment))
    {
        c.offset = boundedSeconds (sorvel::numberFromVar (segment.getProperty ("offset", 0.0)));
        c.pst = boundedSeconds (sorvel::numberFromVar (segment.getProperty ("pst", 0.0)));
    }

    c.end = c.offset;
    if (isJsonObject (segment) && segment.hasProperty ("note_dur"))
        c.end = boundedSeconds (c.offset + sumOfDurations (segment["note_dur"].toString()));

    const auto speaker = element.getProperty ("speaker", {});
    if (isJsonObject (speaker))
    {
        const auto volume = speaker["volume"];
        if (isNumber (volume))
        {
            // Held within float range: converting a larger double is undefined.
            const auto v = (double) volume;
            if (std::isfinite (v))
                c.volume = (float) juce::jlimit (-1.0e30, 1.0e30, v);
        }

        const auto pan = speaker["pan"];
        if (isNumber (pan))
        {
            const auto p = (double) pan;
            if (! std::isnan (p))
                c.pan = (float) juce::jlimit (-1.0, 1.0, p);
        }
    }

    c.json = element;

    if (isJsonObject (segment) && isJsonObject (speaker))
        c.hash = hashOf (segment, speaker);

    return c;
}
