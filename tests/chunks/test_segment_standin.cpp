// The segment request and the playback slot fill against the running stand-in render server:
// its chunking of score content, its synthesised WAV files and its fault modes.
#include "render/APICommunication.h"
#include "render/Chunk.h"
#include "render/ChunkPlaybackSet.h"
#include "render/RenderScheduler.h"
#include "render/SegmentRequest.h"
#include "tests/chunks/SegmentTestSupport.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"
#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace sorvel::test;

namespace
{
// Two phrases: C4 then E4 (slurred), a rest, then G4.
juce::String scoreContent (double shift = 0.0, const juce::String& language = "en")
{
    // Each note gets `shift` added to both its start and end, so a shifted score keeps the same
    // content and only moves in time. Phones are copied into a var array, and every note carries
    // the same language.
    auto note = [&] (double start, double end, int pitch, const char* lyric, const char* type, juce::StringArray phones)
    {
        auto* n = new juce::DynamicObject();
        n->setProperty ("start_time", start + shift);
        n->setProperty ("end_time", end + shift);
        n->setProperty ("pitch", pitch);
        n->setProperty ("lyric", lyric);
        n->setProperty ("syllabic", "single");
        n->setProperty ("type", type);
        juce::Array<juce::var> ph;
        for (auto& p : phones)
            ph.add (p);
        n->setProperty ("phone", ph);
        n->setProperty ("language", language);
        return juce::var (n);
    };
    // C4 sings "la" from 0 to 0.5 s. A lyric-less "slur" note at E4 continues it to 1.0 s. After a
    // one-second gap, G4 sings "mi" from 2.0 to 2.5 s, so the tests expect two chunks.
    juce::Array<juce::var> notes { note (0.0, 0.5, 60, "la", "general", { "l", "a" }),
                                   note (0.5, 1.0, 64, "", "slur", {}),
                                   note (2.0, 2.5, 67, "mi", "general", { "m", "i" }) };
    auto* doc = new juce::DynamicObject();
    doc->setProperty ("notes", notes);
    doc->setProperty ("version", "1.1");
    return juce::JSON::toString (juce::var (doc));
}

// Fixed speaker, client and quality settings. Tests append voice_count or language to it, and
// ConversionCutsPhrasesAndChorusLayers checks that these settings come back inside each chunk's
// segment JSON.
const juce::String kConvertQuery = "/convert?speaker_id=sv-alto-maren&client=Dorico&acoustic_steps=20&pitch_steps=20&expressiveness=0.7500";

// Any body that does not parse to a JSON array gives an empty list rather than a failure. This
// covers error text, malformed JSON and an empty array alike, so callers that care pass `status`
// and check it separately.
juce::Array<Chunk> convert (int port, const juce::String& query, const juce::String& content, int* status = nullptr)
{
    const auto reply = httpRequest (port, "POST", query.toStdString(), content.toStdString());
    if (status != nullptr)
        *status = reply.status;
    juce::Array<Chunk> chunks;
    const auto parsed = juce::JSON::parse (juce::String (reply.body));
    if (auto* arr = parsed.getArray())
        for (const auto& e : *arr)
            chunks.add (Chunk::fromJson (e));
    return chunks;
}

// Period of the strongest autocorrelation peak between 60 and 1000 Hz, as a frequency.
double estimatePitch (const float* x, int n, double rate)
{
    // At 44100 Hz, minLag = 44 (about 1002 Hz) and maxLag = 735 (60 Hz); at 48000 Hz they are 48
    // and 800. The `n / 2` bound in the loop leaves these untouched for the 4096-sample windows
    // used here.
    const int minLag = (int) (rate / 1000.0), maxLag = (int) (rate / 60.0);
    int best = 0;
    double bestValue = 0.0;
    // The sums are not normalised. The lag with the largest one wins: C4 at 44100 Hz has a period
    // of about 168.6 samples, so lag 168 or 169 gives 262.5 or 260.9 Hz, both within the caller's
    // 3 % tolerance.
    for (int lag = minLag; lag <= maxLag && lag < n / 2; ++lag)
    {
        double acc = 0.0;
        for (int i = 0; i + lag < n; ++i)
            acc += (double) x[i] * x[i + lag];
        if (acc > bestValue)
        {
            bestValue = acc;
            best = lag;
        }
    }
    // Returns 0 when no lag gave a positive sum, as in a silent window.
    return best > 0 ? rate / best : 0.0;
}

// createReaderFor gives null for a missing or unreadable file, and callers assert non-null before
// use. The returned reader is owned by the caller.
std::unique_ptr<juce::AudioFormatReader> openAudio (const juce::File& f)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    return std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (f));
}
} // namespace

