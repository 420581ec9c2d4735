/*
 * Mixes the ready slots of a chunk playback set onto one stereo timeline starting at 0 s, block by
 * block, feeds the mix to a loudness meter and turns the measured integrated loudness and sample
 * peak into one gain. measureReadySlots makes two passes over the slots: the first picks the mix
 * rate (the highest slot rate) and the timeline end, and the second builds a MixSource for each
 * slot that overlaps the covered span. Each block is then filled sample for sample or by linear
 * interpolation. TrackGainPass::update throttles passes with its clock, turns the dB gain into a
 * linear factor and writes it both into the set and into the caller's field.
 */
#include "render/TrackGain.h"

#include "platform/NumberText.h"
#include "render/LoudnessMeter.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace sorvel
{
namespace
{
// Mix block length in samples per channel; the scratch buffer holds two of these, one per channel.
constexpr int kMixBlock = 4096;
constexpr double kTargetLoudness = -23.0;
constexpr double kPeakCeilingDb = -6.0;
// Bound applied to the derived gain in both directions, so no set is boosted or cut by more than
// 12 dB.
constexpr double kGainLimitDb = 12.0;
// Rates this close to the mix rate are mixed sample for sample.
constexpr double kSameRateTolerance = 0.5;

// One qualifying slot, with its span on the timeline in seconds.
struct MixSource
{
    const float* left = nullptr;
    const float* right = nullptr; // null for a one-channel slot
    juce::int64 numSamples = 0;
    double rate = 0.0;
    double start = 0.0;
    double end = 0.0;
    // Set when the slot's rate matches the mix rate, so that startSample is used and no
    // interpolation is done.
    bool sampleExact = false;
    juce::int64 startSample = 0;
};

// Both passes of measureReadySlots use this same test, so the mix rate and end found in the first
// pass match the sources built in the second.
bool qualifies (const ChunkPlaybackSlot& slot)
{
    return slot.isReady() && std::isfinite (slot.sampleRate) && slot.sampleRate > 0.0
        && slot.audio.getNumChannels() >= 1 && slot.audio.getNumSamples() >= 1
        && std::isfinite (slot.timelineStart);
}

// Adds the part of the slot that lies inside the block [off, off + len) in mix samples. For
// example, startSample 5000, numSamples 3000, off 4096 and len 4096 give from 5000 and to 8000, so
// mix indices 904 to 3903 are written. A one-channel slot adds to the left channel only.
void addSampleExact (const MixSource& s, juce::int64 off, int len, float* m0, float* m1)
{
    const juce::int64 from = std::max (off, s.startSample);
    const juce::int64 to = std::min (off + len, s.startSample + s.numSamples);
    for (juce::int64 i = from; i < to; ++i)
        m0[i - off] += s.left[i - s.startSample];
    if (s.right != nullptr)
        for (juce::int64 i = from; i < to; ++i)
            m1[i - off] += s.right[i - s.startSample];
}

// Each mix sample's time, measured from the slot start, becomes a fractional position at the
// slot's rate and is interpolated between samples j and j2. The loop stops once that position
// reaches the last sample.
void addInterpolated (const MixSource& s, double mixRate, juce::int64 off, int len, float* m0, float* m1)
{
    const double blockStart = (double) off / mixRate;
    const juce::int64 last = s.numSamples - 1;

    // Skip straight to just before the slot's first sample; the loop's own test decides.
    int first = 0;
    // Counts how many mix samples into the block the slot begins. For example, a slot at 1.0 s, a
    // block at 0.9 s and a rate of 48000 give a lead of 4800 and first = 4799. Starting one sample
    // early leaves rounding to the t < 0 test.
    const double lead = (s.start - blockStart) * mixRate;
    if (lead > 1.0)
        first = std::min (len, (int) lead - 1);

    for (int i = first; i < len; ++i)
    {
        const double t = (double) i / mixRate + blockStart - s.start;
        if (t < 0.0)
            continue;
        const double pos = t * s.rate;
        if (pos >= (double) last)
            break;
        const auto j = (juce::int64) pos;
        const double f = pos - (double) j;
        const juce::int64 j2 = std::min (j + 1, last);
        m0[i] += (float) (s.left[j] + (s.left[j2] - s.left[j]) * f);
        if (s.right != nullptr)
            m1[i] += (float) (s.right[j] + (s.right[j2] - s.right[j]) * f);
    }
}
} // namespace

bool measureReadySlots (const ChunkPlaybackSet& set, TrackLoudness& result)
{
    // First pass: with slots at 44100 and 48000 Hz, the mix runs at 48000, and mixEnd is the
    // latest end of any slot.
    double mixRate = 0.0;
    double mixEnd = 0.0;
    for (const auto& slot : set.slots)
    {
        if (! qualifies (slot))
            continue;
        mixRate = std::max (mixRate, slot.sampleRate);
        mixEnd = std::max (mixEnd, slot.timelineStart + (double) slot.audio.getNumSamples() / slot.sampleRate);
    }
    // Written as negations so that a NaN is rejected too.
    if (! (mixRate > 0.0) || ! (mixEnd > 0.0))
        return false;
    if (mixRate < TrackGainPass::kMinMixRate || mixRate > TrackGainPass::kMaxMixRate)
        return false;

    const double coveredEnd = std::min (mixEnd, TrackGainPass::kMaxMixSeconds);
    // For example, mixEnd 10.2 s at 48000 Hz gives 489600 samples; the last block may be shorter
    // than kMixBlock.
    const auto total = (juce::int64) std::ceil (coveredEnd * mixRate);

    // Only slots inside the covered span contribute; this also keeps their sample positions
    // far from overflow.
    std::vector<MixSource> sources;
    sources.reserve (set.slots.size());
    for (const auto& slot : set.slots)
    {
        if (! qualifies (slot))
            continue;
        MixSource s;
        s.numSamples = slot.audio.getNumSamples();
        s.rate = slot.sampleRate;
        s.start = slot.timelineStart;
        s.end = s.start + (double) s.numSamples / s.rate;
        // A slot starting before 0 s is kept, and only its part from 0 s onward is mixed, because
        // blocks start at sample 0.
        if (! (s.end > 0.0) || ! (s.start < coveredEnd))
            continue;
        s.left = slot.audio.getReadPointer (0);
        s.right = slot.audio.getNumChannels() >= 2 ? slot.audio.getReadPointer (1) : nullptr;
        s.sampleExact = std::abs (s.rate - mixRate) <= kSameRateTolerance;
        // For example, a start of 1.5 s at 48000 Hz gives sample 72000.
        s.startSample = std::llround (s.start * mixRate);
        sources.push_back (s);
    }

    LoudnessMeter meter;
    // Always measured as stereo; a set made only of one-channel slots leaves the right channel
    // silent.
    meter.prepare (mixRate, 2);

    std::vector<float> mix ((size_t) kMixBlock * 2);
    float* m0 = mix.data();
    float* m1 = mix.data() + kMixBlock;
    const float* channels[2] = { m0, m1 };

    for (juce::int64 off = 0; off < total; off += kMixBlock)
    {
        const int len = (int) std::min<juce::int64> (kMixBlock, total - off);
        // Cleared for every block because sources add into it.
        std::fill (m0, m0 + len, 0.0f);
        std::fill (m1, m1 + len, 0.0f);
        const double blockStart = (double) off / mixRate;
        const double blockEnd = (double) (off + len) / mixRate;

        for (const auto& s : sources)
        {
            if (s.start >= blockEnd || s.end <= blockStart)
                continue;
            if (s.sampleExact)
                addSampleExact (s, off, len, m0, m1);
            else
                addInterpolated (s, mixRate, off, len, m0, m1);
        }
        meter.process (channels, len);
    }

    result.loudness = meter.getIntegratedLoudness();
    result.peakDb = meter.getPeakDbfs();
    result.mixRate = mixRate;
    result.numSamples = total;
    return true;
}

std::optional<double> trackGainDbFor (double loudness, double peakDb)
{
    // A NaN would pass the "no loudness" test below and poison every later gain.
    if (! std::isfinite (loudness) || ! std::isfinite (peakDb))
        return std::nullopt;
    if (loudness <= LoudnessMeter::kNoLoudness)
        return std::nullopt;
    // For example, a loudness of -30 LUFS and a peak of -4 dBFS give min(-2, 7) = -2 dB: here the
    // peak ceiling limits the gain.
    const double gainDb = std::min (kPeakCeilingDb - peakDb, kTargetLoudness - loudness);
    return std::clamp (gainDb, -kGainLimitDb, kGainLimitDb);
}

TrackGainPass::TrackGainPass() : clock ([] { return juce::Time::getMillisecondCounter(); }) {}

TrackGainPass::TrackGainPass (Clock clockToUse) : clock (std::move (clockToUse))
{
    // An empty clock is replaced, so clock() always has a target.
    if (! clock)
        clock = [] { return juce::Time::getMillisecondCounter(); };
}

bool TrackGainPass::update (ChunkPlaybackSet* set, juce::uint32 generation, bool final,
                            juce::uint32& lastGainUpdateMs, float& trackGain) const
{
    // A null set, or a set whose generation is not the one the caller expects, is neither measured
    // nor written.
    if (set == nullptr || set->generation != generation)
        return false;

    const juce::uint32 now = clock();
    // Unsigned subtraction keeps the interval right when the counter wraps: a last update at
    // 4294967000 and now = 200 give 496 ms. Final passes skip the throttle.
    if (! final && (juce::uint32) (now - lastGainUpdateMs) < kMinIntervalMs)
        return false;
    // The time is recorded before measuring, so a pass that measures nothing still counts toward
    // the interval.
    lastGainUpdateMs = now;

    TrackLoudness measured;
    if (! measureReadySlots (*set, measured))
        return false;
    const auto gainDb = trackGainDbFor (measured.loudness, measured.peakDb);
    if (! gainDb.has_value())
        return false;

    // Converts dB to a linear factor: -6 dB gives about 0.501.
    const double linear = std::pow (10.0, *gainDb / 20.0);
    set->gain.store ((float) linear, std::memory_order_relaxed);
    trackGain = (float) linear;

    juce::Logger::writeToLog (juce::String ("[Scheduler] Track gain") + (final ? " (final)" : "")
                              + ": measured " + sorvel::platform::fixedPoint (measured.loudness, 2)
                              + " LUFS, peak " + sorvel::platform::fixedPoint (measured.peakDb, 2)
                              + " dBFS -> gain " + sorvel::platform::fixedPoint (*gainDb, 2) + " dB");
    return true;
}
} // namespace sorvel
