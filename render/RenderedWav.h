#pragma once
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

namespace sorvel
{
// Reads a rendered WAV file's samples itself: of its chunks only "fmt " and "data" are read,
// so no metadata chunk (LIST, bext, iXML, cue...) reaches a parser. The forms read are the
// ones the server writes: integer PCM of 8, 16, 24 or 32 bits and 32-bit float, plain or in
// the extensible format; each sample comes out as JUCE's WAV reader gives it. False, with out
// untouched, when the file is no RIFF/WAVE file or has no such format (noReader), or is empty,
// unreadable, or claims more samples than it holds or than any segment has (logged).
bool decodeRenderedWav (const juce::File& file, juce::AudioBuffer<float>& out, double& sampleRate, bool& noReader);
} // namespace sorvel
