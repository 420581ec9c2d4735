#pragma once
#include <juce_core/juce_core.h>

namespace sorvel::standin
{
// What the conversion request asks for, from its query.
struct ConvertRequest
{
    juce::String speakerId;
    int voiceCount = 0;         // chorus layers beside the main voice
    juce::String language;      // empty: each note's own, else "en"
    juce::String acousticSteps = "20", pitchSteps = "20", expressiveness = "0.7500";
};

// Silence kept before each phrase's first note in the rendered audio; the chunk's "pst" is
// its negation, so that the audio's first sample lands that much before "offset".
constexpr double kLeadSeconds = 0.1;

// A gap between notes at least this long is a rest that ends a phrase.
constexpr double kPhraseGapSeconds = 0.1;

// The most chorus layers one conversion produces.
constexpr int kMaxVoiceCount = 16;

// Cuts score content ("notes" with times, pitches, lyrics and phonemes) into one chunk per
// phrase and voice layer, the way a singing renderer does. False with a message when the
// document is not score content.
bool chunkScoreContent (const juce::var& scoreContent, const ConvertRequest& request,
                        juce::Array<juce::var>& chunks, juce::String& error);

// MIDI note number of a note name such as "C4", "F#3" or "Bb5"; -1 for "rest" or no name.
int midiFromNoteName (const juce::String& name);
juce::String noteNameFromMidi (int midi);
} // namespace sorvel::standin
