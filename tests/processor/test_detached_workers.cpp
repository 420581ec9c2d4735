/*
 * Checks the detached-worker registry: processorCreated and processorDestroyed count live
 * processors, and start launches a worker and reports success. running counts workers not yet
 * joined. Only the destroy that brings the count to zero blocks until every worker has ended;
 * earlier destroys return at once.
 */
#include "plugin/DetachedWorkers.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

namespace DW = sorvel::DetachedWorkers;

TEST (DetachedWorkers, TheLastProcessorWaitsForEveryWorker)
{
    std::atomic<int> finished { 0 };
    std::atomic<bool> release { false };

    DW::processorCreated();
    DW::processorCreated();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE (DW::start ([&]
        {
            while (! release)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            ++finished;
        }));
    EXPECT_EQ (3, DW::running());

    DW::processorDestroyed();   // not the last: returns at once
    EXPECT_EQ (0, finished.load());

    std::thread releaser ([&]
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        release = true;
    });
    // Blocks for about 50 ms, until the releaser sets release and all three workers leave their
    // polling loops.
    DW::processorDestroyed();   // the last: returns only when all have ended
    EXPECT_EQ (3, finished.load());
    EXPECT_EQ (0, DW::running());
    releaser.join();
}

TEST (DetachedWorkers, FinishedWorkersAreJoinedAsNewOnesStart)
{
    // 200 empty workers finish while later ones start; after awaitAll none is left counted as
    // running.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE (DW::start ([] {}));
    DW::awaitAll();
    EXPECT_EQ (0, DW::running());
}
