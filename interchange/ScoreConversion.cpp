/*
 * Converts a track's JSON into the Sorvel document: each note object is copied with its timing,
 * pitch, lyric, syllabic value, phonemes and one shared lyric language, and an energy envelope
 * sampled every kHopSeconds from time zero is added. When the events hold a wedge or a dynamic or
 * text mark named on the dynamic ladder, the envelope follows those marks; buildRamps turns each
 * hairpin into linear ramps, and firstCoveringRamps picks the ramp that sets each step. Otherwise
 * the envelope interpolates the notes' velocities. Every envelope value is clamped to 0..2.
 */
#include "interchange/ScoreConversion.h"
#include "interchange/SorvelDataTransfer.h"
#include "platform/NumberText.h"
#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <queue>
#include <set>

namespace sorvel::conversion
{
namespace
{
constexpr int kLadderSize = (int) std::size (SorvelDataTransfer::kDynamicLadder);
} // namespace

int nearestRung (double level)
{
    int best = 0;
    // Linear scan from row 0; the strict comparison below keeps the earlier row when two rungs are
    // equally near.
    double bestDiff = std::abs (SorvelDataTransfer::kDynamicLadder[0].level - level);
    for (int i = 1; i < kLadderSize; ++i)
    {
        const double diff = std::abs (SorvelDataTransfer::kDynamicLadder[i].level - level);
        if (diff < bestDiff)
        {
            best = i;
            bestDiff = diff;
        }
    }
    return best;
}

double ladderStep (double level, int direction)
{
    // The clamp pins the ends, so stepping up from the top rung (or down from the bottom) returns
    // that same rung's level.
    const int row = std::clamp (nearestRung (level) + direction, 0, kLadderSize - 1);
    return SorvelDataTransfer::kDynamicLadder[row].level;
}

std::vector<int> firstCoveringRamps (const std::vector<WedgeRamp>& ramps, int count, double hop)
{
    // A negative count gives an empty result; a step no ramp covers keeps -1.
    std::vector<int> result ((size_t) std::max (count, 0), -1);

    std::vector<int> byStart (ramps.size());
    for (size_t i = 0; i < ramps.size(); ++i)
        byStart[i] = (int) i;
    // Ramps enter the queue in start-time order; the heap orders them by list index, so their
    // order of entry does not decide the winner.
    std::stable_sort (byStart.begin(), byStart.end(),
                      [&] (int a, int b) { return ramps[(size_t) a].startTime < ramps[(size_t) b].startTime; });

    // Ramps that have started, smallest list index on top. Times only grow, so a ramp that has
    // ended is never needed again and can be dropped when it surfaces.
    std::priority_queue<int, std::vector<int>, std::greater<int>> started;
    size_t nextToStart = 0;

    // Example with hop 0.5, ramp 0 spanning 1.0..2.0 and ramp 1 spanning 0.5..3.0: t=0.5 gives 1,
    // t=1.0 gives 0 (the smaller index), and at t=2.5 ramp 0 has ended and is popped, so the step
    // gives 1.
    for (int i = 0; i < count; ++i)
    {
        const double t = (double) i * hop;
        while (nextToStart < byStart.size() && ramps[(size_t) byStart[nextToStart]].startTime <= t)
            started.push (byStart[nextToStart++]);
        while (! started.empty() && ramps[(size_t) started.top()].endTime < t)
            started.pop();
        if (! started.empty())
            result[(size_t) i] = started.top();
    }
    return result;
}
} // namespace sorvel::conversion

