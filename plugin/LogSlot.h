#pragma once
#include <juce_core/juce_core.h>

namespace sorvel
{
// The process-wide current logger. JUCE's own slot is a plain pointer read without a lock,
// so it always holds one immortal forwarder; the forwarder's target is switched under a
// lock that each write also holds. Clearing the target therefore takes effect at once for
// new writers and returns only after a write in progress has finished, so the retired
// logger can be deleted safely. With no target, lines go to the standard error stream.
namespace LogSlot
{
    void install (juce::Logger* target);
    // Clears the slot, whichever logger it holds.
    void clear();
    // Clears the slot only when it still holds this logger.
    void clearIf (juce::Logger* target);
    juce::Logger* current();
}
} // namespace sorvel
