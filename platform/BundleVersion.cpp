#include "platform/BundleVersion.h"
#include "platform/OutsideInput.h"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::platform
{
namespace
{
// The info dictionary is read into a 128-byte buffer with its terminator.
constexpr size_t kMaxValueBytes = 127;

// An Info.plist is a few KiB of flat XML; JUCE's XML reader recurses per element level.
constexpr size_t kMaxPlistBytes = 256 * 1024;
constexpr int kMaxPlistDepth = 64;

// One linear pass that mirrors how JUCE's reader nests elements, refusing what it cannot read
// safely: elements deeper than kMaxPlistDepth, any entity declaration, and a processing
// instruction once the root element has begun (JUCE's reader loops for ever on one followed
// by text). Shapes a real property list never has ('<' or '>' inside a tag's quoted value, a
// '<' inside a tag, unterminated markup) are refused too, so that no tag can hide a level.
bool plistShapeIsSafe (const juce::String& text)
{
    if (text.contains ("<!ENTITY"))
        return false;

    const std::string_view doc (text.toRawUTF8(), text.getNumBytesAsUTF8());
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
            if (end >= doc.size())
                return false;

            if (doc[i + 1] == '/')
            {
                if (--depth < 0)
                    return false;
            }
            else if (doc[end - 1] != '/')
            {
                rootSeen = true;
                if (++depth > kMaxPlistDepth)
                    return false;
            }
            else
            {
                rootSeen = true;
            }
            i = end + 1;
        }

        if (i == std::string_view::npos)
            return false;
    }
    return true;
}

// The text of a key or string element with its character references replaced; nothing when a
// reference is cut off, unknown or names no character.
std::optional<std::string> decodeReferences (std::string_view raw)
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
            const bool hex = name[1] == 'x';
            const auto digits = name.substr (hex ? 2 : 1);
            if (digits.empty())
                return std::nullopt;
            juce::uint32 code = 0;
            for (const auto c : digits)
            {
                const int v = hex ? juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (juce::uint8) c)
                                  : (c >= '0' && c <= '9' ? c - '0' : -1);
                if (v < 0 || code > 0x10ffff)
                    return std::nullopt;
                code = code * (hex ? 16u : 10u) + (juce::uint32) v;
            }
            if (code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
                return std::nullopt;
            const auto character = juce::String::charToString ((juce::juce_wchar) code);
            out.append (character.toRawUTF8(), character.getNumBytesAsUTF8());
        }
        else
            return std::nullopt;
    }
    return out;
}

