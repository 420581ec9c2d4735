// The state bytes a host hands the processor, read as setStateInformation reads them.
#include "plugin/SavedState.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    sorvel::fuzz::silenceLog();
    const auto values = sorvel::readSavedStateValues (data, size);
    if (! values.has_value())
        return 0;

    // What the processor does with each value: texts are hashed into settings keys, counts
    // are used as they come.
    for (const auto* text : { &values->trackName, &values->voiceId, &values->scoreLanguage })
        if (text->has_value())
            sorvel::settingsKeyHash (**text + "|" + **text);
    if (values->chorusVoiceCount.has_value() && (*values->chorusVoiceCount < 3 || *values->chorusVoiceCount > 10))
        abort();
    if (values->reverbMixPercent.has_value() && (*values->reverbMixPercent < 0 || *values->reverbMixPercent > 100))
        abort();
    return 0;
}
