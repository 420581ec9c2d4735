#pragma once
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

namespace sorvel::standin
{
// The longest segment the stand-in renders, lead and tail included.
constexpr double kMaxSegmentSeconds = 600.0;

// Sings one chunk: a glottal-pulse-like tone that follows the notes' pitches and durations,
// shaped by vowel formants picked from the phonemes, with a little vibrato. Deterministic:
// the same chunk, rate and channel count always give the same samples. The buffer starts
// `lead` seconds before the chunk's offset. False with a message on a chunk it cannot sing.
bool synthesiseSegment (const juce::var& chunk, double sampleRate, int numChannels,
                        juce::AudioBuffer<float>& out, double& lead, juce::String& error);
} // namespace sorvel::standin
