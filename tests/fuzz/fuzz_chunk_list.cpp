// The conversion reply: a JSON list of chunks, as the scheduler reads it.
#include "platform/OutsideInput.h"
#include "render/Chunk.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    sorvel::fuzz::silenceLog();
    const auto text = sorvel::textFromBytes (data, size, sorvel::InvalidUtf8::refuse);
    if (! text)
        return 0;
    juce::var reply;
    sorvel::parseBoundedJson (*text, reply, { 64 * 1024 * 1024, 256 });
    if (auto* elements = reply.getArray())
        for (const auto& e : *elements)
        {
            const auto chunk = Chunk::fromJson (e);
            if ((juce::int64) chunk.voiceLevel != (juce::int64) chunk.renderIdx + 1)
                abort();
        }
    return 0;
}
