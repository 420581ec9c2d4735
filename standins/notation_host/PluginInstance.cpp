/*
 * Hosts one VST3 plug-in from creation to teardown. create picks an audio-effect class from the
 * factory and pairs it with an edit controller, connecting the two when they are separate objects.
 * It then copies the component's state into the controller, sets up a 32-bit output bus and starts
 * processing. destroy undoes these steps in reverse; create calls it on failures after the
 * controller is found, and the destructor calls it too. setParameter and queueEvent queue work
 * that the next process call delivers; process runs the blocks on its own thread while the caller
 * pumps the run loop, then writes back the advanced transport. saveState and restoreState keep
 * both halves' state as byte vectors on the instance.
 */
#include "PluginInstance.h"
#include "Json.h"
#include "public.sdk/source/common/memorystream.h"
#include "public.sdk/source/vst/utility/stringconvert.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/vstspeaker.h"
#include "pluginterfaces/base/funknownimpl.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <pthread.h>
#include <thread>

using namespace Steinberg;

namespace notation_host
{
namespace
{
// Builds the context a plug-in sees for one block. The rate is divided by timeScale so that
// projectTimeSamples / sampleRate comes out timeScale times larger. For example, at 48000 Hz with
// timeScale 1000000 the reported rate is 0.048, so 48000 samples read as 1000000 seconds. A
// non-positive timeScale leaves the rate unscaled. The time signature is fixed at 4/4, and
// kPlaying is set only while the transport plays.
Vst::ProcessContext contextFor (const Transport& t, double rate)
{
    Vst::ProcessContext context {};
    context.sampleRate = t.timeScale > 0.0 ? rate / t.timeScale : rate;
    context.projectTimeSamples = t.positionSamples;
    context.projectTimeMusic = t.positionQuarters;
    context.tempo = t.tempo;
    context.timeSigNumerator = 4;
    context.timeSigDenominator = 4;
    context.state = Vst::ProcessContext::kProjectTimeMusicValid | Vst::ProcessContext::kTempoValid
                  | Vst::ProcessContext::kTimeSigValid | (t.playing ? (uint32) Vst::ProcessContext::kPlaying : 0u);
    return context;
}

// The events of each block of one `process` step, built before the audio thread starts.
std::vector<EventList> eventsPerBlock (const std::vector<std::pair<int, Vst::Event>>& pending, int blocks)
{
    // Only events whose block index lies in 0..blocks-1 land in a list; a negative or zero block
    // count yields no lists at all.
    std::vector<EventList> lists ((size_t) std::max (0, blocks));
    for (auto e : pending)
        if (e.first >= 0 && e.first < blocks)
            lists[(size_t) e.first].addEvent (e.second);
    return lists;
}
} // namespace

PluginInstance::PluginInstance (std::string n, HostRunLoop& loop) : name (std::move (n)), runLoop (loop) {}

PluginInstance::~PluginInstance() { destroy(); }

bool PluginInstance::create (const VST3::Hosting::PluginFactory& factory, FUnknown* hostContext,
                             double sampleRate, int blockSize, int outputChannels, std::string& error)
{
    rate = sampleRate;
    maxBlock = blockSize;
    channels = outputChannels;

    // Takes the first audio-effect class the factory actually instantiates; a later class is tried
    // only when creating an earlier one returns null.
    for (auto& info : factory.classInfos())
    {
        if (info.category() != kVstAudioEffectClass)
            continue;
        component = factory.createInstance<Vst::IComponent> (info.ID());
        if (component)
            break;
    }
    if (! component)
    {
        error = "no audio component class in the module";
        return false;
    }
    if (component->initialize (hostContext) != kResultOk)
    {
        error = "component initialize failed";
        // Dropping the pointer here means destroy will not terminate a component whose initialize
        // failed, and isCreated reports false.
        component = nullptr;
        return false;
    }

    // A single-object plug-in exposes the controller interface on the component itself;
    // separateController then stays false, so destroy terminates that shared object only once, as
    // the component.
    controller = U::cast<Vst::IEditController> (component);
    if (! controller)
    {
        TUID cid;
        if (component->getControllerClassId (cid) == kResultOk)
        {
            controller = factory.createInstance<Vst::IEditController> (VST3::UID::fromTUID (cid));
            separateController = controller != nullptr;
            // A failed controller initialize still falls through to the "no edit controller" check
            // below, which keeps this more specific message because error is no longer empty.
            if (controller && controller->initialize (hostContext) != kResultOk)
            {
                error = "controller initialize failed";
                controller = nullptr;
                separateController = false;
            }
        }
    }
    if (! controller)
    {
        if (error.empty())
            error = "no edit controller";
        destroy();
        return false;
    }

    // The handler goes in before the halves are connected: the plug-in hands it on to its
    // own code once, at connection time.
    controller->setComponentHandler (&componentHandler);

    // Connection points are joined only for a separate controller, and the connected flag lets
    // destroy disconnect exactly what was connected here.
    if (separateController)
    {
        componentPoint = U::cast<Vst::IConnectionPoint> (component);
        controllerPoint = U::cast<Vst::IConnectionPoint> (controller);
        if (componentPoint && controllerPoint)
        {
            componentPoint->connect (controllerPoint);
            controllerPoint->connect (componentPoint);
            connected = true;
        }
    }

    {
        // Gives the controller the component's current state so its parameter values match; the
        // stream is rewound first because getState leaves its position at the end of what it
        // wrote.
        auto stream = owned (new MemoryStream());
        if (component->getState (stream) == kResultOk)
        {
            stream->seek (0, IBStream::kIBSeekSet, nullptr);
            controller->setComponentState (stream);
        }
    }

    processor = U::cast<Vst::IAudioProcessor> (component);
    if (! processor)
    {
        error = "component is no audio processor";
        destroy();
        return false;
    }

    // Any channel count other than 1 asks for stereo. A refused arrangement only records a
    // message: create carries on and can still return true with error set.
    Vst::SpeakerArrangement out = channels == 1 ? Vst::SpeakerArr::kMono : Vst::SpeakerArr::kStereo;
    if (processor->setBusArrangements (nullptr, 0, &out, 1) != kResultTrue)
        error = "output arrangement refused";

    // Only the first output audio bus and the first event input bus are switched on; every other
    // bus of those kinds is explicitly switched off.
    for (int32 i = 0; i < component->getBusCount (Vst::kAudio, Vst::kOutput); ++i)
        component->activateBus (Vst::kAudio, Vst::kOutput, i, i == 0);
    for (int32 i = 0; i < component->getBusCount (Vst::kEvent, Vst::kInput); ++i)
        component->activateBus (Vst::kEvent, Vst::kInput, i, i == 0);

    Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, maxBlock, rate };
    if (processor->setupProcessing (setup) != kResultOk)
    {
        error = "setupProcessing failed";
        destroy();
        return false;
    }
    if (component->setActive (true) != kResultOk)
    {
        error = "setActive failed";
        destroy();
        return false;
    }
    // The active and processing flags record which steps succeeded, so destroy reverses only
    // those.
    active = true;
    processor->setProcessing (true);
    processing = true;
    return true;
}

