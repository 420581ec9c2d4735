#include <gtest/gtest.h>
#include <limits>
#include "platform/OutsideInput.h"

using sorvel::InvalidUtf8;

namespace
{
std::string bytes (std::initializer_list<int> list)
{
    std::string s;
    for (auto b : list)
        s.push_back ((char) b);
    return s;
}

std::optional<juce::String> text (const std::string& s, InvalidUtf8 rule)
{
    return sorvel::textFromBytes (s.data(), s.size(), rule);
}
} // namespace

TEST (OutsideInput, StrictUtf8Table)
{
    struct Case { std::string in; bool valid; };
    const Case cases[] = {
        { "", true },
        { "plain ascii", true },
        { "\xc3\xa9t\xc3\xa9", true },              // 2-byte
        { "\xe2\x80\x94", true },                   // 3-byte
        { "\xf0\x9f\x8e\xb5", true },               // 4-byte
        { "\xf4\x8f\xbf\xbf", true },               // U+10FFFF
        { bytes ({ 0xc0, 0x80 }) + "abcdefghijklmnop", false }, // overlong NUL
        { bytes ({ 0xc1, 0xbf }), false },          // overlong 2-byte
        { bytes ({ 0xe0, 0x80, 0xaf }), false },    // overlong 3-byte
        { bytes ({ 0xf0, 0x80, 0x80, 0xaf }), false }, // overlong 4-byte
        { bytes ({ 0xed, 0xa0, 0x80 }), false },    // surrogate
        { bytes ({ 0xf4, 0x90, 0x80, 0x80 }), false }, // past U+10FFFF
        { bytes ({ 0xf5, 0x80, 0x80, 0x80 }), false },
        { bytes ({ 0xa0 }), false },                // lone trail byte
        { bytes ({ 0xe2, 0x80 }), false },          // cut-off tail
        { bytes ({ 0xc3, 0x41 }), false },          // lead without trail
        { bytes ({ 0xff }), false },
        { std::string ("a\0b", 3), false },         // NUL would end a juce::String
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String::toHexString (c.in.data(), (int) c.in.size()).toStdString());
        EXPECT_EQ (c.valid, sorvel::isStrictUtf8 (c.in.data(), c.in.size()));
        EXPECT_EQ (c.valid, text (c.in, InvalidUtf8::refuse).has_value());
    }
}

