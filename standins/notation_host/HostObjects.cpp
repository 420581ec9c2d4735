/*
 * Host-side VST3 objects that a plug-in calls back into, plus helpers they share. HostContext
 * answers name queries and passes IRunLoop requests on to the host's run loop. ComponentHandler
 * records edits, restart flags and progress calls under one mutex, stamped with msSinceStart, and
 * hands them back as copies. EventList, ParamValueQueue and ParameterChanges are plain buffers
 * behind the SDK interfaces; their reference counts do nothing, so whoever owns them keeps them
 * alive. The UTF-16/UTF-8 converters keep only local state, so any thread may call them at once.
 */
#include "HostObjects.h"
#include <algorithm>
#include <chrono>
#include <sys/syscall.h>
#include <unistd.h>

using namespace Steinberg;

namespace notation_host
{
// Initialised once during static initialisation, so every msSinceStart value in the program shares
// one zero point.
static const auto startTime = std::chrono::steady_clock::now();

double msSinceStart()
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - startTime).count();
}

// True only on the thread whose kernel thread id equals the process id, the process's initial
// thread; any thread the plug-in starts gets false.
bool isMainThread() { return (pid_t) syscall (SYS_gettid) == getpid(); }

// UTF-16 and UTF-8 converted here, with nothing shared between calls: the SDK's StringConvert
// runs every caller through one converter object, while a plug-in calls the host from any of
// its threads (the component handler's progress from its render thread) as the host's main
// thread reads parameter titles. Unpaired surrogates and malformed UTF-8 become U+FFFD.
std::string utf16ToUtf8 (const tchar* text)
{
    std::string out;
    // A null pointer gives an empty string rather than an error.
    if (text == nullptr)
        return out;
    for (auto* p = reinterpret_cast<const char16_t*> (text); *p != 0; ++p)
    {
        char32_t c = *p;
        // p[1] is at worst the terminator, which fails the low-surrogate test, so a lone high
        // surrogate at the end reads no further. Example: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = U+1F600 and consumes both units.
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t) (*++p - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;

        // One to four bytes chosen by range; U+00E9 becomes C3 A9 and U+1F600 becomes F0 9F 98 80.
        if (c < 0x80)
            out += (char) c;
        else if (c < 0x800)
            out += { (char) (0xC0 | (c >> 6)), (char) (0x80 | (c & 0x3F)) };
        else if (c < 0x10000)
            out += { (char) (0xE0 | (c >> 12)), (char) (0x80 | ((c >> 6) & 0x3F)), (char) (0x80 | (c & 0x3F)) };
        else
            out += { (char) (0xF0 | (c >> 18)), (char) (0x80 | ((c >> 12) & 0x3F)), (char) (0x80 | ((c >> 6) & 0x3F)),
                     (char) (0x80 | (c & 0x3F)) };
    }
    return out;
}

