#pragma once
#include <juce_core/juce_core.h>

namespace sorvel::platform
{
// Linux stand-in for reading a macOS bundle's info dictionary: the "CFBundleShortVersionString"
// string of <bundle>/Contents/Info.plist (XML property list). Empty when the bundle, the file,
// the key or a string value is missing, the file is not a readable property list, or the value
// does not fit 127 UTF-8 bytes.
juce::String readBundleShortVersion (const juce::File& bundle);
} // namespace sorvel::platform
