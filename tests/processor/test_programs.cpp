// Host programs and voice choice in process: the voice list comes from the stand-in render
// server with a data folder of the test's own.
#include "plugin/LogSlot.h"
#include "plugin/PluginProcessor.h"
#include "render/RenderServerEndpoint.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/ProcessorTestAccess.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"
#include "tests/support/RenderServerPort.h"

#include <gtest/gtest.h>
#include <memory>
#include <thread>

using sorvel::test::CapturingLogger;
using sorvel::test::closedPort;
using sorvel::test::PortGuard;
using sorvel::test::runMessageLoopUntil;
using sorvel::test::StandInServer;
using sorvel::test::TempDir;
using sorvel::test::TempHome;
using A = SorvelProcessorTestAccess;
using Host = SorvelAudioProcessor::HostKind;

namespace
{
// The instance's threads log while a test swaps the logger: through the locked slot.
const CapturingLogger::Slot kThroughSlot { sorvel::LogSlot::install, sorvel::LogSlot::clearIf };

struct Voice
{
    const char* id;
    const char* name;
    const char* type;
    int bank;
    int program;
};

// No house ids: every voice-type program falls back to the lowest-program bank-0 voice of its
// fallback type. The higher Alto comes first, so that list order is not what decides; the
// bank-1 Baritone and the bank-0 Bass must not be taken for the Bass row.
const std::vector<Voice> kSectionVoices = {
    { "a-high", "Alto High", "Alto", 0, 9 },
    { "a-low", "Alto Low", "Alto", 0, 4 },
    { "s-sop", "Soprano One", "Soprano", 0, 2 },
    { "t-ten", "Tenor One", "Tenor", 0, 12 },
    { "bass-x", "Bass Low", "Bass", 0, 7 },
    { "b-bar1", "Baritone Bank One", "Baritone", 1, 1 },
    { "b-bar", "Baritone One", "Baritone", 0, 20 },
    { "choir-0", "Choir Male", "Tenor", 1, 0 },
    { "sec-3", "Section Three", "Tenor", 1, 3 },
    { "sec-5", "Section Five", "Baritone", 1, 5 },
    { "sec-6", "Section Six", "Bass", 1, 6 },
};

// With the house ids of the Alto and Tenor rows.
const std::vector<Voice> kHouseVoices = {
    { "a-low", "Alto Low", "Alto", 0, 4 },
    { "5018", "House Alto", "Alto", 0, 40 },
    { "t-ten", "Tenor One", "Tenor", 0, 12 },
    { "5013", "House Tenor", "Tenor", 0, 50 },
};

// Nothing for the Soprano, Alto or Countertenor rows.
const std::vector<Voice> kLowVoices = {
    { "b-bar", "Baritone One", "Baritone", 0, 20 },
};

void writeVoices (const juce::File& folder, const std::vector<Voice>& voices)
{
    juce::Array<juce::var> list;
    for (const auto& v : voices)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("speaker_id", v.id);
        o->setProperty ("name", v.name);
        o->setProperty ("voice_type", v.type);
        o->setProperty ("bank", v.bank);
        o->setProperty ("program_number", v.program);
        o->setProperty ("fixed_voices", false);
        list.add (juce::var (o));
    }
    auto* top = new juce::DynamicObject();
    top->setProperty ("voices", list);
    ASSERT_TRUE (folder.getChildFile ("voices.json").replaceWithText (juce::JSON::toString (juce::var (top))));
}

// Short periods for the two timers; restored afterwards.
struct FastTimers
{
    explicit FastTimers (int ms = 20)
    {
        saved = sorvel::processorTimings();
        sorvel::processorTimings().programRetryMs = ms;
        sorvel::processorTimings().defaultVoiceSeedMs = ms;
    }
    ~FastTimers() { sorvel::processorTimings() = saved; }
    sorvel::ProcessorTimings saved;
};

int voicesRequests (const StandInServer& server)
{
    const auto reply = sorvel::test::httpRequest (server.port(), "GET", "/standin/stats");
    return (int) juce::JSON::parse (juce::String (reply.body)).getProperty ("voices", -1);
}

