// The remote-control service's reply to the WebSocket upgrade request.
#include "interchange/DoricoProgressBridge.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    sorvel::fuzz::silenceLog();
    sorvel::websocketUpgradeAccepted (juce::MemoryBlock (data, size));
    return 0;
}
