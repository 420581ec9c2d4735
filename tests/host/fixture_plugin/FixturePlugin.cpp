// TEST FIXTURE ONLY: a minimal VST3 instrument written directly against the SDK interfaces,
// used to check the stand-in notation host itself. It registers a pipe and a timer with the
// host's run loop, reports through the host's IProgress from the timer, runs one worker thread
// between initialize and terminate, and writes note velocity x "Gain" x CC 7 to its outputs.
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/vstspeaker.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace Steinberg;

namespace
{
// The class id that getClassInfo reports and createInstance requires.
const FUID kFixtureUid (0x5f1c0a21, 0x7d3b4e55, 0x9a0c2b17, 0x44e6d301);
// On Linux the initial thread's id equals the process id, so this holds only on that thread.
bool onMainThread() { return (pid_t) syscall (SYS_gettid) == getpid(); }

// One object is the component, the processor, the controller and both run loop handlers, so
// queryInterface hands out casts of itself and one reference count covers them all.
class Fixture final : public Vst::IComponent, public Vst::IAudioProcessor, public Vst::IEditController,
                      public Linux::IEventHandler, public Linux::ITimerHandler
{
public:
    ~Fixture() { stopWorker(); }
    // refs starts at 1 for the creator's reference; release deletes the object when the count
    // reaches 0.
    uint32 PLUGIN_API addRef() override { return ++refs; }
    uint32 PLUGIN_API release() override
    {
        const auto r = --refs;
        if (r == 0)
            delete this;
        return r;
    }
    // IPluginBase and FUnknown map to the IComponent base; each success adds a reference, and an
    // unknown id leaves *obj null.
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        auto is = [iid] (const FUID& id) { return FUnknownPrivate::iidEqual (iid, id); };
        void* found = nullptr;
        if (is (Vst::IComponent::iid) || is (IPluginBase::iid) || is (FUnknown::iid))
            found = static_cast<Vst::IComponent*> (this);
        else if (is (Vst::IAudioProcessor::iid))
            found = static_cast<Vst::IAudioProcessor*> (this);
        else if (is (Vst::IEditController::iid))
            found = static_cast<Vst::IEditController*> (this);
        else if (is (Linux::IEventHandler::iid))
            found = static_cast<Linux::IEventHandler*> (this);
        else if (is (Linux::ITimerHandler::iid))
            found = static_cast<Linux::ITimerHandler*> (this);
        *obj = found;
        if (found == nullptr)
            return kNoInterface;
        addRef();
        return kResultOk;
    }

    // IPluginBase
    tresult PLUGIN_API initialize (FUnknown* context) override
    {
        // The pipe is made only when the host context yields a run loop; its read end is watched,
        // and a 20 ms timer drives onTimer. The reference that queryInterface adds to runLoop is
        // released in terminate.
        if (context != nullptr && context->queryInterface (Linux::IRunLoop::iid, (void**) &runLoop) == kResultOk && pipe (fds) == 0)
        {
            runLoop->registerEventHandler (this, fds[0]);
            runLoop->registerTimer (this, 20);
        }
        // The worker runs even without a run loop; fds[1] then stays -1, so it never writes.
        worker = std::thread ([this]
        {
            pthread_setname_np (pthread_self(), "FixtureWorker");
            std::unique_lock<std::mutex> l (workerLock);
            while (! workerStop)
            {
                // The worker wakes every 10 ms, or at once when stopWorker notifies it.
                workerWake.wait_for (l, std::chrono::milliseconds (10));
                // poked is set on the first write and nothing clears it, so the worker writes at
                // most one byte per object.
                if (fds[1] >= 0 && ! poked.exchange (true))
                    (void) ! write (fds[1], "x", 1);
            }
        });
        return kResultOk;
    }
    tresult PLUGIN_API terminate() override
    {
        // The worker is stopped before the descriptors close, so it cannot write to a closed or
        // reused descriptor.
        stopWorker();
        if (runLoop != nullptr)
        {
            // Both registrations are removed before the run loop reference is released.
            runLoop->unregisterTimer (this);
            runLoop->unregisterEventHandler (this);
            runLoop->release();
            runLoop = nullptr;
        }
        for (int& fd : fds)
            if (fd >= 0)
                close (std::exchange (fd, -1));
        if (progress != nullptr)
            progress->release();
        progress = nullptr;
        return kResultOk;
    }