namespace
{
using sorvel::conversion::ladderStep;
using sorvel::conversion::WedgeRamp;

constexpr double kHopSeconds = 0.05;
constexpr double kDefaultMarkLevel = 1.45;
constexpr double kDefaultVelocityLevel = 1.378;
constexpr double kSwellCeiling = 1.75;
constexpr double kTurnBackSeconds = 0.25;

struct NoteEnergy
{
    double time;
    double energy;
};

struct DynamicMark
{
    double time;
    double level;
};

struct WedgeEvent
{
    double start;
    double end;
    int direction;
};

struct ByTime
{
    bool operator() (const DynamicMark& a, const DynamicMark& b) const { return a.time < b.time; }
};

// Marks sorted by time; a mark inserted later goes after marks of equal time (the multiset
// inserts at the upper end of an equal range), as a stable sort of the appended list would.
using MarkList = std::multiset<DynamicMark, ByTime>;

// Absent, non-numeric and non-finite values count as 0, so no NaN or infinity reaches the
// sorts or the envelope.
double numberOf (const juce::var& v)
{
    const double d = sorvel::numberFromVar (v);
    return std::isfinite (d) ? d : 0.0;
}

double clampLevel (double v)
{
    // NaN fails both comparisons and becomes 0.
    return v > 2.0 ? 2.0 : (v >= 0.0 ? v : 0.0);
}

juce::String lyricLanguageOf (const juce::String& lowered)
{
    // Any two-letter value is kept as is. A longer value starting with a listed code gives that
    // code ("english" gives "en"), another longer value gives its first two letters, and an empty
    // or one-letter value gives "en".
    if (lowered.length() == 2)
        return lowered;
    for (auto* code : { "en", "es", "ja", "zh", "la" })
        if (lowered.startsWith (code))
            return code;
    if (lowered.length() >= 2)
        return lowered.substring (0, 2);
    return "en";
}

template <typename Marks>
double levelInForce (const Marks& marks, double t)
{
    if (marks.empty())
        return kDefaultMarkLevel;
    // upper_bound finds the first mark after t, so the mark before it is the last one at or before
    // t; among equal times that is the one inserted last. Before the first mark, the first mark's
    // level applies.
    auto it = marks.upper_bound (DynamicMark { t, 0.0 });
    if (it == marks.begin())
        return marks.begin()->level;
    return std::prev (it)->level;
}

int wedgeDirectionOf (const juce::String& value)
{
    // Callers pass the value trimmed and lowered, so "Crescendo" and "cresc." both give 1, and any
    // other text gives 0.
    if (value.startsWith ("cresc"))
        return 1;
    if (value.startsWith ("dim") || value.startsWith ("decresc"))
        return -1;
    return 0;
}

const SorvelDataTransfer::DynamicLadderRow* ladderRowOf (const juce::String& value)
{
    for (const auto& row : SorvelDataTransfer::kDynamicLadder)
        if (value == row.mark)
            return &row;
    return nullptr;
}

std::vector<WedgeRamp> buildRamps (const std::vector<WedgeEvent>& wedges, const std::vector<DynamicMark>& eventMarks,
                                   MarkList& working)
{
    std::vector<WedgeRamp> ramps;
    for (const auto& w : wedges)
    {
        const double s = w.start, e = w.end, len = e - s;
        const int d = w.direction;
        // working holds the event marks plus the end targets of the wedges already handled, so a
        // hairpin that starts after an earlier one ends begins from that one's target.
        const double base = levelInForce (working, s);

        // Finds the first event mark more than 1e-9 after s. A mark exactly at the start is part
        // of base, not the target, and wedge targets are not searched.
        auto nextIt = std::upper_bound (eventMarks.begin(), eventMarks.end(), s + 1e-9,
                                        [] (double t, const DynamicMark& m) { return t < m.time; });
        double target = 0.0;
        if (nextIt != eventMarks.end())
        {
            const double next = nextIt->level;
            if (d == 0)
                target = next;
            else if ((d == 1 && next < base) || (d == -1 && next > base))
                target = ladderStep (base, d);
            else if (std::abs (next - base) < 1e-9)
            {
                // A hairpin between two equal marks swells (or fades) and turns back.
                const double peak = ladderStep (base, d);
                ramps.push_back ({ s, e, base, peak });
                ramps.push_back ({ e, e + kTurnBackSeconds, peak, base });
                continue;
            }
            else
                target = next;
        }
        else
        {
            // A wedge of unknown direction with no later mark makes no ramp and adds no mark.
            if (d == 0)
                continue;
            target = ladderStep (base, d);
        }

        // f is 0 up to 2 seconds and grows by 0.125 per second, reaching 1 at 10 seconds. For a
        // 6-second crescendo, f is 0.5, the lean-back lasts min(0.9, 1.0) = 0.9 seconds, and prep
        // lies halfway between base and the rung below.
        const double f = std::clamp ((len - 2.0) * 0.125, 0.0, 1.0);
        if (f > 0.0 && d != 0)
        {
            // Long hairpins lean briefly the other way first.
            double prep = base + (ladderStep (base, -d) - base) * f;
            // A lean that rises above base is capped at kSwellCeiling but is never pulled below
            // base.
            if (prep > base)
                prep = std::max (base, std::min (kSwellCeiling, prep));
            const double pl = std::min (0.15 * len, 1.0);
            ramps.push_back ({ s, s + pl, base, prep });
            ramps.push_back ({ s + pl, e, prep, target });
        }
        else
        {
            ramps.push_back ({ s, e, base, target });
        }

        // Only a target ramp leaves a mark; after the swell-and-return case the marks already in
        // force apply again.
        working.insert (DynamicMark { e, target });
    }
    return ramps;
}

juce::var makeObject (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    juce::DynamicObject::Ptr obj (new juce::DynamicObject());
    for (const auto& p : properties)
        obj->setProperty (p.first, p.second);
    return juce::var (obj.get());
}
} // namespace

