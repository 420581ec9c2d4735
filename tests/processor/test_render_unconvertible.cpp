// A bound track whose file is in the interchange folder but does not convert to score content:
// a render request and an automatic render, in process against the stand-in render server.
#include "plugin/PluginProcessor.h"
#include "render/LocalServerCoordinator.h"
#include "tests/state/SlotLog.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/ProcessorTestAccess.h"
#include "tests/support/PublishedSlots.h"
#include "tests/support/RenderServerPort.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

using namespace sorvel::test;
using Access = SorvelProcessorTestAccess;

namespace
{
const juce::String kVoice = "sv-soprano-aria";

int convertCount (const StandInServer& server)
{
    return (int) juce::JSON::parse (juce::String (httpRequest (server.port(), "GET", "/standin/render").body))["convert_count"];
}

const char* const kSoprano =
    "{\"track_id\": \"dorico:1\", \"events\": [], \"notes\": ["
    "{\"start_time\": 0.0, \"end_time\": 1.0, \"pitch\": 67, \"lyric\": \"la\"},"
    "{\"start_time\": 3.0, \"end_time\": 4.0, \"pitch\": 69, \"lyric\": \"lo\"}]}";
} // namespace

// The line, and nothing else: the audio playing now goes on (nothing is cancelled), the request
// counts as started (no error flag), and the auto-render thread ends at once as if it started.
TEST (Rendering, TrackThatDoesNotConvertKeepsTheAudioPlaying)
{
    TempHome home;
    StandInServer server;
    ASSERT_TRUE (server.start()) << server.output();
    PortGuard port (server.port());
    const auto folder = home.file ("Library/Caches/Sorvel/Dorico");
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (folder.getChildFile ("Soprano.json").replaceWithText (kSoprano));

    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
    ASSERT_TRUE (runMessageLoopUntil ([] { return LocalServerCoordinator::get().getSnapshot().state == (int) ServerState::Up; }, 10000));
    SlotLog log;
    Access::select (*p, "Soprano", kVoice);
    p->requestRender();
    ASSERT_TRUE (renderedAll (*p, 2)) << log.lastLine();
    auto* playing = Access::activeSet (*p).load();
    const auto generation = Access::scheduler (*p).getGenerationForTesting();
    const int conversions = convertCount (server);

    const juce::String empty ("[startChunkedRender] getSorvelForTrack returned empty");
    struct Case
    {
        const char* name;
        juce::String text;
    };
    const Case cases[] = {
        { "empty file", "" },
        { "cut short", "{\"track_id\": \"dorico:2\", \"notes\": [{\"start_time\": 0.0," },
        { "an array", "[{\"track_id\": \"dorico:2\"}]" },
        { "notes not a list", "{\"track_id\": \"dorico:2\", \"notes\": \"none\"}" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (folder.getChildFile ("Broken.json").replaceWithText (c.text));
        Access::select (*p, "Broken", kVoice);

        const int emptyBefore = log.count (empty);
        p->requestRender();
        EXPECT_EQ (emptyBefore + 1, log.count (empty)) << log.lastLine();
        EXPECT_EQ (juce::String ("Broken"), Access::lastRenderTrack (*p));
        EXPECT_FALSE (Access::renderStartFailed (*p).load());
        EXPECT_EQ (0, log.countContaining ("[Render] requestRender could not start"));

        const juce::String started ("[AutoRender] Render started for track='Broken'");
        const int startedBefore = log.count (started);
        p->scheduleAutoRender();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return log.count (started) > startedBefore && ! Access::autoRenderRunning (*p); }, 10000))
            << log.lastLine();
        EXPECT_EQ (emptyBefore + 2, log.count (empty));
        EXPECT_EQ (0, log.countContaining ("[AutoRender] Track not in interchange folder yet"));
        EXPECT_FALSE (Access::renderStartFailed (*p).load());

        // Nothing was cancelled or sent: the same set, all of it ready, in the same generation.
        EXPECT_EQ (playing, Access::activeSet (*p).load());
        EXPECT_EQ (std::make_pair (2, 2), publishedSlots (*p));
        EXPECT_EQ (generation, Access::scheduler (*p).getGenerationForTesting());
        EXPECT_EQ (conversions, convertCount (server));
    }
}
