// The settings file shared by the instances of a process: its keys, the language operations
// and the three Sibelius stores, each pass run by the test in place of its timer.
#include "plugin/PluginProcessor.h"
#include "render/RenderServerEndpoint.h"
#include "tests/state/SlotLog.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/ProcessorTestAccess.h"
#include "tests/support/TempHome.h"
#include "tests/support/RenderServerPort.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <atomic>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// Fresh heap blocks filled with garbage, not left zero by chance: a reader that runs past the
// end of its text then fails every time.
extern "C" const char* __asan_default_options() { return "max_malloc_fill_size=1048576"; }
#endif

using sorvel::test::CapturingLogger;
using sorvel::test::closedPort;
using sorvel::test::SlotLog;
using sorvel::test::TempHome;
using TA = SorvelProcessorTestAccess;

namespace
{
const juce::String kLangKeyAbc = "sibLang_900150983cd24fb0d6963f7d28e17f72";
const juce::String kVoiceKeyAbcSoprano = "sibVoice_cf85833265c5e90f49972a86fcc453fb";

juce::String md5 (const juce::String& s) { return juce::MD5 (s.toUTF8()).toHexString(); }

// The settings file as another process would read it from disk.
juce::StringPairArray settingsOnDisk()
{
    juce::StringPairArray values;
    const auto file = SorvelAudioProcessor::GlobalSettingsResource::settingsFile();
    if (auto xml = juce::parseXML (file))
        for (auto* e : xml->getChildWithTagNameIterator ("VALUE"))
            values.set (e->getStringAttribute ("name"), e->getStringAttribute ("val"));
    return values;
}

// A Sibelius instance under a temporary HOME whose sidecar names the score folder
// .../PlaybackData/<guid>; the store timers are too slow to tick during a test.
class SibeliusStores : public ::testing::Test
{
protected:
    TempHome home;
    int savedStoreMs = sorvel::processorTimings().storeMs;
    std::unique_ptr<SorvelAudioProcessor> p;

    void SetUp() override
    {
        sorvel::setRenderServerPortForTesting (closedPort());
        sorvel::processorTimings().storeMs = 3600 * 1000;
    }

    void TearDown() override
    {
        p.reset();
        sorvel::processorTimings().storeMs = savedStoreMs;
        sorvel::setRenderServerPortForTesting (0);
    }

    void pointSidecarAt (const juce::String& guid)
    {
        const auto folder = home.file ("Scores/PlaybackData").getChildFile (guid);
        ASSERT_TRUE (folder.createDirectory());
        const auto sidecar = SorvelDataTransfer::getSibeliusSidecarFile();
        ASSERT_TRUE (sidecar.getParentDirectory().createDirectory());
        ASSERT_TRUE (sidecar.replaceWithText (R"({"activeScore":{"dataPath":")" + folder.getFullPathName() + "\"}}"));
    }

    void build (const juce::String& guid, const juce::String& track = "Soprano")
    {
        // The coordinator's map outlives instances: the score starts without a language.
        LocalServerCoordinator::get().setScoreLanguage (guid, {}, false);
        pointSidecarAt (guid);
        p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostSibelius);
        TA::trackName (*p) = track;
    }

    sorvel::SettingsFile& props() { return *TA::settings (*p); }
};
} // namespace

TEST_F (SibeliusStores, KeysNameTheScoreAndTrack)
{
    build ("abc");
    EXPECT_EQ (juce::String ("abc"), p->currentScoreGuid());
    EXPECT_EQ (kLangKeyAbc, p->languageStoreKey());
    EXPECT_TRUE (TA::storeTimersRunning (*p));

    TA::voiceId (*p) = "v1";
    TA::voiceStorePass (*p);
    TA::voiceStorePass (*p);
    EXPECT_EQ (juce::String ("v1"), settingsOnDisk()[kVoiceKeyAbcSoprano]);

    TA::reverbStorePass (*p);
    TA::reverbMixPercent (*p) = 12;
    TA::reverbStorePass (*p);
    EXPECT_EQ (juce::String ("12"), settingsOnDisk()["sibReverb_" + md5 ("abc|Soprano")]);

    // Without a GUID there is no key and no store writes.
    ASSERT_TRUE (SorvelDataTransfer::getSibeliusSidecarFile().deleteFile());
    EXPECT_EQ (juce::String(), p->currentScoreGuid());
    EXPECT_EQ (juce::String(), p->languageStoreKey());
}

