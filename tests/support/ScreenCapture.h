#pragma once
// The window as the user sees it: a web view is another process's X window, so the screen is
// read back from the X server (web-view test programs only).
#include <juce_graphics/juce_graphics.h>

namespace sorvel::test
{
// The screen's pixels in the area; an invalid image when there is no X server.
juce::Image captureScreen (juce::Rectangle<int> area);

// Writes the screenshot into the build folder's screenshots/ and checks (as a test expectation)
// that something was painted there.
void screenshot (const juce::String& name, juce::Rectangle<int> area);
} // namespace sorvel::test