bool setVoicesFault (const StandInServer& server, const std::string& mode)
{
    return sorvel::test::httpRequest (server.port(), "POST", "/standin/voices?fault=" + mode).status == 200;
}

// A home, a stand-in server with its own voice list, and the server's port for the client.
struct VoiceServer
{
    explicit VoiceServer (const std::vector<Voice>& voices, juce::StringArray extra = {})
    {
        writeVoices (data.path(), voices);
        extra.addArray ({ "--data", data.path().getFullPathName() });
        server = std::make_unique<StandInServer> (extra);
        started = server->start();
        port = std::make_unique<PortGuard> (started ? server->port() : closedPort());
    }

    TempHome home;
    TempDir data;
    std::unique_ptr<StandInServer> server;
    std::unique_ptr<PortGuard> port;
    bool started = false;
};

// A processor of the given kind whose voice list has arrived.
std::unique_ptr<SorvelAudioProcessor> withVoices (Host kind)
{
    auto p = SorvelAudioProcessor::createForTesting (kind);
    p->getVoices();   // message thread: starts the fetch
    runMessageLoopUntil ([&] { return A::cachedVoiceCount (*p) > 0 && ! A::voicesFetchInFlight (*p); });
    return p;
}

void select (SorvelAudioProcessor& p, const juce::String& voice)
{
    p.setSelectedTrackAndVoice ("Alto 1", voice);
}

// As the audio thread records a program change (bank select optional), then the message thread
// applies it.
void programChange (SorvelAudioProcessor& p, int program, int msb = -1, int lsb = -1)
{
    if (msb >= 0)
        A::selectBank (p, msb, lsb);
    A::setPendingProgram (p, program);
    p.applyPendingProgramChange();
}

juce::String hostName (Host h)
{
    return h == SorvelAudioProcessor::hostDorico ? "Dorico" : h == SorvelAudioProcessor::hostSibelius ? "Sibelius" : "Other";
}
} // namespace

//==============================================================================
// Sibelius bank-0 programs choose by voice type.
struct VoiceTypeCase
{
    const char* label;
    const std::vector<Voice>* voices;
    int program;
    const char* expected;   // "" : nothing chosen
};

class SibeliusVoiceType : public ::testing::TestWithParam<VoiceTypeCase> {};

TEST_P (SibeliusVoiceType, ProgramPicksTheRowsVoice)
{
    const auto& c = GetParam();
    VoiceServer vs (*c.voices);
    ASSERT_TRUE (vs.started);
    auto p = withVoices (SorvelAudioProcessor::hostSibelius);
    CapturingLogger logs (kThroughSlot);

    programChange (*p, c.program);

    EXPECT_EQ (juce::String (c.expected), p->getSelectedVoiceId());
    EXPECT_EQ (-1, A::pendingProgram (*p));
    if (juce::String (c.expected).isEmpty())
    {
        EXPECT_TRUE (logs.anyContains ("[ProgramChange] No voice type for bank-0 program " + juce::String (c.program)));
    }
    else
    {
        EXPECT_TRUE (logs.anyContains ("' id=" + juce::String (c.expected))) << logs.lastLine();
    }
}

INSTANTIATE_TEST_SUITE_P (Rows, SibeliusVoiceType, ::testing::Values (
    VoiceTypeCase { "AltoHouse", &kHouseVoices, 30, "5018" },
    VoiceTypeCase { "AltoLowestProgram", &kSectionVoices, 30, "a-low" },
    VoiceTypeCase { "SopranoLowestProgram", &kSectionVoices, 0, "s-sop" },
    VoiceTypeCase { "BassFallsBackToBaritone", &kSectionVoices, 100, "b-bar" },
    VoiceTypeCase { "CountertenorHouseTenor", &kHouseVoices, 125, "5013" },
    VoiceTypeCase { "CountertenorTenor", &kSectionVoices, 125, "t-ten" },
    VoiceTypeCase { "NothingOfTheType", &kLowVoices, 30, "" }),
    [] (const auto& info) { return std::string (info.param.label); });

