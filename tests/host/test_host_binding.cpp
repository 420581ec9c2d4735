// The built bundle in the stand-in notation host binds itself to its stave from the controller
// handshake, and retries a failed bind once the host has rewritten its exports mid-session.
#include "tests/host/HostRun.h"
#include "tests/support/PrivateLoopback.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"
#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

using namespace sorvel::test;

namespace
{
// The bundle in the host reaches the render server only on its fixed port: with a loopback of
// its own, this program's stand-in there is the one it reaches, whatever else runs.
const bool ownLoopback = enterPrivateLoopback();

juce::String trackJson (const juce::String& id, const juce::String& name)
{
    return "{\"track_id\": \"" + id + "\", \"track_name\": \"" + name
           + "\", \"notes\": [{\"start_time\": 0.0, \"end_time\": 1.0, \"pitch\": 67, \"lyric\": \"la\"}], \"events\": []}";
}

// 389 = 3 * 128 + 5: the high seven bits, the low seven bits, then the completing controller.
juce::StringArray handshake (int high, int low)
{
    return { "cc 0 117 " + juce::String (high), "cc 0 118 " + juce::String (low), "process 1", "cc 0 119 1",
             "process 2", "wait 300" };
}

int countLines (const juce::StringArray& log, const juce::String& fragment)
{
    int n = 0;
    for (const auto& l : log)
        n += l.contains (fragment) ? 1 : 0;
    return n;
}

// Sibelius's export configuration under the test's HOME, and its text naming a score folder.
juce::File sidecarIn (const TempHome& home)
{
    return home.file (".config/Application Support/Avid/Sibelius/playback-data-export-config.json");
}

juce::String sidecarNaming (const juce::File& folder)
{
    return "{\"activeScore\": {\"dataPath\": \"" + folder.getFullPathName() + "\"}}";
}

// A voice list whose bank-0 program 0 is a soprano's house voice, as Sibelius picks it.
bool writeHouseSopranoVoice (const TempDir& data)
{
    return data.file ("voices.json").replaceWithText (
        R"({"voices": [{"speaker_id": "1059304", "name": "House soprano", "voice_type": "Soprano", "bank": 0, "program_number": 0}]})");
}
} // namespace

