// A bundle's Info.plist, read from disk for its short version.
#include "platform/BundleVersion.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    sorvel::fuzz::silenceLog();
    const auto bundle = sorvel::fuzz::scratchFolder().getChildFile ("Host.app");
    if (! sorvel::fuzz::writeInput (bundle.getChildFile ("Contents/Info.plist"), data, size))
        return 0;
    if (sorvel::platform::readBundleShortVersion (bundle).getNumBytesAsUTF8() > 127)
        abort();
    return 0;
}
