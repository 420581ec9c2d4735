/*
 * Reads the URLs the page navigates to as messages. readPageUrl splits a URL in one pass into
 * scheme, path and query items and runs each through percentDecode. percentDecode builds raw bytes
 * and turns them into text only once, at the end. decodePageMessage reads the first non-empty item
 * whose name ends in "payload" as bounded JSON. Without such an item, it builds an object from the
 * type, id and value items.
 */
#include "editor/PageMessage.h"

#include <cstring>
#include <string>

namespace sorvel
{
juce::String percentDecode (juce::StringRef text, bool plusIsSpace)
{
    const auto* raw = text.text.getAddress();
    const auto size = std::strlen (raw);
    std::string bytes;
    bytes.reserve (size);

    for (size_t i = 0; i < size; ++i)
    {
        const auto c = raw[i];
        // i + 2 < size ensures both hex digits exist. A '%' near the end, or one followed by a
        // non-hex character, stays as it is. Example: "a%2Fb" gives "a/b", and "50%" stays "50%".
        if (c == '%' && i + 2 < size)
        {
            const int high = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (juce::uint8) raw[i + 1]);
            const int low = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (juce::uint8) raw[i + 2]);
            if (high >= 0 && low >= 0)
            {
                bytes += (char) ((high << 4) | low);
                i += 2;
                continue;
            }
        }
        bytes += c == '+' && plusIsSpace ? ' ' : c;
    }
    // Escapes can split or produce invalid UTF-8 sequences, so the bytes become text only through
    // the checked conversion. An empty string is the fallback.
    return textFromBytes (bytes.data(), bytes.size(), InvalidUtf8::replace).value_or (juce::String());
}

PageUrl readPageUrl (const juce::String& url)
{
    PageUrl parts;
    const auto withoutAnchor = url.upToFirstOccurrenceOf ("#", false, false);
    const auto schemeEnd = withoutAnchor.indexOf ("://");
    const auto queryAt = withoutAnchor.indexOfChar ('?');

    if (schemeEnd > 0 && (queryAt < 0 || schemeEnd < queryAt))
        parts.scheme = withoutAnchor.substring (0, schemeEnd);
    const auto pathStart = parts.scheme.isEmpty() ? 0 : schemeEnd + 3;
    parts.path = percentDecode (queryAt < 0 ? withoutAnchor.substring (pathStart) : withoutAnchor.substring (pathStart, queryAt), false);

    if (queryAt < 0)
        return parts;

    const auto query = withoutAnchor.substring (queryAt + 1);
    // Each item runs up to the next '&'. An empty item, as in "a&&b", adds an empty name and
    // value. A trailing '&' adds nothing.
    for (auto item = query.getCharPointer(); ! item.isEmpty();)
    {
        auto end = item;
        while (! end.isEmpty() && *end != '&')
            ++end;
        const juce::String itemText (item, end);
        parts.names.add (percentDecode (itemText.upToFirstOccurrenceOf ("=", false, false)));
        parts.values.add (itemText.containsChar ('=') ? percentDecode (itemText.fromFirstOccurrenceOf ("=", false, false)) : juce::String());
        item = end;
        if (! item.isEmpty())
            ++item;
    }
    return parts;
}

bool isPageMessageUrl (const juce::String& url)
{
    return url.startsWith ("juce://");
}

juce::var decodePageMessage (const juce::String& url)
{
    const auto parts = readPageUrl (url);

    for (int i = 0; i < parts.names.size(); ++i)
    {
        // Any name ending in "payload" counts, and an empty payload is skipped. A payload the
        // reader refuses makes the whole message void rather than falling back to the legacy form.
        if (parts.names[i].endsWith ("payload") && parts.values[i].isNotEmpty())
        {
            juce::var parsed;
            if (parseBoundedJson (parts.values[i], parsed, pageMessageLimits()).failed())
                return {};
            return parsed;
        }
    }

    // The legacy form: "type", "id" and "value" items, each empty when absent; a later item
    // replaces an earlier one.
    juce::String type, id, value;
    for (int i = 0; i < parts.names.size(); ++i)
    {
        const auto& name = parts.names[i];
        const auto& text = parts.values[i];
        if (text.isEmpty())
            continue;
        if (name == "type")
            type = text;
        else if (name == "id")
            id = text;
        else if (name == "value")
            value = text;
    }

    auto* object = new juce::DynamicObject();
    object->setProperty ("type", type);
    object->setProperty ("id", id);
    object->setProperty ("value", value);
    return juce::var (object);
}
} // namespace sorvel
