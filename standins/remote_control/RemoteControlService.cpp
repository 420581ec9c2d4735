// Stand-in of the notation host's remote-control WebSocket service: a real WebSocket server on
// 127.0.0.1 that speaks the handshake and progress messages the Dorico progress bridge uses and
// records every message it receives as one JSON line. See README.md beside this file.

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <juce_core/juce_core.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace
{
using Server = websocketpp::server<websocketpp::config::asio>;
using Hdl = websocketpp::connection_hdl;

// Command-line settings. After construction, only the known-token set changes, as sessions are
// accepted.
struct Options
{
    // Port 0 lets the system pick one, and run() reports the port actually bound.
    int port = 4560;
    std::string recordPath;
    std::string readyPath;
    std::string mode = "normal";
    // Zero or less applies the mode to every connection. K applies it only to the first K upgrade
    // attempts: for example, refuse with 2 turns down attempts 1 and 2 and upgrades the third.
    int modeConnections = 0;
    // Tokens that connect straight to kConnected. The granted token joins them once a client
    // accepts it.
    std::set<std::string> knownTokens;
    std::string grantToken = "standin-session-token";
    // When positive, the sessiontoken reply to a new session is sent this many milliseconds later
    // through a server timer.
    int approvalDelayMs = 0;
    int maxSeconds = 0;
};

bool parseArgs (int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // Takes the option's value and consumes it. It returns false when the option is the last
        // word, which sends it to the error branch below.
        auto next = [&] (std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        // atoi gives 0 for text that is not a number, so "--port x" asks for any free port.
        if (a == "--port" && next (v))                    o.port = std::atoi (v.c_str());
        else if (a == "--record" && next (v))             o.recordPath = v;
        else if (a == "--ready-file" && next (v))         o.readyPath = v;
        else if (a == "--mode" && next (v))               o.mode = v;
        else if (a == "--mode-connections" && next (v))   o.modeConnections = std::atoi (v.c_str());
        else if (a == "--known-token" && next (v))        o.knownTokens.insert (v);
        else if (a == "--grant-token" && next (v))        o.grantToken = v;
        else if (a == "--approval-delay-ms" && next (v))  o.approvalDelayMs = std::atoi (v.c_str());
        else if (a == "--max-seconds" && next (v))        o.maxSeconds = std::atoi (v.c_str());
        else
        {
            std::cerr << "unknown or incomplete option: " << a << "\n";
            return false;
        }
    }
    static const std::set<std::string> modes { "normal", "refuse", "silent", "close", "drop", "reject" };
    if (modes.count (o.mode) == 0)
    {
        std::cerr << "unknown mode: " << o.mode << "\n";
        return false;
    }
    return o.port >= 0 && o.port <= 65535;
}

class Service
{
public:
    explicit Service (Options opts) : options (std::move (opts))
    {
        // Opened for appending, so several runs share one record file. If it cannot be opened,
        // record stays null and nothing is recorded.
        if (! options.recordPath.empty())
            record = std::fopen (options.recordPath.c_str(), "a");

        // With the library's access and error logs off, the process prints only its own messages.
        server.clear_access_channels (websocketpp::log::alevel::all);
        server.clear_error_channels (websocketpp::log::elevel::all);
        server.init_asio();
        server.set_reuse_addr (true);

        server.set_validate_handler ([this] (Hdl h) { return onValidate (h); });
        server.set_open_handler ([this] (Hdl h) { writeRecord (h, "open", {}); });
        server.set_close_handler ([this] (Hdl h) { forget (h); });
        server.set_fail_handler ([this] (Hdl h) { forget (h); });
        server.set_message_handler ([this] (Hdl h, Server::message_ptr m) { onMessage (h, m); });
    }

    ~Service()
    {
        if (record != nullptr)
            std::fclose (record);
    }

    int run()
    {
        websocketpp::lib::error_code ec;
        const auto address = websocketpp::lib::asio::ip::make_address ("127.0.0.1");
        // Listens on loopback only. Listen and accept failures return 2, distinct from main's
        // usage error 1.
        server.listen (websocketpp::lib::asio::ip::tcp::endpoint (address, (unsigned short) options.port), ec);
        if (ec)
        {
            std::cerr << "listen failed on port " << options.port << ": " << ec.message() << "\n";
            return 2;
        }
        server.start_accept (ec);
        if (ec)
            return 2;

        websocketpp::lib::asio::error_code aec;
        // The bound port, not the requested one, so a --port 0 run still reports where clients can
        // connect.
        const int bound = server.get_local_endpoint (aec).port();
        writeReadyFile (bound);
        std::cout << "listening on 127.0.0.1:" << bound << std::endl;

        if (options.maxSeconds > 0)
            server.set_timer ((long) options.maxSeconds * 1000, [this] (websocketpp::lib::error_code const&) { server.stop(); });

        server.run();
        return 0;
    }

private:
    struct ConnState
    {
        int index = 0;
        bool modeActive = false;
        int progressMessages = 0;
    };

    Options options;
    Server server;
    std::FILE* record = nullptr;
    std::mutex recordLock;
    // Connection handles are weak pointers with no ordering operator, so owner_less orders them by
    // the connection they refer to.
    std::map<Hdl, ConnState, std::owner_less<Hdl>> conns;
    int attempts = 0;
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    // operator[] makes a default entry for an unknown handle, so this never fails.
    ConnState& stateOf (Hdl h) { return conns[h]; }

    void forget (Hdl h)
    {
        // Recorded before the erase, so the line still carries the connection's index.
        writeRecord (h, "closed", {});
        conns.erase (h);
    }

    bool onValidate (Hdl h)
    {
        auto& st = stateOf (h);
        // Numbers every attempt, refused ones included, so --mode-connections counts attempts
        // rather than accepted connections.
        st.index = ++attempts;
        st.modeActive = options.modeConnections <= 0 || st.index <= options.modeConnections;
        auto con = server.get_con_from_hdl (h);

        if (st.modeActive && options.mode == "refuse")
        {
            writeRecord (h, "refused", {});
            con->set_status (websocketpp::http::status_code::forbidden);
            con->append_header ("X-Standin-Note", "101 is not the status of this reply");
            // Returning false turns down the upgrade with the 403 set above.
            return false;
        }
        writeRecord (h, "upgrade", {});
        return true;
    }

    void onMessage (Hdl h, const Server::message_ptr& m)
    {
        const std::string text = m->get_payload();
        // Every message is recorded before the mode is applied, so silent connections still leave
        // a trace.
        writeRecord (h, "message", text);

        auto& st = stateOf (h);
        // Connections past the first modeConnections attempts behave as normal.
        const auto mode = st.modeActive ? options.mode : std::string ("normal");
        if (mode == "silent")
            return;

        // Text that is not a JSON object gives empty properties, so no branch below matches and
        // nothing is answered.
        const auto parsed = juce::JSON::parse (juce::String::fromUTF8 (text.data(), (int) text.size()));
        const auto type = parsed.getProperty ("message", {}).toString();
        const auto token = parsed.getProperty ("sessionToken", {}).toString().toStdString();

        if (type == "connect")
        {
            if (mode == "drop")
            {
                auto con = server.get_con_from_hdl (h);
                websocketpp::lib::asio::error_code ignored;
                // Closes the TCP socket under the library without a close frame, so the client
                // sees the connection vanish rather than a WebSocket close.
                con->get_raw_socket().shutdown (websocketpp::lib::asio::ip::tcp::socket::shutdown_both, ignored);
                con->get_raw_socket().close (ignored);
                return;
            }
            if (mode == "reject")
            {
                auto* o = new juce::DynamicObject();
                o->setProperty ("message", "response");
                o->setProperty ("code", "kBadToken");
                // The reply echoes whatever token the client sent, even an empty one.
                o->setProperty ("sessionToken", juce::String (token));
                send (h, juce::var (o));
                return;
            }
            // A token given by --known-token or accepted earlier in this run connects at once.
            if (! token.empty() && options.knownTokens.count (token) > 0)
            {
                send (h, response ("kConnected"));
                return;
            }
            // A new session: the host asks its user to approve the client first.
            auto reply = [this, h] {
                auto* o = new juce::DynamicObject();
                o->setProperty ("message", "sessiontoken");
                o->setProperty ("sessionToken", juce::String (options.grantToken));
                send (h, juce::var (o));
            };
            // reply captures the handle rather than a reference to state, so a delayed send can
            // run after this handler has returned.
            if (options.approvalDelayMs > 0)
                server.set_timer (options.approvalDelayMs, [reply] (websocketpp::lib::error_code const& ec) { if (! ec) reply(); });
            else
                reply();
            return;
        }

        if (type == "acceptsessiontoken")
        {
            if (token == options.grantToken)
            {
                // Remembered, so a later connect with this token is answered kConnected without a
                // new grant.
                options.knownTokens.insert (token);
                send (h, response ("kConnected"));
            }
            else
            {
                send (h, response ("kError"));
            }
            return;
        }

        // setprogress is the last type handled. Any other type is only recorded.
        if (type == "setprogress")
        {
            ++st.progressMessages;
            // Each mode-active connection is closed with going-away on its first setprogress,
            // which gets no reply.
            if (mode == "close" && st.progressMessages == 1)
            {
                websocketpp::lib::error_code ignored;
                server.close (h, websocketpp::close::status::going_away, "closing", ignored);
                return;
            }
            send (h, response ("kOK"));
        }
    }

    static juce::var response (const char* code)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("message", "response");
        o->setProperty ("code", code);
        return juce::var (o);
    }

    void send (Hdl h, const juce::var& v)
    {
        websocketpp::lib::error_code ec;
        // Serialised on one line. A send error, such as on a connection already gone, is ignored.
        server.send (h, juce::JSON::toString (v, true).toStdString(), websocketpp::frame::opcode::text, ec);
    }

    void writeRecord (Hdl h, const char* event, const std::string& text)
    {
        const auto it = conns.find (h);
        // Handles with no state, such as those already forgotten, are recorded as connection 0.
        const int index = it != conns.end() ? it->second.index : 0;
        // t is the number of milliseconds since the Service was constructed, measured on the
        // steady clock.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started).count();

        auto* o = new juce::DynamicObject();
        o->setProperty ("t", (juce::int64) ms);
        o->setProperty ("conn", index);
        o->setProperty ("event", event);
        if (std::string (event) == "message")
            o->setProperty ("text", juce::String::fromUTF8 (text.data(), (int) text.size()));
        const auto line = juce::JSON::toString (juce::var (o), true).toStdString() + "\n";

        // Each line is written and flushed whole under the lock, so a reader tailing the file sees
        // complete lines.
        std::lock_guard<std::mutex> g (recordLock);
        if (record != nullptr)
        {
            std::fwrite (line.data(), 1, line.size(), record);
            std::fflush (record);
        }
    }

    void writeReadyFile (int port)
    {
        if (options.readyPath.empty())
            return;
        // Written to a .tmp sibling and renamed, so a process polling for the ready file never
        // reads it half-written.
        const auto tmp = options.readyPath + ".tmp";
        if (auto* f = std::fopen (tmp.c_str(), "w"))
        {
            std::fprintf (f, "%d\n", port);
            std::fclose (f);
            std::rename (tmp.c_str(), options.readyPath.c_str());
        }
    }
};
} // namespace

int main (int argc, char** argv)
{
    Options options;
    if (! parseArgs (argc, argv, options))
    {
        std::cerr << "usage: sorvel_remote_control_standin [--port N] [--record FILE] [--ready-file FILE]\n"
                     "  [--mode normal|refuse|silent|close|drop|reject] [--mode-connections K]\n"
                     "  [--known-token T]... [--grant-token T] [--approval-delay-ms MS] [--max-seconds S]\n";
        return 1;
    }
    Service service (std::move (options));
    return service.run();
}
