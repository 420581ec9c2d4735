// sorvel-wavreport: integrated loudness and sample peak of WAV files, measured by the
// product's own loudness meter, with the peak level inside given time windows and the time of
// the first sound. One JSON object per file, in a JSON array on standard output.
//
//   sorvel-wavreport [--window START END]... [--envelope OUT.dat] file.wav...
//
// --envelope writes the first file's waveform as "seconds min max" rows (about 2000), the
// channels averaged, for plotting.
#include "render/LoudnessMeter.h"
#include <sndfile.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// A time span in seconds taken from --window, and END is never before START because parsing checks
// it.
struct Window
{
    double start = 0, end = 0;
};

// A zero peak gives -200 instead of minus infinity, so the JSON field stays a number; for example
// 0.5 gives about -6.02.
double toDb (double linear) { return linear > 0.0 ? 20.0 * std::log10 (linear) : -200.0; }

// JSON has no NaN or infinity, so those print as null; finite values keep three decimals, e.g.
// 1.23456 prints as 1.235.
std::string number (double v)
{
    if (! std::isfinite (v))
        return "null";
    char buf[64];
    std::snprintf (buf, sizeof buf, "%.3f", v);
    return buf;
}

std::string quote (const std::string& s)
{
    std::string out = "\"";
    for (char c : s)
    {
        if (c == '"' || c == '\\')
            out += '\\';
        if ((unsigned char) c < 0x20)
        {
            char buf[8];
            std::snprintf (buf, sizeof buf, "\\u%04x", c);
            out += buf;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Reads one file whole, measures it, optionally writes the envelope, and fills json on success or
// error on failure, leaving the printing to the caller.
bool report (const std::string& path, const std::vector<Window>& windows, const std::string& envelope,
             std::string& json, std::string& error)
{
    SF_INFO info {};
    SNDFILE* file = sf_open (path.c_str(), SFM_READ, &info);
    if (file == nullptr)
    {
        error = path + ": " + sf_strerror (nullptr);
        return false;
    }
    const int channels = info.channels;
    // The whole file is held in memory at once, frames times channels floats.
    std::vector<float> interleaved ((size_t) info.frames * (size_t) channels);
    const auto read = sf_readf_float (file, interleaved.data(), info.frames);
    sf_close (file);
    // A short read or a header with no channels or no rate is refused, because both rate and
    // channel count are later used as divisors.
    if (read != info.frames || channels < 1 || info.samplerate < 1)
    {
        error = path + ": short read";
        return false;
    }

    // The meter takes one pointer per channel, so the interleaved samples are split into separate
    // channel buffers.
    std::vector<std::vector<float>> split ((size_t) channels, std::vector<float> ((size_t) read));
    for (sf_count_t i = 0; i < read; ++i)
        for (int c = 0; c < channels; ++c)
            split[(size_t) c][(size_t) i] = interleaved[(size_t) i * (size_t) channels + (size_t) c];
    std::vector<const float*> pointers;
    for (auto& c : split)
        pointers.push_back (c.data());

    // The meter sees the entire file in one process call, prepared for this file's rate and
    // channel count.
    const double rate = info.samplerate;
    LoudnessMeter meter;
    meter.prepare (rate, channels);
    meter.process (pointers.data(), (int) read);

    // The break leaves only the channel loop, and the outer condition then stops the frame loop;
    // at 48000 Hz, frame 24000 gives 0.5, while no sound at all stays -1 and prints as -1.000.
    double firstSound = -1.0;
    for (sf_count_t i = 0; i < read && firstSound < 0.0; ++i)
        for (int c = 0; c < channels; ++c)
            if (std::fabs (split[(size_t) c][(size_t) i]) > 0.001f) // -60 dBFS
            {
                firstSound = (double) i / rate;
                break;
            }

    if (! envelope.empty())
    {
        std::FILE* f = std::fopen (envelope.c_str(), "w");
        if (f == nullptr)
        {
            error = "cannot write " + envelope;
            return false;
        }
        // A file of 96000 frames gives a step of 48 and 2000 rows, and 96001 frames adds one short
        // final row; below 2000 frames the step is 1, so each frame gets its own row.
        const sf_count_t step = std::max<sf_count_t> (1, read / 2000);
        for (sf_count_t from = 0; from < read; from += step)
        {
            // Both bounds start at zero, so every row includes 0 even when its whole span lies on
            // one side of it.
            float lo = 0.0f, hi = 0.0f;
            for (sf_count_t i = from; i < std::min (read, from + step); ++i)
            {
                // The channels' mean, so that the picture stays within -1 ... +1 like the file.
                float v = 0.0f;
                for (int c = 0; c < channels; ++c)
                    v += split[(size_t) c][(size_t) i];
                v /= (float) channels;
                lo = std::min (lo, v);
                hi = std::max (hi, v);
            }
            std::fprintf (f, "%.4f %.5f %.5f\n", (double) from / rate, lo, hi);
        }
        if (std::fclose (f) != 0)
        {
            error = "cannot write " + envelope;
            return false;
        }
    }

    std::ostringstream out;
    out << "{\"file\": " << quote (path) << ", \"seconds\": " << number ((double) read / rate)
        << ", \"sample_rate\": " << info.samplerate << ", \"channels\": " << channels
        << ", \"integrated_lufs\": " << number (meter.getIntegratedLoudness())
        << ", \"sample_peak_dbfs\": " << number (meter.getPeakDbfs())
        << ", \"first_sound_s\": " << number (firstSound) << ", \"windows\": [";
    for (size_t k = 0; k < windows.size(); ++k)
    {
        // START is floored and END ceiled to frames, then clamped to the file; 0.5 to 1.0 s at
        // 44100 Hz covers frames 22050 up to 44100, and a window past the end scans nothing and
        // reports -200.
        const auto from = (sf_count_t) std::max (0.0, std::floor (windows[k].start * rate));
        const auto to = (sf_count_t) std::min ((double) read, std::ceil (windows[k].end * rate));
        double peak = 0.0;
        for (int c = 0; c < channels; ++c)
            for (sf_count_t i = from; i < to; ++i)
                peak = std::max (peak, (double) std::fabs (split[(size_t) c][(size_t) i]));
        out << (k ? ", " : "") << "{\"start\": " << number (windows[k].start) << ", \"end\": " << number (windows[k].end)
            << ", \"peak_dbfs\": " << number (toDb (peak)) << "}";
    }
    out << "]}";
    json = out.str();
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    std::vector<Window> windows;
    std::vector<std::string> files;
    std::string envelope;
    // Options and file names may be mixed; a second --envelope replaces the first, and a trailing
    // --envelope with no value is taken as a file name.
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--window")
        {
            char* end1 = nullptr;
            char* end2 = nullptr;
            if (i + 2 >= argc)
                return std::cerr << "--window needs START END\n", 2;
            Window w { std::strtod (argv[i + 1], &end1), std::strtod (argv[i + 2], &end2) };
            // Both numbers must parse fully and be finite, so "1.5s" fails, and START 2 with END 1
            // fails too.
            if (*end1 != 0 || *end2 != 0 || ! std::isfinite (w.start) || ! std::isfinite (w.end) || w.end < w.start)
                return std::cerr << "bad window\n", 2;
            windows.push_back (w);
            i += 2;
        }
        else if (a == "--envelope" && i + 1 < argc)
            envelope = argv[++i];
        else
            files.push_back (a);
    }
    if (files.empty())
    {
        std::cerr << "usage: sorvel-wavreport [--window START END]... file.wav...\n";
        return 2;
    }

    std::cout << "[";
    int failures = 0;
    for (size_t k = 0; k < files.size(); ++k)
    {
        std::string json, error;
        // Only the first file gets the envelope path; later files are measured without writing
        // one.
        if (! report (files[k], windows, k == 0 ? envelope : std::string(), json, error))
        {
            std::cerr << "sorvel-wavreport: " << error << "\n";
            ++failures;
            // A failed file still gets its own array element carrying the error, so the output
            // keeps one object per file, in argument order.
            json = "{\"file\": " + quote (files[k]) + ", \"error\": " + quote (error) + "}";
        }
        std::cout << (k ? ",\n " : "") << json;
    }
    std::cout << "]\n";
    // Any failed file makes the exit status 1, even though every file was still reported.
    return failures == 0 ? 0 : 1;
}
