// The notation host's sidecar file, read where the host writes it (under a private HOME).
#include "interchange/SorvelDataTransfer.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    sorvel::fuzz::silenceLog();
    sorvel::fuzz::scratchFolder();
    if (! sorvel::fuzz::writeInput (SorvelDataTransfer::getSibeliusSidecarFile(), data, size))
        return 0;
    SorvelDataTransfer transfer (1);
    transfer.getInterchangeFolder();
    return 0;
}
