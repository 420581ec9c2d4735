// An enciphered log file as the log reader decodes it.
#include "tools/logreader/LogDecode.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static const juce::BlowFish cipher ("fuzz-key-of-20-chars", 20);
    const auto decoded = sorvel::logfile::decodeLogBytes (data, size, cipher, "SORVEL-LOG");
    for (auto& m : decoded.messages)
        if (! juce::CharPointer_UTF8::isValidString (m.toRawUTF8(), (int) m.getNumBytesAsUTF8()))
            abort();
    return 0;
}
