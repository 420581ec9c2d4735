#pragma once
#include "HostRunLoop.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace notation_host
{
// The host context handed to the factory and to every component: the host application plus
// the run loop, which is what makes the plug-in use this host's main thread.
class HostContext final : public Steinberg::Vst::HostApplication
{
public:
    HostContext (HostRunLoop& loop, std::string hostName);
    Steinberg::tresult PLUGIN_API getName (Steinberg::Vst::String128 name) override;
    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override;

private:
    HostRunLoop& runLoop;
    std::string name;
};

struct ProgressCall
{
    std::string call;          // "start", "update", "finish"
    std::uint64_t id = 0;
    int type = -1;             // start only
    std::string description;   // start only
    double value = -1.0;       // update only
    double atMs = 0;
    bool onMainThread = false;
};

// The component handler of one instance. It also offers IProgress, which the plug-in finds by
// asking the handler for it, and records every call made through either interface.
class ComponentHandler final : public Steinberg::Vst::IComponentHandler,
                               public Steinberg::Vst::IProgress
{
public:
    Steinberg::tresult PLUGIN_API beginEdit (Steinberg::Vst::ParamID id) override;
    Steinberg::tresult PLUGIN_API performEdit (Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value) override;
    Steinberg::tresult PLUGIN_API endEdit (Steinberg::Vst::ParamID id) override;
    Steinberg::tresult PLUGIN_API restartComponent (Steinberg::int32 flags) override;

    Steinberg::tresult PLUGIN_API start (ProgressType type, const Steinberg::tchar* description, ID& outID) override;
    Steinberg::tresult PLUGIN_API update (ID id, Steinberg::Vst::ParamValue value) override;
    Steinberg::tresult PLUGIN_API finish (ID id) override;

    // Owned by its instance, which outlives every plug-in reference to it.
    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return ++refs; }
    Steinberg::uint32 PLUGIN_API release() override { return --refs; }

    std::vector<ProgressCall> progressCalls() const;
    int editCount() const { return edits.load(); }
    std::vector<int> restartFlags() const;
    int progressQueries() const { return progressAsked.load(); }

private:
    void record (ProgressCall c);

    mutable std::mutex lock;
    std::vector<ProgressCall> calls;
    std::vector<int> restarts;
    std::atomic<int> edits { 0 };
    std::atomic<int> progressAsked { 0 };
    std::atomic<ID> nextId { 1 };
    std::atomic<Steinberg::uint32> refs { 1 };
};

// Fixed-capacity event list: filled on the main thread between blocks, read by the plug-in
// on the audio thread without any allocation.
class EventList final : public Steinberg::Vst::IEventList
{
public:
    EventList() { events.reserve (512); }
    Steinberg::int32 PLUGIN_API getEventCount() override { return (Steinberg::int32) events.size(); }
    Steinberg::tresult PLUGIN_API getEvent (Steinberg::int32 index, Steinberg::Vst::Event& e) override;
    Steinberg::tresult PLUGIN_API addEvent (Steinberg::Vst::Event& e) override;
    void clear() { events.clear(); }

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    std::vector<Steinberg::Vst::Event> events;
};

class ParamValueQueue final : public Steinberg::Vst::IParamValueQueue
{
public:
    explicit ParamValueQueue (Steinberg::Vst::ParamID p) : id (p) { points.reserve (16); }
    Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    Steinberg::int32 PLUGIN_API getPointCount() override { return (Steinberg::int32) points.size(); }
    Steinberg::tresult PLUGIN_API getPoint (Steinberg::int32 index, Steinberg::int32& offset,
                                            Steinberg::Vst::ParamValue& value) override;
    Steinberg::tresult PLUGIN_API addPoint (Steinberg::int32 offset, Steinberg::Vst::ParamValue value,
                                            Steinberg::int32& index) override;

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    Steinberg::Vst::ParamID id;
    std::vector<std::pair<Steinberg::int32, Steinberg::Vst::ParamValue>> points;
};

class ParameterChanges final : public Steinberg::Vst::IParameterChanges
{
public:
    ParameterChanges() { queues.reserve (64); }
    Steinberg::int32 PLUGIN_API getParameterCount() override { return (Steinberg::int32) queues.size(); }
    Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData (Steinberg::int32 index) override;
    Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData (const Steinberg::Vst::ParamID& id,
                                                                   Steinberg::int32& index) override;
    void clear() { queues.clear(); }

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    std::vector<ParamValueQueue> queues;
};

double msSinceStart();
bool isMainThread();
// Thread-safe conversions: the plug-in calls the host from any of its threads.
std::string utf16ToUtf8 (const Steinberg::tchar* text);
bool utf8ToUtf16 (const std::string& text, Steinberg::Vst::String128 out); // false when it does not fit
} // namespace notation_host
