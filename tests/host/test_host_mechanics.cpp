// The stand-in notation host against a fixture bundle: run loop on the main thread, progress
// recording, events, parameters, process context, state and thread accounting.
#include "tests/host/HostRun.h"
#include "tests/support/TempHome.h"
#include <gtest/gtest.h>

using namespace sorvel::test;

namespace
{
float peak (const juce::var& processStep, int block, int channel)
{
    return (float) processStep["peaks"][block][channel];
}
} // namespace

TEST (HostMechanics, ScriptedSessionIsReportedAsItHappened)
{
    TempHome home;
    TempDir root;
    const auto r = runHost (root.path(), "Host.app/Contents/MacOS/Host",
                            { "create a", "await_progress 30000", "await_thread FixtureWorker 1 30000", "threads loaded",
                              "note_on 0 60 127", "param Gain 0.5", "process 2",
                              "cc 0 7 0", "process 1", "cc 0 7 127", "transport playing=1 ppq=4", "process 2",
                              "save", "param Gain 1", "process 1", "restore", "process 1", "note_off 0 60", "process 1",
                              "destroy a", "await_thread FixtureWorker 0 30000 exactly", "unload" });
    ASSERT_TRUE (r.started);
    ASSERT_FALSE (r.timedOut) << r.output;
    ASSERT_EQ (r.exitCode, 0) << r.output;
    ASSERT_TRUE (r.json.isObject()) << r.output;
    EXPECT_TRUE ((bool) r.json["ok"]) << juce::JSON::toString (r.json["errors"]);

    const auto p = stepsNamed (r.json, "process");
    ASSERT_EQ (p.size(), 6);
    EXPECT_FLOAT_EQ (peak (p[0], 0, 0), 0.5f);  // velocity 1 x gain 0.5
    EXPECT_FLOAT_EQ (peak (p[0], 1, 0), 0.5f);
    EXPECT_FLOAT_EQ (peak (p[0], 0, 1), 0.0f);  // not playing
    EXPECT_FLOAT_EQ (peak (p[1], 0, 0), 0.0f);  // CC 7 at 0
    EXPECT_FLOAT_EQ (peak (p[2], 0, 0), 0.5f);
    EXPECT_FLOAT_EQ (peak (p[2], 0, 1), 0.75f); // playing at quarter 4
    EXPECT_GT (peak (p[2], 1, 1), 0.75f);       // the position advanced with the block
    EXPECT_FLOAT_EQ (peak (p[3], 0, 0), 1.0f);  // gain 1 after the save
    EXPECT_FLOAT_EQ (peak (p[4], 0, 0), 0.5f);  // restored
    EXPECT_FLOAT_EQ (peak (p[5], 0, 0), 0.0f);  // note off
    EXPECT_EQ ((int) stepsNamed (r.json, "save")[0]["state_size"], 8);

    // The fixture's timer reports start, update, finish from the host's main thread; the update
    // value 0.5 says its pipe was served on the main thread too.
    auto* progress = r.json["progress"].getArray();
    ASSERT_NE (progress, nullptr);
    ASSERT_EQ (progress->size(), 3) << juce::JSON::toString (r.json["progress"]);
    EXPECT_EQ ((*progress)[0]["call"].toString(), "start");
    EXPECT_EQ ((*progress)[0]["description"].toString(), "fixture main");
    EXPECT_EQ ((int) (*progress)[0]["type"], 1);
    EXPECT_EQ ((*progress)[1]["call"].toString(), "update");
    EXPECT_DOUBLE_EQ ((double) (*progress)[1]["value"], 0.5);
    EXPECT_EQ ((*progress)[2]["call"].toString(), "finish");
    for (auto& c : *progress)
    {
        EXPECT_TRUE ((bool) c["main_thread"]);
        EXPECT_EQ (c["id"].toString(), (*progress)[0]["id"].toString());
    }

    const auto& loop = r.json["run_loop"];
    EXPECT_GT ((int) loop["fd_callbacks"], 0);
    EXPECT_GE ((int) loop["timer_callbacks"], 3);
    EXPECT_EQ ((int) loop["fd_handlers_left"], 0);
    EXPECT_EQ ((int) loop["timers_left"], 0);

    EXPECT_TRUE (hasThread (stepsNamed (r.json, "threads")[0]["threads"], "FixtureWorker"));
    // Its kernel entry may outlive the join a moment: the host waits for it to go.
    const auto gone = stepsNamed (r.json, "await_thread")[1];
    EXPECT_TRUE ((bool) gone["ok"]) << juce::JSON::toString (gone);
    EXPECT_FALSE (hasThread (gone["threads"], "FixtureWorker"));
    EXPECT_FALSE (hasThread (r.json["threads_after_unload"], "HostAudio"));
    EXPECT_TRUE (hasThread (r.json["threads_at_start"], "Host"));
}

TEST (HostMechanics, BadStepsAndMissingBundleAreErrorsNotCrashes)
{
    TempHome home;
    TempDir root;
    const auto r = runHost (root.path(), "Host.app/Contents/MacOS/Host",
                            { "process 1", "create a", "create a", "param Nothing 0.5", "wait x", "frobnicate",
                              "destroy b", "destroy a" });
    ASSERT_EQ (r.exitCode, 0) << r.output;
    EXPECT_FALSE ((bool) r.json["ok"]);
    EXPECT_EQ (r.json["errors"].size(), 6) << juce::JSON::toString (r.json["errors"]);
    EXPECT_TRUE ((bool) stepsNamed (r.json, "destroy")[1]["ok"]);
}

TEST (HostMechanics, EventsGoWithTheirBlockAndTheTimeScaleReachesTheContext)
{
    TempHome home;
    TempDir root;
    const auto r = runHost (root.path(), "Host.app/Contents/MacOS/Host",
                            { "create a", "note_on 0 60 127 0 block=2", "cc 0 7 0 0 block=4",
                              "transport playing=1 pos=48000 time_scale=1000000", "process 3", "process 3",
                              "transport time_scale=0", "transport playing=0 time_scale=1", "process 1", "destroy a" });
    ASSERT_EQ (r.exitCode, 0) << r.output;
    ASSERT_TRUE (r.json.isObject()) << r.output;
    // time_scale=0 is refused; everything else runs.
    EXPECT_EQ (r.json["errors"].size(), 1) << juce::JSON::toString (r.json["errors"]);

    const auto p = stepsNamed (r.json, "process");
    ASSERT_EQ (p.size(), 3);
    EXPECT_FLOAT_EQ (peak (p[0], 0, 0), 0.0f);
    EXPECT_FLOAT_EQ (peak (p[0], 1, 0), 0.0f);
    EXPECT_FLOAT_EQ (peak (p[0], 2, 0), 1.0f);   // the note in block 2
    EXPECT_FLOAT_EQ (peak (p[1], 0, 0), 1.0f);
    EXPECT_FLOAT_EQ (peak (p[1], 1, 0), 0.0f);   // block 4 overall: CC 7 at 0, carried over
    // Microseconds: 48000 samples at 48 kHz read as 1000000, and the position moves on.
    EXPECT_DOUBLE_EQ ((double) p[0]["seconds"][0], 1000000.0);
    EXPECT_NEAR ((double) p[1]["seconds"][0], (48000.0 + 3 * 512) / 48000.0 * 1.0e6, 1e-3);
    EXPECT_NEAR ((double) p[2]["seconds"][0], (48000.0 + 6 * 512) / 48000.0, 1e-9);
}