TEST (OutsideInput, EachRuleForInvalidBytes)
{
    const auto valid = text ("\xc3\xa9t\xc3\xa9", InvalidUtf8::refuse);
    ASSERT_TRUE (valid);
    EXPECT_EQ (3, valid->length());

    const auto latin = bytes ({ 'c', 'a', 'f', 0xe9 });
    EXPECT_FALSE (text (latin, InvalidUtf8::refuse));
    const auto asLatin1 = text (latin, InvalidUtf8::latin1Fallback);
    ASSERT_TRUE (asLatin1);
    EXPECT_EQ (juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9")), *asLatin1);

    const auto replaced = text (bytes ({ 'a', 0xc0, 0x80, 'b', 0xff }) + std::string ("\0c", 2), InvalidUtf8::replace);
    ASSERT_TRUE (replaced);
    EXPECT_EQ (juce::String (juce::CharPointer_UTF8 ("a\xef\xbf\xbd\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd" "c")), *replaced);
    EXPECT_TRUE (replaced->toStdString().size() == replaced->getNumBytesAsUTF8());

    // A NUL byte refuses even the ISO 8859-1 reading: the text would end there.
    EXPECT_FALSE (text (std::string ("ab\0\xe9", 4), InvalidUtf8::latin1Fallback));
}

// Names, paths and variables from the system: strict UTF-8 or nothing.
TEST (OutsideInput, TextFromTheSystem)
{
    EXPECT_FALSE (sorvel::textFromSystem (nullptr));
    EXPECT_EQ (juce::String(), sorvel::textFromSystem (""));
    EXPECT_EQ (juce::String (juce::CharPointer_UTF8 ("/tmp/caf\xc3\xa9")), sorvel::textFromSystem ("/tmp/caf\xc3\xa9"));
    for (const char* bad : { "\xc0\x80" "abcdefghijklmnop.json", "caf\xe9", "\xed\xa0\x80", "\xf4\x90\x80\x80" })
        EXPECT_FALSE (sorvel::textFromSystem (bad)) << bad;
}

TEST (OutsideInput, JsonBoundsTable)
{
    const sorvel::JsonLimits limits { 64, 4 };
    struct Case { juce::String in; bool ok; };
    const Case cases[] = {
        { "[[[[1]]]]", true },
        { "[[[[[1]]]]]", false },
        { "{\"a\":{\"b\":[[1]]}}", true },
        { "{\"a\":{\"b\":[[[1]]]}}", false },
        { "[\"[[[[[[[[\"]", true },               // brackets inside a string do not count
        { "[\"\\\"[[[[[[\"]", true },             // an escaped quote does not end the string
        { "[\"\\\\\",[[[[1]]]]]", false },        // an escaped backslash does
        { "]]]]][[[[[[[[", false },                // a close before any open
        { "['[[[[[[[[']", true },                 // JUCE reads single-quoted strings too
        { "[[[[']]]]',[1],'[[[[']]]]", false },    // so their brackets cannot hide a level
        { "\"" + juce::String::repeatedString ("a", 62) + "\"", true }, // 64 bytes
        { "\"" + juce::String::repeatedString ("a", 63) + "\"", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.in.toStdString());
        EXPECT_EQ (c.ok, sorvel::checkJsonBounds (c.in, limits).wasOk());
    }
}

// Numbers JUCE's reader would overflow on: an integer past INT64_MAX reads as the nearest double,
// an exponent past int and a sign without digits are refused; every number a writer of int64 or
// double values emits parses to its value.
TEST (OutsideInput, JsonNumbersPastJucesIntegers)
{
    struct Case { juce::String number; bool ok; double value; };
    const Case cases[] = {
        { "9223372036854775807", true, 9223372036854775807.0 },
        { "-9223372036854775807", true, -9223372036854775807.0 },
        { "1765843200123456789", true, 1765843200123456789.0 }, // a time in nanoseconds
        { "0000000000000000000000001", true, 1.0 },              // leading zeros never overflow
        { "0.1234567890123456789012", true, 0.1234567890123456789012 },
        { "1e300", true, 1e300 },
        { "-2.5E-308", true, -2.5e-308 },
        { "1.7976931348623157e+308", true, 1.7976931348623157e308 },
        { "5e000000000000000001", true, 50.0 },
        // Once overflowed the int64 (the 70 digits came out as 7.2e18 or thereabouts).
        { "9223372036854775808", true, 9223372036854775808.0 },
        { "-9223372036854775809", true, -9223372036854775809.0 },
        { "66666666666666666666666666666666666666666666666666666666666666666666666", true, 6.6666666666666666e70 },
        { "-00012345678901234567890.5e-3", true, -12345678901234567.8905 },
        { "12345678901234567890e999999999", true, std::numeric_limits<double>::infinity() },
        { "1e2147483648", false, 0 },
        { "1e-1234567890", false, 0 },
        { "-x1234567890123456789", false, 0 },                   // JUCE takes 'x' as a digit
        { "- 1", false, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.number.toStdString());
        juce::var result;
        const auto r = sorvel::parseBoundedJson ("{\"n\": " + c.number + "}", result);
        ASSERT_EQ (c.ok, r.wasOk()) << r.getErrorMessage();
        if (c.ok)
            EXPECT_DOUBLE_EQ (c.value, (double) result["n"]);
        else
            EXPECT_TRUE (result.isVoid());
    }

    // Several in one text, with what lies between them kept.
    juce::var several;
    ASSERT_TRUE (sorvel::parseBoundedJson ("[\"a\", 99999999999999999999, {\"b\": -88888888888888888888e-2}, 7]", several).wasOk());
    ASSERT_EQ (several.size(), 4);
    EXPECT_EQ (several[0].toString(), "a");
    EXPECT_DOUBLE_EQ ((double) several[1], 1e20);
    EXPECT_DOUBLE_EQ ((double) several[2]["b"], -888888888888888888.88);
    EXPECT_TRUE (several[3].isInt() && (int) several[3] == 7);

    // Number text inside strings is no number, and a string may be in single quotes for JUCE.
    juce::var result;
    EXPECT_TRUE (sorvel::parseBoundedJson ("[\"99999999999999999999999\", \"-\", '1e99999999999']", result).wasOk());
}

// Text read as JUCE reads numbers, but an exponent past int reads as the infinity or zero it
// means (JUCE's reader overflowed: 1e4294967297 came out as 10).
TEST (OutsideInput, NumbersFromTextWithLongExponents)
{
    const auto inf = std::numeric_limits<double>::infinity();
    struct Case { juce::String text; double value; };
    const Case cases[] = {
        { "1e5", 1e5 }, { " -2.5E-3", -2.5e-3 }, { "+7.25e+2x", 725.0 }, { "1.5 e3", 1.5 }, { "12 34", 12.0 },
        { "abc", 0.0 }, { "e12345678901", 0.0 }, { "", 0.0 }, { "1e", 1.0 },
        { "1e000000000000000000005", 1e5 },   // leading zeros are no digits of the exponent
        { "1e999999999", inf },
        { "1e4294967297", inf }, { "-3.5e12345678901234", -inf }, { "1e-4294967297", 0.0 }, { "-.5e-99999999999", 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text.toStdString());
        EXPECT_EQ (c.value, sorvel::numberFromText (c.text));
        EXPECT_EQ (c.value, sorvel::numberFromVar (c.text));
    }
    EXPECT_TRUE (std::isnan (sorvel::numberFromText ("nan")));
    EXPECT_EQ (2.5, sorvel::numberFromVar (2.5));
    EXPECT_EQ (-7.0, sorvel::numberFromVar ((juce::int64) -7));
    EXPECT_EQ (0.0, sorvel::numberFromVar (juce::var()));
}

TEST (OutsideInput, DeepJsonIsRefusedBeforeParsing)
{
    juce::var result ("left over");
    const auto deep = juce::String::repeatedString ("[", 50000);
    const auto r = sorvel::parseBoundedJson (deep, result);
    EXPECT_TRUE (r.failed());
    EXPECT_TRUE (r.getErrorMessage().contains ("deeper than 256"));
    EXPECT_TRUE (result.isVoid());

    const auto atLimit = juce::String::repeatedString ("[", 256) + juce::String::repeatedString ("]", 256);
    EXPECT_TRUE (sorvel::parseBoundedJson (atLimit, result).wasOk());
    EXPECT_TRUE (result.isArray());

    EXPECT_TRUE (sorvel::parseBoundedJson ("{\"a\": [1, 2", result).failed());
    EXPECT_TRUE (result.isVoid());
}

TEST (OutsideInput, JsonFromBytes)
{
    juce::var result;
    const std::string good = "{\"version\": \"1.2\xc3\xa9\"}";
    ASSERT_TRUE (sorvel::parseBoundedJson (good.data(), good.size(), result).wasOk());
    EXPECT_EQ (juce::String (juce::CharPointer_UTF8 ("1.2\xc3\xa9")), result["version"].toString());

    const auto bad = "{\"version\": \"" + bytes ({ 0xc0, 0x80 }) + "abcdefghijklmnop\"}";
    EXPECT_TRUE (sorvel::parseBoundedJson (bad.data(), bad.size(), result).failed());
    EXPECT_TRUE (result.isVoid());

    EXPECT_TRUE (sorvel::parseBoundedJson (good.data(), good.size(), result, { 8, 256 }).failed());
}

TEST (OutsideInput, ReadAtMostStopsPastTheLimit)
{
    const std::string data (20000, 'x');
    struct Case { size_t limit; bool ok; size_t kept; };
    const Case cases[] = { { 20000, true, 20000 }, { 19999, false, 20000 }, { 100, false, 101 }, { 0, false, 1 } };

    for (const auto& c : cases)
    {
        juce::MemoryInputStream in (data.data(), data.size(), false);
        juce::MemoryBlock out;
        EXPECT_EQ (c.ok, sorvel::readAtMost (in, c.limit, out)) << c.limit;
        EXPECT_EQ (c.kept, out.getSize()) << c.limit;
    }
}
