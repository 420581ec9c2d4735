// The editor window in the real web view under Xvfb: its timer, the display check, the mirrors
// of the processor's state, and the page it loads.
#include "tests/editor/EditorRig.h"
#include "plugin/DetachedWorkers.h"
#include "tests/support/StandInServer.h"

#include <chrono>

using namespace sorvel::test;
using P = SorvelAudioProcessor;
using Access = SorvelProcessorTestAccess;

namespace
{
struct FastTimings
{
    FastTimings()
    {
        auto& t = sorvel::processorTimings();
        saved = t;
        t.editorSlowTickMs = 60;
        t.editorFastTickMs = 10;
    }
    ~FastTimings() { sorvel::processorTimings() = saved; }
    sorvel::ProcessorTimings saved;
};

// While it lives, the instance hears nothing from the coordinator: its own poll of the closed
// port reports Down about 1.5 s in, which would otherwise land in the middle of what a test
// watches or overtake the states the test gives.
struct CoordinatorSilenced
{
    explicit CoordinatorSilenced (SorvelAudioProcessor& p) : processor (p) { LocalServerCoordinator::get().removeListener (&processor); }
    ~CoordinatorSilenced() { LocalServerCoordinator::get().addListener (&processor); }
    SorvelAudioProcessor& processor;
};

int voicesRequests (const StandInServer& server)
{
    const auto reply = httpRequest (server.port(), "GET", "/standin/stats");
    return (int) juce::JSON::parse (juce::String (reply.body)).getProperty ("voices", -1);
}

bool setStandIn (const StandInServer& server, const std::string& target)
{
    return httpRequest (server.port(), "POST", target).status == 200;
}

std::vector<SorvelAudioProcessorEditor::DisplayInfo> twoDisplays()
{
    return { { { 0, 0, 1000, 800 }, { 0, 0, 1000, 780 }, 1.0 },
             { { 1000, 0, 1000, 800 }, { 1000, 0, 1000, 760 }, 2.0 } };
}
} // namespace

TEST (EditorWindow, OpensWithThePageAndSendsTheStateOnce)
{
    PortGuard port (closedPort());
    EditorRig rig (P::hostDorico);
    writeTrack (doricoFolder(), "Soprano", "dorico:1");
    writeTrack (doricoFolder(), "Alto", "dorico:2");
    rig.openEditor();

    EXPECT_EQ (520, rig.editor->getWidth());
    EXPECT_EQ (470, rig.editor->getHeight());
    ASSERT_TRUE (rig.waitForPage());

    const auto init = *rig.last ("InitState");
    EXPECT_EQ ((juce::StringArray { "type", "tracks", "voices", "selectedTrack", "selectedVoice", "chorusCount",
                                    "reverbMix", "scoreLanguage", "pluginVersion", "isSupportedHost", "hostName",
                                    "sibeliusVersionSupported", "server", "cacheBytes" }),
               keysOf (init));
    EXPECT_EQ (2, init["tracks"].size());
    EXPECT_EQ (0, init["voices"].size());
    EXPECT_EQ (juce::var ("Dorico"), init["hostName"]);

    // The page itself received it: its track list shows both tracks.
    ASSERT_TRUE (runMessageLoopUntil ([&] {
        const auto tracks = rig.evaluate ("window.__sorvelLast && window.__sorvelLast.InitState && window.__sorvelLast.InitState.tracks.length");
        return tracks && (int) *tracks == 2;
    }, 10000));

    EXPECT_TRUE (rig.log->anyContains ("[DpiFit] editor created host=Dorico size=0 0 520 470 counterScale=on"));
}

TEST (EditorWindow, AMissingPageLeavesTheWindowBlankAndEverythingElseRunning)
{
    FastTimings timings;
    PortGuard port (closedPort());
    EditorRig rig (P::hostDorico, false);
    writeTrack (doricoFolder(), "Soprano", "dorico:1");
    rig.openEditor();

    // about:blank loads, so the page-loaded handler still runs; ticks and the fast sync go on.
    ASSERT_TRUE (rig.waitForBlankLoad());
    Access::reverbMixPercent (*rig.processor) = 42;
    ASSERT_TRUE (runMessageLoopUntil ([&] {
        const auto m = rig.last ("ReverbMixUpdated");
        return m && (int) (*m)["value"] == 42;
    }, 30000));
}

