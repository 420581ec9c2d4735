// The body of a segment render reply: UTF-8 check, bounded JSON, then its path and time shift.
#include "platform/OutsideInput.h"
#include "render/SegmentRequest.h"
#include "tests/fuzz/FuzzSupport.h"
#include <cmath>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    sorvel::fuzz::silenceLog();
    juce::var reply;
    // Bytes that are not UTF-8 leave the reply void, as the product's check of the reply does.
    sorvel::parseBoundedJson (data, size, reply, { 1024 * 1024, 256 });
    if (reply.getDynamicObject() == nullptr)
        return 0;
    const auto uri = reply["uri"].toString();
    if (uri.isNotEmpty())
        sorvel::isAcceptableRenderedFilePath (uri);
    const auto segment = reply["segment"];
    if (segment.getDynamicObject() != nullptr && segment.hasProperty ("pst"))
        std::isfinite ((double) segment["pst"]);
    return 0;
}
