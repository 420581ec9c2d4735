// Score content conversion: guards, note copy, lyric language and the 50 ms energy envelope
// from marks, hairpins or velocities, plus one whole-output golden file.
#include "interchange/ScoreConversion.h"
#include "interchange/SorvelDataTransfer.h"
#include "tests/support/TempHome.h"
#include "tests/support/CapturingLogger.h"
#include <clocale>
#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <random>

namespace
{
// Holds the single energy envelope entry of a converted document. present stays false when
// piece_params has no energy object, so a test can tell "no envelope" apart from an empty one.
struct Envelope
{
    // The envelope's "source" text; the cases below expect either "velocity" or "markings".
    juce::String source;
    // One value per 50 ms step counted from time 0, so value i belongs to t = i * 0.05.
    std::vector<double> values;
    bool present = false;
};

// Converts a track and parses the result. The EXPECT flags an empty conversion, which would
// otherwise parse to a void var and let every later lookup quietly read void.
juce::var convertToVar (const juce::String& track)
{
    const auto text = SorvelDataTransfer::jsonToSorvel (track);
    EXPECT_TRUE (text.isNotEmpty());
    return juce::JSON::parse (text);
}

// Reads piece_params.energy and checks its fixed shape along the way: exactly one envelope entry,
// with a double start_time of 0.0 and a hop_time of 0.05 s. Values are copied only when "values"
// is an array.
Envelope envelopeOfDocument (const juce::var& doc)
{
    Envelope env;
    const auto energy = doc["piece_params"]["energy"];
    if (! energy.isObject())
        return env;
    env.present = true;
    env.source = energy["source"].toString();
    // Indexing past the end of a var array yields void, so taking entry 0 before the size check
    // cannot fail.
    const auto entry = energy["envelope"][0];
    EXPECT_EQ (energy["envelope"].size(), 1);
    EXPECT_TRUE (entry["start_time"].isDouble());
    EXPECT_EQ ((double) entry["start_time"], 0.0);
    EXPECT_EQ ((double) entry["hop_time"], 0.05);
    if (auto* values = entry["values"].getArray())
        for (auto& v : *values)
            env.values.push_back ((double) v);
    return env;
}

Envelope envelopeOf (const juce::String& track)
{
    return envelopeOfDocument (convertToVar (track));
}

// Returns property names in insertion order, which is what lets the tests check key order. A var
// that is not an object gives an empty list.
juce::StringArray keysOf (const juce::var& v)
{
    juce::StringArray keys;
    if (auto* obj = v.getDynamicObject())
        for (auto& p : obj->getProperties())
            keys.add (p.name.toString());
    return keys;
}

// Linear interpolation, where x = 0 gives a and x = 1 gives b. The expected-curve lambdas below
// build every ramp from it.
double lerp (double a, double b, double x) { return a + (b - a) * x; }
} // namespace

// Each input is blank, not JSON, not an object, or has a "notes" member that is not an array. All
// of them must give an empty string rather than an empty document.
TEST (ScoreConversion, EmptyResults)
{
    for (auto input : { "", "   ", "not json", "[1, 2]", "[{\"notes\": []}]", "{}", "{\"notes\": {}}", "{\"notes\": \"a\"}", "{\"notes\": null}", "42" })
        EXPECT_EQ (SorvelDataTransfer::jsonToSorvel (input), "") << input;
}

TEST (ScoreConversion, DocumentWithoutEnvelope)
{
    // An empty notes array still makes a document. It gets version 1.1 and no piece_params,
    // written on one line with up to 15 decimal places as juce::JSON::toString writes it with
    // these arguments.
    const juce::String noNotes = SorvelDataTransfer::jsonToSorvel ("{\"notes\": []}");
    EXPECT_EQ (noNotes, juce::JSON::toString (juce::JSON::parse ("{\"notes\": [], \"version\": \"1.1\"}"), false, 15));
    EXPECT_EQ (keysOf (juce::JSON::parse (noNotes)), juce::StringArray ({ "notes", "version" }));

    // These inputs are a note with no times, notes with a zero or negative end, and entries that
    // are not objects next to a lone dynamic event. None yields an envelope, so only notes and
    // version remain.
    for (auto input : {
             "{\"notes\": [{\"pitch\": 60, \"velocity\": 90}]}",
             "{\"notes\": [{\"start_time\": 0, \"end_time\": 0}, {\"end_time\": -3}]}",
             "{\"notes\": [1, \"a\", null, [2]], \"events\": [{\"type\": \"dynamic\", \"value\": \"f\"}]}",
         })
    {
        const auto doc = convertToVar (input);
        EXPECT_EQ (keysOf (doc), juce::StringArray ({ "notes", "version" })) << input;
        EXPECT_EQ (doc["version"].toString(), "1.1");
    }
    // Entries that are not objects are dropped from the copied notes, not kept as placeholders.
    EXPECT_EQ (convertToVar ("{\"notes\": [1, \"a\", null]}")["notes"].size(), 0);
}

