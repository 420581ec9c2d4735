#pragma once
#include <array>

namespace sorvel
{
// Every period and pause of the processor and its editor, in one place. The defaults are the
// product's; tests shorten them before they build a processor (they are read when used, so a
// change applies to what starts afterwards).
struct ProcessorTimings
{
    // Score watchers.
    int trackWatchMs = 2000;
    int trackDisappearMs = 8000;
    int scoreWatchMs = 2000;
    int muteWatchMs = 500;
    int bindRevalidateMs = 3000;
    int flickerGuardMs = 6000;

    // Host programs and voices.
    int programRetryMs = 3000;
    int defaultVoiceSeedMs = 3000;

    // Per-score settings stores.
    int storeMs = 500;

    // Automatic rendering: pauses after 0-9, 10-19, 20-29 and 30 or more failed starts.
    std::array<int, 4> autoRenderPausesMs { 2000, 5000, 10000, 30000 };
    int autoRenderMaxFailures = 60;
    int autoRenderStepMs = 100;
    int autoRenderStopWaitMs = 2000;

    // The audio thread's hand-off to the message thread.
    int asyncHandOffMs = 10;

    // Editor.
    int editorSlowTickMs = 1500;
    int editorFastTickMs = 33;
    int editorFolderWatchMs = 2000;
};

// The process's timings: read by the product, changed only by tests.
ProcessorTimings& processorTimings();
} // namespace sorvel
