#include "routes.h"
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace sorvel::standin
{
// Shared with the route handlers through routes.h. Main and the stopper thread both exchange on
// it, and whichever sets it first decides whether main still has to signal the stopper.
std::atomic<bool> stopping { false };

namespace
{
void usage()
{
    std::cerr << "usage: Sorvel [--port N] [--data FOLDER] [--log-requests] [--request-log FILE]\n"
                 "              [--health-delay-ms N] [--health-status N] [--version TEXT] [--required-version TEXT]\n";
}

// Accepts only a whole decimal string inside [minValue, maxValue]. The nine-character cap keeps
// any accepted text inside int before strtol runs, so "1000000000" is refused by length alone.
// Trailing characters fail the *end check, and out is left untouched on any failure.
bool parseInt (const std::string& text, int minValue, int maxValue, int& out)
{
    if (text.empty() || text.size() > 9)
        return false;
    char* end = nullptr;
    const long v = std::strtol (text.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || v < minValue || v > maxValue)
        return false;
    out = (int) v;
    return true;
}

// Fills options from argv, starting from the built-in data folder. A following word that does not
// begin with two dashes is taken as the option's value. Unknown options are stored in
// options.extra under their name without dashes, for example "--mode fast" gives extra["mode"] =
// "fast", and "--quiet --port 5" gives extra["quiet"] = "1".
bool parseArguments (int argc, char** argv, Options& options)
{
    options.dataDir = SORVEL_STANDIN_DATA_DIR;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // Rejects bare words and a lone "--".
        if (arg.rfind ("--", 0) != 0 || arg.size() < 3)
        {
            std::cerr << "unexpected argument: " << arg << "\n";
            return false;
        }

        if (arg == "--log-requests")
        {
            options.logRequests = true;
            continue;
        }

        // Only a leading double dash marks the next argument as an option, so "-5" counts as a
        // value.
        const bool hasValue = i + 1 < argc && std::strncmp (argv[i + 1], "--", 2) != 0;
        const std::string value = hasValue ? argv[i + 1] : std::string();

        // Consumes the value (++i) only when apply accepts it; a missing or rejected value prints
        // the option name and stops parsing.
        auto needValue = [&] (auto&& apply)
        {
            if (! hasValue || ! apply (value))
            {
                std::cerr << "bad or missing value for " << arg << "\n";
                return false;
            }
            ++i;
            return true;
        };

        bool ok = true;
        // A port of 0 is accepted here and later means binding to any free port.
        if (arg == "--port")                  ok = needValue ([&] (const std::string& v) { return parseInt (v, 0, 65535, options.port); });
        else if (arg == "--data")             ok = needValue ([&] (const std::string& v) { options.dataDir = v; return true; });
        else if (arg == "--request-log")      ok = needValue ([&] (const std::string& v) { options.requestLog = v; return true; });
        else if (arg == "--health-delay-ms")  ok = needValue ([&] (const std::string& v) { return parseInt (v, 0, 600000, options.healthDelayMs); });
        else if (arg == "--health-status")    ok = needValue ([&] (const std::string& v) { return parseInt (v, 100, 599, options.healthStatus); });
        else if (arg == "--version")          ok = needValue ([&] (const std::string& v) { options.version = v; return true; });
        else if (arg == "--required-version") ok = needValue ([&] (const std::string& v) { options.requiredVersion = v; return true; });
        else
        {
            options.extra[arg.substr (2)] = hasValue ? value : "1";
            if (hasValue)
                ++i;
        }

        if (! ok)
            return false;
    }
    return true;
}
} // namespace
} // namespace sorvel::standin

