// The editor's detached voice-list worker, without a window (so that it also runs in the
// sanitizer builds, which have no web view): started as the editor starts it, against the
// stand-in render server answering or sitting on "/voices", then its instance destroyed.
#include "plugin/DetachedWorkers.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/ProcessorTestAccess.h"
#include "tests/support/RenderServerPort.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <memory>

using namespace sorvel::test;
using Access = SorvelProcessorTestAccess;

namespace
{
int voicesRequests (const StandInServer& server)
{
    const auto reply = httpRequest (server.port(), "GET", "/standin/stats");
    return (int) juce::JSON::parse (juce::String (reply.body)).getProperty ("voices", -1);
}

// What the worker saw, kept apart from the processor it must not outlive.
struct Outcome
{
    std::atomic<int> voices { -1 };
    std::atomic<bool> toldToStop { false };
    std::atomic<bool> ended { false };
};
} // namespace

TEST (EditorWorkers, TheVoiceWorkerEndsWithItsInstanceEvenWhenTheServerHangs)
{
    struct Case
    {
        const char* fault;
        bool hangs;
    };
    for (const auto& c : { Case { "hung", true }, Case { "none", false } })
    {
        SCOPED_TRACE (c.fault);
        TempHome home;
        StandInServer server ({ "--voices-fault", c.fault });
        ASSERT_TRUE (server.start()) << server.output();
        PortGuard port (server.port());

        auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
        const int before = voicesRequests (server);

        auto outcome = std::make_shared<Outcome>();
        auto& processor = *p;
        auto token = Access::editorWorkerStarted (processor);
        ASSERT_TRUE (sorvel::DetachedWorkers::start ([&processor, token, outcome]
        {
            outcome->voices = Access::fetchVoicesForEditorWorker (processor).size();
            outcome->toldToStop = Access::editorWorkersShouldStop (processor);
            outcome->ended = true;
        }));
        token.reset();

        // The worker's request is at the server (sitting there, or answered).
        ASSERT_TRUE (runMessageLoopUntil ([&] { return voicesRequests (server) > before; }, 10000));
        if (c.hangs)
        {
            runMessageLoopFor (300);
            EXPECT_FALSE (outcome->ended.load()) << "the server was to sit on the request";
        }
        else
        {
            ASSERT_TRUE (runMessageLoopUntil ([&] { return outcome->ended.load(); }, 10000));
            EXPECT_GT (outcome->voices.load(), 0);
            EXPECT_FALSE (outcome->toldToStop.load());
        }

        // The request's own timeout is 10 s; a worker that waited for it would hold this up.
        const auto start = std::chrono::steady_clock::now();
        p.reset();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
        EXPECT_LT (ms, 3000) << "destruction took " << ms << " ms";
        std::cout << "[ measure  ] " << c.fault << ": instance destroyed in " << ms << " ms" << std::endl;

        EXPECT_TRUE (outcome->ended.load());
        EXPECT_EQ (0, sorvel::DetachedWorkers::running());
        if (c.hangs)
        {
            EXPECT_EQ (0, outcome->voices.load());
            EXPECT_TRUE (outcome->toldToStop.load());
        }
    }
}
