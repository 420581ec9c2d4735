// Chunk::fromJson: defaults, timeline values, speaker values and the content hash.
#include "render/Chunk.h"
#include <gtest/gtest.h>
#include <cmath>
#include <limits>

namespace
{
// Parses fixture text and records a test failure that shows the text when the result is void, so a
// typo in a fixture reads as a parse error rather than as a wrong default. The var is returned
// either way.
juce::var parse (const juce::String& text)
{
    auto v = juce::JSON::parse (text);
    EXPECT_FALSE (v.isVoid()) << text;
    return v;
}

// The full element used by the hash tests and by variant and without: render_idx 1, a segment
// holding every hashed text plus offset and pst, and a speaker with id, volume and pan.
const char* kBase = R"({"render_idx": 1,
  "segment": {"offset": 2.5, "pst": -0.1, "ph_seq": "SP l a SP", "ph_num": "1 2 1",
              "note_seq": "rest C4 rest", "note_dur": "0.5 1 0.25", "note_slur": "0 0 0",
              "f0_timestep": "0.005", "input_type": "phoneme", "language": "en",
              "tension": "0.5 0.5", "tension_timestep": 3},
  "speaker": {"speaker_id": "alto-1", "volume": 0.8, "pan": 0.25}})";

// kBase with one change applied to a fresh copy.
juce::var variant (const char* where, const char* key, const juce::var& value)
{
    // Parsed again on each call because a var shares its DynamicObject, so editing one shared
    // parse would carry a change from one case into the next.
    auto v = parse (kBase);
    // "element" edits the top-level object itself, as for render_idx. Any other name must be a key
    // of kBase whose value is an object, such as "segment" or "speaker".
    if (juce::String (where) == "element")
        v.getDynamicObject()->setProperty (key, value);
    else
        v[where].getDynamicObject()->setProperty (key, value);
    return v;
}

// Removes one key from a nested object of a fresh kBase, so a case can test an absent key, such as
// a segment with no "tension".
juce::var without (const char* where, const char* key)
{
    auto v = parse (kBase);
    v[where].getDynamicObject()->removeProperty (key);
    return v;
}
} // namespace

// With only render_idx, voiceLevel is renderIdx + 1 (2 gives 3). Times are zero, volume is 1, pan
// is 0, and the hash is empty because segment and speaker are missing.
TEST (ChunkFromJson, OnlyRenderIndexGivesDefaults)
{
    const auto c = Chunk::fromJson (parse (R"({"render_idx": 2})"));
    EXPECT_EQ (c.renderIdx, 2);
    EXPECT_EQ (c.voiceLevel, 3);
    EXPECT_EQ (c.offset, 0.0);
    EXPECT_EQ (c.end, 0.0);
    EXPECT_EQ (c.pst, 0.0);
    EXPECT_EQ (c.volume, 1.0f);
    EXPECT_EQ (c.pan, 0.0f);
    EXPECT_TRUE (c.hash.isEmpty());
}

// No key is read from a value that is not an object, so renderIdx stays 0 and voiceLevel is 1. A
// render_idx inside an array is not looked for. A default var keeps json void.
TEST (ChunkFromJson, NonObjectElementsGiveDefaults)
{
    for (auto text : { "[1, 2]", "7", "\"render_idx\"", "[{\"render_idx\": 3}]" })
    {
        const auto c = Chunk::fromJson (juce::JSON::fromString (text));
        EXPECT_EQ (c.renderIdx, 0) << text;
        EXPECT_EQ (c.voiceLevel, 1) << text;
        EXPECT_TRUE (c.hash.isEmpty()) << text;
    }
    const auto c = Chunk::fromJson ({});
    EXPECT_EQ (c.voiceLevel, 1);
    EXPECT_TRUE (c.json.isVoid());
}

