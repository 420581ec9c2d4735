// The stand-in host's playback of a score on every instance at once, recorded to WAV, and its
// waits, against the fixture bundle (its left output is the held note's velocity, block by
// block; its right output is 0.25 plus an eighth per quarter note while the transport plays).
#include "tests/host/HostRun.h"
#include "tests/support/TempHome.h"
#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

using namespace sorvel::test;

namespace
{
// Decodes a whole WAV file into a new buffer and reports its sample rate through rate. It returns
// null if the file cannot be read as WAV, and then leaves rate unchanged.
std::unique_ptr<juce::AudioBuffer<float>> readWav (const juce::File& file, double& rate)
{
    juce::WavAudioFormat wav;
    // The released stream goes to the reader, and true makes the reader delete it even when
    // opening fails.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return nullptr;
    rate = reader->sampleRate;
    auto buffer = std::make_unique<juce::AudioBuffer<float>> ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (buffer.get(), 0, (int) reader->lengthInSamples, 0, true, true);
    return buffer;
}
} // namespace

TEST (HostPlaySteps, EveryInstancePlaysItsNotesInStepAndIsRecordedWithTheMix)
{
    TempHome home;
    TempDir root;
    // Notes far past the first slice of blocks, one across a slice boundary.
    ASSERT_TRUE (home.file ("a.notes").replaceWithText ("# start end pitch velocity\n0.10 0.30 60 127\n1.00 1.50 62 64\n"));
    ASSERT_TRUE (home.file ("b.notes").replaceWithText ("0.50 1.20 48 100\n"));
    const auto out = home.file ("rec");
    ASSERT_TRUE (out.createDirectory());

    // Two steps should fail: the notes step naming a missing file, and play 0. The play 2 step
    // should record each instance and their mix for two seconds into out.
    const auto r = runHost (root.path(), "Host.app/Contents/MacOS/Host",
                            { "create a", "notes " + home.file ("a.notes").getFullPathName(),
                              "create b", "notes " + home.file ("b.notes").getFullPathName(),
                              "transport playing=1 pos=0 ppq=0 tempo=120",
                              "play 2 record=" + out.getFullPathName(),
                              "notes " + home.file ("missing.notes").getFullPathName(),
                              "play 0" });
    ASSERT_TRUE (r.started);
    ASSERT_EQ (r.exitCode, 0) << r.output;
    EXPECT_EQ (r.json["errors"].size(), 2) << juce::JSON::toString (r.json["errors"]);
    const auto plays = stepsNamed (r.json, "play");
    ASSERT_EQ (plays.size(), 2);
    EXPECT_TRUE ((bool) plays[0]["ok"]) << juce::JSON::toString (plays[0]);
    EXPECT_FALSE ((bool) plays[1]["ok"]);

    // One block lasts 512 / 48000, about 0.010667 s.
    const double blockSeconds = 512.0 / 48000.0;
    struct Note { double on, off, level; };
    const std::map<juce::String, std::vector<Note>> notes {
        { "a", { { 0.10, 0.30, 1.0 }, { 1.00, 1.50, 64.0 / 127.0 } } },
        { "b", { { 0.50, 1.20, 100.0 / 127.0 } } } };

    // A note covers the blocks from floor(on / blockSeconds) up to, but not including, floor(off /
    // blockSeconds). Its level is velocity / 127. For example, 0.10 to 0.30 gives 9.375 and
    // 28.125, so blocks 9 to 27 are at 1.0.
    auto expectedLeft = [&] (const juce::String& name, int sample)
    {
        const auto block = sample / 512;
        for (const auto& n : notes.at (name))
            if (block >= (int) (n.on / blockSeconds) && block < (int) (n.off / blockSeconds))
                return n.level;
        return 0.0;
    };

    double rate = 0;
    std::map<juce::String, std::unique_ptr<juce::AudioBuffer<float>>> recorded;
    for (const auto* name : { "a", "b" })
    {
        SCOPED_TRACE (name);
        recorded[name] = readWav (out.getChildFile (juce::String (name) + ".wav"), rate);
        ASSERT_NE (recorded[name], nullptr);
        EXPECT_EQ (rate, 48000.0);
        const auto& audio = *recorded[name];
        ASSERT_EQ (audio.getNumChannels(), 2);
        // Two seconds, rounded up to whole blocks.
        EXPECT_EQ (audio.getNumSamples(), 188 * 512);
        int wrong = 0;
        for (int i = 0; i < audio.getNumSamples(); ++i)
            wrong += std::abs (audio.getSample (0, i) - (float) expectedLeft (name, i)) > 1.0e-4f ? 1 : 0;
        EXPECT_EQ (wrong, 0);
        // Playing from the start: the right channel rises with the position in quarters.
        EXPECT_NEAR (audio.getSample (1, 0), 0.25f, 1.0e-4f);
        // The last sample lies in block 187, and the right value is taken from that block's start,
        // 187 * 512 / 48000, about 1.9947 s. At tempo 120 that is about 3.989 quarters, giving
        // 0.25 + 3.989 / 8, about 0.7487.
        EXPECT_NEAR (audio.getSample (1, audio.getNumSamples() - 1), 0.25f + (187 * 512 / 48000.0f) * 2.0f / 8.0f, 1.0e-3f);
    }

    const auto mix = readWav (out.getChildFile ("mix.wav"), rate);
    ASSERT_NE (mix, nullptr);
    // The mix must be as long as each instance's file and equal a plus b, sample by sample, on
    // both channels.
    ASSERT_EQ (mix->getNumSamples(), recorded["a"]->getNumSamples());
    int wrong = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < mix->getNumSamples(); ++i)
            wrong += std::abs (mix->getSample (c, i) - recorded["a"]->getSample (c, i) - recorded["b"]->getSample (c, i)) > 1.0e-4f;
    EXPECT_EQ (wrong, 0);

    const auto lanes = plays[0]["instances"];
    ASSERT_EQ (lanes.size(), 2);
    // The right channel is 0.25 from sample 0, before any note, so the first sound is at time 0.
    EXPECT_NEAR ((double) lanes[0]["first_sound_s"], 0.0, 1.0e-6) << "the right channel sounds from the start";
}

