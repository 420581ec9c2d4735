// The bound track file and the export configuration as the processor's watchers read them.
#include "plugin/TrackFileReaders.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    sorvel::fuzz::silenceLog();
    const auto file = sorvel::fuzz::scratchFolder().getChildFile ("Soprano.json");
    if (! sorvel::fuzz::writeInput (file, data, size))
        return 0;

    const auto signature = sorvel::trackSignature (file);
    const auto mute = sorvel::muteSignature (file);
    const auto gain = sorvel::readMuteGainFromTrackJson (file);
    sorvel::activeScoreSignature (file);

    // One reading of the file: parseable for all of them or for none.
    if (gain.has_value() != mute.isNotEmpty())
        abort();
    if (signature.isNotEmpty() && (! gain.has_value() || signature.length() != 32))
        abort();
    if (gain.has_value() && *gain != 0.0f && *gain != 0.3162f && *gain != 1.0f)
        abort();
    return 0;
}
