#include "platform/BundleVersion.h"
#include "platform/OutsideInput.h"
#include "platform/XmlCheck.h"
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


// "CFBundleShortVersionString" of a text that xmlShapeIsSafe accepted, as a reader of the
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
        // Only before the root (the shape check saw to it), and skipped as the check skips them.
        if (rest.substr (0, 2) == "<?")
        {
            i = doc.find ("?>", i + 2) + 2;
            continue;
        }
        if (rest.substr (0, 2) == "<!")
        {
            int brackets = 1;
            for (++i; i < doc.size() && brackets > 0; ++i)
                brackets += doc[i] == '<' ? 1 : doc[i] == '>' ? -1 : 0;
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
            if (open.empty())
                return juce::String();
            if (inDict && open.size() == 3 && (open.back() == "key" || open.back() == "string"))
            {
                cut (tagStart, std::string_view::npos);
                const auto decoded = captureSpoilt ? std::optional<std::string> ("<") : decodeXmlReferences (captured);
                if (! decoded.has_value())
                    return std::nullopt;
                if (open.back() == "string" && keyMatched)
                    return captureSpoilt ? juce::String() : textFromBytes (decoded->data(), decoded->size(), InvalidUtf8::refuse).value_or (juce::String());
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
    if (! plistText || ! xmlShapeIsSafe (*plistText, kMaxPlistDepth))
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
