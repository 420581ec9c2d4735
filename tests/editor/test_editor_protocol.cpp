// The page's commands through the editor's dispatcher, with the editor in the real web view:
// every inbound type, the replies and their marks, opening links, cache clearing and log export.
#include "editor/CacheFolders.h"
#include "editor/LogExport.h"
#include "platform/ExternalOpener.h"
#include "plugin/DetachedWorkers.h"
#include "tests/editor/EditorRig.h"
#include "tests/editor/ServerWithVoices.h"

#include <sys/stat.h>

using namespace sorvel::test;
using P = SorvelAudioProcessor;
using Access = SorvelProcessorTestAccess;

namespace
{
// Voices as the stand-in server lists them: two of bank 0 and a chorus voice.
const char* const kVoicesJson = R"({"voices":[
  {"speaker_id":"5018","name":"Alma","voice_type":"Alto","bank":0,"program_number":24},
  {"speaker_id":"77","name":"Almanac Tenor","voice_type":"Tenor","bank":0,"program_number":48},
  {"speaker_id":"-3","name":"Chamber Choir","voice_type":"Choir","bank":1,"program_number":3,"fixed_voices":true}]})";

// An editor with its page loaded and the server's voices in both the processor and its list.
struct ProtocolRig : EditorRig
{
    // Writes the Soprano and Alto tracks before the editor opens, so the first state the page
    // receives already lists both; pageLoaded is true only if the page loaded, a VoicesUpdated
    // arrived, and within 15 s the latest VoicesUpdated lists all three voices from kVoicesJson.
    explicit ProtocolRig (P::HostKind kind) : EditorRig (kind)
    {
        writeTrack (doricoFolder(), "Soprano", "dorico:1");
        writeTrack (doricoFolder(), "Alto", "dorico:2");
        openEditor();
        // Checking that one VoicesUpdated arrived is not enough: the loop keeps pumping messages
        // until the most recent one has three voices, so every test starts with the list filled.
        pageLoaded = waitForPage() && waitFor ("VoicesUpdated") && runMessageLoopUntil ([this] {
            const auto m = last ("VoicesUpdated");
            return m && (*m)["voices"].size() == 3;
        }, 15000);
    }
    // Stays false if any wait above failed; each test asserts it before sending anything.
    bool pageLoaded = false;
};
} // namespace

TEST (PageProtocol, TypesMatchInAnyCaseAndOnlyObjectsAreHandled)
{
    ServerWithVoices s (kVoicesJson);
    ASSERT_TRUE (s.started);
    ProtocolRig rig (P::hostDorico);
    ASSERT_TRUE (rig.pageLoaded);

    // Each spelling of the type must give the same InitState; comparing against a StringArray also
    // fixes the order of the fifteen keys.
    for (const auto* type : { "requestinit", "REQUESTINIT", "RequestInit" })
    {
        const auto init = rig.reply (juce::String ("{\"type\":\"") + type + "\"}", "InitState");
        ASSERT_TRUE (init.isObject()) << type;
        EXPECT_EQ ((juce::StringArray { "type", "tracks", "voices", "selectedTrack", "selectedVoice", "chorusCount",
                                        "reverbMix", "scoreLanguage", "pluginVersion", "server", "isSupportedHost",
                                        "hostName", "sibeliusVersionSupported", "cacheBytes", "source" }),
                   keysOf (init));
        EXPECT_EQ (juce::var ("native"), init["source"]);
        EXPECT_EQ (juce::var ("3.1.0"), init["pluginVersion"]);
        // The reply's voices array is empty even though the rig waited for three voices in
        // VoicesUpdated.
        EXPECT_EQ (0, init["voices"].size());
    }

    // Non-objects and unknown types: no reply at all.
    for (const auto* body : { "[1,2]", "\"RequestInit\"", "42", "{\"type\":\"Nonsense\"}", "{}" })
    {
        // The number of posted messages is recorded before each body, and an unchanged count means
        // no reply. This covers a JSON string holding a valid type name and an object with no type
        // at all.
        const auto from = rig.posted.size();
        rig.send (body);
        EXPECT_EQ (from, rig.posted.size()) << body;
    }
}