TEST (ScoreConversion, NotesAreCopiedWithDefaultsInKeyOrder)
{
    // Five entries go in, and the bare 7 is dropped, so four notes come out. Input fields outside
    // the fixed key list, such as "velocity" and "extra", are not copied.
    const auto doc = convertToVar (R"({"lyrics_language": "it", "notes": [
        {"start_time": 0.5, "end_time": 1, "pitch": 60, "lyric": "la", "syllabic": "begin", "phonemes": ["l", "a"], "velocity": 90, "extra": 1},
        {"start_time": "1", "end_time": 2, "pitch": "C4"},
        7,
        {"end_time": 3, "lyric": "   ", "syllabic": null, "phonemes": "l a"},
        {"end_time": 4, "lyric": 5, "phonemes": []}
    ]})");
    const auto notes = doc["notes"];
    ASSERT_EQ (notes.size(), 4);
    // Every copied note gets exactly these eight keys in this order, whether or not its input had
    // them.
    const juce::StringArray order { "start_time", "end_time", "pitch", "lyric", "syllabic", "type", "phone", "language" };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (keysOf (notes[i]), order) << i;

    EXPECT_EQ ((double) notes[0]["start_time"], 0.5);
    EXPECT_EQ ((int) notes[0]["pitch"], 60);
    EXPECT_EQ (notes[0]["lyric"].toString(), "la");
    EXPECT_EQ (notes[0]["syllabic"].toString(), "begin");
    // A note with a non-blank lyric is typed "general". Its phonemes array is copied as "phone",
    // and its language comes from the track's lyrics_language.
    EXPECT_EQ (notes[0]["type"].toString(), "general");
    EXPECT_EQ (juce::JSON::toString (notes[0]["phone"], true), "[\"l\", \"a\"]");
    EXPECT_EQ (notes[0]["language"].toString(), "it");

    // Values keep their JSON type. The string "1" stays a string, and "C4" is not turned into a
    // number.
    EXPECT_TRUE (notes[1]["start_time"].isString());
    EXPECT_EQ (notes[1]["pitch"].toString(), "C4");
    // With no lyric, the note is typed "slur", its syllabic defaults to "single", and phone is an
    // empty array.
    EXPECT_TRUE (notes[1]["lyric"].isVoid());
    EXPECT_EQ (notes[1]["syllabic"].toString(), "single");
    EXPECT_EQ (notes[1]["type"].toString(), "slur");
    EXPECT_EQ (notes[1]["phone"].size(), 0);
    EXPECT_TRUE (notes[1]["phone"].isArray());

    // This is the input's fourth entry, because the 7 was dropped. A missing start_time stays
    // void. A lyric of spaces is copied but counts as blank, so the type is slur. An explicit null
    // syllabic stays null instead of taking the default. A phonemes string still yields an array.
    EXPECT_TRUE (notes[2]["start_time"].isVoid());
    EXPECT_EQ (notes[2]["lyric"].toString(), "   ");
    EXPECT_TRUE (notes[2]["syllabic"].isVoid());
    EXPECT_EQ (notes[2]["type"].toString(), "slur");
    EXPECT_TRUE (notes[2]["phone"].isArray());

    // A lyric that is a number still makes the note "general". Since end times exist, the document
    // also gains piece_params after notes and version.
    EXPECT_EQ (notes[3]["type"].toString(), "general");
    EXPECT_EQ (keysOf (doc), juce::StringArray ({ "notes", "version", "piece_params" }));
}

