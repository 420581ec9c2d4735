#pragma once
#include "plugin/LogSlot.h"
#include "tests/support/CapturingLogger.h"

namespace sorvel::test
{
// Collects the log lines while it is the target of the process's logger slot. The processor's
// worker threads log at any time, so the capture goes through the slot's lock instead of
// re-pointing JUCE's unguarded logger pointer under them.
class SlotLog : public CapturingLogger
{
public:
    SlotLog() : CapturingLogger (Slot { sorvel::LogSlot::install, sorvel::LogSlot::clearIf }) {}
};
} // namespace sorvel::test
