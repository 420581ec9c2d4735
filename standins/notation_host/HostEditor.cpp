/*
 * Opens a plug-in's editor view in a plain X11 top-level window and acts as the view's IPlugFrame,
 * so it can answer resize requests. It can also move the window or save a screenshot of it as a
 * PNG. One display connection is opened on first use and shared by every EditorWindow;
 * closeDisplay ends it, and windows must be closed before it is called. open creates the view,
 * checks X11 embedding, sizes the window from the view and then attaches the view; close undoes
 * these steps. capture reads the window's screen area and converts it to RGB bytes for writePng.
 */
#include "HostEditor.h"

#include <X11/Xutil.h>
#include <png.h>
#include <cstdio>
#include <vector>

using namespace Steinberg;

namespace notation_host
{
namespace
{
// Process-wide connection; null until the first open.
Display* hostDisplay = nullptr;

Display* display()
{
    if (hostDisplay == nullptr)
        hostDisplay = XOpenDisplay (nullptr);
    return hostDisplay;
}

// Position of the lowest set bit: 0xff0000 gives 16, and a zero mask gives 0.
int shiftOf (unsigned long mask)
{
    int s = 0;
    while (mask != 0 && (mask & 1) == 0)
    {
        mask >>= 1;
        ++s;
    }
    return s;
}

bool writePng (const std::string& file, int w, int h, const std::vector<unsigned char>& rgb, std::string& error)
{
    FILE* f = std::fopen (file.c_str(), "wb");
    if (f == nullptr)
    {
        error = "cannot write " + file;
        return false;
    }
    auto* png = png_create_write_struct (PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    auto* info = png != nullptr ? png_create_info_struct (png) : nullptr;
    // libpng jumps back here on an error with setjmp returning nonzero, and everything is then
    // freed.
    if (png == nullptr || info == nullptr || setjmp (png_jmpbuf (png)))
    {
        png_destroy_write_struct (&png, &info);
        std::fclose (f);
        error = "PNG encoding failed";
        return false;
    }
    png_init_io (png, f);
    png_set_IHDR (png, info, (png_uint_32) w, (png_uint_32) h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                  PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info (png, info);
    for (int y = 0; y < h; ++y)
        png_write_row (png, const_cast<png_bytep> (rgb.data() + (size_t) y * (size_t) w * 3));
    png_write_end (png, nullptr);
    png_destroy_write_struct (&png, &info);
    // Success also depends on fclose, which reports errors when the file is flushed.
    return std::fclose (f) == 0;
}
} // namespace

EditorWindow::~EditorWindow()
{
    close();
}

bool EditorWindow::open (Vst::IEditController* controller, std::string& error)
{
    // Only one view at a time per window.
    if (view != nullptr)
    {
        error = "editor already open";
        return false;
    }
    if (controller == nullptr)
    {
        error = "no instance";
        return false;
    }
    auto* d = display();
    if (d == nullptr)
    {
        error = "no X display";
        return false;
    }

    view = controller->createView (Vst::ViewType::kEditor);
    if (view == nullptr)
    {
        error = "the plug-in offers no editor view";
        return false;
    }
    if (view->isPlatformTypeSupported (kPlatformTypeX11EmbedWindowID) != kResultTrue)
    {
        error = "the view does not support X11EmbedWindowID";
        // Releases the reference createView returned.
        view->release();
        view = nullptr;
        return false;
    }

    // The window defaults to 520x470 when getSize leaves the rectangle unchanged. Sizes of zero or
    // below become 1, because X rejects windows of zero size.
    rect = ViewRect (0, 0, 520, 470);
    view->getSize (&rect);
    const int w = rect.getWidth() > 0 ? rect.getWidth() : 1;
    const int h = rect.getHeight() > 0 ? rect.getHeight() : 1;

    window = XCreateSimpleWindow (d, DefaultRootWindow (d), 0, 0, (unsigned) w, (unsigned) h, 0,
                                  BlackPixel (d, DefaultScreen (d)), BlackPixel (d, DefaultScreen (d)));
    XStoreName (d, window, "Sorvel (stand-in host)");
    XMapWindow (d, window);
    // Syncs so the window exists on the server before the view is embedded into it.
    XSync (d, False);

    // The frame is set before attaching, so a resize requested during attached reaches resizeView.
    view->setFrame (this);
    if (view->attached (reinterpret_cast<void*> (window), kPlatformTypeX11EmbedWindowID) != kResultOk)
    {
        error = "attached failed";
        // close releases the view and destroys the window.
        close();
        return false;
    }
    return true;
}

void EditorWindow::close()
{
    if (view != nullptr)
    {
        // Undoes attached and setFrame before dropping the last reference.
        view->removed();
        view->setFrame (nullptr);
        view->release();
        view = nullptr;
    }
    // The X window is destroyed only while the display is open; the handle is cleared either way.
    if (window != 0 && hostDisplay != nullptr)
    {
        XDestroyWindow (hostDisplay, window);
        XSync (hostDisplay, False);
    }
    window = 0;
}

void EditorWindow::closeDisplay()
{
    if (hostDisplay != nullptr)
        XCloseDisplay (hostDisplay);
    // Cleared so that a later open reconnects.
    hostDisplay = nullptr;
}

bool EditorWindow::move (int x, int y, std::string& error)
{
    if (window == 0)
    {
        error = "no editor open";
        return false;
    }
    XMoveWindow (hostDisplay, window, x, y);
    XSync (hostDisplay, False);
    return true;
}

bool EditorWindow::screenshot (const std::string& file, std::string& error)
{
    std::vector<unsigned char> rgb;
    int w = 0, h = 0;
    return capture (rgb, w, h, error) && writePng (file, w, h, rgb, error);
}

bool EditorWindow::capture (std::vector<unsigned char>& rgb, int& w, int& h, std::string& error)
{
    if (window == 0)
    {
        error = "no editor open";
        return false;
    }
    auto* d = hostDisplay;
    XWindowAttributes a {};
    XGetWindowAttributes (d, window, &a);
    int rootX = 0, rootY = 0;
    Window child = 0;
    // The window's top-left corner in root coordinates.
    XTranslateCoordinates (d, window, DefaultRootWindow (d), 0, 0, &rootX, &rootY, &child);

    // Read from the root window, so that the embedded view's own windows are included.
    auto* image = XGetImage (d, DefaultRootWindow (d), rootX, rootY, (unsigned) a.width, (unsigned) a.height, AllPlanes, ZPixmap);
    if (image == nullptr)
    {
        error = "XGetImage failed";
        return false;
    }

    // Each channel is masked and shifted down to its low bits; with 8-bit masks such as 0xff0000,
    // each channel fits one byte.
    const int rs = shiftOf (image->red_mask), gs = shiftOf (image->green_mask), bs = shiftOf (image->blue_mask);
    rgb.assign ((size_t) a.width * (size_t) a.height * 3, 0);
    for (int y = 0; y < a.height; ++y)
    {
        for (int x = 0; x < a.width; ++x)
        {
            const auto p = XGetPixel (image, x, y);
            auto* out = rgb.data() + ((size_t) y * (size_t) a.width + (size_t) x) * 3;
            out[0] = (unsigned char) ((p & image->red_mask) >> rs);
            out[1] = (unsigned char) ((p & image->green_mask) >> gs);
            out[2] = (unsigned char) ((p & image->blue_mask) >> bs);
        }
    }
    XDestroyImage (image);
    w = a.width;
    h = a.height;
    return true;
}

tresult PLUGIN_API EditorWindow::resizeView (IPlugView* v, ViewRect* newSize)
{
    // Only resize requests from this window's own view are accepted.
    if (v == nullptr || newSize == nullptr || v != view)
        return kInvalidArgument;
    ++resizes;
    rect = *newSize;
    if (window != 0)
    {
        XResizeWindow (hostDisplay, window, (unsigned) (rect.getWidth() > 0 ? rect.getWidth() : 1), (unsigned) (rect.getHeight() > 0 ? rect.getHeight() : 1));
        XSync (hostDisplay, False);
    }
    // The view is told its new size after the X window has been resized.
    view->onSize (newSize);
    return kResultTrue;
}

tresult PLUGIN_API EditorWindow::queryInterface (const TUID iid, void** obj)
{
    if (FUnknownPrivate::iidEqual (iid, IPlugFrame::iid) || FUnknownPrivate::iidEqual (iid, FUnknown::iid))
    {
        // The reference is added before the interface is handed out, as FUnknown requires.
        addRef();
        *obj = static_cast<IPlugFrame*> (this);
        return kResultOk;
    }
    // Run-loop requests are answered by the runLoop member.
    if (FUnknownPrivate::iidEqual (iid, Linux::IRunLoop::iid))
        return runLoop.queryInterface (iid, obj);
    *obj = nullptr;
    return kNoInterface;
}
} // namespace notation_host