TEST_F (SibeliusStores, NoPerScoreKeysOutsideSibelius)
{
    pointSidecarAt ("abc");
    p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
    EXPECT_EQ (juce::String(), p->languageStoreKey());
    EXPECT_FALSE (TA::storeTimersRunning (*p));

    LocalServerCoordinator::get().setScoreLanguage ("dorico", "en", false);
    p->persistScoreLanguage ("la");
    const auto disk = settingsOnDisk();
    EXPECT_EQ (juce::String ("la"), disk["scoreLanguage"]);
    EXPECT_EQ (1, disk.size());
}

TEST_F (SibeliusStores, VoiceStoreFirstPass)
{
    struct Case
    {
        const char* what;
        const char* stored;   // nullptr: no entry
        const char* voice;
        bool userPinned;
        const char* expectedVoice;
        bool expectedPinned, restoredLine;
    };
    const Case cases[] = {
        { "pinned entry replaces another voice", "abc|pinned", "other", false, "abc", true, true },
        { "plain entry fills an empty voice", "abc", "", false, "abc", false, true },
        { "plain entry leaves a voice alone", "abc", "other", false, "other", false, false },
        { "user's pin before the first pass wins", "abc|pinned", "mine", true, "mine", true, false },
        { "pinned entry of the current voice pins it", "abc|pinned", "abc", false, "abc", true, false },
        { "no entry", nullptr, "other", false, "other", false, false },
    };

    int n = 0;
    for (const auto& c : cases)
    {
        // A track of its own per case, so that each pass is a first pass for its key.
        build ("voices", "Track" + juce::String (++n));
        const auto key = "sibVoice_" + md5 ("voices|" + TA::trackName (*p));
        if (c.stored != nullptr)
            props().setValue (key, c.stored);
        TA::voiceId (*p) = c.voice;
        TA::voicePinnedByUser (*p) = c.userPinned;

        SlotLog log;
        TA::voiceStorePass (*p);
        EXPECT_EQ (juce::String (c.expectedVoice), TA::voiceId (*p)) << c.what;
        EXPECT_EQ (c.expectedPinned, TA::voicePinnedByUser (*p)) << c.what;
        const auto expectedLine = "[VoiceStore] restored id=abc" + juce::String (c.expectedPinned ? " (pinned)" : "")
                                  + " track=" + TA::trackName (*p) + " key=" + key;
        EXPECT_EQ (c.restoredLine ? 1 : 0, log.count (expectedLine)) << c.what;
        // The first pass writes nothing.
        EXPECT_FALSE (log.anyContains ("[VoiceStore] saved")) << c.what;
        p.reset();
    }
}

TEST_F (SibeliusStores, VoiceStoreSavesChangesOnly)
{
    build ("abc");
    TA::voiceId (*p) = "v1";
    SlotLog log;
    TA::voiceStorePass (*p); // anchor: no entry
    EXPECT_FALSE (props().containsKey (kVoiceKeyAbcSoprano));
    TA::voiceStorePass (*p);
    TA::voiceStorePass (*p);
    EXPECT_EQ (1, log.count ("[VoiceStore] saved v1 track=Soprano"));

    TA::voicePinnedByUser (*p) = true;
    TA::voiceStorePass (*p);
    EXPECT_EQ (juce::String ("v1|pinned"), settingsOnDisk()[kVoiceKeyAbcSoprano]);

    // An empty voice is never written.
    TA::voiceId (*p) = "";
    TA::voiceStorePass (*p);
    EXPECT_EQ (juce::String ("v1|pinned"), props().getValue (kVoiceKeyAbcSoprano));
    EXPECT_EQ (2, log.countContaining ("[VoiceStore] saved"));
}

