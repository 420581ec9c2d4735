/*
 * Renders a small sine synthesiser. A fixed pool of SimpleVoice objects sits on a
 * juce::Synthesiser, and each plays an equal-tempered sine shaped by an ADSR and, after a tailed
 * note-off, by an extra geometric fade. processBlock renders the MIDI into the buffer, then scales
 * up to `channels` channels by gain.
 */
#include "plugin/SimpleSynth.h"
#include <cmath>

namespace
{
constexpr int kLowestNote = 21;   // A0
constexpr int kHighestNote = 108; // C8
constexpr float kPeakLevel = 0.18f;
constexpr float kTailFactor = 0.99f;
constexpr float kTailEnd = 0.005f;
} // namespace

SimpleSynth::SimpleVoice::SimpleVoice()
{
    envelope.setSampleRate (44100.0);
    // Attack 0.22 s, decay 0.35 s, sustain 0.72, release 0.55 s, set at 44100 Hz until a playback
    // rate arrives.
    envelope.setParameters ({ 0.22f, 0.35f, 0.72f, 0.55f });
}

bool SimpleSynth::SimpleVoice::canPlaySound (juce::SynthesiserSound* sound)
{
    return dynamic_cast<SimpleSound*> (sound) != nullptr;
}

void SimpleSynth::SimpleVoice::silence()
{
    clearCurrentNote();
    phaseDelta = 0.0;
    envelope.reset();
}

void SimpleSynth::SimpleVoice::startNote (int note, float velocity, juce::SynthesiserSound*, int)
{
    // Notes outside 21..108 silence the voice instead of playing.
    if (note < kLowestNote || note > kHighestNote)
    {
        silence();
        return;
    }

    phase = 0.0;
    level = juce::jlimit (0.0f, 1.0f, velocity) * kPeakLevel;
    tailOff = 0.0f;
    // Note 69 gives 440 Hz, and each octave doubles it. At 48000 Hz the step is 2π·440/48000 ≈
    // 0.0576 radians per sample.
    phaseDelta = juce::MathConstants<double>::twoPi * 440.0 * std::pow (2.0, (note - 69) / 12.0) / sampleRate;
    envelope.noteOn();
}

void SimpleSynth::SimpleVoice::stopNote (float, bool allowTailOff)
{
    if (allowTailOff)
    {
        envelope.noteOff();
        // Only the first tailed stop starts the fade; a later one does not restart it.
        if (tailOff == 0.0f)
            tailOff = 1.0f;
    }
    else
    {
        silence();
    }
}

void SimpleSynth::SimpleVoice::renderNextBlock (juce::AudioBuffer<float>& buffer, int start, int count)
{
    // A zero phaseDelta marks a voice that has been silenced.
    if (! envelope.isActive() || phaseDelta == 0.0)
        return;

    const int numChannels = buffer.getNumChannels();
    if (numChannels <= 0)
        return;

    auto* left = buffer.getWritePointer (0);
    // A mono buffer gets only channel 0.
    auto* right = numChannels >= 2 ? buffer.getWritePointer (1) : nullptr;

    for (int i = start; i < start + count; ++i)
    {
        const float e = envelope.getNextSample();
        float s = level * (float) std::sin (phase) * e;
        if (tailOff > 0.0f)
            s *= tailOff;

        left[i] += s;
        if (right != nullptr)
            right[i] += s;

        phase += phaseDelta;

        if (tailOff > 0.0f)
        {
            // At 0.99 per sample the fade reaches 0.005 after about 528 samples, about 12 ms at
            // 44100 Hz. The note then ends whatever the envelope's release is doing.
            tailOff *= kTailFactor;
            if (tailOff <= kTailEnd)
            {
                clearCurrentNote();
                phaseDelta = 0.0;
                break;
            }
        }
    }
}

void SimpleSynth::SimpleVoice::setCurrentPlaybackSampleRate (double newRate)
{
    juce::SynthesiserVoice::setCurrentPlaybackSampleRate (newRate);
    // A rate of zero or below is passed to the base class but leaves this voice's own rate
    // unchanged.
    if (newRate > 0.0)
    {
        sampleRate = newRate;
        // Attack and decay steps stay those computed for 44100 Hz; only the release step
        // follows the rate, at each note-off.
        envelope.setSampleRate (newRate);
    }
}

SimpleSynth::SimpleSynth()
{
    for (int i = 0; i < kNumVoices; ++i)
        synthesiser.addVoice (new SimpleVoice());
    synthesiser.addSound (new SimpleSound());
}

void SimpleSynth::processBlock (juce::AudioBuffer<float>& output, juce::MidiBuffer& midi)
{
    synthesiser.renderNextBlock (output, midi, 0, output.getNumSamples());

    // The gain pass is skipped at unity gain or when the buffer is marked clear.
    if (gain != 1.0f && ! output.hasBeenCleared())
    {
        const int n = juce::jmin (channels, output.getNumChannels());
        for (int ch = 0; ch < n; ++ch)
            output.applyGain (ch, 0, output.getNumSamples(), gain);
    }
}
