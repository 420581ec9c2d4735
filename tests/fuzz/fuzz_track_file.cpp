// A track file of the interchange folder: read from disk, then converted to score content.
#include "interchange/SorvelDataTransfer.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    sorvel::fuzz::silenceLog();
    const auto file = sorvel::fuzz::scratchFolder().getChildFile ("track.json");
    if (! sorvel::fuzz::writeInput (file, data, size))
        return 0;
    const auto text = readDawJson (file);
    const auto content = SorvelDataTransfer::jsonToSorvel (text);
    // The conversion's output must itself be readable score content.
    if (content.isNotEmpty() && juce::JSON::parse (content).isVoid())
        abort();
    return 0;
}