TEST (ScoreConversion, LyricLanguage)
{
    struct Case
    {
        const char* property; // the "lyrics_language" member, or nullptr for none
        const char* expected;
    };
    // As traced by these cases, a known code or name maps to its two-letter code whatever its case
    // or suffix ("EN-us" gives en, "ko_KR" gives ko, "Latin" gives la). Unknown text, empty text,
    // null and a missing member all fall back to en. A bare number comes through as its text.
    const Case cases[] = {
        { "\"EN-us\"", "en" }, { "\"Japanese\"", "ja" }, { "\"de-DE\"", "de" }, { "\"pt\"", "pt" },
        { "\"x\"", "en" },     { nullptr, "en" },        { "\"\"", "en" },      { "null", "en" },
        { "\"zh-Hans\"", "zh" }, { "\"Latin\"", "la" },  { "\"ESP\"", "es" },   { "\"French\"", "fr" },
        { "\"JA\"", "ja" },    { "12", "12" },           { "\"enx\"", "en" },   { "\"ko_KR\"", "ko" },
    };
    for (const auto& c : cases)
    {
        // The first note has a lyric and the second has none, yet both must carry the language.
        // The language is therefore set per track, not per lyric.
        juce::String track = "{\"notes\": [{\"end_time\": 1, \"lyric\": \"a\"}, {\"end_time\": 2}]";
        if (c.property != nullptr)
            track << ", \"lyrics_language\": " << c.property;
        track << "}";
        const auto notes = convertToVar (track)["notes"];
        EXPECT_EQ (notes[0]["language"].toString(), c.expected) << track;
        EXPECT_EQ (notes[1]["language"].toString(), c.expected) << track;
    }
}

