// Host programs through the built bundle in the stand-in notation host, against the stand-in
// render server on the plug-in's fixed port.
#include "tests/host/HostRun.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"
#include <gtest/gtest.h>

using namespace sorvel::test;

namespace
{
constexpr int kServerPort = 38471;
const char* const kDoricoExecutable = "Dorico 5.app/Contents/MacOS/Dorico";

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
    StandInServer server ({ "--port", juce::String (kServerPort), "--data", data.path().getFullPathName(),
                            "--voices-fault", "hung" });
    ASSERT_TRUE (server.start()) << server.output();

    const auto r = runHost (root.path(), kDoricoExecutable,
                            { "create a", "await_fd 5000", "param Program " + programValue (5), "process 2",
                              "wait 1500", "process 2", "wait 1500", "destroy a", "unload" });
    ASSERT_TRUE (r.started);
    ASSERT_FALSE (r.timedOut) << r.output;
    ASSERT_EQ (r.exitCode, 0) << r.output;
    EXPECT_TRUE ((bool) r.json["ok"]) << juce::JSON::toString (r.json["errors"]) << "\n" << r.output;

    const auto log = readLog (home.home()).joinIntoString ("\n");
    EXPECT_TRUE (log.contains ("[ProgramChange] setCurrentProgram index=5")) << log;
    EXPECT_TRUE (log.contains ("[ProgramChange] Applying pending PC=5")) << log;
    EXPECT_FALSE (log.contains ("[ProgramChange] Switching to voice")) << log;
    EXPECT_GE (voicesRequests (server), 1);

    // The request's own timeout is 10 s: a main thread that waited for it would show here.
    for (auto& w : stepsNamed (r.json, "wait"))
        EXPECT_LT ((double) w["longest_callback_ms"], 500.0) << juce::JSON::toString (w);

    const auto destroyed = stepsNamed (r.json, "destroy");
    ASSERT_EQ (destroyed.size(), 1);
    EXPECT_LT ((double) destroyed[0]["destroy_ms"], 5000.0);
    EXPECT_FALSE (hasThread (destroyed[0]["threads"], "VoicesFetch"));
}