    // Run loop callbacks
    void PLUGIN_API onFDIsSet (Linux::FileDescriptor fd) override
    {
        // The byte is read so the read end stops being readable; fdOnMain counts only the calls
        // that came on the initial thread.
        char c;
        (void) ! read (fd, &c, 1);
        ++fdCalls;
        if (onMainThread())
            ++fdOnMain;
    }
    void PLUGIN_API onTimer() override
    {
        // No progress is reported until setComponentHandler has obtained an IProgress.
        if (progress == nullptr)
            return;
        // start on the first tick, one update, finish: the host records the three. The update
        // waits for the worker's first poke to have been served (on the main thread it says
        // 0.5), since the worker may not have run yet on a busy machine.
        if (ticks == 1 && fdCalls == 0)
            return;
        // Ticks past 3 only count. The sequence is: tick 1 starts the task, labelled with the
        // thread that ran it; tick 2 reports 0.5 if any pipe callback ran on the initial thread,
        // else 0.25; tick 3 finishes.
        ++ticks;
        if (ticks == 1)
        {
            const char* text = onMainThread() ? "fixture main" : "fixture other";
            // The zeroed array and the 31-character cap keep the text terminated.
            Vst::TChar wide[32] {};
            for (int i = 0; text[i] != 0 && i < 31; ++i)
                wide[i] = (Vst::TChar) text[i];
            // start writes the id that update and finish then use.
            progress->start (Vst::IProgress::UIBackgroundTask, wide, progressId);
        }
        else if (ticks == 2)
            progress->update (progressId, fdOnMain > 0 ? 0.5 : 0.25);
        else if (ticks == 3)
            progress->finish (progressId);
    }

    // IComponent
    tresult PLUGIN_API getControllerClassId (TUID) override { return kNotImplemented; }
    tresult PLUGIN_API setIoMode (Vst::IoMode) override { return kResultOk; }
    int32 PLUGIN_API getBusCount (Vst::MediaType type, Vst::BusDirection dir) override
    {
        // One audio output bus and one event input bus; every other kind and direction has none.
        return (type == Vst::kAudio && dir == Vst::kOutput) || (type == Vst::kEvent && dir == Vst::kInput) ? 1 : 0;
    }
    tresult PLUGIN_API getBusInfo (Vst::MediaType type, Vst::BusDirection dir, int32 index, Vst::BusInfo& bus) override
    {
        if (index != 0 || getBusCount (type, dir) == 0)
            return kInvalidArgument;
        bus = {};
        bus.mediaType = type;
        bus.direction = dir;
        // Audio buses use the arrangement chosen in setBusArrangements; the event bus reports 16
        // channels.
        bus.channelCount = type == Vst::kAudio ? channels : 16;
        bus.busType = Vst::kMain;
        bus.flags = Vst::BusInfo::kDefaultActive;
        return kResultOk;
    }
    tresult PLUGIN_API getRoutingInfo (Vst::RoutingInfo&, Vst::RoutingInfo&) override { return kNotImplemented; }
    tresult PLUGIN_API activateBus (Vst::MediaType, Vst::BusDirection, int32, TBool) override { return kResultOk; }
    tresult PLUGIN_API setActive (TBool) override { return kResultOk; }
    tresult PLUGIN_API setState (IBStream* s) override
    {
        double g = 0;
        int32 n = 0;
        // Exactly one double is read, in native byte order as getState writes it; a short read
        // leaves gain as it was and returns kResultFalse.
        if (s == nullptr || s->read (&g, sizeof g, &n) != kResultOk || n != sizeof g)
            return kResultFalse;
        gain = g;
        return kResultOk;
    }
    tresult PLUGIN_API getState (IBStream* s) override
    {
        double g = gain;
        return s != nullptr ? s->write (&g, sizeof g, nullptr) : kInvalidArgument;
    }