int main (int argc, char** argv)
{
    using namespace sorvel::standin;

    Options options;
    if (! parseArguments (argc, argv, options))
    {
        usage();
        return 2;
    }

    // Termination signals are taken by one thread with sigwait, so that the server is stopped
    // from ordinary code rather than from a signal handler.
    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGTERM);
    sigaddset (&signals, SIGINT);
    sigaddset (&signals, SIGHUP);
    // Done before any thread is created, so the server pool, the stopper and the announcer all
    // inherit the blocked set, and sigwait in the stopper is where these signals are taken.
    pthread_sigmask (SIG_BLOCK, &signals, nullptr);
    // Writes to a client that has hung up then fail with EPIPE instead of ending the process.
    std::signal (SIGPIPE, SIG_IGN);

    httplib::Server server;
    // The extra workers let up to maxHungVoicesRequests hung /voices handlers wait without leaving
    // other requests unserved.
    server.new_task_queue = [] { return new httplib::ThreadPool (CPPHTTPLIB_THREAD_POOL_COUNT + maxHungVoicesRequests); };
    // Allows one request per connection, so each connection is closed after its reply.
    server.set_keep_alive_max_count (1);
    // The server closes every connection first, so its port sits in TIME_WAIT after a run:
    // without SO_REUSEADDR the next stand-in on the same fixed port could not bind for a minute.
    // No SO_REUSEPORT: a second server on a port that one already serves must fail to bind, not
    // take a share of its connections.
    server.set_socket_options ([] (socket_t sock)
    {
        int yes = 1;
        setsockopt (sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));
    });
    server.set_read_timeout (5, 0);
    server.set_write_timeout (5, 0);

    FILE* requestLog = nullptr;
    if (! options.requestLog.empty())
    {
        requestLog = std::fopen (options.requestLog.c_str(), "a");
        if (requestLog == nullptr)
        {
            std::fprintf (stderr, "cannot open the request log %s: %s\n", options.requestLog.c_str(), std::strerror (errno));
            return 1;
        }
    }
    // Serialises writes to requestLog from the server's worker threads.
    std::mutex requestLogLock;

    if (options.logRequests || requestLog != nullptr)
        server.set_logger ([&options, requestLog, &requestLogLock] (const httplib::Request& req, const httplib::Response& res)
        {
            if (options.logRequests)
            {
                std::printf ("[standin] %s %s %d\n", req.method.c_str(), req.target.c_str(), res.status);
                // Flushing per line makes each request visible at once, even when stdout is a
                // pipe.
                std::fflush (stdout);
            }
            if (requestLog != nullptr)
            {
                // Requests are answered on several threads; each line goes out whole.
                const std::lock_guard<std::mutex> g (requestLogLock);
                std::fprintf (requestLog, "%s %s %d\n", req.method.c_str(), req.target.c_str(), res.status);
                std::fflush (requestLog);
            }
        });

    registerServiceRoutes (server, options);
    registerRenderRoutes (server, options);

    // With port 0 the library picks a free port and returns it; a fixed port yields itself or -1,
    // so one non-positive check covers both failures.
    const int port = options.port == 0 ? server.bind_to_any_port ("127.0.0.1")
                                       : (server.bind_to_port ("127.0.0.1", options.port) ? options.port : -1);
    if (port <= 0)
    {
        std::fprintf (stderr, "cannot listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }

    // Sets stopping before waking handlers so that woken handlers see the flag, then stops the
    // server so that listen_after_bind returns.
    std::thread stopper ([&server, signals]
    {
        int received = 0;
        sigwait (&signals, &received);
        stopping = true;
        wakeWaitingRequests();
        server.stop();
    });

    // Polls up to 500 times at 2 ms, about one second, for the server to run or stop, then prints
    // the line either way. The printed port is the one actually bound, which matters when 0 was
    // given.
    std::thread announcer ([&server, port]
    {
        for (int i = 0; i < 500 && ! server.is_running() && ! stopping.load(); ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        std::printf ("listening on 127.0.0.1:%d\n", port);
        std::fflush (stdout);
    });

    const bool ok = server.listen_after_bind();

    // Wakes the stopper when the server ended on its own.
    if (! stopping.exchange (true))
        pthread_kill (stopper.native_handle(), SIGTERM);
    // If main set stopping first, the SIGTERM above is blocked in every thread and so stays
    // pending for the stopper's sigwait. That lets the join return even when no outside signal
    // ever came.
    stopper.join();
    announcer.join();
    if (requestLog != nullptr)
        std::fclose (requestLog);
    // Exit codes are 0 after a normal listen, 1 for log, bind or listen failure, and 2 for bad
    // arguments.
    return ok ? 0 : 1;
}
