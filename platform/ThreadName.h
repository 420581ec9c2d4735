#pragma once
#include <juce_core/juce_core.h>

namespace sorvel::platform
{
// Gives the calling thread its name in the system's thread list (debuggers, /proc), cut to the
// 15 bytes Linux allows: JUCE passes longer names uncut, which the system refuses, so such a
// thread would otherwise show only the program's name.
void nameCurrentThread (const juce::String& name);
} // namespace sorvel::platform