TEST_F (SibeliusStores, ReverbStore)
{
    build ("abc");
    const auto key = "sibReverb_" + md5 ("abc|Soprano");
    TA::reverbMixPercent (*p) = 30;
    SlotLog log;
    TA::reverbStorePass (*p);
    TA::reverbStorePass (*p);
    EXPECT_FALSE (props().containsKey (key)); // unchanged since the first pass
    TA::reverbMixPercent (*p) = 45;
    TA::reverbStorePass (*p);
    TA::reverbStorePass (*p);
    EXPECT_EQ (juce::String ("45"), settingsOnDisk()[key]);
    EXPECT_EQ (1, log.count ("[Reverb][store] saved 45 track=Soprano"));

    // Another track of the score: its entry is restored, clamped.
    const auto altoKey = "sibReverb_" + md5 ("abc|Alto");
    props().setValue (altoKey, "150");
    TA::trackName (*p) = "Alto";
    TA::reverbStorePass (*p);
    EXPECT_EQ (100, TA::reverbMixPercent (*p).load());
    EXPECT_EQ (1, log.count ("[Reverb][store] restored 100 track=Alto key=" + altoKey));
    TA::reverbStorePass (*p);
    EXPECT_EQ (juce::String ("150"), props().getValue (altoKey)); // the clamped value is not written back
}

TEST_F (SibeliusStores, ReverbChangeReachesTheFileWithinOneTick)
{
    sorvel::processorTimings().storeMs = 50;
    build ("abc");
    const auto key = "sibReverb_" + md5 ("abc|Soprano");
    // Let the first pass anchor, then change the mix as the audio thread would.
    ASSERT_TRUE (sorvel::test::runMessageLoopUntil ([&] { return TA::reverbAnchored (*p); }, 5000));
    TA::reverbMixPercent (*p) = 64;
    EXPECT_TRUE (sorvel::test::runMessageLoopUntil ([&] { return settingsOnDisk()[key] == "64"; }, 5000));
}

TEST_F (SibeliusStores, LanguageStoreAnchorsOrRestores)
{
    build ("abc");
    {
        SlotLog log;
        TA::languageStorePass (*p);
        const auto lang = p->getScoreLanguage();
        EXPECT_EQ (1, log.count ("[LangStore] anchored " + lang + " key=" + kLangKeyAbc));
        const auto disk = settingsOnDisk();
        EXPECT_EQ (lang, disk[kLangKeyAbc]);
        EXPECT_EQ (lang, disk["scoreLanguage"]);
        // Once per key.
        props().setValue (kLangKeyAbc, "es");
        TA::languageStorePass (*p);
        EXPECT_FALSE (log.anyContains ("[LangStore] restored"));
    }
    p.reset();

    build ("def");
    props().setValue ("sibLang_" + md5 ("def"), " LA ");
    SlotLog log;
    TA::languageStorePass (*p);
    EXPECT_EQ (1, log.count ("[LangStore] restored la key=sibLang_" + md5 ("def")));
    EXPECT_EQ (juce::String ("la"), LocalServerCoordinator::get().getScoreLanguage ("def"));
}

TEST_F (SibeliusStores, UserChoiceBeforeTheFirstPassIsWritten)
{
    build ("ghi");
    props().setValue ("sibLang_" + md5 ("ghi"), "es");
    p->setScoreLanguage (" La");
    EXPECT_TRUE (TA::languageUserChosen (*p));
    EXPECT_EQ (juce::String ("la"), LocalServerCoordinator::get().getScoreLanguage ("ghi"));

    SlotLog log;
    TA::languageStorePass (*p);
    EXPECT_FALSE (log.anyContains ("[LangStore]"));
    // The instance's own language is what the pass writes, over the stored "es".
    EXPECT_EQ (p->getScoreLanguage(), settingsOnDisk()["sibLang_" + md5 ("ghi")]);
}

