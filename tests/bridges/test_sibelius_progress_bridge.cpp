// The Sibelius bridge against a fake host component handler written on the VST3 SDK's
// interface headers: which host calls it makes, in which order, with which values, and that
// it gives back every reference it takes.
#include "interchange/SibeliusProgressBridge.h"
#include "tests/support/CapturingLogger.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace Steinberg;
using Steinberg::Vst::IProgress;

namespace
{
// The SDK's tchar is UTF-16 (UNICODE is on by default in its headers).
std::string fromHostText (const Steinberg::tchar* text)
{
    if (text == nullptr)
        return {};
    static_assert (sizeof (Steinberg::tchar) == 2, "UTF-16 descriptions expected");
    return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (text))).toStdString();
}

struct HostCall
{
    std::string kind; // "start", "update", "finish"
    IProgress::ID id = 0;
    double value = 0.0;
    std::string description;
    std::u16string units; // the description's UTF-16 code units up to its terminator
};

// A host's component handler that may offer IProgress. Ids and interface ids are the SDK's
// inline constants, so nothing here defines an interface id symbol.
class FakeComponentHandler : public Vst::IComponentHandler, public IProgress
{
public:
    explicit FakeComponentHandler (bool offersProgress) : offersProgress (offersProgress) {}
    virtual ~FakeComponentHandler() = default;

    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (iid, FUnknown_iid) || FUnknownPrivate::iidEqual (iid, Vst::IComponentHandler_iid))
        {
            addRef();
            *obj = static_cast<Vst::IComponentHandler*> (this);
            return kResultOk;
        }
        if (offersProgress && FUnknownPrivate::iidEqual (iid, Vst::IProgress_iid))
        {
            if (auto h = std::exchange (queryHook, nullptr))
                h();
            addRef();
            *obj = static_cast<IProgress*> (this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return (uint32) ++refs; }
    uint32 PLUGIN_API release() override // owned by the test
    {
        if (releaseProbe)
            releaseProbe();
        return (uint32) --refs;
    }

    tresult PLUGIN_API beginEdit (Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit (Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    tresult PLUGIN_API endEdit (Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API restartComponent (int32) override { return kResultOk; }

    tresult PLUGIN_API start (ProgressType type, const tchar* description, ID& outID) override
    {
        const InFlight call (*this);
        if (refuseStart)
            return kResultFalse;
        EXPECT_EQ (type, UIBackgroundTask);
        {
            std::lock_guard<std::mutex> g (lock);
            outID = nextId++;
            std::u16string units;
            for (auto* c = description; c != nullptr && *c != 0; ++c)
                units += (char16_t) *c;
            calls.push_back ({ "start", outID, 0.0, fromHostText (description), units });
        }
        runHook();
        return kResultOk;
    }
    tresult PLUGIN_API update (ID id, Vst::ParamValue value) override
    {
        const InFlight call (*this);
        {
            std::lock_guard<std::mutex> g (lock);
            calls.push_back ({ "update", id, value, {}, {} });
        }
        runHook();
        return kResultOk;
    }
    tresult PLUGIN_API finish (ID id) override
    {
        const InFlight call (*this);
        std::lock_guard<std::mutex> g (lock);
        calls.push_back ({ "finish", id, 0.0, {}, {} });
        return kResultOk;
    }

    std::vector<HostCall> takeCalls()
    {
        std::lock_guard<std::mutex> g (lock);
        auto out = calls;
        calls.clear();
        return out;
    }

    FUnknown* unknown() { return static_cast<Vst::IComponentHandler*> (this); }

    std::atomic<int> refs { 1 };
    std::atomic<bool> refuseStart { false };
    std::function<void()> hook;       // runs inside start and update, once
    std::function<void()> queryHook;  // runs inside the query for IProgress, once
    std::function<void()> releaseProbe; // runs inside every release while set
    std::atomic<int> overlaps { 0 };  // host calls that began while another was running

private:
    // A host's calls on one interface come one after another; counts those that did not.
    struct InFlight
    {
        explicit InFlight (FakeComponentHandler& h) : host (h)
        {
            if (host.inFlight.fetch_add (1) > 0)
                ++host.overlaps;
        }
        ~InFlight() { host.inFlight.fetch_sub (1); }
        FakeComponentHandler& host;
    };
    std::atomic<int> inFlight { 0 };

    void runHook()
    {
        auto h = std::move (hook);
        hook = nullptr;
        if (h)
            h();
    }

    const bool offersProgress;
    std::mutex lock;
    std::vector<HostCall> calls;
    IProgress::ID nextId = 41;
};

std::string kinds (const std::vector<HostCall>& calls)
{
    std::string s;
    for (auto& c : calls)
        s += (s.empty() ? "" : " ") + c.kind;
    return s;
}

class SibeliusBridgeTest : public ::testing::Test
{
protected:
    sorvel::test::CapturingLogger log;
    FakeComponentHandler host { true };
};
} // namespace

TEST_F (SibeliusBridgeTest, OneTitleRunsOneTaskFromStartToFinish)
{
    {
        SibeliusProgressBridge bridge;
        bridge.setComponentHandler (host.unknown());
        EXPECT_TRUE (log.anyContains ("[SibeliusProgressBridge] Host supports IProgress"));
        EXPECT_EQ (host.refs.load(), 2);

        bridge.sendProgress ("Alto (Clara)", 0.0f);
        bridge.sendProgress ("Alto (Clara)", 0.5f);
        bridge.sendProgress ("Alto (Clara)", 1.0f);

        const auto calls = host.takeCalls();
        ASSERT_EQ (kinds (calls), "start update update update finish");
        EXPECT_EQ (calls[0].description, "Alto (Clara)");
        for (auto& c : calls)
            EXPECT_EQ (c.id, calls[0].id);
        EXPECT_DOUBLE_EQ (calls[1].value, 0.0);
        EXPECT_DOUBLE_EQ (calls[2].value, 0.5);
        EXPECT_DOUBLE_EQ (calls[3].value, 1.0);

        // Finished: the next value starts a new task.
        bridge.sendProgress ("Alto (Clara)", 0.2f);
        const auto again = host.takeCalls();
        ASSERT_EQ (kinds (again), "start update");
        EXPECT_NE (again[0].id, calls[0].id);
    }
    // The destructor finished the running task and gave the interface back.
    EXPECT_EQ (kinds (host.takeCalls()), "finish");
    EXPECT_EQ (host.refs.load(), 1);
}

TEST_F (SibeliusBridgeTest, ValuesOutsideTheRangeAreClamped)
{
    struct Case { float in; double reported; bool finishes; };
    const Case cases[] = { { -0.2f, 0.0, false }, { 1.7f, 1.0, true }, { 0.25f, 0.25, false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.in);
        SibeliusProgressBridge bridge;
        bridge.setComponentHandler (host.unknown());
        bridge.sendProgress ("T", c.in);
        const auto calls = host.takeCalls();
        ASSERT_EQ (kinds (calls), c.finishes ? "start update finish" : "start update");
        EXPECT_DOUBLE_EQ (calls[1].value, c.reported);
        bridge.shutdown();
        host.takeCalls();
    }
    EXPECT_EQ (host.refs.load(), 1);
}

TEST_F (SibeliusBridgeTest, ANewTitleFinishesTheOldTaskFirst)
{
    SibeliusProgressBridge bridge;
    bridge.setComponentHandler (host.unknown());
    bridge.sendProgress ("Soprano (A)", 0.3f);
    bridge.sendProgress ("Tenor (B)", 0.1f);

    const auto calls = host.takeCalls();
    ASSERT_EQ (kinds (calls), "start update finish start update");
    EXPECT_EQ (calls[2].id, calls[0].id);
    EXPECT_EQ (calls[3].description, "Tenor (B)");
    EXPECT_NE (calls[3].id, calls[0].id);
}

TEST_F (SibeliusBridgeTest, DismissEndsOnlyTheActiveTitle)
{
    SibeliusProgressBridge bridge;
    bridge.dismissProgress ("nothing yet"); // no interface, no task: nothing
    bridge.setComponentHandler (host.unknown());
    bridge.sendProgress ("Bass (C)", 0.4f);
    host.takeCalls();

    bridge.dismissProgress ("Alto (C)");
    EXPECT_EQ (kinds (host.takeCalls()), "");

    bridge.dismissProgress ("Bass (C)");
    EXPECT_EQ (kinds (host.takeCalls()), "finish");

    bridge.dismissProgress ("Bass (C)"); // already ended
    EXPECT_EQ (kinds (host.takeCalls()), "");
}

TEST_F (SibeliusBridgeTest, RefusedStartIsLoggedAndTriedAgain)
{
    SibeliusProgressBridge bridge;
    bridge.setComponentHandler (host.unknown());
    host.refuseStart = true;
    bridge.sendProgress ("Alto (X)", 0.3f);
    EXPECT_EQ (kinds (host.takeCalls()), "");
    EXPECT_TRUE (log.anyContains ("[SibeliusProgressBridge] IProgress::start failed for Alto (X)"));

    host.refuseStart = false;
    bridge.sendProgress ("Alto (X)", 0.4f);
    EXPECT_EQ (kinds (host.takeCalls()), "start update");
}

TEST_F (SibeliusBridgeTest, HandlerWithoutProgressDisablesReporting)
{
    FakeComponentHandler plain (false);
    {
        SibeliusProgressBridge bridge;
        bridge.setComponentHandler (plain.unknown());
        EXPECT_TRUE (log.anyContains (sorvel::test::utf8 (
            "[SibeliusProgressBridge] Host does not expose IProgress \xe2\x80\x94 progress reporting disabled")));
        bridge.sendProgress ("T", 0.5f);
        bridge.dismissProgress ("T");
    }
    EXPECT_EQ (kinds (plain.takeCalls()), "");
    EXPECT_EQ (plain.refs.load(), 1);
}

TEST_F (SibeliusBridgeTest, HandOverFinishesTheRunningTaskAndReleasesTheOldInterface)
{
    FakeComponentHandler second (true);
    SibeliusProgressBridge bridge;
    bridge.setComponentHandler (host.unknown());
    bridge.sendProgress ("T", 0.3f);
    host.takeCalls();

    bridge.setComponentHandler (second.unknown());
    EXPECT_EQ (kinds (host.takeCalls()), "finish");
    EXPECT_EQ (host.refs.load(), 1);
    EXPECT_EQ (second.refs.load(), 2);

    bridge.sendProgress ("T", 0.4f);
    EXPECT_EQ (kinds (second.takeCalls()), "start update");

    bridge.setComponentHandler (nullptr);
    EXPECT_EQ (kinds (second.takeCalls()), "finish");
    EXPECT_TRUE (log.anyContains ("[SibeliusProgressBridge] Component handler cleared"));
    EXPECT_EQ (second.refs.load(), 1);

    bridge.sendProgress ("T", 0.5f);
    bridge.shutdown();
    EXPECT_EQ (kinds (second.takeCalls()) + kinds (host.takeCalls()), "");
}

TEST_F (SibeliusBridgeTest, ShutdownEndsEverything)
{
    SibeliusProgressBridge bridge;
    bridge.setComponentHandler (host.unknown());
    bridge.sendProgress ("T", 0.3f);
    host.takeCalls();

    bridge.shutdown();
    EXPECT_EQ (kinds (host.takeCalls()), "finish");
    EXPECT_EQ (host.refs.load(), 1);

    bridge.sendProgress ("T", 0.6f);
    bridge.dismissProgress ("T");
    bridge.shutdown();
    EXPECT_EQ (kinds (host.takeCalls()), "");
}

// A host may answer on its UI thread, which may itself be calling the bridge: while the host
// runs start or update, another thread must get through the bridge.
TEST_F (SibeliusBridgeTest, HostCallsRunWithoutTheBridgesLock)
{
    SibeliusProgressBridge bridge;
    bridge.setComponentHandler (host.unknown());

    // The first call meets the hook in start, the second in update.
    for (const float value : { 0.1f, 0.2f })
    {
        SCOPED_TRACE (value);
        bool otherThreadGotThrough = false;
        std::future<void> other; // outlives the host call, so a failure cannot deadlock here
        host.hook = [&] {
            other = std::async (std::launch::async, [&] { bridge.dismissProgress ("another title"); });
            otherThreadGotThrough = other.wait_for (std::chrono::seconds (20)) == std::future_status::ready;
        };
        bridge.sendProgress ("First (A)", value);
        other.wait();
        EXPECT_TRUE (otherThreadGotThrough);
    }
    EXPECT_EQ (kinds (host.takeCalls()), "start update update");
}

TEST_F (SibeliusBridgeTest, TitleReachesTheHostAsItsUtf16CodeUnits)
{
    struct Case { const char* utf8; std::u16string units; };
    const Case cases[] = {
        { "Alto (Clara)", u"Alto (Clara)" },
        { "Sopran (Zo\xc3\xab \xe5\xa3\xb0)", u"Sopran (Zo\u00eb \u58f0)" },
        { "Vln \xf0\x9d\x84\x9e (Ada)", u"Vln \U0001D11E (Ada)" },
        { "Bass (Ada) \xf0\x9d\x84\x9e", u"Bass (Ada) \U0001D11E" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.utf8);
        SibeliusProgressBridge bridge;
        bridge.setComponentHandler (host.unknown());
        bridge.sendProgress (sorvel::test::utf8 (c.utf8), 0.5f);
        const auto calls = host.takeCalls();
        ASSERT_EQ (kinds (calls), "start update");
        EXPECT_TRUE (calls[0].units == c.units) << calls[0].units.size() << " code units, " << c.units.size() << " expected";
        bridge.shutdown();
        host.takeCalls();
    }
}

namespace
{
// Holds the next start or update the host receives until released, and tells when it came.
struct HostCallGate
{
    explicit HostCallGate (FakeComponentHandler& host)
    {
        host.hook = [this] {
            entered.set_value();
            release.wait();
        };
    }

    std::promise<void> entered, opened;
    std::shared_future<void> release { opened.get_future().share() };
};
} // namespace

// While the render thread is inside a host call of its task, another thread's dismiss, a new
// title or the interface's withdrawal is carried out as soon as that call returns: the task
// ends with finish, nothing of it follows the finish, and no host call overlaps another.
TEST_F (SibeliusBridgeTest, WhatArrivesDuringAHostCallIsDoneWhenItReturns)
{
    struct Case
    {
        const char* what;
        bool holdUpdate; // else the start is held
        std::function<void (SibeliusProgressBridge&)> meanwhile;
        const char* expected;
    };
    const Case cases[] = {
        { "dismissed during start", false, [] (auto& b) { b.dismissProgress ("Alto (A)"); }, "start finish" },
        { "dismissed during update", true, [] (auto& b) { b.dismissProgress ("Alto (A)"); }, "start update update finish" },
        { "another title during start", false, [] (auto& b) { b.sendProgress ("Bass (B)", 0.2f); },
          "start finish start update" },
        { "shut down during start", false, [] (auto& b) { b.shutdown(); }, "start finish" },
        { "handler withdrawn during update", true, [] (auto& b) { b.setComponentHandler (nullptr); },
          "start update update finish" },
        { "the same interface handed over during start", false,
          [this] (auto& b) { b.setComponentHandler (host.unknown()); }, "start finish" },
        { "handed over again, then another title, during start", false,
          [this] (auto& b) {
              b.setComponentHandler (host.unknown());
              b.sendProgress ("Bass (B)", 0.2f);
          },
          "start finish start update" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        host.overlaps = 0;
        {
            SibeliusProgressBridge bridge;
            bridge.setComponentHandler (host.unknown());
            if (c.holdUpdate)
                bridge.sendProgress ("Alto (A)", 0.1f);

            HostCallGate gate (host);
            std::thread render ([&] { bridge.sendProgress ("Alto (A)", 0.3f); });
            gate.entered.get_future().wait();

            // The other thread never waits for the host call in flight.
            auto other = std::async (std::launch::async, [&] { c.meanwhile (bridge); });
            EXPECT_EQ (other.wait_for (std::chrono::seconds (20)), std::future_status::ready);
            gate.opened.set_value();
            render.join();
            other.wait();

            const auto calls = host.takeCalls();
            EXPECT_EQ (kinds (calls), c.expected);
            EXPECT_EQ (host.overlaps.load(), 0);
            ASSERT_FALSE (calls.empty());
            const auto task = calls[0].id;
            std::string ofTask;
            for (const auto& call : calls)
                if (call.id == task)
                    ofTask += (ofTask.empty() ? "" : " ") + call.kind;
            EXPECT_EQ (ofTask.substr (ofTask.rfind (' ') + 1), "finish") << ofTask;

            // Nothing more of the task reaches the host afterwards.
            bridge.sendProgress ("Alto (A)", 0.6f);
            bridge.shutdown();
            for (const auto& call : host.takeCalls())
                EXPECT_NE (call.id, task) << call.kind;
        }
        host.takeCalls();
        EXPECT_EQ (host.refs.load(), 1);
    }
}

// A hand-over overtaken while it asked the handler for IProgress lets that interface go, and
// says nothing of it.
TEST_F (SibeliusBridgeTest, AnInterfaceLetGoDuringItsHandOverIsNotReportedAsSupported)
{
    struct Case { const char* what; std::function<void (SibeliusProgressBridge&)> meanwhile; };
    const Case cases[] = {
        { "shut down", [] (auto& b) { b.shutdown(); } },
        { "handler withdrawn", [] (auto& b) { b.setComponentHandler (nullptr); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        sorvel::test::CapturingLogger lines;
        SibeliusProgressBridge bridge;
        host.queryHook = [&] {
            auto other = std::async (std::launch::async, [&] { c.meanwhile (bridge); });
            other.wait();
        };
        bridge.setComponentHandler (host.unknown());
        EXPECT_FALSE (lines.anyContains ("[SibeliusProgressBridge] Host supports IProgress"));
        EXPECT_EQ (host.refs.load(), 1);

        bridge.sendProgress ("T", 0.5f);
        EXPECT_EQ (kinds (host.takeCalls()), "");
    }
}

// An interface let go dies with the last share of it, which may be the one carrying out the
// turn: the release that follows is a host call like any other, so another thread still gets
// through the bridge while the host runs it.
TEST_F (SibeliusBridgeTest, AnInterfaceLetGoIsReleasedOutsideTheLock)
{
    SibeliusProgressBridge bridge;
    bridge.setComponentHandler (host.unknown());

    int releases = 0, blocked = 0;
    std::vector<std::future<void>> others; // outlive the release, so a failure cannot deadlock here
    host.releaseProbe = [&] {
        ++releases;
        others.push_back (std::async (std::launch::async, [&] { bridge.dismissProgress ("another title"); }));
        if (others.back().wait_for (std::chrono::seconds (10)) != std::future_status::ready)
            ++blocked;
    };

    // During the first task's start the same interface is handed over again and another task
    // asked for; during that task's start, on the second share, it is handed over once more.
    host.hook = [&] {
        bridge.setComponentHandler (host.unknown());
        bridge.sendProgress ("Bass (B)", 0.2f);
        host.hook = [&] { bridge.setComponentHandler (host.unknown()); };
    };
    bridge.sendProgress ("Alto (A)", 0.3f);
    bridge.shutdown();
    host.releaseProbe = nullptr;
    for (auto& f : others)
        f.wait();

    EXPECT_EQ (kinds (host.takeCalls()), "start finish start finish");
    EXPECT_EQ (host.overlaps.load(), 0);
    EXPECT_EQ (releases, 3);
    EXPECT_EQ (blocked, 0);
    EXPECT_EQ (host.refs.load(), 1);
}
