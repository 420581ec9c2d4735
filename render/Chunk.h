#pragma once
#include <juce_core/juce_core.h>

// One render unit of the server's chunk list, as the scheduler queues and renders it.
// A plain value type: copies share the element's JSON object.
class Chunk
{
public:
    int renderIdx = 0;
    int voiceLevel = 1;        // always renderIdx + 1
    double offset = 0.0;       // seconds on the score timeline
    double end = 0.0;          // offset + the sum of the segment's note durations
    double pst = 0.0;          // seconds; shift added to offset when a reply carries none
    float volume = 1.0f;
    float pan = 0.0f;          // -1 left .. +1 right
    juce::var json;            // the element as received; the segment request's body
    juce::String hash;         // 32 lowercase hex digits, or empty

    // Never fails: missing or mistyped keys keep the defaults. The hash stays empty unless
    // both "segment" and "speaker" are objects.
    static Chunk fromJson (const juce::var& element);
};

// What one segment request produced.
struct SegmentRenderResult
{
    juce::File audioFile;      // the default (empty) file on every failure
    bool hasPst = false;
    double pst = 0.0;
    int httpStatus = 0;        // 0 when no connection was made
};

namespace sorvel
{
// Magnitude bound on chunk times: far beyond any score, small enough that time keys in
// milliseconds and sums of a few of them stay finite and fit 64-bit integers.
constexpr double kMaxChunkSeconds = 1.0e9;
} // namespace sorvel