class StandInRender : public ::testing::Test
{
protected:
    // Passes 0 for both the port and the timeout overrides, which startServer and FaultModes set,
    // so no later test inherits them.
    void TearDown() override
    {
        sorvel::setRenderServerPortForTesting (0);
        sorvel::setSegmentRequestTimeoutForTesting (0);
    }

    // Appends `--output` pointing into the fixture's temp folder to the caller's flags. Assigning
    // `server` destroys any previous instance first, and the port override is set only after a
    // successful start.
    bool startServer (juce::StringArray extra = {})
    {
        extra.addArray ({ "--output", output.path().getFullPathName() });
        server = std::make_unique<StandInServer> (extra);
        if (! server->start())
            return false;
        sorvel::setRenderServerPortForTesting (server->port());
        return true;
    }

    // True only on HTTP 200. The last step of FaultModes relies on an unknown fault name giving
    // some other status.
    bool setFault (const std::string& query)
    {
        return httpRequest (server->port(), "POST", "/standin/render?" + query).status == 200;
    }

    // Members are destroyed in reverse order, so `api` and the server go before the logger and the
    // temp folder holding the rendered files.
    TempDir output;
    CapturingLogger log;
    std::unique_ptr<StandInServer> server;
    // Client name matches the `client` parameter in kConvertQuery.
    APICommunication api { "Dorico" };
};