TEST (ScoreConversion, EnvelopeTable)
{
    // Velocity 64 scaled by 2/127, about 1.0079. Velocity 127 maps to exactly 2.0, the top of the
    // range.
    const double v64 = 64 * 2.0 / 127.0;
    struct Case
    {
        // When a hairpin is followed by a mark that is not louder, the level returns within 0.25
        // s: in p cresc p it goes from 1.1 back to 0.9 by 2.25 s. A louder next mark becomes the
        // cresc target (p to ff gives 0.9 to 1.75). A dim before a louder mark drops one rung and
        // holds until that mark. A wedge with no direction ramps to the next mark, or stays flat
        // when there is none.
        const char* what;
        // Without a mark, hairpins start from mf (1.45) and move one rung: cresc ends at f (1.6)
        // and dim ends at mp (1.1). Longer ones first move the other way, in these cases for 0.15
        // of the wedge and at most one second (6 s gives 0.9 s, 4 s gives 0.6 s, 10 s gives 1 s).
        // The 6 s cresc dips to 1.275, the 10 s dim swells to 1.6, and after ff the swell stays at
        // 1.75.
        const char* track;
        // The source stays "velocity" when no mark or hairpin is usable. The last two cases show
        // what is ignored: "sfz", the type "Wedge", a zero-length wedge, a tempo event, a type
        // with a trailing space, entries that are not objects, and an events member that is not an
        // array.
        const char* source;
        // Steps from 0 through the last end time inclusive, ceil(end / 0.05) + 1. For example, an
        // end of 2 s gives 41 and an end of 0.12 s gives 4.
        size_t count;
        // The expected value at time t, compared against each sample taken at t = i * 0.05.
        std::function<double (double)> expected;
    };
    // Velocities are clamped to 0..127, scaled by 2/127, placed at note start times, ramped
    // linearly between and held outside. In the second case, 63.5 at 0.5 s gives 1.0, 300 at 1 s
    // clamps to 2.0, and -5 at 2 s clamps to 0. With no usable velocity, the curve is flat at
    // 1.378. A lone mark, trimmed and in any case, sets the level for the whole span, even before
    // its time: P at 2 s gives 0.9 from 0.
    const Case cases[] = {
        { "velocity ramp", R"({"notes": [{"start_time": 0, "end_time": 1, "velocity": 64}, {"start_time": 1, "end_time": 2, "velocity": 127}]})",
          "velocity", 41, [=] (double t) { return t >= 1 ? 2.0 : lerp (v64, 2.0, t); } },
        { "velocities out of order, clamped, non-numeric ignored",
          R"({"notes": [{"start_time": 2, "end_time": 3, "velocity": -5}, {"start_time": 1, "end_time": 2, "velocity": 300},
                        {"start_time": 0.5, "end_time": 1, "velocity": 63.5}, {"start_time": 0, "end_time": 1, "velocity": "99"},
                        {"start_time": 0, "velocity": true}, {"start_time": 0, "velocity": 9999999999}]})",
          "velocity", 61, [] (double t) { return t <= 0.5 ? 1.0 : t <= 1 ? lerp (1.0, 2.0, (t - 0.5) / 0.5) : t <= 2 ? lerp (2.0, 0.0, t - 1) : 0.0; } },
        { "no velocities", R"({"notes": [{"end_time": 0.12, "velocity": "loud"}]})", "velocity", 4, [] (double) { return 1.378; } },
        { "single P mark", R"({"notes": [{"end_time": 4, "velocity": 127}], "events": [{"type": "dynamic", "value": "P", "start_time": 2}]})",
          "markings", 81, [] (double) { return 0.9; } },
        { "text event mark, trimmed", R"({"notes": [{"end_time": 2, "velocity": 10}], "events": [{"type": "text", "value": " ff ", "start_time": 1, "end_time": 0}]})",
          "markings", 41, [] (double) { return 1.75; } },
        { "cresc 0-1 s", R"({"notes": [{"end_time": 3}], "events": [{"type": "wedge", "value": "crescendo", "start_time": 0, "end_time": 1}]})",
          "markings", 61, [] (double t) { return t <= 1 ? lerp (1.45, 1.6, t) : 1.6; } },
        { "cresc 0-6 s: 0.9 s dip", R"({"notes": [{"end_time": 8}], "events": [{"type": "wedge", "value": "Cresc.", "start_time": 0, "end_time": 6}]})",
          "markings", 161, [] (double t) { return t <= 0.9 ? lerp (1.45, 1.275, t / 0.9) : t <= 6 ? lerp (1.275, 1.6, (t - 0.9) / 5.1) : 1.6; } },
        { "dim 0-6 s after ff: swell capped at 1.75",
          R"({"notes": [{"end_time": 7}], "events": [{"type": "dynamic", "value": "ff", "start_time": 0}, {"type": "wedge", "value": "dim.", "start_time": 0, "end_time": 6}]})",
          "markings", 141, [] (double t) { return t <= 0.9 ? 1.75 : t <= 6 ? lerp (1.75, 1.6, (t - 0.9) / 5.1) : 1.6; } },
        { "dim 0-10 s from mf: full swell, one second",
          R"({"notes": [{"end_time": 11}], "events": [{"type": "wedge", "value": "diminuendo", "start_time": 0, "end_time": 10}]})",
          "markings", 221, [] (double t) { return t <= 1 ? lerp (1.45, 1.6, t) : t <= 10 ? lerp (1.6, 1.1, (t - 1) / 9) : 1.1; } },
        { "cresc between two p marks turns back",
          R"({"notes": [{"end_time": 4}], "events": [{"type": "dynamic", "value": "p", "start_time": 0}, {"type": "wedge", "value": "cresc", "start_time": 1, "end_time": 2},
                                                     {"type": "dynamic", "value": "p", "start_time": 3}]})",
          "markings", 81, [] (double t) { return t < 1 ? 0.9 : t <= 2 ? lerp (0.9, 1.1, t - 1) : t <= 2.25 ? lerp (1.1, 0.9, (t - 2) / 0.25) : 0.9; } },
        { "dim between two f marks turns back",
          R"({"notes": [{"end_time": 4}], "events": [{"type": "dynamic", "value": "f", "start_time": 0}, {"type": "wedge", "value": "decrescendo", "start_time": 1, "end_time": 2},
                                                     {"type": "dynamic", "value": "f", "start_time": 3}]})",
          "markings", 81, [] (double t) { return t < 1 ? 1.6 : t <= 2 ? lerp (1.6, 1.45, t - 1) : t <= 2.25 ? lerp (1.45, 1.6, (t - 2) / 0.25) : 1.6; } },
        { "dim before a louder mark: one rung below base",
          R"({"notes": [{"end_time": 4}], "events": [{"type": "dynamic", "value": "mf", "start_time": 0}, {"type": "wedge", "value": "dim", "start_time": 1, "end_time": 2},
                                                     {"type": "dynamic", "value": "f", "start_time": 3}]})",
          "markings", 81, [] (double t) { return t < 1 ? 1.45 : t <= 2 ? lerp (1.45, 1.1, t - 1) : t < 3 ? 1.1 : 1.6; } },
        { "cresc toward a louder mark takes its level",
          R"({"notes": [{"end_time": 4}], "events": [{"type": "dynamic", "value": "p", "start_time": 0}, {"type": "wedge", "value": "cresc", "start_time": 1, "end_time": 2},
                                                     {"type": "dynamic", "value": "ff", "start_time": 3}]})",
          "markings", 81, [] (double t) { return t < 1 ? 0.9 : t <= 2 ? lerp (0.9, 1.75, t - 1) : 1.75; } },
        { "direction-less wedge, no mark", R"({"notes": [{"end_time": 1, "velocity": 20}], "events": [{"type": "wedge", "value": "hairpin", "start_time": 0, "end_time": 2}]})",
          "markings", 21, [] (double) { return 1.45; } },
        { "direction-less wedge runs to the next mark",
          R"({"notes": [{"end_time": 4}], "events": [{"type": "dynamic", "value": "p", "start_time": 0}, {"type": "wedge", "value": "line", "start_time": 1, "end_time": 2},
                                                     {"type": "dynamic", "value": "f", "start_time": 3}]})",
          "markings", 81, [] (double t) { return t < 1 ? 0.9 : t <= 2 ? lerp (0.9, 1.6, t - 1) : 1.6; } },
        { "second hairpin starts from the first one's mark",
          R"({"notes": [{"end_time": 3}], "events": [{"type": "wedge", "value": "cresc", "start_time": 1, "end_time": 2}, {"type": "wedge", "value": "cresc", "start_time": 0, "end_time": 1}]})",
          "markings", 61, [] (double t) { return t <= 1 ? lerp (1.45, 1.6, t) : t <= 2 ? lerp (1.6, 1.75, t - 1) : 1.75; } },
        { "overlapping hairpins: the first ramp in list order wins",
          R"({"notes": [{"end_time": 5}], "events": [{"type": "wedge", "value": "dim", "start_time": 1, "end_time": 2}, {"type": "wedge", "value": "cresc", "start_time": 0, "end_time": 4}]})",
          "markings", 101, [] (double t) { return t <= 0.6 ? lerp (1.45, 1.3625, t / 0.6) : t <= 4 ? lerp (1.3625, 1.6, (t - 0.6) / 3.4) : 1.6; } },
        { "ignored events leave the velocities",
          R"({"notes": [{"end_time": 1, "velocity": 127}], "events": [{"type": "dynamic", "value": "sfz", "start_time": 0}, {"type": "Wedge", "value": "cresc", "start_time": 0, "end_time": 1},
                                                                    {"type": "wedge", "value": "cresc", "start_time": 1, "end_time": 1}, {"type": "tempo", "value": "p"}, {"type": "dynamic ", "value": "p"},
                                                                    5, "p", {"value": "f"}]})",
          "velocity", 21, [] (double) { return 2.0; } },
        { "events not an array", R"({"notes": [{"end_time": 1, "velocity": 127}], "events": {"type": "dynamic", "value": "p"}})",
          "velocity", 21, [] (double) { return 2.0; } },
    };

    // In the hairpin cases, two hairpins chain in time order rather than list order: the cresc
    // listed first starts from the 1.6 reached by the one listed second. Where two overlap, the
    // curve follows the 0-4 s cresc throughout.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto env = envelopeOf (c.track);
        // ASSERT on presence and count stops a case before it indexes values that are not there.
        ASSERT_TRUE (env.present);
        EXPECT_EQ (env.source, c.source);
        ASSERT_EQ (env.values.size(), c.count);
        for (size_t i = 0; i < env.values.size(); ++i)
        {
            // Each time is rebuilt from the index rather than summed step by step, so rounding
            // does not build up across 200 steps.
            const double t = (double) i * 0.05;
            EXPECT_NEAR (env.values[i], c.expected (t), 1e-9) << "t = " << t;
        }
    }
}

