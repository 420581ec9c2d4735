#include "platform/OutsideInput.h"
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel
{
namespace
{
// Length of the strict UTF-8 sequence starting at p (at most end - p bytes), 0 when invalid.
size_t sequenceLength (const uint8_t* p, const uint8_t* end) noexcept
{
    const auto b0 = p[0];

    if (b0 == 0)
        return 0;

    if (b0 < 0x80)
        return 1;

    const auto available = (size_t) (end - p);
    const auto isTrail = [] (uint8_t b) { return (b & 0xc0) == 0x80; };

    if (b0 >= 0xc2 && b0 <= 0xdf)
        return available >= 2 && isTrail (p[1]) ? 2 : 0;

    if (b0 >= 0xe0 && b0 <= 0xef)
    {
        if (available < 3 || ! isTrail (p[1]) || ! isTrail (p[2]))
            return 0;

        if (b0 == 0xe0 && p[1] < 0xa0)
            return 0; // overlong

        if (b0 == 0xed && p[1] > 0x9f)
            return 0; // surrogate

        return 3;
    }

    if (b0 >= 0xf0 && b0 <= 0xf4)
    {
        if (available < 4 || ! isTrail (p[1]) || ! isTrail (p[2]) || ! isTrail (p[3]))
            return 0;

        if (b0 == 0xf0 && p[1] < 0x90)
            return 0; // overlong

        if (b0 == 0xf4 && p[1] > 0x8f)
            return 0; // past U+10FFFF

        return 4;
    }

    return 0;
}
} // namespace

bool isStrictUtf8 (const void* data, size_t size) noexcept
{
    auto p = static_cast<const uint8_t*> (data);
    const auto end = p + size;

    while (p < end)
    {
        const auto n = sequenceLength (p, end);

        if (n == 0)
            return false;

        p += n;
    }

    return true;
}

std::optional<juce::String> textFromBytes (const void* data, size_t size, InvalidUtf8 rule)
{
    if (size == 0 || data == nullptr)
        return juce::String();

    if (size > (size_t) std::numeric_limits<int>::max())
        return std::nullopt;

    const auto* bytes = static_cast<const char*> (data);

    if (isStrictUtf8 (data, size))
        return juce::String::fromUTF8 (bytes, (int) size);

    if (rule == InvalidUtf8::refuse)
        return std::nullopt;

    if (rule == InvalidUtf8::latin1Fallback)
    {
        if (std::memchr (data, 0, size) != nullptr)
            return std::nullopt;

        juce::String text;
        text.preallocateBytes (size * 2);

        for (size_t i = 0; i < size; ++i)
            text += (juce::juce_wchar) (uint8_t) bytes[i];

        return text;
    }

    // Rebuild as valid UTF-8, each bad byte as U+FFFD.
    juce::MemoryOutputStream out (size + 16);
    const auto* p = reinterpret_cast<const uint8_t*> (bytes);
    const auto* end = p + size;

    while (p < end)
    {
        const auto n = sequenceLength (p, end);

        if (n == 0)
        {
            out.write ("\xef\xbf\xbd", 3);
            ++p;
        }
        else
        {
            out.write (p, n);
            p += n;
        }
    }

    return juce::String::fromUTF8 (static_cast<const char*> (out.getData()), (int) out.getDataSize());
}

std::optional<juce::String> textFromBytes (const juce::MemoryBlock& bytes, InvalidUtf8 rule)
{
    return textFromBytes (bytes.getData(), bytes.getSize(), rule);
}

std::optional<juce::String> textFromSystem (const char* bytes)
{
    if (bytes == nullptr)
        return std::nullopt;
    return textFromBytes (bytes, std::strlen (bytes), InvalidUtf8::refuse);
}

bool readAtMost (juce::InputStream& in, size_t maxBytes, juce::MemoryBlock& out)
{
    out.reset();
    char chunk[8192];

    for (;;)
    {
        const auto room = maxBytes + 1 - out.getSize();
        const auto n = in.read (chunk, (int) juce::jmin ((size_t) sizeof (chunk), room));

        if (n < 0)
            return false;

        if (n == 0)
            return true;

        out.append (chunk, (size_t) n);

        if (out.getSize() > maxBytes)
            return false;
    }
}

namespace
{
bool isAsciiSpace (juce::juce_wchar c) noexcept
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}
} // namespace

