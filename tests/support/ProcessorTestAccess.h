#pragma once
#include "plugin/PluginProcessor.h"

// The processor's private state as tests set it up and observe it. Each area of the processor
// keeps its accessors in its own block below.
struct SorvelProcessorTestAccess
{
    using P = SorvelAudioProcessor;

    // Parts the instance owns.
    static SorvelDataTransfer& dataTransfer (P& p) { return p.dataTransfer; }
    static RenderScheduler& scheduler (P& p) { return p.renderScheduler; }
    static PlaybackManager& playbackManager (P& p) { return p.playbackManager; }
    static SegmentCache& segmentCache (P& p) { return p.segmentCache; }
    static std::atomic<ChunkPlaybackSet*>& activeSet (P& p) { return p.activeSet; }

    // Selection.
    static juce::String& trackName (P& p) { return p.trackName; }
    static juce::String& voiceId (P& p) { return p.voiceId; }
    static int& chorusVoiceCount (P& p) { return p.chorusVoiceCount; }

    // Audio callback. publishSet frees the set it replaces: call it only while no block runs.
    static void publishSet (P& p, ChunkPlaybackSet* s) { delete sorvel::exchangePlaybackSet (p.activeSet, s); }
    static std::atomic<ChunkPlaybackSet*>& inUseSet (P& p) { return p.inUseSet; }
    static int handshakeId (P& p) { return p.handshakeId.load(); }
    static bool audioHandOffPending (P& p) { return p.audioHandOffPending.load(); }
    static int audioHandOffsDelivered (P& p) { return p.audioHandOffsDelivered; }
    static int bankMsb (P& p) { return p.bankMsb.load(); }
    static int bankLsb (P& p) { return p.bankLsb.load(); }
    static bool bankSelectPending (P& p) { return p.bankSelectPending.load(); }
    static int pendingProgram (P& p) { return p.pendingProgram.load(); }
    static int lastHostProgram (P& p) { return p.lastHostProgram.load(); }
    static int hostVolume (P& p) { return p.hostVolume.load(); }
    static int hostPan (P& p) { return p.hostPan.load(); }
    static std::atomic<int>& reverbMixPercent (P& p) { return p.reverbMixPercent; }
    static std::atomic<float>& muteGainTarget (P& p) { return p.muteGainTarget; }
    static bool noteOnSeen (P& p) { return p.noteOnSeen; }
    static juce::int64 sibeliusExpectedSample (P& p) { return p.sibeliusExpectedSample; }
    static const juce::MidiBuffer& guideMidi (P& p) { return p.guideMidi; }
    static SimpleSynth& synth (P& p) { return p.synth; }
    static const juce::Reverb& reverb (P& p) { return p.reverb; }
    static double currentSampleRate (P& p) { return p.currentSampleRate; }
};
