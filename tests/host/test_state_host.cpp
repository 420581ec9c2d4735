// The built bundle's saved state through the stand-in notation host: the host saves the state
// into its project and a later host process reopens it; bytes that are no state change
// nothing; a Sibelius score keeps its voice, reverb and language in the settings file for the
// next project.
#include "interchange/SorvelDataTransfer.h"
#include "plugin/PluginProcessor.h"
#include "tests/host/HostRun.h"
#include "tests/support/PrivateLoopback.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>

using namespace sorvel::test;

namespace
{
// The bundle in the host reaches for the render server on its fixed port: with a loopback of
// its own, nothing another program runs there answers it, and its requests reach no other
// program's stand-in.
const bool ownLoopback = enterPrivateLoopback();

const char* const kDorico = "Dorico 5.app/Contents/MacOS/Dorico";
const char* const kSibelius = "Sibelius.app/Contents/MacOS/Sibelius";

juce::MemoryBlock bytesOf (const juce::ValueTree& tree)
{
    juce::MemoryOutputStream out;
    tree.writeToStream (out);
    return out.getMemoryBlock();
}

juce::ValueTree state (const juce::String& track, const juce::String& voice, const juce::var& chorus,
                       const juce::var& reverb, const juce::String& language)
{
    juce::ValueTree t ("SorvelState");
    t.setProperty ("trackName", track, nullptr);
    t.setProperty ("voiceId", voice, nullptr);
    if (! chorus.isVoid())
        t.setProperty ("chorusVoiceCount", chorus, nullptr);
    if (! reverb.isVoid())
        t.setProperty ("reverbMixPercent", reverb, nullptr);
    if (language.isNotEmpty())
        t.setProperty ("scoreLanguage", language, nullptr);
    return t;
}

juce::File writeBytes (const juce::File& file, const juce::MemoryBlock& bytes)
{
    file.replaceWithData (bytes.getData(), bytes.getSize());
    return file;
}

// The state tree at the start of what the host saved (the plug-in's framework appends its
// own data after it).
juce::ValueTree savedTree (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return juce::ValueTree::readFromData (bytes.getData(), bytes.getSize());
}

void expectOk (const HostRunResult& r)
{
    ASSERT_TRUE (r.started);
    ASSERT_FALSE (r.timedOut) << r.output;
    ASSERT_EQ (0, r.exitCode) << r.output;
    ASSERT_TRUE (r.json.isObject()) << r.output;
    EXPECT_TRUE ((bool) r.json["ok"]) << juce::JSON::toString (r.json["errors"]) << "\n" << r.output;
}

// Opens a project: a host process with one instance that reads the project's state file,
// restores it, runs for a while, and saves its state to the out file.
HostRunResult openProject (const juce::File& root, const char* executable, const juce::File& in, const juce::File& out,
                           int runMs = 0)
{
    juce::StringArray steps { "create a", "state_read " + in.getFullPathName(), "restore" };
    if (runMs > 0)
        steps.add ("wait " + juce::String (runMs));
    steps.addArray ({ "save", "state_write " + out.getFullPathName(), "destroy a", "unload" });
    return runHost (root, executable, steps);
}

juce::String md5 (const juce::String& s) { return juce::MD5 (s.toUTF8()).toHexString(); }

// How another program using JUCE reads and writes the settings file.
juce::PropertiesFile::Options juceSettingsOptions()
{
    juce::PropertiesFile::Options o;
    o.ignoreCaseOfKeyNames = true;
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    o.millisecondsBeforeSaving = -1;
    return o;
}
} // namespace

TEST (StateInHost, SaveAndReopenGiveTheChoicesBack)
{
    struct Case
    {
        const char* executable;
        const char* expectedLanguage;
    };
    // Sibelius keeps a score's language in the settings file, not in the project.
    for (const auto& c : { Case { kDorico, "es" }, Case { kSibelius, "en" } })
    {
        SCOPED_TRACE (c.executable);
        TempHome home;
        TempDir root;
        const auto project = writeBytes (root.file ("project.bin"), bytesOf (state ("Soprano", "v1", 4, 30, "es")));
        const auto saved = root.file ("saved.bin"), reopened = root.file ("reopened.bin");

        expectOk (openProject (root.path(), c.executable, project, saved));
        expectOk (openProject (root.path(), c.executable, saved, reopened));

        for (const auto& file : { saved, reopened })
        {
            const auto t = savedTree (file);
            ASSERT_EQ (juce::String ("SorvelState"), t.getType().toString()) << file.getFileName();
            EXPECT_EQ (juce::String ("Soprano"), t["trackName"].toString());
            EXPECT_EQ (juce::String ("v1"), t["voiceId"].toString());
            EXPECT_EQ (4, (int) t["chorusVoiceCount"]);
            EXPECT_EQ (30, (int) t["reverbMixPercent"]);
            if (juce::String (c.executable) == kSibelius)
            {
                EXPECT_EQ (juce::String (c.expectedLanguage), t["scoreLanguage"].toString());
            }
        }
        const auto log = readLog (home.home());
        EXPECT_TRUE (log.contains ("[Restore] scheduleAutoRender for track=Soprano voice=v1 chorus=4"))
            << log.joinIntoString ("\n");
    }
}