void PluginInstance::destroy()
{
    // Teardown order is stop processing, deactivate, disconnect, detach the handler, terminate the
    // controller, then the component. Every flag and pointer is reset, so a second call finds
    // nothing left to undo.
    if (processor && processing)
        processor->setProcessing (false);
    processing = false;
    if (component && active)
        component->setActive (false);
    active = false;

    if (connected)
    {
        componentPoint->disconnect (controllerPoint);
        controllerPoint->disconnect (componentPoint);
        connected = false;
    }
    componentPoint = nullptr;
    controllerPoint = nullptr;
    processor = nullptr;

    if (controller)
    {
        controller->setComponentHandler (nullptr);
        if (separateController)
            controller->terminate();
        controller = nullptr;
    }
    if (component)
    {
        component->terminate();
        component = nullptr;
    }
    separateController = false;
}

// Matches either the UTF-8 title or the decimal id, and the first match in index order wins. The
// value is applied to the controller at once and also queued, so the next process call hands it to
// the processor at sample offset 0 of its first block.
bool PluginInstance::setParameter (const std::string& idOrTitle, double value, std::string& error)
{
    if (! controller)
    {
        error = "no instance";
        return false;
    }
    bool found = false;
    Vst::ParamID id = 0;
    const int32 count = controller->getParameterCount();
    for (int32 i = 0; i < count && ! found; ++i)
    {
        Vst::ParameterInfo info {};
        if (controller->getParameterInfo (i, info) != kResultOk)
            continue;
        if (utf16ToUtf8 (info.title) == idOrTitle || std::to_string (info.id) == idOrTitle)
        {
            id = info.id;
            found = true;
        }
    }
    if (! found)
    {
        error = "no parameter " + idOrTitle;
        return false;
    }
    controller->setParamNormalized (id, value);
    pendingParams.emplace_back (id, value);
    return true;
}