TEST (HostBinding, HandshakeBindsOnEachHostKindAndALatchedIdRetriesAfterAnEdit)
{
    struct Case { const char* name; const char* executable; const char* prefix; bool sibelius; };
    const Case cases[] = {
        { "Dorico", "Dorico 5.app/Contents/MacOS/Dorico", "dorico", false },
        { "Sibelius", "Sibelius.app/Contents/MacOS/Sibelius", "sibelius", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempHome home;
        TempDir root;
        const auto folder = c.sibelius ? home.file ("Scores/PlaybackData/score-a") : home.file ("Library/Caches/Sorvel/Dorico");
        ASSERT_TRUE (folder.createDirectory());
        if (c.sibelius)
        {
            const auto sidecar = sidecarIn (home);
            ASSERT_TRUE (sidecar.getParentDirectory().createDirectory());
            ASSERT_TRUE (sidecar.replaceWithText (sidecarNaming (folder)));
        }
        const juce::String prefix (c.prefix);
        // The other host's prefix must not match.
        ASSERT_TRUE (folder.getChildFile ("Alto.json").replaceWithText (trackJson ((c.sibelius ? "dorico" : "sibelius") + juce::String (":389"), "Alto")));

        juce::StringArray steps { "create a", "process 2" };
        steps.addArray (handshake (0, 0));    // id 0: no stave
        steps.addArray (handshake (3, 5));    // 389: nothing carries it yet
        steps.addArray (handshake (3, 5));    // latched: silent
        steps.add ("write_file " + folder.getChildFile ("Soprano.json").getFullPathName() + " "
                   + trackJson (prefix + ":389", "Soprano"));
        steps.addArray (handshake (3, 5));    // the folder changed: retried and bound
        steps.addArray (handshake (3, 5));    // bound: nothing more
        steps.addArray ({ "destroy a", "unload" });

        const auto r = runHost (root.path(), c.executable, steps);
        ASSERT_TRUE (r.started);
        ASSERT_FALSE (r.timedOut) << r.output;
        ASSERT_EQ (r.exitCode, 0) << r.output;
        EXPECT_TRUE ((bool) r.json["ok"]) << juce::JSON::toString (r.json["errors"]);

        const auto log = readLog (home.home());
        EXPECT_EQ (0, countLines (log, "CC assembled: id=0")) << log.joinIntoString ("\n");
        EXPECT_EQ (1, countLines (log, "[Handshake] CC assembled: id=389")) << log.joinIntoString ("\n");
        EXPECT_EQ (1, countLines (log, "[Handshake] No JSON with track_id matched: " + prefix + ":389"));
        EXPECT_EQ (1, countLines (log, "[BindLatch] Interchange changed since id=389 last failed"));
        EXPECT_EQ (2, countLines (log, "[Handshake] tryBind: id=389 desiredId=" + prefix + ":389"));
        EXPECT_EQ (1, countLines (log, "[Handshake] Matched track: 'Soprano' nameChanged=yes"));
    }
}

namespace
{
juce::var renderCounts (StandInServer& server)
{
    const auto reply = httpRequest (server.port(), "GET", "/standin/render");
    return juce::JSON::parse (juce::String (reply.body));
}

// The handshake and a program choosing the first voice, each completed by the blocks that carry
// it; the steps after them wait for what the instance does with them.
juce::StringArray bindAndChooseVoice (int high, int low)
{
    return { "cc 0 117 " + juce::String (high), "cc 0 118 " + juce::String (low), "process 1", "cc 0 119 1", "process 2",
             "cc 0 0 0", "cc 0 32 0", "cc 0 130 0", "process 2" };
}

double stepEndMs (const juce::var& step)
{
    return (double) step["at_ms"] + (double) step["waited_ms"];
}
} // namespace

// Handshake, bind, a voice from the host's program, the automatic render through the stand-in
// server and rendered singing in the host's output while the transport plays. Dorico plays
// rendered audio once a note arrives; the note here has velocity 1, so the guide synthesiser
// would peak near 0.0014 where the singing peaks near 0.1. Then edits of the track file between
// blocks: a rename does not render again, a note edit does, and a removed file drops the audio
// once it has stayed away for the watcher's disappearance time.
TEST (HostBinding, BoundStaveRendersPlaysAndFollowsItsTrackFile)
{
    TempHome home;
    TempDir root;
    const auto server = startOnProductionPort();
    ASSERT_NE (server, nullptr);

    const auto track = home.file ("Library/Caches/Sorvel/Dorico/Soprano.json");
    ASSERT_TRUE (track.getParentDirectory().createDirectory());
    ASSERT_TRUE (track.replaceWithText (trackJson ("dorico:389", "Soprano")));
    const auto path = track.getFullPathName();
    const auto renamed = trackJson ("dorico:389", "Soprano (renamed)");
    const auto renamedAgain = trackJson ("dorico:389", "Soprano (renamed again)");
    const auto edited = renamed.replace ("\"end_time\": 1.0", "\"end_time\": 1.5");
    ASSERT_NE (renamed, edited);

    // 0.5 s lies inside the sung note; 1.25 s only inside the lengthened one.
    const juce::String inNote = "transport playing=1 pos=24000 ppq=1 tempo=120 context=1";
    const juce::String pastNote = "transport playing=1 pos=60000 ppq=2.5 tempo=120 context=1";
    const juce::String stop = "transport playing=0 pos=0 ppq=0";

    juce::StringArray steps { "create a", "process 2" };
    steps.addArray (bindAndChooseVoice (3, 5));
    steps.addArray ({ inNote, "note_on 0 60 1", "await_output above 0.01 90000 hold pump_ms=50",    // [0] sung
                      pastNote, "process 4",                                                         // process [3]
                      stop, "note_off 0 60", "process 2",
                      // The watcher takes in the rename, then, one poll later, another one: a
                      // rename that counted as an edit would have rendered by then.
                      "write_file " + path + " " + renamed, "await_read " + path + " 30000",
                      "write_file " + path + " " + renamedAgain, "await_read " + path + " 30000",
                      "write_file " + path + " " + edited,
                      pastNote, "note_on 0 60 1", "await_output above 0.01 60000 hold pump_ms=50",   // [1] re-sung
                      "remove_file " + path, "await_output below 0.01 60000 hold pump_ms=50",        // [2] dropped
                      stop, "note_off 0 60", "process 2", "destroy a", "unload" });

    const auto r = runHost (root.path(), "Dorico 5.app/Contents/MacOS/Dorico", steps, 300000);
    ASSERT_TRUE (r.started);
    ASSERT_FALSE (r.timedOut) << r.output;
    ASSERT_EQ (r.exitCode, 0) << r.output;

    const auto log = readLog (home.home());
    const auto all = log.joinIntoString ("\n");
    EXPECT_TRUE ((bool) r.json["ok"]) << juce::JSON::toString (r.json["errors"]) << "\n" << all;

    const auto awaited = stepsNamed (r.json, "await_output");
    ASSERT_EQ (awaited.size(), 3);
    EXPECT_TRUE ((bool) awaited[0]["ok"]) << "no rendered singing while playing";
    EXPECT_GT ((double) awaited[0]["peak"], 0.01);
    const auto process = stepsNamed (r.json, "process");
    ASSERT_GE (process.size(), 4);
    EXPECT_LT ((double) process[3]["max_peak"], 0.01) << "audio past the first version's note";
    EXPECT_TRUE ((bool) awaited[1]["ok"]) << "the edited note was not rendered and played";
    EXPECT_TRUE ((bool) awaited[2]["ok"]) << "rendered audio still plays after its file disappeared";

    // The audio stays until the file has been away for the disappearance time.
    const auto removed = stepsNamed (r.json, "remove_file");
    ASSERT_EQ (removed.size(), 1);
    EXPECT_GE (stepEndMs (awaited[2]) - (double) removed[0]["at_ms"], 7900.0);

    EXPECT_EQ (1, countLines (log, "[Handshake] Matched track: 'Soprano' nameChanged=yes")) << all;
    EXPECT_EQ (1, countLines (log, "[AutoRender] Render started for track='Soprano'")) << all;
    EXPECT_EQ (1, countLines (log, "[Watcher] change detected; calling requestRender() for track=Soprano")) << all;
    EXPECT_EQ (1, countLines (log, "[Watcher] Selected JSON disappeared; clearing audio for track=Soprano"));
    const auto counts = renderCounts (*server);
    EXPECT_EQ (2, (int) counts["convert_count"]) << juce::JSON::toString (counts);
}

namespace
{
std::unique_ptr<juce::AudioBuffer<float>> readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return nullptr;
    auto buffer = std::make_unique<juce::AudioBuffer<float>> ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (buffer.get(), 0, (int) reader->lengthInSamples, 0, true, true);
    return buffer;
}

juce::String sibeliusTrack (const juce::String& muteState)
{
    const auto mute = muteState.isEmpty() ? juce::String() : ", \"mute_state\": \"" + muteState + "\"";
    return "{\"track_id\": \"sibelius:389\", \"track_name\": \"Soprano\"" + mute
           + ", \"notes\": [{\"start_time\": 0.0, \"end_time\": 20.0, \"pitch\": 67, \"lyric\": \"la\"}], \"events\": []}";
}

float median (std::vector<float> v)
{
    if (v.empty())
        return -1.0f;
    std::nth_element (v.begin(), v.begin() + (long) v.size() / 2, v.end());
    return v[v.size() / 2];
}

// The gain a recording carries against the unmuted one of the same stretch of the score:
// before and after the change, and where the change begins and ends (samples).
struct GainChange
{
    float before = -1, after = -1;
    int start = -1, end = -1;
};

GainChange measureGainChange (const juce::AudioBuffer<float>& take, const juce::AudioBuffer<float>& base, int blockSize)
{
    GainChange c;
    const int n = take.getNumSamples();
    if (n > base.getNumSamples() || n < 24 * blockSize)
        return c;
    const float* x = take.getReadPointer (0);
    const float* b = base.getReadPointer (0);
    const float floor = 0.2f * base.getMagnitude (0, 0, n);

    // Only where the unmuted singing is loud is the ratio of the two a clean reading of the gain.
    std::vector<int> at;
    for (int i = 0; i < n; ++i)
        if (std::abs (b[i]) >= floor)
            at.push_back (i);
    auto gainAt = [&] (int i) { return x[i] / b[i]; };
    std::vector<float> first, last;
    for (int i : at)
    {
        if (i < blockSize)
            first.push_back (gainAt (i));
        if (i >= n - 20 * blockSize)
            last.push_back (gainAt (i));
    }
    c.before = median (first);
    c.after = median (last);
    const float tolerance = 0.02f * std::abs (c.after - c.before);
    for (int i : at)
    {
        if (c.start < 0 && std::abs (gainAt (i) - c.before) > tolerance)
            c.start = i;
        if (std::abs (gainAt (i) - c.after) > tolerance)
            c.end = i + 1;
    }
    return c;
}
} // namespace

