#include "plugin/PluginProcessor.h"
#include "platform/NumberText.h"
#include "render/SegmentPostProcessor.h"

#include <cmath>

// Everything here except the hand-off timer runs on the host's audio thread (processBlock) or
// while audio is stopped (prepareToPlay, releaseResources): nothing locks, waits, allocates in
// steady state, logs or touches a file. The guide synthesiser takes JUCE's own lock inside its
// render call; it stays uncontended because only these three functions ever call into `synth`,
// and the host never runs them at the same time.

namespace
{
constexpr int kCcBankMsb = 0;
constexpr int kCcVolume = 7;
constexpr int kCcPan = 10;
constexpr int kCcBankLsb = 32;
constexpr int kCcReverb = 91;
constexpr int kCcHandshakeHigh = 117;
constexpr int kCcHandshakeLow = 118;
constexpr int kCcHandshakeStrobe = 119;
constexpr int kCcResetAll = 121;

constexpr double kMuteRampSeconds = 0.015;
constexpr double kSetGainRampSeconds = 0.5;
constexpr float kMaxReverbWet = 0.4f;
constexpr float kParameterTolerance = 0.0001f;
// juce::Reverb scales its dry level by 2; this passes the dry signal at unity, so that a
// levelled track plays at the loudness and under the peak ceiling its gain was measured for.
constexpr float kReverbDryLevel = 0.5f;

// Beyond this a host time is a fault (JUCE gives NaN without a process context), not a place on
// a score: about 115 days.
constexpr double kMaxHostSeconds = 1.0e7;
// Keeps sample positions well inside int64 whatever the rate.
constexpr double kMaxSamplePosition = 9.0e15;

// Room for the MIDI of a busy block; a block with more grows the copy once.
constexpr size_t kGuideMidiBytes = 16384;

// MIDI is read from its raw bytes: building a juce::MidiMessage from a long system-exclusive
// event would allocate on the audio thread.
struct RawMidi
{
    int status = 0, data1 = 0, data2 = 0;
};

RawMidi rawMidi (const juce::MidiMessageMetadata& m) noexcept
{
    RawMidi r;
    if (m.numBytes >= 1)
        r.status = m.data[0];
    if (m.numBytes >= 2)
        r.data1 = m.data[1] & 0x7f;
    if (m.numBytes >= 3)
        r.data2 = m.data[2] & 0x7f;
    return r;
}

bool isController (const RawMidi& r) noexcept { return (r.status & 0xf0) == 0xb0; }
bool isProgramChange (const RawMidi& r) noexcept { return (r.status & 0xf0) == 0xc0; }
bool isSoundingNoteOn (const RawMidi& r) noexcept { return (r.status & 0xf0) == 0x90 && r.data2 > 0; }

float reverbWetFor (int mixPercent) noexcept
{
    return (float) juce::jlimit (0, 100, mixPercent) / 100.0f * kMaxReverbWet;
}

// Truncates towards zero. A host that writes n / rate seconds means sample n, but the product
// can come back a hair below n; without the allowance each block would start one sample early
// and repeat the previous block's last sample.
juce::int64 toSamplePosition (double seconds, double rate) noexcept
{
    constexpr double kRoundingAllowance = 1.0e-6;
    const double product = juce::jlimit (-kMaxSamplePosition, kMaxSamplePosition, seconds * rate);
    return (juce::int64) (product >= 0.0 ? product + kRoundingAllowance : product - kRoundingAllowance);
}

juce::int64 roundToSamplePosition (double seconds, double rate) noexcept
{
    const double product = juce::jlimit (-kMaxSamplePosition, kMaxSamplePosition, seconds * rate);
    return (juce::int64) std::llround (product);
}

// A usable gain target for the multiplicative ramp, which cannot reach or leave 0.
float rampableGain (float g, float fallback) noexcept
{
    if (! std::isfinite (g))
        return fallback;
    return juce::jmax (g, 1.0e-5f);
}
} // namespace

namespace sorvel
{
int reverbMixFromController (int value) noexcept
{
    return juce::jmin ((juce::jmin (value, 95) * 100 + 47) / 95, 100);
}

bool guideSynthAllowed (PinOutcome pin, bool playing) noexcept
{
    // A set that exists but could not be pinned this block still owns the transport.
    return pin == PinOutcome::noSet || ! playing;
}
} // namespace sorvel

