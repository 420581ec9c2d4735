// The render scheduler end to end against the stand-in render server: conversion query and
// hand-off, abandoned and cancelled jobs, play-head order and re-sorting, retries, reuse,
// progress through a recording bridge, the queue dump and stopping. An audio-thread stand-in
// pins and reads the published sets throughout.
#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include "render/LocalServerCoordinator.h"
#include "render/RenderScheduler.h"
#include "render/RenderServerEndpoint.h"
#include "tests/scheduler/SchedulerTestSupport.h"
#include "tests/support/RawTcpServer.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

using namespace sorvel::test;

namespace
{
const juce::String kClient = "sched-test";

RenderRequest job (const juce::String& content, const juce::String& speaker = "soprano",
                   const juce::String& track = "Soprano", const juce::String& voiceName = "Aria",
                   int voiceCount = 0, const juce::String& language = {})
{
    RenderRequest r;
    r.content = content;
    r.speakerId = speaker;
    r.voiceName = voiceName;
    r.trackName = track;
    r.voiceCount = voiceCount;
    r.language = language;
    return r;
}

// Slot indices in the order a dump or the "Chunk ready" lines list them.
std::vector<int> slotsIn (const juce::StringArray& lines)
{
    std::vector<int> out;
    for (const auto& l : lines)
        for (auto& part : juce::StringArray::fromLines (l))
            if (part.contains (" slot="))
                out.push_back (part.fromFirstOccurrenceOf (" slot=", false, false).getIntValue());
    return out;
}
} // namespace

class Scheduler : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server = std::make_unique<StandInServer> (
            juce::StringArray { "--log-requests", "--output", output.path().getFullPathName() });
        ASSERT_TRUE (server->start()) << server->output();
        sorvel::setRenderServerPortForTesting (server->port());
        scheduler = std::make_unique<RenderScheduler> (api, activeSet, inUseSet);
        scheduler->setProgressBridge (&bridge);
        audio = std::make_unique<AudioThreadStandIn> (activeSet, inUseSet);
    }

    void TearDown() override
    {
        logger.hook = nullptr;
        scheduler->stop();
        audio->stop();
        delete sorvel::exchangePlaybackSet (activeSet, nullptr);
        scheduler.reset();
        sorvel::setRenderServerPortForTesting (0);
        EXPECT_EQ (LocalServerCoordinator::get().activeRenders.load(), 0);
    }

    juce::var standinState() const
    {
        return juce::JSON::parse (juce::String (httpRequest (server->port(), "GET", "/standin/render").body));
    }

    int convertCount() const { return (int) standinState()["convert_count"]; }
    int segmentCount() const { return (int) standinState()["segment_count"]; }

    bool setFaults (const std::string& query) const
    {
        return httpRequest (server->port(), "POST", "/standin/render?" + query).status == 200;
    }

    // Requests in the stand-in's own request log.
    int requestLines (const juce::String& needle) const
    {
        int n = 0;
        for (auto& l : juce::StringArray::fromLines (juce::String (server->output())))
            if (l.startsWith ("[standin] ") && l.contains (needle))
                ++n;
        return n;
    }

    // The stand-in writes a request's log line after its reply and the line reaches us through
    // a pipe, so the log is read once it holds every request the server has counted.
    bool requestLogCaughtUp() const
    {
        return waitUntil ([&] { return requestLines ("POST /convert") == convertCount()
                                       && requestLines ("POST /render/segment") == segmentCount(); });
    }

    // The processor's steps for a new render: the cancel, then the hand-off.
    void startRender (const RenderRequest& r)
    {
        scheduler->cancel();
        scheduler->requestRebuild (r);
    }

    bool waitForDrain (int finalPassesBefore, int timeoutMs = 60000)
    {
        return waitUntil ([&] { return logger.count ("[Scheduler] Track gain (final)") > finalPassesBefore
                                       && ! scheduler->isRendering(); }, timeoutMs);
    }

    // The render thread logs that a conversion brought nothing before it dismisses the host task.
    bool dismissedLast (const juce::String& title)
    {
        return waitUntil ([&] {
            const auto events = bridge.eventsFor (title);
            return ! events.empty() && events.back().kind == "dismiss";
        });
    }

    bool waitForIdle (int timeoutMs = 60000)
    {
        return waitUntil ([&] { return LocalServerCoordinator::get().activeRenders.load() == 0
                                       && ! scheduler->isRendering(); }, timeoutMs);
    }

    HookedLogger logger;
    TempDir output;
    std::unique_ptr<StandInServer> server;
    APICommunication api { kClient };
    std::atomic<ChunkPlaybackSet*> activeSet { nullptr };
    std::atomic<ChunkPlaybackSet*> inUseSet { nullptr };
    RecordingBridge bridge;
    std::unique_ptr<RenderScheduler> scheduler;
    std::unique_ptr<AudioThreadStandIn> audio;
};

