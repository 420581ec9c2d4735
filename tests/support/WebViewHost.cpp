/*
 * Hosts a web view bridge in a real desktop window for tests and drives it from the message thread
 * by pumping JUCE's dispatch loop until a condition holds. Bridge callbacks append to messages and
 * finishedLoads, and waitUntil is the single waiting primitive under settle, evaluate, run and
 * loadURL. Scripts pass through evaluateRaw, which escapes non-ASCII characters and leaves an
 * error text in lastEvaluationError. The helpers at the end scan /proc for processes still left in
 * this program's process group.
 */
#include "tests/support/WebViewHost.h"
#include "tests/support/TempHome.h"
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace sorvel::test
{
struct WebViewHost::Window : public juce::Component
{
    // WebKit and GTK write their caches under HOME: a temporary one, set before JUCE starts
    // the helper, keeps them out of the real home folder.
    TempHome home;

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }
};

// The Window, and with it its TempHome, is constructed before the bridge, so HOME is already
// redirected when the web view starts.
WebViewHost::WebViewHost (int width, int height) : window (std::make_unique<Window>())
{
    webView = std::make_unique<WebViewBridge> ([this] (const juce::var& message) {
        messages.push_back ({ message, juce::Time::getMillisecondCounterHiRes() });
    });
    webView->onPageLoaded = [this] (const juce::String& url) { finishedLoads.add (url); };

    window->setOpaque (true);
    window->setBounds (40, 40, width, height);
    window->addAndMakeVisible (*webView);
    webView->setBounds (window->getLocalBounds());
    window->addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
    window->setVisible (true);
}

WebViewHost::~WebViewHost()
{
    // The bridge goes first, while the window that holds it as a child still exists and before the
    // window's TempHome restores the environment.
    destroyBridge();
    window = nullptr;
}

void WebViewHost::destroyBridge()
{
    webView = nullptr;
}

bool WebViewHost::waitUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto start = juce::Time::getMillisecondCounterHiRes();

    // On timeout the condition is checked one last time, so a change delivered by the final
    // dispatch still counts.
    while (! condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() - start >= timeoutMs)
            return condition();

        // Dispatching 2 ms at a time lets bridge callbacks run on this same thread while it waits.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }

    return true;
}

void WebViewHost::settle (int ms)
{
    const auto start = juce::Time::getMillisecondCounterHiRes();
    // The extra second only bounds the loop; the condition itself ends it after ms.
    waitUntil ([&] { return juce::Time::getMillisecondCounterHiRes() - start >= ms; }, ms + 1000);
}

bool WebViewHost::waitForMessages (size_t count, int timeoutMs)
{
    return waitUntil ([&] { return messages.size() >= count; }, timeoutMs);
}

namespace
{
// The script with every non-ASCII character written as \u escapes (UTF-16 code units), which
// JavaScript reads the same in string literals, identifiers and regular expressions.
juce::String asciiScript (const juce::String& script)
{
    juce::String out;

    for (auto p = script.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (c < 0x80)
        {
            out += juce::String::charToString (c);
            continue;
        }

        // Three zeroed units leave room for a surrogate pair plus a terminator, and the zero units
        // are skipped below.
        juce::CharPointer_UTF16::CharType units[3] = {};
        juce::CharPointer_UTF16 (units).write (c);

        for (auto u : units)
            if (u != 0)
                out += "\\u" + juce::String::toHexString ((int) (juce::uint16) u).paddedLeft ('0', 4);
    }

    return out;
}
} // namespace

std::optional<juce::var> WebViewHost::evaluate (const juce::String& expression, int timeoutMs)
{
    // The page stringifies the value and escapes non-ASCII characters in it, so the answer is
    // ASCII JSON, with undefined returned as "null"; the newline keeps a trailing line comment in
    // the expression from swallowing the closing parentheses.
    const auto text = evaluateRaw ("(function(){var t=JSON.stringify((" + expression + "\n));"
                                   "return t===undefined?'null':t.replace(/[\\u0080-\\uffff]/g,function(c){"
                                   "return '\\\\u'+('000'+c.charCodeAt(0).toString(16)).slice(-4);});})()",
                                   timeoutMs);

    if (! text.has_value())
        return {};

    const auto value = juce::JSON::fromString (text->toString());

    // JSON null also parses to a void var, so only a void result from text other than "null"
    // counts as an error.
    if (value.isVoid() && text->toString() != "null")
    {
        lastEvaluationError = "not JSON: " + text->toString();
        return {};
    }

    return value;
}