//==============================================================================
void SorvelAudioProcessor::startAudioHandOff()
{
    asyncHandOffTimer.callback = [this] { deliverAudioHandOff(); };
    asyncHandOffTimer.startTimer (juce::jmax (1, sorvel::processorTimings().asyncHandOffMs));
}

void SorvelAudioProcessor::stopAudioHandOff()
{
    asyncHandOffTimer.stopTimer();
}

void SorvelAudioProcessor::deliverAudioHandOff()
{
    // triggerAsyncUpdate posts to the message queue, which takes the queue's lock: only the
    // message thread does that. Several events before this tick give one update.
    if (audioHandOffPending.exchange (false))
    {
        ++audioHandOffsDelivered;
        triggerAsyncUpdate();
    }
}

//==============================================================================
void SorvelAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    // The ramps, the reverb and the synthesiser divide by the rate: a host that announces none
    // keeps the rate it had (44100 at first).
    if (! std::isfinite (sampleRate) || sampleRate < 1.0 || sampleRate > 1.0e6)
    {
        juce::Logger::writeToLog ("[Audio] prepareToPlay with an unusable sample rate " + sorvel::platform::significant (sampleRate, 6)
                                  + "; keeping " + sorvel::platform::fixedPoint (currentSampleRate, 1) + " Hz");
        sampleRate = currentSampleRate;
    }

    currentSampleRate = sampleRate;
    playbackManager.sampleRate = sampleRate;

    const int outputs = juce::jmax (1, getTotalNumOutputChannels());
    synth.channels = outputs;
    synth.synthesiser.setCurrentPlaybackSampleRate (sampleRate);
    for (int i = 0; i < synth.synthesiser.getNumVoices(); ++i)
        if (auto* v = dynamic_cast<SimpleSynth::SimpleVoice*> (synth.synthesiser.getVoice (i)))
            v->setCurrentPlaybackSampleRate (sampleRate);

    const float mute = muteGainTarget.load();
    muteGain.reset (sampleRate, kMuteRampSeconds);
    muteGain.setCurrentAndTargetValue (mute);

    setGain.reset (sampleRate, kSetGainRampSeconds);
    setGain.setCurrentAndTargetValue (setGain.getTargetValue());

    reverb.setSampleRate (sampleRate);
    reverb.reset();
    juce::Reverb::Parameters params;
    params.roomSize = 0.7f;
    params.damping = 0.65f;
    params.wetLevel = reverbWetFor (reverbMixPercent.load());
    params.dryLevel = kReverbDryLevel;
    params.width = 1.0f;
    params.freezeMode = 0.0f;
    reverb.setParameters (params);

    // Storage for the largest block announced, so that the callback allocates nothing.
    const int block = juce::jmax (1, samplesPerBlock);
    mixBuffer.setSize (outputs, block, false, false, true);
    synthBuffer.setSize (outputs, block, false, false, true);
    guideMidi.ensureSize (kGuideMidiBytes);
}

void SorvelAudioProcessor::releaseResources()
{
    synth.synthesiser.allNotesOff (0, false);
    reverb.reset();
}

//==============================================================================
void SorvelAudioProcessor::readMidiControllers (const juce::MidiBuffer& midi) noexcept
{
    const bool sibelius = hostKind == hostSibelius;
    bool handOff = false;

    for (const auto metadata : midi)
    {
        const auto message = rawMidi (metadata);

        if (isProgramChange (message))
        {
            const int program = message.data1;
            pendingProgram.store (program);
            lastHostProgram.store (program);
            handOff = true;
            continue;
        }

        if (! isController (message))
            continue;

        const int cc = message.data1;
        const int value = message.data2;

        switch (cc)
        {
            case kCcBankMsb:          bankMsb.store (value); bankSelectPending.store (true); break;
            case kCcBankLsb:          bankLsb.store (value); bankSelectPending.store (true); break;
            case kCcHandshakeHigh:    handshakeHigh = juce::jmin (value, 127); break;
            case kCcHandshakeLow:     handshakeLow = juce::jmin (value, 127); break;
            case kCcHandshakeStrobe:  handshakeStrobe = juce::jmin (value, 127); break;
            case kCcVolume:           if (sibelius) hostVolume.store (value); break;
            case kCcPan:              if (sibelius) hostPan.store (value); break;
            case kCcReverb:           if (sibelius) reverbMixPercent.store (sorvel::reverbMixFromController (value)); break;
            default: break;
        }
    }

    // The halves and the strobe wait across blocks until together they complete an id.
    if (handshakeStrobe > 0 && handshakeHigh >= 0 && handshakeLow >= 0)
    {
        handshakeId.store (((handshakeHigh & 127) << 7) | (handshakeLow & 127));
        handshakeStrobe = 0;
        handshakeHigh = handshakeLow = -1;
        handOff = true;
    }

    if (handOff)
        audioHandOffPending.store (true);
}