// end is offset plus the sum of the space-separated note_dur pieces: 10 + 0.5 + 0.25 + 0.25 = 11.
// An empty piece adds nothing. A piece takes only its leading number, so "x 0.5 2abc" gives 1 + 0
// + 0.5 + 2 = 3.5. Without note_dur, end equals offset.
TEST (ChunkFromJson, TimelineValues)
{
    // An infinite piece such as 1e400 is dropped, giving 1 + 1 = 2. An infinite offset falls back
    // to 0. Finite but huge values are held at plus or minus kMaxChunkSeconds. Nan and inf pieces
    // add nothing, so end stays at the clamped offset.
    struct Case { const char* segment; double offset, end, pst; };
    const Case cases[] = {
        { R"({"offset": 10, "note_dur": "0.5 0.25 0.25"})", 10.0, 11.0, 0.0 },
        { R"({"offset": 10, "note_dur": "0.5  0.25 0.25"})", 10.0, 11.0, 0.0 },  // empty piece
        { R"({"offset": 1, "note_dur": "x 0.5 2abc"})", 1.0, 3.5, 0.0 },          // leading number only
        { R"({"offset": 4, "pst": -0.12})", 4.0, 4.0, -0.12 },                   // no note_dur
        { R"({"note_dur": "1.5"})", 0.0, 1.5, 0.0 },
        { R"({"offset": "3", "pst": "0.5", "note_dur": "1"})", 3.0, 4.0, 0.5 }, // texts convert
        // Huge and out-of-range values keep every time finite.
        { R"({"offset": 1, "note_dur": "1e400 1"})", 1.0, 2.0, 0.0 },
        // An exponent JUCE's reader once overflowed on: infinite, so dropped like 1e400.
        { R"({"offset": 1, "note_dur": "1e4294967297 1", "pst": "2e-4294967297"})", 1.0, 2.0, 0.0 },
        { R"({"offset": "1e4294967297", "note_dur": "1"})", 0.0, 1.0, 0.0 },
        { R"({"offset": 0, "note_dur": "1e308 1e308 -1e308 -1e308"})", 0.0, 0.0, 0.0 },
        { R"({"offset": 1e308, "note_dur": "1e308"})", sorvel::kMaxChunkSeconds, sorvel::kMaxChunkSeconds, 0.0 },
        { R"({"offset": -1e300, "pst": 1e300, "note_dur": "nan inf"})",
          -sorvel::kMaxChunkSeconds, -sorvel::kMaxChunkSeconds, sorvel::kMaxChunkSeconds },
    };
    for (const auto& k : cases)
    {
        // Each case becomes the "segment" value of an otherwise empty element, so only the
        // timeline fields differ between cases.
        const auto c = Chunk::fromJson (parse (juce::String (R"({"segment": )") + k.segment + "}"));
        EXPECT_TRUE (std::isfinite (c.end)) << k.segment;
        EXPECT_DOUBLE_EQ (c.offset, k.offset) << k.segment;
        EXPECT_DOUBLE_EQ (c.end, k.end) << k.segment;
        EXPECT_DOUBLE_EQ (c.pst, k.pst) << k.segment;
    }
}

// Because voiceLevel is renderIdx + 1, renderIdx is capped at INT_MAX - 1 (top). Numbers truncate,
// so 3.9 gives 3. Text reads its leading integer digits: "1e3" gives 1 and "-7.9" gives -7.
// Anything too large becomes top. 1e400 is infinite and gives 0. -1e300 gives INT_MIN, and adding
// 1 to it stays in range.
TEST (ChunkFromJson, RenderIndexNeverOverflowsTheVoiceLevel)
{
    struct Case { const char* value; int renderIdx; };
    const int top = std::numeric_limits<int>::max() - 1;
    const Case cases[] = {
        { "3", 3 },  { "3.9", 3 }, { "\"4\"", 4 }, { "-2", -2 }, { "null", 0 },
        { "2147483647", top }, { "9223372036854775807", top }, { "1e300", top },
        { "1e400", 0 }, { "-1e300", std::numeric_limits<int>::min() },
        // Text reads its leading digits as an integer.
        { "\"1e3\"", 1 }, { "\" 12abc\"", 12 }, { "\"-7.9\"", -7 }, { "\"x\"", 0 }, { "\"99999999999\"", top },
    };
    for (const auto& k : cases)
    {
        const auto c = Chunk::fromJson (parse (juce::String (R"({"render_idx": )") + k.value + "}"));
        EXPECT_EQ (c.renderIdx, k.renderIdx) << k.value;
        // Both sides are widened to int64 so that the comparison cannot itself overflow near the
        // int limits.
        EXPECT_EQ ((juce::int64) c.voiceLevel, (juce::int64) c.renderIdx + 1) << k.value;
    }
}

// Only numeric values are read, so strings, booleans and null keep volume 1 and pan 0. Pan is
// clamped to [-1, 1]. Volume keeps 0 and 2, but 1e300 is held at 1e30 so that it stays a finite
// float.
TEST (ChunkFromJson, SpeakerVolumeAndPan)
{
    struct Case { const char* speaker; float volume, pan; };
    const Case cases[] = {
        { R"({"pan": 3})", 1.0f, 1.0f },
        { R"({"pan": -2})", 1.0f, -1.0f },
        { R"({"pan": -0.5, "volume": 0.25})", 0.25f, -0.5f },
        { R"({"pan": "0.5"})", 1.0f, 0.0f },          // strings leave the defaults
        { R"({"volume": "0.5", "pan": true})", 1.0f, 0.0f },
        { R"({"volume": null})", 1.0f, 0.0f },
        { R"({"volume": 0})", 0.0f, 0.0f },
        { R"({"volume": 2})", 2.0f, 0.0f },
        { R"({"volume": 1e300, "pan": 1e300})", 1.0e30f, 1.0f },  // held within float range
    };
    for (const auto& k : cases)
    {
        const auto c = Chunk::fromJson (parse (juce::String (R"({"speaker": )") + k.speaker + "}"));
        EXPECT_FLOAT_EQ (c.volume, k.volume) << k.speaker;
        EXPECT_FLOAT_EQ (c.pan, k.pan) << k.speaker;
    }
}