TEST_F (SibeliusStores, AScoreSwitchStartsNewPassesAndDropsTheUsersMarks)
{
    build ("abc");
    TA::voiceId (*p) = "v1";
    TA::voiceStorePass (*p);
    TA::languageStorePass (*p);
    TA::voicePinnedByUser (*p) = true;
    TA::languageUserChosen (*p) = true;

    pointSidecarAt ("xyz");
    const auto otherVoiceKey = "sibVoice_" + md5 ("xyz|Soprano");
    props().setValue (otherVoiceKey, "v9");
    EXPECT_EQ (juce::String ("xyz"), p->currentScoreGuid());
    TA::voiceStorePass (*p);
    TA::languageStorePass (*p);
    EXPECT_FALSE (TA::voicePinnedByUser (*p));
    EXPECT_FALSE (TA::languageUserChosen (*p));
    EXPECT_EQ (juce::String ("v1"), TA::voiceId (*p)); // a plain entry does not replace a voice
}

TEST_F (SibeliusStores, ScoreGuidIsReadAgainOnlyWhenTheSidecarChanges)
{
    build ("aaa");
    const auto sidecar = SorvelDataTransfer::getSibeliusSidecarFile();
    EXPECT_EQ (juce::String ("aaa"), p->currentScoreGuid());

    // The same file rewritten in place at the same size and time: the cached answer stands,
    // so nothing was read.
    home.file ("Scores/PlaybackData/bbb").createDirectory();
    struct stat before {};
    ASSERT_EQ (0, ::stat (sidecar.getFullPathName().toRawUTF8(), &before));
    {
        const auto text = sidecar.loadFileAsString().replace ("/aaa\"", "/bbb\"");
        auto* f = std::fopen (sidecar.getFullPathName().toRawUTF8(), "r+");
        ASSERT_NE (nullptr, f);
        std::fwrite (text.toRawUTF8(), 1, text.getNumBytesAsUTF8(), f);
        std::fclose (f);
    }
    const timespec times[2] = { before.st_atim, before.st_mtim };
    ASSERT_EQ (0, ::utimensat (AT_FDCWD, sidecar.getFullPathName().toRawUTF8(), times, 0));
    EXPECT_EQ (juce::String ("aaa"), p->currentScoreGuid());

    // A new time is a new sidecar.
    const timespec later[2] = { before.st_atim, { before.st_mtim.tv_sec + 2, before.st_mtim.tv_nsec } };
    ASSERT_EQ (0, ::utimensat (AT_FDCWD, sidecar.getFullPathName().toRawUTF8(), later, 0));
    EXPECT_EQ (juce::String ("bbb"), p->currentScoreGuid());
    // So is a new size, a file put in its place (a rename at the same time and size), and no
    // sidecar at all.
    pointSidecarAt ("dddd");
    EXPECT_EQ (juce::String ("dddd"), p->currentScoreGuid());
    pointSidecarAt ("cccc");
    EXPECT_EQ (juce::String ("cccc"), p->currentScoreGuid());
    ASSERT_TRUE (sidecar.deleteFile());
    EXPECT_EQ (juce::String(), p->currentScoreGuid());
}

