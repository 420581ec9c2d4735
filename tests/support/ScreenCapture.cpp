/*
 * Reads pixels from the X server's root window into a JUCE image and saves screenshots as PNG
 * files in the build folder. captureScreen opens and closes its own display connection on each
 * call, and screenshot builds on it while adding test expectations.
 */
#include "tests/support/ScreenCapture.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>
#include <set>

// After JUCE: Xlib's macros would break its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace sorvel::test
{
juce::Image captureScreen (juce::Rectangle<int> area)
{
    // With no reachable X server the result is an invalid image, which screenshot then reports as
    // a failed assertion.
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return {};
    juce::Image image;
    if (XImage* x = XGetImage (display, DefaultRootWindow (display), area.getX(), area.getY(),
                               (unsigned) area.getWidth(), (unsigned) area.getHeight(), AllPlanes, ZPixmap))
    {
        image = juce::Image (juce::Image::RGB, area.getWidth(), area.getHeight(), false);
        juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < area.getHeight(); ++y)
            for (int x0 = 0; x0 < area.getWidth(); ++x0)
            {
                const auto p = XGetPixel (x, x0, y);
                // Each channel is masked out of the pixel value and shifted to one byte: with
                // masks 0xff0000, 0xff00 and 0xff, pixel 0x336699 gives red 0x33, green 0x66 and
                // blue 0x99.
                pixels.setPixelColour (x0, y, juce::Colour ((juce::uint8) ((p & x->red_mask) >> 16),
                                                            (juce::uint8) ((p & x->green_mask) >> 8),
                                                            (juce::uint8) (p & x->blue_mask)));
            }
        XDestroyImage (x);
    }
    XCloseDisplay (display);
    return image;
}

void screenshot (const juce::String& name, juce::Rectangle<int> area)
{
    auto image = captureScreen (area);
    ASSERT_TRUE (image.isValid());
    std::set<juce::uint32> colours;
    // Sampling every third pixel in each direction keeps the count cheap; more than 20 distinct
    // colours counts as painted content.
    for (int y = 0; y < image.getHeight(); y += 3)
        for (int x = 0; x < image.getWidth(); x += 3)
            colours.insert (image.getPixelAt (x, y).getARGB());
    EXPECT_GT (colours.size(), 20u) << name << " looks blank";

    const auto file = buildDir().getChildFile ("screenshots").getChildFile (name + ".png");
    file.getParentDirectory().createDirectory();
    // The old file is deleted first because FileOutputStream appends to an existing file.
    file.deleteFile();
    juce::FileOutputStream out (file);
    ASSERT_TRUE (out.openedOk());
    ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
}
} // namespace sorvel::test
