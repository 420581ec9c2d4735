#include "platform/OutsideInput.h"
#include <cstring>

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
// Refuses a run of number characters [p, end) whose integer part exceeds INT64_MAX, whose
// exponent has more than 9 significant digits, or that is a bare minus sign (JUCE reads the
// character after a sign as a digit whatever it is).
const char* numberFault (const char* p, const char* end) noexcept
{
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
    if (intDigits > sizeof (int64Max) - 1
        || (intDigits == sizeof (int64Max) - 1 && std::memcmp (digits, int64Max, intDigits) > 0))
        return "JSON number is too large for an integer";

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
} // namespace

juce::Result checkJsonBounds (const juce::String& text, const JsonLimits& limits)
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

            if (const auto* fault = numberFault (p + i, p + runEnd))
                return juce::Result::fail (fault);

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

juce::Result parseBoundedJson (const juce::String& text, juce::var& result, const JsonLimits& limits)
{
    result = juce::var();
    const auto bounds = checkJsonBounds (text, limits);

    if (bounds.failed())
        return bounds;

    auto parsed = juce::JSON::parse (text, result);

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
