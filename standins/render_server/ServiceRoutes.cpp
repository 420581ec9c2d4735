/*
 * Registers a scripted voice service on an httplib server. /health, /keep-alive and /voices answer
 * clients, while /standin/health and /standin/voices change those answers at runtime and
 * /standin/stats reports how often each was called. All behaviour lives in one function-static
 * ServiceState: its mutex guards the health settings, voice fault and hung-request tickets, and
 * its counters are atomics read without the lock. registerServiceRoutes seeds the initial and
 * current settings from Options before adding the handlers. Hung /voices requests wait on
 * voicesChanged, which is notified by the control route, newer hung requests and
 * wakeWaitingRequests, while /health delays by polling.
 */
#include "routes.h"
#include <juce_core/juce_core.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace sorvel::standin
{
namespace
{
// One set of /health answers: the delay before replying, the status code, and two version strings
// returned unchanged.
struct HealthBehaviour
{
    int delayMs = 0;
    int status = 200;
    std::string version;
    std::string requiredVersion;
};

// initial holds the startup settings, which "reset" restores; current is what /health serves now.
struct ServiceState
{
    std::mutex lock;
    HealthBehaviour initial, current;
    std::atomic<int> healthCount { 0 }, keepAliveCount { 0 }, voicesCount { 0 };
    // How "/voices" misbehaves: "none", "hung" (until the mode changes or the server stops)
    // or "http500".
    std::string initialVoicesFault = "none", voicesFault = "none";
    // Hung requests wait on this for a change of the fault, a newer hung request or the stop.
    std::condition_variable voicesChanged;
    // Each hung request holds a worker, and a client that gave up does not end it: only the
    // newest maxHungVoicesRequests go on hanging, so that the pool keeps workers free.
    juce::uint64 hungTickets = 0, firstHungTicketHeld = 0;
};

// An unknown startup option falls back to "none", and an unknown control value is refused with
// 400.
bool isVoicesFault (const std::string& mode)
{
    return mode == "none" || mode == "hung" || mode == "http500";
}

std::string currentVoicesFault();

// A function-local static, so the single state is created on first use and shared by every handler
// thread.
ServiceState& state()
{
    static ServiceState s;
    return s;
}

std::string currentVoicesFault()
{
    std::lock_guard<std::mutex> g (state().lock);
    return state().voicesFault;
}

// Returns a copy taken under the lock, so a handler reads one consistent set while /standin/health
// changes it.
HealthBehaviour currentHealth()
{
    std::lock_guard<std::mutex> g (state().lock);
    return state().current;
}

// The JSON is written on one line with the given status.
void replyJson (httplib::Response& res, int status, const juce::var& value)
{
    res.status = status;
    res.set_content (juce::JSON::toString (value, true).toStdString(), "application/json");
}

juce::var errorObject (const std::string& message)
{
    auto* obj = new juce::DynamicObject();
    obj->setProperty ("error", juce::String (message));
    return juce::var (obj);
}

// Accepts trimmed text of digits and minus signs, at most 9 characters, so the value fits an int.
bool parseInt (const std::string& text, int& out)
{
    const auto t = juce::String (text).trim();
    if (t.isEmpty() || ! t.containsOnly ("-0123456789") || t.length() > 9)
        return false;
    out = t.getIntValue();
    return true;
}

// Waits out the configured delay in small steps, so that lowering it (or shutting down)
// releases a hanging request at once.
void waitHealthDelay()
{
    const auto start = std::chrono::steady_clock::now();
    for (;;)
    {
        const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds> (
                                   std::chrono::steady_clock::now() - start).count();
        // The current delay is reread on each 10 ms poll, so raising it also lengthens a wait
        // already under way.
        if (stopping.load() || elapsedMs >= currentHealth().delayMs)
            return;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
}
} // namespace

// Notifying under the lock means a waiter between its predicate check and its wait cannot miss the
// wake-up. The stopping flag must already be set for waiters to leave.
void wakeWaitingRequests()
{
    std::lock_guard<std::mutex> g (state().lock);
    state().voicesChanged.notify_all();
}

void registerServiceRoutes (httplib::Server& server, const Options& options)
{
    {
        std::lock_guard<std::mutex> g (state().lock);
        state().initial = { options.healthDelayMs, options.healthStatus, options.version, options.requiredVersion };
        state().current = state().initial;
        const auto fault = options.option ("voices-fault", "none");
        state().initialVoicesFault = isVoicesFault (fault) ? fault : "none";
        state().voicesFault = state().initialVoicesFault;
    }

    server.Get ("/health", [] (const httplib::Request&, httplib::Response& res)
    {
        // Counted on arrival, before the delay, so the stats include requests still waiting.
        ++state().healthCount;
        waitHealthDelay();
        const auto h = currentHealth();

        // Any status outside 2xx, including 1xx and 3xx, gets an error body with that status.
        if (h.status < 200 || h.status > 299)
        {
            replyJson (res, h.status, errorObject ("health fault"));
            return;
        }

        auto* obj = new juce::DynamicObject();
        obj->setProperty ("status", "ok");
        obj->setProperty ("version", juce::String (h.version));
        obj->setProperty ("required_version", juce::String (h.requiredVersion));
        obj->setProperty ("update_available", false);
        obj->setProperty ("download_url", "https://downloads.example.invalid/sorvel");
        replyJson (res, h.status, juce::var (obj));
    });

    server.Post ("/keep-alive", [] (const httplib::Request&, httplib::Response& res)
    {
        ++state().keepAliveCount;
        auto* obj = new juce::DynamicObject();
        obj->setProperty ("status", "ok");
        replyJson (res, 200, juce::var (obj));
    });

    // voices.json is read afresh on every request, so edits to it show without a restart.
    const auto voicesFile = juce::File (juce::String (options.dataDir)).getChildFile ("voices.json");
    server.Get ("/voices", [voicesFile] (const httplib::Request&, httplib::Response& res)
    {
        ++state().voicesCount;
        {
            auto& s = state();
            std::unique_lock<std::mutex> l (s.lock);
            if (s.voicesFault == "hung")
            {
                // Tickets count every hung request ever made. When a ticket reaches the limit,
                // firstHungTicketHeld becomes ticket + 1 - limit and older waiters are released.
                // With limit L, ticket L releases ticket 0, so at most the newest L stay waiting.
                const auto ticket = s.hungTickets++;
                if (ticket >= maxHungVoicesRequests)
                {
                    s.firstHungTicketHeld = ticket + 1 - maxHungVoicesRequests;
                    s.voicesChanged.notify_all();
                }
                s.voicesChanged.wait (l, [&] { return stopping.load() || s.voicesFault != "hung" || ticket < s.firstHungTicketHeld; });
                // On shutdown the response is left unset.
                if (stopping.load())
                    return;
                // Still "hung" here means newer requests displaced this one. Any other mode falls
                // through to be served normally.
                if (s.voicesFault == "hung")
                    return replyJson (res, 503, errorObject ("stand-in fault: hung request let go for a newer one"));
            }
        }
        // Read again after the lock is released, so a hung request freed by a switch to "http500"
        // gets the 500.
        if (currentVoicesFault() == "http500")
        {
            replyJson (res, 500, errorObject ("stand-in fault: internal error"));
            return;
        }

        const auto text = voicesFile.loadFileAsString();
        const auto parsed = juce::JSON::parse (text);
        // A missing, empty or non-JSON file parses to neither array nor object and gives 500.
        // Otherwise the file's own text is sent unchanged.
        if (! parsed.isArray() && ! parsed.isObject())
        {
            replyJson (res, 500, errorObject ("voice list unreadable: " + voicesFile.getFullPathName().toStdString()));
            return;
        }
        res.status = 200;
        res.set_content (text.toStdString(), "application/json");
    });

    server.Post ("/standin/health", [] (const httplib::Request& req, httplib::Response& res)
    {
        std::lock_guard<std::mutex> g (state().lock);
        // Changes build on a copy, starting from initial when "reset" is given. They are stored
        // only after every parameter is valid, so a 400 leaves the settings untouched.
        auto next = state().current;
        if (req.has_param ("reset"))
            next = state().initial;

        int value = 0;
        if (req.has_param ("delay_ms"))
        {
            if (! parseInt (req.get_param_value ("delay_ms"), value) || value < 0)
                return replyJson (res, 400, errorObject ("bad delay_ms"));
            next.delayMs = value;
        }
        if (req.has_param ("status"))
        {
            if (! parseInt (req.get_param_value ("status"), value) || value < 100 || value > 599)
                return replyJson (res, 400, errorObject ("bad status"));
            next.status = value;
        }
        if (req.has_param ("version"))
            next.version = req.get_param_value ("version");
        if (req.has_param ("required_version"))
            next.requiredVersion = req.get_param_value ("required_version");

        state().current = next;
        auto* obj = new juce::DynamicObject();
        obj->setProperty ("delay_ms", next.delayMs);
        obj->setProperty ("status", next.status);
        obj->setProperty ("version", juce::String (next.version));
        obj->setProperty ("required_version", juce::String (next.requiredVersion));
        replyJson (res, 200, juce::var (obj));
    });

    server.Post ("/standin/voices", [] (const httplib::Request& req, httplib::Response& res)
    {
        std::lock_guard<std::mutex> g (state().lock);
        // Reset restores the startup mode, and a "fault" in the same request overrides it.
        auto next = req.has_param ("reset") ? state().initialVoicesFault : state().voicesFault;
        if (req.has_param ("fault"))
        {
            next = req.get_param_value ("fault");
            if (! isVoicesFault (next))
                return replyJson (res, 400, errorObject ("unknown fault " + next));
        }
        state().voicesFault = next;
        // Wakes hung requests so they recheck their predicate against the new mode.
        state().voicesChanged.notify_all();
        auto* obj = new juce::DynamicObject();
        obj->setProperty ("fault", juce::String (next));
        replyJson (res, 200, juce::var (obj));
    });

    server.Get ("/standin/stats", [] (const httplib::Request&, httplib::Response& res)
    {
        auto* obj = new juce::DynamicObject();
        // Counters are read one by one without the lock, so the three may come from slightly
        // different moments.
        obj->setProperty ("health", state().healthCount.load());
        obj->setProperty ("keep_alive", state().keepAliveCount.load());
        obj->setProperty ("voices", state().voicesCount.load());
        replyJson (res, 200, juce::var (obj));
    });
}
} // namespace sorvel::standin
