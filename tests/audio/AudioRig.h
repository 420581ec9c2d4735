#pragma once
// A processor driven block by block the way a host drives it: a scripted play head, MIDI per
// block, and playback sets published through the test seam.
#include "render/RenderServerEndpoint.h"
#include "tests/support/ProcessorTestAccess.h"
#include "tests/support/TempHome.h"
#include "tests/support/RenderServerPort.h"

#include <cmath>
#include <functional>
#include <memory>
#include <optional>

namespace sorvel::test
{
using Access = SorvelProcessorTestAccess;

// JUCE's reverb scales its dry level by 2; the processor sets 0.5, so at mix 0 the output is
// the signal itself, exactly, once its parameter ramps (10 ms) have settled.
constexpr float kReverbDryGain = 1.0f;

class ScriptedPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition)
            return {};
        PositionInfo info;
        info.setTimeInSeconds (seconds);
        info.setIsPlaying (playing);
        if (quarters.has_value())
            info.setPpqPosition (*quarters);
        return info;
    }

    bool hasPosition = true;
    double seconds = 0.0;   // what the host writes in the seconds field
    bool playing = false;
    std::optional<double> quarters;
};

// One slot's audio: `length` samples per channel, value(channel, index).
inline juce::AudioBuffer<float> slotAudio (int channels, int length, const std::function<float (int, int)>& value)
{
    juce::AudioBuffer<float> b (channels, length);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
            b.setSample (ch, i, value (ch, i));
    return b;
}

struct SlotSpec
{
    double timelineStart = 0.0;
    double sampleRate = 44100.0;
    juce::AudioBuffer<float> audio;
    bool ready = true;
};

inline ChunkPlaybackSet* makeSet (std::vector<SlotSpec> specs, float gain = 1.0f, juce::uint32 generation = 1)
{
    auto* set = new ChunkPlaybackSet (specs.size(), generation, gain);
    for (size_t i = 0; i < specs.size(); ++i)
    {
        auto& slot = set->slots[i];
        slot.audio = std::move (specs[i].audio);
        slot.timelineStart = specs[i].timelineStart;
        slot.sampleRate = specs[i].sampleRate;
        slot.ready.store (specs[i].ready);
    }
    return set;
}

class AudioRig
{
public:
    AudioRig (SorvelAudioProcessor::HostKind kind, double rate = 44100.0, int blockSize = 512, int outputs = 2)
        : sampleRate (rate), block (blockSize), sibelius (kind == SorvelAudioProcessor::hostSibelius)
    {
        setRenderServerPortForTesting (sorvel::test::closedPort());
        processor = SorvelAudioProcessor::createForTesting (kind);
        if (outputs == 1)
        {
            juce::AudioProcessor::BusesLayout layout;
            layout.outputBuses.add (juce::AudioChannelSet::mono());
            processor->setBusesLayout (layout);
        }
        processor->setPlayHead (&head);
        processor->setRateAndBufferSizeDetails (rate, blockSize);
        processor->prepareToPlay (rate, blockSize);
        out.setSize (outputs, blockSize);
        // Lets the reverb's parameter ramps settle, so that later blocks are exact.
        run();
    }

    ~AudioRig()
    {
        processor->releaseResources();
        processor->setPlayHead (nullptr);
        processor.reset();
        setRenderServerPortForTesting (0);
    }

    SorvelAudioProcessor& p() { return *processor; }

    void cc (int controller, int value, int offset = 0, int channel = 1)
    {
        midi.addEvent (juce::MidiMessage::controllerEvent (channel, controller, value), offset);
    }
    void program (int n, int offset = 0) { midi.addEvent (juce::MidiMessage::programChange (1, n), offset); }
    void noteOn (int note, float velocity = 1.0f, int offset = 0)
    {
        midi.addEvent (juce::MidiMessage::noteOn (1, note, velocity), offset);
    }
    void noteOff (int note, int offset = 0) { midi.addEvent (juce::MidiMessage::noteOff (1, note), offset); }

    // The play head at a sample position, in the unit the host kind writes (Sibelius:
    // microseconds in the seconds field).
    void at (juce::int64 samples, bool playing)
    {
        head.seconds = (double) samples / sampleRate * (sibelius ? 1000000.0 : 1.0);
        head.playing = playing;
    }
    juce::int64 position() const
    {
        return (juce::int64) std::llround (head.seconds / (sibelius ? 1000000.0 : 1.0) * sampleRate);
    }

    // One block; a playing play head then moves on by the block.
    const juce::AudioBuffer<float>& run()
    {
        out.clear();
        processor->processBlock (out, midi);
        midi.clear();
        if (head.playing && advance)
            at (position() + block, true);
        return out;
    }

    void publish (ChunkPlaybackSet* set) { Access::publishSet (*processor, set); }

    float peak (int channel) const { return out.getMagnitude (channel, 0, out.getNumSamples()); }

    TempHome home;
    ScriptedPlayHead head;
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> out;
    const double sampleRate;
    const int block;
    const bool sibelius;
    bool advance = true;

private:
    std::unique_ptr<SorvelAudioProcessor> processor;
};
} // namespace sorvel::test
