#include "render/DynamicsProcessor.h"
#include "platform/OutsideInput.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
// Time on the score timeline -> sample index of the segment, clamped to 0 .. n. The clamp happens
// in floating point: a long hop or a malformed start time can put the product far outside the
// 32-bit range, where converting first would be undefined.
int timeToSampleIndex (double t, double segmentStart, double sampleRate, int numSamples)
{
    const double s = (t - segmentStart) * sampleRate;

    if (! (s > 0.0)) // also catches NaN
        return 0;

    if (s >= (double) numSamples)
        return numSamples;

    return (int) s; // truncation toward zero, as for in-range values
}

double clampEnergy (double e)
{
    return std::clamp (e, 0.0, 2.0);
}

const juce::Array<juce::var>* findEnvelope (const juce::var& content)
{
    if (content.getDynamicObject() == nullptr)
        return nullptr;

    const auto& pieceParams = content["piece_params"];
    if (pieceParams.getDynamicObject() == nullptr)
        return nullptr;

    const auto& energy = pieceParams["energy"];
    if (energy.getDynamicObject() == nullptr)
        return nullptr;

    const auto* envelope = energy["envelope"].getArray();
    if (envelope == nullptr || envelope->isEmpty())
        return nullptr;

    return envelope;
}

// First index in [0, count) whose sample index reaches past `limit` (count when none): the
// sample index of an entry's value times grows with the index, so a bisection finds the values
// that touch the segment without visiting the others.
template <typename SampleOf>
int firstIndexPast (int count, int limit, SampleOf sampleOf)
{
    int lo = 0, hi = count;
    while (lo < hi)
    {
        const int mid = lo + (hi - lo) / 2;
        if (sampleOf (mid) > limit)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Writes one envelope entry into the curve; returns the largest end index it reached (clamped).
int writeEntry (const DynamicsProcessor::Envelope::Entry& entry, std::vector<float>& curve, double sampleRate, double segmentStart)
{
    const int n = (int) curve.size();
    const auto& values = entry.values;
    const int count = (int) values.size();
    const auto startSample = [&] (int i) { return timeToSampleIndex (entry.start + (double) i * entry.hop, segmentStart, sampleRate, n); };
    const auto endSample = [&] (int i) { return timeToSampleIndex (entry.start + (double) i * entry.hop + entry.hop, segmentStart, sampleRate, n); };

    // Values whose span ends before the segment or starts at its end write nothing.
    const int first = firstIndexPast (count, 0, endSample);
    const int last = first + firstIndexPast (count - first, n - 1, [&] (int k) { return startSample (first + k); });

    for (int i = first; i < last; ++i)
    {
        const double e0 = values[(size_t) i];
        const double e1 = i + 1 < count ? values[(size_t) i + 1] : e0;
        const int s0 = startSample (i);
        const int s1 = endSample (i);

        if (s0 < s1)
        {
            const int span = s1 - s0;
            const double slope = e1 - e0;

            for (int k = 0; k < span; ++k)
            {
                const double e = e0 + (double) k / (double) span * slope;
                const double trim = std::clamp (DynamicsProcessor::energyToTrimDb (e), -6.0, 6.0);
                curve[(size_t) (s0 + k)] = (float) std::pow (10.0, trim / 20.0);
            }
        }
    }

    return endSample (count - 1);
}
} // namespace

double DynamicsProcessor::energyToTrimDb (double energy)
{
    constexpr auto& pts = kEnergyTrimPoints;
    constexpr int numPoints = (int) std::size (pts);

    if (energy <= pts[0].energy)
        return pts[0].trimDb;

    if (energy >= pts[numPoints - 1].energy)
        return pts[numPoints - 1].trimDb;

    for (int i = 0; i + 1 < numPoints; ++i)
    {
        const auto& lo = pts[i];
        const auto& hi = pts[i + 1];

        if (lo.energy <= energy && energy <= hi.energy)
            return lo.trimDb + (energy - lo.energy) / (hi.energy - lo.energy) * (hi.trimDb - lo.trimDb);
    }

    return 0.0; // only NaN gets here: leave the level alone
}

std::shared_ptr<const DynamicsProcessor::Envelope> DynamicsProcessor::readEnvelope (const juce::String& scoreContent)
{
    if (scoreContent.isEmpty())
        return nullptr;

    // The content comes from the host's export: bounded like every other outside JSON.
    juce::var content;
    sorvel::parseBoundedJson (scoreContent, content, { (size_t) 512 * 1024 * 1024, 256 });
    const auto* found = findEnvelope (content);
    if (found == nullptr)
        return nullptr;

    auto envelope = std::make_shared<Envelope>();
    for (const auto& item : *found)
    {
        auto* object = item.getDynamicObject();
        if (object == nullptr)
            continue;

        Envelope::Entry entry;
        entry.start = object->hasProperty ("start_time") ? sorvel::numberFromVar (object->getProperty ("start_time")) : 0.0;
        entry.hop = object->hasProperty ("hop_time") ? sorvel::numberFromVar (object->getProperty ("hop_time")) : 0.05;
        const auto* values = object->getProperty ("values").getArray();

        // An entry without values or with no forward hop shapes nothing.
        if (values == nullptr || values->isEmpty() || ! (entry.hop > 0.0))
            continue;

        entry.values.reserve ((size_t) values->size());
        for (const auto& v : *values)
            entry.values.push_back (clampEnergy (sorvel::numberFromVar (v)));
        envelope->entries.push_back (std::move (entry));
    }
    return envelope;
}

bool DynamicsProcessor::applyToSegment (juce::AudioBuffer<float>& audio,
                                        double sampleRate,
                                        double timelineStartSeconds,
                                        const juce::String& scoreContent)
{
    if (audio.getNumChannels() < 1 || audio.getNumSamples() < 1 || ! (sampleRate > 0.0) || scoreContent.isEmpty())
        return false;

    const auto envelope = readEnvelope (scoreContent);
    return applyToSegment (audio, sampleRate, timelineStartSeconds, envelope.get());
}

bool DynamicsProcessor::applyToSegment (juce::AudioBuffer<float>& audio,
                                        double sampleRate,
                                        double timelineStartSeconds,
                                        const Envelope* envelope)
{
    const int numChannels = audio.getNumChannels();
    const int n = audio.getNumSamples();

    if (numChannels < 1 || n < 1 || ! (sampleRate > 0.0) || envelope == nullptr)
        return false;

    std::vector<float> curve ((size_t) n, 1.0f);
    int coveredEnd = 0;

    for (const auto& entry : envelope->entries)
        coveredEnd = std::max (coveredEnd, writeEntry (entry, curve, sampleRate, timelineStartSeconds));

    // An envelope that stops inside the segment holds its last gain to the end.
    if (coveredEnd > 0 && coveredEnd < n)
        std::fill (curve.begin() + coveredEnd, curve.end(), curve[(size_t) (coveredEnd - 1)]);

    // 5 ms one-pole smoothing keeps gain steps from clicking.
    const float a = std::exp (-1.0f / (float) (sampleRate * 0.005));
    const float b = 1.0f - a;
    float y = curve[0];
    for (int j = 1; j < n; ++j)
    {
        y = y + b * (curve[(size_t) j] - y);
        curve[(size_t) j] = y;
    }

    for (int ch = 0; ch < numChannels; ++ch)
        juce::FloatVectorOperations::multiply (audio.getWritePointer (ch), curve.data(), n);

    float peak = 0.0f;
    for (int ch = 0; ch < numChannels; ++ch)
    {
        const auto range = juce::FloatVectorOperations::findMinAndMax (audio.getReadPointer (ch), n);
        peak = std::max ({ peak, std::abs (range.getStart()), std::abs (range.getEnd()) });
    }

    if (peak > kCeiling)
    {
        juce::Logger::writeToLog ("[Dynamics] Segment ceiling engaged: peak "
                                  + juce::String (20.0 * std::log10 ((double) peak), 2) + " dBFS");
        const float gain = kCeiling / peak;
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::multiply (audio.getWritePointer (ch), gain, n);
    }

    return true;
}
