// GoogleTest entry point with JUCE initialised; the main thread is JUCE's message thread.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <csignal>

int main (int argc, char** argv)
{
    // A peer that closes early must fail a test, not kill the test program.
    std::signal (SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    const int result = RUN_ALL_TESTS();
    return result;
}
