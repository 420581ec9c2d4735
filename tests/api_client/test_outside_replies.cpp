// Replies and rendered files whose bytes are malformed, too deep or larger than they claim:
// each is refused with its log line, through real sockets and real files.
#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include "render/APICommunication.h"
#include "render/Chunk.h"
#include "render/LocalServerCoordinator.h"
#include "render/RenderScheduler.h"
#include "render/SegmentRequest.h"
#include "tests/chunks/SegmentTestSupport.h"
#include "tests/scheduler/SchedulerTestSupport.h"
#include "tests/support/RawTcpServer.h"
#include "tests/support/TempHome.h"

using namespace sorvel::test;

namespace
{
// An overlong UTF-8 sequence followed by plain letters, shared by the cases that must be refused
// as invalid UTF-8.
const std::string kOverlong = std::string ("\xc0\x80") + "abcdefghijklmnop";

// Resets the port override after each test so that later tests use the default endpoint again.
struct PortFixture : ::testing::Test
{
    void TearDown() override { sorvel::setRenderServerPortForTesting (0); }
};

} // namespace

using SegmentReply = PortFixture;

// Each bad body is served with status 200 over a real socket. renderSegment must report the status
// but no audio file, and log one "Unexpected response" line giving the reason: invalid UTF-8,
// nesting the parser refuses (logged with the start of the body), or a body above 1 MiB.
TEST_F (SegmentReply, MalformedRepliesTakeTheUnexpectedResponsePath)
{
    struct Case { const char* name; std::string body; const char* logged; };
    const Case cases[] = {
        { "overlong sequence", "{\"uri\": \"" + kOverlong + "\"}", "[RenderSegment] Unexpected response: not valid UTF-8" },
        { "nested 50000 deep", std::string (50000, '['), "[RenderSegment] Unexpected response: [[[[" },
        { "larger than 1 MiB", "{\"uri\": \"" + std::string (1100000, 'a') + "\"}",
          "[RenderSegment] Unexpected response: larger than 1048576 bytes" },
    };

    // A minimal chunk is enough, because the scripted server only needs a JSON POST before it
    // answers.
    const auto chunk = Chunk::fromJson (juce::JSON::parse (R"({"render_idx": 0, "segment": {"offset": 1, "note_dur": "0.5", "ph_seq": "SP a SP"},
        "speaker": {"speaker_id": "s", "volume": 1, "pan": 0}})"));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto reply = httpReply (200, c.body);
        // Replies only after reading a whole JSON POST, so the reply always follows the client's
        // request.
        RawTcpServer server ([&] (RawTcpServer::Connection& conn) {
            if (readJsonPost (conn))
                conn.send (reply);
        });
        sorvel::setRenderServerPortForTesting (server.port());
        CapturingLogger log;
        const auto result = APICommunication ("test").renderSegment (chunk, {});
        EXPECT_EQ (result.httpStatus, 200);
        EXPECT_EQ (result.audioFile, juce::File());
        EXPECT_TRUE (log.anyContains (c.logged)) << juce::StringArray (log.lines().data(), (int) log.lines().size()).joinIntoString ("\n");
    }
}

using ChunkListReply = PortFixture;

