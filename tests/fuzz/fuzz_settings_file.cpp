// The settings file as the processor opens it: checked, then read by JUCE's PropertiesFile only
// when the check lets it.
#include "platform/XmlCheck.h"
#include "tests/fuzz/FuzzSupport.h"
#include <juce_data_structures/juce_data_structures.h>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    sorvel::fuzz::silenceLog();
    const auto file = sorvel::fuzz::scratchFolder().getChildFile ("Sorvel.settings");
    if (! sorvel::fuzz::writeInput (file, data, size))
        return 0;
    juce::String whyNot;
    if (! sorvel::platform::settingsFileIsSafeToRead (file, 16 * 1024 * 1024, whyNot))
        return 0;

    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.ignoreCaseOfKeyNames = true;
    options.doNotSave = true;
    juce::PropertiesFile settings (file, options);
    const auto& all = settings.getAllProperties();
    for (int i = 0; i < all.size(); ++i)
        if (all.getAllKeys()[i].isEmpty())
            abort();
    return 0;
}