juce::String trimAscii (const juce::String& text)
{
    auto start = text.getCharPointer();
    while (! start.isEmpty() && isAsciiSpace (*start))
        ++start;

    auto end = start.findTerminatingNull();
    auto last = end;
    while (last > start)
    {
        auto before = last;
        --before;
        if (! isAsciiSpace (*before))
            break;
        last = before;
    }
    return juce::String (start, last);
}

juce::String lowerAscii (const juce::String& text)
{
    juce::String out;
    out.preallocateBytes (text.getNumBytesAsUTF8());
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        out += (c >= 'A' && c <= 'Z') ? (juce::juce_wchar) (c + ('a' - 'A')) : c;
    }
    return out;
}

double numberFromText (const juce::String& text)
{
    // The scan of JUCE's reader: white space, a sign, digits and one point, then the exponent.
    const auto start = text.getCharPointer().findEndOfWhitespace();
    auto p = start;
    if (*p == '-' || *p == '+')
        ++p;

    bool digits = false, point = false;
    for (;; ++p)
    {
        if (p.isDigit())
            digits = true;
        else if (! point && *p == '.')
            point = true;
        else
            break;
    }

    if (! digits || (*p != 'e' && *p != 'E'))
        return text.getDoubleValue();

    ++p;
    if (*p == '-' || *p == '+')
        ++p;
    while (*p == '0')
        ++p;

    const auto significant = p;
    int count = 0;
    for (; p.isDigit(); ++p)
        ++count;

    if (count <= 9)
        return text.getDoubleValue();

    return (juce::String (start, significant) + "999999999").getDoubleValue();
}

double numberFromVar (const juce::var& value)
{
    return value.isString() ? numberFromText (value.toString()) : (double) value;
}

