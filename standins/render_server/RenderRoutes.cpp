// "/convert" and "/render/segment" of the stand-in, with the fault modes tests switch on.
#include "routes.h"
#include "ScoreChunking.h"
#include "SegmentSynth.h"
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_cryptography/juce_cryptography.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

namespace sorvel::standin
{
namespace
{
// How a render route misbehaves: by option (--convert-fault, --segment-fault), by the
// control route, or for one request by the "X-Standin-Fault" header.
const char* const kFaults[] = { "none", "slow", "hung", "http500", "early-close", "malformed-json", "missing-file",
                                "not-audio-file", "empty-audio-file" };

// Fault names per route and the delay that the slow fault adds. RenderState keeps an initial copy
// for reset and a current copy that the control route edits.
struct RenderBehaviour
{
    std::string convertFault = "none", segmentFault = "none";
    int slowMs = 1500;
};

// Shared by all request threads. Every read and write of its fields here happens under lock.
struct RenderState
{
    std::mutex lock;
    RenderBehaviour initial, current;
    juce::File outputDir;
    // Output settings fixed at registration. handleSegment copies them under the lock.
    double sampleRate = 44100.0;
    int channels = 1;
    juce::String sampleFormat = "16";
    // Counted and remembered for every request, faulted ones included, and reported by GET
    // /standin/render.
    int convertCount = 0, segmentCount = 0;
    std::string lastConvertTarget, lastConvertBody, lastSegmentTarget, lastSegmentBody;
};

RenderState& state()
{
    // Built on first use and kept for the life of the process.
    static RenderState s;
    return s;
}

bool isFault (const std::string& name)
{
    // Exact match against kFaults, where "none" is a valid name.
    for (auto* f : kFaults)
        if (name == f)
            return true;
    return false;
}

void replyJson (httplib::Response& res, int status, const juce::var& value)
{
    res.status = status;
    res.set_content (juce::JSON::toString (value).toStdString(), "application/json");
}

void replyError (httplib::Response& res, int status, const juce::String& message)
{
    auto* obj = new juce::DynamicObject();
    obj->setProperty ("error", message);
    replyJson (res, status, juce::var (obj));
}

std::string faultFor (const httplib::Request& req, bool convert)
{
    // The header, when present, decides for this request alone and is not checked against kFaults.
    // A name that no branch knows leaves the request unfaulted.
    if (req.has_header ("X-Standin-Fault"))
        return req.get_header_value ("X-Standin-Fault");
    std::lock_guard<std::mutex> g (state().lock);
    return convert ? state().current.convertFault : state().current.segmentFault;
}

// Waits in small steps so that a shutdown or a change of the fault releases the request.
void waitOut (bool convert, int ms, bool untilFaultChanges)
{
    const auto start = std::chrono::steady_clock::now();
    // Polls every 10 ms. With untilFaultChanges, the ms argument is unused and the wait lasts
    // until the route's current fault is no longer hung.
    while (! stopping.load())
    {
        if (untilFaultChanges)
        {
            std::lock_guard<std::mutex> g (state().lock);
            if ((convert ? state().current.convertFault : state().current.segmentFault) != "hung")
                return;
        }
        else if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds (ms))
            return;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
}

// Applies the faults that replace the reply; true when the request has been answered.
bool applyFault (const std::string& fault, bool convert, httplib::Response& res)
{
    // slow only delays: it returns false, so the normal reply follows the wait.
    if (fault == "slow")
    {
        int ms = 0;
        {
            std::lock_guard<std::mutex> g (state().lock);
            // Read under the lock and then released, so the control route can change faults during
            // the wait.
            ms = state().current.slowMs;
        }
        waitOut (convert, ms, false);
        return false;
    }
    if (fault == "hung")
    {
        waitOut (convert, 0, true);
        // Once released by a fault change or a shutdown, the request ends with a bare 503.
        res.status = 503;
        return true;
    }
    if (fault == "http500")
    {
        replyError (res, 500, "stand-in fault: internal error");
        return true;
    }
    if (fault == "early-close")
    {
        // Headers promise a body; the connection closes before any of it.
        res.status = 200;
        // The provider returns false on its first call, so the promised 4096 bytes never come.
        res.set_content_provider (4096, "application/json",
                                  [] (size_t, size_t, httplib::DataSink&) { return false; });
        return true;
    }
    if (fault == "malformed-json")
    {
        res.status = 200;
        // Cut off mid-object: the convert text starts an array of chunks, and the segment text
        // starts a reply object.
        res.set_content (convert ? "[{\"render_idx\": 0, \"segment\": {" : "{\"uri\": \"/tmp/x.wav\", \"segment\": {\"pst\": ",
                         "application/json");
        return true;
    }
    // none and the file faults fall through here. Only handleSegment acts on the file faults.
    return false;
}

juce::String queryValue (const httplib::Request& req, const char* name, const juce::String& fallback = {})
{
    // A parameter that is present but empty gives an empty string, not the fallback.
    return req.has_param (name) ? juce::String (juce::CharPointer_UTF8 (req.get_param_value (name).c_str())) : fallback;
}

bool isDecimal (const juce::String& text)
{
    // Accepts 1 to 12 characters of digits with at most one dot. For example, "0.7500" passes,
    // while "1.2.3" (first dot at 1, last at 3) and "-1" fail.
    return text.isNotEmpty() && text.length() <= 12 && text.containsOnly ("0123456789.") && text.indexOfChar ('.') == text.lastIndexOfChar ('.');
}

void handleConvert (const httplib::Request& req, httplib::Response& res)
{
    {
        std::lock_guard<std::mutex> g (state().lock);
        // Counted before the fault is applied, so tests can see requests that then hang or fail.
        ++state().convertCount;
        state().lastConvertTarget = req.target;
        state().lastConvertBody = req.body;
    }

    if (applyFault (faultFor (req, true), true, res))
        return;

    ConvertRequest request;
    request.speakerId = queryValue (req, "speaker_id");
    if (request.speakerId.isEmpty())
        return replyError (res, 400, "speaker_id missing");

    const auto voiceCount = queryValue (req, "voice_count", "0");
    // Digits only, one to four of them. The default "0" passes.
    if (! voiceCount.containsOnly ("0123456789") || voiceCount.isEmpty() || voiceCount.length() > 4)
        return replyError (res, 400, "bad voice_count");
    request.voiceCount = voiceCount.getIntValue();

    request.acousticSteps = queryValue (req, "acoustic_steps", "20");
    request.pitchSteps = queryValue (req, "pitch_steps", "20");
    request.expressiveness = queryValue (req, "expressiveness", "0.7500");
    if (! isDecimal (request.acousticSteps) || ! isDecimal (request.pitchSteps) || ! isDecimal (request.expressiveness))
        return replyError (res, 400, "bad quality parameters");

    request.language = queryValue (req, "language").toLowerCase();
    // Optional. When given, it must be at most 8 characters from a-z, hyphen and underscore, after
    // lowercasing.
    if (request.language.isNotEmpty() && (request.language.length() > 8 || ! request.language.containsOnly ("abcdefghijklmnopqrstuvwxyz-_")))
        return replyError (res, 400, "bad language");

    // A body that is not JSON parses to an empty var. chunkScoreContent decides what it accepts,
    // and its error becomes the 400 message.
    const auto content = juce::JSON::parse (juce::String (juce::CharPointer_UTF8 (req.body.c_str())));
    juce::Array<juce::var> chunks;
    juce::String error;
    if (! chunkScoreContent (content, request, chunks, error))
        return replyError (res, 400, error);

    replyJson (res, 200, juce::var (chunks));
}

// 32-bit integer PCM, which JUCE's writer does not make (its 32 bits are float).
bool writeInt32Wav (juce::OutputStream& out, const juce::AudioBuffer<float>& audio, double sampleRate)
{
    const auto channels = audio.getNumChannels();
    // Each sample takes 4 bytes per channel. For example, 44100 samples in 2 channels give 352800
    // data bytes.
    const auto dataBytes = (juce::uint32) (audio.getNumSamples() * channels * 4);
    out.write ("RIFF", 4);
    // The RIFF size counts everything after this field: the 36 remaining header bytes plus the
    // data, e.g. 352836 for the example above.
    out.writeInt ((int) (36 + dataBytes));
    out.write ("WAVEfmt ", 8);
    out.writeInt (16);
    out.writeShort (1);
    out.writeShort ((short) channels);
    out.writeInt ((int) sampleRate);
    // Byte rate and block align: 44100 Hz stereo gives 352800 bytes per second and 8 bytes per
    // frame.
    out.writeInt ((int) sampleRate * channels * 4);
    out.writeShort ((short) (channels * 4));
    out.writeShort (32);
    out.write ("data", 4);
    out.writeInt ((int) dataBytes);
    // Samples are interleaved by frame and clamped to just below 1.0 before scaling by 2^31. That
    // way 1.0 becomes 2147483647 instead of overflowing, and -1.0 gives -2147483648.
    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int ch = 0; ch < channels; ++ch)
            if (! out.writeInt ((int) std::lrint (juce::jlimit (-1.0, 1.0 - 1.0 / 2147483648.0, (double) audio.getSample (ch, i)) * 2147483648.0)))
                return false;
    return true;
}

bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate, const juce::String& format)
{
    // Written beside its final name and moved there, so a reader never sees half a file.
    const auto temp = file.getSiblingFile (file.getFileName() + ".part" + juce::String (juce::Random().nextInt (1 << 30)));
    // Removed on every failure, once the streams below have closed it (they are made after).
    bool renamed = false;
    const juce::ScopeGuard removePart { [&] { if (! renamed) temp.deleteFile(); } };
    {
        auto stream = std::unique_ptr<juce::OutputStream> (temp.createOutputStream().release());
        if (stream == nullptr)
            return false;
        if (format == "32")
        {
            if (! writeInt32Wav (*stream, audio, sampleRate))
                return false;
        }
        else
        {
            juce::WavAudioFormat wav;
            // "24" gives 24-bit integers, "float" gives 32 bits (float in JUCE's writer), and
            // anything else gives 16.
            const auto bits = format == "24" ? 24 : format == "float" ? 32 : 16;
            auto writer = std::unique_ptr<juce::AudioFormatWriter> (
                wav.createWriterFor (stream.get(), sampleRate, (unsigned int) audio.getNumChannels(), bits, {}, 0));
            if (writer == nullptr)
                return false;
            stream.release(); // the writer owns it now
            if (! writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()))
                return false;
        }
    }
    // rename(2) replaces in one step; a move that deletes first would let a request that wrote
    // the same file a moment earlier point at nothing.
    renamed = std::rename (temp.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()) == 0;
    return renamed;
}

