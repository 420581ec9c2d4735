// The stand-in host's waits for what a plug-in does, against the fixture bundle (its left
// output is the held note's velocity; its right output is 0.25 plus an eighth per quarter note
// while the transport plays): until a file is read, until the output crosses a level.
#include "tests/host/HostRun.h"
#include "tests/support/TempHome.h"
#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

using namespace sorvel::test;

TEST (HostWaitSteps, AwaitOutputEndsAtTheLevelOrItsLimitAndRecordsItsBlocks)
{
    TempHome home;
    TempDir root;
    const auto wav = root.path().getChildFile ("take.wav");
    const auto r = runHost (root.path(), "Host.app/Contents/MacOS/Host",
                            { "create a", "note_on 0 60 64 0 block=3",
                              "await_output above 0.4 5000 then=2 pump_ms=1 record=" + wav.getFullPathName(),
                              // The note is held: its level never falls.
                              "await_output below 0.1 300 relative",
                              // Playing, the right channel rises with the position, unless held.
                              "transport playing=1 pos=0 ppq=4 tempo=120", "await_output above 2 300 hold",
                              "await_output above 2 300", "await_output sideways 0.1 300" });
    ASSERT_TRUE (r.started);
    ASSERT_EQ (r.exitCode, 0) << r.output;
    const auto waits = stepsNamed (r.json, "await_output");
    ASSERT_EQ (waits.size(), 5);

    EXPECT_TRUE ((bool) waits[0]["ok"]) << juce::JSON::toString (waits[0]);
    EXPECT_EQ ((int) waits[0]["reached_at_block"], 3);
    EXPECT_EQ ((int) waits[0]["blocks"], 6);
    EXPECT_EQ ((double) waits[0]["first_peak"], 0.0);
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (wav.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, 6 * 512);

    EXPECT_FALSE ((bool) waits[1]["ok"]);
    EXPECT_GE ((double) waits[1]["waited_ms"], 300.0);
    EXPECT_NEAR ((double) waits[1]["first_peak"], 64.0 / 127.0, 1.0e-3);

    EXPECT_FALSE ((bool) waits[2]["ok"]);
    EXPECT_GT ((int) waits[2]["blocks"], 2);
    EXPECT_EQ ((double) waits[2]["max_peak"], (double) waits[2]["first_peak"]) << "a held position moved";
    EXPECT_FALSE ((bool) waits[3]["ok"]);
    EXPECT_GT ((double) waits[3]["max_peak"], (double) waits[3]["first_peak"]) << "the position did not advance";
    EXPECT_FALSE ((bool) waits[4]["ok"]);
}

TEST (HostWaitSteps, AwaitReadEndsWhenTheFileIsReadOrAtItsLimit)
{
    TempHome home;
    TempDir root;
    const auto unread = home.file ("unread.json"), read = home.file ("read.json");
    ASSERT_TRUE (unread.replaceWithText ("{}") && read.replaceWithText ("{}"));

    // Another process reads one of the files over and over, as a plug-in's watcher would.
    std::atomic<bool> stop { false };
    std::thread reader ([&]
    {
        while (! stop.load())
        {
            read.loadFileAsString();
            juce::Thread::sleep (20);
        }
    });
    const auto r = runHost (root.path(), "Host.app/Contents/MacOS/Host",
                            { "await_read " + unread.getFullPathName() + " 300",
                              "await_read " + read.getFullPathName() + " 10000",
                              "await_read " + home.file ("missing.json").getFullPathName() + " 300" });
    stop = true;
    reader.join();
    ASSERT_TRUE (r.started);
    ASSERT_EQ (r.exitCode, 0) << r.output;
    const auto waits = stepsNamed (r.json, "await_read");
    ASSERT_EQ (waits.size(), 3);
    EXPECT_FALSE ((bool) waits[0]["ok"]);
    EXPECT_GE ((double) waits[0]["waited_ms"], 300.0);
    EXPECT_TRUE ((bool) waits[1]["ok"]) << juce::JSON::toString (waits[1]);
    EXPECT_FALSE ((bool) waits[2]["ok"]);
    EXPECT_TRUE (waits[2]["error"].toString().contains ("cannot watch")) << juce::JSON::toString (waits[2]);
}
