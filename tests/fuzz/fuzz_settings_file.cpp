// The settings file as the processor opens it: read once, checked, and only the checked text
// parsed into values.
#include "plugin/SettingsFile.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    sorvel::fuzz::silenceLog();
    const auto file = sorvel::fuzz::scratchFolder().getChildFile ("Sorvel.settings");
    if (! sorvel::fuzz::writeInput (file, data, size))
        return 0;
    juce::String whyNot;
    const auto values = sorvel::readSettingsValues (file, 16 * 1024 * 1024, whyNot);
    if (values.has_value() == whyNot.isNotEmpty())
        abort();
    if (values)
        for (int i = 0; i < values->size(); ++i)
            if (values->getAllKeys()[i].isEmpty())
                abort();
    return 0;
}
