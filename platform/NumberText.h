#pragma once
#include <juce_core/juce_core.h>

namespace sorvel::platform
{
// value in fixed-point form with exactly `decimals` digits after a '.', whatever locale the
// host process has set. juce::String (double, decimals) formats through a stream that takes
// the process's global C++ locale, so a host that installs a comma locale changes its output.
juce::String fixedPoint (double value, int decimals);
} // namespace sorvel::platform