// Sibelius tells a stave's mute state only through its export: the host's output follows
// "Half_Mute", "MUTE", "solo" and no state at all (gains 0.3162, 0, 1, 1) as the export
// changes between blocks. Each take starts where the unmuted take starts, so that sample by
// sample their ratio is the gain the output carried; the change begins with the first block
// after the watcher took in the edit and is complete within the 15 ms ramp.
TEST (HostBinding, SibeliusMuteStatesFollowInTheOutput)
{
    TempHome home;
    TempDir root;
    // Sibelius picks a soprano's house voice for bank-0 program 0.
    TempDir data;
    ASSERT_TRUE (writeHouseSopranoVoice (data));
    const auto server = startOnProductionPort ({ "--data", data.path().getFullPathName() });
    ASSERT_NE (server, nullptr);

    const auto folder = home.file ("Scores/PlaybackData/score-a");
    const auto track = folder.getChildFile ("Soprano.json");
    const auto takes = root.path().getChildFile ("takes");
    ASSERT_TRUE (folder.createDirectory() && takes.createDirectory());
    const auto sidecar = sidecarIn (home);
    ASSERT_TRUE (sidecar.getParentDirectory().createDirectory());
    ASSERT_TRUE (sidecar.replaceWithText (sidecarNaming (folder)));
    ASSERT_TRUE (track.replaceWithText (sibeliusTrack ({})));

    constexpr int blockSize = 512;
    constexpr double rate = 48000.0;
    // One second into the twenty-second note, in samples, reported as microseconds.
    const juce::String atTakeStart = "transport playing=1 pos=48000 ppq=2 tempo=120 context=1 time_scale=1000000";

    // Each take waits until its output has crossed a level between the old gain and the new.
    struct State { const char* muteState; float gain; const char* until; };
    const State states[] = {
        { "Half_Mute", 0.3162f, "below 0.6 20000 relative" },
        { "MUTE",      0.0f,    "below 0.1 20000 relative" },
        { "solo",      1.0f,    "above 0.01 20000" },
        { "Half_Mute", 0.3162f, "below 0.6 20000 relative" },
        { "",          1.0f,    "above 2 20000 relative" },
    };

    juce::StringArray steps { "create a", "process 2" };
    steps.addArray (bindAndChooseVoice (3, 5));
    // Rendered singing, then long enough for the set's own gain ramp to settle.
    steps.addArray ({ atTakeStart, "await_output above 0.01 90000 hold pump_ms=50 then=60",
                      // Far off, so that the next block is a jump the playback follows at once.
                      "transport pos=480000 ppq=20", "process 4", atTakeStart,
                      "play 19 record=" + takes.getChildFile ("unmuted").getFullPathName() });
    ASSERT_TRUE (takes.getChildFile ("unmuted").createDirectory());
    int k = 0;
    for (const auto& s : states)
        steps.addArray ({ "write_file " + track.getFullPathName() + " " + sibeliusTrack (s.muteState), atTakeStart,
                          juce::String ("await_output ") + s.until + " then=40 pump_ms=20 record="
                              + takes.getChildFile ("take" + juce::String (k++) + ".wav").getFullPathName() });
    steps.addArray ({ "destroy a", "unload" });

    const auto r = runHost (root.path(), "Sibelius.app/Contents/MacOS/Sibelius", steps, 300000);
    ASSERT_TRUE (r.started);
    ASSERT_FALSE (r.timedOut) << r.output;
    ASSERT_EQ (r.exitCode, 0) << r.output;
    const auto log = readLog (home.home());
    const auto all = log.joinIntoString ("\n");
    ASSERT_TRUE ((bool) r.json["ok"]) << juce::JSON::toString (r.json["errors"]) << "\n" << all;

    const auto base = readWav (takes.getChildFile ("unmuted/a.wav"));
    ASSERT_NE (base, nullptr);
    const auto awaited = stepsNamed (r.json, "await_output");
    ASSERT_EQ (awaited.size(), 1 + std::size (states));

    float previous = 1.0f;
    k = 0;
    for (const auto& s : states)
    {
        SCOPED_TRACE (juce::String ("mute_state ") + (*s.muteState ? s.muteState : "(none)"));
        const auto take = readWav (takes.getChildFile ("take" + juce::String (k) + ".wav"));
        ASSERT_NE (take, nullptr);
        const auto c = measureGainChange (*take, *base, blockSize);
        ASSERT_GE (c.start, 0) << "no change in the take";
        EXPECT_NEAR (c.before, previous, 0.01f);
        EXPECT_NEAR (c.after, s.gain, 0.01f);
        // The audio thread takes a new gain at the start of a block.
        EXPECT_LT (c.start % blockSize, 48) << "change began at sample " << c.start;
        const double rampMs = (c.end - c.start) * 1000.0 / rate;
        EXPECT_LE (rampMs, 15.5);
        std::cout << "[mute] " << (*s.muteState ? s.muteState : "(none)") << ": gain " << c.before << " -> " << c.after
                  << ", begins " << c.start % blockSize << " samples into block " << c.start / blockSize
                  << ", at the new gain " << rampMs << " ms later; waited "
                  << (double) awaited[k + 1]["waited_ms"] << " ms" << std::endl;
        previous = s.gain;
        ++k;
    }

    const auto gainLines = [&] (const juce::String& g)
    {
        return (int) std::count_if (log.begin(), log.end(), [&] (const juce::String& l) { return l.endsWith ("[MuteWatcher] gain=" + g); });
    };
    EXPECT_EQ (2, gainLines ("0.3162")) << all;
    EXPECT_EQ (1, gainLines ("0")) << all;
    EXPECT_EQ (2, gainLines ("1")) << all;
}