// A whole render, then the same content again (nothing sent for its chunks) and once more with
// one phrase changed (only that chunk sent).
TEST_F (Scheduler, RendersAllChunksThenReusesTheUnchangedOnes)
{
    const auto content = evenlySpacedContent (3, 2.0);
    startRender (job (content));
    ASSERT_TRUE (waitForDrain (0)) << logger.lines().joinIntoString ("\n");

    EXPECT_EQ (logger.count ("[Scheduler] Got 3 chunks, 0 reusable from the previous render"), 1);
    EXPECT_EQ (logger.count ("[Scheduler] Chunk ready slot="), 3);
    ASSERT_TRUE (requestLogCaughtUp());
    EXPECT_EQ (requestLines ("POST /render/segment"), 3);
    EXPECT_TRUE (waitUntil ([&] { return audio->maxReady() == 3; }));
    EXPECT_EQ (logger.count ("[Scheduler] Dynamics not applied"), 0);
    EXPECT_FALSE (scheduler->isRendering());
    EXPECT_EQ (LocalServerCoordinator::get().activeRenders.load(), 0);

    auto events = bridge.eventsFor ("Soprano (Aria)");
    ASSERT_FALSE (events.empty());
    EXPECT_EQ (events.front().kind, "send");
    EXPECT_EQ (events.front().progress, 0.0f);
    EXPECT_EQ (events.back().kind, "send");
    EXPECT_EQ (events.back().progress, 1.0f);

    // Same content: every chunk comes from the reuse map with the stored pst.
    const int readyBefore = logger.count ("[Scheduler] Chunk ready slot=");
    startRender (job (content));
    ASSERT_TRUE (waitForDrain (1));
    ASSERT_TRUE (requestLogCaughtUp());
    EXPECT_EQ (requestLines ("POST /render/segment"), 3);
    EXPECT_EQ (logger.count ("[Scheduler] Got 3 chunks, 3 reusable from the previous render"), 1);
    auto ready = logger.linesStartingWith ("[Scheduler] Chunk ready slot=");
    ASSERT_EQ (ready.size(), readyBefore + 3);
    for (int i = readyBefore; i < ready.size(); ++i)
        EXPECT_TRUE (ready[i].contains ("s pst=-0.1000s (response)")) << ready[i];

    // One phrase sung to another word: only its chunk goes to the server again.
    std::vector<Phrase> changed { { 0.0, 2 }, { 2.0, 2, "lo" }, { 4.0, 2 } };
    startRender (job (scoreContent (changed)));
    ASSERT_TRUE (waitForDrain (2));
    ASSERT_TRUE (requestLogCaughtUp());
    EXPECT_EQ (requestLines ("POST /render/segment"), 4);
    EXPECT_EQ (logger.count ("[Scheduler] Got 3 chunks, 2 reusable from the previous render"), 1);

    // The processor's own-cache clearing takes the whole map.
    EXPECT_EQ (scheduler->takeRenderedSegments().size(), 3u);
    EXPECT_TRUE (scheduler->takeRenderedSegments().empty());
}