bool WebViewHost::run (const juce::String& statements, int timeoutMs)
{
    // The trailing true gives the evaluation a result, so a value means the statements ran without
    // throwing.
    return evaluateRaw ("(function(){" + statements + "\n})();true", timeoutMs).has_value();
}

std::optional<juce::var> WebViewHost::evaluateRaw (const juce::String& script, int timeoutMs)
{
    if (webView == nullptr)
        return {};

    // Shared with the callback, which may come after this call has given up.
    auto answer = std::make_shared<std::optional<std::optional<juce::var>>>();

    auto error = std::make_shared<juce::String>();

    webView->evaluateJavascript (asciiScript (script), [answer, error] (juce::WebBrowserComponent::EvaluationResult result) {
        if (const auto* value = result.getResult())
        {
            answer->emplace (*value);
        }
        else
        {
            const auto* e = result.getError();
            *error = e != nullptr && e->message.isNotEmpty() ? e->message : juce::String ("unknown error");
            // A failure is stored as an engaged outer optional holding nullopt, which tells a
            // finished failure apart from no answer yet.
            answer->emplace (std::nullopt);
        }
    });

    if (! waitUntil ([&] { return answer->has_value(); }, timeoutMs))
    {
        lastEvaluationError = "no answer within " + juce::String (timeoutMs) + " ms";
        return {};
    }

    // error stays empty when the script succeeded, so this also clears an earlier error.
    lastEvaluationError = *error;
    return **answer;
}

bool WebViewHost::loadURL (const juce::String& url, int timeoutMs)
{
    if (webView == nullptr)
        return false;

    // Only loads reported after goToURL count, because the scan below starts at the count taken
    // before it.
    const auto loadsBefore = finishedLoads.size();
    webView->goToURL (url);

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    // left() clamps at 0, so every later wait gets a non-negative timeout.
    const auto left = [&] { return juce::jmax (0, (int) (deadline - juce::Time::getMillisecondCounterHiRes())); };

    // The web view may still report an earlier load (its first "about:blank") meanwhile.
    const juce::URL target (url);
    const auto isTarget = [&] (const juce::String& loaded) {
        const juce::URL candidate (loaded);
        // File URLs are compared as files, so a different spelling of the same path in the
        // reported URL still matches.
        if (target.isLocalFile() && candidate.isLocalFile())
            return candidate.getLocalFile() == target.getLocalFile();
        return loaded == url;
    };

    if (! waitUntil ([&] {
            for (auto i = loadsBefore; i < finishedLoads.size(); ++i)
                if (isTarget (finishedLoads[i]))
                    return true;
            return false;
        }, left()))
        return false;

    // The injected script runs after the load: wait until the page has its queue.
    return waitUntil ([&] {
        // Each probe gets the remaining time, at least 1 ms; a failed probe or a false answer
        // keeps the outer wait going.
        const auto ready = evaluate ("typeof window.__juceSend === 'function'", juce::jmax (1, left()));
        return ready.has_value() && (bool) *ready;
    }, left());
}

bool WebViewHost::load (const juce::File& page, int timeoutMs)
{
    return loadURL (juce::URL (page).toString (false), timeoutMs);
}

std::vector<int> otherProcessesInGroup()
{
    std::vector<int> found;
    const auto group = getpgrp();

    if (auto* dir = opendir ("/proc"))
    {
        while (auto* entry = readdir (dir))
        {
            // Non-numeric /proc entries give 0 from atoi and are skipped.
            const int pid = std::atoi (entry->d_name);

            if (pid <= 0 || pid == getpid())
                continue;

            const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
            // Fields are taken after the last ')' because the command name in parentheses may
            // itself contain spaces.
            const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", {});

            // state ppid pgrp ...; a zombie has ended already
            if (fields.size() >= 3 && fields[0] != "Z" && fields[2].getIntValue() == group)
                found.push_back (pid);
        }

        closedir (dir);
    }

    return found;
}

bool waitForNoOtherProcesses (int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    while (! otherProcessesInGroup().empty())
    {
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return false;

        // The message loop keeps running between scans, so this thread still handles events while
        // the other processes exit.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    }

    return true;
}

juce::File webViewFixture (const juce::String& name)
{
    return sourceDir().getChildFile ("tests/webview/fixtures").getChildFile (name);
}
} // namespace sorvel::test
