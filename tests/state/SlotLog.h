#pragma once
#include "plugin/LogSlot.h"
#include "tests/support/CapturingLogger.h"

namespace sorvel::test
{
// Collects the log lines while it is the target of the process's logger slot. The processor's
// worker threads log at any time, so the capture goes through the slot's lock instead of
// re-pointing JUCE's unguarded logger pointer under them. It installs itself only once it is
// whole: a base class installing it would let another thread call it before it is.
class SlotLog : public CapturingLogger
{
public:
    SlotLog() : CapturingLogger (NotInstalled {}) { sorvel::LogSlot::install (this); }
    ~SlotLog() override { sorvel::LogSlot::clearIf (this); }
};
} // namespace sorvel::test