TEST (SibeliusVoiceType, SameVoiceAgainChangesNothingAndBankOneUsesTheList)
{
    VoiceServer vs (kSectionVoices);
    ASSERT_TRUE (vs.started);
    auto p = withVoices (SorvelAudioProcessor::hostSibelius);
    select (*p, "a-low");
    CapturingLogger logs (kThroughSlot);

    programChange (*p, 30);
    EXPECT_EQ (juce::String ("a-low"), p->getSelectedVoiceId());
    EXPECT_EQ (0, logs.countContaining ("[ProgramChange] Mixer voice type"));

    // Bank 1 is the voice list even in Sibelius, and becomes the bank of later programs.
    programChange (*p, 5, 0, 1);
    EXPECT_EQ (juce::String ("sec-5"), p->getSelectedVoiceId());
    programChange (*p, 6);
    EXPECT_EQ (juce::String ("sec-6"), p->getSelectedVoiceId());
}

//==============================================================================
TEST (VoiceList, DoricoBankSelectThenProgramsOfTheSameBank)
{
    VoiceServer vs (kSectionVoices);
    ASSERT_TRUE (vs.started);
    auto p = withVoices (SorvelAudioProcessor::hostDorico);
    CapturingLogger logs (kThroughSlot);

    programChange (*p, 5, 0, 1);
    EXPECT_EQ (juce::String ("sec-5"), p->getSelectedVoiceId());
    EXPECT_EQ (1, A::lastBank (*p));
    EXPECT_TRUE (logs.anyContains ("[ProgramChange] Switching to voice 'Section Five' (bank 1 program 5, id=sec-5)"));

    programChange (*p, 6);
    EXPECT_EQ (juce::String ("sec-6"), p->getSelectedVoiceId());

    // Outside Sibelius bank 0 is the list too, not the voice-type table.
    programChange (*p, 2, 0, 0);
    EXPECT_EQ (juce::String ("s-sop"), p->getSelectedVoiceId());
    EXPECT_EQ (0, A::lastBank (*p));

    // No voice there: logged, nothing changes, the bank stays.
    programChange (*p, 99, 0, 1);
    EXPECT_EQ (juce::String ("s-sop"), p->getSelectedVoiceId());
    EXPECT_TRUE (logs.anyContains ("[ProgramChange] No voice for bank 1 program 99"));
    EXPECT_EQ (0, A::lastBank (*p));

    // MSB counts 128 banks.
    programChange (*p, 5, 1, 1);
    EXPECT_TRUE (logs.anyContains ("[ProgramChange] No voice for bank 129 program 5"));
}

class EveryHost : public ::testing::TestWithParam<Host> {};

TEST_P (EveryHost, BankOneProgramZeroKeepsASectionVoice)
{
    VoiceServer vs (kSectionVoices);
    ASSERT_TRUE (vs.started);
    auto p = withVoices (GetParam());
    select (*p, "sec-3");
    CapturingLogger logs (kThroughSlot);

    programChange (*p, 0, 0, 1);
    EXPECT_EQ (juce::String ("sec-3"), p->getSelectedVoiceId());
    EXPECT_TRUE (logs.anyContains ("[ProgramChange] Ignoring Choir Male re-assert over section voice 'Section Three'"));

    // Over a bank-0 voice the same program is a real change.
    select (*p, "s-sop");
    programChange (*p, 0, 0, 1);
    EXPECT_EQ (juce::String ("choir-0"), p->getSelectedVoiceId());
}

TEST_P (EveryHost, NoVoiceSentinelAndProgramNames)
{
    VoiceServer vs (kSectionVoices);
    ASSERT_TRUE (vs.started);
    auto p = SorvelAudioProcessor::createForTesting (GetParam());
    CapturingLogger logs (kThroughSlot);

    // Nothing known yet.
    EXPECT_EQ (127, p->getCurrentProgram());
    EXPECT_EQ (juce::String(), p->getProgramName (4));

    p->setCurrentProgram (127);
    EXPECT_EQ (-1, A::pendingProgram (*p));
    EXPECT_EQ (-1, A::lastHostProgram (*p));
    EXPECT_EQ (1, logs.count ("[ProgramChange] setCurrentProgram ignoring no-voice sentinel"));
    EXPECT_EQ (127, p->getCurrentProgram());

    p->getVoices();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return A::cachedVoiceCount (*p) > 0; }));
    EXPECT_EQ (juce::String ("Alto Low"), p->getProgramName (4));
    EXPECT_EQ (juce::String(), p->getProgramName (3));   // bank-1 program only
    EXPECT_EQ (juce::String(), p->getProgramName (5));

    // A program from the host is pending (Sibelius: asserted) until it is applied.
    p->setCurrentProgram (2);
    EXPECT_EQ (2, A::pendingProgram (*p));
    EXPECT_EQ (2, p->getCurrentProgram());
}