// Requests served at once may each find the folder (or a parent) missing and make it: a mkdir
// that comes second fails, and the folder being there is what counts.
bool haveFolder (const juce::File& folder)
{
    std::error_code ignored;
    std::filesystem::create_directories (folder.getFullPathName().toStdString(), ignored);
    return folder.isDirectory();
}

void handleSegment (const httplib::Request& req, httplib::Response& res)
{
    // Copied under the lock, so one request uses one consistent configuration even if the control
    // route changes it meanwhile.
    juce::File outputDir;
    double sampleRate = 44100.0;
    int channels = 1;
    juce::String sampleFormat;
    {
        std::lock_guard<std::mutex> g (state().lock);
        ++state().segmentCount;
        state().lastSegmentTarget = req.target;
        state().lastSegmentBody = req.body;
        outputDir = state().outputDir;
        sampleRate = state().sampleRate;
        channels = state().channels;
        sampleFormat = state().sampleFormat;
    }

    const auto fault = faultFor (req, false);
    if (applyFault (fault, false, res))
        return;

    const auto bodyText = juce::String (juce::CharPointer_UTF8 (req.body.c_str()));
    const auto chunk = juce::JSON::parse (bodyText);
    // Anything but a JSON object, arrays included, is turned down before synthesis.
    if (chunk.getDynamicObject() == nullptr)
        return replyError (res, 400, "body must be one chunk object");

    juce::AudioBuffer<float> audio;
    double lead = 0.0;
    juce::String error;
    // synthesiseSegment fills audio and lead. lead comes back negated as the reply's pst, so 0.25
    // gives -0.25.
    if (! synthesiseSegment (chunk, sampleRate, channels, audio, lead, error))
        return replyError (res, 400, error);

    // Named by what determines the audio, so the same request gives the same file.
    const auto key = juce::MD5 ((bodyText + "|" + juce::String (sampleRate) + "|" + juce::String (channels)
                                 + "|" + queryValue (req, "expressiveness") + "|" + sampleFormat).toUTF8()).toHexString();
    // Requests with the same body, rate, channels, expressiveness and format map to one file name.
    // A repeat overwrites that file through writeWav's rename.
    auto file = outputDir.getChildFile ("segment-" + key + ".wav");

    if (fault == "missing-file")
    {
        // Nothing is written, and any earlier file of that name is removed, so the reply points at
        // a path that does not exist.
        file.deleteFile();
    }
    else if (fault == "not-audio-file" || fault == "empty-audio-file")
    {
        // A file that exists where the reply points, but that no audio reader accepts, or a
        // well-formed WAV without a single sample; kept apart from the real segment's name.
        const auto bad = file.getSiblingFile (file.getFileNameWithoutExtension() + "-" + juce::String (fault) + ".wav");
        const bool written = haveFolder (outputDir)
                          && (fault == "not-audio-file" ? bad.replaceWithText ("stand-in fault: these bytes are not audio\n")
                                                        : writeWav (bad, juce::AudioBuffer<float> (channels, 0), sampleRate, sampleFormat));
        if (! written)
            return replyError (res, 500, "cannot write " + bad.getFullPathName());
        file = bad;
    }
    else
    {
        if (! haveFolder (outputDir) || ! writeWav (file, audio, sampleRate, sampleFormat))
            return replyError (res, 500, "cannot write " + file.getFullPathName());
    }

    auto* segment = new juce::DynamicObject();
    segment->setProperty ("pst", -lead);
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("uri", file.getFullPathName());
    reply->setProperty ("segment", juce::var (segment));
    // The duration comes from the synthesised audio even when a fault file was written. For
    // example, 22050 samples at 44100 Hz give 0.5 s.
    reply->setProperty ("duration", (double) audio.getNumSamples() / sampleRate);
    replyJson (res, 200, juce::var (reply));
}
} // namespace

