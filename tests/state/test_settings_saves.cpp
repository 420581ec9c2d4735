// Saves of the settings file are whole or fail: a file-size limit that cuts a write short, and
// the settings folder removed or blocked while the settings are open. A failed save says why
// and is tried again.
#include "plugin/PluginProcessor.h"
#include "plugin/SettingsFile.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>

using sorvel::test::CapturingLogger;
using sorvel::test::TempHome;
using Resource = SorvelAudioProcessor::GlobalSettingsResource;

namespace
{
// The bytes JUCE's XML writer gives these values, with the options the settings were always
// written with: saved files must stay as they were.
juce::MemoryBlock asJuceWritesThem (const juce::StringPairArray& values)
{
    juce::XmlElement doc ("PROPERTIES");
    for (int i = 0; i < values.size(); ++i)
    {
        auto* e = doc.createNewChildElement ("VALUE");
        e->setAttribute ("name", values.getAllKeys()[i]);
        e->setAttribute ("val", values.getAllValues()[i]);
    }
    juce::MemoryOutputStream out;
    doc.writeTo (out, {});
    return out.getMemoryBlock();
}

// Values whose settings document is somewhat over `bytes` long.
juce::StringPairArray valuesOfAbout (int bytes)
{
    juce::StringPairArray values;
    for (int i = 0; i * 1000 < bytes; ++i)
        values.set ("sibVoice_" + juce::String (i), juce::String::repeatedString ("v", 1000));
    return values;
}

juce::String settingOnDisk (const juce::String& key)
{
    juce::String whyNot;
    const auto values = sorvel::readSettingsValues (Resource::settingsFile(), 1 << 20, whyNot);
    return values ? (*values)[key] : juce::String();
}

juce::String couldNotSave (const juce::String& why)
{
    return "[Settings] Could not save " + Resource::settingsFile().getFullPathName() + ": " + why;
}
} // namespace

// A save under a file-size limit, in a child process: either it fails, says why and leaves the
// old file as it was, or it says it saved and the new file is in place whole. The child's
// settings object goes before the child does, so its last attempt is under the limit too.
TEST (SettingsSaves, AFileSizeLimitNeverLeavesAPartOfAFile)
{
    // A cut within the last write JUCE's stream made (it missed that one) and one before it.
    struct Case
    {
        rlim_t limit;
        int documentBytes;
        bool saved;
    };
    const Case cases[] = {
        { 8 * 1024, 12 * 1024, false },
        { 20 * 1024, 40 * 1024, false },
        { 64 * 1024, 40 * 1024, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("a document of " + juce::String (c.documentBytes) + " bytes under a limit of " + juce::String ((juce::int64) c.limit));
        TempHome home;
        const auto file = Resource::settingsFile();
        juce::StringPairArray oldValues;
        oldValues.set ("scoreLanguage", "la");
        const auto oldBytes = asJuceWritesThem (oldValues);
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithData (oldBytes.getData(), oldBytes.getSize()));

        const auto values = valuesOfAbout (c.documentBytes);
        const auto newBytes = asJuceWritesThem (values);
        ASSERT_GE (newBytes.getSize(), (size_t) c.documentBytes);

        const auto report = sorvel::test::runUnderFileSizeLimit (c.limit, [&] {
            sorvel::SettingsFile settings (file, -1);
            for (int i = 0; i < values.size(); ++i)
                settings.setValue (values.getAllKeys()[i], values.getAllValues()[i]);
            CapturingLogger log;
            juce::StringArray lines { settings.save() ? "saved" : "not saved" };
            for (const auto& line : log.lines())
                lines.add (line);
            return lines.joinIntoString ("\n").toStdString();
        });

        juce::StringArray expected { c.saved ? "saved" : "not saved" };
        if (! c.saved)
            expected.add (couldNotSave (std::strerror (EFBIG)));
        EXPECT_EQ (expected.joinIntoString ("\n"), report);

        juce::MemoryBlock inPlace;
        EXPECT_TRUE (file.loadFileAsData (inPlace));
        EXPECT_TRUE (inPlace == (c.saved ? newBytes : oldBytes))
            << inPlace.getSize() << " bytes in place, of " << oldBytes.getSize() << " old and " << newBytes.getSize() << " new";
        // No temporary file is left beside it.
        EXPECT_EQ (file.getFileName(), sorvel::test::childNames (file.getParentDirectory()));
    }
}

// The folder made once at the start may go while the host runs (a clean-up tool, a user): it is
// made again by the save of a value set afterwards, whether the timer or the object's end
// saves it.
TEST (SettingsSaves, AValueSetAfterTheFolderWasRemovedReachesTheDisk)
{
    for (const bool byTheTimer : { true, false })
    {
        SCOPED_TRACE (byTheTimer ? "saved by the timer" : "saved as the settings go");
        TempHome home;
        const auto folder = Resource::settingsFile().getParentDirectory();
        {
            Resource resource;
            auto& props = *resource.properties;
            props.setValue ("scoreLanguage", "en");
            ASSERT_TRUE (props.save());
            ASSERT_TRUE (folder.deleteRecursively());

            props.setValue ("scoreLanguage", "la");
            if (byTheTimer)
            {
                EXPECT_TRUE (sorvel::test::runMessageLoopUntil ([] { return settingOnDisk ("scoreLanguage") == "la"; }, 30000));
            }
        }
        EXPECT_EQ (juce::String ("la"), settingOnDisk ("scoreLanguage"));
    }
}

// A save that fails writes one line with its reason, keeps the values, and is tried again
// later with nothing more set.
TEST (SettingsSaves, AFailedSaveSaysWhyAndIsTriedAgain)
{
    TempHome home;
    CapturingLogger log;
    Resource resource;
    auto& props = *resource.properties;
    const auto folder = Resource::settingsFile().getParentDirectory();

    // A plain file where the folder goes: the folder cannot be made.
    ASSERT_TRUE (folder.getParentDirectory().createDirectory());
    ASSERT_TRUE (folder.replaceWithText ("in the way"));
    props.setValue ("scoreLanguage", "la");

    const auto line = couldNotSave ("cannot make its folder: " + juce::String (std::strerror (EEXIST)));
    ASSERT_TRUE (sorvel::test::runMessageLoopUntil ([&] { return log.anyContains ("[Settings]"); }, 30000));
    EXPECT_EQ (std::vector<juce::String> { line }, log.lines());
    EXPECT_EQ (juce::String ("la"), props.getValue ("scoreLanguage"));

    ASSERT_TRUE (folder.deleteFile());
    EXPECT_TRUE (sorvel::test::runMessageLoopUntil ([] { return settingOnDisk ("scoreLanguage") == "la"; }, 30000));
    for (const auto& l : log.lines())
    {
        EXPECT_EQ (line, l);
    }
}