TEST (ScoreConversion, OutsideTextAndNumbersFollowOneRule)
{
    // -2147483648 is a 32-bit velocity (JUCE keeps it as int64): it clamps to 0 as -1 does.
    const auto withVelocity = [] (const char* v) {
        // Two notes: velocity 100 at 0 s, then the given value at 1 s. Comparing whole envelopes
        // shows how the second value was taken.
        return envelopeOf (juce::String (R"({"notes": [{"start_time": 0, "end_time": 1, "velocity": 100},)")
                           + R"({"start_time": 1, "end_time": 2, "velocity": )" + v + "}]}").values;
    };
    EXPECT_EQ (withVelocity ("-2147483648"), withVelocity ("-1"));
    // A null velocity is ignored rather than read as 0, so its curve differs from the clamped one.
    EXPECT_NE (withVelocity ("-2147483648"), withVelocity ("null"));

    // Trimming and lower-casing are ASCII-only whatever locale the host set: an em space is
    // a lyric, and keywords with ASCII padding and capitals still match.
    const auto* before = std::setlocale (LC_ALL, nullptr);
    // setlocale returns storage that the next call may overwrite, so the name is copied before
    // switching.
    const std::string saved = before != nullptr ? before : "C";
    // Under a UTF-8 locale, locale-aware trimming or case mapping could treat non-ASCII characters
    // differently from the ASCII-only rule.
    std::setlocale (LC_ALL, "C.UTF-8");
    const auto doc = convertToVar (juce::String (juce::CharPointer_UTF8 (
        R"({"lyrics_language": "\u0130T", "notes": [{"end_time": 1, "lyric": "\u2003"}, {"end_time": 2, "lyric": " \n\t"}],)"
        R"( "events": [{"type": "dynamic", "value": " FF\n", "start_time": 0}]})")));
    // Restored right after the conversion, so that later tests run under the locale they started
    // with.
    std::setlocale (LC_ALL, saved.c_str());
    // The first lyric is a non-ASCII space and so is not blank (general). The second is ASCII
    // whitespace only (slur).
    EXPECT_EQ (doc["notes"][0]["type"].toString(), "general");
    EXPECT_EQ (doc["notes"][1]["type"].toString(), "slur");
    // Only the ASCII letter is lowered; the non-ASCII first character passes through unchanged.
    EXPECT_EQ (doc["notes"][0]["language"].toString(), juce::String (juce::CharPointer_UTF8 ("\xc4\xb0t")));
    // The padded upper-case mark still matches ff, so an envelope exists.
    EXPECT_TRUE (envelopeOfDocument (doc).present);
}

