#include "plugin/PluginProcessor.h"
#include "plugin/LogSlot.h"
#include "render/RenderServerEndpoint.h"
#include "render/ServerLifecycle.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"
#include "tests/support/RenderServerPort.h"

#include <gtest/gtest.h>
#include <memory>

using sorvel::test::closedPort;
using sorvel::test::PortGuard;
using sorvel::test::TempHome;
using sorvel::test::runMessageLoopUntil;

namespace
{
// Threads of this process as the kernel lists them. JUCE on Linux cannot name a thread whose
// name is longer than 15 characters (the kernel refuses it), so most of the instance's threads
// show the program's name: they are counted, and the short names checked where they exist.
juce::StringArray threadNames()
{
    juce::StringArray names;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        names.add (task.getChildFile ("comm").loadFileAsString().trim());
    return names;
}

int threadCount() { return threadNames().size(); }

bool hasThread (const juce::String& name) { return threadNames().contains (name); }

// A thread's kernel entry may lag a moment behind the end JUCE waits for.
bool threadCountReturnsTo (int count)
{
    return runMessageLoopUntil ([&] { return threadCount() == count; });
}

// A thread names itself once it runs, which on a loaded machine may be long after its start.
bool threadAppears (const juce::String& name)
{
    return runMessageLoopUntil ([&] { return hasThread (name); });
}

juce::AudioProcessor::BusesLayout outputs (std::initializer_list<juce::AudioChannelSet> sets)
{
    juce::AudioProcessor::BusesLayout layout;
    for (const auto& s : sets)
        layout.outputBuses.add (s);
    return layout;
}
} // namespace

TEST (Processor, FixedAnswersLayoutsAndExtensions)
{
    TempHome home;
    PortGuard port (closedPort());
    SorvelAudioProcessor p;

    EXPECT_EQ (juce::String ("Sorvel"), p.getName());
    EXPECT_EQ (SorvelAudioProcessor::hostOther, p.getHostKind());
    EXPECT_TRUE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (0.0, p.getTailLengthSeconds());
    EXPECT_EQ (128, p.getNumPrograms());
    EXPECT_EQ (0, p.getBusCount (true));
    ASSERT_EQ (1, p.getBusCount (false));
    EXPECT_EQ (juce::String ("Output"), p.getBus (false, 0)->getName());
    EXPECT_EQ (juce::AudioChannelSet::stereo(), p.getBus (false, 0)->getCurrentLayout());
    EXPECT_TRUE (p.getBus (false, 0)->isEnabled());

    EXPECT_TRUE (p.isBusesLayoutSupported (outputs ({ juce::AudioChannelSet::mono() })));
    EXPECT_TRUE (p.isBusesLayoutSupported (outputs ({ juce::AudioChannelSet::stereo() })));
    EXPECT_FALSE (p.isBusesLayoutSupported (outputs ({ juce::AudioChannelSet::create5point1() })));
    EXPECT_FALSE (p.isBusesLayoutSupported (outputs ({})));
    EXPECT_FALSE (p.isBusesLayoutSupported (outputs ({ juce::AudioChannelSet::disabled() })));
    auto withInput = outputs ({ juce::AudioChannelSet::stereo() });
    withInput.inputBuses.add (juce::AudioChannelSet::create5point1());
    EXPECT_TRUE (p.isBusesLayoutSupported (withInput));

    auto* ext = p.getVST3ClientExtensions();
    ASSERT_NE (nullptr, ext);
    EXPECT_EQ (ext, p.getVST3ClientExtensions());
    ext->setIComponentHandler (nullptr);   // no Sibelius bridge here: nothing to hand over

    // Silent until playback exists, whatever was in the buffer.
    juce::AudioBuffer<float> buffer (2, 64);
    buffer.applyGain (0.0f);
    buffer.setSample (0, 3, 0.5f);
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
    EXPECT_EQ (0.0f, buffer.getMagnitude (0, 64));

    const auto snapshot = p.getServerStateSnapshot();
    EXPECT_EQ ((int) ServerState::Initial, snapshot.state);
    const auto exportState = p.getLogExportState();
    EXPECT_FALSE (exportState.inProgress || exportState.hasResult || exportState.success);
}

// Construction directly followed by destruction, as JUCE's compatibility query does it.
class ConstructDestroy : public ::testing::TestWithParam<bool> {};

TEST_P (ConstructDestroy, LeavesNoThreadAndGivesBackCounts)
{
    const bool serverUp = GetParam();
    TempHome home;
    sorvel::test::StandInServer server;
    if (serverUp)
    {
        ASSERT_TRUE (server.start());
    }
    PortGuard port (serverUp ? server.port() : closedPort());

    const int threadsBefore = threadCount();
    const int usersBefore = ServerLifecycle::get().userCount();
    {
        SorvelAudioProcessor p;
        EXPECT_EQ (usersBefore + 1, ServerLifecycle::get().userCount());
        EXPECT_TRUE (threadAppears ("SorvelKeepAlive"));
        // Dorico bridge, health poll and keep-alive (JUCE's timer thread may join them); the
        // render thread starts with the first render.
        EXPECT_GE (threadCount(), threadsBefore + 3) << threadNames().joinIntoString (",");
    }
    EXPECT_EQ (usersBefore, ServerLifecycle::get().userCount());
    EXPECT_TRUE (threadCountReturnsTo (threadsBefore)) << threadNames().joinIntoString (",");
    EXPECT_FALSE (ServerLifecycle::get().isKeeping());

    // The log file and the shared settings object were made in the temporary home.
    EXPECT_TRUE (home.file (".cache/Sorvel/VST.log").existsAsFile());
    EXPECT_EQ (home.file ("Library/Application Support/Sorvel/Sorvel.settings"),
               SorvelAudioProcessor::GlobalSettingsResource::settingsFile());
    EXPECT_EQ (nullptr, sorvel::LogSlot::current());
}

