#pragma once
#include "tests/support/StandInServer.h"
#include <juce_core/juce_core.h>
#include <memory>

namespace sorvel::test
{
// One run of the stand-in notation host: the host binary is copied (a link would not change
// the path the plug-in sees) to <root>/<relativeExecutable>, started there in its own process
// group with the current environment (TempHome's HOME), SIGPIPE at its default and no signal
// blocked, and a time limit, and its JSON read.
struct HostRunResult
{
    bool started = false, timedOut = false;
    int exitCode = -1;
    juce::var json;       // the host's report; void when it wrote none
    juce::String output;  // the host's standard output and error
};

// hostOptions: further command-line options of the host (e.g. "--sample-rate", "44100.4").
HostRunResult runHost (const juce::File& root, const juce::String& relativeExecutable,
                       const juce::StringArray& steps, int timeoutMs = 60000,
                       const juce::StringArray& hostOptions = {});

// Starts the host as runHost does, without waiting: the process id (the leader of its own
// process group), or -1. The caller ends it and reaps it; its report and output are written
// to <root>/host-report.json and <root>/host-output.txt.
int startHost (const juce::File& root, const juce::String& relativeExecutable, const juce::StringArray& steps,
               const juce::StringArray& hostOptions = {});

// The steps' results whose "step" is the given name, in order.
juce::Array<juce::var> stepsNamed (const juce::var& json, const juce::String& name);

// True when a thread name in the list starts with the given name cut to the 15 characters
// Linux keeps.
bool hasThread (const juce::var& threadList, const juce::String& name);
int countThreads (const juce::var& threadList, const juce::String& name);

// Writes <appFolder>/Contents/Info.plist with the short version string.
void writeInfoPlist (const juce::File& appFolder, const juce::String& version);

// The decoded lines of the log file under HOME (empty when there is none).
juce::StringArray readLog (const juce::File& home);

// The stand-in render server on the production port, where the bundle in the host looks for it.
// Without a loopback of the test program's own (tests/support/PrivateLoopback.h), another
// process may hold the port for a while (the lock of the test run covers only its own tests):
// the start is retried until the port is free. Null, with a test failure, at the deadline.
std::unique_ptr<StandInServer> startOnProductionPort (juce::StringArray arguments = {}, int deadlineMs = 240000);
} // namespace sorvel::test