TEST (ScoreConversion, DeepTrackJsonIsRefused)
{
    sorvel::test::CapturingLogger log;
    // 50000 opening brackets and no closing ones. The conversion must come back empty, and the
    // logged line gives the depth limit as 256.
    const auto deep = "{\"notes\": " + juce::String::repeatedString ("[", 50000);
    EXPECT_EQ (SorvelDataTransfer::jsonToSorvel (deep), "");
    EXPECT_TRUE (log.anyContains ("[Interchange] Track JSON not converted: JSON nested deeper than 256"));
}

TEST (ScoreConversion, VelocityRampStartsAtTheExactRatio)
{
    const auto env = envelopeOf (R"({"notes": [{"start_time": 0, "end_time": 1, "velocity": 64}, {"start_time": 1, "end_time": 2, "velocity": 127}]})");
    // 2 s of notes give 2 / 0.05 + 1 = 41 values.
    ASSERT_EQ (env.values.size(), 41u);
    // Written with at most 15 decimals.
    EXPECT_NEAR (env.values.front(), 64 * 2.0 / 127.0, 1e-15);
    // The ramp starts moving at the first step, not after a hold.
    EXPECT_NE (env.values.front(), env.values[1]);
    // Step 20 is t = 1 s, where the velocity-127 note starts, so from there the value is exactly
    // 2.0.
    EXPECT_EQ (env.values[20], 2.0);
    EXPECT_EQ (env.values.back(), 2.0);
}

