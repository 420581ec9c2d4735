/*
 * Declares a wrapper around a juce::Synthesiser, with a sound that accepts every note and channel
 * and a voice type. Each voice keeps an ADSR envelope, an oscillator phase, a per-sample phase
 * step, a level and a tail-off factor, along with its own sample rate. processBlock takes the
 * output buffer together with the block's MIDI.
 */
#pragma once
#include <juce_audio_basics/juce_audio_basics.h>

// Soft sine tones for the host's notes while no rendered singing plays.
class SimpleSynth
{
public:
    class SimpleSound : public juce::SynthesiserSound
    {
    public:
        ~SimpleSound() override = default;
        // Returning true for every note and channel lets any voice play any note that arrives on
        // any channel.
        bool appliesToNote (int) override { return true; }
        bool appliesToChannel (int) override { return true; }
    };

    class SimpleVoice : public juce::SynthesiserVoice
    {
    public:
        SimpleVoice();
        ~SimpleVoice() override = default;

        bool canPlaySound (juce::SynthesiserSound*) override;
        void startNote (int midiNoteNumber, float velocity, juce::SynthesiserSound*, int currentPitchWheelPosition) override;
        void stopNote (float velocity, bool allowTailOff) override;
        // Pitch wheel and controller messages are ignored, because both bodies are empty.
        void pitchWheelMoved (int) override {}
        void controllerMoved (int, int) override {}
        void renderNextBlock (juce::AudioBuffer<float>& outputBuffer, int startSample, int numSamples) override;
        void setCurrentPlaybackSampleRate (double newRate) override;

    private:
        void silence();

        juce::ADSR envelope;
        double sampleRate = 44100.0;
        double phase = 0.0;
        double phaseDelta = 0.0;
        float level = 0.0f;
        float tailOff = 0.0f;
    };

    SimpleSynth();

    void processBlock (juce::AudioBuffer<float>& output, juce::MidiBuffer& midi);

    juce::Synthesiser synthesiser;
    float gain = 1.0f;
    int channels = 0;

    static constexpr int kNumVoices = 8;
};
