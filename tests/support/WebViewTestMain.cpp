// Entry point of the web-view test programs. The program counts as a JUCE standalone
// application, so JUCE starts its web-view helper by running this same program with
// "--juce-gtkwebkitfork-child" (fork and exec); that call enters the helper's main here.
#include <gtest/gtest.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <unistd.h>

extern "C" int juce_gtkWebkitMain (int argc, const char* const* argv);

namespace
{
juce::JUCEApplicationBase* noApplication() { return nullptr; }

// A crash names the test it came in and where it came from before the program dies of it, so
// that a rare one in a loaded run leaves something to go on (ctest shows only the signal).
char runningTest[512] = "(none)";

struct RunningTestName : ::testing::EmptyTestEventListener
{
    void OnTestStart (const ::testing::TestInfo& t) override
    {
        std::snprintf (runningTest, sizeof (runningTest), "%s.%s", t.test_suite_name(), t.name());
    }
};

void say (const char* text) { [[maybe_unused]] const auto n = ::write (STDERR_FILENO, text, std::strlen (text)); }

void onCrash (int signal)
{
    char number[] = "[crash] signal 00 in ";
    number[15] = (char) ('0' + signal / 10 % 10);
    number[16] = (char) ('0' + signal % 10);
    say (number);
    say (runningTest);
    say ("\n");
    void* frames[64];
    backtrace_symbols_fd (frames, backtrace (frames, 64), STDERR_FILENO);
    std::signal (signal, SIG_DFL);
    std::raise (signal);
}

void reportCrashes()
{
    void* warm[2];
    backtrace (warm, 2); // loads what backtrace needs outside the handler
    struct sigaction action {};
    action.sa_handler = onCrash;
    action.sa_flags = SA_RESETHAND;
    sigemptyset (&action.sa_mask);
    for (const int signal : { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT })
        sigaction (signal, &action, nullptr);
}
} // namespace

int main (int argc, char** argv)
{
    if (argc >= 2 && std::strcmp (argv[1], "--juce-gtkwebkitfork-child") == 0)
        return juce_gtkWebkitMain (argc, argv);

    std::signal (SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest (&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append (new RunningTestName());
    reportCrashes();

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