// Sibelius may write the sidecar a moment before it creates the score's folder: the folder's
// arrival is a score change, seen by the sidecar watcher's next poll and by the score GUID, and
// the per-score stores then work under the new score's key.
TEST_F (SibeliusStores, AScoreFolderCreatedAfterTheSidecarNamesItIsFollowed)
{
    const auto folder = home.file ("Scores/PlaybackData/late");
    const auto sidecar = SorvelDataTransfer::getSibeliusSidecarFile();
    ASSERT_TRUE (sidecar.getParentDirectory().createDirectory());
    ASSERT_TRUE (sidecar.replaceWithText (R"({"activeScore":{"dataPath":")" + folder.getFullPathName() + "\"}}"));
    LocalServerCoordinator::get().setScoreLanguage ("late", {}, false);
    p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostSibelius);
    TA::trackName (*p) = "Soprano";
    auto* watcher = TA::activeScoreWatcher (*p);
    ASSERT_NE (nullptr, watcher);
    const int period = watcher->pollIntervalForTesting();
    juce::uint32 now = 1000;
    watcher->setClockForTesting ([&now] { return now; });

    // The folder is missing: no score, no keys.
    now += (juce::uint32) period;
    watcher->tickForTesting();
    EXPECT_EQ (juce::String(), p->currentScoreGuid());
    EXPECT_EQ (juce::String(), p->languageStoreKey());
    EXPECT_TRUE (TA::boundScorePath (*p).isEmpty());

    // Created a second later: the next poll sees it, and the one after it (the settling time
    // having passed) switches to the score.
    SlotLog log;
    now += 1000;
    ASSERT_TRUE (folder.createDirectory());
    now += (juce::uint32) period - 1000;
    watcher->tickForTesting();
    now += (juce::uint32) period;
    watcher->tickForTesting();
    EXPECT_EQ (1, log.count ("[FlickerGuard] Initial active score: " + folder.getFullPathName()));
    EXPECT_EQ (folder.getFullPathName(), TA::boundScorePath (*p));
    EXPECT_EQ (juce::String ("late"), p->currentScoreGuid());
    EXPECT_EQ ("sibLang_" + md5 ("late"), p->languageStoreKey());

    // A voice chosen now is stored under the score's key and restored from it.
    const auto key = "sibVoice_" + md5 ("late|Soprano");
    TA::voiceId (*p) = "v7";
    TA::voiceStorePass (*p);
    TA::voiceStorePass (*p);
    EXPECT_EQ (juce::String ("v7"), settingsOnDisk()[key]);
    p.reset();

    p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostSibelius);
    TA::trackName (*p) = "Soprano";
    SlotLog restoring;
    TA::voiceStorePass (*p);
    EXPECT_EQ (juce::String ("v7"), TA::voiceId (*p));
    EXPECT_EQ (1, restoring.count ("[VoiceStore] restored id=v7 track=Soprano key=" + key));
}

TEST_F (SibeliusStores, PersistWritesBothKeysAtOnce)
{
    build ("abc");
    p->persistScoreLanguage ("es");
    const auto disk = settingsOnDisk();
    EXPECT_EQ (juce::String ("es"), disk["scoreLanguage"]);
    EXPECT_EQ (juce::String ("es"), disk[kLangKeyAbc]);
}

// JUCE writes the settings through a temporary file that it renames over the old one: a reader
// in another process sees the old file or the new one, never a part of one.
TEST (SettingsFile, ReadersNeverSeeAHalfWrittenFile)
{
    TempHome home;
    SorvelAudioProcessor::GlobalSettingsResource resource;
    auto& props = *resource.properties;
    const juce::String filler = juce::String::repeatedString ("x", 4000);
    props.setValue ("scoreLanguage", "en");
    ASSERT_TRUE (props.save());

    std::atomic<bool> done { false };
    std::atomic<int> reads { 0 }, broken { 0 };
    std::thread reader ([&] {
        const auto file = SorvelAudioProcessor::GlobalSettingsResource::settingsFile();
        while (! done.load())
        {
            const auto text = file.loadFileAsString();
            auto xml = juce::parseXML (text);
            if (xml == nullptr || ! xml->hasTagName ("PROPERTIES") || xml->getNumChildElements() < 1)
                ++broken;
            ++reads;
        }
    });
    for (int i = 0; i < 300; ++i)
    {
        props.setValue ("k" + juce::String (i % 20), filler + juce::String (i));
        ASSERT_TRUE (props.save());
    }
    done = true;
    reader.join();
    EXPECT_GT (reads.load(), 0);
    EXPECT_EQ (0, broken.load());
    // No temporary file is left beside it.
    EXPECT_EQ (1, SorvelAudioProcessor::GlobalSettingsResource::settingsFile().getParentDirectory()
                      .getNumberOfChildFiles (juce::File::findFiles));
}

