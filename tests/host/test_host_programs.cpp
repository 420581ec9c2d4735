// Host programs through the built bundle in the stand-in notation host, against the stand-in
// render server on the plug-in's fixed port: a program from the host chooses the voice that the
// bound stave is rendered with, whichever way the host sends it.
#include "tests/host/HostRun.h"
#include "tests/support/PrivateLoopback.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"
#include <gtest/gtest.h>

using namespace sorvel::test;

namespace
{
// The bundle in the host reaches the render server only on its fixed port: with a loopback of
// its own, this program's stand-in there is the one it reaches, and the counts it keeps are of
// this program's requests alone, whatever else runs.
const bool ownLoopback = enterPrivateLoopback();

const char* const kDoricoExecutable = "Dorico 5.app/Contents/MacOS/Dorico";
const char* const kSibeliusExecutable = "Sibelius.app/Contents/MacOS/Sibelius";

// The "Program" parameter value that JUCE's wrapper turns into program n.
juce::String programValue (int n)
{
    return juce::String ((n + 0.5) / 128.0, 6);
}

void writeVoices (const juce::File& folder)
{
    ASSERT_TRUE (folder.getChildFile ("voices.json").replaceWithText (R"({ "voices": [
        { "speaker_id": "sv-alto", "name": "Alto Low", "voice_type": "Alto", "bank": 0, "program_number": 4 },
        { "speaker_id": "sv-section", "name": "Section Five", "voice_type": "Tenor", "bank": 1, "program_number": 5 }
    ] })"));
}

// The stave the handshake binds: one note, exported where each host kind writes its tracks. The
// track name carries no voice type, so Sibelius seeds no default voice of its own.
void writeStave (const TempHome& home, bool sibelius)
{
    const auto folder = sibelius ? home.file ("Scores/PlaybackData/score-a") : home.file ("Library/Caches/Sorvel/Dorico");
    ASSERT_TRUE (folder.createDirectory());
    if (sibelius)
    {
        const auto sidecar = home.file (".config/Application Support/Avid/Sibelius/playback-data-export-config.json");
        ASSERT_TRUE (sidecar.getParentDirectory().createDirectory());
        ASSERT_TRUE (sidecar.replaceWithText ("{\"activeScore\": {\"dataPath\": \"" + folder.getFullPathName() + "\"}}"));
    }
    const juce::String id = sibelius ? "sibelius:389" : "dorico:389";
    ASSERT_TRUE (folder.getChildFile ("Melody.json").replaceWithText (
        "{\"track_id\": \"" + id + "\", \"track_name\": \"Melody\", \"notes\": [{\"start_time\": 0.0, "
        "\"end_time\": 1.0, \"pitch\": 67, \"lyric\": \"la\"}], \"events\": []}"));
}

// 389 = 3 * 128 + 5: the high seven bits, the low seven bits, then the completing controller.
const juce::StringArray kHandshake { "cc 0 117 3", "cc 0 118 5", "process 1", "cc 0 119 1", "process 2" };

juce::String queryValue (const juce::String& target, const juce::String& key)
{
    for (const auto& pair : juce::StringArray::fromTokens (target.fromFirstOccurrenceOf ("?", false, false), "&", ""))
        if (pair.upToFirstOccurrenceOf ("=", false, false) == key)
            return pair.fromFirstOccurrenceOf ("=", false, false);
    return {};
}

struct ProgramCase
{
    const char* name;
    const char* executable;
    bool sibelius;
    juce::StringArray programSteps;   // sent once the stave's handshake is out
    const char* expectedVoice;
};

// Binds the stave, sends the program and waits until the server has been asked to render and has
// sung a segment; then the render requests must carry the expected voice.
void expectProgramRendersVoice (const ProgramCase& c, const juce::String& voicesJson)
{
    SCOPED_TRACE (c.name);
    TempHome home;
    TempDir root, data, records;
    ASSERT_TRUE (data.file ("voices.json").replaceWithText (voicesJson));
    ASSERT_NO_FATAL_FAILURE (writeStave (home, c.sibelius));
    const auto requests = records.file ("requests.log").getFullPathName();
    const auto server = startOnProductionPort ({ "--data", data.path().getFullPathName(), "--request-log", requests });
    ASSERT_NE (server, nullptr);

    juce::StringArray steps { "create a", "process 2" };
    steps.addArray (kHandshake);
    steps.addArray (c.programSteps);
    steps.addArray ({ "process 2", "await_file " + requests + " /convert? 60000",
                      "await_file " + requests + " /render/segment 60000", "destroy a", "unload" });

    const auto r = runHost (root.path(), c.executable, steps, 120000);
    ASSERT_TRUE (r.started);
    ASSERT_FALSE (r.timedOut) << r.output;
    ASSERT_EQ (r.exitCode, 0) << r.output;
    const auto log = readLog (home.home()).joinIntoString ("\n");
    EXPECT_TRUE ((bool) r.json["ok"]) << juce::JSON::toString (r.json["errors"]) << "\n" << log;

    const auto reply = httpRequest (server->port(), "GET", "/standin/render");
    const auto render = juce::JSON::parse (juce::String (reply.body));
    EXPECT_EQ (1, (int) render["convert_count"]) << juce::JSON::toString (render) << "\n" << log;
    EXPECT_EQ (juce::String (c.expectedVoice), queryValue (render["last_convert_target"].toString(), "speaker_id"))
        << juce::JSON::toString (render) << "\n" << log;
    const auto segment = juce::JSON::parse (render["last_segment_body"].toString());
    EXPECT_EQ (juce::String (c.expectedVoice), segment["speaker"]["speaker_id"].toString())
        << render["last_segment_body"].toString();
}