TEST_F (StandInRender, RenderedWavFollowsTheNotesWithTheRightPst)
{
    struct Case { const char* channels; const char* rate; int numChannels; double sampleRate; };
    // Each case starts a fresh server, once mono at 44100 Hz and once stereo at 48000 Hz.
    for (const auto& k : { Case { "1", "44100", 1, 44100.0 }, Case { "2", "48000", 2, 48000.0 } })
    {
        SCOPED_TRACE (k.rate);
        ASSERT_TRUE (startServer ({ "--channels", k.channels, "--sample-rate", k.rate }));

        const auto chunks = convert (server->port(), kConvertQuery, scoreContent());
        ASSERT_EQ (chunks.size(), 2);
        const auto& first = chunks.getReference (0);
        EXPECT_DOUBLE_EQ (first.offset, 0.0);
        EXPECT_DOUBLE_EQ (first.end, 1.0);
        EXPECT_DOUBLE_EQ (first.pst, -0.1);

        // The expected log line shows the reply's pst taking effect: timelineStart = offset +
        // effectivePst = 0 + (-0.1) = -0.1 s.
        const auto r = api.renderSegment (first, {});
        ASSERT_EQ (r.httpStatus, 200);
        EXPECT_TRUE (r.hasPst);
        EXPECT_DOUBLE_EQ (r.pst, -0.1);
        EXPECT_TRUE (r.audioFile.isAChildOf (output.path())) << r.audioFile.getFullPathName();
        EXPECT_EQ (log.lastLine(), "[RenderSegment] pst: offset=0.0000s requestPst=-0.1000s jsonPst=-0.1000s "
                                   "effectivePst=-0.1000s timelineStart=-0.1000s");

        auto reader = openAudio (r.audioFile);
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->sampleRate, k.sampleRate);
        EXPECT_EQ ((int) reader->numChannels, k.numChannels);
        // 0.1 s lead, the two notes, 0.1 s tail.
        EXPECT_NEAR ((double) reader->lengthInSamples / k.sampleRate, 1.2, 0.01);

        // Reads every channel, so the stereo case can compare both.
        juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
        ASSERT_TRUE (reader->read (&audio, 0, audio.getNumSamples(), 0, true, true));
        const int rate = (int) k.sampleRate;

        // The first rate/20 samples are 50 ms, well inside the 0.1 s lead.
        EXPECT_LT (audio.getMagnitude (0, 0, rate / 20), 1.0e-4f) << "the lead is silent";
        // C4 over 0.1 .. 0.6 s and E4 over 0.6 .. 1.1 s of the file.
        const double c4 = estimatePitch (audio.getReadPointer (0, (int) (0.25 * rate)), 4096, k.sampleRate);
        // Each 4096-sample window is about 93 ms at 44100 Hz and 85 ms at 48000 Hz. Starting at
        // 0.25 s and 0.75 s, each stays inside its note.
        const double e4 = estimatePitch (audio.getReadPointer (0, (int) (0.75 * rate)), 4096, k.sampleRate);
        // Three percent is about ±7.8 Hz for C4 and ±9.9 Hz for E4, well apart from each other.
        EXPECT_NEAR (c4, 261.63, 261.63 * 0.03);
        EXPECT_NEAR (e4, 329.63, 329.63 * 0.03);
        // rate/5 samples from 0.2 s covers 0.2 to 0.4 s, inside the C4 note.
        EXPECT_GT (audio.getRMSLevel (0, (int) (0.2 * rate), rate / 5), 0.02f);
        if (k.numChannels == 2)
        {
            // Exact equality: the stereo file carries the same signal on both channels.
            EXPECT_EQ (audio.getRMSLevel (0, 0, audio.getNumSamples()), audio.getRMSLevel (1, 0, audio.getNumSamples()));
        }

        // The same chunk renders to the same file with the same bytes.
        juce::MemoryBlock before;
        ASSERT_TRUE (r.audioFile.loadFileAsData (before));
        // A repeat request for the same chunk must reuse the path and produce identical bytes.
        const auto again = api.renderSegment (first, {});
        EXPECT_EQ (again.audioFile, r.audioFile);
        juce::MemoryBlock after;
        ASSERT_TRUE (again.audioFile.loadFileAsData (after));
        EXPECT_TRUE (before == after);

        // Stops this server before the next case's startServer starts another.
        server.reset();
    }
}

// The first requests of a session come at once from several instances, into an output folder
// that does not exist yet: every one of them is rendered.
TEST_F (StandInRender, RequestsServedAtOnceIntoANewFolderAllSucceed)
{
    // Ten rounds repeat the race. Each round points a new server at "roundN/waveforms", which does
    // not exist yet, while eight requests arrive together.
    constexpr int rounds = 10, atOnce = 8;
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE (round);
        const auto folder = output.path().getChildFile ("round" + juce::String (round)).getChildFile ("waveforms");
        // Built directly rather than through startServer so its output can be the not-yet-created
        // folder.
        server = std::make_unique<StandInServer> (juce::StringArray { "--output", folder.getFullPathName() });
        ASSERT_TRUE (server->start());
        sorvel::setRenderServerPortForTesting (server->port());
        const auto chunks = convert (server->port(), kConvertQuery, scoreContent());
        ASSERT_EQ (chunks.size(), 2);

        std::atomic<int> rendered { 0 };
        std::vector<std::thread> threads;
        for (int i = 0; i < atOnce; ++i)
            threads.emplace_back ([&, i] {
                APICommunication client { "Dorico" };
                if (client.renderSegment (chunks[i % 2], {}).audioFile.existsAsFile())
                    ++rendered;
            });
        for (auto& t : threads)
            t.join();
        // Prints the server's own output when any render returned no file.
        EXPECT_EQ (atOnce, rendered.load()) << server->output();
    }
}