    // IAudioProcessor
    tresult PLUGIN_API setBusArrangements (Vst::SpeakerArrangement*, int32 numIns, Vst::SpeakerArrangement* outs, int32 numOuts) override
    {
        // Only arrangements with no inputs and one mono or stereo output are accepted; channels
        // then feeds getBusInfo and getBusArrangement.
        if (numIns != 0 || numOuts != 1 || (outs[0] != Vst::SpeakerArr::kMono && outs[0] != Vst::SpeakerArr::kStereo))
            return kResultFalse;
        channels = outs[0] == Vst::SpeakerArr::kMono ? 1 : 2;
        return kResultTrue;
    }
    tresult PLUGIN_API getBusArrangement (Vst::BusDirection, int32, Vst::SpeakerArrangement& a) override
    {
        a = channels == 1 ? Vst::SpeakerArr::kMono : Vst::SpeakerArr::kStereo;
        return kResultOk;
    }
    tresult PLUGIN_API canProcessSampleSize (int32 s) override { return s == Vst::kSample32 ? kResultTrue : kResultFalse; }
    uint32 PLUGIN_API getLatencySamples() override { return 0; }
    tresult PLUGIN_API setupProcessing (Vst::ProcessSetup&) override { return kResultOk; }
    tresult PLUGIN_API setProcessing (TBool) override { return kResultOk; }
    tresult PLUGIN_API process (Vst::ProcessData& data) override
    {
        if (auto* changes = data.inputParameterChanges)
            for (int32 i = 0; i < changes->getParameterCount(); ++i)
                if (auto* q = changes->getParameterData (i); q != nullptr && q->getParameterId() == 0)
                {
                    int32 offset = 0;
                    Vst::ParamValue v = 0;
                    // Only the last point of parameter 0 in the block is kept as gain.
                    if (q->getPoint (q->getPointCount() - 1, offset, v) == kResultOk)
                        gain = v;
                }
        if (auto* events = data.inputEvents)
            for (int32 i = 0; i < events->getEventCount(); ++i)
            {
                Vst::Event e {};
                if (events->getEvent (i, e) != kResultOk)
                    continue;
                // A note-on sets level to its velocity, a note-off sets it to 0, and CC 7 sets
                // volume to value / 127; the last event of a kind in the block wins.
                if (e.type == Vst::Event::kNoteOnEvent)
                    level = e.noteOn.velocity;
                else if (e.type == Vst::Event::kNoteOffEvent)
                    level = 0;
                else if (e.type == Vst::Event::kLegacyMIDICCOutEvent && e.midiCCOut.controlNumber == 7)
                    volume = e.midiCCOut.value / 127.0;
            }
        // Right channel: 0.25 while the context says playing, plus an eighth per quarter note
        // of position, at most 1.
        double right = 0;
        if (data.processContext != nullptr && (data.processContext->state & Vst::ProcessContext::kPlaying) != 0)
            right = std::min (1.0, 0.25 + data.processContext->projectTimeMusic / 8.0);
        for (int32 c = 0; c < (data.numOutputs > 0 ? data.outputs[0].numChannels : 0); ++c)
            for (int32 s = 0; s < data.numSamples; ++s)
                data.outputs[0].channelBuffers32[c][s] = (float) (c == 0 ? level * gain * volume : right);
        return kResultOk;
    }
    uint32 PLUGIN_API getTailSamples() override { return 0; }

