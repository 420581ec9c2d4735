#pragma once
#include "HostRunLoop.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include <X11/Xlib.h>
#include <atomic>
#include <string>
#include <vector>

namespace notation_host
{
// The plug-in window as a Linux host shows it: a top-level X11 window that the plug-in's view
// embeds itself into ("X11EmbedWindowID"), and a frame that answers resize requests and
// offers the host's run loop.
class EditorWindow final : public Steinberg::IPlugFrame
{
public:
    explicit EditorWindow (HostRunLoop& loop) : runLoop (loop) {}
    ~EditorWindow();

    bool open (Steinberg::Vst::IEditController* controller, std::string& error);
    void close();
    bool isOpen() const { return view != nullptr; }

    bool move (int x, int y, std::string& error);
    // The window as the user sees it, read back from the X server and written as PNG.
    bool screenshot (const std::string& file, std::string& error);
    // The same picture in memory, as rows of RGB bytes.
    bool capture (std::vector<unsigned char>& rgb, int& w, int& h, std::string& error);

    int width() const { return rect.getWidth(); }
    int height() const { return rect.getHeight(); }
    int resizeRequests() const { return resizes; }

    Steinberg::tresult PLUGIN_API resizeView (Steinberg::IPlugView* v, Steinberg::ViewRect* newSize) override;
    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return ++refs; }
    Steinberg::uint32 PLUGIN_API release() override { return --refs; }

    // The host's own X connection, opened with the first editor and closed at unload.
    static void closeDisplay();

private:
    HostRunLoop& runLoop;
    Steinberg::IPlugView* view = nullptr;
    Window window = 0;
    Steinberg::ViewRect rect;
    int resizes = 0;
    std::atomic<Steinberg::uint32> refs { 1 };
};
} // namespace notation_host