// "CFBundleShortVersionString" of a text that plistShapeIsSafe accepted, as a reader of the
// whole document would find it: the <string> element right after the first <key> of that text
// among the children of the root <plist>'s first <dict>. Empty when there is none, another
// element follows the key, or a key or the value holds an element; nothing when their text has
// a malformed character reference.
std::optional<juce::String> shortVersionOf (const juce::String& text)
{
    const std::string_view doc (text.toRawUTF8(), text.getNumBytesAsUTF8());
    std::vector<std::string_view> open;
    bool dictSeen = false, inDict = false, keyMatched = false, captureSpoilt = false;
    size_t captureFrom = std::string_view::npos;
    std::string captured;

    // Text of the element being captured up to here; it resumes at resumeAt.
    const auto cut = [&] (size_t here, size_t resumeAt)
    {
        if (captureFrom == std::string_view::npos)
            return;
        captured.append (doc.substr (captureFrom, here - captureFrom));
        captureFrom = resumeAt;
    };

    for (size_t i = 0; (i = doc.find ('<', i)) != std::string_view::npos;)
    {
        const auto rest = doc.substr (i);
        if (rest.substr (0, 4) == "<!--")
        {
            const auto end = doc.find ("-->", i + 4) + 3;
            cut (i, end);
            i = end;
            continue;
        }
        if (rest.substr (0, 9) == "<![CDATA[")
        {
            const auto end = doc.find ("]]>", i + 9);
            if (captureFrom != std::string_view::npos)
            {
                // Literal text: its '&' stands for itself.
                cut (i, end + 3);
                for (const auto c : doc.substr (i + 9, end - i - 9))
                    captured += c == '&' ? std::string ("&amp;") : std::string (1, c);
            }
            i = end + 3;
            continue;
        }
        if (rest.substr (0, 2) == "<?" || rest.substr (0, 2) == "<!")
        {
            // Only before the root (the shape check saw to it): up to its balancing '>'.
            for (int brackets = 0; i < doc.size(); ++i)
                if (doc[i] == '<')
                    ++brackets;
                else if (doc[i] == '>' && --brackets == 0)
                    break;
            ++i;
            continue;
        }

        size_t end = i + 1;
        for (char quote = 0; end < doc.size() && (quote != 0 || doc[end] != '>'); ++end)
            if (quote != 0 ? doc[end] == quote : (doc[end] == '"' || doc[end] == '\''))
                quote = quote != 0 ? 0 : doc[end];
        const bool closing = doc[i + 1] == '/';
        const bool selfClosing = ! closing && doc[end - 1] == '/';
        const auto nameStart = i + (closing ? 2 : 1);
        auto nameEnd = nameStart;
        while (nameEnd < end && doc[nameEnd] != '/' && doc[nameEnd] != '>'
               && ! juce::CharacterFunctions::isWhitespace ((juce::juce_wchar) doc[nameEnd]))
            ++nameEnd;
        const auto name = doc.substr (nameStart, nameEnd - nameStart);
        const auto tagStart = i;
        i = end + 1;

        if (closing)
        {
            if (inDict && open.size() == 3 && (open.back() == "key" || open.back() == "string"))
            {
                cut (tagStart, std::string_view::npos);
                const auto decoded = captureSpoilt ? std::optional<std::string> ("<") : decodeReferences (captured);
                if (! decoded.has_value())
                    return std::nullopt;
                if (open.back() == "string" && keyMatched)
                    return captureSpoilt ? juce::String() : juce::String::fromUTF8 (decoded->data(), (int) decoded->size());
                if (open.back() == "key")
                    keyMatched = *decoded == "CFBundleShortVersionString";
            }
            open.pop_back();
            if (open.empty() || (inDict && open.size() < 2))
                return juce::String();
            continue;
        }

        if (open.empty() && name != "plist")
            return juce::String();

        if (inDict && open.size() == 2)
        {
            // A child of the dictionary: after the matching key, it is the value.
            if (keyMatched && (name != "string" || selfClosing))
                return juce::String();
            captured.clear();
            captureSpoilt = false;
            captureFrom = (! selfClosing && (name == "key" || name == "string")) ? i : std::string_view::npos;
        }
        else if (inDict && open.size() >= 3 && captureFrom != std::string_view::npos)
        {
            captureSpoilt = true;
        }
        else if (open.size() == 1 && name == "dict" && ! dictSeen)
        {
            dictSeen = true;
            if (selfClosing)
                return juce::String();
            inDict = true;
        }

        if (! selfClosing)
            open.push_back (name);
    }
    return juce::String();
}
} // namespace

juce::String readBundleShortVersion (const juce::File& bundle)
{
    if (! bundle.isDirectory())
        return {};

    const auto plist = bundle.getChildFile ("Contents").getChildFile ("Info.plist");
    if (! plist.existsAsFile())
        return {};

    // Read as bytes and parsed from text: a document made from a file would open the external
    // entities and DTDs it names.
    juce::FileInputStream in (plist);
    juce::MemoryBlock bytes;
    if (! in.openedOk())
        return {};
    if (! sorvel::readAtMost (in, kMaxPlistBytes, bytes))
    {
        juce::Logger::writeToLog ("[Bundle] " + plist.getFullPathName() + " is larger than "
                                  + juce::String ((juce::int64) kMaxPlistBytes) + " bytes; ignored");
        return {};
    }
    const auto plistText = sorvel::textFromBytes (bytes, sorvel::InvalidUtf8::refuse);
    if (! plistText || ! plistShapeIsSafe (*plistText))
    {
        juce::Logger::writeToLog ("[Bundle] " + plist.getFullPathName() + " is not a well-formed property list; ignored");
        return {};
    }

    const auto text = shortVersionOf (*plistText);
    if (! text.has_value())
    {
        juce::Logger::writeToLog ("[Bundle] " + plist.getFullPathName() + " has a malformed character reference; ignored");
        return {};
    }
    if (text->getNumBytesAsUTF8() > kMaxValueBytes)
        return {};
    return *text;
}
} // namespace sorvel::platform
