// A raw reply of the render server (health, version and voice list requests): status line,
// body, and the body's JSON as the health probe and the voice list read it.
#include "render/APICommunication.h"
#include "platform/OutsideInput.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    sorvel::fuzz::silenceLog();
    const juce::MemoryBlock bytes (data, size);
    const auto reply = sorvel::parseSocketReply (bytes, "GET /health");
    if (reply.body.getNumBytesAsUTF8() > size)
        abort();

    juce::var parsed;
    sorvel::parseBoundedJson (reply.body, parsed);
    if (auto* object = parsed.getDynamicObject())
    {
        object->getProperty ("version").toString().trim();
        object->getProperty ("required_version").toString().trim();
        object->getProperty ("download_url").toString();
    }
    APICommunication ("fuzz").parseVoicesFromJson (reply.body);
    return 0;
}