namespace
{
juce::String staveJson (int id, const juce::String& name, int pitch)
{
    return "{\"track_id\": \"sibelius:" + juce::String (id) + "\", \"track_name\": \"" + name
           + "\", \"notes\": [{\"start_time\": 0.0, \"end_time\": 20.0, \"pitch\": " + juce::String (pitch)
           + ", \"lyric\": \"la\"}], \"events\": []}";
}

// Which of the given MIDI pitches sounds loudest in the recording: the magnitude of each
// fundamental over the whole take, through a Hann window.
int loudestPitch (const juce::File& wavFile, std::initializer_list<int> pitches)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (wavFile.createInputStream().release(), true));
    if (reader == nullptr || reader->lengthInSamples < 4096)
        return -1;
    juce::AudioBuffer<float> take ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&take, 0, take.getNumSamples(), 0, true, true);

    int best = -1;
    double bestLevel = 0.0;
    const int n = take.getNumSamples();
    for (const int pitch : pitches)
    {
        const double w = juce::MathConstants<double>::twoPi * 440.0 * std::pow (2.0, (pitch - 69) / 12.0) / reader->sampleRate;
        double re = 0.0, im = 0.0;
        for (int i = 0; i < n; ++i)
        {
            const double window = 0.5 - 0.5 * std::cos (juce::MathConstants<double>::twoPi * i / (n - 1));
            re += window * take.getSample (0, i) * std::cos (w * i);
            im += window * take.getSample (0, i) * std::sin (w * i);
        }
        const double level = std::hypot (re, im);
        std::cout << "[switch] " << wavFile.getParentDirectory().getFileName() << ": pitch " << pitch << " level " << level << std::endl;
        if (level > bestLevel)
        {
            bestLevel = level;
            best = pitch;
        }
    }
    return best;
}
} // namespace

