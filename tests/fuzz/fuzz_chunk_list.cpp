// The conversion reply: a JSON list of chunks, as the scheduler reads it.
#include "platform/OutsideInput.h"
#include "render/Chunk.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    sorvel::fuzz::silenceLog();
    juce::var reply;
    // Bytes that are not UTF-8 leave the reply void, as the product's check of the reply does.
    sorvel::parseBoundedJson (data, size, reply, { 64 * 1024 * 1024, 256 });
    if (auto* elements = reply.getArray())
        for (const auto& e : *elements)
        {
            const auto chunk = Chunk::fromJson (e);
            if ((juce::int64) chunk.voiceLevel != (juce::int64) chunk.renderIdx + 1)
                abort();
        }
    return 0;
}
