#include "WaitSteps.h"
#include "FileSteps.h"
#include "HostObjects.h"
#include "HostRunLoop.h"
#include "Json.h"
#include "PlaySteps.h"
#include "StepWords.h"
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <sys/inotify.h>
#include <unistd.h>

namespace notation_host
{
namespace
{
// await_read <path> <ms>: serves the run loop until something opens the file for reading and
// closes it again after the step began, e.g. a plug-in's watcher hashing an edited export.
bool awaitRead (const std::vector<std::string>& w, HostRunLoop& runLoop, StepResultRows& result, std::string& error)
{
    double ms = 0;
    if (w.size() < 3 || ! toNumber (w[2], ms) || ms < 0 || ms > 600000)
    {
        error = "await_read needs a path and milliseconds";
        return false;
    }
    const auto path = expandHome (w[1]);
    const int fd = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
    {
        error = std::string ("inotify: ") + std::strerror (errno);
        return false;
    }
    if (::inotify_add_watch (fd, path.c_str(), IN_CLOSE_NOWRITE) < 0)
    {
        error = "cannot watch " + path + ": " + std::strerror (errno);
        ::close (fd);
        return false;
    }

    auto readSeen = [fd]
    {
        alignas (inotify_event) char buffer[4096];
        bool seen = false;
        for (;;)
        {
            const auto n = ::read (fd, buffer, sizeof buffer);
            if (n <= 0)
                return seen;
            for (ssize_t at = 0; at < n;)
            {
                const auto* e = reinterpret_cast<const inotify_event*> (buffer + at);
                seen = seen || (e->mask & IN_CLOSE_NOWRITE) != 0;
                at += (ssize_t) sizeof (inotify_event) + (ssize_t) e->len;
            }
        }
    };

    const double from = msSinceStart();
    bool seen = false;
    while (! seen && msSinceStart() - from < ms)
    {
        runLoop.pumpOnce (10);
        seen = readSeen();
    }
    ::close (fd);
    result.push_back ({ "waited_ms", Json::number (msSinceStart() - from) });
    if (! seen)
        error = "no read of " + path + " in time";
    return seen;
}

// await_output above|below <level> <ms> [relative] [hold] [pump_ms=N] [then=N] [record=file.wav]:
// processes the current instance one block at a time with the transport, serving the run loop
// for pump_ms (default 20) between blocks, until a block's peak is above (or below) the level,
// then N blocks more. The first block runs before the plug-in's message thread gets a turn,
// so it still answers to what the plug-in knew when the step began; with relative the level is
// a factor of that block's peak. With hold every block starts at the step's position, so that
// a wait of any length listens to the same place of the score. record writes every block.
bool awaitOutput (const std::vector<std::string>& w, PluginInstance* inst, HostRunLoop& runLoop, Transport& transport,
                  double sampleRate, StepResultRows& result, std::string& error)
{
    double level = 0, ms = 0, pumpMs = 20, then = 0;
    const bool above = w.size() > 1 && w[1] == "above";
    if (w.size() < 4 || (! above && w[1] != "below") || ! toNumber (w[2], level) || ! toNumber (w[3], ms) || ms < 0
        || ms > 600000)
    {
        error = "await_output needs above or below, a level and milliseconds";
        return false;
    }
    auto o = keyValues (w, 4);
    if ((o.count ("pump_ms") && (! toNumber (o["pump_ms"], pumpMs) || pumpMs < 0 || pumpMs > 10000))
        || (o.count ("then") && (! toNumber (o["then"], then) || then < 0 || then > 100000)))
    {
        error = "pump_ms needs milliseconds, then a block count";
        return false;
    }
    if (inst == nullptr)
    {
        error = "no current instance";
        return false;
    }
    const bool hold = o.count ("hold") != 0, relative = o.count ("relative") != 0;
    const std::string recordPath = o.count ("record") ? expandHome (o["record"]) : std::string();
    const Transport start = transport;
    std::vector<std::vector<float>> recorded;

    const double from = msSinceStart();
    long long blocks = 0, after = -1;
    float peak = 0, maxPeak = 0, firstPeak = 0, target = (float) level;
    for (;;)
    {
        if (hold)
        {
            transport.positionSamples = start.positionSamples;
            transport.positionQuarters = start.positionQuarters;
        }
        peak = 0;
        for (auto& b : inst->process (1, false, transport, recordPath.empty() ? nullptr : &recorded, blocks > 0))
            for (float p : b.peaks)
                peak = std::isfinite (p) ? std::max (peak, p) : peak;
        if (blocks++ == 0)
        {
            firstPeak = peak;
            if (relative)
                target = (float) level * firstPeak;
        }
        maxPeak = std::max (maxPeak, peak);
        if (after < 0 && (above ? peak > target : peak < target))
            after = 0;
        else if (after >= 0)
            ++after;
        if (after >= (long long) then || (after < 0 && msSinceStart() - from >= ms))
            break;
        runLoop.pumpFor ((int) pumpMs);
    }
    if (hold)
    {
        transport.positionSamples = start.positionSamples;
        transport.positionQuarters = start.positionQuarters;
    }
    result.push_back ({ "waited_ms", Json::number (msSinceStart() - from) });
    result.push_back ({ "blocks", std::to_string (blocks) });
    result.push_back ({ "reached_at_block", std::to_string (after < 0 ? -1 : blocks - 1 - after) });
    result.push_back ({ "first_peak", Json::number (firstPeak) });
    result.push_back ({ "peak", Json::number (peak) });
    result.push_back ({ "max_peak", Json::number (maxPeak) });
    bool ok = after >= 0;
    if (! ok)
        error = std::string ("output not ") + (above ? "above " : "below ") + w[2] + (relative ? " of the first block" : "")
                + " in time";
    if (! recordPath.empty())
    {
        std::string wavError;
        if (! writeWav (recordPath, recorded, sampleRate, wavError))
        {
            error = ok ? wavError : error + "; " + wavError;
            ok = false;
        }
        result.push_back ({ "wav", Json::quote (recordPath) });
    }
    return ok;
}
} // namespace

bool isWaitStep (const std::string& command)
{
    return command == "await_read" || command == "await_output";
}

bool runWaitStep (const std::vector<std::string>& w, PluginInstance* current, HostRunLoop& runLoop,
                  Transport& transport, double sampleRate, StepResultRows& result, std::string& error)
{
    if (w[0] == "await_read")
        return awaitRead (w, runLoop, result, error);
    return awaitOutput (w, current, runLoop, transport, sampleRate, result, error);
}
} // namespace notation_host