TEST (HostPlaySteps, WaitsEndWhenTheTextAppearsOrAtTheirLimit)
{
    TempHome home;
    TempDir root;
    const auto marker = home.file ("marker.txt");
    // The first wait runs before the marker exists and fails at 200 ms. The written text holds
    // "done" twice, so count=2 is met, but count=3 fails at its limit.
    const auto r = runHost (root.path(), "Host.app/Contents/MacOS/Host",
                            { "create a",
                              "await_file " + marker.getFullPathName() + " done 200",
                              "write_file " + marker.getFullPathName() + " done once, done twice",
                              "await_file " + marker.getFullPathName() + " done 30000 count=2",
                              "await_file " + marker.getFullPathName() + " done 200 count=3",
                              // The fixture reports no progress, so this wait runs to its limit.
                              "await_progress 200",
                              "await_progress 200 instances=nobody" });
    ASSERT_TRUE (r.started);
    ASSERT_EQ (r.exitCode, 0) << r.output;
    const auto waits = stepsNamed (r.json, "await_file");
    ASSERT_EQ (waits.size(), 3);
    EXPECT_FALSE ((bool) waits[0]["ok"]);
    EXPECT_TRUE ((bool) waits[1]["ok"]);
    EXPECT_EQ (waits[1]["seen"].toString(), "2");
    // A wait well under its 30000 ms limit shows that it ended when the text appeared.
    EXPECT_LT ((double) waits[1]["waited_ms"], 15000.0) << "the wait ran to its limit";
    EXPECT_FALSE ((bool) waits[2]["ok"]);
    const auto progress = stepsNamed (r.json, "await_progress");
    ASSERT_EQ (progress.size(), 2);
    EXPECT_FALSE ((bool) progress[0]["ok"]);
    EXPECT_GE ((double) progress[0]["waited_ms"], 200.0);
    // The one instance still being waited on is a.
    EXPECT_EQ (progress[0]["waiting_for"].size(), 1);
    EXPECT_FALSE ((bool) progress[1]["ok"]);
}
