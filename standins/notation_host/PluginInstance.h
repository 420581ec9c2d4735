#pragma once
#include "HostObjects.h"
#include "public.sdk/source/vst/hosting/module.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"
#include <memory>
#include <string>
#include <vector>

namespace notation_host
{
struct Transport
{
    bool playing = false;
    long long positionSamples = 0;
    double positionQuarters = 0.0;
    double tempo = 120.0;
    bool sendContext = true;
    // The seconds a plug-in derives (project time in samples / the context's rate) come out
    // multiplied by this: 1000000 stands for a host that reports microseconds there.
    double timeScale = 1.0;
};

struct BlockPeaks
{
    std::vector<float> peaks; // per output channel
    int nonFinite = 0;
    double contextSeconds = 0.0; // what the context said, in the plug-in's reading
};

// One plug-in instance: component and controller created from the module's factory,
// connected, with a component handler that offers IProgress; activated for processing.
class PluginInstance
{
public:
    PluginInstance (std::string name, HostRunLoop& loop);
    ~PluginInstance();

    bool create (const VST3::Hosting::PluginFactory& factory, Steinberg::FUnknown* hostContext,
                 double sampleRate, int blockSize, int outputChannels, std::string& error);
    // Deactivates, disconnects and frees both halves; safe to call twice.
    void destroy();

    // The event goes out with the given block of the next `process` (0: its first).
    void queueEvent (const Steinberg::Vst::Event& e, int block = 0) { pendingEvents.push_back ({ block, e }); }
    bool setParameter (const std::string& idOrTitle, double normalised, std::string& error);
    // Runs the blocks on an audio thread while the main thread keeps serving the run loop
    // (unless serveRunLoop is false: then nothing of the plug-in's message thread runs meanwhile).
    // With a capture, each channel's output is appended to it.
    std::vector<BlockPeaks> process (int blocks, bool realtime, Transport& transport,
                                     std::vector<std::vector<float>>* capture = nullptr, bool serveRunLoop = true);
    int outputChannels() const { return channels; }

    bool saveState (std::string& error);
    bool restoreState (std::string& error);
    size_t componentStateSize() const { return componentState.size(); }
    size_t controllerStateSize() const { return controllerState.size(); }
    const std::vector<char>& savedComponentState() const { return componentState; }
    void setSavedComponentState (std::vector<char> bytes)
    {
        componentState = std::move (bytes);
        controllerState.clear();
    }

    const std::string& getName() const { return name; }
    ComponentHandler& handler() { return componentHandler; }
    std::string parametersJson();
    bool isCreated() const { return component != nullptr; }
    Steinberg::Vst::IEditController* editController() const { return controller; }

private:
    std::string name;
    HostRunLoop& runLoop;
    ComponentHandler componentHandler;
    Steinberg::IPtr<Steinberg::Vst::IComponent> component;
    Steinberg::IPtr<Steinberg::Vst::IEditController> controller;
    Steinberg::IPtr<Steinberg::Vst::IAudioProcessor> processor;
    Steinberg::IPtr<Steinberg::Vst::IConnectionPoint> componentPoint, controllerPoint;
    bool separateController = false, connected = false, active = false, processing = false;
    double rate = 44100.0;
    int maxBlock = 512, channels = 2;
    std::vector<std::pair<int, Steinberg::Vst::Event>> pendingEvents;
    std::vector<std::pair<Steinberg::Vst::ParamID, double>> pendingParams;
    std::vector<char> componentState, controllerState;
};
} // namespace notation_host