TEST (PageProtocol, ServerBlockLeavesOutEmptyOptionalTexts)
{
    // With requiredVersion and downloadUrl left empty their keys are absent. Once both are set,
    // they appear in the second call's block (which also passes true), each after a neighbouring
    // key.
    ServerStateSnapshot s;
    s.state = (int) ServerState::Up;
    s.version = "3.1.0";
    EXPECT_EQ ((juce::StringArray { "ready", "version", "versionMismatch", "serverNewer", "updateAvailable", "rendering" }),
               keysOf (sorvel::serverBlock (s, false)));
    s.requiredVersion = "3.2.0";
    s.downloadUrl = "https://example.org/get";
    EXPECT_EQ ((juce::StringArray { "ready", "version", "versionMismatch", "serverNewer", "requiredVersion",
                                    "updateAvailable", "downloadUrl", "rendering" }),
               keysOf (sorvel::serverBlock (s, true)));
}

TEST (PageProtocol, IntegerSettingsClampAndRefuseNonFiniteValues)
{
    ServerWithVoices s (kVoicesJson);
    ASSERT_TRUE (s.started);
    ProtocolRig rig (P::hostDorico);
    ASSERT_TRUE (rig.pageLoaded);

    // The rows run in order and share the processor, so an unchanged value means the previous
    // row's result. The range is 3 to 10, fractions are truncated (7.9 gives 7), and a numeric
    // string parses like a number. 1e999 keeps the 3 left by -1e30.
    const struct { const char* json; int stored; } chorus[] = {
        { R"({"type":"SetChorusCount","value":2})", 3 },
        { R"({"type":"SetChorusCount","value":11})", 10 },
        { R"({"type":"SetChorusCount","value":7.9})", 7 },
        { R"({"type":"SetChorusCount","value":"7.9"})", 7 },
        { R"({"type":"SetChorusCount","value":1e30})", 10 },
        { R"({"type":"SetChorusCount","value":-1e30})", 3 },
        { R"({"type":"SetChorusCount","value":1e999})", 3 },   // not finite: unchanged
        { R"({"type":"SetChorusCount"})", 3 },
        { R"({"type":"setchoruscount","value":"abc"})", 3 },
    };
    for (const auto& c : chorus)
    {
        // Every row, even a refused one, gets a ChorusCountUpdated that reports the stored count
        // and the native mark.
        const auto r = rig.reply (c.json, "ChorusCountUpdated");
        EXPECT_EQ (c.stored, Access::chorusVoiceCount (*rig.processor)) << c.json;
        EXPECT_EQ (c.stored, (int) r["value"]) << c.json;
        EXPECT_EQ (juce::var ("native"), r["source"]) << c.json;
    }

    // The range is 0 to 100, and 55.5 truncates to 55. 1e999 keeps that 55, but a missing value
    // stores 0, so absence is not treated like a non-finite number.
    const struct { const char* json; int stored; } reverb[] = {
        { R"({"type":"SetReverbMix","value":-5})", 0 },
        { R"({"type":"SetReverbMix","value":250})", 100 },
        { R"({"type":"SetReverbMix","value":55.5})", 55 },
        { R"({"type":"SetReverbMix","value":1e999})", 55 },
        { R"({"type":"SetReverbMix"})", 0 },
    };
    for (const auto& c : reverb)
    {
        const auto r = rig.reply (c.json, "ReverbMixUpdated");
        EXPECT_EQ (c.stored, Access::reverbMixPercent (*rig.processor).load()) << c.json;
        EXPECT_EQ (c.stored, (int) r["value"]) << c.json;
        EXPECT_EQ (juce::var ("native"), r["source"]) << c.json;
    }
}