// Plain values go out exactly as written; values that would change the request are escaped.
TEST_F (Scheduler, ConversionQueryCarriesItsValuesSafely)
{
    struct Case
    {
        juce::String speaker, language;
        int voiceCount;
        juce::String target;
    };
    const juce::String quality = "&acoustic_steps=20&pitch_steps=20&expressiveness=0.7500";
    const Case cases[] = {
        { "alto-2_b", "en", 0, "/convert?speaker_id=alto-2_b&voice_count=0&client=sched-test" + quality + "&language=en" },
        { "a&b#c+d%e", "", 2, "/convert?speaker_id=a%26b%23c%2Bd%25e&voice_count=2&client=sched-test" + quality },
        { "tenor", "en&voice_count=9", 1, "/convert?speaker_id=tenor&voice_count=1&client=sched-test" + quality
                                             + "&language=en%26voice_count%3D9" },
    };

    const auto content = evenlySpacedContent (1, 1.0);
    for (const auto& c : cases)
    {
        const int before = convertCount();
        startRender (job (content, c.speaker, "T", "V", c.voiceCount, c.language));
        ASSERT_TRUE (waitUntil ([&] { return convertCount() > before; })) << c.speaker;
        const auto state = standinState();
        EXPECT_EQ (state["last_convert_target"].toString(), c.target);
        EXPECT_EQ (state["last_convert_body"].toString(), content);
    }
}

TEST_F (Scheduler, EmptyContentOrVoiceSendsNoConversion)
{
    struct Case
    {
        juce::String content, speaker;
        bool warns;
    };
    const Case cases[] = { { {}, "soprano", true }, { evenlySpacedContent (2, 1.0), {}, false } };

    for (const auto& c : cases)
    {
        const int noChunksBefore = logger.count ("[Scheduler] /convert returned no chunks");
        const int warningsBefore = logger.count ("[Scheduler] Warning: sorvel content is empty");
        const int callsBefore = logger.count ("[Scheduler] Calling /convert...");
        startRender (job (c.content, c.speaker, "Alto", "Mezzo"));
        ASSERT_TRUE (waitUntil ([&] { return logger.count ("[Scheduler] /convert returned no chunks") > noChunksBefore; }));
        EXPECT_EQ (logger.count ("[Scheduler] Calling /convert..."), callsBefore + 1);
        EXPECT_EQ (logger.count ("[Scheduler] Warning: sorvel content is empty"), warningsBefore + (c.warns ? 1 : 0));
        if (c.warns)
        {
            EXPECT_EQ (logger.linesStartingWith ("[Scheduler] Warning:")[warningsBefore],
                       juce::String (juce::CharPointer_UTF8 ("[Scheduler] Warning: sorvel content is empty \xe2\x80\x94 dynamics will be skipped")));
        }
        // The empty set stays published; the host task opened at 0 is closed again.
        auto* set = activeSet.load();
        ASSERT_NE (set, nullptr);
        EXPECT_TRUE (set->slots.empty());
        EXPECT_TRUE (dismissedLast ("Alto (Mezzo)"));
    }
    EXPECT_EQ (convertCount(), 0);
}

TEST_F (Scheduler, ObjectReplyToConversionIsRefused)
{
    const std::string object = "{\"chunks\": \"" + std::string (300, 'x') + "\"}";
    RawTcpServer objectServer ([&] (RawTcpServer::Connection& c) {
        if (! c.readUntil ("}", 5000))
            return;
        c.send ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string (object.size())
                + "\r\nConnection: close\r\n\r\n" + object);
    });
    sorvel::setRenderServerPortForTesting (objectServer.port());

    startRender (job (evenlySpacedContent (1, 1.0)));
    ASSERT_TRUE (waitUntil ([&] { return logger.count ("[Scheduler] /convert returned no chunks") == 1; }));
    const auto unexpected = logger.linesStartingWith ("[Convert] Unexpected response: ");
    ASSERT_EQ (unexpected.size(), 1);
    EXPECT_EQ (unexpected[0], "[Convert] Unexpected response: " + juce::String (object.substr (0, 200)));
}

