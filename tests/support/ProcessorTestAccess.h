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
};
