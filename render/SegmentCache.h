#pragma once
#include <juce_audio_basics/juce_audio_basics.h>

#include <string>
#include <unordered_map>

// Decoded segment audio by segment key, owned by the processor and emptied by its cache-clearing
// paths. Message thread only; no lock of its own.
class SegmentCache
{
public:
    struct Segment
    {
        juce::AudioBuffer<float> audio;
    };

    void clear();

    std::unordered_map<std::string, Segment> entries;
};