TEST (SchedulerOrder, PlayheadKeys)
{
    auto task = [] (int level, double offset, double end, int status = RenderTask::Pending)
    {
        RenderTask t;
        t.chunk.renderIdx = level - 1;
        t.chunk.voiceLevel = level;
        t.chunk.offset = offset;
        t.chunk.end = end;
        t.status = status;
        return t;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        RenderTask t;
        double playhead;
        juce::int64 key;
    };
    const Case cases[] = {
        { task (1, 8, 12), 10.0, 1000000000LL },
        { task (1, 12, 20), 10.0, 1000012001LL },
        { task (2, 9, 11), 10.0, 2000000000LL },
        { task (1, 0, 5), 10.0, 2000005000LL },
        { task (1, 0, 5, RenderTask::Done), 10.0, std::numeric_limits<juce::int64>::max() },
        { task (1, 0, 5, RenderTask::Rendering), 10.0, std::numeric_limits<juce::int64>::max() },
        // Times that are no numbers sort as the farthest possible, never through a bad cast.
        { task (1, nan, 5), 10.0, 1000000000LL + 1000000000000LL + 1 },
        { task (1, 0, inf), 10.0, 1000000000LL },
        { task (1, -inf, 1), 10.0, 1000000000LL + 1000 + 1000000000LL },
    };
    for (const auto& c : cases)
        EXPECT_EQ (RenderScheduler::playheadOrderKey (c.t, c.playhead), c.key) << c.t.chunk.offset << ".." << c.t.chunk.end;
}

// Chorus layer 1 doubles each phrase at voice level 2: with the play head at 10 s the phrase
// under it and the one ahead go first, then level 2's, and the phrase behind moves into level 2.
TEST_F (Scheduler, QueueFollowsThePlayheadAndResortsBeyondTwoSeconds)
{
    const auto content = scoreContent ({ { 0.0, 20 }, { 8.0, 16 }, { 12.5, 32 } });
    scheduler->setPlayhead (10.0);
    startRender (job (content, "soprano", "Choir", "Aria", 1));
    ASSERT_TRUE (waitForDrain (0)) << logger.lines().joinIntoString ("\n");

    const std::vector<int> expected { 1, 2, 4, 0, 5, 3 };
    const auto dumps = logger.linesStartingWith ("[Scheduler] Queue (after rebuild) playhead=10.00s");
    ASSERT_EQ (dumps.size(), 1);
    EXPECT_EQ (slotsIn (dumps), expected) << dumps[0];
    EXPECT_TRUE (dumps[0].contains ("slot=1 voiceLevel=1 renderIdx=0 [8.00s..12.00s]")) << dumps[0];
    EXPECT_EQ (slotsIn (logger.linesStartingWith ("[Scheduler] Chunk ready slot=")), expected);

    auto passesAfter = [&] (int n)
    {
        const auto start = scheduler->getPassCountForTesting();
        for (int i = 0; i < n; ++i)
            scheduler->scheduleSetDeletion (new ChunkPlaybackSet (0, 0, 1.0f)); // wakes the loop
        return waitUntil ([&] { return scheduler->getPassCountForTesting() - start >= (juce::uint32) n; });
    };

    scheduler->setPlayhead (12.0);
    ASSERT_TRUE (passesAfter (3));
    EXPECT_EQ (logger.count ("[Scheduler] Queue (playhead moved)"), 0);

    scheduler->setPlayhead (12.001);
    ASSERT_TRUE (waitUntil ([&] { return logger.count ("[Scheduler] Queue (playhead moved)") == 1; }));
    EXPECT_EQ (logger.linesStartingWith ("[Scheduler] Queue (playhead moved)")[0],
               "[Scheduler] Queue (playhead moved) playhead=12.00s\n  pending=0");
    ASSERT_TRUE (passesAfter (2));
    EXPECT_EQ (logger.count ("[Scheduler] Queue (playhead moved)"), 1);
}