TEST (EditorWindow, OtherHostsPostOnlyHostSupportOnEveryTick)
{
    FastTimings timings;
    PortGuard port (closedPort());
    EditorRig rig (P::hostOther);
    rig.openEditor();
    ASSERT_TRUE (rig.waitForPage());

    const auto from = rig.posted.size();
    const auto before = rig.count ("HostSupport");
    {
        CoordinatorSilenced silenced (*rig.processor);
        // Four ticks, however long a busy machine takes to give them.
        runMessageLoopUntil ([&] { return rig.count ("HostSupport") - before >= 4; }, 30000);
    }
    EXPECT_GE (rig.count ("HostSupport") - before, 4);
    for (const auto& type : rig.typesSince (from))
        EXPECT_TRUE (type == "HostSupport" || type == "VoicesUpdated" || type == "ReverbMixUpdated") << type;

    const auto support = *rig.last ("HostSupport");
    EXPECT_FALSE ((bool) support["isSupportedHost"]);
    EXPECT_TRUE ((bool) support["sibeliusVersionSupported"]);
    EXPECT_FALSE (rig.log->anyContains ("[DpiFit] display changed"));
}

TEST (EditorWindow, DisplayCheckRecordsFirstThenNudgesOnAMove)
{
    FastTimings timings;
    PortGuard port (closedPort());
    SorvelAudioProcessorEditor::setDisplaysForTesting (twoDisplays);
    EditorRig rig (P::hostDorico);
    rig.openEditor ({ 100, 100 });
    ASSERT_TRUE (rig.waitForPage());
    runMessageLoopFor (300);
    EXPECT_FALSE (rig.log->anyContains ("[DpiFit] display changed"));

    const auto fitsBefore = rig.evaluate ("window.__sorvelDpiFits || 0");
    ASSERT_TRUE (fitsBefore.has_value());

    // Exactly half on each display: the later one wins.
    rig.editor->setTopLeftPosition (1000 - 260, 100);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return rig.log->anyContains ("[DpiFit] display changed"); }, 30000));
    EXPECT_TRUE (rig.log->anyContains ("[DpiFit] display changed 0 0 1000 780 -> 1000 0 1000 760 scale=2.000 editor=0 0 520 470"));

    ASSERT_TRUE (runMessageLoopUntil ([&] {
        const auto fits = rig.evaluate ("window.__sorvelDpiFits || 0");
        return fits && (int) *fits == (int) *fitsBefore + 2;
    }, 30000));

    // Back again: one more line, not one per tick.
    rig.editor->setTopLeftPosition (100, 100);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return rig.log->countContaining ("[DpiFit] display changed") >= 2; }, 30000));
    runMessageLoopFor (400);
    EXPECT_EQ (2, rig.log->countContaining ("[DpiFit] display changed"));
}

TEST (EditorWindow, ServerStateLanguageAndReverbReachThePage)
{
    FastTimings timings;
    PortGuard port (closedPort());
    EditorRig rig (P::hostDorico);
    rig.openEditor();
    ASSERT_TRUE (rig.waitForPage());

    // The first fast-sync tick sends the mix even when it is 0.
    ASSERT_TRUE (rig.waitFor ("ReverbMixUpdated"));
    EXPECT_EQ (0, (int) (*rig.last ("ReverbMixUpdated"))["value"]);

    // A new server state: one ServerStatus and one HostSupport; Down then Up reloads voices once.
    const auto voicesBefore = rig.count ("VoicesUpdated");
    auto silenced = std::make_unique<CoordinatorSilenced> (*rig.processor);
    ServerStateSnapshot s;
    s.state = (int) ServerState::Down;
    s.sequence = 100;
    rig.processor->serverStateChanged (s);
    runMessageLoopFor (50);
    s.state = (int) ServerState::Up;
    s.version = "3.1.0";
    s.sequence = 101;
    rig.processor->serverStateChanged (s);
    s.version = "3.1.1";
    s.sequence = 102;
    rig.processor->serverStateChanged (s);
    ASSERT_TRUE (rig.waitFor ("VoicesUpdated", voicesBefore + 1));
    runMessageLoopFor (300);
    EXPECT_EQ (voicesBefore + 1, rig.count ("VoicesUpdated"));
    EXPECT_EQ (juce::var ("3.1.1"), (*rig.last ("ServerStatus"))["version"]);
    EXPECT_TRUE ((bool) (*rig.last ("ServerStatus"))["ready"]);
    silenced.reset(); // the language goes through the coordinator

    // The page's choice comes back as the processor keeps it: lower-cased.
    rig.send (R"({"type":"SetScoreLanguage","value":"LA"})");
    ASSERT_TRUE (runMessageLoopUntil ([&] {
        const auto m = rig.last ("ScoreLanguageUpdated");
        return m && (*m)["value"] == juce::var ("la");
    }, 30000));

    // A language that changes only in letter case is sent again. Every language the plug-in
    // hands the coordinator is lower-cased first, so only the coordinator's own broadcast,
    // which takes any text, can carry such a change.
    const auto sent = rig.count ("ScoreLanguageUpdated");
    LocalServerCoordinator::get().setScoreLanguage ("dorico", "LA", false);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return rig.count ("ScoreLanguageUpdated") > sent; }, 30000));
    EXPECT_EQ (juce::var ("LA"), (*rig.last ("ScoreLanguageUpdated"))["value"]);
    EXPECT_TRUE (runMessageLoopUntil ([&] {
        const auto seen = rig.evaluate ("window.__sorvelLast.ScoreLanguageUpdated.value");
        return seen && seen->toString() == "LA";
    }, 10000));
    LocalServerCoordinator::get().setScoreLanguage ("dorico", "la", false);   // as the page left it
}

