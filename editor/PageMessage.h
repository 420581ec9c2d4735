#pragma once
#include "platform/OutsideInput.h"
#include <juce_core/juce_core.h>

// The page-to-native half of the web view's transport, read without juce::URL: JUCE's URL
// parsing percent-decodes by removing bytes one escape at a time (quadratic in the URL) and
// makes text of the decoded bytes unchecked. Here each URL is read in one pass, decoded bytes
// become text only through the checked helpers, and a payload goes to the bounded JSON reader.
namespace sorvel
{
// The page's messages are flat objects, the longest a console line it forwards: far below
// this.
inline JsonLimits pageMessageLimits() { return { (size_t) 1024 * 1024, 8 }; }

// A URL as the bridge reads it: its scheme (the text before "://", empty without one), the
// percent-decoded text between "://" and the query ("+" kept), and the query's items in order, names and
// values percent-decoded ("+" read as a space), the anchor left out.
struct PageUrl
{
    juce::String scheme, path;
    juce::StringArray names, values;
};

PageUrl readPageUrl (const juce::String& url);

// The text with every "%XX" of two hexadecimal digits replaced by its byte (and every "+" by
// a space when plusIsSpace), in one pass; bytes that are not UTF-8 become U+FFFD.
juce::String percentDecode (juce::StringRef text, bool plusIsSpace = true);

// True when the navigation is a page message (its scheme is "juce").
bool isPageMessageUrl (const juce::String& url);

// The message a "juce" URL carries: the JSON of its first non-empty "payload" item, or for a
// URL without one the object of its "type", "id" and "value" items; void when the payload is
// not JSON or the bounded reader refuses it.
juce::var decodePageMessage (const juce::String& url);
} // namespace sorvel