// While the thread is held in a conversion, two more jobs arrive: only the later one is ever
// converted, and the host task of the held job (another track, same voice) is dismissed.
TEST_F (Scheduler, OnlyTheLatestWaitingJobIsConverted)
{
    ASSERT_TRUE (setFaults ("convert_fault=hung"));
    const auto content = evenlySpacedContent (2, 1.0);
    startRender (job (content, "zed", "Tenor"));
    ASSERT_TRUE (waitUntil ([&] { return convertCount() == 1; }));

    scheduler->requestRebuild (job (content, "alpha", "Bass"));
    {
        const auto events = bridge.eventsFor ("Tenor (Aria)");
        ASSERT_FALSE (events.empty());
        EXPECT_EQ (events.back().kind, "dismiss");
    }
    scheduler->requestRebuild (job (content, "bravo", "Baritone"));
    ASSERT_TRUE (setFaults ("convert_fault=none"));

    ASSERT_TRUE (waitForDrain (0)) << logger.lines().joinIntoString ("\n");
    EXPECT_EQ (convertCount(), 2);
    ASSERT_TRUE (requestLogCaughtUp());
    EXPECT_EQ (requestLines ("/convert?speaker_id=zed&"), 1);
    EXPECT_EQ (requestLines ("/convert?speaker_id=alpha&"), 0);
    EXPECT_EQ (requestLines ("/convert?speaker_id=bravo&"), 1);
    // The held job was abandoned after its reply, without the "no chunks" path.
    EXPECT_EQ (logger.count ("[Scheduler] /convert returned no chunks"), 0);
    EXPECT_EQ (logger.count ("[Scheduler] Got "), 1);
    EXPECT_TRUE (bridge.eventsFor ("Bass (Aria)").empty());
    EXPECT_EQ (bridge.eventsFor ("Baritone (Aria)").back().progress, 1.0f);
}

// The new job arrives from the render thread's own line as the first conversion goes out, so
// that it is there before that reply whatever the machine's speed.
TEST_F (Scheduler, JobArrivingDuringConversionReplacesIt)
{
    bool arrived = false;
    logger.hook = [&] (const juce::String& line)
    {
        if (line == "[Scheduler] Calling /convert..." && ! std::exchange (arrived, true))
            startRender (job (evenlySpacedContent (3, 1.0), "second"));
    };
    startRender (job (evenlySpacedContent (2, 1.0), "first"));

    ASSERT_TRUE (waitForDrain (0)) << logger.lines().joinIntoString ("\n");
    EXPECT_EQ (convertCount(), 2);
    const auto got = logger.linesStartingWith ("[Scheduler] Got ");
    ASSERT_EQ (got.size(), 1);
    EXPECT_TRUE (got[0].startsWith ("[Scheduler] Got 3 chunks"));
    EXPECT_FALSE (audio->sawSetWithSlots (2));
    EXPECT_TRUE (audio->sawSetWithSlots (3));
}

// A cancel during the conversion keeps the job: its set is published with the old generation,
// its chunks are rendered into the reuse map, but no slot is filled and the host task stays
// closed once dismissed.
TEST_F (Scheduler, CancelDuringConversionRendersIntoTheReuseMapOnly)
{
    // From the render thread's own line as the conversion goes out: before its reply.
    logger.hook = [this] (const juce::String& line)
    {
        if (line == "[Scheduler] Calling /convert...")
            scheduler->cancel();
    };
    startRender (job (evenlySpacedContent (3, 1.0), "soprano", "Alto", "Aria"));

    ASSERT_TRUE (waitUntil ([&] { return segmentCount() == 3; }, 20000));
    ASSERT_TRUE (waitForIdle());
    EXPECT_EQ (logger.count ("[Scheduler] Got 3 chunks"), 1);
    EXPECT_EQ (logger.count ("[Scheduler] Chunk ready"), 0);
    EXPECT_TRUE (audio->sawSetWithSlots (3));
    EXPECT_EQ (audio->maxReady(), 0);
    EXPECT_EQ (scheduler->takeRenderedSegments().size(), 3u);

    const auto events = bridge.eventsFor ("Alto (Aria)");
    ASSERT_GE (events.size(), 2u);
    EXPECT_EQ (events.back().kind, "dismiss");
    for (const auto& e : events)
        EXPECT_FALSE (e.kind == "send" && e.progress > 0.0f) << e.progress;
}