TEST (PageProtocol, SelectTrackAndVoiceMatchAsTheListsShowThem)
{
    ServerWithVoices s (kVoicesJson);
    ASSERT_TRUE (s.started);
    ProtocolRig rig (P::hostDorico);
    ASSERT_TRUE (rig.pageLoaded);
    auto& p = *rig.processor;

    // A voice by id, even where another voice's name contains the same text.
    auto r = rig.reply (R"({"type":"SelectVoice","id":"77"})", "SelectionUpdated");
    // An exact id selects that voice.
    EXPECT_EQ (juce::var ("Almanac Tenor"), r["selectedVoice"]);
    // By a fragment of a name, in any case; an empty id takes the first voice.
    r = rig.reply (R"({"type":"SelectVoice","id":"CHAMBER"})", "SelectionUpdated");
    EXPECT_EQ (juce::var ("Chamber Choir"), r["selectedVoice"]);
    r = rig.reply (R"({"type":"SelectVoice","id":""})", "SelectionUpdated");
    EXPECT_EQ (juce::var ("Alma"), r["selectedVoice"]);
    // An id matching no voice and no name gets no SelectionUpdated at all.
    EXPECT_FALSE (rig.reply (R"({"type":"SelectVoice","id":"nobody"})", "SelectionUpdated").isObject());

    // "Soprano.json" selects Soprano, and the processor is checked only where selected is
    // non-empty. "alto" and "" still get a reply echoing the name, unlike the voice lookup, which
    // failed to match and sent nothing.
    const struct { const char* name; juce::String selected; } tracks[] = {
        { "Alto", "Alto" }, { "Soprano.json", "Soprano" }, { "alto", "" }, { "", "" },
    };
    for (const auto& c : tracks)
    {
        r = rig.reply (juce::String (R"({"type":"SelectTrack","name":")") + c.name + "\"}", "SelectionUpdated");
        EXPECT_EQ (juce::var (c.name), r["selectedTrack"]) << c.name;   // echoed as received
        // Replies to SelectTrack carry no source mark, unlike ResetInstance and the setting
        // replies.
        EXPECT_FALSE (r.hasProperty ("source"));
        // 5018 is Alma, the voice the empty id picked above; selecting a track leaves the
        // processor holding the list's voice alongside it.
        if (c.selected.isNotEmpty())
        {
            EXPECT_EQ (c.selected, Access::trackName (p)) << c.name;
            EXPECT_EQ (juce::String ("5018"), Access::voiceId (p)) << c.name;
        }
    }

    // ResetInstance outside Sibelius clears both and marks its reply.
    r = rig.reply (R"({"type":"ResetInstance"})", "SelectionUpdated");
    EXPECT_EQ (juce::var ("native"), r["source"]);
    EXPECT_EQ (juce::var (""), r["selectedTrack"]);
    EXPECT_EQ (juce::var (""), r["selectedVoice"]);
    EXPECT_TRUE (Access::trackName (p).isEmpty());
    EXPECT_TRUE (Access::voiceId (p).isEmpty());

    // A legacy-form message carries only type, id and value.
    rig.send (R"({"type":"SelectVoice","id":"5018","value":""})");
    r = rig.reply (R"({"type":"SetChorusCount","id":"","value":"5"})", "ChorusCountUpdated");
    EXPECT_EQ (5, (int) r["value"]);
}

TEST (PageProtocol, ResetInstanceInSibeliusKeepsTheVoice)
{
    ServerWithVoices s (kVoicesJson);
    ASSERT_TRUE (s.started);
    ProtocolRig rig (P::hostSibelius);
    ASSERT_TRUE (rig.pageLoaded);
    // The list shows the voice; the processor holds a track and that voice.
    rig.send (R"({"type":"SelectVoice","id":"5018"})");
    // Set directly on the processor so the reset has a track to clear; no Tenor file is written.
    rig.processor->setSelectedTrackAndVoice ("Tenor", "5018");
    const auto r = rig.reply (R"({"type":"ResetInstance"})", "SelectionUpdated");
    // In Sibelius the reset clears only the track: the voice stays both in the reply and in the
    // processor.
    EXPECT_EQ (juce::var ("Alma"), r["selectedVoice"]);
    EXPECT_EQ (juce::var (""), r["selectedTrack"]);
    EXPECT_EQ (juce::String ("5018"), Access::voiceId (*rig.processor));
    EXPECT_TRUE (Access::trackName (*rig.processor).isEmpty());
}

// Sibelius writes the export configuration before it creates the score's folder: the editor's
// list follows the folder once it is there.
TEST (PageProtocol, TheTrackListFollowsAScoreFolderCreatedAfterTheSidecarNamesIt)
{
    // A plain rig with no server and no tracks, so the only track can come from the folder written
    // later.
    EditorRig rig (P::hostSibelius);
    const juce::File folder ("~/Scores/PlaybackData/late");
    const auto sidecar = SorvelDataTransfer::getSibeliusSidecarFile();
    sidecar.getParentDirectory().createDirectory();
    // The sidecar names a folder that does not exist yet.
    sidecar.replaceWithText ("{\"activeScore\": {\"dataPath\": \"" + folder.getFullPathName() + "\"}}");
    rig.openEditor();
    ASSERT_TRUE (rig.waitForPage());
    const auto listed = [&rig] {
        const auto m = rig.last ("TracksUpdated");
        return m && (*m)["tracks"].size() == 1 && (*m)["tracks"][0]["name"].toString() == "Soprano";
    };
    // Before the folder exists, no list with Soprano has been posted.
    EXPECT_FALSE (listed());

    writeTrack (folder, "Soprano", "sibelius:1");
    // The sidecar's watcher polls every 2 s; the processor confirms a switch within 6 s.
    EXPECT_TRUE (runMessageLoopUntil (listed, 12000));
}

