// Number text under a host's comma-decimal C++ locale: every text the product writes with
// decimals (log lines and JSON for the render server, the remote-control service and the page)
// reads the same as in the C locale. Each row drives the real code that writes its text.
#include "interchange/DoricoProgressBridge.h"
#include "interchange/SorvelDataTransfer.h"
#include "platform/NumberText.h"
#include "plugin/PluginProcessor.h"
#include "render/RenderScheduler.h"
#include "tests/bridges/RemoteControlService.h"
#include "tests/scheduler/SchedulerTestSupport.h"
#include "tests/state/SlotLog.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/ProcessorTestAccess.h"
#include "tests/support/RenderServerPort.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <locale>
#include <regex>

using namespace sorvel::test;
using A = SorvelProcessorTestAccess;

namespace
{
// A host's locale: a comma for the decimal point and a dot between groups of three digits.
struct CommaDecimals : std::numpunct<char>
{
    // Only the decimal point, the group separator and the grouping are replaced, so the rest of
    // this facet behaves as in the classic locale.
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // Groups of three with '.' between them mean a stream using this locale writes 1234567.5 as
    // 1.234.567,5.
    std::string do_grouping() const override { return "\3"; }
};

struct CommaLocale
{
    // std::locale::global returns the locale it replaces, which is kept in saved; the new locale
    // takes ownership of the facet and differs from classic only in numpunct<char>.
    CommaLocale() : saved (std::locale::global (std::locale (std::locale::classic(), new CommaDecimals))) {}
    // Puts the earlier global locale back at scope end, so later tests in the same process run
    // under it again.
    ~CommaLocale() { std::locale::global (saved); }
    std::locale saved;
};

bool matches (const juce::String& text, const char* pattern)
{
    // regex_match must match the whole line, so text before or after the pattern fails the match.
    return std::regex_match (text.toStdString(), std::regex (pattern));
}

// extraMembers goes in front of "notes" and must end with ", " itself, as the mute_state member
// does below.
juce::String trackFile (const juce::String& id, const juce::String& extraMembers = {})
{
    // 1234.5 has four whole digits, so a locale with grouping or a comma decimal would change how
    // it is written.
    return "{\"track_id\": \"" + id + "\", " + extraMembers
           + "\"notes\": [{\"start_time\": 0.125, \"end_time\": 1.0625, \"pitch\": 67, \"lyric\": \"la\"},"
             " {\"start_time\": 1234.5, \"end_time\": 1235.75, \"pitch\": 69, \"lyric\": \"lo\"}], \"events\": []}";
}

// Doubles that take each of JUCE's forms: whole, fixed with each count of places, scientific.
juce::var numbersDocument()
{
    juce::Array<juce::var> values;
    // Zeros of both signs, whole numbers, values that need more decimal places, and large and tiny
    // magnitudes.
    for (double d : { 0.0, -0.0, 1.0, -3.0, 0.5, 0.1 + 0.2, 2.0 / 3.0, 0.0123, 0.00123, 0.000123, 0.0000123,
                      1.0e-7, 12.75, 123.456, 1234.5, 12345.678, 123456.789, 999999.5, 1.0e6, 2.5e7, -4.25e12, 1.0e300 })
        values.add (d);
    // The fixed seed gives the same 200 values on every run; each is at most 0.5 in size, scaled
    // by a power of ten from -8 to 8.
    juce::Random r (35);
    for (int i = 0; i < 200; ++i)
        values.add ((r.nextDouble() - 0.5) * std::pow (10.0, r.nextInt ({ -8, 9 })));
    auto* o = new juce::DynamicObject();
    o->setProperty ("values", values);
    // A string that holds both separators must come through unchanged.
    o->setProperty ("text", "1,5 and 0.5");
    o->setProperty ("count", 12);
    // A NaN member checks that the non-number case is written the same way too.
    o->setProperty ("nan", std::numeric_limits<double>::quiet_NaN());
    return juce::var (o);
}
} // namespace