int voicesRequests (const StandInServer& server)
{
    const auto reply = httpRequest (server.port(), "GET", "/standin/stats");
    return (int) juce::JSON::parse (juce::String (reply.body)).getProperty ("voices", -1);
}
} // namespace

// While the server holds the voice-list request open, the program change waits and the host's
// main thread keeps turning; closing the instance ends the fetch at once.
TEST (HostPrograms, HungVoiceListNeverBlocksTheHostsMainThread)
{
    TempHome home;
    TempDir root, data;
    writeVoices (data.path());
    const auto server = startOnProductionPort ({ "--data", data.path().getFullPathName(), "--voices-fault", "hung" });
    ASSERT_NE (server, nullptr);

    const auto r = runHost (root.path(), kDoricoExecutable,
                            { "create a", "await_fd 30000", "param Program " + programValue (5), "process 2",
                              "wait 1500", "process 2", "wait 1500", "destroy a", "await_thread VoicesFetch 0 30000 exactly",
                              "unload" });
    ASSERT_TRUE (r.started);
    ASSERT_FALSE (r.timedOut) << r.output;
    ASSERT_EQ (r.exitCode, 0) << r.output;
    EXPECT_TRUE ((bool) r.json["ok"]) << juce::JSON::toString (r.json["errors"]) << "\n" << r.output;

    const auto log = readLog (home.home()).joinIntoString ("\n");
    EXPECT_TRUE (log.contains ("[ProgramChange] setCurrentProgram index=5")) << log;
    EXPECT_TRUE (log.contains ("[ProgramChange] Applying pending PC=5")) << log;
    EXPECT_FALSE (log.contains ("[ProgramChange] Switching to voice")) << log;
    EXPECT_GE (voicesRequests (*server), 1);

    // The request's own timeout is 10 s: a main thread that waited for it would show here (the
    // bound is far above a callback's normal length, which a busy machine may stretch).
    for (auto& w : stepsNamed (r.json, "wait"))
        EXPECT_LT ((double) w["longest_callback_ms"], 5000.0) << juce::JSON::toString (w);

    const auto destroyed = stepsNamed (r.json, "destroy");
    ASSERT_EQ (destroyed.size(), 1);
    EXPECT_LT ((double) destroyed[0]["destroy_ms"], 5000.0);
    // Its kernel entry may outlive the end JUCE waits for a moment: the host waits for it to go.
    const auto gone = stepsNamed (r.json, "await_thread");
    ASSERT_EQ (gone.size(), 1);
    EXPECT_TRUE ((bool) gone[0]["ok"]) << juce::JSON::toString (gone[0]);
    EXPECT_FALSE (hasThread (gone[0]["threads"], "VoicesFetch"));
}

// JUCE's "Program" parameter, as a host's program list sets it. Dorico takes the bank-0 voice of
// that program from the list; Sibelius reads a bank-0 program as a voice type and takes that
// type's house voice, not the list's voice of the same program.
TEST (HostPrograms, ProgramParameterChoosesTheRenderedVoice)
{
    const juce::String voices = R"({ "voices": [
        { "speaker_id": "sv-four", "name": "Four", "voice_type": "Soprano", "bank": 0, "program_number": 4 },
        { "speaker_id": "sv-section-five", "name": "Section Five", "voice_type": "Tenor", "bank": 1, "program_number": 5 },
        { "speaker_id": "sv-five", "name": "Five", "voice_type": "Tenor", "bank": 0, "program_number": 5 },
        { "speaker_id": "sv-thirty", "name": "Thirty", "voice_type": "Soprano", "bank": 0, "program_number": 30 },
        { "speaker_id": "5018", "name": "House Alto", "voice_type": "Alto", "bank": 0, "program_number": 40 }
    ] })";
    const ProgramCase cases[] = {
        { "Dorico", kDoricoExecutable, false, { "param Program " + programValue (5) }, "sv-five" },
        { "Sibelius", kSibeliusExecutable, true, { "param Program " + programValue (30) }, "5018" },
    };
    for (const auto& c : cases)
        expectProgramRendersVoice (c, voices);
}

// A legacy MIDI program change (VST3's controller 130). Dorico's bank select (MSB 0, LSB 1) picks
// the bank-1 voice over the bank-0 one of the same program; Sibelius without a bank select reads
// program 100 as Bass, which falls back to the lowest-program bank-0 Baritone.
TEST (HostPrograms, LegacyProgramChangeChoosesTheRenderedVoice)
{
    const juce::String voices = R"({ "voices": [
        { "speaker_id": "sv-plain-five", "name": "Plain Five", "voice_type": "Tenor", "bank": 0, "program_number": 5 },
        { "speaker_id": "sv-section-five", "name": "Section Five", "voice_type": "Tenor", "bank": 1, "program_number": 5 },
        { "speaker_id": "sv-bari-80", "name": "Baritone Eighty", "voice_type": "Baritone", "bank": 0, "program_number": 80 },
        { "speaker_id": "sv-bari-75", "name": "Baritone Seventy-five", "voice_type": "Baritone", "bank": 0, "program_number": 75 },
        { "speaker_id": "sv-hundred", "name": "Hundred", "voice_type": "Soprano", "bank": 0, "program_number": 100 }
    ] })";
    const ProgramCase cases[] = {
        { "Dorico", kDoricoExecutable, false, { "cc 0 0 0", "cc 0 32 1", "cc 0 130 5" }, "sv-section-five" },
        { "Sibelius", kSibeliusExecutable, true, { "cc 0 130 100" }, "sv-bari-75" },
    };
    for (const auto& c : cases)
        expectProgramRendersVoice (c, voices);
}
