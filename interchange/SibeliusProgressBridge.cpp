#include "interchange/SibeliusProgressBridge.h"

#include <juce_core/juce_core.h>

// Interface declarations only: the plug-in links JUCE's VST3 wrapper, which compiles the SDK
// (and the interface ids) once. This file uses the ids' inline TUID constants, so it defines
// and references no id symbol of its own.
#ifndef JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY
 #define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#endif
#include <juce_audio_processors/format_types/juce_VST3Headers.h>

#include <vector>

using Steinberg::Vst::IProgress;

// The host's progress interface with the one reference this bridge holds, and the id of the
// task it runs. Shared so that a host call running outside the lock keeps the interface alive.
struct SibeliusProgressBridge::HostProgress
{
    explicit HostProgress (IProgress* p) : progress (p) {}
    ~HostProgress()
    {
        if (progress != nullptr)
            progress->release();
    }

    IProgress* progress = nullptr;
    IProgress::ID taskId = 0;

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
        const auto utf16 = text.toUTF16();
        const auto n = utf16.length();
        const auto* raw = utf16.getAddress();
        out.reserve (n + 1);
        for (size_t i = 0; i < n; ++i)
            out.push_back ((Steinberg::tchar) raw[i]);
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
}

void SibeliusProgressBridge::sendProgress (const juce::String& title, float progress)
{
    std::shared_ptr<HostProgress> host;
    juce::uint64 gen = 0;
    bool finishOld = false, needStart = false, finishAfter = false;
    IProgress::ID oldId = 0, id = 0;

    {
        std::lock_guard<std::mutex> g (progressLock);
        if (hostProgress == nullptr)
            return;
        host = hostProgress;
        gen = generation;

        if (taskActive && activeTitle != title)
        {
            finishOld = true;
            oldId = host->taskId;
            taskActive = false;
            activeTitle.clear();
        }

        if (! taskActive)
        {
            needStart = true;
        }
        else
        {
            id = host->taskId;
            if (progress >= 1.0f)
            {
                finishAfter = true;
                taskActive = false;
                activeTitle.clear();
            }
        }
    }

    if (finishOld)
        host->progress->finish (oldId);

    if (needStart)
    {
        IProgress::ID newId = 0;
        const auto description = toHostText (title);
        if (host->progress->start (IProgress::ProgressType::UIBackgroundTask, description.data(), newId) != Steinberg::kResultOk)
        {
            juce::Logger::writeToLog ("[SibeliusProgressBridge] IProgress::start failed for " + title);
            return;
        }

        bool orphaned = false;
        {
            std::lock_guard<std::mutex> g (progressLock);
            // A hand-over, a shutdown or a concurrent start came in while the host was busy.
            if (gen != generation || taskActive)
                orphaned = true;
            else if (progress >= 1.0f)
                finishAfter = true;
            else
            {
                host->taskId = newId;
                activeTitle = title;
                taskActive = true;
            }
        }

        if (orphaned)
        {
            host->progress->finish (newId);
            return;
        }
        id = newId;
    }

    const double value = progress < 0.0f ? 0.0 : (double) juce::jmin (progress, 1.0f);
    host->progress->update (id, value);

    if (finishAfter)
        host->progress->finish (id);
}

void SibeliusProgressBridge::dismissProgress (const juce::String& title)
{
    std::shared_ptr<HostProgress> host;
    IProgress::ID id = 0;
    {
        std::lock_guard<std::mutex> g (progressLock);
        if (! taskActive || activeTitle != title)
            return;
        taskActive = false;
        activeTitle.clear();
        if (hostProgress != nullptr)
        {
            host = hostProgress;
            id = host->taskId;
        }
    }

    if (host != nullptr)
        host->progress->finish (id);
}

void SibeliusProgressBridge::shutdown()
{
    std::shared_ptr<HostProgress> host;
    bool finish = false;
    IProgress::ID id = 0;
    {
        std::lock_guard<std::mutex> g (progressLock);
        ++generation;
        if (taskActive && hostProgress != nullptr)
        {
            finish = true;
            id = hostProgress->taskId;
        }
        taskActive = false;
        activeTitle.clear();
        host = std::move (hostProgress);
    }

    if (finish)
        host->progress->finish (id);
    // Dropping the last share releases the host's interface, here or in a call still running.
}

void SibeliusProgressBridge::setComponentHandler (Steinberg::FUnknown* handler)
{
    juce::uint64 gen = 0;
    {
        std::shared_ptr<HostProgress> old;
        bool finish = false;
        IProgress::ID id = 0;
        {
            std::lock_guard<std::mutex> g (progressLock);
            gen = ++generation;
            if (taskActive && hostProgress != nullptr)
            {
                finish = true;
                id = hostProgress->taskId;
            }
            taskActive = false;
            activeTitle.clear();
            old = std::move (hostProgress);
        }
        if (finish)
            old->progress->finish (id);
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
    {
        std::lock_guard<std::mutex> g (progressLock);
        // A later hand-over or a shutdown during the query wins; this interface is let go.
        if (gen == generation)
            hostProgress = std::move (fresh);
    }
    fresh.reset();
    logLine ("[SibeliusProgressBridge] Host supports IProgress");
}