TEST (StateInHost, BytesThatAreNoStateChangeNothing)
{
    TempHome home;
    TempDir root;
    juce::Random rng (99);
    const auto real = bytesOf (state ("Soprano", "v1", 9, 80, "la"));

    juce::StringArray steps { "create a" };
    std::vector<juce::File> inputs;
    for (size_t n : { (size_t) 1, (size_t) 7, real.getSize() / 2, real.getSize() - 1 })
        inputs.push_back (writeBytes (root.file ("cut" + juce::String ((int) n)), juce::MemoryBlock (real.getData(), n)));
    for (int i = 0; i < 5; ++i)
    {
        juce::MemoryBlock junk ((size_t) 1 + (size_t) rng.nextInt (400));
        rng.fillBitsRandomly (junk.getData(), junk.getSize());
        inputs.push_back (writeBytes (root.file ("junk" + juce::String (i)), junk));
    }
    // A child count of two billion, which the tree reader would try to reserve.
    const juce::uint8 forged[] = { 'S', 'o', 'r', 'v', 'e', 'l', 'S', 't', 'a', 't', 'e', 0, 0, 4, 0xff, 0xff, 0xff, 0x7f };
    inputs.push_back (writeBytes (root.file ("forged"), juce::MemoryBlock (forged, sizeof forged)));

    for (const auto& f : inputs)
        steps.addArray ({ "state_read " + f.getFullPathName(), "restore" });
    const auto out = root.file ("after.bin");
    steps.addArray ({ "save", "state_write " + out.getFullPathName(), "destroy a", "unload" });
    expectOk (runHost (root.path(), kDorico, steps));

    const auto t = savedTree (out);
    EXPECT_EQ (juce::String(), t["trackName"].toString());
    EXPECT_EQ (juce::String(), t["voiceId"].toString());
    EXPECT_EQ (6, (int) t["chorusVoiceCount"]);
    EXPECT_EQ (0, (int) t["reverbMixPercent"]);
    EXPECT_FALSE (readLog (home.home()).joinIntoString ("\n").contains ("[Restore]"));
}

