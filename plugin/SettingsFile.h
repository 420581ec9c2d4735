#pragma once
#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>
#include <optional>

namespace sorvel
{
// The keys and values of a settings file in JUCE's XML properties form (root "PROPERTIES", one
// "VALUE" per key with "name" and "val", or the value as a child element). The file is read
// once; its bytes are checked and only the checked text is parsed, so no reader sees bytes the
// check has not seen, whatever happens to the file meanwhile. An absent file gives no values;
// one too large, damaged or not a settings document gives nothing, and whyNot says why.
std::optional<juce::StringPairArray> readSettingsValues (const juce::File& file, size_t maxBytes, juce::String& whyNot);

// Settings kept in a file of that form: values set are written a moment later, at the latest
// when the object goes, or at once by save. Written through a temporary file renamed over the
// old one once all of it is on the disk, so a reader never sees a part of one. A save that
// fails logs why and keeps the values to be written: it is tried again a while later, or
// sooner when a value is set (with millisecondsBeforeSaving < 0, only save() and the object's
// end write). Without a file the values live in memory only.
class SettingsFile : public juce::PropertySet,
                     private juce::Timer
{
public:
    SettingsFile (const juce::File& file, int millisecondsBeforeSaving);
    ~SettingsFile() override;

    // False when the file could not be written: the values stay to be written next time.
    bool save();
    bool saveIfNeeded();

private:
    void propertyChanged() override;
    void timerCallback() override;
    bool writeFile();

    const juce::File file;
    const int saveDelayMs;
    bool needsWriting = false; // guarded by getLock()

    JUCE_DECLARE_NON_COPYABLE (SettingsFile)
};
} // namespace sorvel