TEST_F (StandInRender, MonoFileFillsBothChannelsOfItsSlot)
{
    ASSERT_TRUE (startServer());
    const auto chunks = convert (server->port(), kConvertQuery, scoreContent());
    ASSERT_EQ (chunks.size(), 2);
    // The second phrase, whose G4 starts at 2.0 s in the score.
    const auto r = api.renderSegment (chunks[1], {});
    ASSERT_NE (r.audioFile, juce::File());

    auto reader = openAudio (r.audioFile);
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (reader->numChannels, 1u);
    // Reads only the left channel into a one-channel buffer.
    juce::AudioBuffer<float> decoded (1, (int) reader->lengthInSamples);
    ASSERT_TRUE (reader->read (&decoded, 0, decoded.getNumSamples(), 0, true, false));

    ChunkPlaybackSet set ((size_t) chunks.size(), 1, 1.0f);
    // Prefers the pst the server returned and falls back to the chunk's own. The test expects
    // offset + pst to give a timeline start of 1.9 s.
    const double effectivePst = r.hasPst ? r.pst : chunks[1].pst;
    ASSERT_TRUE (sorvel::fillPlaybackSlot (set, 1, chunks[1].offset + effectivePst, decoded, reader->sampleRate));

    const auto& slot = set.slots[1];
    ASSERT_TRUE (slot.isReady());
    EXPECT_DOUBLE_EQ (slot.timelineStart, 1.9);
    EXPECT_EQ (slot.sampleRate, 44100.0);
    // The slot has two channels though the file is mono. The loop checks that each channel holds
    // exactly the decoded sample, so mono is copied to both, not scaled.
    ASSERT_EQ (slot.audio.getNumChannels(), 2);
    ASSERT_EQ (slot.audio.getNumSamples(), decoded.getNumSamples());
    // Without real signal, the equality loop below would also pass on a silent file.
    EXPECT_GT (decoded.getRMSLevel (0, 0, decoded.getNumSamples()), 0.01f);
    for (int i = 0; i < decoded.getNumSamples(); ++i)
    {
        ASSERT_EQ (slot.audio.getSample (0, i), decoded.getSample (0, i)) << i;
        ASSERT_EQ (slot.audio.getSample (1, i), decoded.getSample (0, i)) << i;
    }
}

// Each sample form the server writes decodes, through the scheduler's own reader, to exactly
// the samples JUCE's WAV reader gives.
TEST_F (StandInRender, EverySampleFormatDecodesToTheSamplesJuceReads)
{
    struct Case { const char* format; unsigned int bits; bool isFloat; };
    // Three integer widths and 32-bit float. The reader's bitsPerSample and float flag confirm the
    // server wrote each form.
    for (const auto& k : { Case { "16", 16, false }, Case { "24", 24, false }, Case { "32", 32, false }, Case { "float", 32, true } })
    {
        SCOPED_TRACE (k.format);
        ASSERT_TRUE (startServer ({ "--channels", "2", "--sample-rate", "48000", "--sample-format", k.format }));
        const auto chunks = convert (server->port(), kConvertQuery, scoreContent());
        ASSERT_EQ (chunks.size(), 2);
        const auto r = api.renderSegment (chunks[0], {});
        ASSERT_EQ (r.httpStatus, 200);

        auto reader = openAudio (r.audioFile);
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->bitsPerSample, k.bits);
        EXPECT_EQ (reader->usesFloatingPointData, k.isFloat);
        juce::AudioBuffer<float> expected ((int) reader->numChannels, (int) reader->lengthInSamples);
        ASSERT_TRUE (reader->read (&expected, 0, expected.getNumSamples(), 0, true, true));

        // This manager has no formats registered. The test still requires decoding to succeed with
        // `noReader` cleared.
        juce::AudioFormatManager unused;
        juce::AudioBuffer<float> decoded;
        double rate = 0.0;
        // Starts true so the EXPECT_FALSE below shows the call itself wrote false.
        bool noReader = true;
        ASSERT_TRUE (RenderScheduler::decodeRenderedFile (unused, r.audioFile, decoded, rate, noReader));
        EXPECT_FALSE (noReader);
        EXPECT_EQ (rate, 48000.0);
        ASSERT_EQ (decoded.getNumChannels(), 2);
        ASSERT_EQ (decoded.getNumSamples(), expected.getNumSamples());
        EXPECT_GT (expected.getRMSLevel (0, 0, expected.getNumSamples()), 0.01f);
        // Sample-exact equality on both channels for every format.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < decoded.getNumSamples(); ++i)
                ASSERT_EQ (decoded.getSample (ch, i), expected.getSample (ch, i)) << ch << " " << i;
        server.reset();
    }
}

