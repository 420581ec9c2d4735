#pragma once
#include <functional>

namespace sorvel
{
// Worker threads that outlive the window that started them (voice list, cache clearing, log
// export). They are counted process-wide and joined, never killed: the last processor of the
// process waits for them before it goes, so none runs on after the module could be unloaded.
// Each job must end on its own within its requests' timeouts.
namespace DetachedWorkers
{
    // Runs job on a new thread; false (job not run) when no thread can be started.
    bool start (std::function<void()> job);

    // Joins every worker started so far; returns when all have ended.
    void awaitAll();

    // Workers that have not ended yet.
    int running();

    // The processor count that decides when awaitAll runs: the destructor of the last live
    // processor calls it.
    void processorCreated();
    void processorDestroyed();
} // namespace DetachedWorkers
} // namespace sorvel
