#include "platform/BundleVersion.h"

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
} // namespace

juce::String readBundleShortVersion (const juce::File& bundle)
{
    if (! bundle.isDirectory())
        return {};

    const auto plist = bundle.getChildFile ("Contents").getChildFile ("Info.plist");
    if (! plist.existsAsFile())
        return {};

    juce::XmlDocument document (plist);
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
