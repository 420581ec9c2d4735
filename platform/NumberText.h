#pragma once
#include <juce_core/juce_core.h>

namespace sorvel::platform
{
// Number text that is the same whatever locale the host process has set: juce::String of a
// double or float (with or without a number of decimals) and juce::JSON's writing of doubles
// format through streams that take the process's global C++ locale, so a host that installs a
// comma locale would change the text, and make JSON that no reader accepts.

// value in fixed-point form with exactly `decimals` digits after a '.'.
juce::String fixedPoint (double value, int decimals);

// value with at most `digits` significant digits, trailing zeros dropped ("1", "0.3162",
// "2.5e+06", "nan"): what juce::String (value) writes in the C locale.
juce::String significant (double value, int digits);

// juce::JSON::toString (value, options), with every double written as JUCE writes it in the C
// locale.
juce::String jsonText (const juce::var& value, const juce::JSON::FormatOptions& options);
juce::String jsonText (const juce::var& value, bool allOnOneLine = false, int maximumDecimalPlaces = 15);
} // namespace sorvel::platform
