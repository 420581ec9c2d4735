#pragma once

#include "render/ChunkPlaybackSet.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

// The track-gain pass behind RenderScheduler::updateTrackGain: mixes every ready slot of a
// published set onto one timeline from 0 s, measures its integrated loudness and sample peak
// and derives one gain for the whole set.
namespace sorvel
{
struct TrackLoudness
{
    double loudness = -200.0; // LUFS
    double peakDb = -200.0;   // sample peak of the mix, dBFS
    double mixRate = 0.0;     // Hz
    juce::int64 numSamples = 0;
};

// Measurement only (no clock, no gain written, no log). False when no slot qualifies or the
// mix rate is unusable. The mix covers at most the first kMaxMixSeconds of the timeline.
bool measureReadySlots (const ChunkPlaybackSet& set, TrackLoudness& result);

// min(-6 - peak, -23 - loudness) within +-12 dB; nothing for a loudness of -200 or below or
// for a value that is not finite.
std::optional<double> trackGainDbFor (double loudness, double peakDb);

class TrackGainPass
{
public:
    using Clock = std::function<juce::uint32()>;

    static constexpr juce::uint32 kMinIntervalMs = 500;
    // A slot placed absurdly far along the timeline would otherwise make one pass mix for
    // hours of CPU time: the mix is cut at 3 hours, far beyond any score.
    static constexpr double kMaxMixSeconds = 3.0 * 3600.0;
    // Mix rates outside this range are not audio the K-weighting was designed for.
    static constexpr double kMinMixRate = 8000.0;
    static constexpr double kMaxMixRate = 384000.0;

    // Times passes with juce::Time::getMillisecondCounter.
    TrackGainPass();
    // Tests only: a clock of their own.
    explicit TrackGainPass (Clock clockToUse);

    // Render thread. lastGainUpdateMs and trackGain are the scheduler's fields. Returns true
    // when the set's gain and trackGain were written.
    bool update (ChunkPlaybackSet* set, juce::uint32 generation, bool final,
                 juce::uint32& lastGainUpdateMs, float& trackGain) const;

private:
    Clock clock;
};
} // namespace sorvel