INSTANTIATE_TEST_SUITE_P (ServerDownAndUp, ConstructDestroy, ::testing::Values (false, true),
                          [] (const auto& info) { return info.param ? "ServerUp" : "ServerDown"; });

TEST (Processor, ReceivesServerStateUntilDestroyed)
{
    TempHome home;
    sorvel::test::StandInServer server;
    ASSERT_TRUE (server.start());
    PortGuard port (server.port());

    const int threadsBefore = threadCount();
    auto p = std::make_unique<SorvelAudioProcessor>();
    EXPECT_TRUE (runMessageLoopUntil ([&] { return p->getServerStateSnapshot().state == (int) ServerState::Up; }));
    const auto s = p->getServerStateSnapshot();
    EXPECT_GT (s.sequence, 0);
    EXPECT_FALSE (s.version.isEmpty());

    p.reset();
    // Deliveries still queued for the destroyed instance must find it unregistered.
    sorvel::test::runMessageLoopFor (200);
    EXPECT_TRUE (threadCountReturnsTo (threadsBefore));
}

class TwoInstances : public ::testing::TestWithParam<bool> {};

TEST_P (TwoInstances, EitherDestructionLeavesNoCurrentLogger)
{
    const bool firstGoesFirst = GetParam();
    TempHome home;
    PortGuard port (closedPort());

    const int threadsBefore = threadCount();
    auto a = std::make_unique<SorvelAudioProcessor>();
    auto* loggerA = sorvel::LogSlot::current();
    ASSERT_NE (nullptr, loggerA);
    auto b = std::make_unique<SorvelAudioProcessor>();
    auto* loggerB = sorvel::LogSlot::current();
    ASSERT_NE (nullptr, loggerB);
    EXPECT_NE (loggerA, loggerB);
    EXPECT_EQ (2, ServerLifecycle::get().userCount());

    (firstGoesFirst ? a : b).reset();
    EXPECT_EQ (nullptr, sorvel::LogSlot::current());
    EXPECT_EQ (1, ServerLifecycle::get().userCount());
    // The survivor's Dorico bridge and the process-wide health poll and keep-alive.
    EXPECT_GE (threadCount(), threadsBefore + 3) << threadNames().joinIntoString (",");
    EXPECT_TRUE (threadAppears ("SorvelKeepAlive")) << threadNames().joinIntoString (",");
    juce::Logger::writeToLog ("[Test] a line after the first instance ended");   // standard error

    // A new instance installs its own logger again.
    auto c = std::make_unique<SorvelAudioProcessor>();
    EXPECT_NE (nullptr, sorvel::LogSlot::current());
    c.reset();
    EXPECT_EQ (nullptr, sorvel::LogSlot::current());

    (firstGoesFirst ? b : a).reset();
    EXPECT_EQ (nullptr, sorvel::LogSlot::current());
    EXPECT_EQ (0, ServerLifecycle::get().userCount());
    EXPECT_TRUE (threadCountReturnsTo (threadsBefore));
}

INSTANTIATE_TEST_SUITE_P (Orders, TwoInstances, ::testing::Values (true, false),
                          [] (const auto& info) { return info.param ? "FirstBuiltFirstDestroyed" : "LastBuiltFirstDestroyed"; });

TEST (Processor, LogFolderThatCannotBeMadeInstallsNoLogger)
{
    TempHome outer;
    PortGuard port (closedPort());
    const int threadsBefore = threadCount();
    auto a = std::make_unique<SorvelAudioProcessor>();
    auto* loggerA = sorvel::LogSlot::current();
    ASSERT_NE (nullptr, loggerA);
    {
        TempHome inner;
        ASSERT_TRUE (inner.file (".cache").replaceWithText ("not a folder"));
        {
            SorvelAudioProcessor b;
            EXPECT_EQ (loggerA, sorvel::LogSlot::current());   // the other instance's stays
        }
    }
    a.reset();

    TempHome alone;
    ASSERT_TRUE (alone.file (".cache").replaceWithText ("not a folder"));
    {
        SorvelAudioProcessor b;
        EXPECT_EQ (nullptr, sorvel::LogSlot::current());
    }
    EXPECT_TRUE (threadCountReturnsTo (threadsBefore));
}

TEST (Processor, InitialLanguage)
{
    PortGuard port (closedPort());
    struct Case { const char* stored; const char* coordinator; const char* expected; };
    const Case cases[] = {
        { nullptr, "", "en" },
        { " ES ", "", "es" },
        { "La", "", "la" },
        { "fr", "", "en" },
        // The coordinator's language of the score wins over the file.
        { "es", "la", "la" },
    };
    for (const auto& c : cases)
    {
        TempHome home;
        if (c.stored != nullptr)
        {
            const auto file = home.file ("Library/Application Support/Sorvel/Sorvel.settings");
            ASSERT_TRUE (file.getParentDirectory().createDirectory());
            ASSERT_TRUE (file.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                               "  <VALUE name=\"scoreLanguage\" val=\"" + juce::String (c.stored) + "\"/>\n"
                                               "</PROPERTIES>\n"));
        }
        LocalServerCoordinator::get().setScoreLanguage ("dorico", c.coordinator, false);
        {
            SorvelAudioProcessor p;
            EXPECT_EQ (juce::String (c.expected), p.getScoreLanguage()) << (c.stored ? c.stored : "(none)");
        }
        LocalServerCoordinator::get().setScoreLanguage ("dorico", "", false);
    }
}