INSTANTIATE_TEST_SUITE_P (Hosts, EveryHost,
                          ::testing::Values (SorvelAudioProcessor::hostDorico, SorvelAudioProcessor::hostSibelius,
                                             SorvelAudioProcessor::hostOther),
                          [] (const auto& info) { return hostName (info.param).toStdString(); });

TEST (CurrentProgram, PerHostAnswersForTheSelectedVoice)
{
    VoiceServer vs (kSectionVoices);
    ASSERT_TRUE (vs.started);

    struct Case
    {
        Host host;
        const char* voice;
        int expected;
    };
    const Case cases[] = {
        { SorvelAudioProcessor::hostDorico, "a-low", 4 },
        { SorvelAudioProcessor::hostDorico, "sec-3", 127 },   // Dorico sees only bank 0
        { SorvelAudioProcessor::hostOther, "sec-3", 3 },
        { SorvelAudioProcessor::hostOther, "missing", 127 },
        { SorvelAudioProcessor::hostSibelius, "a-low", 127 },  // Sibelius: only what the host asserted
    };
    for (const auto& c : cases)
    {
        auto p = withVoices (c.host);
        select (*p, c.voice);
        EXPECT_EQ (c.expected, p->getCurrentProgram()) << hostName (c.host) << " " << c.voice;
    }

    // Sibelius reports a value in the log only when it changes.
    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostSibelius);
    CapturingLogger logs (kThroughSlot);
    p->getCurrentProgram();
    p->getCurrentProgram();
    A::setLastHostProgram (*p, 30);
    EXPECT_EQ (30, p->getCurrentProgram());
    p->getCurrentProgram();
    EXPECT_EQ (1, logs.count ("[ProgramChange] getCurrentProgram -> 127 (no host program yet; sentinel)"));
    EXPECT_EQ (1, logs.count ("[ProgramChange] getCurrentProgram -> host-asserted 30"));
}

//==============================================================================
TEST (UserPin, SibeliusKeepsThePickedVoiceAgainstOtherVoicesAndItsOwnType)
{
    VoiceServer vs (kSectionVoices);
    ASSERT_TRUE (vs.started);
    auto p = withVoices (SorvelAudioProcessor::hostSibelius);
    select (*p, "sec-3");   // a Tenor of bank 1
    CapturingLogger logs (kThroughSlot);
    p->setVoicePinnedByUser();
    p->setVoicePinnedByUser();
    EXPECT_EQ (1, logs.count ("[VoiceStore] voice pinned by user pick"));

    programChange (*p, 5, 0, 1);
    EXPECT_EQ (juce::String ("sec-3"), p->getSelectedVoiceId());
    EXPECT_TRUE (logs.anyContains ("[ProgramChange] Ignoring host PC for 'Section Five' (bank 1 program 5)"));

    // The pinned voice's own program is no change of voice: it is switched to as usual.
    programChange (*p, 3, 0, 1);
    EXPECT_EQ (juce::String ("sec-3"), p->getSelectedVoiceId());

    programChange (*p, 60, 0, 0);   // Tenor row
    EXPECT_EQ (juce::String ("sec-3"), p->getSelectedVoiceId());
    EXPECT_TRUE (logs.anyContains ("[ProgramChange] Ignoring Mixer voice type 'Tenor' (bank-0 program 60)"));

    programChange (*p, 30, 0, 0);    // Alto row: another type wins over the pin
    EXPECT_EQ (juce::String ("a-low"), p->getSelectedVoiceId());
}

