#include "platform/BundleVersion.h"
#include "platform/OutsideInput.h"
#include <string_view>

namespace sorvel::platform
{
namespace
{
// The info dictionary is read into a 128-byte buffer with its terminator.
constexpr size_t kMaxValueBytes = 127;

juce::String stringForKey (const juce::XmlElement& dict, const juce::String& key)
{
    for (auto* child = dict.getFirstChildElement(); child != nullptr; child = child->getNextElement())
    {
        if (! child->hasTagName ("key") || child->getAllSubText() != key)
            continue;

        auto* value = child->getNextElement();
        if (value == nullptr || ! value->hasTagName ("string"))
            return {};
        return value->getAllSubText();
    }
    return {};
}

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

    juce::XmlDocument document (*plistText);
    const auto root = document.getDocumentElement();
    if (root == nullptr || ! root->hasTagName ("plist"))
        return {};

    auto* dict = root->getChildByName ("dict");
    if (dict == nullptr)
        return {};

    const auto text = stringForKey (*dict, "CFBundleShortVersionString");
    if (text.getNumBytesAsUTF8() > kMaxValueBytes)
        return {};
    return text;
}
} // namespace sorvel::platform
