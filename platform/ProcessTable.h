#pragma once
#include <juce_core/juce_core.h>
#include <functional>

namespace sorvel::platform
{
// The short name the kernel keeps for the render server's process: the executable's file name.
constexpr const char* kRenderServerProcessName = "Sorvel";

// True when some process's short name (/proc/<pid>/comm) is exactly `name`. A process table
// that cannot be read counts as "not running". The kernel keeps at most 15 bytes of a name.
bool isProcessRunning (const juce::String& name);

// isProcessRunning (kRenderServerProcessName), unless a test replaced it.
bool isRenderServerProcessRunning();

// Test seam only: replaces isRenderServerProcessRunning for the whole process; an empty
// function restores the /proc scan.
void setRenderServerProcessTestForTesting (std::function<bool()> test);
} // namespace sorvel::platform