TEST (UserPin, OnlySibeliusPins)
{
    TempHome home;
    PortGuard port (closedPort());
    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
    CapturingLogger logs (kThroughSlot);
    p->setVoicePinnedByUser();
    EXPECT_FALSE (A::voicePinnedByUser (*p));
    EXPECT_EQ (0, logs.countContaining ("[VoiceStore]"));
}

//==============================================================================
// Sibelius gives a freshly bound track a voice from its name when no program arrives.
struct SeedCase
{
    const char* label;
    const char* track;
    const std::vector<Voice>* voices;
    const char* expected;
};

class DefaultVoiceSeed : public ::testing::TestWithParam<SeedCase> {};

TEST_P (DefaultVoiceSeed, TrackNameChoosesTheVoice)
{
    const auto& c = GetParam();
    // The test ticks the seed itself, so that the fetch may take what a loaded machine needs.
    FastTimers timers (600000);
    VoiceServer vs (*c.voices);
    ASSERT_TRUE (vs.started);
    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostSibelius);
    A::trackName (*p) = c.track;
    CapturingLogger logs (kThroughSlot);

    // The first tick finds no list and fetches it; the next one, once the list is there, seeds.
    p->armDefaultVoiceSeed();
    EXPECT_TRUE (A::defaultVoiceSeedRunning (*p));
    A::defaultVoiceSeedTick (*p);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return A::cachedVoiceCount (*p) > 0 && ! A::voicesFetchInFlight (*p); }));
    EXPECT_TRUE (p->getSelectedVoiceId().isEmpty());
    A::defaultVoiceSeedTick (*p);
    EXPECT_FALSE (A::defaultVoiceSeedRunning (*p));

    EXPECT_EQ (juce::String (c.expected), p->getSelectedVoiceId());
    EXPECT_EQ (juce::String (c.track), p->getSelectedTrackName());
    if (juce::String (c.expected).isEmpty())
    {
        EXPECT_EQ (1, logs.count (juce::String ("[DefaultVoice] No default for track '") + c.track
                                  + "'" + sorvel::test::utf8 (" \xe2\x80\x94 ") + "leaving unselected"));
    }
    else
    {
        EXPECT_EQ (1, logs.count (juce::String ("[DefaultVoice] No Program Change for track '") + c.track + "'"
                                  + sorvel::test::utf8 (" \xe2\x80\x94 ") + "seeding Sound Set default voice id=" + c.expected));
    }
}

INSTANTIATE_TEST_SUITE_P (Names, DefaultVoiceSeed, ::testing::Values (
    SeedCase { "Mezzo", "Mezzo", &kSectionVoices, "a-low" },
    SeedCase { "MezzoHouse", "mezzo-soprano 2", &kHouseVoices, "5018" },
    SeedCase { "Countertenor", "COUNTERTENOR", &kSectionVoices, "t-ten" },
    SeedCase { "CountertenorHouse", "COUNTERTENOR", &kHouseVoices, "5013" },
    SeedCase { "BassNameTakesABaritone", "Bass-Baritone", &kSectionVoices, "b-bar" },
    SeedCase { "Chorus", "Chorus", &kSectionVoices, "" }),
    [] (const auto& info) { return std::string (info.param.label); });

TEST (DefaultVoiceSeed, TenWorkingTicksAtMostAndOnlyForAnUnvoicedSibeliusTrack)
{
    FastTimers timers;
    TempHome home;
    PortGuard port (closedPort());

    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostSibelius);
    A::trackName (*p) = "Alto";
    p->armDefaultVoiceSeed();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! A::defaultVoiceSeedRunning (*p); }));
    EXPECT_EQ (11, A::defaultVoiceSeedAttempts (*p));   // ten working ticks, then the stop
    EXPECT_TRUE (p->getSelectedVoiceId().isEmpty());

    // A waiting program change keeps the seed out of the way on each tick.
    A::setPendingProgram (*p, 30);
    p->armDefaultVoiceSeed();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! A::defaultVoiceSeedRunning (*p); }));
    EXPECT_TRUE (p->getSelectedVoiceId().isEmpty());

    // A voice already chosen, or another host: nothing to seed.
    A::voiceId (*p) = "v";
    p->armDefaultVoiceSeed();
    EXPECT_FALSE (A::defaultVoiceSeedRunning (*p));
    auto dorico = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
    A::trackName (*dorico) = "Alto";
    dorico->armDefaultVoiceSeed();
    EXPECT_FALSE (A::defaultVoiceSeedRunning (*dorico));
}