TEST (EditorWindow, RepeatedOpenAndCloseLeavesNoHelperBehind)
{
    PortGuard port (closedPort());
    EditorRig rig (P::hostDorico);
    for (int i = 0; i < 5; ++i)
    {
        rig.posted.clear();
        rig.openEditor();
        ASSERT_TRUE (rig.waitForPage()) << "open " << i;
        rig.closeEditor();
    }
    EXPECT_TRUE (waitForNoOtherProcesses (20000));
}

// The tick follows the render: a render already running when the window opens is reported by
// the first tick, which also switches to the fast period; its end gives one "RenderComplete",
// and a render that could not start one "RenderError".
TEST (EditorWindow, RenderActivityDrivesTheTicks)
{
    auto& timings = sorvel::processorTimings();
    const auto saved = timings;
    timings.editorSlowTickMs = 150;   // the fast period stays the product's
    struct Restore { sorvel::ProcessorTimings& t; sorvel::ProcessorTimings saved; ~Restore() { t = saved; } } restore { timings, saved };

    StandInServer server ({ "--segment-fault", "hung" });
    ASSERT_TRUE (server.start()) << server.output();
    PortGuard port (server.port());
    EditorRig rig (P::hostDorico);
    writeTrack (doricoFolder(), "Soprano", "dorico:1");
    auto& p = *rig.processor;

    Access::select (p, "Soprano", "sv-soprano-aria");
    p.requestRender();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return Access::scheduler (p).isRendering(); }, 10000));

    rig.openEditor();
    EXPECT_EQ (150, rig.editor->getTimerInterval());
    ASSERT_TRUE (rig.waitFor ("RenderStarted", 1, 10000));
    EXPECT_EQ (33, rig.editor->getTimerInterval());

    // Still running: fast ticks, no second start and no end.
    runMessageLoopFor (300);
    EXPECT_EQ (1, rig.count ("RenderStarted"));
    EXPECT_EQ (0, rig.count ("RenderComplete"));
    EXPECT_EQ (33, rig.editor->getTimerInterval());

    ASSERT_TRUE (rig.waitForPage());
    ASSERT_TRUE (setStandIn (server, "/standin/render?segment_fault=none"));
    ASSERT_TRUE (rig.waitFor ("RenderComplete", 1, 30000));
    EXPECT_TRUE ((bool) (*rig.last ("RenderComplete"))["ok"]);
    EXPECT_EQ (150, rig.editor->getTimerInterval());

    // Several slow ticks later: still one of each.
    runMessageLoopFor (600);
    EXPECT_EQ (1, rig.count ("RenderStarted"));
    EXPECT_EQ (1, rig.count ("RenderComplete"));
    EXPECT_EQ (0, rig.count ("RenderError"));

    // The page, loaded after that first tick, learnt of the running render from its initial
    // state, and was told of its end.
    ASSERT_TRUE (runMessageLoopUntil ([&] {
        const auto seen = rig.evaluate ("window.__sorvelLast.InitState.server.rendering === true"
                                        " && !!window.__sorvelLast.RenderComplete && window.__sorvelLast.RenderComplete.ok === true");
        return seen && (bool) *seen;
    }, 10000));

    // A render that cannot start (its track is not in the folder): one error, once, and no
    // start or end around it.
    for (int attempt = 1; attempt <= 2; ++attempt)
    {
        SCOPED_TRACE (attempt);
        Access::select (p, "Missing", "sv-soprano-aria");
        p.requestRender();
        ASSERT_TRUE (rig.waitFor ("RenderError", attempt, 30000));
        runMessageLoopFor (600);
        EXPECT_EQ (attempt, rig.count ("RenderError"));
        EXPECT_EQ (1, rig.count ("RenderStarted"));
        EXPECT_EQ (1, rig.count ("RenderComplete"));
        EXPECT_EQ (150, rig.editor->getTimerInterval());
    }
    ASSERT_TRUE (runMessageLoopUntil ([&] {
        const auto seen = rig.evaluate ("window.__sorvelLast.RenderError ? window.__sorvelLast.RenderError.type : ''");
        return seen && seen->toString() == "RenderError";
    }, 10000));
}