// A Sibelius score switch to a score whose staves share their names with the old one's but not
// their ids: the instance bound by id 1 sings score A's id-1 stave (Soprano), then score B's
// (Alto, not B's Soprano), and the server renders nothing else for it. Each stave has its own
// pitch, so the recording tells which one sounds.
TEST (HostBinding, SibeliusScoreSwitchSingsTheStaveTheIdNamesInTheNewScore)
{
    TempHome home;
    TempDir root;
    TempDir data;
    ASSERT_TRUE (writeHouseSopranoVoice (data));
    const auto requests = root.path().getChildFile ("requests.log");
    const auto server = startOnProductionPort ({ "--data", data.path().getFullPathName(), "--request-log", requests.getFullPathName() });
    ASSERT_NE (server, nullptr);

    const auto score = [&] (const char* guid) { return home.file ("Scores/PlaybackData").getChildFile (guid); };
    struct Stave { const char* score; const char* name; int id, pitch; };
    for (const auto& s : { Stave { "score-a", "Soprano", 1, 72 }, Stave { "score-a", "Alto", 2, 55 },
                           Stave { "score-b", "Alto", 1, 57 }, Stave { "score-b", "Soprano", 2, 77 } })
    {
        ASSERT_TRUE (score (s.score).createDirectory());
        ASSERT_TRUE (score (s.score).getChildFile (juce::String (s.name) + ".json").replaceWithText (staveJson (s.id, s.name, s.pitch)));
    }
    const auto sidecar = sidecarIn (home);
    ASSERT_TRUE (sidecar.getParentDirectory().createDirectory());
    ASSERT_TRUE (sidecar.replaceWithText (sidecarNaming (score ("score-a"))));
    // The host's steps split their words at blanks: the sidecar's folder is reached through a
    // link whose path has none.
    const auto sidecarFolder = root.path().getChildFile ("sibelius-config");
    ASSERT_TRUE (sidecar.getParentDirectory().createSymbolicLink (sidecarFolder, true));

    const auto takes = root.path().getChildFile ("takes");
    ASSERT_TRUE (takes.getChildFile ("a").createDirectory() && takes.getChildFile ("b").createDirectory());
    // One second into the twenty-second notes, in samples, reported as microseconds.
    const juce::String atOneSecond = "transport playing=1 pos=48000 ppq=2 tempo=120 context=1 time_scale=1000000";

    juce::StringArray steps { "create a", "process 2" };
    steps.addArray (bindAndChooseVoice (0, 1));
    steps.addArray ({ atOneSecond, "await_output above 0.01 90000 hold pump_ms=50", atOneSecond,
                      "play 1 record=" + takes.getChildFile ("a").getFullPathName(),
                      "write_file " + sidecarFolder.getChildFile (sidecar.getFileName()).getFullPathName() + " "
                          + sidecarNaming (score ("score-b")),
                      "await_file " + requests.getFullPathName() + " /convert 60000 count=2",
                      atOneSecond, "await_output above 0.01 90000 hold pump_ms=50", atOneSecond,
                      "play 1 record=" + takes.getChildFile ("b").getFullPathName(),
                      "wait 3000", "destroy a", "unload" });

    const auto r = runHost (root.path(), "Sibelius.app/Contents/MacOS/Sibelius", steps, 300000);
    ASSERT_TRUE (r.started);
    ASSERT_FALSE (r.timedOut) << r.output;
    ASSERT_EQ (r.exitCode, 0) << r.output;
    const auto log = readLog (home.home());
    const auto all = log.joinIntoString ("\n");
    ASSERT_TRUE ((bool) r.json["ok"]) << juce::JSON::toString (r.json["errors"]) << "\n" << all;

    EXPECT_EQ (72, loudestPitch (takes.getChildFile ("a/a.wav"), { 55, 57, 72, 77 })) << "not score A's id-1 stave";
    EXPECT_EQ (57, loudestPitch (takes.getChildFile ("b/a.wav"), { 55, 57, 72, 77 })) << "not score B's id-1 stave";

    // Two renders in all: A's Soprano, then B's Alto.
    const auto counts = renderCounts (*server);
    EXPECT_EQ (2, (int) counts["convert_count"]) << juce::JSON::toString (counts);
    const auto lastBody = juce::JSON::parse (counts["last_convert_body"].toString());
    EXPECT_EQ (57, (int) lastBody["notes"][0]["pitch"]);
    EXPECT_EQ (1, countLines (log, "[FlickerGuard] Score switch confirmed after 6000 ms: '" + score ("score-b").getFullPathName() + "'")) << all;
    EXPECT_EQ (1, countLines (log, "[Handshake] Matched track: 'Alto' nameChanged=yes")) << all;
    EXPECT_EQ (1, countLines (log, "[AutoRender] Render started for track='Alto'")) << all;
    EXPECT_EQ (1, countLines (log, "[AutoRender] Render started for track='Soprano'")) << all;
}