//==============================================================================
TEST (ProgramRetry, ChangeBeforeAnyListFetchesRetriesAndAppliesOnceTheServerComesUp)
{
    // Sixty retries outlast the fetch from the server on a loaded machine; the server is up
    // before, on a port the instance is not told yet.
    FastTimers timers (250);
    TempDir data;
    writeVoices (data.path(), kSectionVoices);
    TempHome home;
    StandInServer server ({ "--data", data.path().getFullPathName() });
    ASSERT_TRUE (server.start());
    auto port = std::make_unique<PortGuard> (closedPort());

    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
    CapturingLogger logs (kThroughSlot);
    programChange (*p, 5, 0, 1);

    // Pending, one fetch on its way, the retry armed.
    EXPECT_EQ (5, A::pendingProgram (*p));
    EXPECT_TRUE (A::programRetryRunning (*p));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return A::programRetryAttempts (*p) >= 3; }));
    EXPECT_EQ (5, A::pendingProgram (*p));
    EXPECT_TRUE (p->getSelectedVoiceId().isEmpty());

    port.reset();   // before the next guard: the old one's end resets the port
    port = std::make_unique<PortGuard> (server.port());

    // The retry stops once the list is there and hands the change to the asynchronous update.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! A::programRetryRunning (*p); }));
    ASSERT_GT (A::cachedVoiceCount (*p), 0);
    p->applyPendingProgramChange();   // what the asynchronous update does
    EXPECT_EQ (juce::String ("sec-5"), p->getSelectedVoiceId());
    EXPECT_EQ (-1, A::pendingProgram (*p));
    p->applyPendingProgramChange();
    EXPECT_EQ (1, logs.countContaining ("[ProgramChange] Switching to voice"));
}

TEST (ProgramRetry, GivesUpAfterSixtyFetchesAndKeepsTheProgramPending)
{
    FastTimers timers (2);
    TempHome home;
    PortGuard port (closedPort());
    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
    CapturingLogger logs (kThroughSlot);
    programChange (*p, 5);

    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! A::programRetryRunning (*p); }, 20000));
    EXPECT_EQ (61, A::programRetryAttempts (*p));
    EXPECT_EQ (1, logs.count ("[ProgramChange] Giving up voices-fetch retries with a Program Change still pending"));
    EXPECT_EQ (5, A::pendingProgram (*p));
}

//==============================================================================
TEST (VoicesFetch, MessageThreadNeverWaitsOnAHungServerAndDestructionCancelsTheFetch)
{
    VoiceServer vs (kSectionVoices, { "--voices-fault", "hung" });
    ASSERT_TRUE (vs.started);
    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);

    const auto start = juce::Time::getMillisecondCounter();
    EXPECT_TRUE (p->getVoices().isEmpty());
    programChange (*p, 5, 0, 1);
    EXPECT_TRUE (p->getVoices().isEmpty());
    // Far below the request's own 10 s: nothing here waited for the server.
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, 2000u);

    // One fetch thread for all three callers.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return voicesRequests (*vs.server) == 1; }));
    sorvel::test::runMessageLoopFor (200);
    EXPECT_EQ (1, voicesRequests (*vs.server));
    EXPECT_TRUE (A::voicesFetchInFlight (*p));

    // Closing the project while the request hangs: the fetch gives up at once.
    const auto closing = juce::Time::getMillisecondCounter();
    p.reset();
    EXPECT_LT (juce::Time::getMillisecondCounter() - closing, 5000u);
}

