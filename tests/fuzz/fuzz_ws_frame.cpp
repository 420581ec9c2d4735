// The payload of one frame from the remote-control service (at most 64 KiB): text, then JSON.
#include "interchange/DoricoProgressBridge.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    sorvel::fuzz::silenceLog();
    if (size > 65535)
        return 0;
    if (const auto text = sorvel::frameText (data, size))
    {
        const auto message = sorvel::parseFrameJson (*text);
        message.getProperty ("message", {}).toString();
        message.getProperty ("code", {}).toString();
        message.getProperty ("sessionToken", {}).toString();
    }
    return 0;
}
