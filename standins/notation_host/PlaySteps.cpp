// Playback of the whole score on every instance in step, recorded to WAV files, and waits for
// what the plug-ins report while they render.
#include "PlaySteps.h"
#include "StepWords.h"
#include "HostRunLoop.h"
#include "Json.h"
#include <sndfile.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace notation_host
{
namespace
{
// One note of a stave: start and end in seconds from score time zero, MIDI channel 0 to 15, pitch
// 0 to 127 and velocity 1 to 127, as readNotes accepts them.
struct ScoreNote
{
    double start = 0, end = 0;
    int channel = 0, pitch = 60, velocity = 100;
};

// The notes each instance plays, as a notation program sends its stave's notes as MIDI.
std::map<std::string, std::vector<ScoreNote>> scoreNotes;

// Parses lines of the form start end pitch velocity [channel] and skips empty lines and lines
// starting with #. The first bad line stops parsing and puts its file and line number into error.
bool readNotes (const std::string& path, std::vector<ScoreNote>& out, std::string& error)
{
    std::ifstream in (path);
    if (! in)
    {
        error = "cannot read " + path;
        return false;
    }
    out.clear();
    int lineNo = 0;
    for (std::string line; std::getline (in, line);)
    {
        ++lineNo;
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream w (line);
        ScoreNote n;
        // Rejects non-finite or negative times, notes that end before they start, and pitch or
        // velocity outside the MIDI range. A note whose end equals its start is allowed.
        if (! (w >> n.start >> n.end >> n.pitch >> n.velocity) || ! std::isfinite (n.start) || ! std::isfinite (n.end)
            || n.start < 0 || n.end < n.start || n.pitch < 0 || n.pitch > 127 || n.velocity < 1 || n.velocity > 127)
        {
            error = path + ":" + std::to_string (lineNo) + ": expected start end pitch velocity";
            return false;
        }
        // The channel is optional and stays 0 when absent. Values out of range are clamped, so 20
        // becomes 15.
        w >> n.channel;
        n.channel = std::clamp (n.channel, 0, 15);
        out.push_back (n);
    }
    return true;
}

// Seconds from the start of the recording to its first sample above -60 dBFS; -1 for none.
double firstSound (const std::vector<std::vector<float>>& channels, double sampleRate)
{
    // 0.001 is -60 dBFS, since 20·log10(0.001) = -60.
    const float threshold = 0.001f;
    size_t first = SIZE_MAX;
    for (auto& c : channels)
        for (size_t i = 0; i < c.size() && i < first; ++i)
            if (std::fabs (c[i]) > threshold)
            {
                first = i;
                break;
            }
    return first == SIZE_MAX ? -1.0 : (double) first / sampleRate;
}

Steinberg::Vst::Event noteEvent (bool on, const ScoreNote& n, long long offset)
{
    Steinberg::Vst::Event e {};
    e.busIndex = 0;
    e.sampleOffset = (Steinberg::int32) offset;
    if (on)
    {
        e.type = Steinberg::Vst::Event::kNoteOnEvent;
        e.noteOn.channel = (Steinberg::int16) n.channel;
        e.noteOn.pitch = (Steinberg::int16) n.pitch;
        // MIDI velocity is scaled to 0–1, so 100 gives about 0.787. Note-off velocity is fixed at
        // 0.5, and noteId is -1 on both kinds of event.
        e.noteOn.velocity = (float) n.velocity / 127.0f;
        e.noteOn.noteId = -1;
    }
    else
    {
        e.type = Steinberg::Vst::Event::kNoteOffEvent;
        e.noteOff.channel = (Steinberg::int16) n.channel;
        e.noteOff.pitch = (Steinberg::int16) n.pitch;
        e.noteOff.velocity = 0.5f;
        e.noteOff.noteId = -1;
    }
    return e;
}

std::vector<std::string> namesFrom (const std::string& list)
{
    std::vector<std::string> names;
    std::istringstream in (list);
    // Empty items are dropped, so a,,b gives a and b.
    for (std::string n; std::getline (in, n, ',');)
        if (! n.empty())
            names.push_back (n);
    return names;
}

// play <seconds> [realtime] [record=<folder>]: every instance plays from the transport's
// position for the given time, in slices taken in turn, so that all staves advance together.
bool play (const std::vector<std::string>& w, InstanceMap& instances, HostRunLoop& runLoop, const Transport& transport,
           double sampleRate, int blockSize, StepResult& result, std::string& error)
{
    double seconds = 0;
    if (w.size() < 2 || ! toNumber (w[1], seconds) || seconds <= 0 || seconds > 600)
    {
        error = "play needs seconds (at most 600)";
        return false;
    }
    if (instances.empty())
    {
        error = "no instances";
        return false;
    }
    auto o = keyValues (w, 2);
    const bool realtime = o.count ("realtime") != 0;
    const std::string folder = o.count ("record") ? o["record"] : std::string();

    // Blocks needed for the duration, rounded up. 1 s at 48000 Hz with 512-sample blocks is 93.75,
    // so 94 blocks, run as eleven slices of 8 and a last slice of 6.
    constexpr int sliceBlocks = 8;
    const long long totalBlocks = (long long) std::ceil (seconds * sampleRate / blockSize);
    const long long start = transport.positionSamples;

    struct Lane
    {
        PluginInstance* instance;
        Transport transport;
        std::vector<std::vector<float>> audio;
        float peak = 0;
        int nonFinite = 0;
    };
    std::vector<Lane> lanes;
    for (auto& i : instances)
    {
        // Each lane starts from its own copy of the step's transport with playing set. The
        // instances share a start position but never share one transport object.
        Lane l { i.second.get(), transport, {}, 0, 0 };
        l.transport.playing = true;
        lanes.push_back (std::move (l));
    }

    const auto begin = std::chrono::steady_clock::now();
    for (long long b = 0; b < totalBlocks; b += sliceBlocks)
    {
        const int blocks = (int) std::min<long long> (sliceBlocks, totalBlocks - b);
        if (realtime)
        {
            // In realtime mode each slice waits until its wall-clock start measured from begin,
            // pumping the run loop in 1 ms steps meanwhile. Otherwise slices run back to back.
            const auto due = begin + std::chrono::duration<double> ((double) b * blockSize / sampleRate);
            while (std::chrono::steady_clock::now() < due)
                runLoop.pumpOnce (1);
        }
        // Sample range of this slice, starting at the transport's position. Note times count from
        // score time zero, so notes before that position are never sent.
        const long long sliceFrom = start + b * blockSize, sliceTo = sliceFrom + (long long) blocks * blockSize;
        for (auto& lane : lanes)
        {
            // operator[] adds an empty list for an instance without notes, which then gets no note
            // events.
            for (auto& n : scoreNotes[lane.instance->getName()])
            {
                const auto on = (long long) std::llround (n.start * sampleRate);
                const auto off = (long long) std::llround (n.end * sampleRate);
                // An event inside the slice is split into a block index and an offset within that
                // block. With 512-sample blocks, sliceFrom 4096 and a note-on at 5000, the
                // difference 904 gives block 1, offset 392.
                if (on >= sliceFrom && on < sliceTo)
                    lane.instance->queueEvent (noteEvent (true, n, (on - sliceFrom) % blockSize),
                                               (int) ((on - sliceFrom) / blockSize));
                if (off >= sliceFrom && off < sliceTo)
                    lane.instance->queueEvent (noteEvent (false, n, (off - sliceFrom) % blockSize),
                                               (int) ((off - sliceFrom) / blockSize));
            }
            // process receives lane.audio to record into, and returns per-block reports of
            // non-finite counts and peaks that are folded into the lane totals.
            for (auto& p : lane.instance->process (blocks, false, lane.transport, &lane.audio))
            {
                lane.nonFinite += p.nonFinite;
                for (float v : p.peaks)
                    lane.peak = std::max (lane.peak, v);
            }
        }
    }
    const double wallMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - begin).count();

    std::vector<std::vector<float>> mix;
    std::vector<std::string> rows;
    bool ok = true;
    for (auto& lane : lanes)
    {
        // The mix widens to the lane with the most channels and, per channel, to the longest
        // recording. Non-finite samples are added as silence, so one bad lane cannot spoil the
        // sum.
        if (mix.size() < lane.audio.size())
            mix.resize (lane.audio.size());
        for (size_t c = 0; c < lane.audio.size(); ++c)
        {
            auto& m = mix[c];
            m.resize (std::max (m.size(), lane.audio[c].size()), 0.0f);
            for (size_t i = 0; i < lane.audio[c].size(); ++i)
                m[i] += std::isfinite (lane.audio[c][i]) ? lane.audio[c][i] : 0.0f;
        }
        StepResult row { { "instance", Json::quote (lane.instance->getName()) },
                         { "max_peak", Json::number (lane.peak) },
                         { "non_finite", std::to_string (lane.nonFinite) },
                         { "first_sound_s", Json::number (firstSound (lane.audio, sampleRate)) } };
        if (! folder.empty())
        {
            const auto path = folder + "/" + lane.instance->getName() + ".wav";
            // writeWav is evaluated before && ok, so every file is still attempted after a
            // failure; error keeps the message of the last failure.
            ok = writeWav (path, lane.audio, sampleRate, error) && ok;
            row.push_back ({ "wav", Json::quote (path) });
        }
        rows.push_back (Json::object (row));
    }
    result.push_back ({ "instances", Json::array (rows) });
    result.push_back ({ "seconds", Json::number (seconds) });
    result.push_back ({ "wall_ms", Json::number (wallMs) });
    if (! folder.empty())
    {
        const auto path = folder + "/mix.wav";
        ok = writeWav (path, mix, sampleRate, error) && ok;
        result.push_back ({ "mix_wav", Json::quote (path) });
    }
    return ok;
}

// await_progress <ms> [instances=a,b]: serves the run loop until each instance has finished a
// progress task it started during the step and has none open.
bool awaitProgress (const std::vector<std::string>& w, InstanceMap& instances, HostRunLoop& runLoop,
                    StepResult& result, std::string& error)
{
    double ms = 0;
    if (w.size() < 2 || ! toNumber (w[1], ms) || ms < 0 || ms > 600000)
    {
        error = "await_progress needs milliseconds";
        return false;
    }
    auto o = keyValues (w, 2);
    // Without an instances= option every instance is awaited. Any unknown name fails the step
    // before waiting begins.
    auto names = namesFrom (o["instances"]);
    if (names.empty())
        for (auto& i : instances)
            names.push_back (i.first);
    for (auto& n : names)
        if (instances.count (n) == 0)
        {
            error = "no instance " + n;
            return false;
        }

    const double from = msSinceStart();
    std::map<std::string, size_t> before;
    // Number of progress calls already logged when the step begins. Only a finish at or after this
    // index counts as finishing during the step.
    for (auto& n : names)
        before[n] = instances[n]->handler().progressCalls().size();

    // Done when a finish arrived during this step and every id started anywhere in the log has
    // been finished. Example: a task that started and finished before the step, with nothing
    // since, still counts as waiting.
    auto finished = [&] (const std::string& n)
    {
        const auto calls = instances[n]->handler().progressCalls();
        std::set<std::uint64_t> open;
        bool finishedOne = false;
        for (size_t i = 0; i < calls.size(); ++i)
        {
            if (calls[i].call == "start")
                open.insert (calls[i].id);
            else if (calls[i].call == "finish")
            {
                open.erase (calls[i].id);
                finishedOne = finishedOne || i >= before[n];
            }
        }
        return finishedOne && open.empty();
    };
    auto allFinished = [&]
    {
        for (auto& n : names)
            if (! finished (n))
                return false;
        return true;
    };
    // Checked once before any pumping, so a state that is already finished returns without serving
    // the loop.
    bool done = allFinished();
    while (! done && msSinceStart() - from < ms)
    {
        // Serves the loop in 10 ms slices, so the plug-in's timers and descriptors run while the
        // step waits.
        runLoop.pumpOnce (10);
        done = allFinished();
    }
    std::vector<std::string> waiting;
    for (auto& n : names)
        if (! finished (n))
            waiting.push_back (n);
    result.push_back ({ "waited_ms", Json::number (msSinceStart() - from) });
    result.push_back ({ "waiting_for", Json::strings (waiting) });
    if (! done)
        error = "progress not finished in time";
    return done;
}

// await_file <path> <text> <ms> [count=N]: serves the run loop until the file holds the text
// at least N times (default 1), e.g. a line a stand-in service records.
bool awaitFile (const std::vector<std::string>& w, HostRunLoop& runLoop, StepResult& result, std::string& error)
{
    // Arguments: w[1] is the path, w[2] the text and w[3] the limit in ms; count= is read from the
    // words after these.
    double ms = 0, wanted = 1;
    if (w.size() < 4 || ! toNumber (w[3], ms) || ms < 0 || ms > 600000)
    {
        error = "await_file needs a path, a text and milliseconds";
        return false;
    }
    auto o = keyValues (w, 4);
    if (o.count ("count") && (! toNumber (o["count"], wanted) || wanted < 1))
    {
        error = "count must be a positive number";
        return false;
    }
    auto occurrences = [&]
    {
        // The whole file is read again on each check. A missing or unreadable file reads as empty
        // and counts 0.
        std::ifstream in (w[1], std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const auto text = s.str();
        long long n = 0;
        // Each search resumes after the previous match, so matches never overlap: aa in aaa counts
        // once.
        for (auto at = text.find (w[2]); at != std::string::npos; at = text.find (w[2], at + w[2].size()))
            ++n;
        return n;
    };
    const double from = msSinceStart();
    auto n = occurrences();
    while ((double) n < wanted && msSinceStart() - from < ms)
    {
        // Serves the loop in 20 ms slices between checks.
        runLoop.pumpOnce (20);
        n = occurrences();
    }
    result.push_back ({ "seen", std::to_string (n) });
    result.push_back ({ "waited_ms", Json::number (msSinceStart() - from) });
    if ((double) n < wanted)
    {
        error = "text not seen in " + w[1];
        return false;
    }
    return true;
}
} // namespace

bool writeWav (const std::string& path, const std::vector<std::vector<float>>& channels, double sampleRate,
               std::string& error)
{
    // Fails when no channel was recorded, since there is nothing to write.
    if (channels.empty())
    {
        error = "nothing recorded for " + path;
        return false;
    }
    SF_INFO info {};
    info.samplerate = (int) sampleRate;
    info.channels = (int) channels.size();
    // 32-bit float WAV with one channel per vector; the sample rate is truncated to an integer.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open (path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
    {
        error = "cannot write " + path + ": " + sf_strerror (nullptr);
        return false;
    }
    // The frame count comes from the first channel, so every other channel must hold at least as
    // many samples.
    const size_t frames = channels[0].size();
    std::vector<float> interleaved (frames * channels.size());
    // Interleaves frame by frame: with two channels the order is L0 R0 L1 R1 and so on.
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < channels.size(); ++c)
            interleaved[i * channels.size() + c] = channels[c][i];
    const auto written = sf_writef_float (file, interleaved.data(), (sf_count_t) frames);
    const int closeError = sf_close (file);
    // A failed close counts as a short write as well.
    if (written != (sf_count_t) frames || closeError != 0)
    {
        error = "short write to " + path;
        return false;
    }
    return true;
}