TEST (PageProtocol, OpenExternalLinkOpensOnlyWebPagesAndNeverThroughAShell)
{
    PortGuard port (closedPort());
    EditorRig rig (P::hostDorico);
    rig.openEditor();
    ASSERT_TRUE (rig.waitForPage());

    juce::StringArray opened;
    // Every URL the editor would open is recorded instead of opened.
    sorvel::platform::setExternalOpenerForTesting ([&] (const juce::String& url) { opened.add (url); return true; });

    const auto marker = rig.home.file ("f");
    // Only the first URL is plain https. The next two are https URLs containing shell syntax, and
    // the marker file shows that no shell ever ran them.
    const juce::String urls[] = { "https://example.org/a?b=c", "https://x/$(touch " + marker.getFullPathName() + ")",
                                  "https://x/';touch f;'", "file:///etc/passwd", "/bin/sh", "javascript:alert(1)", "" };
    for (const auto& url : urls)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("type", "OpenExternalLink");
        o->setProperty ("url", url);
        // Called directly with a var object, so each URL reaches the handler exactly as written,
        // without JSON escaping.
        rig.editor->handlePageMessage (juce::var (o));
    }
    sorvel::platform::setExternalOpenerForTesting ({});

    EXPECT_EQ (juce::StringArray { "https://example.org/a?b=c" }, opened);
    EXPECT_FALSE (marker.exists());
    // All seven URLs are logged, but only five are logged as refused; with one opened, one of the
    // seven gets neither an opened entry nor a refused line.
    EXPECT_EQ (7, rig.log->countContaining ("[Bridge] OpenExternalLink url="));
    EXPECT_EQ (5, rig.log->countContaining ("[Bridge] OpenExternalLink refused: "));
}

TEST (CacheThroughTheEditor, StatsAndClearingAllWithTheFolderGuard)
{
    PortGuard port (closedPort());
    EditorRig rig (P::hostDorico);
    const auto folder = doricoFolder();
    writeTrack (folder, "Soprano", "dorico:1");
    // 100 bytes under render/, 2 in b.SORVEL and 1000 in the waveforms folder.
    folder.getChildFile ("render/a.wav").create();
    folder.getChildFile ("render/a.wav").replaceWithText (juce::String::repeatedString ("x", 100));
    folder.getChildFile ("b.SORVEL").replaceWithText ("yy");
    const auto waveforms = sorvel::getWaveformsCacheFolder();
    waveforms.getChildFile ("w.wav").create();
    waveforms.getChildFile ("w.wav").replaceWithText (juce::String::repeatedString ("z", 1000));
    rig.openEditor();
    ASSERT_TRUE (rig.waitForPage());
    // 1100 = 100 + 1000: the 2-byte .SORVEL file is not counted in the stats.
    EXPECT_EQ (1100, (int) (*rig.last ("InitState"))["cacheBytes"]);

    rig.send (R"({"type":"RequestCacheStats"})");
    auto stats = *rig.last ("CacheStats");
    EXPECT_EQ ((juce::StringArray { "type", "bytes", "doricoWavBytes", "waveformsBytes" }), keysOf (stats));
    EXPECT_EQ (1100, (int) stats["bytes"]);
    EXPECT_EQ (100, (int) stats["doricoWavBytes"]);

    // All: a second ClearCache while the first runs is dropped without a reply.
    rig.send (R"({"type":"ClearCache","scope":"all"})");
    // Sent while the first clear is still running, so it must be dropped.
    rig.send (R"({"type":"ClearCache","scope":"all"})");
    ASSERT_TRUE (rig.waitFor ("CacheCleared"));
    // The pause gives a late second CacheCleared time to show up before counting.
    runMessageLoopFor (200);
    EXPECT_EQ (1, rig.count ("CacheCleared"));
    // 1102 = 100 + 2 + 1000: the clear deletes the .SORVEL file the stats left out, but keeps the
    // track's JSON.
    EXPECT_EQ (1102, (int) (*rig.last ("CacheCleared"))["freedBytes"]);
    EXPECT_EQ (0, (int) (*rig.last ("CacheStats"))["bytes"]);
    EXPECT_TRUE (folder.getChildFile ("Soprano.json").existsAsFile());
    EXPECT_FALSE (folder.getChildFile ("b.SORVEL").exists());
}

