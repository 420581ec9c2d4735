// A rendered file as the scheduler decodes it.
#include <juce_audio_formats/juce_audio_formats.h>
#include "render/RenderScheduler.h"
#include "tests/fuzz/FuzzSupport.h"
#include <cmath>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    sorvel::fuzz::silenceLog();
    // A single format manager, static, kept for every input this process runs and handed to each
    // decode.
    static juce::AudioFormatManager formats;
    // Every input is written to the same file, replacing the previous one.
    const auto file = sorvel::fuzz::scratchFolder().getChildFile ("rendered.wav");
    if (! sorvel::fuzz::writeInput (file, data, size))
        return 0;
    juce::AudioBuffer<float> out;
    double rate = 0.0;
    bool noReader = false;
    // Samples are checked only when the decode reports success; a sample that is not finite
    // aborts.
    if (RenderScheduler::decodeRenderedFile (formats, file, out, rate, noReader))
        for (int ch = 0; ch < out.getNumChannels(); ++ch)
            for (int i = 0; i < out.getNumSamples(); ++i)
                if (! std::isfinite (out.getSample (ch, i)))
                    abort();
    return 0;
}