void registerRenderRoutes (httplib::Server& server, const Options& options)
{
    {
        std::lock_guard<std::mutex> g (state().lock);
        auto& s = state();
        const auto convertFault = options.option ("convert-fault", "none");
        const auto segmentFault = options.option ("segment-fault", "none");
        // Unknown fault names from the command line fall back to none without an error.
        s.initial.convertFault = isFault (convertFault) ? convertFault : "none";
        s.initial.segmentFault = isFault (segmentFault) ? segmentFault : "none";
        // Clamped to 0..600000 ms. Text that is not a number reads as 0.
        s.initial.slowMs = juce::jlimit (0, 600000, juce::String (options.option ("slow-ms", "1500")).getIntValue());
        s.current = s.initial;

        const auto output = juce::String (options.option ("output"));
        // Only an absolute path is taken. Anything else, an empty option included, uses the
        // default folder.
        s.outputDir = output.startsWithChar ('/') ? juce::File (output)
                                                   : juce::File ("~/Library/Caches/local-server/waveforms");
        // Only "2" gives stereo and only "48000" gives 48 kHz. Any other value keeps the defaults.
        s.channels = options.option ("channels", "1") == "2" ? 2 : 1;
        s.sampleRate = options.option ("sample-rate", "44100") == "48000" ? 48000.0 : 44100.0;
        const juce::String format (options.option ("sample-format", "16"));
        s.sampleFormat = juce::StringArray { "16", "24", "32", "float" }.contains (format) ? format : juce::String ("16");
    }

    server.Post ("/convert", handleConvert);
    server.Post ("/render/segment", handleSegment);

    server.Post ("/standin/render", [] (const httplib::Request& req, httplib::Response& res)
    {
        std::lock_guard<std::mutex> g (state().lock);
        // With reset, the edit starts from the startup settings, slow_ms included. For example,
        // ?reset&segment_fault=hung restores the convert fault and hangs segments.
        auto next = req.has_param ("reset") ? state().initial : state().current;
        for (auto [param, field] : { std::pair { "convert_fault", &next.convertFault },
                                     std::pair { "segment_fault", &next.segmentFault } })
        {
            if (! req.has_param (param))
                continue;
            const auto value = req.get_param_value (param);
            // An unknown name answers 400 before state().current is assigned, so a rejected
            // request changes nothing.
            if (! isFault (value))
                return replyError (res, 400, "unknown fault " + juce::String (value));
            *field = value;
        }
        if (req.has_param ("slow_ms"))
            next.slowMs = juce::jlimit (0, 600000, juce::String (req.get_param_value ("slow_ms")).getIntValue());
        // Moving a route off hung here is what lets its waiting requests finish with 503.
        state().current = next;
        res.status = 200;
        res.set_content ("{}", "application/json");
    });

    server.Get ("/standin/render", [] (const httplib::Request&, httplib::Response& res)
    {
        // Reports the counters, the last target and body per route, and the output folder. The
        // current faults are not included.
        std::lock_guard<std::mutex> g (state().lock);
        auto& s = state();
        auto* obj = new juce::DynamicObject();
        obj->setProperty ("convert_count", s.convertCount);
        obj->setProperty ("segment_count", s.segmentCount);
        obj->setProperty ("last_convert_target", juce::String (s.lastConvertTarget));
        obj->setProperty ("last_convert_body", juce::String (juce::CharPointer_UTF8 (s.lastConvertBody.c_str())));
        obj->setProperty ("last_segment_target", juce::String (s.lastSegmentTarget));
        obj->setProperty ("last_segment_body", juce::String (juce::CharPointer_UTF8 (s.lastSegmentBody.c_str())));
        obj->setProperty ("output", s.outputDir.getFullPathName());
        replyJson (res, 200, juce::var (obj));
    });
}
} // namespace sorvel::standin
