#pragma once
#include <juce_core/juce_core.h>
#include <optional>
#include <string>
#include <string_view>

// Checks on XML text from outside before anything reads it: JUCE's XML reader recurses per
// element level, opens the external entities and DTDs a document read from a file names, loops
// on some processing instructions and reads past its buffer on a character reference cut off
// at the end.
namespace sorvel::platform
{
// One linear pass that mirrors how JUCE's reader nests elements, refusing what it cannot read
// safely: elements deeper than maxDepth, any entity declaration, and a processing instruction
// once the root element has begun (JUCE's reader loops for ever on one followed by text).
// Shapes a real document of the system never has ('<' or '>' inside a tag's quoted value, a
// '<' inside a tag, unterminated markup) are refused too, so that no tag can hide a level.
bool xmlShapeIsSafe (const juce::String& text, int maxDepth);

// The text with its character references replaced (the five named ones and numbers of a
// character); nothing when one is cut off, unknown or names no character.
std::optional<std::string> decodeXmlReferences (std::string_view raw);

// The settings file's bytes as text, when JUCE's XML reader may parse it whole: text that is
// not strict UTF-8, in JUCE's binary forms (never written here), with a document type or other
// declaration, of an unsafe shape or with a malformed reference gives nothing, and whyNot says
// why. The reader is then given this text, never the file, so it sees only what was checked.
std::optional<juce::String> checkedSettingsText (const juce::MemoryBlock& bytes, juce::String& whyNot);
} // namespace sorvel::platform