bool utf8ToUtf16 (const std::string& text, Vst::String128 out)
{
    std::u16string units;
    for (size_t i = 0; i < text.size();)
    {
        const auto lead = (unsigned char) text[i];
        // Continuation count from the lead byte: 0xxxxxxx, 110xxxxx, 1110xxxx and 11110xxx give 0
        // to 3; a stray continuation byte or anything from 0xF8 up gives -1, which is invalid.
        const int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
        char32_t c = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
        // A sequence that would run past the end of the text is invalid before its bytes are read.
        bool valid = extra >= 0 && i + (size_t) extra < text.size();
        for (int k = 1; valid && k <= extra; ++k)
        {
            const auto next = (unsigned char) text[i + (size_t) k];
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // Refuses code points above U+10FFFF, encoded surrogates and overlong forms. C0 80 decodes
        // to 0, which is below the two-byte minimum of 0x80, so it is refused.
        valid = valid && c <= 0x10FFFF && ! (c >= 0xD800 && c <= 0xDFFF)
             && c >= (extra == 1 ? 0x80u : extra == 2 ? 0x800u : extra == 3 ? 0x10000u : 0u);
        // An invalid sequence consumes only its lead byte, so the bytes after it are read again as
        // new leads; C0 80 therefore yields two U+FFFD.
        i += valid ? (size_t) extra + 1 : 1;
        if (! valid)
            c = 0xFFFD;

        if (c < 0x10000)
            units += (char16_t) c;
        else
            units += { (char16_t) (0xD800 + ((c - 0x10000) >> 10)), (char16_t) (0xDC00 + ((c - 0x10000) & 0x3FF)) };
    }
    // String128 holds 127 units plus the terminator; a result that does not fit leaves out
    // untouched and returns false.
    if (units.size() >= 128)
        return false;
    std::copy (units.begin(), units.end(), out);
    out[units.size()] = 0;
    return true;
}

// Shared queryInterface for the single-interface buffers. It answers the given interface or
// FUnknown with the same pointer after addRef; otherwise it clears obj.
template <typename Interface, typename Self>
static tresult offer (Self* self, const TUID iid, void** obj)
{
    if (FUnknownPrivate::iidEqual (iid, Interface::iid) || FUnknownPrivate::iidEqual (iid, FUnknown::iid))
    {
        self->addRef();
        *obj = static_cast<Interface*> (self);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

//==============================================================================
HostContext::HostContext (HostRunLoop& loop, std::string hostName) : runLoop (loop), name (std::move (hostName)) {}

tresult PLUGIN_API HostContext::getName (Vst::String128 out)
{
    // A name longer than 127 UTF-16 units is reported as kInternalError.
    return utf8ToUtf16 (name, out) ? kResultTrue : kInternalError;
}

tresult PLUGIN_API HostContext::queryInterface (const TUID iid, void** obj)
{
    // A plug-in that asks the host context for IRunLoop gets this host's loop, and the reference
    // is counted on the loop.
    if (FUnknownPrivate::iidEqual (iid, Linux::IRunLoop::iid))
        return runLoop.queryInterface (iid, obj);
    return HostApplication::queryInterface (iid, obj);
}

//==============================================================================
tresult PLUGIN_API ComponentHandler::queryInterface (const TUID iid, void** obj)
{
    if (FUnknownPrivate::iidEqual (iid, Vst::IProgress::iid))
    {
        // Counts each request for IProgress; progressQueries reads the count back.
        ++progressAsked;
        addRef();
        *obj = static_cast<Vst::IProgress*> (this);
        return kResultOk;
    }
    // FUnknown resolves through the IComponentHandler base, so both interfaces share one identity.
    if (FUnknownPrivate::iidEqual (iid, Vst::IComponentHandler::iid) || FUnknownPrivate::iidEqual (iid, FUnknown::iid))
    {
        addRef();
        *obj = static_cast<Vst::IComponentHandler*> (this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

tresult PLUGIN_API ComponentHandler::beginEdit (Vst::ParamID) { return kResultOk; }
tresult PLUGIN_API ComponentHandler::performEdit (Vst::ParamID, Vst::ParamValue) { ++edits; return kResultOk; }
tresult PLUGIN_API ComponentHandler::endEdit (Vst::ParamID) { return kResultOk; }

tresult PLUGIN_API ComponentHandler::restartComponent (int32 flags)
{
    // restartComponent may arrive on any plug-in thread, so it takes the same lock as the progress
    // log.
    std::lock_guard<std::mutex> l (lock);
    restarts.push_back ((int) flags);
    return kResultOk;
}

void ComponentHandler::record (ProgressCall c)
{
    // Time and thread are taken before locking, so the stamp marks the call itself and not the
    // wait for the lock.
    c.atMs = msSinceStart();
    c.onMainThread = isMainThread();
    std::lock_guard<std::mutex> l (lock);
    calls.push_back (std::move (c));
}

tresult PLUGIN_API ComponentHandler::start (ProgressType type, const tchar* description, ID& outID)
{
    // nextId is atomic and starts at 1, so concurrent start calls each get a distinct id.
    outID = nextId++;
    ProgressCall c;
    c.call = "start";
    c.id = outID;
    c.type = (int) type;
    c.description = utf16ToUtf8 (description);
    record (std::move (c));
    return kResultOk;
}

tresult PLUGIN_API ComponentHandler::update (ID id, Vst::ParamValue value)
{
    ProgressCall c;
    c.call = "update";
    c.id = id;
    c.value = value;
    record (std::move (c));
    return kResultOk;
}

tresult PLUGIN_API ComponentHandler::finish (ID id)
{
    ProgressCall c;
    c.call = "finish";
    c.id = id;
    record (std::move (c));
    return kResultOk;
}

std::vector<ProgressCall> ComponentHandler::progressCalls() const
{
    // Returns a copy made under the lock, so the caller can walk it while the plug-in keeps
    // appending.
    std::lock_guard<std::mutex> l (lock);
    return calls;
}

std::vector<int> ComponentHandler::restartFlags() const
{
    std::lock_guard<std::mutex> l (lock);
    return restarts;
}

//==============================================================================
tresult PLUGIN_API EventList::queryInterface (const TUID iid, void** obj) { return offer<Vst::IEventList> (this, iid, obj); }

tresult PLUGIN_API EventList::getEvent (int32 index, Vst::Event& e)
{
    if (index < 0 || index >= (int32) events.size())
        return kInvalidArgument;
    e = events[(size_t) index];
    return kResultOk;
}

tresult PLUGIN_API EventList::addEvent (Vst::Event& e)
{
    // The constructor reserves room for 512 events. Adding past that capacity is refused with
    // kOutOfMemory rather than growing the vector, so the audio thread never allocates here; clear
    // keeps the capacity.
    if (events.size() >= events.capacity())
        return kOutOfMemory;
    events.push_back (e);
    return kResultOk;
}

//==============================================================================
tresult PLUGIN_API ParamValueQueue::queryInterface (const TUID iid, void** obj) { return offer<Vst::IParamValueQueue> (this, iid, obj); }

tresult PLUGIN_API ParamValueQueue::getPoint (int32 index, int32& offset, Vst::ParamValue& value)
{
    if (index < 0 || index >= (int32) points.size())
        return kInvalidArgument;
    offset = points[(size_t) index].first;
    value = points[(size_t) index].second;
    return kResultOk;
}

tresult PLUGIN_API ParamValueQueue::addPoint (int32 offset, Vst::ParamValue value, int32& index)
{
    // The new index is the count before appending. Points stay in arrival order and are neither
    // sorted nor merged by offset.
    index = (int32) points.size();
    points.emplace_back (offset, value);
    return kResultOk;
}

tresult PLUGIN_API ParameterChanges::queryInterface (const TUID iid, void** obj) { return offer<Vst::IParameterChanges> (this, iid, obj); }

Vst::IParamValueQueue* PLUGIN_API ParameterChanges::getParameterData (int32 index)
{
    if (index < 0 || index >= (int32) queues.size())
        return nullptr;
    return &queues[(size_t) index];
}

Vst::IParamValueQueue* PLUGIN_API ParameterChanges::addParameterData (const Vst::ParamID& id, int32& index)
{
    // A parameter already present returns its existing queue and index, so each id has at most one
    // queue.
    for (size_t i = 0; i < queues.size(); ++i)
        if (queues[i].id == id)
        {
            index = (int32) i;
            return &queues[i];
        }
    // Only the host fills input changes (on the main thread); output changes from the plug-in
    // beyond the reserved room are refused rather than reallocated on the audio thread.
    if (queues.size() >= queues.capacity())
        return nullptr;
    // Because queues never grows past its reserved capacity, pointers handed out earlier stay
    // valid until clear.
    index = (int32) queues.size();
    queues.emplace_back (id);
    return &queues.back();
}
} // namespace notation_host
