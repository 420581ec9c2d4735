// Entry point of the web-view test programs. The program counts as a JUCE standalone
// application, so JUCE starts its web-view helper by running this same program with
// "--juce-gtkwebkitfork-child" (fork and exec); that call enters the helper's main here.
#include <gtest/gtest.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

extern "C" int juce_gtkWebkitMain (int argc, const char* const* argv);

namespace
{
juce::JUCEApplicationBase* noApplication() { return nullptr; }
} // namespace

int main (int argc, char** argv)
{
    if (argc >= 2 && std::strcmp (argv[1], "--juce-gtkwebkitfork-child") == 0)
        return juce_gtkWebkitMain (argc, argv);

    std::signal (SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest (&argc, argv);

    // The process-table checks look for helpers in this program's own process group.
    if (std::getenv ("DISPLAY") == nullptr || getpgrp() != getpid())
    {
        std::fprintf (stderr, "Web-view tests run under sorvel_xvfb_run (an X server of their own and "
                              "a process group of their own).\n");
        return 2;
    }

    // Never called: JUCE only reads it to tell a standalone application from a plug-in.
    juce::JUCEApplicationBase::createInstance = &noApplication;
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
