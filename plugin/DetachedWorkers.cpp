#include "plugin/DetachedWorkers.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace sorvel::DetachedWorkers
{
namespace
{
struct Worker
{
    std::thread thread;
    std::atomic<bool> done { false };
};

std::mutex lock;
std::list<std::unique_ptr<Worker>> workers;
std::atomic<int> liveProcessors { 0 };

// Joins the workers that have finished, so the list does not grow with every job.
void reapFinishedLocked()
{
    for (auto it = workers.begin(); it != workers.end();)
    {
        if ((*it)->done.load())
        {
            (*it)->thread.join();
            it = workers.erase (it);
        }
        else
        {
            ++it;
        }
    }
}
} // namespace

bool start (std::function<void()> job)
{
    const std::lock_guard<std::mutex> guard (lock);
    reapFinishedLocked();

    auto worker = std::make_unique<Worker>();
    auto* w = worker.get();
    try
    {
        w->thread = std::thread ([w, job = std::move (job)]
        {
            job();
            w->done = true;
        });
    }
    catch (const std::system_error&)
    {
        return false;
    }
    workers.push_back (std::move (worker));
    return true;
}

void awaitAll()
{
    // Joined outside the lock: a finishing job may start no new worker, but it may look.
    std::list<std::unique_ptr<Worker>> all;
    {
        const std::lock_guard<std::mutex> guard (lock);
        all.swap (workers);
    }
    for (auto& w : all)
        if (w->thread.joinable())
            w->thread.join();
}

int running()
{
    const std::lock_guard<std::mutex> guard (lock);
    int n = 0;
    for (auto& w : workers)
        n += w->done.load() ? 0 : 1;
    return n;
}

void processorCreated()
{
    ++liveProcessors;
}

void processorDestroyed()
{
    if (--liveProcessors == 0)
        awaitAll();
}
} // namespace sorvel::DetachedWorkers
