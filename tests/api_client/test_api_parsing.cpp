// Voice list parsing, the quality query, the saturating number parses and the endpoint seam.
#include <gtest/gtest.h>
#include "render/APICommunication.h"
#include "platform/NumberText.h"
#include <climits>
#include <clocale>
#include <locale>

namespace
{
struct Expected
{
    const char* id;
    const char* name;
    const char* voiceType;
    const char* image;
    int bank;
    int programNumber;
    bool fixedVoices;
};

// Parses json with a fresh client and compares each voice in order against the expected rows.
// ASSERT_EQ on the count returns early, so the loop never indexes past the parsed list, and
// SCOPED_TRACE tags any failure with the row index.
void expectVoices (const juce::String& json, std::initializer_list<Expected> expected)
{
    const auto voices = APICommunication ("Dorico").parseVoicesFromJson (json);
    ASSERT_EQ (voices.size(), (int) expected.size());
    int i = 0;
    for (const auto& e : expected)
    {
        SCOPED_TRACE (i);
        const auto& v = voices.getReference (i++);
        EXPECT_EQ (v.id, juce::String::fromUTF8 (e.id));
        EXPECT_EQ (v.name, juce::String::fromUTF8 (e.name));
        EXPECT_EQ (v.voiceType, e.voiceType);
        EXPECT_EQ (v.image, e.image);
        EXPECT_EQ (v.bank, e.bank);
        EXPECT_EQ (v.programNumber, e.programNumber);
        EXPECT_EQ (v.fixedVoices, e.fixedVoices);
    }
}
} // namespace

TEST (VoiceList, TopLevelShapes)
{
    const char* one = R"({"speaker_id":"a","name":"A"})";
    struct Case { const char* name; juce::String json; int count; };
    // Only a top-level array, or an object whose voices member is an array, yields voices; any
    // other shape, invalid text or empty input gives an empty list. Non-object elements are
    // skipped, including an object nested inside an inner array, so the last case keeps only the
    // trailing object.
    const Case cases[] = {
        { "array",                juce::String ("[") + one + "]", 1 },
        { "object with voices",   juce::String (R"({"voices":[)") + one + "," + one + "]}", 2 },
        { "voices is an object",  juce::String (R"({"voices":)") + one + "}", 0 },
        { "object without voices",one, 0 },
        { "scalar",               "42", 0 },
        { "string",               "\"voices\"", 0 },
        { "invalid",              "[{\"speaker_id\":", 0 },
        { "empty",                "", 0 },
        { "non-object elements",  juce::String ("[1, \"x\", null, [") + one + "], " + one + "]", 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (APICommunication ("Dorico").parseVoicesFromJson (c.json).size(), c.count);
    }
}

TEST (VoiceList, FieldsAndFallbacks)
{
    // Without speaker_id and name, id and label are used instead, and a numeric id becomes its
    // text; a missing bank reads as 0 and a missing program_number as -1.
    expectVoices (R"([{"id":5,"label":"Five"}])", { { "5", "Five", "", "", 0, -1, false } });

    // When both keys are present, the first one wins: speaker_id over id, and name over label.
    expectVoices (R"([{"speaker_id":"sp","id":"ignored","name":"N","label":"ignored","voice_type":"tenor",
                       "image":"t.png","bank":3,"program_number":17,"fixed_voices":true}])",
                  { { "sp", "N", "tenor", "t.png", 3, 17, true } });

    // A present but empty first key wins over its fallback: no id means no voice.
    expectVoices (R"([{"speaker_id":"","id":"x"},{"speaker_id":"b","name":"","label":"L"}])",
                  { { "b", "", "", "", 0, -1, false } });

    // Text forms of other value types, and the server's order kept.
    expectVoices (R"([{"speaker_id":"z","name":12,"voice_type":true},{"speaker_id":"\u00e9","name":"\u00c5sa"}])",
                  { { "z", "12", "1", "", 0, -1, false }, { "\xc3\xa9", "\xc3\x85sa", "", "", 0, -1, false } });

    // Booleans from other types, as juce::var converts them.
    expectVoices (R"([{"speaker_id":"a","fixed_voices":1},{"speaker_id":"b","fixed_voices":0},{"speaker_id":"c","fixed_voices":"true"}])",
                  { { "a", "", "", "", 0, -1, true }, { "b", "", "", "", 0, -1, false }, { "c", "", "", "", 0, -1, true } });
}

// bank and program_number share one clamping rule. Fractions truncate toward zero, values outside
// int saturate at INT_MIN or INT_MAX, a string uses its leading digits, true gives 1, and null or
// an array give 0.
TEST (VoiceList, IntegerFieldsAreClamped)
{
    struct Case { const char* value; int expected; };
    const Case cases[] = {
        { "7", 7 },
        { "7.9", 7 },
        { "-7.9", -7 },
        { "1e300", INT_MAX },
        { "-1e300", INT_MIN },
        { "2147483647", INT_MAX },
        { "2147483648", INT_MAX },
        { "-2147483649", INT_MIN },
        { "99999999999999999999", INT_MAX },
        { "\"12abc\"", 12 },
        { "\"99999999999999\"", INT_MAX },
        { "true", 1 },
        { "null", 0 },
        { "[]", 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value);
        // The same text goes into both fields, so each case checks both of them.
        const auto json = juce::String (R"([{"speaker_id":"a","bank":)") + c.value + R"(,"program_number":)" + c.value + "}]";
        const auto voices = APICommunication ("Dorico").parseVoicesFromJson (json);
        ASSERT_EQ (voices.size(), 1);
        EXPECT_EQ (voices[0].bank, c.expected);
        EXPECT_EQ (voices[0].programNumber, c.expected);
    }
}