TEST_F (StandInRender, ConversionCutsPhrasesAndChorusLayers)
{
    ASSERT_TRUE (startServer());
    const int port = server->port();

    const auto solo = convert (port, kConvertQuery + "&voice_count=0", scoreContent());
    // voice_count=0 gives one chunk per phrase.
    ASSERT_EQ (solo.size(), 2);

    const auto chorus = convert (port, kConvertQuery + "&voice_count=2", scoreContent());
    // Two extra voices give 3 layers × 2 phrases = 6 chunks, layer by layer. For example, i = 3 is
    // the second phrase of renderIdx 1, with voiceLevel 2.
    ASSERT_EQ (chorus.size(), 6);
    juce::StringArray hashes;
    for (int i = 0; i < chorus.size(); ++i)
    {
        const auto& c = chorus.getReference (i);
        EXPECT_EQ (c.renderIdx, i / 2);
        EXPECT_EQ (c.voiceLevel, i / 2 + 1);
        EXPECT_EQ (c.hash.length(), 32);
        hashes.addIfNotAlreadyThere (c.hash);
        if (c.renderIdx > 0)
        {
            // Layers above the first must be quieter than full volume.
            EXPECT_LT (c.volume, 1.0f);
        }
    }
    EXPECT_EQ (hashes.size(), 6) << "every layer and phrase sings something else";
    // Layer 0 of the chorus hashes the same as the solo chunks, so it is the same content.
    EXPECT_EQ (chorus[0].hash, solo[0].hash);
    EXPECT_EQ (chorus[1].hash, solo[1].hash);
    // Chunks 2 and 4 are the first phrase of layers 1 and 2, which must sit at different pans.
    EXPECT_NE (chorus[2].pan, chorus[4].pan);

    // The same score one second later: same content, so the same hashes.
    const auto shifted = convert (port, kConvertQuery, scoreContent (1.0));
    ASSERT_EQ (shifted.size(), 2);
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ (shifted[i].hash, solo[i].hash);
        // Offsets move by exactly the one-second shift.
        EXPECT_DOUBLE_EQ (shifted[i].offset, solo[i].offset + 1.0);
    }

    // The query's language wins over the notes'; quality settings are honoured.
    const auto japanese = convert (port, kConvertQuery + "&language=ja", scoreContent (0.0, "en"));
    ASSERT_EQ (japanese.size(), 2);
    EXPECT_EQ (japanese[0].json["segment"]["language"].toString(), "ja");
    // The language changes the hash as well as the segment JSON.
    EXPECT_NE (japanese[0].hash, solo[0].hash);
    const auto spanish = convert (port, kConvertQuery, scoreContent (0.0, "es"));
    EXPECT_EQ (spanish[0].json["segment"]["language"].toString(), "es");

    // Changed acoustic_steps and expressiveness come back in the segment JSON as their query
    // strings.
    const auto other = convert (port, "/convert?speaker_id=sv-alto-maren&client=Dorico&acoustic_steps=10&pitch_steps=20&expressiveness=0.5000",
                                scoreContent());
    ASSERT_EQ (other.size(), 2);
    EXPECT_EQ (other[0].json["segment"]["acoustic_steps"].toString(), "10");
    EXPECT_EQ (other[0].json["segment"]["expressiveness"].toString(), "0.5000");

    struct Bad { const char* query; const char* body; int status; };
    // Each case has one fault: missing speaker_id, negative or non-numeric voice_count,
    // out-of-range expressiveness, a language with an encoded space, or a body that is an array,
    // lacks notes or is not JSON. A null body sends a valid score, so only the query is at fault.
    const Bad bad[] = {
        { "/convert?voice_count=0", nullptr, 400 },
        { "/convert?speaker_id=a&voice_count=-1", nullptr, 400 },
        { "/convert?speaker_id=a&voice_count=x", nullptr, 400 },
        { "/convert?speaker_id=a&expressiveness=1e9", nullptr, 400 },
        { "/convert?speaker_id=a&language=en%20us", nullptr, 400 },
        { "/convert?speaker_id=a", "[1, 2]", 400 },
        { "/convert?speaker_id=a", "{\"version\": \"1.1\"}", 400 },
        { "/convert?speaker_id=a", "not json", 400 },
    };
    for (const auto& b : bad)
    {
        int status = 0;
        const auto chunks = convert (port, b.query, b.body != nullptr ? juce::String (b.body) : scoreContent(), &status);
        EXPECT_EQ (status, b.status) << b.query << " " << (b.body ? b.body : "");
        EXPECT_TRUE (chunks.isEmpty());
    }

    int status = 0;
    // An empty note list is valid: status 200 and no chunks.
    EXPECT_TRUE (convert (port, kConvertQuery, "{\"notes\": []}", &status).isEmpty());
    EXPECT_EQ (status, 200);
}

