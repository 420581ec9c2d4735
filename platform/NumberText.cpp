#include "platform/NumberText.h"
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace sorvel::platform
{
namespace
{
// The C locale's printf forms (%.Nf, %.Ne, %.Ng), which std::to_chars writes whatever the
// locale.
std::string printed (double value, std::chars_format format, int precision)
{
    char text[512];
    const auto r = std::to_chars (text, text + sizeof (text), value, format, precision);
    return r.ec == std::errc() ? std::string (text, r.ptr) : std::string();
}

// JUCE's shortening of its number text: trailing zeros of the fraction go (one digit stays
// after the point), and the exponent loses its '+' and leading zeros, or goes when it is zero.
void appendShortened (std::string& out, const std::string& text)
{
    const auto e = text.find ('e');
    auto mantissaEnd = e == std::string::npos ? text.size() : e;
    if (text.find ('.') < mantissaEnd)
    {
        while (text[mantissaEnd - 1] == '0')
            --mantissaEnd;
        if (text[mantissaEnd - 1] == '.')
            ++mantissaEnd; // that zero stays
    }
    out.append (text, 0, mantissaEnd);

    if (e == std::string::npos)
        return;
    auto digits = e + 1;
    const bool negative = digits < text.size() && text[digits] == '-';
    if (digits < text.size() && (text[digits] == '-' || text[digits] == '+'))
        ++digits;
    while (digits < text.size() && text[digits] == '0')
        ++digits;
    if (digits == text.size())
        return;
    out += negative ? "e-" : "e";
    out.append (text, digits, std::string::npos);
}

// The text juce::JSON writes for a finite double, as it writes it in the C locale.
void appendJsonNumber (std::string& out, double value, int maxDecimalPlaces)
{
    const auto magnitude = std::abs (value);
    if (magnitude >= 1.0e6 || magnitude <= 1.0e-5)
        return appendShortened (out, printed (value, std::chars_format::scientific, maxDecimalPlaces > 0 ? maxDecimalPlaces : 15));

    if ((double) (int) value == value)
    {
        out += printed (value, std::chars_format::fixed, 1);
        return;
    }

    const auto decimals = [magnitude, maxDecimalPlaces]
    {
        if (maxDecimalPlaces > 0)
            return maxDecimalPlaces;
        if (magnitude < 1.0)
            return magnitude >= 1.0e-1 ? 16 : magnitude >= 1.0e-2 ? 17 : magnitude >= 1.0e-3 ? 18 : magnitude >= 1.0e-4 ? 19 : 20;
        if (magnitude < 1.0e3)
            return magnitude < 1.0e1 ? 15 : magnitude < 1.0e2 ? 14 : 13;
        return magnitude < 1.0e4 ? 12 : magnitude < 1.0e5 ? 11 : 10;
    }();
    appendShortened (out, printed (value, std::chars_format::fixed, decimals));
}

// A copy of value whose finite doubles are all replaced by one marker string; numbers collects
// them in the order JUCE's writer meets them (members and elements in order, depth first).
juce::var withMarkers (const juce::var& value, const juce::var& marker, std::vector<double>& numbers)
{
    if (value.isDouble())
    {
        const auto d = (double) value;
        if (! std::isfinite (d))
            return value; // JUCE writes null for these, whatever the locale
        numbers.push_back (d);
        return marker;
    }

    if (const auto* array = value.getArray())
    {
        juce::Array<juce::var> copy;
        copy.ensureStorageAllocated (array->size());
        for (const auto& element : *array)
            copy.add (withMarkers (element, marker, numbers));
        return copy;
    }

    if (auto* object = value.getDynamicObject())
    {
        auto copy = std::make_unique<juce::DynamicObject>();
        for (const auto& property : object->getProperties())
            copy->setProperty (property.name, withMarkers (property.value, marker, numbers));
        return juce::var (copy.release());
    }

    return value;
}
} // namespace

juce::String fixedPoint (double value, int decimals)
{
    return juce::String (printed (value, std::chars_format::fixed, juce::jlimit (0, 17, decimals)));
}

juce::String significant (double value, int digits)
{
    return juce::String (printed (value, std::chars_format::general, juce::jlimit (1, 17, digits)));
}

juce::String jsonText (const juce::var& value, const juce::JSON::FormatOptions& options)
{
    // A random key per call, so that no text of the document is taken for the marker.
    const juce::var marker ("#n" + juce::String::toHexString (juce::Random().nextInt64()));
    std::vector<double> numbers;
    const auto marked = withMarkers (value, marker, numbers);
    if (numbers.empty())
        return juce::JSON::toString (value, options);

    // Byte offsets: the marker is ASCII, and JUCE's own indices walk the text from its start.
    const auto written = juce::JSON::toString (marked, options).toStdString();
    const auto quoted = ("\"" + marker.toString() + "\"").toStdString();
    std::string out;
    out.reserve (written.size());
    size_t from = 0;
    for (const auto number : numbers)
    {
        const auto at = written.find (quoted, from);
        if (at == std::string::npos)
            break;
        out.append (written, from, at - from);
        appendJsonNumber (out, number, options.getMaxDecimalPlaces());
        from = at + quoted.size();
    }
    out.append (written, from, std::string::npos);
    return juce::String::fromUTF8 (out.data(), (int) out.size());
}

juce::String jsonText (const juce::var& value, bool allOnOneLine, int maximumDecimalPlaces)
{
    using Spacing = juce::JSON::Spacing;
    return jsonText (value, juce::JSON::FormatOptions {}
                                .withSpacing (allOnOneLine ? Spacing::singleLine : Spacing::multiLine)
                                .withMaxDecimalPlaces (maximumDecimalPlaces));
}
} // namespace sorvel::platform