// A damaged settings file never reaches JUCE's reader, which trusts its bytes: it is set aside
// with a log line and the settings start empty; a file JUCE wrote is read as before.
TEST (SettingsFile, DamagedFileIsSetAsideAndTheSettingsStartEmpty)
{
    const auto gzipped = [] (const std::string& text)
    {
        juce::MemoryOutputStream out;
        out.write ("CPRP", 4);
        {
            juce::GZIPCompressorOutputStream gz (out);
            gz.writeInt (1);
            gz.write (text.data(), text.size());
        }
        return std::string (static_cast<const char*> (out.getData()), out.getDataSize());
    };
    const std::string nested = "<PROPERTIES>" + juce::String::repeatedString ("<a>", 100000).toStdString();
    // A character in a quoted attribute of the root cut by the 8192nd byte, where JUCE's reader
    // of a file stops its first look at the root element.
    const auto rootAttributeCutAt8192 = [] (size_t at, const std::string& character)
    {
        const std::string head = "<a b=\"";
        return head + std::string (at - head.size(), 'a') + character + "\">";
    };

    struct Case { const char* name; std::string bytes; const char* why; };
    const Case cases[] = {
        { "a character reference cut off", "<PROPERTIES>&#x", "is not well-formed XML" },
        { "a reference cut off in a value", "<PROPERTIES><VALUE name=\"k\" val=\"&#x", "is not well-formed XML" },
        { "not UTF-8", "<PROPERTIES><VALUE name=\"scoreLanguage\" val=\"\xc0\x80\"/></PROPERTIES>", "is not UTF-8 text" },
        { "a lead byte at the end", "<PROPERTIES><VALUE name=\"k\" val=\"v\"/></PROPERTIES>\xf0", "is not UTF-8 text" },
        { "the compressed binary form", gzipped (std::string ("k\0\xc0\x80v\0", 6)), "is not UTF-8 text" },
        { "the binary form", std::string ("PROP\1\0\0\0k\0v\0", 12), "is not UTF-8 text" },
        { "an external entity", "<!DOCTYPE PROPERTIES [<!ENTITY e SYSTEM \"/dev/zero\">]><PROPERTIES><VALUE name=\"k\">&e;</VALUE></PROPERTIES>",
          "declares a document type or entity" },
        { "nested 100000 deep", nested, "is not well-formed XML" },
        { "a 3-byte character at byte 8191", rootAttributeCutAt8192 (8191, "\xe2\x82\xac"), "is not a settings document" },
        { "a 4-byte character at byte 8190", rootAttributeCutAt8192 (8190, "\xf0\x9f\x8e\xb5"), "is not a settings document" },
        { "a 4-byte character at byte 8191", rootAttributeCutAt8192 (8191, "\xf0\x9f\x8e\xb5"), "is not a settings document" },
        // JUCE's single-line writer, which gives such a value back, writes a null line break.
        { "an element with children after text in a value",
          "<PROPERTIES><VALUE name=\"k\"><a>x<b><c/></b></a></VALUE></PROPERTIES>", "holds a value that cannot be read" },
        { "an element ending in an element after text in a value",
          "<PROPERTIES><VALUE name=\"k\"><a>x<b>t<c/></b></a></VALUE></PROPERTIES>", "holds a value that cannot be read" },
        { "an element with two attributes after text in a value",
          "<PROPERTIES><VALUE name=\"k\"><a>x<b c=\"1\" d=\"2\"/></a></VALUE></PROPERTIES>", "holds a value that cannot be read" },
        { "not a settings document", "<SETTINGS><VALUE name=\"scoreLanguage\" val=\"en\"/></SETTINGS>", "is not a settings document" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempHome home;
        const auto file = SorvelAudioProcessor::GlobalSettingsResource::settingsFile();
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithData (c.bytes.data(), c.bytes.size()));
        CapturingLogger log;
        {
            SorvelAudioProcessor::GlobalSettingsResource resource;
            EXPECT_EQ (0, resource.properties->getAllProperties().size());
            resource.properties->setValue ("scoreLanguage", "la");
        }
        const auto aside = file.getSiblingFile ("Sorvel.settings.damaged");
        EXPECT_EQ (1, log.count ("[Settings] " + file.getFullPathName() + " " + c.why + "; moved aside to " + aside.getFullPathName()));
        juce::MemoryBlock kept;
        EXPECT_TRUE (aside.loadFileAsData (kept));
        EXPECT_EQ (std::string (static_cast<const char*> (kept.getData()), kept.getSize()), c.bytes);

        // The next start reads the settings written since.
        SorvelAudioProcessor::GlobalSettingsResource again;
        EXPECT_EQ (juce::String ("la"), again.properties->getValue ("scoreLanguage"));
        EXPECT_EQ (1, log.countContaining ("[Settings]"));
    }
}