// Returns "[]" without a controller. Otherwise lists each visible parameter with its id, title,
// step count and current normalized value, skipping parameters whose info cannot be read.
std::string PluginInstance::parametersJson()
{
    std::vector<std::string> items;
    if (! controller)
        return "[]";
    const int32 count = controller->getParameterCount();
    for (int32 i = 0; i < count; ++i)
    {
        Vst::ParameterInfo info {};
        if (controller->getParameterInfo (i, info) != kResultOk)
            continue;
        const auto title = utf16ToUtf8 (info.title);
        // The per-channel controller stand-ins some plug-ins expose number in the thousands.
        if ((info.flags & Vst::ParameterInfo::kIsHidden) != 0 || title.rfind ("MIDI CC ", 0) == 0)
            continue;
        items.push_back (Json::object ({ { "id", std::to_string (info.id) },
                                         { "title", Json::quote (title) },
                                         { "steps", std::to_string (info.stepCount) },
                                         { "value", Json::number (controller->getParamNormalized (info.id)) } }));
    }
    return Json::array (items);
}

std::vector<BlockPeaks> PluginInstance::process (int blocks, bool realtime, Transport& transport,
                                                 std::vector<std::vector<float>>* capture, bool serveRunLoop)
{
    // One entry per requested block is always returned; when no processor exists, each entry keeps
    // empty peaks and zero counts.
    std::vector<BlockPeaks> result ((size_t) std::max (0, blocks));
    if (! processor || blocks <= 0)
        return result;

    // Each channel gets one maxBlock-sized buffer that is reused for every block and zeroed before
    // each process call.
    std::vector<std::vector<float>> buffers ((size_t) channels, std::vector<float> ((size_t) maxBlock));
    std::vector<float*> channelPointers;
    for (auto& b : buffers)
        channelPointers.push_back (b.data());
    for (auto& r : result)
        r.peaks.assign ((size_t) channels, 0.0f);

    auto events = eventsPerBlock (pendingEvents, blocks);
    // Events for blocks beyond this step wait for the next one.
    std::vector<std::pair<int, Vst::Event>> later;
    // With blocks = 4, an event queued for block 6 is kept as block 2 of the next call. Events
    // with a negative block index are neither delivered nor kept.
    for (auto& e : pendingEvents)
        if (e.first >= blocks)
            later.push_back ({ e.first - blocks, e.second });
    pendingEvents.swap (later);
    if (capture != nullptr)
        capture->resize ((size_t) channels);
    // Every queued parameter change goes in at sample 0 and reaches the processor only with block
    // 0 (see inputParameterChanges below). Output changes are discarded after each block.
    ParameterChanges inputChanges, outputChanges;
    for (auto& p : pendingParams)
    {
        int32 index = 0;
        if (auto* q = inputChanges.addParameterData (p.first, index))
            q->addPoint (0, p.second, index);
    }
    pendingParams.clear();

    std::atomic<bool> done { false };
    // The thread captures by reference; it works on its own copy of the transport and writes it
    // back only at the end, and the caller reads it after join.
    const Transport start = transport;
    const double rateCopy = rate;
    const int blockSize = maxBlock;
    const int numChannels = channels;

    std::thread audio ([&]
    {
        pthread_setname_np (pthread_self(), "HostAudio");
        Vst::ProcessContext context {};
        Transport t = start;
        const auto begin = std::chrono::steady_clock::now();
        for (int b = 0; b < blocks; ++b)
        {
            if (realtime)
                std::this_thread::sleep_until (begin + std::chrono::duration<double> ((double) b * blockSize / rateCopy));

            for (auto& buf : buffers)
                std::fill (buf.begin(), buf.end(), 0.0f);

            context = contextFor (t, rateCopy);

            Vst::AudioBusBuffers out {};
            out.numChannels = numChannels;
            out.channelBuffers32 = channelPointers.data();

            Vst::ProcessData data {};
            data.processMode = Vst::kRealtime;
            data.symbolicSampleSize = Vst::kSample32;
            data.numSamples = blockSize;
            data.numInputs = 0;
            data.numOutputs = 1;
            data.outputs = &out;
            data.inputParameterChanges = b == 0 ? &inputChanges : nullptr;
            data.outputParameterChanges = &outputChanges;
            data.inputEvents = &events[(size_t) b];
            data.outputEvents = nullptr;
            data.processContext = t.sendContext ? &context : nullptr;

            processor->process (data);
            outputChanges.clear();
            if (capture != nullptr)
                for (int c = 0; c < numChannels; ++c)
                    (*capture)[(size_t) c].insert ((*capture)[(size_t) c].end(), buffers[(size_t) c].begin(),
                                                   buffers[(size_t) c].begin() + blockSize);

            auto& r = result[(size_t) b];
            // This is the time the plug-in would derive: position 96000 with a context rate of
            // 48000 gives 2.0 seconds. Without sendContext it is 0.
            r.contextSeconds = t.sendContext ? (double) context.projectTimeSamples / context.sampleRate : 0.0;
            for (int c = 0; c < numChannels; ++c)
                for (int i = 0; i < blockSize; ++i)
                {
                    // Non-finite samples are counted across all channels, while each channel's
                    // peak is the largest absolute value among its finite samples only.
                    const float v = buffers[(size_t) c][(size_t) i];
                    if (! std::isfinite (v))
                        ++r.nonFinite;
                    else
                        r.peaks[(size_t) c] = std::max (r.peaks[(size_t) c], std::fabs (v));
                }

            // The position advances only while playing: blockSize samples and blockSize / rate *
            // tempo / 60 quarters per block. For example, 512 samples at 48000 Hz and 120 bpm add
            // about 0.0213 quarters.
            if (t.playing)
            {
                t.positionSamples += blockSize;
                t.positionQuarters += (double) blockSize / rateCopy * t.tempo / 60.0;
            }
        }
        transport = t;
        done = true;
    });

    // The calling thread services the run loop until the audio thread finishes; with serveRunLoop
    // false it just waits in join.
    while (serveRunLoop && ! done.load())
        runLoop.pumpOnce (2);
    audio.join();
    return result;
}

