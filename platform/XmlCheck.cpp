/*
 * Screens XML text from outside before JUCE's reader sees it. xmlShapeIsSafe walks the markup once
 * and tracks element depth; decodeXmlReferences checks that every reference names a character;
 * checkedSettingsText chains a strict UTF-8 read, a refusal of the binary forms, a scan for
 * declarations and both checks. It reports the first failure through whyNot and otherwise returns
 * the text unchanged.
 */
#include "platform/XmlCheck.h"
#include "platform/OutsideInput.h"

namespace sorvel::platform
{
bool xmlShapeIsSafe (const juce::String& text, int maxDepth)
{
    // The search is purely textual, so an entity declaration is refused even inside a comment or
    // CDATA.
    if (text.contains ("<!ENTITY"))
        return false;

    // The scan works on UTF-8 bytes: '<', '>' and the quotes are single bytes that never occur
    // inside a multi-byte character.
    const std::string_view doc (text.toRawUTF8(), text.getNumBytesAsUTF8());
    // Returns the index just past the terminator, or npos when the terminator is missing; the
    // check at the end of the loop turns npos into a refusal.
    const auto skipPast = [&doc] (size_t from, std::string_view terminator)
    {
        const auto at = doc.find (terminator, from);
        return at == std::string_view::npos ? at : at + terminator.size();
    };

    int depth = 0;
    bool rootSeen = false;
    size_t i = 0;

    while ((i = doc.find ('<', i)) != std::string_view::npos)
    {
        const auto rest = doc.substr (i);

        if (rest.substr (0, 4) == "<!--")
            i = skipPast (i + 4, "-->");
        else if (rest.substr (0, 9) == "<![CDATA[")
            i = skipPast (i + 9, "]]>");
        else if (rest.substr (0, 2) == "<?")
            i = rootSeen ? std::string_view::npos : skipPast (i + 2, "?>");
        else if (rest.substr (0, 2) == "<!")
        {
            // A document type, read before the root as JUCE reads it: up to the '>' that
            // balances every '<' in it.
            if (rootSeen)
                return false;
            // Counts nested brackets. For "<!DOCTYPE a [<!ELEMENT a ANY>]>" the count goes 1, 2,
            // 1, 0, and i ends just past the final '>'.
            int open = 1;
            for (++i; i < doc.size() && open > 0; ++i)
                open += doc[i] == '<' ? 1 : doc[i] == '>' ? -1 : 0;
            if (open > 0)
                return false;
        }
        else
        {
            // A tag: up to its '>' outside quoted values.
            char quote = 0;
            size_t end = i + 1;
            for (; end < doc.size(); ++end)
            {
                const auto c = doc[end];
                if (quote != 0)
                {
                    if (c == quote)
                        quote = 0;
                    else if (c == '<' || c == '>')
                        return false;
                }
                else if (c == '"' || c == '\'')
                    quote = c;
                else if (c == '<')
                    return false;
                else if (c == '>')
                    break;
            }
            // A tag with no closing '>' is unterminated.
            if (end >= doc.size())
                return false;

            if (doc[i + 1] == '/')
            {
                // More closing tags than opened elements is refused; tag names are not matched.
                if (--depth < 0)
                    return false;
            }
            else if (doc[end - 1] != '/')
            {
                // Once the root has begun, a later processing instruction is refused; this holds
                // even after the root has closed.
                rootSeen = true;
                // With maxDepth 64, the 65th nested open element fails.
                if (++depth > maxDepth)
                    return false;
            }
            else
            {
                // A self-closing tag such as "<a/>" starts the root but adds no level.
                rootSeen = true;
            }
            i = end + 1;
        }

        if (i == std::string_view::npos)
            return false;
    }
    return true;
}


std::optional<std::string> decodeXmlReferences (std::string_view raw)
{
    std::string out;
    out.reserve (raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
    {
        if (raw[i] != '&')
        {
            out += raw[i];
            continue;
        }
        const auto end = raw.find (';', i + 1);
        // A name of at most 11 characters fits: "&#x10FFFF;" spans 9 positions up to its ';'. A
        // missing ';' is refused.
        if (end == std::string_view::npos || end - i > 12)
            return std::nullopt;
        const auto name = raw.substr (i + 1, end - i - 1);
        i = end;

        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() >= 2 && name[0] == '#')
        {
            // Only a lowercase 'x' marks hex; in "&#X41;" the digits read as "X41", and 'X' is no
            // digit.
            const bool hex = name[1] == 'x';
            const auto digits = name.substr (hex ? 2 : 1);
            if (digits.empty())
                return std::nullopt;
            juce::uint32 code = 0;
            for (const auto c : digits)
            {
                const int v = hex ? juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (juce::uint8) c)
                                  : (c >= '0' && c <= '9' ? c - '0' : -1);
                // Checked before each multiply, so the code stays below 0x10ffff * 16 + 16 and the
                // uint32 cannot wrap.
                if (v < 0 || code > 0x10ffff)
                    return std::nullopt;
                code = code * (hex ? 16u : 10u) + (juce::uint32) v;
            }
            // Zero, values past U+10FFFF and surrogates, such as "&#55296;" (0xD800), name no
            // character.
            if (code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
                return std::nullopt;
            // The character is appended as its UTF-8 bytes.
            const auto character = juce::String::charToString ((juce::juce_wchar) code);
            out.append (character.toRawUTF8(), character.getNumBytesAsUTF8());
        }
        else
            return std::nullopt;
    }
    return out;
}

std::optional<juce::String> checkedSettingsText (const juce::MemoryBlock& bytes, juce::String& whyNot)
{
    const auto text = sorvel::textFromBytes (bytes, sorvel::InvalidUtf8::refuse);
    if (! text)
    {
        whyNot = "is not UTF-8 text";
        return std::nullopt;
    }
    // The binary forms, plain and compressed: their texts are read unchecked.
    if (text->startsWith ("PROP") || text->startsWith ("CPRP"))
    {
        whyNot = "is in the binary form";
        return std::nullopt;
    }
    const std::string_view doc (text->toRawUTF8(), text->getNumBytesAsUTF8());
    // Every "<!" other than a comment or CDATA opening counts as a declaration, wherever it
    // stands; the search resumes two bytes further on.
    for (auto at = doc.find ("<!"); at != std::string_view::npos; at = doc.find ("<!", at + 2))
    {
        if (doc.substr (at, 4) != "<!--" && doc.substr (at, 9) != "<![CDATA[")
        {
            whyNot = "declares a document type or entity";
            return std::nullopt;
        }
    }
    // The settings are allowed 64 levels. The decoded text is thrown away; only whether decoding
    // succeeded matters.
    if (! xmlShapeIsSafe (*text, 64) || ! decodeXmlReferences (doc))
    {
        whyNot = "is not well-formed XML";
        return std::nullopt;
    }
    return text;
}
} // namespace sorvel::platform
