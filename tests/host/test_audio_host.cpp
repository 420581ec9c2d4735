// The built bundle's audio callback in the stand-in notation host, as Dorico, as Sibelius (with
// its microsecond transport) and as another host: the guide synthesiser over events spread
// across blocks, Sibelius's channel volume, fractional host rates and mono outputs.
#include "tests/host/HostRun.h"
#include "tests/support/PrivateLoopback.h"
#include "tests/support/TempHome.h"
#include <gtest/gtest.h>

using namespace sorvel::test;

namespace
{
// The bundle in the host reaches for the render server on its fixed port: with a loopback of
// its own, nothing another program runs there answers it, and its requests reach no other
// program's stand-in.
const bool ownLoopback = enterPrivateLoopback();

float peak (const juce::var& processStep, int block, int channel)
{
    return (float) processStep["peaks"][block][channel];
}

struct Run
{
    juce::Array<juce::var> process;
    bool ok = false;
};

Run runAs (const juce::String& executable, const juce::StringArray& steps, const juce::StringArray& options = {})
{
    TempHome home;
    TempDir root;
    const auto r = runHost (root.path(), executable, steps, 60000, options);
    Run run;
    EXPECT_TRUE (r.started);
    EXPECT_FALSE (r.timedOut) << r.output;
    EXPECT_EQ (r.exitCode, 0) << r.output;
    if (! r.json.isObject())
    {
        ADD_FAILURE() << r.output;
        return run;
    }
    run.ok = (bool) r.json["ok"];
    EXPECT_TRUE (run.ok) << juce::JSON::toString (r.json["errors"]);
    run.process = stepsNamed (r.json, "process");
    for (auto& p : run.process)
        EXPECT_EQ ((int) p["non_finite"], 0);
    return run;
}

const char* const kDorico = "Dorico 5.app/Contents/MacOS/Dorico";
const char* const kSibelius = "Sibelius.app/Contents/MacOS/Sibelius";
const char* const kOther = "Notation.app/Contents/MacOS/Notation";

juce::StringArray sessionSteps (bool sibelius)
{
    return { "create a",
             // A note in the third block of the next step, while stopped.
             "note_on 0 69 127 0 block=2", "process 4",
             // Playing with nothing rendered: the guide synthesiser goes on.
             juce::String ("transport playing=1 pos=0 time_scale=") + (sibelius ? "1000000" : "1"), "process 4",
             // Channel volume 0: Sibelius's output falls silent, Dorico's does not change.
             "cc 0 7 0", "process 2",
             "cc 0 7 127", "transport playing=0", "process 2",
             "destroy a" };
}
} // namespace

TEST (AudioInHost, GuideSynthAndChannelVolumePerHostKind)
{
    const auto dorico = runAs (kDorico, sessionSteps (false));
    const auto sibelius = runAs (kSibelius, sessionSteps (true));
    ASSERT_EQ (dorico.process.size(), 4);
    ASSERT_EQ (sibelius.process.size(), 4);

    for (const auto* run : { &dorico, &sibelius })
    {
        const auto& p = run->process;
        EXPECT_EQ (peak (p[0], 0, 0), 0.0f);
        EXPECT_EQ (peak (p[0], 1, 0), 0.0f);
        EXPECT_GT (peak (p[0], 2, 0), 0.0f);
        EXPECT_EQ (peak (p[0], 2, 0), peak (p[0], 2, 1));
        for (int b = 0; b < 4; ++b)
            EXPECT_GT (peak (p[1], b, 0), 0.0f) << "playing block " << b;
        EXPECT_GT (peak (p[3], 1, 0), 0.0f);
    }

    // Sibelius applies its default channel volume (100 of 127) to the whole output.
    EXPECT_NEAR (peak (sibelius.process[0], 3, 0) / peak (dorico.process[0], 3, 0), 100.0f / 127.0f, 1e-4f);
    EXPECT_EQ (peak (sibelius.process[2], 1, 0), 0.0f);
    EXPECT_GT (peak (dorico.process[2], 1, 0), 0.0f);
    // At 127 Sibelius is at unity again.
    EXPECT_NEAR (peak (sibelius.process[3], 1, 0), peak (dorico.process[3], 1, 0), 1e-5f);
}

TEST (AudioInHost, FractionalRateAndMonoOutput)
{
    const auto run = runAs (kSibelius, { "create a", "note_on 0 69 127", "process 3", "destroy a" },
                            { "--sample-rate", "44100.4", "--outputs", "1", "--block-size", "441" });
    ASSERT_EQ (run.process.size(), 1);
    ASSERT_EQ (run.process[0]["peaks"][0].size(), 1);
    EXPECT_GT (peak (run.process[0], 2, 0), 0.0f);
}

TEST (AudioInHost, OtherHostsStaySilent)
{
    const auto run = runAs (kOther, { "create a", "note_on 0 69 127", "transport playing=1", "process 2",
                                      "transport playing=0", "note_on 0 72 127", "process 2", "destroy a" });
    ASSERT_EQ (run.process.size(), 2);
    for (auto& p : run.process)
        EXPECT_EQ ((float) p["max_peak"], 0.0f);
}