// parseLeadingInt skips leading blanks, takes an optional sign, then digits, and stops at the
// first other character, saturating instead of overflowing. With no digit straight after the sign,
// as in "- 5", the result is 0.
TEST (NumberParsing, LeadingIntegerSaturates)
{
    struct Case { const char* text; int expected; };
    const Case cases[] = {
        { "200 OK", 200 }, { "  \t 404", 404 }, { "+12x", 12 }, { "-5", -5 }, { "abc", 0 }, { "", 0 },
        { "- 5", 0 }, { "2147483647", INT_MAX }, { "2147483648", INT_MAX }, { "-2147483648", INT_MIN },
        { "-2147483649", INT_MIN }, { "123456789012345678901234567890", INT_MAX }, { "007", 7 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        EXPECT_EQ (sorvel::parseLeadingInt (c.text), c.expected);
    }
}

// NaN has no integer to clamp to and becomes 0, while infinity and a 64-bit value below INT_MIN
// saturate.
TEST (NumberParsing, NotANumberBecomesZero)
{
    EXPECT_EQ (sorvel::clampedIntFromVar (juce::var (std::numeric_limits<double>::quiet_NaN())), 0);
    EXPECT_EQ (sorvel::clampedIntFromVar (juce::var (std::numeric_limits<double>::infinity())), INT_MAX);
    EXPECT_EQ (sorvel::clampedIntFromVar (juce::var (-((juce::int64) 1 << 40))), INT_MIN);
}

TEST (QualityQuery, ConstantUnderAnyLocale)
{
    // The query must not depend on the process locale. The test checks it under the classic locale
    // first, then under a global C++ locale whose decimal point is a comma, with a comma-style C
    // locale where one exists.
    const juce::String expected ("&acoustic_steps=20&pitch_steps=20&expressiveness=0.7500");
    EXPECT_EQ (renderQualityQuery(), expected);
    // 55 is the exact character count of the expected text, so it rules out padding or extra
    // digits.
    EXPECT_EQ (renderQualityQuery().length(), 55);

    // A locale whose decimal separator is a comma, both for C++ streams and for C.
    struct Comma : std::numpunct<char>
    {
        char do_decimal_point() const override { return ','; }
    };
    // std::locale::global returns the previous global locale, which is saved here for restoring;
    // the new locale owns the Comma facet.
    const auto savedGlobal = std::locale::global (std::locale (std::locale::classic(), new Comma));
    const std::string savedC = std::setlocale (LC_NUMERIC, nullptr);
    // The first of these C locales that exists on the machine is used; if none exists, LC_NUMERIC
    // stays as it was and only the C++ locale differs.
    for (const char* name : { "de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8" })
        if (std::setlocale (LC_NUMERIC, name) != nullptr)
            break;

    EXPECT_EQ (renderQualityQuery(), expected);
    EXPECT_EQ (sorvel::platform::fixedPoint (-1234.5, 2), "-1234.50");
    // 0.125 with no decimals rounds to "0", and 2/3 to three decimals rounds up to "0.667".
    EXPECT_EQ (sorvel::platform::fixedPoint (0.125, 0), "0");
    EXPECT_EQ (sorvel::platform::fixedPoint (2.0 / 3.0, 3), "0.667");

    // Restoring both locales keeps later tests in the same process unaffected.
    std::setlocale (LC_NUMERIC, savedC.c_str());
    std::locale::global (savedGlobal);
}

TEST (Endpoint, DefaultAndTestPort)
{
    EXPECT_EQ (sorvel::renderServerPort(), 38471);
    EXPECT_EQ (sorvel::renderServerHostAndPort(), "127.0.0.1:38471");
    EXPECT_EQ (sorvel::renderServerBaseUrlText(), "http://127.0.0.1:38471");

    // The override changes the port used by every endpoint helper until it is set again.
    sorvel::setRenderServerPortForTesting (40123);
    EXPECT_EQ (sorvel::renderServerPort(), 40123);
    EXPECT_EQ (sorvel::renderServerBaseUrlText(), "http://127.0.0.1:40123");
    const auto url = sorvel::renderServerBaseUrl().withNewSubPath ("render/segment");
    EXPECT_EQ (url.toString (false), "http://127.0.0.1:40123/render/segment");
    // Four parameters are expected: client plus the three in the quality query, which shows that
    // the query's leading "&" joins it cleanly onto an existing query.
    EXPECT_EQ (juce::URL (sorvel::renderServerBaseUrlText() + "/convert?client=Dorico" + renderQualityQuery())
                   .getParameterValues().size(), 4);

    // Setting a valid port first shows that an out-of-range value resets to the default rather
    // than keeping the previous override.
    for (int bad : { 0, -1, 70000 })
    {
        sorvel::setRenderServerPortForTesting (40123);
        sorvel::setRenderServerPortForTesting (bad);
        EXPECT_EQ (sorvel::renderServerPort(), 38471) << bad;
    }
}

// clientName is a public, writable member that starts as the name given to the constructor.
TEST (Client, KeepsItsName)
{
    APICommunication api ("Dorico");
    EXPECT_EQ (api.clientName, "Dorico");
    api.clientName = "Sibelius";
    EXPECT_EQ (api.clientName, "Sibelius");
}
