/*
 * Posts a host callback into a loaded plug-in's message queue through an entry point that its
 * bundle binary exports. Each time the callback runs, it records which thread served it and
 * whether an unload was marked at that moment. runQueueProbeStep posts onServed and may pump the
 * run loop until the served count moves, setQueueProbeUnloading brackets an unload, and
 * queueProbeJson reports the posts and the serves. The counters and slots are process-wide and
 * never reset.
 */
#include "QueueProbe.h"
#include "HostObjects.h"
#include "Json.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace notation_host
{
namespace
{
// Filled in from whatever thread serves the call, so nothing here allocates or locks.
struct Served
{
    long threadId;
    bool mainThread, duringUnload;
};
// Calls past the 64th still raise servedCount but get no slot, so the report lists at most 64.
constexpr int kMaxServed = 64;
Served served[kMaxServed];
std::atomic<int> servedCount { 0 };
std::atomic<int> postedCount { 0 };
std::atomic<bool> unloadingNow { false };

void onServed (void*)
{
    // fetch_add gives each call its own slot index, even when calls arrive on several threads at
    // once.
    const int i = servedCount.fetch_add (1);
    if (i < kMaxServed)
        served[i] = { (long) syscall (SYS_gettid), isMainThread(), unloadingNow.load() };
}

using PostFunction = bool (*) (void (*) (void*), void*);
const char* const kEntryPoint = "sorvelPostToMessageQueueForTesting";

// The bundle's binary, already loaded by the module: <name>.vst3/Contents/x86_64-linux/<name>.so
void* loadedBinaryOf (const std::string& bundlePath)
{
    auto bundle = bundlePath;
    while (! bundle.empty() && bundle.back() == '/')
        bundle.pop_back();
    // Example: "/x/Foo.vst3/" loses its trailing slash, gives name "Foo.vst3", then "Foo", and the
    // path /x/Foo.vst3/Contents/x86_64-linux/Foo.so.
    const auto slash = bundle.find_last_of ('/');
    auto name = slash == std::string::npos ? bundle : bundle.substr (slash + 1);
    if (name.size() > 5 && name.compare (name.size() - 5, 5, ".vst3") == 0)
        name.resize (name.size() - 5);
    // RTLD_NOLOAD returns a handle only if the library is already mapped and never loads it, so
    // null means the module has not loaded it.
    return dlopen ((bundle + "/Contents/x86_64-linux/" + name + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
}
} // namespace

void setQueueProbeUnloading (bool unloading) { unloadingNow = unloading; }

bool runQueueProbeStep (const std::vector<std::string>& words, const std::string& bundlePath, HostRunLoop& runLoop,
                        std::vector<std::pair<std::string, std::string>>& result, std::string& error)
{
    long long awaitMs = -1;
    // Every word after the command must be await=ms. With several, the last one counts, and with
    // none awaitMs stays -1 and the step does not wait.
    for (size_t i = 1; i < words.size(); ++i)
    {
        if (words[i].rfind ("await=", 0) != 0)
        {
            error = "queue_probe takes only await=ms";
            return false;
        }
        // stoll reads a leading number, so "await=50x" gives 50. Text with no number throws and
        // falls to -1, which is rejected below.
        try { awaitMs = std::stoll (words[i].substr (6)); }
        catch (...) { awaitMs = -1; }
        if (awaitMs < 0 || awaitMs > 600000)
        {
            error = "queue_probe: await needs milliseconds";
            return false;
        }
    }

    auto* binary = loadedBinaryOf (bundlePath);
    if (binary == nullptr)
    {
        error = "queue_probe: the bundle's binary is not loaded";
        return false;
    }
    const auto post = reinterpret_cast<PostFunction> (dlsym (binary, kEntryPoint));
    const bool posted = post != nullptr && post (onServed, nullptr);
    dlclose (binary); // only the reference taken above; the module keeps its own
    if (post == nullptr)
    {
        error = std::string ("queue_probe: the bundle has no ") + kEntryPoint;
        return false;
    }
    if (! posted)
    {
        error = "queue_probe: the plug-in took no call";
        return false;
    }
    const int servedBefore = servedCount.load();
    ++postedCount;

    if (awaitMs >= 0)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (awaitMs);
        while (servedCount.load() == servedBefore && std::chrono::steady_clock::now() < until)
            runLoop.pumpOnce (10);
        if (servedCount.load() == servedBefore)
        {
            error = "queue_probe: the call was not served within " + std::to_string (awaitMs) + " ms";
            return false;
        }
    }
    result.push_back ({ "served_so_far", std::to_string (servedCount.load()) });
    return true;
}

std::string queueProbeJson()
{
    std::vector<std::string> calls;
    const int n = std::min (servedCount.load(), kMaxServed);
    for (int i = 0; i < n; ++i)
        calls.push_back (Json::object ({ { "thread_id", std::to_string (served[i].threadId) },
                                         { "main_thread", Json::boolean (served[i].mainThread) },
                                         { "during_unload", Json::boolean (served[i].duringUnload) } }));
    return Json::object ({ { "posted", std::to_string (postedCount.load()) }, { "served", Json::array (calls) } });
}
} // namespace notation_host
