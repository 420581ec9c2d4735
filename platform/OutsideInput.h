#pragma once
#include <juce_core/juce_core.h>
#include <optional>

// Every reader of bytes that another program or a file supplies goes through these: JUCE's
// UTF-8 string constructors trust their input (invalid or overlong sequences corrupt the heap),
// and juce::JSON::parse recurses once per nesting level (deep input overflows the stack).
namespace sorvel
{
// What to do with bytes that are not strict UTF-8 (RFC 3629: no overlong forms, no surrogates,
// nothing past U+10FFFF) or that hold a NUL byte (a juce::String would silently end there).
enum class InvalidUtf8
{
    refuse,         // no text at all: the caller takes its malformed-input path
    latin1Fallback, // the bytes are read as ISO 8859-1 instead (NUL still refuses)
    replace         // each bad byte becomes U+FFFD, a NUL too
};

// True when size bytes from data are strict UTF-8 with no NUL byte.
bool isStrictUtf8 (const void* data, size_t size) noexcept;

// The bytes as text under the given rule; std::nullopt when the rule refuses them.
std::optional<juce::String> textFromBytes (const void* data, size_t size, InvalidUtf8 rule);
std::optional<juce::String> textFromBytes (const juce::MemoryBlock& bytes, InvalidUtf8 rule);

// A NUL-terminated name, path or variable from the operating system, which may be any bytes:
// the text when it is strict UTF-8, otherwise nothing (null gives nothing too).
std::optional<juce::String> textFromSystem (const char* bytes);

// Reads the rest of the stream into out, stopping past maxBytes: false when the stream holds
// more than maxBytes (out then holds the first maxBytes + 1 at most) or a read fails.
bool readAtMost (juce::InputStream& in, size_t maxBytes, juce::MemoryBlock& out);

// Outside keywords (languages, dynamics, lyrics) are trimmed and lower-cased by ASCII rules
// only, as in the C locale: JUCE's trim and toLowerCase follow the process's locale.
juce::String trimAscii (const juce::String& text);
juce::String lowerAscii (const juce::String& text);

// juce::String::getDoubleValue and (double) of a juce::var, without the int overflow of JUCE's
// number reader on an exponent of ten or more significant digits: such an exponent is read as
// 999999999, which gives the same infinity or zero the exact value would.
double numberFromText (const juce::String& text);
double numberFromVar (const juce::var& value);

struct JsonLimits
{
    size_t maxBytes = 1024 * 1024;
    int maxDepth = 256;
};

// One linear pass over the text (strings and their escapes honoured): fails when the text is
// larger than limits.maxBytes in UTF-8, nests arrays/objects deeper than limits.maxDepth, or
// holds a number JUCE's reader would overflow on that has no safe reading: an exponent of more
// than 9 significant digits, or a minus sign not followed by a digit.
juce::Result checkJsonBounds (const juce::String& text, const JsonLimits& limits);

// checkJsonBounds, then juce::JSON::parse; an integer part past INT64_MAX, which JUCE's reader
// would overflow on, is read as the nearest double. On failure result is void and the Result
// says why.
juce::Result parseBoundedJson (const juce::String& text, juce::var& result, const JsonLimits& limits = {});

// The same for raw bytes: refused when they are not strict UTF-8.
juce::Result parseBoundedJson (const void* data, size_t size, juce::var& result, const JsonLimits& limits = {});
} // namespace sorvel