// The window asks for the voices on a worker of its own; the server sits on that request. The
// window closes and the instance goes at once: its end does not wait for the request's own
// timeout, and a list that arrives after the window closed is dropped.
TEST (EditorWindow, AHungVoiceListHoldsUpNeitherCloseNorTheEnd)
{
    for (const bool releaseFirst : { false, true })
    {
        SCOPED_TRACE (releaseFirst ? "list arrives after the close" : "instance goes while it hangs");
        StandInServer server ({ "--voices-fault", "hung" });
        ASSERT_TRUE (server.start()) << server.output();
        PortGuard port (server.port());
        EditorRig rig (P::hostDorico);
        rig.openEditor();
        ASSERT_TRUE (rig.waitForPage());

        // The server's state comes up (from the coordinator, or from this at the latest): the
        // window fetches the voices.
        ServerStateSnapshot s;
        s.state = (int) ServerState::Up;
        s.sequence = 1000;
        rig.processor->serverStateChanged (s);
        ASSERT_TRUE (runMessageLoopUntil ([&] {
            return sorvel::DetachedWorkers::running() >= 1 && voicesRequests (server) >= 1;
        }, 10000));

        rig.closeEditor();
        const auto postedAtClose = rig.posted.size();

        if (releaseFirst)
        {
            ASSERT_TRUE (setStandIn (server, "/standin/voices?fault=none"));
            ASSERT_TRUE (runMessageLoopUntil ([&] {
                return sorvel::DetachedWorkers::running() == 0 && Access::cachedVoiceCount (*rig.processor) > 0;
            }, 20000));
            runMessageLoopFor (200);
            EXPECT_EQ (postedAtClose, rig.posted.size()) << "a message for a closed window";
        }
        else
        {
            runMessageLoopFor (200);
            EXPECT_GE (sorvel::DetachedWorkers::running(), 1) << "the server was to sit on the request";
        }

        const auto start = std::chrono::steady_clock::now();
        rig.processor.reset();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
        EXPECT_LT (ms, 3000) << "destruction took " << ms << " ms";
        std::cout << "[ measure  ] instance destroyed in " << ms << " ms" << std::endl;
        EXPECT_EQ (0, sorvel::DetachedWorkers::running());

        runMessageLoopFor (100);
        EXPECT_EQ (postedAtClose, rig.posted.size());
    }
    EXPECT_TRUE (waitForNoOtherProcesses (20000));
}

// The web view delivers a finished page load through JUCE's queue, checked against the view's
// life. One still queued when the window goes is not handled: no state for a page that is
// going, no voice list worker for it. The window that stays shows the same call does both.
TEST (EditorWindow, APageLoadStillQueuedWhenTheWindowGoesIsNotHandled)
{
    for (const bool windowGoes : { false, true })
    {
        SCOPED_TRACE (windowGoes ? "the window goes" : "the window stays");
        StandInServer server;
        ASSERT_TRUE (server.start()) << server.output();
        PortGuard port (server.port());
        EditorRig rig (P::hostDorico);
        rig.openEditor();
        ASSERT_TRUE (rig.waitForPage());
        // The page's own load has had its voice list and its workers have ended.
        ASSERT_TRUE (rig.waitFor ("VoicesUpdated", 1, 20000));
        ASSERT_TRUE (runMessageLoopUntil ([] { return sorvel::DetachedWorkers::running() == 0; }, 20000));
        const auto states = rig.count ("InitState");
        const auto lists = rig.count ("VoicesUpdated");

        juce::MessageManager::callAsync (
            [view = juce::Component::SafePointer<juce::WebBrowserComponent> (&rig.editor->getWebViewForTesting()),
             page = juce::URL (editorPageFile()).toString (false)]
            {
                if (view != nullptr)
                    view->pageFinishedLoading (page);
            });

        if (windowGoes)
        {
            rig.closeEditor();
            EXPECT_EQ (states, rig.count ("InitState")) << "the closing window handled the load";
            EXPECT_EQ (0, sorvel::DetachedWorkers::running()) << "a voice list worker for a closed window";
            runMessageLoopFor (300);
            EXPECT_EQ (states, rig.count ("InitState"));
        }
        else
        {
            EXPECT_TRUE (rig.waitFor ("InitState", states + 1));
            EXPECT_TRUE (rig.waitFor ("VoicesUpdated", lists + 1, 20000));
        }
        ASSERT_TRUE (runMessageLoopUntil ([] { return sorvel::DetachedWorkers::running() == 0; }, 20000));
    }
    EXPECT_TRUE (waitForNoOtherProcesses (20000));
}