// fromJson keeps the same DynamicObject as the element rather than a deep copy, and a copied Chunk
// shares it too. The request tests rely on this by sending chunk.json as the body.
TEST (ChunkFromJson, KeepsTheElementItself)
{
    const auto element = parse (kBase);
    const auto c = Chunk::fromJson (element);
    EXPECT_EQ (c.json.getDynamicObject(), element.getDynamicObject());
    const auto copy = c;
    EXPECT_EQ (copy.json.getDynamicObject(), element.getDynamicObject());
}

// Expected digests computed independently of the code under test (MD5 of the "|"-joined texts).
TEST (ChunkHash, DigestOfTheFourteenTexts)
{
    // There are three shapes: the full fixture, the fixture without tension, and empty segment and
    // speaker objects. The last still gets a digest because both values are objects.
    EXPECT_EQ (Chunk::fromJson (parse (kBase)).hash, "9b313731b7986a28f0c46d1a4cb71c05");
    EXPECT_EQ (Chunk::fromJson (without ("segment", "tension")).hash, "9e24e893a7f5d6925f9f8e8afe772950");
    EXPECT_EQ (Chunk::fromJson (parse (R"({"segment": {}, "speaker": {}})")).hash, "1695252c051547445293c89093a85c9e");
    // UTF-8 bytes of a non-ASCII voice id.
    EXPECT_EQ (Chunk::fromJson (variant ("speaker", "speaker_id", juce::String (juce::CharPointer_UTF8 ("sopr\xc3\xa4n")))).hash,
               "2f28aa9dace4acd4808ca5d9a1b5a9c2");
}

TEST (ChunkHash, EqualAndDifferentCases)
{
    // The base must be 32 characters before the loop compares against it, so a malformed base
    // stops the test.
    const auto base = Chunk::fromJson (parse (kBase)).hash;
    ASSERT_EQ (base.length(), 32);

    struct Case { const char* name; juce::var element; bool same; };
    // The hash ignores offset, pst, render_idx, volume, pan and unknown keys. Any hashed text
    // change alters it, and so does removing tension.
    const Case cases[] = {
        { "offset",      variant ("segment", "offset", 99.0), true },
        { "pst",         variant ("segment", "pst", 0.75), true },
        { "render_idx",  variant ("element", "render_idx", 4), true },
        { "volume",      variant ("speaker", "volume", 0.1), true },
        { "pan",         variant ("speaker", "pan", -1.0), true },
        { "other key",   variant ("segment", "comment", "anything"), true },
        { "speaker_id",  variant ("speaker", "speaker_id", "tenor-2"), false },
        { "language",    variant ("segment", "language", "ja"), false },
        { "ph_seq",      variant ("segment", "ph_seq", "SP l o SP"), false },
        { "ph_num",      variant ("segment", "ph_num", "1 3"), false },
        { "note_seq",    variant ("segment", "note_seq", "rest D4 rest"), false },
        { "note_dur",    variant ("segment", "note_dur", "0.5 1 0.5"), false },
        { "note_slur",   variant ("segment", "note_slur", "0 1 0"), false },
        { "f0_timestep", variant ("segment", "f0_timestep", "0.01"), false },
        { "input_type",  variant ("segment", "input_type", "word"), false },
        { "tension",     variant ("segment", "tension", "0.4 0.5"), false },
        { "tension_timestep", variant ("segment", "tension_timestep", 4), false },
        { "missing tension", without ("segment", "tension"), false },
    };
    for (const auto& k : cases)
    {
        const auto h = Chunk::fromJson (k.element).hash;
        EXPECT_EQ (h.length(), 32) << k.name;
        EXPECT_EQ (h == base, k.same) << k.name;
    }

}

// Every element here lacks an object for segment or for speaker: one is missing, a string, an
// array, or an array holding an object. Each one therefore gets an empty hash.
TEST (ChunkHash, EmptyUnlessSegmentAndSpeakerAreObjects)
{
    for (auto text : { R"({"segment": {"note_dur": "1"}})",
                       R"({"speaker": {"speaker_id": "a"}})",
                       R"({"segment": {}, "speaker": "a"})",
                       R"({"segment": [], "speaker": {}})",
                       R"({"segment": {}, "speaker": [{"speaker_id": "a"}]})" })
        EXPECT_TRUE (Chunk::fromJson (parse (text)).hash.isEmpty()) << text;
}