TEST (CacheThroughTheEditor, ClosingTheEditorMidClearTellsNobodyButTheFilesGo)
{
    PortGuard port (closedPort());
    EditorRig rig (P::hostDorico);
    const auto waveforms = sorvel::getWaveformsCacheFolder();
    // 2000 files over 20 subfolders make the clear long enough for the window to close while it
    // runs.
    for (int i = 0; i < 2000; ++i)
        waveforms.getChildFile ("d" + juce::String (i % 20) + "/f" + juce::String (i) + ".wav").create();
    rig.openEditor();
    ASSERT_TRUE (rig.waitForPage());

    const auto from = rig.posted.size();
    // The scope matches in any letter case.
    rig.send (R"({"type":"ClearCache","scope":"ALL"})");
    rig.closeEditor();
    // Waits for the clearing worker to finish. Even so, nothing is posted after the close, and the
    // folder ends empty of both files and subfolders.
    sorvel::DetachedWorkers::awaitAll();
    runMessageLoopFor (200);
    EXPECT_EQ (0, rig.typesSince (from).size());
    EXPECT_EQ (0, waveforms.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"));
}

TEST (LogExportThroughTheEditor, OutcomeStateAndASecondRequestWhileOneRuns)
{
    PortGuard port (closedPort());
    EditorRig rig (P::hostDorico);
    rig.home.file ("Desktop").createDirectory();
    rig.openEditor();
    ASSERT_TRUE (rig.waitForPage());

    juce::StringArray revealed;
    sorvel::platform::setExternalOpenerForTesting ([&] (const juce::String& t) { revealed.add (t); return true; });

    auto state = [&] {
        rig.send (R"({"type":"RequestLogsExportState"})");
        return *rig.last ("LogsExportState");
    };
    // Before any export the state has only type and inProgress.
    EXPECT_EQ ((juce::StringArray { "type", "inProgress" }), keysOf (state()));

    rig.send (R"({"type":"ExportLogs"})");
    // A second ExportLogs while one runs is answered with the state, showing inProgress true,
    // rather than starting another export.
    const auto during = rig.reply (R"({"type":"ExportLogs"})", "LogsExportState");
    EXPECT_EQ ((juce::StringArray { "type", "inProgress" }), keysOf (during));
    EXPECT_TRUE ((bool) during["inProgress"]);

    ASSERT_TRUE (rig.waitFor ("LogsExported"));
    const auto done = *rig.last ("LogsExported");
    ASSERT_TRUE ((bool) done["success"]) << juce::JSON::toString (done, true);
    EXPECT_TRUE (juce::File (done["path"].toString()).existsAsFile());
    // The archive lands under the rig's own Desktop folder, which was created before the editor
    // opened.
    EXPECT_TRUE (done["path"].toString().startsWith (rig.home.file ("Desktop").getFullPathName()));

    const auto after = state();
    // After a finished export the state also carries hasResult, success and path.
    EXPECT_EQ ((juce::StringArray { "type", "inProgress", "hasResult", "success", "path" }), keysOf (after));
    EXPECT_FALSE ((bool) after["inProgress"]);

    // Closing the window during an export: the earlier result stays and nothing is in progress.
    rig.send (R"({"type":"ExportLogs"})");
    // Checked straight after the close, before the worker ends. The new export is no longer in
    // progress, yet the first export's result is kept.
    rig.closeEditor();
    EXPECT_FALSE (rig.processor->getLogExportState().inProgress);
    EXPECT_TRUE (rig.processor->getLogExportState().hasResult);
    sorvel::DetachedWorkers::awaitAll();
    runMessageLoopFor (100);
    sorvel::platform::setExternalOpenerForTesting ({});
    // The opener received at least one target over the exports.
    EXPECT_GE (revealed.size(), 1);
}