TEST_F (Scheduler, ChunkRetriesUpToThreeAttempts)
{
    // Fails twice, then the server recovers: the fault is lifted from the render thread's own
    // log line, before the third attempt is sent.
    ASSERT_TRUE (setFaults ("segment_fault=http500"));
    logger.hook = [this] (const juce::String& line)
    {
        if (line.startsWith ("[Scheduler] Chunk failed (attempt 2)"))
            setFaults ("segment_fault=none");
    };
    startRender (job (evenlySpacedContent (1, 1.0), "soprano", "Lead"));
    ASSERT_TRUE (waitForDrain (0)) << logger.lines().joinIntoString ("\n");
    logger.hook = nullptr;
    EXPECT_EQ (logger.linesStartingWith ("[Scheduler] Chunk failed"),
               juce::StringArray ({ "[Scheduler] Chunk failed (attempt 1) slot=0", "[Scheduler] Chunk failed (attempt 2) slot=0" }));
    EXPECT_EQ (logger.count ("[Scheduler] Chunk ready slot=0"), 1);
    EXPECT_EQ (segmentCount(), 3);

    // Three failures: the chunk is given up, counted as finished, and its slot stays silent.
    ASSERT_TRUE (setFaults ("segment_fault=http500"));
    startRender (job (scoreContent ({ { 0.0, 2, "mi" } }), "soprano", "Second"));
    ASSERT_TRUE (waitUntil ([&] { return logger.count ("[Scheduler] Chunk failed") == 5; }));
    ASSERT_TRUE (waitForIdle());
    EXPECT_EQ (logger.linesStartingWith ("[Scheduler] Chunk failed").strings.getLast(), "[Scheduler] Chunk failed (attempt 3) slot=0");
    EXPECT_EQ (segmentCount(), 6);
    EXPECT_EQ (logger.count ("[Scheduler] Chunk ready"), 1);
    const auto events = bridge.eventsFor ("Second (Aria)");
    ASSERT_FALSE (events.empty());
    EXPECT_EQ (events.back().kind, "send");
    EXPECT_EQ (events.back().progress, 1.0f);
}

