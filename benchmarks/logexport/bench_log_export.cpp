// The log export of a large "VST.log" while two threads keep logging through the same file:
// the longest wait of one logging call while the export runs, beside the longest in as long a
// quiet spell and while a plain file copy of the log runs (what the disk alone costs a logging
// call); and the export's peak memory (the resident high-water mark, reset just before the
// export, above the resident size at its start) beside the log's size.
#include "editor/LogExport.h"
#include "platform/ExternalOpener.h"
#include "plugin/EncryptedFileLogger.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// kB from a "VmRSS:" / "VmHWM:" line of /proc/self/status.
double statusKb (const char* key)
{
    std::ifstream in ("/proc/self/status");
    std::string line;
    while (std::getline (in, line))
        if (line.rfind (key, 0) == 0)
            return std::stod (line.substr (std::string (key).size()));
    return -1.0;
}

void resetPeakResident()
{
    std::ofstream ("/proc/self/clear_refs") << "5";
}

struct LoggingThreads
{
    explicit LoggingThreads (EncryptedFileLogger& logger)
    {
        for (int t = 0; t < 2; ++t)
            threads.emplace_back ([this, &logger, t]
            {
                const auto text = "[Bench] thread " + juce::String (t) + " " + juce::String::repeatedString ("y", 120);
                while (! stop)
                {
                    const auto before = Clock::now();
                    logger.logMessage (text);
                    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - before).count();
                    if (measuring)
                        for (auto seen = longestNs.load(); ns > seen && ! longestNs.compare_exchange_weak (seen, ns);) {}
                    std::this_thread::sleep_for (std::chrono::microseconds (200));
                }
            });
    }

    ~LoggingThreads()
    {
        stop = true;
        for (auto& t : threads)
            t.join();
    }

    // The longest single call while fn runs.
    template <typename Fn>
    double longestWaitMsDuring (Fn&& fn)
    {
        longestNs = 0;
        measuring = true;
        fn();
        measuring = false;
        return (double) longestNs.load() / 1.0e6;
    }

    std::atomic<bool> stop { false }, measuring { false };
    std::atomic<long long> longestNs { 0 };
    std::vector<std::thread> threads;
};

void BM_ExportLargeLogWhileLogging (benchmark::State& state)
{
    const auto targetBytes = (juce::int64) state.range (0) * 1024 * 1024;
    juce::TemporaryFile folder;
    const auto root = folder.getFile();
    const auto source = root.getChildFile ("Sorvel");
    const auto desktop = root.getChildFile ("Desktop");
    desktop.createDirectory();
    sorvel::platform::setExternalOpenerForTesting ([] (const juce::String&) { return true; });

    EncryptedFileLogger logger (source.getChildFile ("VST.log"));
    {
        // Long records, so the log grows quickly.
        const auto text = juce::String::repeatedString ("[Bench] filler line ", 100);
        while (logger.getFile().getSize() < targetBytes)
            for (int i = 0; i < 1000; ++i)
                logger.logMessage (text + juce::String (i));
    }

    LoggingThreads logging (logger);
    const juce::Time when (2026, 11, 16, 8, 0, 0);
    double exportMs = 0.0, idleWaitMs = 0.0, copyWaitMs = 0.0, exportWaitMs = 0.0, peakMb = 0.0;
    const auto plainCopy = root.getChildFile ("copy.log");
    bool ok = true;

    for (auto _ : state)
    {
        idleWaitMs = juce::jmax (idleWaitMs, logging.longestWaitMsDuring ([&] { std::this_thread::sleep_for (std::chrono::milliseconds ((int) juce::jmax (200.0, exportMs))); }));

        copyWaitMs = juce::jmax (copyWaitMs, logging.longestWaitMsDuring ([&] { logger.getFile().copyFileTo (plainCopy); }));
        plainCopy.deleteFile();

        const auto residentKb = statusKb ("VmRSS:");
        resetPeakResident();
        const auto start = Clock::now();
        exportWaitMs = juce::jmax (exportWaitMs, logging.longestWaitMsDuring ([&] {
            ok = ok && sorvel::exportLogArchive (source, desktop, when).success;
        }));
        exportMs = (double) std::chrono::duration_cast<std::chrono::microseconds> (Clock::now() - start).count() / 1000.0;
        peakMb = juce::jmax (peakMb, (statusKb ("VmHWM:") - residentKb) / 1024.0);
        state.SetIterationTime (exportMs / 1000.0);
    }

    if (! ok)
        state.SkipWithError ("an export failed");
    state.counters["log_MB"] = (double) logger.getFile().getSize() / (1024.0 * 1024.0);
    state.counters["export_ms"] = exportMs;
    state.counters["max_log_wait_ms"] = exportWaitMs;
    state.counters["idle_max_log_wait_ms"] = idleWaitMs;
    state.counters["copy_max_log_wait_ms"] = copyWaitMs;
    state.counters["peak_memory_MB"] = peakMb;
    sorvel::platform::setExternalOpenerForTesting ({});
    root.deleteRecursively();
}
} // namespace

BENCHMARK (BM_ExportLargeLogWhileLogging)->Arg (50)->Arg (200)->Arg (800)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

BENCHMARK_MAIN();