void SorvelAudioProcessor::copyGuideMidi (const juce::MidiBuffer& midi) noexcept
{
    const bool sibelius = hostKind == hostSibelius;
    guideMidi.clear();

    for (const auto metadata : midi)
    {
        const auto message = rawMidi (metadata);
        if (isController (message))
        {
            const int cc = message.data1;
            if (cc == kCcHandshakeHigh || cc == kCcHandshakeLow || cc == kCcHandshakeStrobe || cc == kCcResetAll)
                continue;
            if (sibelius && (cc == kCcVolume || cc == kCcPan))
                continue;
        }
        guideMidi.addEvent (metadata.data, metadata.numBytes, metadata.samplePosition);
    }
}

SorvelAudioProcessor::HostTransport SorvelAudioProcessor::readTransport() const noexcept
{
    HostTransport t;
    auto* playHead = getPlayHead();
    if (playHead == nullptr)
        return t;

    const auto position = playHead->getPosition();
    if (! position.hasValue())
        return t;

    double time = position->getTimeInSeconds().orFallback (0.0);
    bool playing = position->getIsPlaying();

    if (hostKind == hostSibelius)
    {
        // Sibelius reports microseconds in the seconds field.
        time /= 1000000.0;
        if (const auto ppq = position->getPpqPosition(); ppq.hasValue() && *ppq < 0.0)
            t.beforeScoreStart = true;
    }

    if (! std::isfinite (time) || std::abs (time) > kMaxHostSeconds)
    {
        time = 0.0;
        playing = false;
    }

    t.seconds = time;
    t.playing = playing;
    return t;
}

void SorvelAudioProcessor::mixSlots (const ChunkPlaybackSet& set, juce::int64 blockStart, int numChannels, int numSamples) noexcept
{
    mixBuffer.setSize (numChannels, numSamples, false, false, true);
    mixBuffer.clear();

    const double hostRate = currentSampleRate;
    const double rate = juce::jmax (hostRate, 1.0);
    const double t0 = (double) blockStart / rate;
    const double t1 = t0 + (double) numSamples / rate;

    for (const auto& slot : set.slots)
    {
        if (! slot.isReady())
            continue;

        const double slotRate = slot.sampleRate;
        const double start = slot.timelineStart;
        const int length = slot.audio.getNumSamples();
        if (! std::isfinite (slotRate) || ! std::isfinite (start) || slotRate <= 0.0 || length < 1)
            continue;
        if (! (start < t1 && t0 < start + (double) length / slotRate))
            continue;

        const int channels = juce::jmin (numChannels, slot.audio.getNumChannels());

        if (std::abs (slotRate - hostRate) <= 0.5)
        {
            const juce::int64 slotStart = roundToSamplePosition (start, hostRate);
            const juce::int64 from = juce::jmax (slotStart, blockStart);
            const juce::int64 to = juce::jmin (slotStart + length, blockStart + numSamples);
            if (to <= from)
                continue;

            for (int ch = 0; ch < channels; ++ch)
                mixBuffer.addFrom (ch, (int) (from - blockStart), slot.audio, ch, (int) (from - slotStart), (int) (to - from));
            continue;
        }

        const int last = length - 1;
        for (int ch = 0; ch < channels; ++ch)
        {
            const float* s = slot.audio.getReadPointer (ch);
            float* out = mixBuffer.getWritePointer (ch);
            for (int i = 0; i < numSamples; ++i)
            {
                const double t = t0 + (double) i / hostRate - start;
                if (t < 0.0)
                    continue;
                const double pos = t * slotRate;
                if (pos >= (double) last)
                    break;
                const int i0 = (int) pos;
                const float frac = (float) (pos - (double) i0);
                const int i1 = juce::jmin (i0 + 1, last);
                out[i] += s[i0] + (s[i1] - s[i0]) * frac;
            }
        }
    }

    setGain.setTargetValue (rampableGain (set.gain.load(), setGain.getTargetValue()));
    setGain.applyGain (mixBuffer, numSamples);
    muteGain.setTargetValue (muteGainTarget.load());
    muteGain.applyGain (mixBuffer, numSamples);
}

void SorvelAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;

    if (hostKind != hostDorico && hostKind != hostSibelius)
    {
        buffer.clear();
        midi.clear();
        return;
    }

    const bool sibelius = hostKind == hostSibelius;
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    readMidiControllers (midi);
    buffer.clear();

    const auto transport = readTransport();
    copyGuideMidi (midi);
    renderScheduler.setPlayhead (transport.seconds);

    if (! sibelius)
    {
        if (wasPlaying && ! transport.playing)
            noteOnSeen = false;
        if (transport.playing && ! noteOnSeen)
            for (const auto metadata : guideMidi)
                if (isSoundingNoteOn (rawMidi (metadata)))
                {
                    noteOnSeen = true;
                    break;
                }
    }

    const bool started = transport.playing && ! wasPlaying;
    wasPlaying = transport.playing;
    const bool renderedAllowed = transport.playing && ! transport.beforeScoreStart && ! (sibelius && started)
                                 && (sibelius || noteOnSeen);

    const sorvel::ScopedPlaybackSetPin pin (activeSet, inUseSet);
    const auto* set = pin.get();

    // The Sibelius tracker follows every playing block, so that a set published (or pinned
    // again after contention) in the middle of playback starts at the host's place, not where
    // the tracker was left when the last set played.
    juce::int64 blockStart = 0;
    if (sibelius)
    {
        if (transport.playing)
        {
            const juce::int64 hostStart = toSamplePosition (transport.seconds, currentSampleRate);
            if (started)
            {
                sibeliusExpectedSample = hostStart + numSamples;
            }
            else
            {
                const juce::int64 diff = hostStart - sibeliusExpectedSample;
                if (diff < -(juce::int64) numSamples || diff > (juce::int64) currentSampleRate)
                    sibeliusExpectedSample = hostStart;
                blockStart = sibeliusExpectedSample;
                sibeliusExpectedSample += numSamples;
            }
        }
    }
    else
    {
        blockStart = toSamplePosition (transport.seconds, currentSampleRate);
    }

    if (set != nullptr && renderedAllowed)
    {
        mixSlots (*set, blockStart, numChannels, numSamples);
        for (int ch = 0; ch < numChannels; ++ch)
            buffer.addFrom (ch, 0, mixBuffer, ch, 0, numSamples);
    }

    if (sorvel::guideSynthAllowed (pin.outcome(), transport.playing))
    {
        prevAllowSynth = true;
        if (! transport.playing)
        {
            synth.processBlock (buffer, guideMidi);
        }
        else
        {
            synthBuffer.setSize (numChannels, numSamples, false, false, true);
            synthBuffer.clear();
            synth.processBlock (synthBuffer, guideMidi);
            for (int ch = 0; ch < numChannels; ++ch)
                buffer.addFrom (ch, 0, synthBuffer, ch, 0, numSamples);
        }
    }
    else
    {
        if (prevAllowSynth)
            synth.synthesiser.allNotesOff (0, false);
        prevAllowSynth = false;
    }

    const float wet = reverbWetFor (reverbMixPercent.load());
    const auto& current = reverb.getParameters();
    if (std::abs (current.wetLevel - wet) > kParameterTolerance || std::abs (current.dryLevel - kReverbDryLevel) > kParameterTolerance)
    {
        auto params = current;
        params.wetLevel = wet;
        params.dryLevel = kReverbDryLevel;
        reverb.setParameters (params);
    }
    if (numChannels >= 2)
        reverb.processStereo (buffer.getWritePointer (0), buffer.getWritePointer (1), numSamples);
    else if (numChannels == 1)
        reverb.processMono (buffer.getWritePointer (0), numSamples);

    if (sibelius)
        SegmentPostProcessor::applyVolumeAndPan (buffer, (float) hostVolume.load() / 127.0f,
                                                 (float) (hostPan.load() - 64) / 63.0f);
    // The pin ends here, after the last access to the set.
}