TEST (ScoreConversion, UnboundedAndNonFiniteInputsGiveAWellFormedEnvelope)
{
    // A stray end time far beyond any score holds the envelope open ten minutes past its note's
    // start; a stray start time far beyond any score is held to six hours of envelope.
    const auto far = envelopeOf (R"({"notes": [{"start_time": 0, "end_time": 1e9}]})");
    // The end is held to 600 s after the start at 0, so 600 / 0.05 + 1 = 12001 values. With no
    // velocity, the level is the 1.378 default.
    ASSERT_EQ (far.values.size(), 12001u);
    EXPECT_EQ (far.values.back(), 1.378);
    // The second note lies beyond the first note's 600 s hold, and its end sets the length: 703 /
    // 0.05 + 1 = 14061. Its velocity 0 makes the last value 0.
    const auto farPairs = envelopeOf (R"({"notes": [{"start_time": 0, "end_time": 1e9, "velocity": 127}, {"start_time": 700, "end_time": 703, "velocity": 0}]})");
    ASSERT_EQ (farPairs.values.size(), 14061u); // up to the second note's end
    EXPECT_EQ (farPairs.values.back(), 0.0);
    // A start at 1e9 s would need 2e10 steps; the six-hour cap bounds the length instead.
    const auto late = envelopeOf (R"({"notes": [{"start_time": 1e9, "end_time": 1000000001}]})");
    // kMaxEnvelopeSeconds divided by the 0.05 s hop, rounded up, plus the sample at 0. Pinning it
    // to 432001 fixes the cap at 21600 s.
    const auto cap = (size_t) std::ceil (SorvelDataTransfer::kMaxEnvelopeSeconds / 0.05) + 1;
    EXPECT_EQ (cap, 432001u);
    ASSERT_EQ (late.values.size(), cap);

    struct Case
    {
        const char* what;
        const char* track;
        size_t count; // 0: no envelope
    };
    // An infinite end alone leaves no usable note, so no envelope is written. In the other cases,
    // non-finite or huge times and velocities are dropped or clamped, and the length comes from a
    // finite end (1 s gives 21, 2 s gives 41).
    const Case cases[] = {
        { "infinite end only", R"({"notes": [{"start_time": 0, "end_time": 1e999}]})", 0 },
        { "infinite start", R"({"notes": [{"start_time": -1e999, "end_time": 1, "velocity": 127}, {"start_time": 0.5, "end_time": 1, "velocity": 0}]})", 21 },
        { "infinite velocity", R"({"notes": [{"start_time": 0, "end_time": 1, "velocity": 1e999}]})", 21 },
        { "text numbers that are not finite", R"({"notes": [{"start_time": "nan", "end_time": 1, "velocity": 100}],
                                                  "events": [{"type": "dynamic", "value": "p", "start_time": "nan"}, {"type": "wedge", "value": "cresc", "start_time": "-inf", "end_time": "inf"},
                                                             {"type": "wedge", "value": "dim", "start_time": 0.2, "end_time": 1e300}]})", 21 },
        { "huge wedge times", R"({"notes": [{"end_time": 2}], "events": [{"type": "wedge", "value": "cresc", "start_time": -1e308, "end_time": 1e308},
                                                                      {"type": "wedge", "value": "dim", "start_time": 1, "end_time": 1e20}]})", 41 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The raw text is kept so the written numbers can be inspected as tokens, which parsing
        // would hide.
        const auto text = SorvelDataTransfer::jsonToSorvel (c.track);
        const auto env = envelopeOf (c.track);
        // An envelope is present exactly when a nonzero count is expected.
        EXPECT_EQ (env.present, c.count > 0);
        EXPECT_EQ (env.values.size(), c.count);
        // Every value must be finite and within 0..2, the range that velocity scaling produces.
        for (double v : env.values)
        {
            EXPECT_TRUE (std::isfinite (v));
            EXPECT_GE (v, 0.0);
            EXPECT_LE (v, 2.0);
        }
        // Only the text from the first "values" key onward is searched, so tokens elsewhere in the
        // document do not count.
        const auto values = text.fromFirstOccurrenceOf ("\"values\"", false, false);
        EXPECT_FALSE (values.contains ("null") || values.containsIgnoreCase ("nan") || values.containsIgnoreCase ("inf"));
    }
}

TEST (ScoreConversion, DynamicLadder)
{
    using sorvel::conversion::ladderStep;
    using sorvel::conversion::nearestRung;
    // Ten rungs, with mf at index 5.
    EXPECT_EQ (std::size (SorvelDataTransfer::kDynamicLadder), 10u);
    EXPECT_STREQ (SorvelDataTransfer::kDynamicLadder[5].mark, "mf");
    // 1.45 is mf exactly; 0 and 5 clamp to the first and last rungs; 1.0 goes to rung 3; 1.52
    // still goes to mf.
    EXPECT_EQ (nearestRung (1.45), 5);
    EXPECT_EQ (nearestRung (0.0), 0);
    EXPECT_EQ (nearestRung (5.0), 9);
    EXPECT_EQ (nearestRung (1.0), 3);
    EXPECT_EQ (nearestRung (1.52), 5);
    // Stepping past either end of the ladder returns the input unchanged.
    EXPECT_EQ (ladderStep (1.98, 1), 1.98);
    EXPECT_EQ (ladderStep (0.16, -1), 0.16);
    // One rung up from 1.75 gives 1.9.
    EXPECT_EQ (ladderStep (1.75, 1), 1.9);
    // 1.7 is first snapped to the nearest rung, 1.75, and then stepped one rung down to 1.6.
    EXPECT_EQ (ladderStep (1.7, -1), 1.6); // nearest is ff
}