TEST (VoicesFetch, FlagGoesDownWithEveryEndAndAFailedReplyIsAskedAgain)
{
    VoiceServer vs (kSectionVoices, { "--voices-fault", "http500" });
    ASSERT_TRUE (vs.started);
    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);

    p->spawnVoicesFetch();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! A::voicesFetchInFlight (*p) && ! A::voicesFetchRunning (*p); }));
    EXPECT_EQ (0, A::cachedVoiceCount (*p));
    EXPECT_EQ (1, voicesRequests (*vs.server));

    // A hung request that the server then answers clears the flag too.
    ASSERT_TRUE (setVoicesFault (*vs.server, "hung"));
    p->spawnVoicesFetch();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return voicesRequests (*vs.server) == 2; }));
    EXPECT_TRUE (A::voicesFetchInFlight (*p));

    struct Listener : juce::ChangeListener
    {
        void changeListenerCallback (juce::ChangeBroadcaster*) override { ++changes; }
        int changes = 0;
    } listener;
    p->addChangeListener (&listener);

    ASSERT_TRUE (setVoicesFault (*vs.server, "none"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! A::voicesFetchInFlight (*p) && listener.changes > 0; }));
    EXPECT_EQ ((int) kSectionVoices.size(), A::cachedVoiceCount (*p));
    p->removeChangeListener (&listener);

    // Once filled the list is kept: no more requests.
    EXPECT_EQ ((int) kSectionVoices.size(), p->getVoices().size());
    p->spawnVoicesFetch();
    runMessageLoopUntil ([&] { return ! A::voicesFetchRunning (*p); });
    EXPECT_EQ ((int) kSectionVoices.size(), p->getVoices().size());
    EXPECT_EQ (2, voicesRequests (*vs.server));
}

TEST (VoicesFetch, WorkerThreadsWaitForTheListAndGiveUpWhenAskedToEnd)
{
    VoiceServer vs (kSectionVoices);
    ASSERT_TRUE (vs.started);
    auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);

    struct Worker : juce::Thread
    {
        explicit Worker (SorvelAudioProcessor& proc) : juce::Thread ("VoicesWorker"), p (proc) {}
        void run() override { count = p.getVoices().size(); done = true; }
        SorvelAudioProcessor& p;
        std::atomic<int> count { -1 };
        std::atomic<bool> done { false };
    };

    {
        Worker w (*p);
        w.startThread();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return w.done.load(); }));
        EXPECT_EQ ((int) kSectionVoices.size(), w.count.load());
        w.stopThread (1000);
    }

    auto q = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
    ASSERT_TRUE (setVoicesFault (*vs.server, "hung"));
    Worker w (*q);
    w.startThread();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return voicesRequests (*vs.server) == 2; }));
    EXPECT_FALSE (w.done.load());
    const auto asked = juce::Time::getMillisecondCounter();
    EXPECT_TRUE (w.stopThread (5000));
    EXPECT_LT (juce::Time::getMillisecondCounter() - asked, 5000u);
    EXPECT_EQ (0, w.count.load());
}

// The selection is read by host threads while the message thread changes it (the thread
// sanitizer build sees any unguarded access).
TEST (Selection, HostThreadReadsWhileTheMessageThreadSwitchesVoices)
{
    VoiceServer vs (kSectionVoices);
    ASSERT_TRUE (vs.started);
    auto p = withVoices (SorvelAudioProcessor::hostDorico);

    select (*p, "a-low");
    std::atomic<bool> done { false };
    std::atomic<int> bad { 0 };
    std::thread host ([&] {
        for (int i = 0; i < 500; ++i)
        {
            const int program = p->getCurrentProgram();
            if (program != 4 && program != 2)
                ++bad;
        }
        done = true;
    });

    int i = 0;
    while (! done.load() || i < 200)
    {
        p->setSelectedTrackAndVoice ("Track " + juce::String (i), i % 2 == 0 ? "a-low" : "s-sop");
        ++i;
    }
    host.join();
    p->setSelectedTrackAndVoice ("Track 199", "s-sop");

    EXPECT_EQ (0, bad.load());
    EXPECT_EQ (juce::String ("s-sop"), p->getSelectedVoiceId());
    EXPECT_EQ (juce::String ("Track 199"), p->getSelectedTrackName());
}