// Exactly the four commands that runPlayStep handles.
bool isPlayStep (const std::string& command)
{
    return command == "notes" || command == "play" || command == "await_progress" || command == "await_file";
}

// Dispatches one step by its first word. Any command other than notes, play or await_progress goes
// to awaitFile, so the command must pass isPlayStep first.
bool runPlayStep (const std::vector<std::string>& w, InstanceMap& instances, const std::string& current,
                  HostRunLoop& runLoop, const Transport& transport, double sampleRate, int blockSize,
                  StepResult& result, std::string& error)
{
    const auto& cmd = w[0];
    if (cmd == "notes")
    {
        // notes <file>: the current instance's stave, one note per line
        if (w.size() < 2 || instances.count (current) == 0)
        {
            error = "notes needs a file and a current instance";
            return false;
        }
        std::vector<ScoreNote> notes;
        if (! readNotes (w[1], notes, error))
            return false;
        result.push_back ({ "instance", Json::quote (current) });
        result.push_back ({ "notes", std::to_string (notes.size()) });
        // Replaces any earlier notes for this instance; later play steps read them.
        scoreNotes[current] = std::move (notes);
        return true;
    }
    if (cmd == "play")
        return play (w, instances, runLoop, transport, sampleRate, blockSize, result, error);
    if (cmd == "await_progress")
        return awaitProgress (w, instances, runLoop, result, error);
    return awaitFile (w, runLoop, result, error);
}
} // namespace notation_host