TEST (LocaleNumbers, EveryDecimalTextIsTheSameUnderACommaLocale)
{
    TempHome home;
    HookedLogger logger; // the processor rows capture through the log slot instead

    // What each JSON text is in the C locale, taken before the host's locale is installed.
    const auto numbers = numbersDocument();
    // These C-locale reference texts are built before CommaLocale is installed; true writes
    // everything on one line and 3 caps the decimal places.
    const auto numbersMultiLine = juce::JSON::toString (numbers);
    const auto numbersOneLine = juce::JSON::toString (numbers, true);
    const auto numbersThreePlaces = juce::JSON::toString (numbers, false, 3);
    const auto doricoFolder = home.file ("Library/Caches/Sorvel/Dorico");
    ASSERT_TRUE (doricoFolder.createDirectory());
    const auto soprano = doricoFolder.getChildFile ("Soprano.json");
    ASSERT_TRUE (soprano.replaceWithText (trackFile ("dorico:1")));
    const auto converted = SorvelDataTransfer::jsonToSorvel (readDawJson (soprano));
    // Makes sure the reference holds a number that the comma locale would have changed.
    ASSERT_TRUE (converted.contains ("1234.5"));
    // The queue dump expected below shows the two chunks this makes, starting at 0.00s and 1.00s
    // and each lasting 0.50s.
    const auto content = evenlySpacedContent (2, 1.0);

    StandInServer renderServer;
    ASSERT_TRUE (renderServer.start()) << renderServer.output();
    RemoteControlService service ({ "--known-token", "tok-locale" });
    ASSERT_TRUE (service.ready());

    // From here to the end of the test, every row runs under the comma locale.
    const CommaLocale comma;
    // Guard: if JUCE ignored the global locale, every row would pass without testing anything.
    ASSERT_EQ (juce::String ("0,5"), juce::String (0.5, 1)); // JUCE follows it

    struct Row
    {
        const char* name;
        std::function<void()> check;
    };
    const Row rows[] = {
        { "the helpers", []
          {
              EXPECT_EQ (juce::String ("-1234.50"), sorvel::platform::fixedPoint (-1234.5, 2));
              // Six significant digits are enough for 0.3162f to print as 0.3162, and 2.5e6 comes
              // out in exponent form.
              EXPECT_EQ (juce::String ("0.3162"), sorvel::platform::significant (0.3162f, 6));
              EXPECT_EQ (juce::String ("2.5e+06"), sorvel::platform::significant (2.5e6, 6));
          } },
        { "JSON numbers in every form", [&]
          {
              // jsonText takes the same arguments as juce::JSON::toString and must give back its
              // C-locale text exactly.
              EXPECT_EQ (numbersMultiLine, sorvel::platform::jsonText (numbers));
              EXPECT_EQ (numbersOneLine, sorvel::platform::jsonText (numbers, true));
              EXPECT_EQ (numbersThreePlaces, sorvel::platform::jsonText (numbers, false, 3));
          } },
        { "score content of a track file", [&]
          { EXPECT_EQ (converted, SorvelDataTransfer::jsonToSorvel (readDawJson (soprano))); } },
        { "queue dump, chunk request, chunk ready and track gain lines", [&]
          {
              PortGuard port (renderServer.port());
              APICommunication api ("locale-test");
              std::atomic<ChunkPlaybackSet*> activeSet { nullptr }, inUseSet { nullptr };
              {
                  // The scheduler lives in this inner block so it is destroyed before the set left
                  // in activeSet is deleted below.
                  RenderScheduler scheduler (api, activeSet, inUseSet);
                  RenderRequest r;
                  r.content = content;
                  r.speakerId = "soprano";
                  r.trackName = "Lead";
                  scheduler.requestRebuild (r);
                  ASSERT_TRUE (waitUntil ([&] { return logger.count ("[Scheduler] Queue (after rebuild)") > 0; }, 30000));
                  EXPECT_EQ (juce::String ("[Scheduler] Queue (after rebuild) playhead=0.00s\n"
                                           "  #0 slot=0 voiceLevel=1 renderIdx=0 [0.00s..0.50s]\n"
                                           "  #1 slot=1 voiceLevel=1 renderIdx=0 [1.00s..1.50s]\n"
                                           "  pending=2"),
                             logger.linesStartingWith ("[Scheduler] Queue (after rebuild)")[0]);
                  ASSERT_TRUE (waitUntil ([&] { return logger.count ("[Scheduler] Track gain (final)") > 0; }, 30000))
                      << logger.lines().joinIntoString ("\n");
                  // Stopped while the scheduler is still in scope.
                  scheduler.stop();
              }
              // Takes the set the scheduler left published, swapping in nullptr, and frees it.
              delete sorvel::exchangePlaybackSet (activeSet, nullptr);

              EXPECT_EQ (0, logger.count ("[Scheduler] Chunk failed"));
              const auto ready = logger.linesStartingWith ("[Scheduler] Chunk ready");
              ASSERT_EQ (2, ready.size());
              // The values fit together: an offset of 1.0000s plus a pst of -0.1000s gives a
              // timelineStart of 0.9000s.
              EXPECT_TRUE (ready[1].startsWith ("[Scheduler] Chunk ready slot=1 renderIdx=0 offset=1.0000s pst=-0.1000s (response) "
                                                "timelineStart=0.9000s srcRate=44100.0Hz srcSamples=")) << ready[1];
              const auto gain = logger.linesStartingWith ("[Scheduler] Track gain (final)")[0];
              // Every number must be written with a dot and two decimals; a comma stops the match.
              EXPECT_TRUE (matches (gain, R"(\[Scheduler\] Track gain \(final\): measured -?\d+\.\d\d LUFS, peak -?\d+\.\d\d dBFS -> gain -?\d+\.\d\d dB)"))
                  << gain;
              // Only the second chunk, from 1.00s to 1.50s, is looked for.
              EXPECT_TRUE (logger.linesStartingWith ("[RenderSegment] Sending request: start=1.00s end=1.50s").size() == 1);
          } },
        { "setprogress line and message", [&]
          {
              // The same token the service was started with through --known-token.
              DoricoProgressBridge::saveToken ("tok-locale");
              DoricoProgressBridge::Settings s;
              s.port = service.getPort();
              // No repeat of the last progress: one comes every half second, and a busy machine
              // may let one through before the line is counted.
              s.repeatIntervalMs = 600000;
              DoricoProgressBridge bridge (s);
              ASSERT_TRUE (waitUntil ([&] { return bridge.isConnected(); }));
              bridge.sendProgress ("Locale (V)", 0.4f);
              ASSERT_TRUE (waitUntil ([&] { return ! service.progressFor ("Locale (V)").empty(); }))
                  << service.events().size();
              EXPECT_EQ (1, logger.count ("[DoricoProgressBridge] setprogress title=Locale (V) progress=0.40"));
              // 0.4f widened to double is not exactly 0.4, hence the tolerance.
              EXPECT_NEAR (0.4, (double) service.progressFor ("Locale (V)")[0].json["progress"], 1.0e-6);
              bridge.shutdown();
              // Clears the saved token so that later rows and tests do not pick it up.
              DoricoProgressBridge::saveToken ({});
          } },
        { "unusable sample rate line", []
          {
              PortGuard port;
              auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
              SlotLog log;
              // A rate of 0.5 is refused; the expected line shows 44100.0 being kept, and both
              // numbers must use dots.
              p->prepareToPlay (0.5, 512);
              EXPECT_EQ (1, log.count ("[Audio] prepareToPlay with an unusable sample rate 0.5; keeping 44100.0 Hz"))
                  << log.lastLine();
          } },
        { "mute gain line", [&]
          {
              PortGuard port;
              const auto score = home.file ("Scores/PlaybackData/score-a");
              ASSERT_TRUE (score.createDirectory());
              // The sidecar names score-a as the active score's data folder, so the processor is
              // pointed at Soprano.json inside it.
              ASSERT_TRUE (SorvelDataTransfer::getSibeliusSidecarFile().getParentDirectory().createDirectory());
              ASSERT_TRUE (SorvelDataTransfer::getSibeliusSidecarFile().replaceWithText (
                  "{\"activeScore\": {\"dataPath\": \"" + score.getFullPathName() + "\"}}"));
              const auto file = score.getChildFile ("Soprano.json");
              ASSERT_TRUE (file.replaceWithText (trackFile ("sibelius:1")));

              juce::uint32 now = 1000;
              auto p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostSibelius);
              auto* watcher = A::muteWatcher (*p);
              ASSERT_NE (nullptr, watcher);
              // The watcher reads this hand-driven clock, which starts at 1000 ms.
              watcher->setClockForTesting ([&] { return now; });
              SlotLog log;
              // The handshake id, async update and selection update together lead the watcher to
              // the file, as the assert below confirms.
              A::setHandshakeId (*p, 1);
              p->handleAsyncUpdate();
              p->updateFileWatchFromSelection();
              ASSERT_EQ (file, watcher->getWatchedFile());

              ASSERT_TRUE (file.replaceWithText (trackFile ("sibelius:1", "\"mute_state\": \"half_mute\", ")));
              // The clock moves 31 s ahead before the tick so that the rewritten file is picked
              // up.
              now += 31000;
              watcher->tickForTesting();
              // The gain must appear as 0.3162, with a dot.
              EXPECT_EQ (1, log.count ("[MuteWatcher] gain=0.3162")) << log.lastLine();
          } },
    };

    for (const auto& row : rows)
    {
        // Failure messages name the row; an ASSERT inside check leaves only that row's lambda, so
        // the rows after it still run.
        SCOPED_TRACE (row.name);
        row.check();
    }
}