// What JUCE itself writes, and what the settings write, is never taken for damage, however
// awkward the values: a value that looks like XML (JUCE keeps it as an element) and characters
// of every length across byte 8192 come back as they were.
TEST (SettingsFile, AFileJuceWroteIsReadBackWhole)
{
    const juce::String awkward = juce::String::fromUTF8 ("a&b <c> \"d\" 'e'\n\tf \xc3\xa9 \xf0\x9f\x8e\xb5 ]]> &#x41; &amp;");
    const juce::String long1 = juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5"), 1200);
    const juce::String asXml = "<voice id=\"v1\">x<b c=\"1\">t<i/>u</b>y<b/></voice>";
    const juce::StringPairArray written = [&] {
        juce::StringPairArray v;
        v.set ("sibVoice_0123456789abcdef0123456789abcdef", awkward);
        v.set ("sibVoice_long", long1);
        v.set ("sibVoice_xml", asXml);
        v.set ("scoreLanguage", "la");
        return v;
    }();

    for (const bool byJuce : { true, false })
    {
        SCOPED_TRACE (byJuce ? "written by JUCE" : "written by the settings");
        TempHome home;
        const auto file = SorvelAudioProcessor::GlobalSettingsResource::settingsFile();
        CapturingLogger log;
        if (byJuce)
        {
            ASSERT_TRUE (file.getParentDirectory().createDirectory());
            juce::PropertiesFile::Options o;
            o.storageFormat = juce::PropertiesFile::storeAsXML;
            o.millisecondsBeforeSaving = -1;
            juce::PropertiesFile juceSettings (file, o);
            juceSettings.getAllProperties().addArray (written);
            juceSettings.setNeedsToBeSaved (true);
            ASSERT_TRUE (juceSettings.save());
            ASSERT_TRUE (file.loadFileAsString().contains ("<voice id=\"v1\">")); // kept as an element
        }
        else
        {
            SorvelAudioProcessor::GlobalSettingsResource resource;
            for (int i = 0; i < written.size(); ++i)
                resource.properties->setValue (written.getAllKeys()[i], written.getAllValues()[i]);
        }
        ASSERT_TRUE (file.loadFileAsString().contains ("&amp;b"));
        ASSERT_GT (file.getSize(), 8192);

        SorvelAudioProcessor::GlobalSettingsResource again;
        EXPECT_EQ (written, again.properties->getAllProperties());
        EXPECT_EQ (0, log.countContaining ("[Settings]"));
        EXPECT_FALSE (file.getSiblingFile ("Sorvel.settings.damaged").exists());
    }
}
