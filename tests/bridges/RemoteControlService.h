/*
 * Launches a separate process from the SORVEL_REMOTE_CONTROL_STANDIN path, waits for it to report
 * its port, and reads back the JSON-lines record it writes of what it received. Event holds one
 * record line, and its json field is the parsed text field, so type() gives the name of a received
 * message. events() re-reads the whole file on each call, so messages() and progressFor() filter a
 * fresh snapshot and can be polled in a loop. The destructor kills the process.
 */
#pragma once
// The stand-in of the host's remote-control service (standins/remote_control), one process for
// the length of a test, and what it recorded. Tests that use it define SORVEL_REMOTE_CONTROL_STANDIN.
#include "tests/support/TempHome.h"
#include <juce_core/juce_core.h>
#include <vector>

namespace sorvel::test
{
struct Event
{
    juce::int64 t = 0;
    int conn = 0;
    juce::String event;
    juce::String text;
    juce::var json;

    juce::String type() const { return json["message"].toString(); }
};

// Its record file lies in the test's folder.
class RemoteControlService
{
public:
    explicit RemoteControlService (const juce::StringArray& options)
    {
        juce::StringArray args { SORVEL_REMOTE_CONTROL_STANDIN, "--port", "0",
                                 "--record", dir.file ("record.jsonl").getFullPathName(),
                                 "--ready-file", dir.file ("ready").getFullPathName(),
                                 "--max-seconds", "90" };
        args.addArray (options);
        started = process.start (args, 0);

        const auto begin = juce::Time::getMillisecondCounter();
        // Polls every 5 ms for up to 10 s. If the ready file stays empty, port stays 0 and ready()
        // reports false.
        while (started && juce::Time::getMillisecondCounter() - begin < 10000)
        {
            const auto text = dir.file ("ready").loadFileAsString().trim();
            if (text.isNotEmpty())
            {
                // The ready file holds the port number as text, so "54321" becomes 54321.
                port = text.getIntValue();
                break;
            }
            juce::Thread::sleep (5);
        }
    }

    ~RemoteControlService() { process.kill(); }

    bool ready() const { return started && port > 0; }
    int getPort() const { return port; }

    std::vector<Event> events() const
    {
        std::vector<Event> out;
        juce::StringArray lines;
        lines.addLines (dir.file ("record.jsonl").loadFileAsString());
        for (auto& line : lines)
        {
            const auto v = juce::JSON::parse (line);
            if (! v.isObject())
                continue; // a line still being written
            Event e;
            e.t = (juce::int64) v["t"];
            e.conn = (int) v["conn"];
            e.event = v["event"].toString();
            e.text = v["text"].toString();
            // Event kinds other than messages may carry text that is not JSON. The parse then
            // gives a void var, and type() returns an empty string.
            e.json = juce::JSON::parse (e.text);
            out.push_back (e);
        }
        return out;
    }

    std::vector<Event> messages (const juce::String& type) const
    {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.event == "message" && e.type() == type)
                out.push_back (e);
        return out;
    }

    std::vector<Event> progressFor (const juce::String& title) const
    {
        std::vector<Event> out;
        for (auto& e : messages ("setprogress"))
            if (e.json["title"].toString() == title)
                out.push_back (e);
        return out;
    }

private:
    // Gives the record and ready files a folder of this instance's own.
    sorvel::test::TempDir dir;
    juce::ChildProcess process;
    bool started = false;
    int port = 0;
};
} // namespace sorvel::test
