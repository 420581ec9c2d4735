// A navigation of the editor page as the web view bridge reads it. The first byte picks the
// form: the rest as the URL after "juce://", as the percent-encoded JSON of a payload (as the
// page sends its messages), or as any URL the page navigates to.
#include "editor/PageMessage.h"
#include <cstring>
#include <string>
#include "tests/fuzz/FuzzSupport.h"

namespace
{
// As the page's encodeURIComponent does, in one pass.
juce::String percentEncoded (const juce::String& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (auto* p = text.toRawUTF8(); *p != 0; ++p)
    {
        const auto c = (unsigned char) *p;
        if (juce::CharacterFunctions::isLetterOrDigit ((char) c) || std::strchr ("-_.!~*'()", c) != nullptr)
            out += (char) c;
        else
            out += { '%', hex[c >> 4], hex[c & 15] };
    }
    return juce::String (out);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    sorvel::fuzz::silenceLog();
    if (size == 0)
        return 0;
    // JUCE hands the bridge the URL as text.
    const auto text = sorvel::textFromBytes (data + 1, size - 1, sorvel::InvalidUtf8::replace).value_or (juce::String());

    switch (data[0] % 3)
    {
        case 0:
            sorvel::decodePageMessage ("juce://" + text);
            break;
        case 1:
        {
            const auto message = sorvel::decodePageMessage ("juce://msg?payload=" + percentEncoded (text));
            // Whatever parses is delivered as parsed, nested no deeper than the page's messages.
            if (! message.isVoid() && juce::JSON::toString (message).isEmpty())
                abort();
            break;
        }
        default:
        {
            const auto url = sorvel::readPageUrl (text);
            if (url.names.size() != url.values.size())
                abort();
            break;
        }
    }
    return 0;
}
