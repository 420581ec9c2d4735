#include "interchange/SibeliusProgressBridge.h"

#include <juce_core/juce_core.h>

// Interface declarations only: the plug-in links JUCE's VST3 wrapper, which compiles the SDK
// (and the interface ids) once. This file uses the ids' inline TUID constants, so it defines
// and references no id symbol of its own.
#ifndef JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY
 #define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#endif
#include <juce_audio_processors/format_types/juce_VST3Headers.h>

#include <utility>
#include <vector>

using Steinberg::Vst::IProgress;

// The host's progress interface with the one reference this bridge holds, and what the host
// has been told on it. Shared so that a host call running outside the lock keeps the interface
// alive. Everything but `progress` is guarded by progressLock.
struct SibeliusProgressBridge::HostProgress
{
    explicit HostProgress (IProgress* p) : progress (p) {}
    ~HostProgress()
    {
        if (progress != nullptr)
            progress->release();
    }

    IProgress* progress = nullptr;
    bool open = false;              // a task is running on the host
    IProgress::ID taskId = 0;
    juce::uint64 openSerial = 0;    // the bridge's serial of the running task
    juce::uint64 startedSerial = 0; // the last serial the host was asked to start

    JUCE_DECLARE_NON_COPYABLE (HostProgress)
};

namespace
{
void logLine (const char* utf8)
{
    juce::Logger::writeToLog (juce::String (juce::CharPointer_UTF8 (utf8)));
}

// The SDK's tchar is UTF-16 where UNICODE is defined and 8-bit (UTF-8) elsewhere.
std::vector<Steinberg::tchar> toHostText (const juce::String& text)
{
    std::vector<Steinberg::tchar> out;
    if constexpr (sizeof (Steinberg::tchar) == 2)
    {
        // Code units, not characters: one outside the Basic Multilingual Plane takes two.
        for (const auto* raw = text.toUTF16().getAddress(); *raw != 0; ++raw)
            out.push_back ((Steinberg::tchar) *raw);
    }
    else
    {
        const char* raw = text.toRawUTF8();
        for (; *raw != 0; ++raw)
            out.push_back ((Steinberg::tchar) *raw);
    }
    out.push_back (0);
    return out;
}
} // namespace

SibeliusProgressBridge::SibeliusProgressBridge() = default;

SibeliusProgressBridge::~SibeliusProgressBridge()
{
    shutdown();
    // A caller still making host calls finishes them before the bridge goes.
    std::unique_lock<std::mutex> l (progressLock);
    turnFree.wait (l, [this] { return ! turnTaken; });
}

void SibeliusProgressBridge::carryOut (std::shared_ptr<HostProgress> host)
{
    for (;;)
    {
        enum class Call { start, update, finish };
        Call call = Call::start;
        IProgress::ID id = 0;
        juce::uint64 serial = 0;
        juce::String title;
        double value = 0.0;
        // Outlives the guard: dropping the last share of an interface is a host call (release).
        std::shared_ptr<HostProgress> letGo;
        {
            std::lock_guard<std::mutex> g (progressLock);
            // An interface let go is done with once its task has ended; the turn goes on to
            // the one handed over since, so that the same host hears of both in order.
            if (host != hostProgress && ! host->open)
            {
                letGo = std::exchange (host, hostProgress);
                if (host == nullptr)
                {
                    giveTurnBack();
                    return;
                }
                continue;
            }
            const bool current = host == hostProgress;
            const bool runsAskedTask = current && host->open && host->openSerial == taskSerial;

            if (host->open && ! runsAskedTask)
                call = Call::finish; // another task asked for, or the interface let go
            else if (current && host->startedSerial != taskSerial && (taskActive || valuePending))
                call = Call::start;
            else if (runsAskedTask && valuePending)
                call = Call::update;
            else if (runsAskedTask && ! taskActive)
                call = Call::finish; // ended by its last value or dismissed
            else
            {
                giveTurnBack();
                return;
            }

            id = host->taskId;
            if (call == Call::finish)
                host->open = false;
            if (call == Call::start)
            {
                serial = taskSerial;
                title = activeTitle;
                host->startedSerial = serial;
            }
            if (call == Call::update)
            {
                value = pendingValue;
                valuePending = false;
            }
        }

        if (call == Call::finish)
        {
            host->progress->finish (id);
        }
        else if (call == Call::update)
        {
            host->progress->update (id, value);
        }
        else
        {
            IProgress::ID newId = 0;
            const auto description = toHostText (title);
            const bool started = host->progress->start (IProgress::ProgressType::UIBackgroundTask, description.data(), newId)
                                 == Steinberg::kResultOk;
            if (! started)
                juce::Logger::writeToLog ("[SibeliusProgressBridge] IProgress::start failed for " + title);

            std::lock_guard<std::mutex> g (progressLock);
            if (started)
            {
                // Even when it is no longer wanted: the next turn of the loop finishes it.
                host->open = true;
                host->taskId = newId;
                host->openSerial = serial;
            }
            else if (serial == taskSerial)
            {
                // Not started: the task's next value tries again.
                taskActive = false;
                valuePending = false;
            }
        }
    }
}

