#pragma once
#include <juce_core/juce_core.h>
#include <functional>

namespace sorvel::platform
{
// True for an http or https URL with a host, made only of the characters URLs may carry
// (unreserved, reserved and percent escapes), at most 2048 bytes. Anything else (other
// schemes, spaces, quotes, control or non-ASCII characters) is refused.
bool isOpenableWebUrl (const juce::String& url, juce::String* reasonRefused = nullptr);

// Hands a web URL or a local path to the desktop's opener (xdg-open) as one argument, with no
// shell in between. The opener runs detached: this returns at once and leaves no child to reap.
// False when the opener cannot be found or started.
bool openExternally (const juce::String& target);

// Test seam: replaces what openExternally does for the whole process (an empty function
// restores the real opener). Tests see what would be opened without a browser.
void setExternalOpenerForTesting (std::function<bool (const juce::String&)> opener);
} // namespace sorvel::platform