namespace
{
bool isDigit (char c) noexcept { return c >= '0' && c <= '9'; }

bool isNumberChar (char c) noexcept
{
    return isDigit (c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// JUCE's JSON reader gathers a number's integer digits in an int64 and its exponent digits in
// an int, both unchecked: a longer run overflows (undefined behaviour, and a wrong value at best).
// Refuses a run of number characters [p, end) whose exponent has more than 9 significant digits
// or that is a bare minus sign (JUCE reads the character after a sign as a digit whatever it
// is). An integer part past INT64_MAX is no fault: *tooLong is set and the caller rewrites it.
const char* numberFault (const char* p, const char* end, bool* tooLong) noexcept
{
    *tooLong = false;
    if (*p == '-')
    {
        ++p;
        if (p == end || ! isDigit (*p))
            return "JSON has a minus sign without a number";
    }
    else if (! isDigit (*p))
    {
        return nullptr; // not a number start ("e" of true/false, or a stray sign JUCE refuses)
    }

    while (p < end && *p == '0')
        ++p;

    const auto* digits = p;
    while (p < end && isDigit (*p))
        ++p;

    static constexpr char int64Max[] = "9223372036854775807";
    const auto intDigits = (size_t) (p - digits);
    *tooLong = intDigits > sizeof (int64Max) - 1
               || (intDigits == sizeof (int64Max) - 1 && std::memcmp (digits, int64Max, intDigits) > 0);

    if (p < end && *p == '.')
        for (++p; p < end && isDigit (*p); ++p) {}

    if (p < end && (*p == 'e' || *p == 'E'))
    {
        ++p;
        if (p < end && (*p == '+' || *p == '-'))
            ++p;
        while (p < end && *p == '0')
            ++p;
        const auto* exponent = p;
        while (p < end && isDigit (*p))
            ++p;
        if (p - exponent > 9)
            return "JSON number has an exponent out of range";
    }

    return nullptr;
}

struct Span
{
    size_t begin, end;
};

// The bounds scan; the number runs whose integer part JUCE cannot hold are added to longNumbers.
juce::Result scanJson (const juce::String& text, const JsonLimits& limits, std::vector<Span>& longNumbers)
{
    const auto* p = text.toRawUTF8();
    const auto size = text.getNumBytesAsUTF8();

    if (size > limits.maxBytes)
        return juce::Result::fail ("JSON text of " + juce::String ((juce::int64) size)
                                   + " bytes is larger than " + juce::String ((juce::int64) limits.maxBytes));

    int depth = 0;
    char quote = 0; // the open string's quote; JUCE also reads strings in single quotes

    for (size_t i = 0; i < size; ++i)
    {
        const auto c = p[i];

        if (quote != 0)
        {
            if (c == '\\')
                ++i; // the escaped character can be neither a quote nor the string's end
            else if (c == quote)
                quote = 0;

            continue;
        }

        if (isNumberChar (c))
        {
            auto runEnd = i + 1;
            while (runEnd < size && isNumberChar (p[runEnd]))
                ++runEnd;

            bool tooLong = false;
            if (const auto* fault = numberFault (p + i, p + runEnd, &tooLong))
                return juce::Result::fail (fault);
            if (tooLong)
                longNumbers.push_back ({ i, runEnd });

            i = runEnd - 1;
            continue;
        }

        switch (c)
        {
            case '"':
            case '\'':
                quote = c;
                break;
            case '[':
            case '{':
                if (++depth > limits.maxDepth)
                    return juce::Result::fail ("JSON nested deeper than " + juce::String (limits.maxDepth));
                break;
            case ']':
            case '}':
                if (--depth < 0)
                    return juce::Result::fail ("JSON closes a bracket it never opened");
                break;
            default:
                break;
        }
    }

    return juce::Result::ok();
}

// A number run whose integer part JUCE cannot hold, in scientific form with one integer digit
// ("-00123456789012345678901.5e3" becomes "-1.234567890123456789015e23"): JUCE reads that
// through its double reader, which gives the nearest double instead of overflowing.
std::string scientificForm (std::string_view number)
{
    std::string out;
    size_t i = 0;
    if (number[i] == '-')
        out += number[i++];
    while (number[i] == '0')
        ++i;
    const auto intStart = i;
    while (i < number.size() && isDigit (number[i]))
        ++i;
    const auto intDigits = number.substr (intStart, i - intStart);

    std::string_view fraction;
    if (i < number.size() && number[i] == '.')
    {
        const auto fractionStart = ++i;
        while (i < number.size() && isDigit (number[i]))
            ++i;
        fraction = number.substr (fractionStart, i - fractionStart);
    }

    // The exponent has at most 9 significant digits (longer ones were refused).
    long long exponent = 0;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E'))
    {
        ++i;
        const bool negative = i < number.size() && number[i] == '-';
        if (i < number.size() && (number[i] == '-' || number[i] == '+'))
            ++i;
        for (; i < number.size() && isDigit (number[i]); ++i)
            exponent = juce::jmin (exponent * 10 + (number[i] - '0'), 999999999LL);
        exponent = negative ? -exponent : exponent;
    }

    out += intDigits[0];
    out += '.';
    out.append (intDigits.substr (1));
    out.append (fraction);
    out += 'e';
    out += std::to_string (exponent + (long long) intDigits.size() - 1);
    out.append (number.substr (i)); // what follows the number, which JUCE then refuses
    return out;
}
} // namespace

juce::Result checkJsonBounds (const juce::String& text, const JsonLimits& limits)
{
    std::vector<Span> longNumbers;
    return scanJson (text, limits, longNumbers);
}

juce::Result parseBoundedJson (const juce::String& text, juce::var& result, const JsonLimits& limits)
{
    result = juce::var();
    std::vector<Span> longNumbers;
    const auto bounds = scanJson (text, limits, longNumbers);

    if (bounds.failed())
        return bounds;

    juce::String safeText = text;
    if (! longNumbers.empty())
    {
        const std::string_view raw (text.toRawUTF8(), text.getNumBytesAsUTF8());
        std::string rewritten;
        size_t copied = 0;
        for (const auto& span : longNumbers)
        {
            rewritten.append (raw.substr (copied, span.begin - copied));
            rewritten += scientificForm (raw.substr (span.begin, span.end - span.begin));
            copied = span.end;
        }
        rewritten.append (raw.substr (copied));
        safeText = juce::String::fromUTF8 (rewritten.data(), (int) rewritten.size());
    }

    auto parsed = juce::JSON::parse (safeText, result);

    if (parsed.failed())
        result = juce::var();

    return parsed;
}

juce::Result parseBoundedJson (const void* data, size_t size, juce::var& result, const JsonLimits& limits)
{
    result = juce::var();

    if (size > limits.maxBytes)
        return juce::Result::fail ("JSON text of " + juce::String ((juce::int64) size)
                                   + " bytes is larger than " + juce::String ((juce::int64) limits.maxBytes));

    const auto text = textFromBytes (data, size, InvalidUtf8::refuse);

    if (! text)
        return juce::Result::fail ("JSON text is not valid UTF-8");

    return parseBoundedJson (*text, result, limits);
}
} // namespace sorvel