TEST_F (StandInRender, FaultModes)
{
    // Sets the delay that the "slow" fault adds.
    ASSERT_TRUE (startServer ({ "--slow-ms", "300" }));
    const auto chunks = convert (server->port(), kConvertQuery, scoreContent());
    ASSERT_EQ (chunks.size(), 2);
    // The shortened request timeout is what makes the "hung" case end in a failed connection
    // instead of waiting.
    sorvel::setSegmentRequestTimeoutForTesting (1000);

    // Status 0 means no HTTP status was received. `file` says whether renderSegment returned an
    // audio file.
    struct Case { const char* fault; int status; bool file; juce::String lastLinePrefix; };
    const Case cases[] = {
        { "none", 200, true, "[RenderSegment] pst: " },
        { "slow", 200, true, "[RenderSegment] pst: " },
        { "http500", 500, false, "[RenderSegment] HTTP status=500" },
        { "malformed-json", 200, false, "[RenderSegment] Unexpected response: {\"uri\": " },
        { "missing-file", 200, false, "[RenderSegment] Unexpected response: {" },
        { "early-close", 0, false, "[RenderSegment] Failed to connect" },
        { "hung", 0, false, "[RenderSegment] Failed to connect" },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.fault);
        // Each case sets its fault and makes one render request.
        ASSERT_TRUE (setFault (std::string ("segment_fault=") + k.fault));
        const auto r = api.renderSegment (chunks[0], {});
        EXPECT_EQ (r.httpStatus, k.status);
        EXPECT_EQ (r.audioFile != juce::File(), k.file);
        EXPECT_TRUE (log.lastLine().startsWith (k.lastLinePrefix)) << log.lastLine();
    }
    // Clears the segment fault so the conversion checks below run without it.
    ASSERT_TRUE (setFault ("reset=1"));

    // The conversion has the same faults; one request can ask for one by header.
    ASSERT_TRUE (setFault ("convert_fault=http500"));
    int status = 0;
    EXPECT_TRUE (convert (server->port(), kConvertQuery, scoreContent(), &status).isEmpty());
    EXPECT_EQ (status, 500);
    ASSERT_TRUE (setFault ("reset=1"));

    // A header fault applies only to its own request: the next request without the header gets the
    // normal two-chunk array.
    const auto viaHeader = socketRequest ("POST", kConvertQuery, "X-Standin-Fault: malformed-json", scoreContent(), 5000);
    EXPECT_EQ (viaHeader.status, 200);
    // Void means the body did not parse as JSON.
    EXPECT_TRUE (juce::JSON::parse (viaHeader.body).isVoid());
    const auto normal = socketRequest ("POST", kConvertQuery, {}, scoreContent(), 5000);
    EXPECT_EQ (normal.status, 200);
    EXPECT_EQ (juce::JSON::parse (normal.body).size(), 2);

    // An unknown fault name is rejected with a status other than 200.
    EXPECT_FALSE (setFault ("segment_fault=bogus"));
}
