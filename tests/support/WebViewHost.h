#pragma once
#include "editor/WebViewBridge.h"
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace sorvel::test
{
// One page message as the bridge delivered it, with the time it reached onMessage.
struct PageMessage
{
    juce::var message;
    double atMs = 0;  // juce::Time::getMillisecondCounterHiRes()
};

// A top-level window holding a real WebViewBridge (WebKitGTK through JUCE's helper process)
// for the web-view tests. It records every delivered message and finished load; all its
// waits run the message loop with a deadline. Message thread only; needs the program to
// run under sorvel_xvfb_run with WebViewTestMain.
class WebViewHost
{
public:
    explicit WebViewHost (int width = 520, int height = 470);
    ~WebViewHost();

    WebViewBridge* bridge() const { return webView.get(); }

    // Destroys the bridge (and with it JUCE's helper process) now, keeping the window.
    void destroyBridge();

    // Navigates to the file's URL and waits until its load has finished and the injected
    // script answers.
    bool load (const juce::File& page, int timeoutMs = 30000);
    bool loadURL (const juce::String& url, int timeoutMs = 30000);

    // Evaluates a JavaScript expression in the page and returns its value as JSON.stringify
    // sees it (empty on a script error or when no answer came in time). Non-ASCII text in the
    // script and the value travels as \u escapes: JUCE's pipe to its Linux helper cuts
    // commands that hold non-ASCII text, and a cut command never answers.
    std::optional<juce::var> evaluate (const juce::String& expression, int timeoutMs = 10000);

    // Runs statements in the page (inside a function); true when they ran without an error.
    bool run (const juce::String& statements, int timeoutMs = 10000);

    // Runs the message loop until the predicate holds or the time is up.
    bool waitUntil (const std::function<bool()>& condition, int timeoutMs);
    bool waitForMessages (size_t count, int timeoutMs = 10000);

    // Runs the message loop for a while: used only to give an event that must NOT happen its
    // chance to happen before checking that it did not.
    void settle (int ms);

    // Why the last evaluate() returned nothing (empty after a result).
    juce::String lastEvaluationError;

    std::vector<PageMessage> messages;
    juce::StringArray finishedLoads;

private:
    std::optional<juce::var> evaluateRaw (const juce::String& script, int timeoutMs);

    struct Window;
    std::unique_ptr<Window> window;
    std::unique_ptr<WebViewBridge> webView;
};

// Processes other than this one in its process group (the web-view helper and WebKit's own
// processes are all there); the test programs lead their own group.
std::vector<int> otherProcessesInGroup();

// Waits until otherProcessesInGroup() is empty.
bool waitForNoOtherProcesses (int timeoutMs);

// A fixture page of tests/webview/fixtures (from the source tree).
juce::File webViewFixture (const juce::String& name);
} // namespace sorvel::test