TEST (ScoreConversion, FastRampLookUpMatchesTheFirstRampInListOrder)
{
    using sorvel::conversion::WedgeRamp;
    // Fixed seeds keep any failure reproducible, and the failure message names the seed and step.
    for (unsigned seed = 1; seed <= 40; ++seed)
    {
        std::mt19937 rng (seed);
        std::uniform_real_distribution<double> start (-1.0, 20.0), length (0.0, 4.0);
        std::vector<WedgeRamp> ramps;
        // Between 0 and 29 ramps, so an empty list, which gives -1 at every step, is covered too.
        const int n = (int) (rng() % 30);
        for (int i = 0; i < n; ++i)
        {
            // Grid-aligned times too, so that ends fall exactly on steps.
            double s = (rng() % 3 == 0) ? (double) (rng() % 200) * 0.05 : start (rng);
            // One ramp in five has zero length and covers only its exact start time.
            double e = (rng() % 5 == 0) ? s : s + length (rng);
            // The reference below looks only at startTime and endTime; the trailing two fields are
            // constant.
            ramps.push_back ({ s, e, 0.0, 1.0 });
        }
        // 450 steps reach 22.45 s. Starts run from -1 to 20 s and ends reach 24 s, so ramps begin
        // before the grid, inside it and run past its end.
        const int steps = 450;
        const auto fast = sorvel::conversion::firstCoveringRamps (ramps, steps, 0.05);
        ASSERT_EQ ((int) fast.size(), steps);
        for (int i = 0; i < steps; ++i)
        {
            const double t = (double) i * 0.05;
            // The reference scans ramps in list order and takes the first whose closed interval
            // [start, end] contains t, or -1 when none does.
            int expected = -1;
            for (int k = 0; k < n && expected < 0; ++k)
                if (ramps[(size_t) k].startTime <= t && t <= ramps[(size_t) k].endTime)
                    expected = k;
            ASSERT_EQ (fast[(size_t) i], expected) << "seed " << seed << " step " << i;
        }
    }
}

TEST (ScoreConversion, GoldenOutputOfARealisticTrack)
{
    const auto input = sorvel::test::fixture ("interchange/golden_track.json");
    const auto golden = sorvel::test::fixture ("interchange/golden_track.expected.json");
    ASSERT_TRUE (input.existsAsFile());
    ASSERT_TRUE (golden.existsAsFile());

    // The input is read through readDawJson, the same way a track file on disk is read.
    const auto text = SorvelDataTransfer::jsonToSorvel (readDawJson (input));
    juce::MemoryBlock expected;
    ASSERT_TRUE (golden.loadFileAsData (expected));
    // A byte-exact comparison, so key order and number formatting are pinned as well.
    EXPECT_EQ (text.toStdString(), expected.toString().toStdString());

    // The values the golden file was checked against, worked out by hand from the track:
    // mp at 0; cresc 2-8 s toward f at 8 with its 0.9 s dip to 1.0; dim 9-10 s from f to mf.
    const auto env = envelopeOfDocument (juce::JSON::parse (text));
    // 211 values means the track runs to 210 * 0.05 = 10.5 s.
    ASSERT_EQ (env.values.size(), 211u);
    EXPECT_EQ (env.source, "markings");
    // Step 49 is 2.45 s, halfway through the 0.9 s dip from 1.1 to 1.0, hence 1.05. Step 58 is 2.9
    // s, the bottom of the dip. Step 100 is 5 s, 2.1 s into the 5.1 s rise from 1.0 to 1.6. Step
    // 190 is 9.5 s, halfway down the dim from 1.6 to 1.45, hence 1.525.
    const std::pair<int, double> checks[] = {
        { 0, 1.1 }, { 39, 1.1 }, { 49, 1.05 }, { 58, 1.0 }, { 100, 1.0 + 0.6 * 2.1 / 5.1 },
        { 160, 1.6 }, { 170, 1.6 }, { 190, 1.525 }, { 200, 1.45 }, { 210, 1.45 },
    };
    for (auto [i, v] : checks)
        EXPECT_NEAR (env.values[(size_t) i], v, 1e-12) << "step " << i;
}
