#pragma once
#include <juce_core/juce_core.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include "render/APICommunication.h"
#include "render/Chunk.h"
#include "render/ChunkPlaybackSet.h"
#include "render/DynamicsProcessor.h"
#include "render/ProgressBridge.h"
#include "render/TrackGain.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The render job that the processor hands to its scheduler.
struct RenderRequest
{
    juce::String content;     // score content JSON text
    juce::String speakerId;   // the server's voice id, sent as "speaker_id"
    juce::String voiceName;   // display name of the voice; may be empty
    juce::String trackName;   // used in progress titles
    int voiceCount = 0;       // chorus size; 0 for a solo voice
    juce::String language;    // sent as "language" when not empty
};

// One queue entry of the scheduler.
struct RenderTask
{
    enum Status
    {
        Pending = 0,
        Rendering = 1,
        Done = 2,
        Failed = 3
    };

    Chunk chunk;
    int status = Pending;
    int attempts = 0;     // failed render attempts so far
    int slotIndex = 0;    // position in the conversion reply = slot in the playback set
};

// Turns the latest render job of its instance into playback sets: conversion, play-head
// ordered chunk renders with reuse, shaping, slot fill and loudness, progress reporting.
class RenderScheduler : public juce::Thread
{
public:
    struct RenderedSegment
    {
        juce::String audioPath;
        double pst = 0.0;
    };
    using RenderedSegmentMap = std::unordered_map<std::string, RenderedSegment>;

    RenderScheduler (APICommunication& api,
                     std::atomic<ChunkPlaybackSet*>& activeSet,
                     std::atomic<ChunkPlaybackSet*>& inUseSet);
    ~RenderScheduler() override;

    void run() override;

    void setProgressBridge (ProgressBridge* bridge);

    // Message thread or the auto-render thread. A newer request replaces one not yet taken.
    void requestRebuild (const RenderRequest& request);

    // Drops the published set and the host progress; the queue goes on into the reuse map.
    void cancel();

    // Audio thread, every block: a relaxed store, never blocks.
    void setPlayhead (double seconds) noexcept { playhead.store (seconds, std::memory_order_relaxed); }

    bool isRendering() const noexcept { return rendering.load(); }

    RenderedSegmentMap takeRenderedSegments();

    void scheduleSetDeletion (ChunkPlaybackSet* set);

    void dismissActiveProgress();

    // Ends the thread (up to 60 s). Once called, no request starts the thread again.
    void stop();

    // Play-head order key of one task (lower goes first).
    static juce::int64 playheadOrderKey (const RenderTask& task, double playheadSeconds) noexcept;

    // Decodes a rendered WAV file into a float buffer of its channel count and length, reading
    // only its "fmt " and "data" chunks (sorvel::decodeRenderedWav). False,
    // with the buffer untouched, when it is no WAV file (noReader) or is empty, unreadable, or
    // its header claims more samples than the file holds or than any segment has. Non-finite
    // samples come back as 0. formats is not consulted (kept for callers).
    static bool decodeRenderedFile (juce::AudioFormatManager& formats, const juce::File& file,
                                    juce::AudioBuffer<float>& out, double& sampleRate, bool& noReader);

    // Test seams: the number of passes of the run loop so far, and the time spent waiting for
    // the server (conversion excluded) against the time spent in this system's own per-chunk
    // work (decode, shaping, slot fill, loudness passes), in microseconds.
    juce::uint32 getPassCountForTesting() const noexcept { return passCount.load(); }
    juce::uint32 getGenerationForTesting() const noexcept { return generation.load(); }
    struct WorkTimes
    {
        juce::int64 serverMicros = 0, ownMicros = 0, gainMicros = 0;
        int chunks = 0;
    };
    WorkTimes getWorkTimesForTesting() const;
    // Puts an entry in the reuse map as a finished chunk render would.
    void addRenderedSegmentForTesting (const std::string& key, const RenderedSegment& segment);

private:
    void processPendingRebuild();
    void reorderByPlayhead (double playheadSeconds);
    SegmentRenderResult renderOrReuse (const Chunk& chunk);
    void updateTrackGain (ChunkPlaybackSet* set, juce::uint32 generationToMatch, bool final);
    void reportProgress();
    void loadAndPublish (const RenderTask& task, const SegmentRenderResult& result, juce::uint32 g);
    juce::Array<Chunk> requestConversion (const RenderRequest& request);
    double currentPlayhead() const noexcept;
    void publishSet (ChunkPlaybackSet* set);

    class ExitWatch;

    APICommunication& api;
    std::atomic<ChunkPlaybackSet*>& activeSet;
    std::atomic<ChunkPlaybackSet*>& inUseSet;
    sorvel::RetiredPlaybackSets pendingDeletion;   // holds pendingDeletionLock

    std::mutex requestLock;
    RenderRequest pendingRequest;
    std::atomic<bool> rebuildPending { false };
    std::atomic<juce::uint32> generation { 0 };

    std::vector<RenderTask> queue;
    juce::uint32 queueGeneration = 0;   // generation the queue was built for

    std::mutex renderedSegmentsLock;
    RenderedSegmentMap renderedSegments;

    RenderRequest activeRequest;
    juce::String activeVoiceLabel;
    // activeRequest's envelope, read at its first decoded chunk and kept for the job's others.
    std::shared_ptr<const DynamicsProcessor::Envelope> activeEnvelope;
    bool activeEnvelopeRead = false;

    std::atomic<double> playhead { 0.0 };
    double lastSortedPlayhead = -1.0;
    std::atomic<bool> rendering { false };
    juce::WaitableEvent wake;

    juce::AudioFormatManager formatManager;

    juce::uint32 lastGainUpdateMs = 0;
    float trackGain = 1.0f;
    sorvel::TrackGainPass gainPass;

    std::atomic<ProgressBridge*> progressBridge { nullptr };
    std::mutex progressTitleLock;
    juce::String progressVoiceLabel, progressTrackName;

    // Orders the thread's start in requestRebuild against stop().
    std::mutex startStopLock;
    bool stopping = false;

    // The conversion stream in flight, cancelled when the thread is asked to exit.
    std::mutex inFlightLock;
    juce::WebInputStream* inFlightConversion = nullptr;
    std::unique_ptr<ExitWatch> exitWatch;

    bool countedAsWorking = false;
    std::atomic<juce::uint32> passCount { 0 };
    std::atomic<juce::int64> serverMicros { 0 }, ownMicros { 0 }, gainMicros { 0 };
    std::atomic<int> timedChunks { 0 };

    JUCE_DECLARE_NON_COPYABLE (RenderScheduler)
};