void SibeliusProgressBridge::giveTurnBack()
{
    turnTaken = false;
    turnFree.notify_all();
}

void SibeliusProgressBridge::sendProgress (const juce::String& title, float progress)
{
    std::shared_ptr<HostProgress> host;
    {
        std::lock_guard<std::mutex> g (progressLock);
        if (hostProgress == nullptr)
            return;

        if (! taskActive || activeTitle != title)
        {
            ++taskSerial;
            activeTitle = title;
        }
        taskActive = progress < 1.0f;
        valuePending = true;
        pendingValue = progress < 0.0f ? 0.0 : (double) juce::jmin (progress, 1.0f);

        if (turnTaken)
            return;
        turnTaken = true;
        host = hostProgress;
    }
    carryOut (host);
}

void SibeliusProgressBridge::dismissProgress (const juce::String& title)
{
    std::shared_ptr<HostProgress> host;
    {
        std::lock_guard<std::mutex> g (progressLock);
        if (hostProgress == nullptr || ! taskActive || activeTitle != title)
            return;
        taskActive = false;
        valuePending = false;

        if (turnTaken)
            return;
        turnTaken = true;
        host = hostProgress;
    }
    carryOut (host);
}

void SibeliusProgressBridge::shutdown()
{
    std::shared_ptr<HostProgress> host;
    {
        std::lock_guard<std::mutex> g (progressLock);
        ++generation;
        taskActive = false;
        valuePending = false;
        host = std::move (hostProgress);
        if (host == nullptr || turnTaken)
            return; // a call in flight finishes its task when it returns
        turnTaken = true;
    }
    carryOut (host);
    // Dropping the last share releases the host's interface, here or in a call still running.
}

void SibeliusProgressBridge::setComponentHandler (Steinberg::FUnknown* handler)
{
    shutdown();
    juce::uint64 gen = 0;
    {
        std::lock_guard<std::mutex> g (progressLock);
        gen = generation;
    }

    if (handler == nullptr)
    {
        logLine ("[SibeliusProgressBridge] Component handler cleared");
        return;
    }

    IProgress* found = nullptr;
    const auto result = handler->queryInterface (Steinberg::Vst::IProgress_iid, reinterpret_cast<void**> (&found));
    if (result != Steinberg::kResultOk || found == nullptr)
    {
        logLine ("[SibeliusProgressBridge] Host does not expose IProgress \xe2\x80\x94 progress reporting disabled");
        return;
    }

    auto fresh = std::make_shared<HostProgress> (found);
    bool kept = false;
    {
        std::lock_guard<std::mutex> g (progressLock);
        // A later hand-over or a shutdown during the query wins; this interface is let go.
        if (gen == generation)
        {
            fresh->startedSerial = taskSerial;
            std::swap (hostProgress, fresh); // one a racing hand-over kept is released below
            kept = true;
        }
    }
    fresh.reset();
    if (kept)
        logLine ("[SibeliusProgressBridge] Host supports IProgress");
}