// The framework's trailer after the processor's state, [int64 0][private data][int64 its
// size]["JUCEPrivateData"], forged with a size that does not fit the state: the state goes to
// the processor whole, which refuses it with a line, and a real saved state still restores.
TEST (StateInHost, AForgedFrameworkTrailerIsRefusedAndARealStateStillRestores)
{
    TempHome home;
    TempDir root;
    const auto project = writeBytes (root.file ("project.bin"), bytesOf (state ("Soprano", "v1", 4, 30, {})));
    const auto saved = root.file ("saved.bin");
    expectOk (openProject (root.path(), kDorico, project, saved));

    const auto forged = [] (juce::uint64 privateSize, size_t leading)
    {
        juce::MemoryOutputStream out;
        for (size_t i = 0; i < leading; ++i)
            out.writeByte ((char) ('a' + (char) (i % 26)));
        out.writeInt64 ((juce::int64) privateSize); // little-endian, as the framework writes it
        out << "JUCEPrivateData";
        return out.getMemoryBlock();
    };
    struct Case
    {
        const char* name;
        juce::MemoryBlock bytes;
    };
    const Case cases[] = {
        { "size far past the state (87 bytes)", forged (0x7fffff00, 64) },
        { "size one past what fits", forged (64 - 8 + 1, 64) },
        { "size that wraps", forged (~(juce::uint64) 0, 64) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto bad = writeBytes (root.file ("forged.bin"), c.bytes);
        const auto after = root.file ("after.bin");
        const auto run = runHost (root.path(), kDorico,
                                  { "create a", "state_read " + bad.getFullPathName(), "restore",
                                    "state_read " + saved.getFullPathName(), "restore",
                                    "save", "state_write " + after.getFullPathName(), "destroy a", "unload" });
        expectOk (run);
        const auto t = savedTree (after);
        EXPECT_EQ (juce::String ("Soprano"), t["trackName"].toString());
        EXPECT_EQ (juce::String ("v1"), t["voiceId"].toString());
        EXPECT_EQ (4, (int) t["chorusVoiceCount"]);
        EXPECT_EQ (30, (int) t["reverbMixPercent"]);
    }
    const auto log = readLog (home.home());
    EXPECT_TRUE (log.contains ("[State] Ignored a saved state that cannot be read (87 bytes)")) << log.joinIntoString ("\n");
}

// Two projects of one Sibelius score, each in its own host process: the second finds the
// voice, reverb and language that the first left in the settings file.
TEST (StateInHost, ASibeliusScoreKeepsItsChoicesAcrossProjects)
{
    TempHome home;
    TempDir root;
    const auto scoreFolder = root.file ("Scores/PlaybackData/score-1");
    ASSERT_TRUE (scoreFolder.createDirectory());
    const auto sidecar = SorvelDataTransfer::getSibeliusSidecarFile();
    ASSERT_TRUE (sidecar.getParentDirectory().createDirectory());
    ASSERT_TRUE (sidecar.replaceWithText (R"({"activeScore":{"dataPath":")" + scoreFolder.getFullPathName() + "\"}}"));

    // The language last used anywhere, which the first project's score takes as its own.
    const auto settingsFile = SorvelAudioProcessor::GlobalSettingsResource::settingsFile();
    {
        juce::PropertiesFile settings (settingsFile, juceSettingsOptions());
        settings.setValue ("scoreLanguage", "es");
        ASSERT_TRUE (settings.save());
    }

    // First project: the voice is written on the store's second pass; the reverb only once it
    // changes after the first pass, here by a second restore. The stores run on the host's run
    // loop, which a busy machine may turn late: the host waits until the file holds each key.
    const auto voiceKey = "sibVoice_" + md5 ("score-1|Soprano");
    const auto reverbKey = "sibReverb_" + md5 ("score-1|Soprano");
    const auto langKey = "sibLang_" + md5 ("score-1");
    // The host's steps split their words at blanks: the file is reached through a link whose
    // path has none.
    const auto settingsFolder = root.file ("settings-folder");
    ASSERT_TRUE (settingsFile.getParentDirectory().createSymbolicLink (settingsFolder, true));
    const auto awaitKey = [&] (const juce::String& key)
    {
        return "await_file " + settingsFolder.getChildFile (settingsFile.getFileName()).getFullPathName() + " " + key + " 30000";
    };
    const auto first = writeBytes (root.file ("first.bin"), bytesOf (state ("Soprano", "v1", 5, 40, {})));
    const auto changed = writeBytes (root.file ("changed.bin"), bytesOf (state ("Soprano", "v1", 5, 55, {})));
    expectOk (runHost (root.path(), kSibelius,
                       { "create a", "state_read " + first.getFullPathName(), "restore", awaitKey (voiceKey),
                         "state_read " + changed.getFullPathName(), "restore", awaitKey (reverbKey), awaitKey (langKey),
                         "destroy a", "unload" }));
    {
        juce::PropertiesFile settings (settingsFile, juceSettingsOptions());
        EXPECT_EQ (juce::String ("v1"), settings.getValue (voiceKey));
        EXPECT_EQ (juce::String ("55"), settings.getValue (reverbKey));
        EXPECT_EQ (juce::String ("es"), settings.getValue (langKey));
        // Meanwhile another score set the last language to something else.
        settings.setValue ("scoreLanguage", "la");
        ASSERT_TRUE (settings.save());
    }

    // Second project: the same track, no voice and no reverb of its own.
    const auto second = writeBytes (root.file ("second.bin"), bytesOf (state ("Soprano", {}, {}, {}, {})));
    const auto saved = root.file ("second-saved.bin");
    expectOk (openProject (root.path(), kSibelius, second, saved, 1500));

    const auto t = savedTree (saved);
    EXPECT_EQ (juce::String ("v1"), t["voiceId"].toString());
    EXPECT_EQ (55, (int) t["reverbMixPercent"]);
    const auto log = readLog (home.home());
    const auto text = log.joinIntoString ("\n");
    EXPECT_TRUE (log.contains ("[VoiceStore] restored id=v1 track=Soprano key=" + voiceKey)) << text;
    EXPECT_TRUE (log.contains ("[Reverb][store] restored 55 track=Soprano key=" + reverbKey)) << text;
    EXPECT_TRUE (log.contains ("[LangStore] restored es key=" + langKey)) << text;
}