    // IEditController
    tresult PLUGIN_API setComponentState (IBStream*) override { return kResultOk; }
    // One parameter, id 0, named "Gain"; plain and normalized values are the same number.
    int32 PLUGIN_API getParameterCount() override { return 1; }
    tresult PLUGIN_API getParameterInfo (int32 index, Vst::ParameterInfo& info) override
    {
        if (index != 0)
            return kInvalidArgument;
        info = {};
        info.id = 0;
        const char* t = "Gain";
        for (int i = 0; t[i] != 0; ++i)
            info.title[i] = (Vst::TChar) t[i];
        info.defaultNormalizedValue = 1.0;
        info.flags = Vst::ParameterInfo::kCanAutomate;
        return kResultOk;
    }
    tresult PLUGIN_API getParamStringByValue (Vst::ParamID, Vst::ParamValue, Vst::String128) override { return kNotImplemented; }
    tresult PLUGIN_API getParamValueByString (Vst::ParamID, Vst::TChar*, Vst::ParamValue&) override { return kNotImplemented; }
    Vst::ParamValue PLUGIN_API normalizedParamToPlain (Vst::ParamID, Vst::ParamValue v) override { return v; }
    Vst::ParamValue PLUGIN_API plainParamToNormalized (Vst::ParamID, Vst::ParamValue v) override { return v; }
    // The controller and the processor are one object, so this reports the gain that process or
    // setState last set; setParamNormalized changes nothing.
    Vst::ParamValue PLUGIN_API getParamNormalized (Vst::ParamID) override { return gain; }
    tresult PLUGIN_API setParamNormalized (Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    // The previous IProgress is released first; a null handler, or one without IProgress, leaves
    // progress null, which stops onTimer from reporting.
    tresult PLUGIN_API setComponentHandler (Vst::IComponentHandler* handler) override
    {
        if (progress != nullptr)
            progress->release();
        progress = nullptr;
        if (handler != nullptr)
            handler->queryInterface (Vst::IProgress::iid, (void**) &progress);
        return kResultOk;
    }
    IPlugView* PLUGIN_API createView (FIDString) override { return nullptr; }

private:
    // The flag is set under the lock so the waiting worker sees it when notified; after terminate,
    // the destructor's call joins nothing, since the thread is no longer joinable.
    void stopWorker()
    {
        {
            std::lock_guard<std::mutex> l (workerLock);
            workerStop = true;
        }
        workerWake.notify_all();
        if (worker.joinable())
            worker.join();
    }

    // The count is atomic because addRef and release may come from any thread.
    std::atomic<uint32> refs { 1 };
    Linux::IRunLoop* runLoop = nullptr;
    Vst::IProgress* progress = nullptr;
    Vst::IProgress::ID progressId = 0;
    // -1 marks descriptors that are not open; terminate resets them to -1 after closing.
    int fds[2] { -1, -1 };
    std::atomic<bool> poked { false };
    // ticks and fdOnMain change only in the run loop callbacks, while fdCalls is atomic.
    int ticks = 0, fdOnMain = 0;
    std::atomic<int> fdCalls { 0 };
    std::thread worker;
    std::mutex workerLock;
    std::condition_variable workerWake;
    bool workerStop = false;
    int channels = 2;
    double gain = 1.0, level = 0.0, volume = 1.0;
};

// The factory is a static object: addRef and release always return 1 and never delete it, and
// queryInterface adds no reference.
class Factory final : public IPluginFactory
{
public:
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (iid, IPluginFactory::iid) || FUnknownPrivate::iidEqual (iid, FUnknown::iid))
        {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
    tresult PLUGIN_API getFactoryInfo (PFactoryInfo* info) override
    {
        *info = PFactoryInfo ("Host test fixture", "", "", PFactoryInfo::kNoFlags);
        return kResultOk;
    }
    int32 PLUGIN_API countClasses() override { return 1; }
    tresult PLUGIN_API getClassInfo (int32 index, PClassInfo* info) override
    {
        if (index != 0)
            return kInvalidArgument;
        TUID cid;
        kFixtureUid.toTUID (cid);
        *info = PClassInfo (cid, PClassInfo::kManyInstances, kVstAudioEffectClass, "HostFixture");
        return kResultOk;
    }
    // The new Fixture starts with one reference; a successful queryInterface adds one, and the
    // release drops the creator's, leaving the caller the only owner. On failure the release
    // brings the count to 0 and deletes the object.
    tresult PLUGIN_API createInstance (FIDString cid, FIDString iid, void** obj) override
    {
        if (! FUnknownPrivate::iidEqual (cid, kFixtureUid.toTUID()))
            return kNoInterface;
        auto* f = new Fixture();
        const auto r = f->queryInterface (iid, obj);
        f->release();
        return r;
    }
};
} // namespace

extern "C"
{
// The factory lives until the module unloads; ModuleEntry and ModuleExit do nothing and report
// success.
SMTG_EXPORT_SYMBOL IPluginFactory* PLUGIN_API GetPluginFactory()
{
    static Factory factory;
    return &factory;
}
SMTG_EXPORT_SYMBOL bool ModuleEntry (void*) { return true; }
SMTG_EXPORT_SYMBOL bool ModuleExit() { return true; }
}
