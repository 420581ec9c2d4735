// The stand-in's own chunking of score content: phrases separated by rests, one segment each,
// repeated for every chorus layer.
#include "ScoreChunking.h"
#include <algorithm>
#include <cmath>

namespace sorvel::standin
{
namespace
{
// Turns a score document's "notes" into render chunks. chunkScoreContent reads each note object
// into a Note and drops those with unusable times. It sorts the notes by start, trims overlaps,
// and groups notes whose gaps are under kPhraseGapSeconds into phrases. makeChunk then builds one
// chunk per phrase and voice layer: a segment with phoneme, note and tension strings, and a
// speaker with voice id, volume and pan. Pitches pass through midiFromPitch and the note-name
// converters, phonemes through phonesOf, and tension is sampled from the document's first energy
// envelope. Nothing is kept between calls.
struct Note
{
    double start = 0.0, end = 0.0;
    int midi = -1;              // -1: unpitched, sung as a rest
    bool slur = false;
    juce::StringArray phones;
    juce::String language;
};

// Sharp spellings indexed by pitch class (midi % 12), so noteNameFromMidi never writes flats.
const char* const kNoteNames[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };

// Numeric pitches in [0, 127] are rounded to the nearest MIDI number (60.4 gives 60), and other
// numbers give -1. Anything that is not a number is parsed as a note name such as "F#3".
int midiFromPitch (const juce::var& pitch)
{
    if (pitch.isInt() || pitch.isInt64() || pitch.isDouble())
    {
        const double p = (double) pitch;
        return std::isfinite (p) && p >= 0.0 && p <= 127.0 ? (int) std::lround (p) : -1;
    }
    return midiFromNoteName (pitch.toString());
}

// Given phonemes are trimmed and blank entries dropped. The lyric is used only when none remain
// and the note is not a slur: "Hi!" gives "h", "i", and a lyric with no letters gives the single
// phone "a". A slur without phonemes returns an empty list.
juce::StringArray phonesOf (const juce::var& note, bool slur)
{
    juce::StringArray phones;
    if (auto* arr = note["phone"].getArray())
        for (const auto& p : *arr)
            if (p.toString().trim().isNotEmpty())
                phones.add (p.toString().trim());

    if (phones.isEmpty() && ! slur)
    {
        // No phonemes given: the lyric's letters stand in for them.
        const auto lyric = note["lyric"].toString().toLowerCase().retainCharacters ("abcdefghijklmnopqrstuvwxyz");
        for (int i = 0; i < lyric.length(); ++i)
            phones.add (lyric.substring (i, i + 1));
        if (phones.isEmpty())
            phones.add ("a");
    }
    return phones;
}

// Formats each value with the given decimals, separated by single spaces, which is the form the
// segment strings use.
juce::String joinNumbers (const juce::Array<double>& values, int decimals)
{
    juce::StringArray parts;
    for (auto v : values)
        parts.add (juce::String (v, decimals));
    return parts.joinIntoString (" ");
}

// The energy envelope of the score content over [from, to), as tension values on its grid.
juce::String tensionFor (const juce::var& scoreContent, double from, double to, double& timestep)
{
    // The grid is fixed at 0.05 s and handed back through timestep, so the caller stores the step
    // that matches the values.
    timestep = 0.05;
    // var's index operator does not check for an array.
    const auto* envelopes = scoreContent["piece_params"]["energy"]["envelope"].getArray();
    // Only the first envelope is read. With none, entry is void and every property lookup below
    // falls back to its default.
    const auto entry = envelopes != nullptr && ! envelopes->isEmpty() ? envelopes->getFirst() : juce::var();
    const auto* values = entry["values"].getArray();
    const double hop = (double) entry.getProperty ("hop_time", 0.05);
    const double start = (double) entry.getProperty ("start_time", 0.0);

    juce::Array<double> out;
    // One value per step from from up to, but not including, to, capped at 100000 values.
    for (double t = from; t < to && out.size() < 100000; t += timestep)
    {
        double v = 1.0;
        if (values != nullptr && ! values->isEmpty() && hop > 0.0 && std::isfinite (hop))
        {
            // The index is the envelope frame holding t, clamped to both ends: with start 0 and
            // hop 0.1, t = 1.05 reads frame 10, and times before start read frame 0.
            const auto i = juce::jlimit (0, values->size() - 1, (int) std::floor ((t - start) / hop));
            v = juce::jlimit (0.0, 2.0, (double) (*values)[i]);
        }
        // Energy is clamped to [0, 2] and halved, so tension lies in [0, 1]. Without a usable
        // envelope every step is 1.0 and gives 0.5.
        out.add (v * 0.5);
    }
    // An empty range (to <= from) still yields one neutral value.
    if (out.isEmpty())
        out.add (0.5);
    return joinNumbers (out, 3);
}

// Needs a non-empty phrase. The segment's offset is the first note's start, and its length runs to
// the last note's end.
juce::var makeChunk (const juce::var& scoreContent, const juce::Array<Note>& phrase, const ConvertRequest& request,
                     int layer)
{
    const double offset = phrase.getFirst().start;
    const double end = phrase.getLast().end;

    juce::StringArray noteSeq, noteSlur, phSeq, phNum;
    juce::Array<double> noteDur;
    // The phoneme sequence is bracketed by "SP" entries, each counted as one in ph_num, so ph_num
    // has two more entries than note_seq.
    phSeq.add ("SP");
    phNum.add ("1");
    for (int i = 0; i < phrase.size(); ++i)
    {
        const auto& n = phrase.getReference (i);
        // Each note lasts until the next one starts, so that small gaps within a phrase are
        // held over and the durations add up to the phrase's length.
        const double until = i + 1 < phrase.size() ? phrase.getReference (i + 1).start : n.end;
        // Example: notes 0–0.5 and 0.55–1.0 get durations 0.55 and 0.45, summing to the phrase's
        // 1.0. Of two notes sharing a start, the earlier one gets 0.
        noteDur.add (juce::jmax (0.0, until - n.start));
        noteSeq.add (n.midi >= 0 ? noteNameFromMidi (n.midi) : juce::String ("rest"));
        noteSlur.add (n.slur ? "1" : "0");
        phSeq.addArray (n.phones);
        phNum.add (juce::String (n.phones.size()));
    }
    phSeq.add ("SP");
    phNum.add ("1");

    // Language precedence: the request's, then the phrase's first note's, then "en".
    juce::String language = request.language;
    if (language.isEmpty())
        language = phrase.getFirst().language;
    if (language.isEmpty())
        language = "en";

    double tensionStep = 0.05;
    const auto tension = tensionFor (scoreContent, offset, end, tensionStep);

    auto* segment = new juce::DynamicObject();
    segment->setProperty ("offset", offset);
    segment->setProperty ("pst", -kLeadSeconds);
    segment->setProperty ("ph_seq", phSeq.joinIntoString (" "));
    segment->setProperty ("ph_num", phNum.joinIntoString (" "));
    segment->setProperty ("note_seq", noteSeq.joinIntoString (" "));
    segment->setProperty ("note_dur", joinNumbers (noteDur, 6));
    segment->setProperty ("note_slur", noteSlur.joinIntoString (" "));
    segment->setProperty ("f0_timestep", 0.005);
    segment->setProperty ("input_type", "phoneme");
    segment->setProperty ("language", language);
    segment->setProperty ("tension", tension);
    segment->setProperty ("tension_timestep", tensionStep);
    segment->setProperty ("acoustic_steps", request.acousticSteps);
    segment->setProperty ("pitch_steps", request.pitchSteps);
    segment->setProperty ("expressiveness", request.expressiveness);

    // Chorus layers sing the same phrase as distinct voices, softer and spread across the field.
    auto* speaker = new juce::DynamicObject();
    speaker->setProperty ("speaker_id", layer == 0 ? request.speakerId : request.speakerId + "#chorus" + juce::String (layer));
    speaker->setProperty ("volume", layer == 0 ? 1.0 : 0.6);
    // Layer 0 is centred, and later layers pair up on opposite sides with widening spread. Layer 1
    // sits at -0.3, 2 at +0.3, 3 at -0.45 and 4 at +0.45, reaching the 0.9 cap from layers 9 and
    // 10 on.
    const double spread = layer == 0 ? 0.0 : juce::jmin (0.9, 0.3 + 0.15 * ((layer - 1) / 2));
    speaker->setProperty ("pan", layer % 2 == 1 ? -spread : spread);

    auto* chunk = new juce::DynamicObject();
    // render_idx is the layer number, shared by every phrase of that layer.
    chunk->setProperty ("render_idx", layer);
    chunk->setProperty ("segment", juce::var (segment));
    chunk->setProperty ("speaker", juce::var (speaker));
    return juce::var (chunk);
}
} // namespace

// Each letter has a base semitone; each '#' adds one and each lowercase 'b' subtracts one. The
// octave text must be one to three characters of digits and minus signs. "F#3" gives (3 + 1) * 12
// + 6 = 54, "Bb5" gives 6 * 12 + 10 = 82, and "C-1" gives 0. Results outside [0, 127] give -1.
int midiFromNoteName (const juce::String& text)
{
    const auto name = text.trim();
    if (name.isEmpty() || name.equalsIgnoreCase ("rest"))
        return -1;

    static const int base[] = { 9, 11, 0, 2, 4, 5, 7 }; // A B C D E F G
    const auto letter = juce::CharacterFunctions::toUpperCase (name[0]);
    if (letter < 'A' || letter > 'G')
        return -1;

    int semitone = base[letter - 'A'];
    int i = 1;
    for (; i < name.length() && (name[i] == '#' || name[i] == 'b'); ++i)
        semitone += name[i] == '#' ? 1 : -1;

    const auto octaveText = name.substring (i);
    if (octaveText.isEmpty() || ! octaveText.containsOnly ("-0123456789") || octaveText.length() > 3)
        return -1;
    const int midi = (octaveText.getIntValue() + 1) * 12 + semitone;
    return midi >= 0 && midi <= 127 ? midi : -1;
}

// Numbers outside [0, 127] give "rest". Otherwise the result is a sharp name plus octave: 61 gives
// "C#4" and 0 gives "C-1", which midiFromNoteName reads back to the same number.
juce::String noteNameFromMidi (int midi)
{
    if (midi < 0 || midi > 127)
        return "rest";
    return juce::String (kNoteNames[midi % 12]) + juce::String (midi / 12 - 1);
}

bool chunkScoreContent (const juce::var& scoreContent, const ConvertRequest& request,
                        juce::Array<juce::var>& chunks, juce::String& error)
{
    // Chunks are cleared first, so a failure leaves none. A valid document with no usable notes
    // succeeds with no chunks.
    chunks.clear();
    const auto* noteArray = scoreContent["notes"].getArray();
    if (scoreContent.getDynamicObject() == nullptr || noteArray == nullptr)
    {
        error = "score content needs a \"notes\" array";
        return false;
    }

    juce::Array<Note> notes;
    for (const auto& v : *noteArray)
    {
        // Entries that are not objects are skipped. So are notes with non-finite, reversed,
        // zero-length, negative or over-24-hour times.
        if (v.getDynamicObject() == nullptr)
            continue;
        Note n;
        n.start = (double) v["start_time"];
        n.end = (double) v["end_time"];
        if (! std::isfinite (n.start) || ! std::isfinite (n.end) || n.end <= n.start || n.start < 0.0
            || n.end > 24.0 * 3600.0)
            continue; // nothing to sing
        n.midi = midiFromPitch (v["pitch"]);
        n.slur = v["type"].toString() == "slur";
        n.phones = phonesOf (v, n.slur);
        n.language = v["language"].toString();
        notes.add (n);
    }

    // The stable sort keeps notes with equal starts in input order, which decides which of them
    // the overlap trimming below cuts.
    std::stable_sort (notes.begin(), notes.end(), [] (const Note& a, const Note& b) { return a.start < b.start; });

    juce::Array<juce::Array<Note>> phrases;
    for (const auto& n : notes)
    {
        // Overlapping notes are cut back, the way a monophonic singer would sing them.
        if (! phrases.isEmpty())
        {
            auto& last = phrases.getReference (phrases.size() - 1);
            auto& prev = last.getReference (last.size() - 1);
            // prev's end moves back to n's start, but never to less than 0.01 s after prev's own
            // start.
            if (n.start < prev.end)
                prev.end = juce::jmax (prev.start + 0.01, n.start);
            // The gap is measured after trimming. prev ending at 1.0 with n at 1.05 joins (gap
            // 0.05); n at 1.2 starts a new phrase (gap 0.2). Overlapping notes always join.
            if (n.start - prev.end < kPhraseGapSeconds)
            {
                last.add (n);
                continue;
            }
        }
        phrases.add ({ n });
    }

    // The main voice plus request.voiceCount clamped to [0, kMaxVoiceCount]. Chunks are ordered
    // layer by layer, and each layer lists every phrase in time order.
    const int layers = 1 + juce::jlimit (0, kMaxVoiceCount, request.voiceCount);
    for (int layer = 0; layer < layers; ++layer)
        for (const auto& phrase : phrases)
            chunks.add (makeChunk (scoreContent, phrase, request, layer));
    return true;
}
} // namespace sorvel::standin
