// Stand-in notation host: a console VST3 host that loads one bundle, drives scripted sessions
// and prints what it observed as JSON. See README.md for the script language.
#include "FileSteps.h"
#include "QueueProbe.h"
#include "PlaySteps.h"
#include "WaitSteps.h"
#include "HostRunLoop.h"
#include "HostObjects.h"
#include "Json.h"
#include "HostEditor.h"
#include "CrashReport.h"
#include "PluginInstance.h"
#include "ProcessFacts.h"
#include "public.sdk/source/vst/hosting/module.h"
#include "pluginterfaces/vst/ivstmidicontrollers.h"
#include <X11/Xlib.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <cstdio>
#include <cstdlib>

using namespace notation_host;
using namespace Steinberg;

namespace
{
// Count of every X error the host has seen since start, reported in the JSON next to the count
// that excludes BadAtom.
std::atomic<int> xErrors { 0 };
// Errors by X error code: JUCE asks for window-manager atoms that a bare X server lacks
// (BadAtom), which says nothing about the plug-in's own windows.
std::atomic<int> xErrorsByCode[256] {};

// Real hosts keep running past harmless X errors; Xlib's default handler would exit.
int onXError (Display* d, XErrorEvent* e)
{
    // Counted before anything else, so the totals include errors that are only traced and not
    // acted on.
    ++xErrors;
    ++xErrorsByCode[e->error_code];
    // Tracing is opt-in through the environment: the variable only has to be set, and its value is
    // never read.
    if (std::getenv ("NOTATION_HOST_TRACE_X") != nullptr)
    {
        char text[128] = {};
        XGetErrorText (d, e->error_code, text, sizeof (text));
        std::fprintf (stderr, "[host] X error %s request %d.%d resource 0x%lx\n", text, e->request_code, e->minor_code, e->resourceid);
    }
    // Xlib ignores the handler's return value; returning at all is what keeps the process alive,
    // where the default handler would exit.
    return 0;
}

// Wall-clock time, so that a step can be set against what other processes record.
long long epochMs()
{
    // Steady-clock offsets come from msSinceStart; this adds the system clock so each step also
    // carries an absolute time.
    return (long long) std::chrono::duration_cast<std::chrono::milliseconds> (
               std::chrono::system_clock::now().time_since_epoch()).count();
}

// Path of the running host binary, used both for the JSON report and for the base name given to
// HostContext.
std::string selfExecutable()
{
    char buf[4096];
    // readlink does not add a terminating NUL, so the string is built from the returned length n;
    // one byte is kept back from the buffer. On failure n is -1 and the result is empty.
    const auto n = readlink ("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string (buf, (size_t) n) : std::string();
}

// Splits a script line on any run of whitespace, so extra spaces and tabs between words do not
// matter; a blank line gives an empty vector.
std::vector<std::string> words (const std::string& line)
{
    std::istringstream in (line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s)
        w.push_back (s);
    return w;
}

// Accepts a number only if stoll consumed every character: "12" gives true, "12ms" gives false
// because used is 2 of 4. An empty string or a value out of range makes stoll throw, which is
// caught and also gives false.
bool toInt (const std::string& s, long long& out)
{
    try
    {
        size_t used = 0;
        out = std::stoll (s, &used);
        return used == s.size();
    }
    catch (...) { return false; }
}

// Same whole-string rule as toInt: "0.5" parses, "0.5x" does not. Inputs such as "nan" or "inf"
// pass here, so callers check the range themselves.
bool toDouble (const std::string& s, double& out)
{
    try
    {
        size_t used = 0;
        out = std::stod (s, &used);
        return used == s.size();
    }
    catch (...) { return false; }
}

// key=value options after the step's positional words
std::map<std::string, std::string> options (const std::vector<std::string>& w, size_t from)
{
    // A word without '=' becomes a flag with the value "1", so "realtime" and "realtime=1" read
    // the same. For a repeated key the last word wins.
    std::map<std::string, std::string> o;
    for (size_t i = from; i < w.size(); ++i)
    {
        // Only the first '=' splits the word, so "a=b=c" gives key "a" with value "b=c".
        const auto eq = w[i].find ('=');
        if (eq != std::string::npos)
            o[w[i].substr (0, eq)] = w[i].substr (eq + 1);
        else
            o[w[i]] = "1";
    }
    return o;
}

void usage()
{
    // Printed for every command-line error; main then exits with status 2.
    std::cerr << "usage: notation_host --plugin <bundle.vst3> [--script file] [--step \"line\"]...\n"
                 "                     [--json out.json] [--sample-rate hz] [--block-size n] [--outputs 1|2]\n";
}

// Holds everything one run of the host owns: the run loop, the loaded module, the named plug-in
// instances with their editor windows, the transport, and the JSON pieces collected step by step.
// The order of its members matters: runLoop is declared before context, so it is built before
// HostContext takes a reference to it.
class Session
{
public:
    // sr, bs and outs were range-checked in main, and every instance created later uses them.
    Session (std::string bundle, double sr, int bs, int outs)
        : bundlePath (std::move (bundle)), sampleRate (sr), blockSize (bs), outputs (outs)
    {
        // The context is given only the base name of the executable: "/opt/x/notation_host"
        // becomes "notation_host", and a path with no slash is used whole.
        const auto exe = selfExecutable();
        auto slash = exe.find_last_of ('/');
        context = std::make_unique<HostContext> (runLoop, slash == std::string::npos ? exe : exe.substr (slash + 1));
    }

    // Destroying a Session frees the instances and the module even when run() did not get to its
    // end.
    ~Session() { unload(); }

    // Runs the steps in order. A step that fails is recorded and the run goes on, so one JSON
    // report covers the whole script.
    void run (const std::vector<std::string>& steps)
    {
        // Sampled before any step, so later thread lists can be compared with a process that has
        // loaded nothing.
        threadsAtStart = threadNames();
        for (auto& line : steps)
        {
            auto w = words (line);
            // Skips blank lines and lines whose first word begins with '#'. w[0] is never empty
            // here, because words() only makes non-empty tokens.
            if (w.empty() || w[0][0] == '#')
                continue;
            std::string error;
            // Every step result starts with its name and two times, relative and wall-clock, taken
            // before the step runs.
            std::vector<std::pair<std::string, std::string>> result { { "step", Json::quote (w[0]) },
                                                                      { "at_ms", Json::number (msSinceStart()) },
                                                                      { "epoch_ms", std::to_string (epochMs()) } };
            const bool ok = runStep (w, result, error);
            result.push_back ({ "ok", Json::boolean (ok) });
            if (! ok)
            {
                result.push_back ({ "error", Json::quote (error) });
                // The error list keeps the full script line, so the report shows which arguments
                // failed.
                errors.push_back (line + ": " + error);
            }
            stepResults.push_back (Json::object (result));
        }
        // Unloads at the end of the script whether or not the script did so itself.
        unload();
        // A thread JUCE has seen end still has its kernel entry for a moment, longer on a busy
        // machine: the list is read once it is back to the start's, or at the limit. Once a
        // window has been open, the web engine's own threads in this process (named after it,
        // ending some seconds later on their own) are left out of the comparison.
        const double unloadedMs = msSinceStart();
        // An empty leftOut means nothing is filtered out of the thread lists.
        const auto leftOut = editorEverOpened ? processName() : std::string();
        const auto named = [&leftOut] (std::vector<std::string> names)
        {
            if (! leftOut.empty())
                names.erase (std::remove (names.begin(), names.end(), leftOut), names.end());
            return names;
        };
        const auto namedAtStart = named (threadsAtStart);
        // Compares the filtered lists in full, as vectors, so both the names and how often each
        // appears must match the start.
        const auto settled = [&] { return named (threadsAfterUnload) == namedAtStart; };
        threadsAfterUnload = threadNames();
        // Pumps the run loop in 5 ms slices while it waits. This gives the plug-in's pending
        // main-thread work a chance to run, which may be what lets its threads end. The wait stops
        // after 20 seconds, and the last list read is what gets reported.
        while (! settled() && msSinceStart() - unloadedMs < 20000.0)
        {
            runLoop.pumpOnce (5);
            threadsAfterUnload = threadNames();
        }
    }

    // Builds the final report from state gathered during run(); counters are read from the run
    // loop at this moment.
    std::string json() const
    {
        std::vector<std::string> progress;
        for (auto& p : allProgress)
            progress.push_back (p);
        const auto c = runLoop.counters();
        return Json::object ({
            { "host_executable", Json::quote (selfExecutable()) },
            { "plugin", Json::quote (bundlePath) },
            { "loaded", Json::boolean (everLoaded) },
            { "steps", Json::array (stepResults) },
            { "progress", Json::array (progress) },
            { "threads_at_start", Json::strings (threadsAtStart) },
            { "threads_after_unload", Json::strings (threadsAfterUnload) },
            { "queue_probe", queueProbeJson() },
            { "run_loop", Json::object ({ { "fd_callbacks", std::to_string (c.fdCallbacks) },
                                          { "timer_callbacks", std::to_string (c.timerCallbacks) },
                                          { "max_fd_handlers", std::to_string (c.maxFdHandlers) },
                                          { "max_timers", std::to_string (c.maxTimers) },
                                          { "fd_handlers_left", std::to_string (c.fdHandlers) },
                                          { "timers_left", std::to_string (c.timers) },
                                          { "registrations_off_main_thread", std::to_string (c.registrationsOffMainThread) } }) },
            { "x_errors", std::to_string (xErrors.load()) },
            { "x_errors_other_than_bad_atom", std::to_string (xErrors.load() - xErrorsByCode[BadAtom].load()) },
            { "errors", Json::strings (errors) },
            { "ok", Json::boolean (errors.empty()) },
        });
    }

private:
    bool load (std::string& error)
    {
        // Loading is idempotent: a module already loaded is reused, so "create" may call this
        // every time. After an unload, the module is null again and the bundle is loaded afresh.
        if (module)
            return true;
        module = VST3::Hosting::Module::create (bundlePath, error);
        if (! module)
            return false;
        // Every object the factory creates from now on sees the host context set here.
        module->getFactory().setHostContext (context.get());
        // Stays true after an unload, so the report says whether the bundle ever loaded at all.
        everLoaded = true;
        return true;
    }

    // Turns the progress calls recorded by the instance's handler into JSON objects in the
    // run-wide list. Only "start" calls carry a type and a description, and only "update" calls
    // carry a value.
    void collectProgress (PluginInstance& inst)
    {
        for (auto& p : inst.handler().progressCalls())
        {
            std::vector<std::pair<std::string, std::string>> m {
                { "instance", Json::quote (inst.getName()) }, { "call", Json::quote (p.call) },
                { "id", std::to_string (p.id) }, { "at_ms", Json::number (p.atMs) },
                { "main_thread", Json::boolean (p.onMainThread) } };
            if (p.call == "start")
            {
                m.push_back ({ "type", std::to_string (p.type) });
                m.push_back ({ "description", Json::quote (p.description) });
            }
            if (p.call == "update")
                m.push_back ({ "value", Json::number (p.value) });
            allProgress.push_back (Json::object (m));
        }
    }

    // The order below is needed. Erasing the editor entry destroys its EditorWindow before the
    // plug-in is torn down. Progress is collected after destroy(), so calls made during teardown
    // are included. The instance is freed last, because collectProgress still reads it.
    void destroyInstance (std::unique_ptr<PluginInstance>& inst)
    {
        // A real host closes the window before it frees the plug-in.
        editors.erase (inst->getName());
        inst->destroy();
        collectProgress (*inst);
        inst.reset();
    }

    void unload()
    {
        // The queue probe is told that unloading is under way while instances and the module go,
        // and told again once they are gone.
        setQueueProbeUnloading (true);
        // Each instance goes through destroyInstance, so its editor closes first and its progress
        // is kept. After that the map is emptied.
        for (auto& i : instances)
            destroyInstance (i.second);
        instances.clear();
        // An empty current means no instance is selected, and steps that need one fail with "no
        // current instance".
        current.clear();
        module.reset();
        setQueueProbeUnloading (false);
        // The shared X connection is closed only after every editor and the module are gone, since
        // their windows use it.
        EditorWindow::closeDisplay();
    }

    // Runs every editor step on the current instance. Editors are stored per instance name.
    bool editorStep (const std::string& cmd, const std::vector<std::string>& w,
                     std::vector<std::pair<std::string, std::string>>& result, std::string& error)
    {
        auto* inst = currentInstance (error);
        if (inst == nullptr)
            return false;
        // operator[] inserts an empty entry when the instance has no editor yet. The branches
        // below either fill it or erase it again.
        auto& editor = editors[inst->getName()];

        if (cmd == "open_editor")
        {
            // A second open_editor on the same instance replaces the old window, and the old one
            // is destroyed by the assignment.
            editor = std::make_unique<EditorWindow> (runLoop);
            // Set even when opening fails, because the attempt alone may have started the web
            // engine's threads that run() later filters out.
            editorEverOpened = true;
            const bool ok = editor->open (inst->editController(), error);
            if (! ok)
                editor.reset();
            else
            {
                result.push_back ({ "width", std::to_string (editor->width()) });
                result.push_back ({ "height", std::to_string (editor->height()) });
            }
            result.push_back ({ "threads", Json::strings (threadNames()) });
            return ok;
        }

        // Erases the empty entry that operator[] just made, so a failed step leaves nothing behind
        // in editors.
        if (editor == nullptr)
        {
            editors.erase (inst->getName());
            error = "no editor open";
            return false;
        }

        if (cmd == "close_editor")
        {
            result.push_back ({ "resize_requests", std::to_string (editor->resizeRequests()) });
            // The size and the thread list are read on either side of the erase, which destroys
            // the window. The thread list therefore shows the state after closing.
            editors.erase (inst->getName());
            result.push_back ({ "threads", Json::strings (threadNames()) });
            return true;
        }

        if (cmd == "move_editor")
        {
            long long x = 0, y = 0;
            if (w.size() < 3 || ! toInt (w[1], x) || ! toInt (w[2], y))
            {
                error = "usage: move_editor x y";
                return false;
            }
            // Coordinates are parsed as long long and narrowed to int for the window call.
            return editor->move ((int) x, (int) y, error);
        }

        // await_editor_drawn ms [settle=ms]: serves the run loop until the window shows a drawn
        // page (many colours, not one blank fill) that has stayed the same for the settle time
        // (default 1000 ms). The view draws only once its page has loaded, which takes longer on
        // a loaded machine than any fixed wait would safely cover.
        if (cmd == "await_editor_drawn")
            return awaitEditorDrawn (*editor, w, result, error);

        // screenshot file.png
        if (w.size() < 2)
        {
            // Reached only for "screenshot", the one editor command left after the checks above.
            error = "usage: screenshot file.png";
            return false;
        }
        return editor->screenshot (w[1], error);
    }

    bool awaitEditorDrawn (EditorWindow& editor, const std::vector<std::string>& w,
                           std::vector<std::pair<std::string, std::string>>& result, std::string& error)
    {
        // The wait is capped at 10 minutes and the settle time at 1 minute, so a wrong number
        // cannot keep the host waiting without end.
        long long ms = 0, settle = 1000;
        // Options start at word 2, after the positional wait time.
        auto o = options (w, 2);
        if (w.size() < 2 || ! toInt (w[1], ms) || ms < 0 || ms > 600000
            || (o.count ("settle") != 0 && (! toInt (o["settle"], settle) || settle < 0 || settle > 60000)))
        {
            error = "usage: await_editor_drawn ms [settle=ms]";
            return false;
        }
        // A sample of pixels is enough to tell a drawn page from a fill.
        auto colours = [] (const std::vector<unsigned char>& rgb)
        {
            // Reads the bytes in steps of 3*97, so one pixel in every 97 is sampled. The loop
            // stops once 65 colours are seen. A 100x100 capture of 30000 bytes gives about 104
            // samples.
            std::set<unsigned> seen;
            for (size_t i = 0; i + 2 < rgb.size() && seen.size() <= 64; i += 3 * 97)
                seen.insert ((unsigned) rgb[i] << 16 | (unsigned) rgb[i + 1] << 8 | rgb[i + 2]);
            return (int) seen.size();
        };
        const double from = msSinceStart();
        std::vector<unsigned char> last, now;
        // -1 means no drawn page is being timed. Any other value is the time from which the
        // picture has stayed the same.
        double sameSince = -1;
        int found = 0;
        bool drawn = false;
        while (! drawn && msSinceStart() - from < (double) ms)
        {
            // The run loop is served between captures; without that the plug-in's view would get
            // no chance to load or draw.
            runLoop.pumpFor (100);
            int w0 = 0, h0 = 0;
            // A failed capture ends the step at once, with the capture's own error.
            if (! editor.capture (now, w0, h0, error))
                return false;
            found = colours (now);
            // At 8 colours or fewer the window counts as blank and the timer stops. When a drawn
            // frame differs from the last one, the timer restarts at now. For example: a drawn,
            // unchanging page first seen at 500 ms, with settle=1000, counts as drawn on the first
            // pump at or after 1500 ms.
            if (found <= 8 || now != last)
                sameSince = found > 8 ? msSinceStart() : -1;
            drawn = sameSince >= 0 && msSinceStart() - sameSince >= (double) settle;
            // swap keeps the latest frame in last for the next comparison, and reuses the old
            // buffer for the next capture.
            last.swap (now);
        }
        result.push_back ({ "colours", std::to_string (found) });
        result.push_back ({ "waited_ms", Json::number (msSinceStart() - from) });
        if (! drawn)
            error = found <= 8 ? "the editor drew nothing in time" : "the editor's page did not settle in time";
        return drawn;
    }

    // Looks up the instance named by current. This fails when current is empty or names an
    // instance that was destroyed.
    PluginInstance* currentInstance (std::string& error)
    {
        auto it = instances.find (current);
        if (it == instances.end())
        {
            error = "no current instance";
            return nullptr;
        }
        return it->second.get();
    }

    // Reads the leading numeric words after the command and stops at the first key=value word. So
    // "note_on 0 60 100 block=2" gives {0, 60, 100}. A non-numeric positional word is an error,
    // and so is getting fewer than count numbers.
    static bool eventArgs (const std::vector<std::string>& w, size_t count, std::vector<long long>& v, std::string& error)
    {
        v.clear();
        for (size_t i = 1; i < w.size() && w[i].find ('=') == std::string::npos; ++i)
        {
            long long x = 0;
            if (! toInt (w[i], x))
            {
                error = "not a number: " + w[i];
                return false;
            }
            v.push_back (x);
        }
        if (v.size() < count)
        {
            error = "too few arguments";
            return false;
        }
        return true;
    }

    bool runStep (const std::vector<std::string>& w, std::vector<std::pair<std::string, std::string>>& result,
                  std::string& error)
    {
        // Steps are matched by exact name, in the order below. Steps that need no instance come
        // before the currentInstance check.
        const auto& cmd = w[0];
        if (cmd == "load")
            return load (error);

        if (cmd == "create")
        {
            // Without a name, the instance is called after the number of instances held plus one:
            // with two held, it becomes "instance3".
            const std::string name = w.size() > 1 ? w[1] : "instance" + std::to_string (instances.size() + 1);
            result.push_back ({ "instance", Json::quote (name) });
            if (instances.count (name) != 0)
            {
                error = "instance exists";
                return false;
            }
            // Creating an instance loads the bundle if needed, so a script does not need an
            // explicit "load" step.
            if (! load (error))
                return false;
            auto inst = std::make_unique<PluginInstance> (name, runLoop);
            const double startMs = msSinceStart();
            // Creation is timed alone, so create_ms excludes loading the module.
            const bool ok = inst->create (module->getFactory(), context.get(), sampleRate, blockSize, outputs, error);
            result.push_back ({ "create_ms", Json::number (msSinceStart() - startMs) });
            // Reported whether or not creation worked, so the JSON shows if the plug-in asked for
            // the progress interface even when it failed.
            result.push_back ({ "progress_interface_queried", Json::boolean (inst->handler().progressQueries() > 0) });
            if (ok)
            {
                result.push_back ({ "parameters", inst->parametersJson() });
                // Only a working instance is stored and made current. A failed one is freed when
                // inst leaves scope, and the selection stays as it was.
                instances[name] = std::move (inst);
                current = name;
            }
            result.push_back ({ "threads", Json::strings (threadNames()) });
            return ok;
        }

        if (cmd == "destroy")
        {
            // Without a name, the current instance is destroyed.
            const std::string name = w.size() > 1 ? w[1] : current;
            result.push_back ({ "instance", Json::quote (name) });
            auto it = instances.find (name);
            if (it == instances.end())
            {
                error = "no instance " + name;
                return false;
            }
            const double startMs = msSinceStart();
            // The map entry is erased only after destroyInstance has freed the instance it holds.
            destroyInstance (it->second);
            instances.erase (it);
            result.push_back ({ "destroy_ms", Json::number (msSinceStart() - startMs) });
            if (current == name)
                current = instances.empty() ? std::string() : instances.begin()->first;
            result.push_back ({ "threads", Json::strings (threadNames()) });
            return true;
        }

        if (cmd == "open_editor" || cmd == "close_editor" || cmd == "move_editor" || cmd == "screenshot"
            || cmd == "await_editor_drawn")
            return editorStep (cmd, w, result, error);

        if (cmd == "select")
        {
            if (w.size() < 2 || instances.count (w[1]) == 0)
            {
                error = "no such instance";
                return false;
            }
            current = w[1];
            return true;
        }

        if (cmd == "queue_probe")
        {
            // The probe step needs a loaded module, but not a created instance.
            if (! module)
            {
                error = "no module loaded";
                return false;
            }
            return runQueueProbeStep (w, bundlePath, runLoop, result, error);
        }

        if (cmd == "unload")
        {
            // After an explicit unload, a later "create" loads the bundle again, because load()
            // sees a null module.
            unload();
            result.push_back ({ "threads", Json::strings (threadNames()) });
            return true;
        }

        if (cmd == "wait")
        {
            long long ms = 0;
            // The wait is limited to 10 minutes, the same limit the other timed steps use.
            if (w.size() < 2 || ! toInt (w[1], ms) || ms < 0 || ms > 600000)
            {
                error = "wait needs milliseconds";
                return false;
            }
            // The first call's result is dropped; the value read again after pumping is the one
            // the step reports.
            runLoop.takeLongestCallbackMs();
            // The run loop is served for the whole time, so timers and descriptor handlers of the
            // plug-in run during the wait.
            runLoop.pumpFor ((int) ms);
            result.push_back ({ "longest_callback_ms", Json::number (runLoop.takeLongestCallbackMs()) });
            return true;
        }

        // await_thread <name> <count> <ms> [exactly]: pumps until <count> threads carry the name
        // (cut to the 15 bytes Linux keeps), since a thread takes its name only once it runs; with
        // "exactly", until no more do either, since an ended thread's kernel entry lingers a moment.
        if (cmd == "await_thread")
        {
            long long count = 0, ms = 0;
            if (w.size() < 4 || ! toInt (w[2], count) || ! toInt (w[3], ms) || count < 0 || ms < 0 || ms > 600000)
            {
                error = "await_thread needs a name, a count and milliseconds";
                return false;
            }
            // Names are cut to 15 bytes, so a longer name in the script still matches the
            // shortened kernel name by prefix.
            const auto cut = w[1].substr (0, 15);
            auto seen = [&]
            {
                long long n = 0;
                for (auto& t : threadNames())
                    n += t.rfind (cut, 0) == 0 ? 1 : 0;
                return n;
            };
            const double startMs = msSinceStart();
            const bool exactly = w.size() > 4 && w[4] == "exactly";
            // With "exactly", a count of 2 is met only at exactly 2 threads. Without it, 2 or more
            // will do.
            auto reached = [count, exactly] (long long n) { return exactly ? n == count : n >= count; };
            // Checked once before pumping, so a condition already met returns with a wait of about
            // zero.
            long long n = seen();
            while (! reached (n) && msSinceStart() - startMs < (double) ms)
            {
                runLoop.pumpOnce (5);
                n = seen();
            }
            result.push_back ({ "name", Json::quote (w[1]) });
            result.push_back ({ "seen", std::to_string (n) });
            result.push_back ({ "waited_ms", Json::number (msSinceStart() - startMs) });
            result.push_back ({ "threads", Json::strings (threadNames()) });
            if (! reached (n))
            {
                error = "thread " + w[1] + " not seen " + std::string (exactly ? "exactly " : "")
                        + std::to_string (count) + " times";
                return false;
            }
            return true;
        }

        // await_fd <ms>: pumps until the run loop has called a descriptor handler since the step
        // began, i.e. until work posted to the plug-in's message thread ran on this thread.
        if (cmd == "await_fd")
        {
            long long ms = 0;
            if (w.size() < 2 || ! toInt (w[1], ms) || ms < 0 || ms > 600000)
            {
                error = "await_fd needs milliseconds";
                return false;
            }
            // Only the count at the start of the step matters. Callbacks that ran before the step
            // do not satisfy it.
            const auto before = runLoop.counters().fdCallbacks;
            const double startMs = msSinceStart();
            while (runLoop.counters().fdCallbacks == before && msSinceStart() - startMs < (double) ms)
                runLoop.pumpOnce (20);
            const auto delivered = runLoop.counters().fdCallbacks - before;
            result.push_back ({ "fd_callbacks", std::to_string (delivered) });
            result.push_back ({ "waited_ms", Json::number (msSinceStart() - startMs) });
            if (delivered == 0)
            {
                error = "no descriptor callback";
                return false;
            }
            return true;
        }

        if (cmd == "fds")
        {
            // The label word lets a script tell apart several fd snapshots in the report.
            const auto fds = openDescriptors();
            result.push_back ({ "label", Json::quote (w.size() > 1 ? w[1] : "") });
            result.push_back ({ "fd_count", std::to_string (fds.size()) });
            result.push_back ({ "fds", Json::strings (fds) });
            return true;
        }

        if (cmd == "threads")
        {
            result.push_back ({ "label", Json::quote (w.size() > 1 ? w[1] : "") });
            result.push_back ({ "threads", Json::strings (threadNames()) });
            return true;
        }

        if (cmd == "transport")
        {
            // Options start at word 1. The transport keeps its fields between steps, so only the
            // keys given here change.
            auto o = options (w, 1);
            long long i = 0;
            double d = 0;
            if (o.count ("playing"))
                transport.playing = o["playing"] != "0";
            // A pos, ppq or tempo value that does not parse leaves that field as it was.
            if (o.count ("pos") && toInt (o["pos"], i))
                transport.positionSamples = i;
            if (o.count ("ppq") && toDouble (o["ppq"], d))
                transport.positionQuarters = d;
            if (o.count ("tempo") && toDouble (o["tempo"], d))
                transport.tempo = d;
            if (o.count ("context"))
                transport.sendContext = o["context"] != "0";
            // time_scale is checked last and is the only transport option that can make the step
            // fail.
            return applyTimeScale (o, error);
        }

        if (isFileStep (cmd))
            return runFileStep (w, error);

        if (isWaitStep (cmd))
        {
            auto it = instances.find (current);
            // Wait steps also run with no current instance; they are then given a null pointer.
            return runWaitStep (w, it == instances.end() ? nullptr : it->second.get(), runLoop, transport, sampleRate,
                                result, error);
        }

        if (isPlayStep (cmd))
            return runPlayStep (w, instances, current, runLoop, transport, sampleRate, blockSize, result, error);

        auto* inst = currentInstance (error);
        if (inst == nullptr)
            return false;
        result.push_back ({ "instance", Json::quote (inst->getName()) });

        if (cmd == "note_on" || cmd == "note_off" || cmd == "cc")
        {
            // note_on channel pitch velocity [offset]; note_off channel pitch [velocity] [offset];
            // cc channel controller value [offset] (controller 130 is program change)
            std::vector<long long> v;
            // note_off needs only channel and pitch; the other two need three numbers.
            if (! eventArgs (w, cmd == "note_off" ? 2 : 3, v, error))
                return false;
            Vst::Event e {};
            e.busIndex = 0;
            if (cmd == "cc")
            {
                e.type = Vst::Event::kLegacyMIDICCOutEvent;
                // The optional offset is the fourth number, in samples within the block.
                e.sampleOffset = (int32) (v.size() > 3 ? v[3] : 0);
                e.midiCCOut.channel = (int8) v[0];
                e.midiCCOut.controlNumber = (uint8) v[1];
                // The value is stored as given, narrowed to the event field's type.
                e.midiCCOut.value = (int8) v[2];
                e.midiCCOut.value2 = 0;
            }
            else if (cmd == "note_on")
            {
                e.type = Vst::Event::kNoteOnEvent;
                e.sampleOffset = (int32) (v.size() > 3 ? v[3] : 0);
                e.noteOn.channel = (int16) v[0];
                e.noteOn.pitch = (int16) v[1];
                // MIDI velocity 0 to 127 is scaled to 0 to 1: a velocity of 100 gives about 0.787.
                e.noteOn.velocity = (float) v[2] / 127.0f;
                e.noteOn.noteId = -1;
            }
            else
            {
                e.type = Vst::Event::kNoteOffEvent;
                e.sampleOffset = (int32) (v.size() > 3 ? v[3] : 0);
                e.noteOff.channel = (int16) v[0];
                e.noteOff.pitch = (int16) v[1];
                // With no velocity given, 64 is used, which is about 0.504.
                e.noteOff.velocity = (float) (v.size() > 2 ? v[2] : 64) / 127.0f;
                e.noteOff.noteId = -1;
            }
            // The offset is kept within the block: with a block size of 512, an offset of 600
            // becomes 511 and -5 becomes 0.
            e.sampleOffset = std::clamp<int32> (e.sampleOffset, 0, blockSize - 1);
            int block = 0;
            // Without a block option the event goes with block 0. Positional numbers also become
            // flags in this map, but only "block" is read.
            if (! eventBlock (options (w, 1), block, error))
                return false;
            inst->queueEvent (e, block);
            return true;
        }

        if (cmd == "param")
        {
            double value = 0;
            // Values must already be normalised to the range 0 to 1. The plug-in maps them to its
            // own units.
            if (w.size() < 3 || ! toDouble (w[2], value) || value < 0.0 || value > 1.0)
            {
                error = "param needs an id or title and a value from 0 to 1";
                return false;
            }
            return inst->setParameter (w[1], value, error);
        }

        if (cmd == "process")
        {
            long long blocks = 0;
            if (w.size() < 2 || ! toInt (w[1], blocks) || blocks < 0 || blocks > 100000)
            {
                error = "process needs a block count";
                return false;
            }
            const bool realtime = options (w, 2).count ("realtime") != 0;
            // realtime is a bare flag. The transport is passed in, and position_samples below is
            // read from it after processing.
            auto peaks = inst->process ((int) blocks, realtime, transport);
            std::vector<std::string> rows;
            int nonFinite = 0;
            // Starts at 0, so the reported maximum is never negative.
            float maxPeak = 0;
            for (auto& b : peaks)
            {
                std::vector<std::string> cols;
                for (float p : b.peaks)
                {
                    cols.push_back (Json::number (p));
                    maxPeak = std::max (maxPeak, p);
                }
                rows.push_back (Json::array (cols));
                // Adds up each block's count of non-finite samples into one total for the step.
                nonFinite += b.nonFinite;
            }
            result.push_back ({ "peaks", Json::array (rows) });
            result.push_back ({ "seconds", blockSeconds (peaks) });
            result.push_back ({ "max_peak", Json::number (maxPeak) });
            result.push_back ({ "non_finite", std::to_string (nonFinite) });
            result.push_back ({ "position_samples", std::to_string (transport.positionSamples) });
            return true;
        }

        if (cmd == "save")
        {
            const bool ok = inst->saveState (error);
            // Both sizes are reported even when saving fails, showing what was kept.
            result.push_back ({ "state_size", std::to_string (inst->componentStateSize()) });
            result.push_back ({ "controller_state_size", std::to_string (inst->controllerStateSize()) });
            return ok;
        }

        if (cmd == "restore")
            return inst->restoreState (error);

        // state_write <file> / state_read <file>: the host's copy of the component state to and
        // from a file, as a project file carries it between sessions (state_read drops the
        // controller's copy, which such a file does not hold).
        if (cmd == "state_write" || cmd == "state_read")
        {
            if (w.size() < 2)
            {
                error = cmd + " needs a file";
                return false;
            }
            if (cmd == "state_write")
            {
                // Writes the host's last saved component state. The file is truncated first, so it
                // holds only these bytes.
                const auto& bytes = inst->savedComponentState();
                std::ofstream out (w[1], std::ios::binary | std::ios::trunc);
                out.write (bytes.data(), (std::streamsize) bytes.size());
                // The stream state is checked after the write, so a failure to open and a failed
                // write both give this error.
                if (! out)
                {
                    error = "cannot write " + w[1];
                    return false;
                }
                result.push_back ({ "state_size", std::to_string (bytes.size()) });
                return true;
            }
            std::ifstream in (w[1], std::ios::binary);
            if (! in)
            {
                error = "cannot read " + w[1];
                return false;
            }
            // The whole file is read as raw bytes. An empty file gives a state of size 0.
            std::vector<char> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
            result.push_back ({ "state_size", std::to_string (bytes.size()) });
            inst->setSavedComponentState (std::move (bytes));
            return true;
        }

        if (cmd == "parameters")
        {
            result.push_back ({ "parameters", inst->parametersJson() });
            return true;
        }

        error = "unknown step " + cmd;
        return false;
    }

    // transport time_scale=<factor>: see Transport::timeScale.
    bool applyTimeScale (std::map<std::string, std::string>& o, std::string& error)
    {
        if (o.count ("time_scale") == 0)
            return true;
        double scale = 0;
        if (! toDouble (o["time_scale"], scale) || scale <= 0.0)
        {
            error = "time_scale needs a positive factor";
            return false;
        }
        transport.timeScale = scale;
        return true;
    }

    // note_on / note_off / cc ... block=<k>: the event goes with block k of the next process step.
    static bool eventBlock (std::map<std::string, std::string> o, int& block, std::string& error)
    {
        long long k = 0;
        if (o.count ("block") != 0 && (! toInt (o["block"], k) || k < 0 || k > 100000))
        {
            error = "block needs a block index";
            return false;
        }
        block = (int) k;
        return true;
    }

    // One number for each processed block, taken from the block's contextSeconds, in processing
    // order.
    static std::string blockSeconds (const std::vector<BlockPeaks>& blocks)
    {
        std::vector<std::string> seconds;
        for (auto& b : blocks)
            seconds.push_back (Json::number (b.contextSeconds));
        return Json::array (seconds);
    }

    std::string bundlePath;
    double sampleRate;
    int blockSize, outputs;
    // Declared before context, whose constructor is given this run loop.
    HostRunLoop runLoop;
    std::unique_ptr<HostContext> context;
    VST3::Hosting::Module::Ptr module;
    std::map<std::string, std::unique_ptr<PluginInstance>> instances;
    // Keyed by instance name. An entry lives only while its window is open.
    std::map<std::string, std::unique_ptr<EditorWindow>> editors;
    std::string current;
    Transport transport;
    bool everLoaded = false;
    std::vector<std::string> stepResults, allProgress, errors, threadsAtStart, threadsAfterUnload;
    // Decides whether run() leaves the process's own thread name out of its after-unload
    // comparison.
    bool editorEverOpened = false;
};
} // namespace

int main (int argc, char** argv)
{
    // The crash report is installed first, so a crash anywhere in start-up or in a step is
    // covered.
    installCrashReport();
    // Xlib needs this before any other Xlib call when more than one thread may use X.
    XInitThreads();
    // Installed before any display is opened, so every X error of the run reaches onXError.
    XSetErrorHandler (onXError);

    std::string bundle, jsonPath;
    double sampleRate = 48000.0;
    long long blockSize = 512, outputs = 2;
    std::vector<std::string> steps;

    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // Takes the value that follows an option. A missing value prints usage and exits with
        // status 2, straight from inside the parse loop.
        auto next = [&] () -> std::string
        {
            if (i + 1 >= argc)
            {
                usage();
                std::exit (2);
            }
            return argv[++i];
        };
        if (a == "--plugin")
            bundle = next();
        else if (a == "--json")
            jsonPath = next();
        else if (a == "--step")
            steps.push_back (next());
        else if (a == "--script")
        {
            // Each line of the script is one step, in file order. --step and --script lines join
            // the same list, in the order they appear on the command line.
            std::ifstream in (next());
            if (! in)
            {
                std::cerr << "cannot read script\n";
                return 2;
            }
            for (std::string line; std::getline (in, line);)
                steps.push_back (line);
        }
        else if (a == "--sample-rate")
        {
            // The comma expression prints usage and then returns 2. The same form is used for
            // block size and outputs.
            if (! toDouble (next(), sampleRate) || sampleRate < 8000 || sampleRate > 384000)
                return usage(), 2;
        }
        else if (a == "--block-size")
        {
            if (! toInt (next(), blockSize) || blockSize < 1 || blockSize > 8192)
                return usage(), 2;
        }
        else if (a == "--outputs")
        {
            if (! toInt (next(), outputs) || outputs < 1 || outputs > 2)
                return usage(), 2;
        }
        else
        {
            usage();
            return 2;
        }
    }
    if (bundle.empty())
    {
        usage();
        return 2;
    }
    // With no steps given, the default run creates one instance and destroys it.
    if (steps.empty())
        steps = { "create", "destroy" };

    std::string text;
    {
        // The session lives in its own scope, so its destructor unloads everything before the
        // report is written out.
        Session session (bundle, sampleRate, (int) blockSize, (int) outputs);
        session.run (steps);
        text = session.json();
    }

    // Without --json, the report goes to standard output.
    if (jsonPath.empty())
        std::cout << text << std::endl;
    else
    {
        std::ofstream out (jsonPath);
        out << text << '\n';
        // Exit status 3 means the report file could not be written. Failed steps still exit with
        // 0, and their result shows in the report's "ok" field.
        if (! out)
            return 3;
    }
    return 0;
}
