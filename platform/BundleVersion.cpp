#include "platform/BundleVersion.h"
#include "platform/OutsideInput.h"
#include <cstring>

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

// Elements nest no deeper than kMaxPlistDepth and no entity is declared (one linear scan).
bool plistShapeIsSafe (const juce::String& text)
{
    if (text.contains ("<!ENTITY"))
        return false;

    const auto* p = text.toRawUTF8();
    const auto size = text.getNumBytesAsUTF8();
    int depth = 0;
    for (size_t i = 0; i + 1 < size; ++i)
    {
        if (p[i] != '<')
            continue;
        const auto next = p[i + 1];
        if (next == '/')
            --depth;
        else if (next != '?' && next != '!')
        {
            if (++depth > kMaxPlistDepth)
                return false;
            const auto* close = std::strchr (p + i, '>');
            if (close != nullptr && close > p + i + 1 && close[-1] == '/')
                --depth;
        }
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
    if (! in.openedOk() || ! sorvel::readAtMost (in, kMaxPlistBytes, bytes))
        return {};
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