// The component's state is required and replaces any earlier saved bytes. The controller's state
// is optional, and it is cleared when getState fails so that stale bytes are not restored later.
bool PluginInstance::saveState (std::string& error)
{
    if (! component)
    {
        error = "no instance";
        return false;
    }
    auto copyOut = [] (MemoryStream& s, std::vector<char>& to)
    {
        to.assign (s.getData(), s.getData() + s.getSize());
    };
    auto a = owned (new MemoryStream());
    if (component->getState (a) != kResultOk)
    {
        error = "component getState failed";
        return false;
    }
    copyOut (*a, componentState);
    auto b = owned (new MemoryStream());
    if (controller->getState (b) == kResultOk)
        copyOut (*b, controllerState);
    else
        controllerState.clear();
    return true;
}

bool PluginInstance::restoreState (std::string& error)
{
    if (! component)
    {
        error = "no instance";
        return false;
    }
    if (componentState.empty())
    {
        error = "no saved state";
        return false;
    }
    // The saved component bytes go to the component first; the same stream, rewound, then feeds
    // the controller's setComponentState so both halves agree.
    auto a = owned (new MemoryStream (componentState.data(), (TSize) componentState.size()));
    if (component->setState (a) != kResultOk)
    {
        error = "component setState failed";
        return false;
    }
    a->seek (0, IBStream::kIBSeekSet, nullptr);
    controller->setComponentState (a);
    // Controller state is applied only if some was saved, and the result of its setState is not
    // checked.
    if (! controllerState.empty())
    {
        auto b = owned (new MemoryStream (controllerState.data(), (TSize) controllerState.size()));
        controller->setState (b);
    }
    return true;
}
} // namespace notation_host