// The scheduler's /convert call receives a malformed chunk list and must treat it as no chunks. It
// logs the scheduler line and the Convert reason exactly once each.
TEST_F (ChunkListReply, MalformedListsGiveNoChunks)
{
    struct Case { const char* name; std::string body; const char* logged; };
    const Case cases[] = {
        { "overlong sequence", "[{\"render_idx\": \"" + kOverlong + "\"}]", "[Convert] Unexpected response: not valid UTF-8" },
        { "nested 65000 deep", std::string (65000, '['), "[Convert] Unexpected response: [[[[" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto reply = httpReply (200, c.body);
        RawTcpServer server ([&] (RawTcpServer::Connection& conn) {
            // Reads the posted body up to its first closing brace before replying.
            if (conn.readUntil ("}", 5000))
                conn.send (reply);
        });
        sorvel::setRenderServerPortForTesting (server.port());

        HookedLogger logger;
        APICommunication api ("test");
        // The scheduler publishes playback sets through these atomics; both start empty.
        std::atomic<ChunkPlaybackSet*> activeSet { nullptr }, inUseSet { nullptr };
        RecordingBridge bridge;
        {
            RenderScheduler scheduler (api, activeSet, inUseSet);
            scheduler.setProgressBridge (&bridge);
            RenderRequest job;
            job.content = evenlySpacedContent (1, 1.0);
            job.speakerId = "soprano";
            job.trackName = "Soprano";
            job.voiceName = "Aria";
            scheduler.cancel();
            scheduler.requestRebuild (job);
            // waitUntil polls for the log line, so the check does not depend on the timing of the
            // scheduler's thread.
            EXPECT_TRUE (waitUntil ([&] { return logger.count ("[Scheduler] /convert returned no chunks") == 1; }))
                << logger.lines().joinIntoString ("\n");
            EXPECT_EQ (logger.count (c.logged), 1) << logger.lines().joinIntoString ("\n");
            scheduler.stop();
        }
        // Takes back whatever set the scheduler last published and deletes it; when none was
        // published this deletes null, which does nothing.
        delete sorvel::exchangePlaybackSet (activeSet, nullptr);
    }
    // After all cases, the shared coordinator must count no render as still active.
    EXPECT_EQ (LocalServerCoordinator::get().activeRenders.load(), 0);
}

namespace
{
// A WAV header with one data chunk of claimedBytes followed by actualBytes of samples.
juce::MemoryBlock wavHeader (int channels, int bits, juce::uint32 claimedBytes, int actualBytes, int rate = 44100)
{
    juce::MemoryOutputStream m;
    // The RIFF size is 36 header bytes plus the data claim. A claim above 0x7fff0000 writes -1
    // instead, as for the 0xfffffff0 claim below.
    m.write ("RIFF", 4); m.writeInt (claimedBytes > 0x7fff0000u ? -1 : (int) (36 + claimedBytes)); m.write ("WAVE", 4);
    m.write ("fmt ", 4); m.writeInt (16); m.writeShort (1); m.writeShort ((short) channels); m.writeInt (rate);
    // Byte rate and block align follow from the format: stereo 16-bit at 44100 gives 176400 bytes
    // per second and 4-byte frames, so 400 data bytes are 100 frames.
    m.writeInt (rate * channels * bits / 8); m.writeShort ((short) (channels * bits / 8)); m.writeShort ((short) bits);
    // The data size written is the claim, which may differ from the bytes that follow it.
    m.write ("data", 4); m.writeInt ((int) claimedBytes);
    for (int i = 0; i < actualBytes; ++i)
        m.writeByte (0);
    return m.getMemoryBlock();
}
} // namespace

// decodeRenderedFile must reject a WAV whose header claims more than it can hold before sizing any
// buffer, log that the file is too long, and leave out as it was. noReader is set only when no
// reader opens the file.
TEST (RenderedFileDecode, HeaderClaimsAreCheckedBeforeAllocating)
{
    TempDir dir;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    // A valid AIFF file: the server writes WAV only, so no other reader is tried.
    {
        juce::AudioBuffer<float> samples (1, 100);
        samples.clear();
        auto stream = dir.file ("a.aiff").createOutputStream();
        ASSERT_NE (stream, nullptr);
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::AiffAudioFormat().createWriterFor (stream.get(), 44100.0, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        // Once created, the writer owns the stream, so the unique_ptr gives it up only after the
        // writer exists; the writer's destructor completes the file when the block ends.
        stream.release();
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (samples, 0, 100));
    }

    struct Case { const char* name; juce::MemoryBlock bytes; bool decodes; bool noReader; bool logsTooLong; };
    const Case cases[] = {
        // 45 bytes that once made the render thread allocate 8 GiB.
        { "4 GiB claim, stereo 16-bit", wavHeader (2, 16, 0xfffffff0u, 1), false, false, true },
        { "claim past the file", wavHeader (1, 16, 4000, 400), false, false, true },
        { "too many channels", wavHeader (64, 8, 64 * 10, 64 * 10), false, false, true },
        { "other chunk past the file", [] {
              auto b = wavHeader (2, 16, 400, 400);
              // Appends the header of a bext chunk whose size field reaches past the end of the
              // file.
              b.append ("bext\xf0\xff\xff\xff", 8);
              return b; }(), false, false, true },
        { "whole file", wavHeader (2, 16, 400, 400), true, false, false },
        { "not audio", juce::MemoryBlock ("just text", 9), false, true, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = dir.file ("case.wav");
        ASSERT_TRUE (file.replaceWithData (c.bytes.getData(), c.bytes.getSize()));
        CapturingLogger log;
        // One channel of 7 samples marks untouched output: a rejected file must leave it at 7
        // samples, while a decoded one resizes it.
        juce::AudioBuffer<float> out (1, 7);
        double rate = 0.0;
        bool noReader = false;
        EXPECT_EQ (c.decodes, RenderScheduler::decodeRenderedFile (formats, file, out, rate, noReader));
        EXPECT_EQ (c.noReader, noReader);
        EXPECT_EQ (c.logsTooLong, log.count ("[Scheduler] Audio file too long to decode: " + file.getFullPathName()) == 1);
        if (c.decodes)
        {
            EXPECT_EQ (out.getNumChannels(), 2);
            EXPECT_EQ (out.getNumSamples(), 100);
        }
        else
        {
            EXPECT_EQ (out.getNumSamples(), 7);
        }
    }

    juce::AudioBuffer<float> out;
    double rate = 0.0;
    bool noReader = false;
    // The valid AIFF file is not decoded, because only WAV is tried, and that counts as no reader.
    EXPECT_FALSE (RenderScheduler::decodeRenderedFile (formats, dir.file ("a.aiff"), out, rate, noReader));
    EXPECT_TRUE (noReader);
}

// Metadata chunks are never parsed: JUCE's WAV reader built text and XML from them unchecked
// and read past its buffers on these (heap-buffer-overflow under AddressSanitizer).
TEST (RenderedFileDecode, MetadataChunksAreNeverParsed)
{
    TempDir dir;
    juce::AudioFormatManager formats;
    // Builds one RIFF chunk: the four-character type, a little-endian size, the body, and a pad
    // byte when the body length is odd, as RIFF requires.
    const auto chunk = [] (const char* type, const std::string& body)
    {
        juce::MemoryOutputStream m;
        m.write (type, 4);
        m.writeInt ((int) body.size());
        m.write (body.data(), body.size());
        if (body.size() % 2 != 0)
            m.writeByte (0);
        return m.getMemoryBlock();
    };
    const auto withChunkBeforeData = [&] (const juce::MemoryBlock& extra)
    {
        // The 16-bit stereo file of 100 frames, the extra chunk between "fmt " and "data".
        auto b = wavHeader (2, 16, 400, 400);
        // The first 36 bytes are the RIFF, WAVE and fmt headers; the extra chunk goes in before
        // data, and the RIFF size is left as written.
        juce::MemoryBlock out (b.getData(), 36);
        out.append (extra.getData(), extra.getSize());
        out.append (static_cast<const char*> (b.getData()) + 36, b.getSize() - 36);
        return out;
    };

    // Holds only the RIFF header and one iXML chunk: 12 bytes, plus 8 for the chunk header, plus 6
    // of body, make 26, with no fmt or data chunk.
    juce::MemoryBlock iXmlOnly ("RIFF\x12\0\0\0WAVE", 12);
    iXmlOnly.append (chunk ("iXML", "<a>&#x").getData(), 14);
    ASSERT_EQ (26u, iXmlOnly.getSize());

    struct Case { const char* name; juce::MemoryBlock bytes; bool decodes; };
    const Case cases[] = {
        { "26-byte file: a cut-off character reference in iXML", iXmlOnly, false },
        { "stray UTF-8 lead byte in iXML", withChunkBeforeData (chunk ("iXML", "<BWFXML>\xc3")), true },
        { "stray UTF-8 lead byte in LIST/INFO", withChunkBeforeData (chunk ("LIST", std::string ("INFOINAM\x01\0\0\0\xe2", 13))), true },
        { "bext of a few bytes", withChunkBeforeData (chunk ("bext", "\xf0")), true },
        { "cue with a forged count", withChunkBeforeData (chunk ("cue ", "\xff\xff\xff\x7f")), true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = dir.file ("case.wav");
        ASSERT_TRUE (file.replaceWithData (c.bytes.getData(), c.bytes.getSize()));
        juce::AudioBuffer<float> out;
        double rate = 0.0;
        bool noReader = false;
        // Every file with intact fmt and data chunks must decode despite its bad metadata chunk,
        // to 2 channels, 100 frames and 44100 Hz. The iXML-only file fails, and it fails as no
        // reader.
        EXPECT_EQ (c.decodes, RenderScheduler::decodeRenderedFile (formats, file, out, rate, noReader));
        EXPECT_EQ (! c.decodes, noReader);
        if (c.decodes)
        {
            EXPECT_EQ (out.getNumChannels(), 2);
            EXPECT_EQ (out.getNumSamples(), 100);
            EXPECT_EQ (rate, 44100.0);
        }
    }
}
