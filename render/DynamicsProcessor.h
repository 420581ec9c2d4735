#pragma once
#include <juce_audio_basics/juce_audio_basics.h>
#include <memory>
#include <vector>

// Turns the score's energy envelope (carried in the score content) into a per-sample gain for one
// decoded chunk, then keeps the chunk's peak at or below -1 dBFS. Render thread only; no state
// between chunks.
class DynamicsProcessor
{
public:
    struct TrimPoint
    {
        double energy;
        double trimDb;
    };

    // Energy level of each dynamic mark "pppp" .. "ffff" and the trim it maps to.
    static constexpr TrimPoint kEnergyTrimPoints[10] = {
        { 0.16, -6.0 }, { 0.32, -6.0 }, { 0.52, -4.9 }, { 0.9, -3.6 }, { 1.1, -2.1 },
        { 1.45, 0.0 },  { 1.6, 2.0 },   { 1.75, 3.9 },  { 1.9, 5.1 },  { 1.98, 6.0 },
    };

    // -1 dBFS in single precision.
    static constexpr float kCeiling = 0.8912509f;

    static double energyToTrimDb (double energy);

    // The score content's envelope, read once for the many chunks of one render job: the entries
    // of usable shape in order, their values as doubles clamped to 0 .. 2.
    struct Envelope
    {
        struct Entry
        {
            double start = 0.0;
            double hop = 0.05;
            std::vector<double> values;
        };
        std::vector<Entry> entries;
    };

    // The envelope of `scoreContent`; nullptr when the content holds none (not JSON, or no
    // non-empty "envelope" array where it belongs).
    static std::shared_ptr<const Envelope> readEnvelope (const juce::String& scoreContent);

    // Shapes `audio` in place with the envelope found in `scoreContent`. Returns false, leaving the
    // audio untouched, when the envelope is missing or the segment is empty or has no valid rate.
    static bool applyToSegment (juce::AudioBuffer<float>& audio,
                                double sampleRate,
                                double timelineStartSeconds,
                                const juce::String& scoreContent);

    // The same with an envelope read before (nullptr: no envelope).
    static bool applyToSegment (juce::AudioBuffer<float>& audio,
                                double sampleRate,
                                double timelineStartSeconds,
                                const Envelope* envelope);
};