juce::String SorvelDataTransfer::jsonToSorvel (const juce::String& trackJson)
{
    if (trackJson.isEmpty())
        return {};
    juce::var root;
    // The JSON is parsed within the track limits; a failure gives an empty result.
    if (const auto parsed = sorvel::parseBoundedJson (trackJson, root, sorvel::trackJsonLimits()); parsed.failed())
    {
        // Malformed text converts to nothing; only text past the limits is worth a line.
        if (sorvel::checkJsonBounds (trackJson, sorvel::trackJsonLimits()).failed())
            juce::Logger::writeToLog ("[Interchange] Track JSON not converted: " + parsed.getErrorMessage());
        return {};
    }
    auto* rootObj = root.getDynamicObject();
    if (rootObj == nullptr)
        return {};
    const auto notesVar = rootObj->getProperty ("notes");
    const auto* notes = notesVar.getArray();
    if (notes == nullptr)
        return {};

    // The language is read once and applied to every note.
    juce::String language = "en";
    if (rootObj->hasProperty ("lyrics_language"))
        language = lyricLanguageOf (sorvel::lowerAscii (rootObj->getProperty ("lyrics_language").toString()));

    juce::Array<juce::var> outNotes;
    outNotes.ensureStorageAllocated (notes->size());
    for (const auto& n : *notes)
    {
        auto* note = n.getDynamicObject();
        if (note == nullptr)
            continue;
        const auto& lyric = note->getProperty ("lyric");
        const auto& phonemes = note->getProperty ("phonemes");
        outNotes.add (makeObject ({
            { "start_time", note->getProperty ("start_time") },
            { "end_time", note->getProperty ("end_time") },
            { "pitch", note->getProperty ("pitch") },
            { "lyric", lyric },
            { "syllabic", note->hasProperty ("syllabic") ? note->getProperty ("syllabic") : juce::var ("single") },
            { "type", sorvel::trimAscii (lyric.toString()).isNotEmpty() ? "general" : "slur" },
            { "phone", phonemes.isArray() ? phonemes : juce::var (juce::Array<juce::var>()) },
            { "language", language },
        }));
    }

    juce::DynamicObject::Ptr doc (new juce::DynamicObject());
    doc->setProperty ("notes", outNotes);
    doc->setProperty ("version", "1.1");
    // The lambda serializes doc when it is called, so piece_params set later are included.
    const auto finish = [&] { return sorvel::platform::jsonText (juce::var (doc.get()), false, 15); };

    // Without notes the document has no envelope.
    if (notes->isEmpty())
        return finish();

    double maxEnd = 0.0;
    std::vector<NoteEnergy> energies;
    for (const auto& n : *notes)
    {
        auto* note = n.getDynamicObject();
        if (note == nullptr)
            continue;
        const double noteStart = numberOf (note->getProperty ("start_time"));
        // Each note's end is capped at kMaxNoteSeconds after its start before it can extend the
        // envelope.
        maxEnd = std::max (maxEnd, std::min (numberOf (note->getProperty ("end_time")), noteStart + kMaxNoteSeconds));
        const auto& velocity = note->getProperty ("velocity");
        // JUCE keeps -2147483648 as int64, though it is a 32-bit integer.
        const bool int32Valued = velocity.isInt64() && (juce::int64) velocity >= std::numeric_limits<int>::min()
                                 && (juce::int64) velocity <= std::numeric_limits<int>::max();
        // Velocities that are not numbers are skipped. 127 maps to 2.0 and 0 to 0.0, and values
        // outside 0..127 are clamped to that range.
        if (velocity.isInt() || int32Valued || velocity.isDouble())
        {
            const double v = static_cast<double> (velocity);
            if (std::isfinite (v))
                energies.push_back ({ noteStart, std::clamp (v * 2.0 / 127.0, 0.0, 2.0) });
        }
    }
    // The negated test also catches a maxEnd that never rose above 0, which leaves the envelope
    // out.
    if (! (maxEnd > 0.0))
        return finish();
    maxEnd = std::min (maxEnd, kMaxEnvelopeSeconds);

    std::stable_sort (energies.begin(), energies.end(),
                      [] (const NoteEnergy& a, const NoteEnergy& b) { return a.time < b.time; });

    std::vector<DynamicMark> eventMarks;
    std::vector<WedgeEvent> wedges;
    bool hasMarkings = false;
    if (const auto* events = rootObj->getProperty ("events").getArray())
    {
        for (const auto& ev : *events)
        {
            auto* event = ev.getDynamicObject();
            if (event == nullptr)
                continue;
            const auto type = event->getProperty ("type").toString();
            const auto value = sorvel::lowerAscii (sorvel::trimAscii (event->getProperty ("value").toString()));
            if (type == "wedge")
            {
                const double s = numberOf (event->getProperty ("start_time"));
                const double e = numberOf (event->getProperty ("end_time"));
                // A wedge with zero or negative length is dropped and does not count as a marking.
                if (e > s)
                {
                    wedges.push_back ({ s, e, wedgeDirectionOf (value) });
                    hasMarkings = true;
                }
            }
            else if (type == "dynamic" || type == "text")
            {
                if (auto* row = ladderRowOf (value))
                {
                    eventMarks.push_back ({ numberOf (event->getProperty ("start_time")), row->level });
                    hasMarkings = true;
                }
            }
        }
    }

    // Stable sorts keep file order among equal times. The multiset built from the sorted marks
    // keeps that order too, so among marks at the same time the later-listed one is in force.
    std::stable_sort (eventMarks.begin(), eventMarks.end(), ByTime());
    std::stable_sort (wedges.begin(), wedges.end(), [] (const WedgeEvent& a, const WedgeEvent& b) { return a.start < b.start; });

    MarkList working (eventMarks.begin(), eventMarks.end());
    const auto ramps = buildRamps (wedges, eventMarks, working);

    // Steps run from 0 through the first hop at or past maxEnd: a maxEnd of 1.02 gives ceil(20.4)
    // + 1 = 22 steps, the last at t = 1.05.
    const int steps = (int) std::ceil (maxEnd / kHopSeconds) + 1;
    juce::Array<juce::var> values;
    values.ensureStorageAllocated (steps);

    if (hasMarkings)
    {
        const std::vector<DynamicMark> marks (working.begin(), working.end());
        const auto covering = sorvel::conversion::firstCoveringRamps (ramps, steps, kHopSeconds);
        // This forward-only pointer gives the same level as levelInForce, without a search at each
        // step.
        size_t atOrBefore = 0; // marks with time <= t
        for (int i = 0; i < steps; ++i)
        {
            const double t = (double) i * kHopSeconds;
            while (atOrBefore < marks.size() && marks[atOrBefore].time <= t)
                ++atOrBefore;
            double v = marks.empty() ? kDefaultMarkLevel
                                     : (atOrBefore == 0 ? marks.front().level : marks[atOrBefore - 1].level);
            if (const int r = covering[(size_t) i]; r >= 0)
            {
                const auto& ramp = ramps[(size_t) r];
                const double span = ramp.endTime - ramp.startTime;
                // A zero-length ramp would yield its end level.
                const double frac = span > 0.0 ? (t - ramp.startTime) / span : 1.0;
                v = ramp.startLevel + (ramp.endLevel - ramp.startLevel) * frac;
            }
            values.add (clampLevel (v));
        }
    }
    else
    {
        // The pointer only moves forward because t grows, so each energy is passed once.
        size_t j = 0; // energies[j].time <= t < energies[j + 1].time while interpolating
        for (int i = 0; i < steps; ++i)
        {
            const double t = (double) i * kHopSeconds;
            double v = kDefaultVelocityLevel;
            if (! energies.empty())
            {
                if (t <= energies.front().time)
                    v = energies.front().energy;
                else if (t >= energies.back().time)
                    v = energies.back().energy;
                else
                {
                    // After this loop a.time <= t < b.time, so the division below never uses a
                    // zero span, even when notes share a start time. With energies 1.0 at 0 s and
                    // 2.0 at 1 s, t = 0.25 gives 1.25.
                    while (j + 1 < energies.size() && energies[j + 1].time <= t)
                        ++j;
                    const auto& a = energies[j];
                    const auto& b = energies[j + 1];
                    v = a.energy + (b.energy - a.energy) * (t - a.time) / (b.time - a.time);
                }
            }
            values.add (clampLevel (v));
        }
    }

    // The document gets a single envelope entry, starting at 0 and using the step spacing above.
    const auto entry = makeObject ({ { "start_time", 0.0 }, { "hop_time", kHopSeconds }, { "values", values } });
    const auto energy = makeObject ({ { "envelope", juce::Array<juce::var> { entry } },
                                      { "source", hasMarkings ? "markings" : "velocity" } });
    doc->setProperty ("piece_params", makeObject ({ { "energy", energy } }));
    return finish();
}