// The server gone or erroring on "/convert" mid-session: the job ends with its lines, the host
// progress is closed, the empty set stays published and nothing is rendered; the next request
// after the server is back renders as usual.
TEST_F (Scheduler, FailedConversionEndsTheJobAndTheNextRequestRenders)
{
    startRender (job (evenlySpacedContent (2, 1.0), "soprano", "Before"));
    ASSERT_TRUE (waitForDrain (0)) << logger.lines().joinIntoString ("\n");

    struct Case
    {
        const char* name;
        std::function<void()> breakServer, mendServer;
        juce::String line;
    };
    const Case cases[] = {
        { "server gone", [this] { server->stop(); },
          [this]
          {
              server = std::make_unique<StandInServer> (juce::StringArray { "--log-requests", "--output", output.path().getFullPathName() });
              ASSERT_TRUE (server->start()) << server->output();
              sorvel::setRenderServerPortForTesting (server->port());
          },
          "[Convert] Failed to connect" },
        { "HTTP 500", [this] { ASSERT_TRUE (setFaults ("convert_fault=http500")); },
          [this] { ASSERT_TRUE (setFaults ("convert_fault=none")); }, "[Convert] HTTP status=500" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        c.breakServer();
        const int failuresBefore = logger.count ("[Scheduler] /convert returned no chunks");
        const int readyBefore = logger.count ("[Scheduler] Chunk ready");
        const int listsBefore = logger.count ("[Scheduler] Got ");
        const juce::String title = juce::String ("Broken ") + c.name + " (Aria)";
        startRender (job (evenlySpacedContent (2, 1.0, 3), "soprano", juce::String ("Broken ") + c.name));
        ASSERT_TRUE (waitUntil ([&] { return logger.count ("[Scheduler] /convert returned no chunks") > failuresBefore; }))
            << logger.lines().joinIntoString ("\n");
        ASSERT_TRUE (waitForIdle());

        const auto lines = logger.lines();
        const int failed = lines.indexOf (c.line);
        ASSERT_GE (failed, 0) << lines.joinIntoString ("\n");
        EXPECT_EQ (lines[failed + 1], "[Scheduler] /convert returned no chunks");
        EXPECT_EQ (logger.count ("[Scheduler] Chunk ready"), readyBefore);
        EXPECT_EQ (logger.count ("[Scheduler] Got "), listsBefore);
        EXPECT_TRUE (dismissedLast (title));
        ASSERT_NE (activeSet.load(), nullptr);
        EXPECT_TRUE (activeSet.load()->slots.empty()); // silence, not the old job's audio

        c.mendServer();
        const int drained = logger.count ("[Scheduler] Track gain (final)");
        startRender (job (evenlySpacedContent (2, 1.5), "soprano", juce::String ("After ") + c.name));
        ASSERT_TRUE (waitForDrain (drained)) << logger.lines().joinIntoString ("\n");
        EXPECT_EQ (logger.count ("[Scheduler] Chunk ready"), readyBefore + 2);
        ASSERT_NE (activeSet.load(), nullptr);
        EXPECT_EQ (activeSet.load()->slots.size(), 2u);
        for (auto& slot : activeSet.load()->slots)
            EXPECT_TRUE (slot.isReady());
    }
}

// A rendered file that exists but does not decode: the chunk counts as done with a silent slot,
// is not asked for again, and the other chunks play. The file is not kept for reuse: the same
// content once more asks the server for that chunk alone, and then every slot plays.
TEST_F (Scheduler, UndecodableRenderedFileLeavesOnlyItsSlotSilent)
{
    struct Case
    {
        const char* fault;
        bool noReader;
    };
    int round = 0, finals = 0;
    for (const auto& c : { Case { "not-audio-file", true }, Case { "empty-audio-file", false } })
    {
        SCOPED_TRACE (c.fault);
        ++round;
        // Only the first chunk asked for gets the bad file: the fault is lifted from the render
        // thread's own line, before the next chunk is sent.
        ASSERT_TRUE (setFaults (std::string ("segment_fault=") + c.fault));
        logger.hook = [this] (const juce::String& line)
        {
            if (line.startsWith ("[Scheduler] Failed to load audio for slot="))
                setFaults ("segment_fault=none");
        };
        const int segmentsBefore = segmentCount();
        const int readyBefore = logger.count ("[Scheduler] Chunk ready");
        const auto track = juce::String ("Bad file ") + juce::String (round);
        const auto content = scoreContent ({ { 0.0, 1 + round }, { 2.0, 2 + round }, { 4.0, 2 + round } });
        startRender (job (content, "soprano", track));
        ASSERT_TRUE (waitForDrain (finals)) << logger.lines().joinIntoString ("\n");
        logger.hook = nullptr;

        EXPECT_EQ (logger.count ("[Scheduler] Failed to load audio for slot=0"), round);
        const auto cannotRead = logger.linesStartingWith ("[Scheduler] Cannot read audio file: ");
        EXPECT_EQ (cannotRead.size(), 1);
        if (c.noReader)
        {
            EXPECT_TRUE (cannotRead[0].endsWith ("-not-audio-file.wav")) << cannotRead[0];
        }
        EXPECT_EQ (logger.count ("[Scheduler] Chunk failed"), 0);
        EXPECT_EQ (segmentCount(), segmentsBefore + 3); // one request per chunk, no retry
        EXPECT_EQ (logger.count ("[Scheduler] Chunk ready"), readyBefore + 2);

        ASSERT_NE (activeSet.load(), nullptr);
        const auto& slots = activeSet.load()->slots;
        ASSERT_EQ (slots.size(), 3u);
        EXPECT_FALSE (slots[0].isReady());
        EXPECT_TRUE (slots[1].isReady());
        EXPECT_TRUE (slots[2].isReady());
        const auto events = bridge.eventsFor (track + " (Aria)");
        ASSERT_FALSE (events.empty());
        EXPECT_EQ (events.back().progress, 1.0f); // the silent chunk counts as finished

        finals = logger.count ("[Scheduler] Track gain (final)");
        startRender (job (content, "soprano", track));
        ASSERT_TRUE (waitForDrain (finals)) << logger.lines().joinIntoString ("\n");
        finals = logger.count ("[Scheduler] Track gain (final)");
        EXPECT_EQ (segmentCount(), segmentsBefore + 4);
        ASSERT_NE (activeSet.load(), nullptr);
        for (const auto& slot : activeSet.load()->slots)
            EXPECT_TRUE (slot.isReady());
    }
}

TEST_F (Scheduler, QueueDumpListsTwentyOfTwentyFive)
{
    startRender (job (evenlySpacedContent (25, 1.0)));
    ASSERT_TRUE (waitUntil ([&] { return logger.count ("[Scheduler] Queue (after rebuild)") == 1; }));
    const auto lines = juce::StringArray::fromLines (logger.linesStartingWith ("[Scheduler] Queue (after rebuild)")[0]);
    ASSERT_EQ (lines.size(), 22);
    EXPECT_EQ (lines[0], "[Scheduler] Queue (after rebuild) playhead=0.00s");
    EXPECT_EQ (lines[1], "  #0 slot=0 voiceLevel=1 renderIdx=0 [0.00s..0.50s]");
    EXPECT_EQ (lines[20], "  #19 slot=19 voiceLevel=1 renderIdx=0 [19.00s..19.50s]");
    EXPECT_EQ (lines[21], "  pending=25 (showing first 20)");
}

// A server holding the conversion reply does not hold the thread past the stop; once stopped,
// a new request does not start it again.
TEST_F (Scheduler, StopEndsAHeldConversionAndStaysStopped)
{
    ASSERT_TRUE (setFaults ("convert_fault=hung"));
    startRender (job (evenlySpacedContent (2, 1.0)));
    ASSERT_TRUE (waitUntil ([&] { return convertCount() == 1; }));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    scheduler->stop();
    const auto took = juce::Time::getMillisecondCounterHiRes() - start;
    EXPECT_FALSE (scheduler->isThreadRunning());
    EXPECT_LT (took, 5000.0);

    scheduler->requestRebuild (job (evenlySpacedContent (2, 1.0)));
    EXPECT_FALSE (scheduler->isThreadRunning());
    EXPECT_EQ (LocalServerCoordinator::get().activeRenders.load(), 0);
    setFaults ("convert_fault=none");
}

TEST (SchedulerDecode, RefusesFilesThatCannotBeBufferedAndCleansSamples)
{
    TempDir dir;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    juce::AudioBuffer<float> out;
    double rate = 0.0;
    bool noReader = false;

    EXPECT_FALSE (RenderScheduler::decodeRenderedFile (formats, dir.file ("absent.wav"), out, rate, noReader));
    EXPECT_TRUE (noReader);

    // A header that claims far more 8-bit frames than one buffer can hold.
    {
        juce::MemoryOutputStream m;
        m.write ("RIFF", 4); m.writeInt (-1); m.write ("WAVE", 4);
        m.write ("fmt ", 4); m.writeInt (16); m.writeShort (1); m.writeShort (1); m.writeInt (44100);
        m.writeInt (44100); m.writeShort (1); m.writeShort (8);
        m.write ("data", 4); m.writeInt ((int) 0xfffffff0u);
        for (int i = 0; i < 64; ++i) m.writeByte ((char) 0x80);
        ASSERT_TRUE (dir.file ("huge.wav").replaceWithData (m.getData(), m.getDataSize()));
    }
    out.setSize (1, 7);
    const bool hugeDecoded = RenderScheduler::decodeRenderedFile (formats, dir.file ("huge.wav"), out, rate, noReader);
    EXPECT_FALSE (hugeDecoded);
    EXPECT_EQ (out.getNumSamples(), 7); // untouched

    // A float file carrying NaN and infinity decodes to finite samples.
    {
        juce::AudioBuffer<float> bad (2, 16);
        bad.clear();
        bad.setSample (0, 3, std::numeric_limits<float>::quiet_NaN());
        bad.setSample (1, 5, std::numeric_limits<float>::infinity());
        bad.setSample (1, 6, 0.5f);
        auto stream = dir.file ("nan.wav").createOutputStream();
        ASSERT_NE (stream, nullptr);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 48000.0, 2, 32, {}, 0));
        ASSERT_NE (writer, nullptr);
        stream.release();
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (bad, 0, 16));
    }
    ASSERT_TRUE (RenderScheduler::decodeRenderedFile (formats, dir.file ("nan.wav"), out, rate, noReader));
    EXPECT_EQ (rate, 48000.0);
    ASSERT_EQ (out.getNumChannels(), 2);
    ASSERT_EQ (out.getNumSamples(), 16);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 16; ++i)
            EXPECT_TRUE (std::isfinite (out.getSample (ch, i)));
    EXPECT_EQ (out.getSample (1, 6), 0.5f);
}
