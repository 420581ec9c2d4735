// The web view bridge in the real WebKitGTK web view under Xvfb: messages from the page, the
// paced queue, postJSON, the page-origin check and teardown.
#include "tests/support/CapturingLogger.h"
#include "tests/support/WebViewHost.h"
#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <iostream>

using sorvel::test::WebViewHost;
using sorvel::test::webViewFixture;

namespace
{
juce::String json (const juce::var& v) { return juce::JSON::toString (v, true); }

juce::var parse (const juce::String& text) { return juce::JSON::parse (text); }

juce::String pageToken (WebViewHost& host)
{
    const auto token = host.evaluate ("window.pageToken");
    return token.has_value() ? token->toString() : juce::String();
}

// A JavaScript string literal of a UTF-8 text.
juce::String jsString (const juce::String& text) { return json (juce::var (text)); }

const char* kSentinel = "{\"type\":\"Sentinel\"}";

// Has the page send its last message and waits for it: whatever was sent before and has
// not arrived by then was not delivered, because the bridge delivers in order.
bool sendSentinelAndWait (WebViewHost& host)
{
    const auto before = host.messages.size();
    host.run ("window.__juceSend('juce://msg?payload=' + encodeURIComponent('" + juce::String (kSentinel) + "'));");

    return host.waitUntil ([&] {
        for (auto i = before; i < host.messages.size(); ++i)
            if (json (host.messages[i].message) == json (parse (kSentinel)))
                return true;
        return false;
    }, 10000);
}

// The delivered messages without the sentinels.
std::vector<juce::String> deliveredTexts (const WebViewHost& host)
{
    std::vector<juce::String> out;
    for (auto& m : host.messages)
        if (json (m.message) != json (parse (kSentinel)))
            out.push_back (json (m.message));
    return out;
}

class WebViewBridgeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host = std::make_unique<WebViewHost>();
        ASSERT_TRUE (host->load (webViewFixture ("bridge_page.html"))) << "the fixture page did not load: " << host->lastEvaluationError;
    }

    void TearDown() override
    {
        host = nullptr;
        EXPECT_TRUE (sorvel::test::waitForNoOtherProcesses (15000)) << "a web-view helper process outlived its bridge";
    }

    std::unique_ptr<WebViewHost> host;
};
} // namespace

// Page to native: each URL the page navigates to, and what reaches onMessage ("" = nothing).
TEST_F (WebViewBridgeTest, JuceNavigationsAreCancelledAndDecoded)
{
    struct Case
    {
        const char* name;
        juce::String urlExpression;  // JavaScript expression of the URL
        juce::String expected;       // JUCE's one-line JSON of the delivered message, or empty
    };

    const auto encoded = [] (const juce::String& jsonText) {
        return "'juce://msg?payload=' + encodeURIComponent(" + jsString (jsonText) + ")";
    };
    const auto special = sorvel::test::utf8 ("{\"text\":\"a&b=c+d%e f \xc3\xa4\xe6\x97\xa5\xf0\x9f\x8e\xb5\",\"n\":-1.5}");

    const std::vector<Case> cases {
        { "payload", encoded ("{\"type\":\"SelectVoice\",\"id\":7}"), "{\"type\": \"SelectVoice\", \"id\": 7}" },
        { "reserved and non-ASCII characters", encoded (special), json (parse (special)) },
        { "an item after the payload", encoded ("{\"type\":\"A\"}") + " + '&other=1'", "{\"type\": \"A\"}" },
        { "not JSON", "'juce://msg?payload=' + encodeURIComponent('not json {')", "" },
        { "legacy form, id before type", "'juce://msg?id=4&type=SelectTrack'",
          "{\"type\": \"SelectTrack\", \"id\": \"4\", \"value\": \"\"}" },
        { "legacy form, encoded value, repeated name", "'juce://msg?type=SelectTrack&value=Alto&value=Soprano%201&junk=x'",
          "{\"type\": \"SelectTrack\", \"id\": \"\", \"value\": \"Soprano 1\"}" },
        { "no query", "'juce://msg'", "{\"type\": \"\", \"id\": \"\", \"value\": \"\"}" },
    };

    const auto token = pageToken (*host);
    ASSERT_TRUE (token.isNotEmpty());

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host->messages.clear();
        ASSERT_TRUE (host->run ("window.__juceSend(" + c.urlExpression + ");")) << host->lastEvaluationError;
        ASSERT_TRUE (sendSentinelAndWait (*host));

        const auto delivered = deliveredTexts (*host);

        if (c.expected.isEmpty())
        {
            EXPECT_TRUE (delivered.empty()) << delivered.front();
        }
        else
        {
            ASSERT_EQ (delivered.size(), 1u);
            EXPECT_EQ (delivered[0], json (parse (c.expected)));
        }

        EXPECT_EQ (pageToken (*host), token) << "the page navigated away";
    }
}

// Messages a faulty page could send: the bounded reader refuses what JUCE's parser would
// overflow the stack on or meet undefined number arithmetic with, bytes that are not UTF-8
// become U+FFFD, and a large message is decoded in one pass (it once took minutes).
TEST_F (WebViewBridgeTest, FaultyMessagesAreRefusedOrReadSafely)
{
    const auto encoded = [] (const juce::String& jsExpression) {
        return "'juce://msg?payload=' + encodeURIComponent(" + jsExpression + ")";
    };

    struct Case
    {
        const char* name;
        juce::String urlExpression;
        std::function<void (const std::vector<juce::var>&)> check;
    };
    const auto nothing = [] (const std::vector<juce::var>& delivered) { EXPECT_TRUE (delivered.empty()) << json (delivered.front()).substring (0, 200); };

    const std::vector<Case> cases {
        { "16,000 nested brackets", encoded ("'['.repeat(16000)"), nothing },
        { "100,000 nested brackets", encoded ("'['.repeat(100000)"), nothing },
        { "8 levels, the most a message nests", encoded ("'{\"a\":'.repeat(8) + '1' + '}'.repeat(8)"),
          [] (const std::vector<juce::var>& delivered) { ASSERT_EQ (delivered.size(), 1u); } },
        { "an exponent of 12 digits", encoded ("'{\"type\":\"SetReverbMix\",\"value\":1e999999999999}'"), nothing },
        { "an integer part of 400 digits", encoded ("'{\"type\":\"SetReverbMix\",\"value\":9' + '9'.repeat(399) + '}'"),
          [] (const std::vector<juce::var>& delivered) {
              ASSERT_EQ (delivered.size(), 1u);
              EXPECT_TRUE (std::isinf ((double) delivered[0]["value"])) << json (delivered[0]);
          } },
        { "an integer part of 25 digits", encoded ("'{\"value\":-1234567890123456789012345}'"),
          [] (const std::vector<juce::var>& delivered) {
              ASSERT_EQ (delivered.size(), 1u);
              EXPECT_DOUBLE_EQ ((double) delivered[0]["value"], -1.234567890123456789e24);
          } },
        { "larger than 1 MiB", encoded ("'{\"type\":\"Log\",\"message\":\"' + 'a'.repeat(1100000) + '\"}'"), nothing },
        { "bytes that are not UTF-8", "'juce://msg?payload=%7B%22t%22%3A%22%C0%80%FF%00x%22%7D'",
          [] (const std::vector<juce::var>& delivered) {
              ASSERT_EQ (delivered.size(), 1u);
              EXPECT_EQ ((juce::String) delivered[0]["t"], sorvel::test::utf8 ("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"));
          } },
        { "legacy value that is not UTF-8", "'juce://msg?type=SelectTrack&value=%E2%82'",
          [] (const std::vector<juce::var>& delivered) {
              ASSERT_EQ (delivered.size(), 1u);
              EXPECT_EQ ((juce::String) delivered[0]["value"], sorvel::test::utf8 ("\xef\xbf\xbd\xef\xbf\xbd"));
          } },
        { "100 KB of text to decode", encoded ("JSON.stringify({type:'Log',level:'log',message:'%&= +\\u00e4'.repeat(20000)})"),
          [] (const std::vector<juce::var>& delivered) {
              ASSERT_EQ (delivered.size(), 1u);
              EXPECT_EQ ((juce::String) delivered[0]["message"], juce::String::repeatedString (sorvel::test::utf8 ("%&= +\xc3\xa4"), 20000));
          } },
    };

    const auto token = pageToken (*host);
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host->messages.clear();
        const auto started = juce::Time::getMillisecondCounterHiRes();
        ASSERT_TRUE (host->run ("window.__juceSend(" + c.urlExpression + ");")) << host->lastEvaluationError;
        ASSERT_TRUE (sendSentinelAndWait (*host));
        std::cout << c.name << ": delivered after " << juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - started) << " ms\n";
        std::vector<juce::var> delivered;
        for (auto& m : host->messages)
            if (json (m.message) != json (parse (kSentinel)))
                delivered.push_back (m.message);
        c.check (delivered);
        EXPECT_EQ (pageToken (*host), token) << "the page navigated away";
    }
}

// Navigations to anything but a "juce" URL proceed and deliver nothing.
TEST_F (WebViewBridgeTest, OtherNavigationsProceedAndAreNotDelivered)
{
    const juce::StringArray targets { juce::URL (webViewFixture ("second_page.html")).toString (false), "about:blank" };

    for (auto& target : targets)
    {
        SCOPED_TRACE (target);
        ASSERT_TRUE (host->load (webViewFixture ("bridge_page.html")));
        host->messages.clear();
        const auto loads = host->finishedLoads.size();

        host->run ("window.location.href = " + jsString (target) + ";");
        ASSERT_TRUE (host->waitUntil ([&] { return host->finishedLoads.size() > loads; }, 20000));

        EXPECT_EQ (host->finishedLoads[loads], target);
        host->settle (200);
        EXPECT_TRUE (host->messages.empty()) << json (host->messages.front().message);
    }
}

// The injected script: the flag, the queue and a page that does not scroll, again on every load.
TEST_F (WebViewBridgeTest, InjectedScriptSetsUpEveryLoadedPage)
{
    for (int load = 0; load < 2; ++load)
    {
        SCOPED_TRACE (load);
        const auto state = host->evaluate ("({ flag: window.__JUCE__, queue: Array.isArray(window.__juceMQ) && window.__juceMQ.length,"
                                           " busy: window.__juceBusy, send: typeof window.__juceSendPriority,"
                                           " html: getComputedStyle(document.documentElement).overflow,"
                                           " body: getComputedStyle(document.body).overflow,"
                                           " bodyMargin: getComputedStyle(document.body).marginTop,"
                                           " root: getComputedStyle(document.getElementById('root')).overflow,"
                                           " overscroll: document.body.style.getPropertyPriority('overscroll-behavior') })");
        ASSERT_TRUE (state.has_value()) << host->lastEvaluationError;
        EXPECT_EQ (json (*state),
                   json (parse ("{\"flag\":true,\"queue\":0,\"busy\":false,\"send\":\"function\",\"html\":\"hidden\","
                                "\"body\":\"hidden\",\"bodyMargin\":\"0px\",\"root\":\"hidden\",\"overscroll\":\"important\"}")));

        ASSERT_TRUE (host->load (webViewFixture ("bridge_page.html")));
    }
}

// The queue: a burst leaves complete, in order and paced; priority sends overtake queued
// log lines; console lines and errors arrive as "Log" messages.
TEST_F (WebViewBridgeTest, QueueDeliversBurstsCompleteInOrderAndPaced)
{
    constexpr int count = 200;
    ASSERT_TRUE (host->run ("for (var i = 0; i < " + juce::String (count) + "; ++i)"
                            " window.__juceSend('juce://msg?payload=' + encodeURIComponent(JSON.stringify({ type: 'Burst', n: i })));"));
    ASSERT_TRUE (host->waitForMessages (count, 30000)) << host->messages.size() << " arrived";
    host->settle (100);
    ASSERT_EQ (host->messages.size(), (size_t) count);

    for (int i = 0; i < count; ++i)
        EXPECT_EQ ((int) host->messages[(size_t) i].message["n"], i);

    // The page sends one navigation per 5 ms at most. Arrival times on the native side also
    // carry the delivery's own delays (a busy message thread hands over several at once), so
    // single gaps may be short: the whole burst cannot arrive sooner than its pacing allows,
    // less the first message's own delay (up to 100 ms allowed here).
    EXPECT_GE (host->messages.back().atMs - host->messages.front().atMs, 5.0 * (count - 1) - 100.0);
}

TEST_F (WebViewBridgeTest, PrioritySendOvertakesQueuedLogLines)
{
    ASSERT_TRUE (host->run ("for (var i = 0; i < 5; ++i) console.log('line', i);"
                            " window.__juceSendPriority('juce://msg?payload=' + encodeURIComponent('{\"type\":\"Command\"}'));"));
    ASSERT_TRUE (host->waitForMessages (6));
    host->settle (100);
    ASSERT_EQ (host->messages.size(), 6u);

    // The first line had left before the command was queued; the command then goes first.
    const juce::StringArray expected { "line 0", "Command", "line 1", "line 2", "line 3", "line 4" };

    for (int i = 0; i < expected.size(); ++i)
    {
        const auto& m = host->messages[(size_t) i].message;
        EXPECT_EQ (m["type"] == "Log" ? m["message"].toString() : m["type"].toString(), expected[i]) << i;
    }
}

TEST_F (WebViewBridgeTest, ConsoleAndErrorsArriveAsLogMessages)
{
    // Two lines in one script turn: the second waits in the queue while the first is sent.
    const auto queue = host->evaluate ("(function () { console.warn('first', 1, { toString: function () { throw 1; } }, 'x');"
                                       " console.error('second'); return [window.__juceMQ.length, window.__juceBusy]; })()");
    ASSERT_TRUE (queue.has_value()) << host->lastEvaluationError;
    EXPECT_EQ (json (*queue), "[1, true]");

    ASSERT_TRUE (host->waitForMessages (2));

    // The argument whose conversion throws is left out.
    EXPECT_EQ (json (host->messages[0].message), json (parse ("{\"type\":\"Log\",\"level\":\"warn\",\"message\":\"first 1 x\"}")));
    EXPECT_EQ (json (host->messages[1].message), json (parse ("{\"type\":\"Log\",\"level\":\"error\",\"message\":\"second\"}")));

    // Error events: message, file name and line, each replaced when missing; an uncaught
    // error of the page's own script (WebKit hides its details from a file page: "Script error.").
    host->messages.clear();
    ASSERT_TRUE (host->run ("window.dispatchEvent(new ErrorEvent('error', { message: 'boom', filename: 'page.js', lineno: 12 }));"
                            " window.dispatchEvent(new ErrorEvent('error')); window.throwSoon();"));
    ASSERT_TRUE (host->waitForMessages (3));
    host->settle (100);
    ASSERT_EQ (host->messages.size(), 3u);

    EXPECT_EQ (json (host->messages[0].message), json (parse ("{\"type\":\"Log\",\"level\":\"error\",\"message\":\"boom page.js 12\"}")));
    EXPECT_EQ (json (host->messages[1].message), json (parse ("{\"type\":\"Log\",\"level\":\"error\",\"message\":\"Error  0\"}")));
    EXPECT_EQ (host->messages[2].message["level"].toString(), "error");
    EXPECT_TRUE (host->messages[2].message["message"].toString().endsWith (" 0") || host->messages[2].message["message"].toString().contains ("missingFunction"))
        << json (host->messages[2].message);
}

// Native to page: one `native` event per message, its detail equal to the message.
TEST_F (WebViewBridgeTest, PostJsonDispatchesOneNativeEventEach)
{
    const juce::StringArray texts {
        "{\"type\":\"Quotes\",\"text\":\"say \\\"hi\\\" 'there'\"}",
        "{\"type\":\"Backslashes\",\"text\":\"C:\\\\path\\\\file \\\\n not a newline\",\"end\":\"\\\\\"}",
        sorvel::test::utf8 ("{\"type\":\"Separators\",\"text\":\"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\\n\\td \xc3\xa4\"}"),
        "{\"type\":\"Nested\",\"list\":[[1,2,[3,[4]]],[],{\"k\":[true,false,null]}],\"x\":0.25}",
        "[1,\"two\",{\"three\":3}]",
    };

    for (auto& text : texts)
        host->bridge()->postJSON (parse (text));

    // The page runs scripts in the order they were sent: the posts have been dispatched
    // before this read, and its answer must come back to this read, not to a post.
    const auto received = host->evaluate ("window.received");
    ASSERT_TRUE (received.has_value()) << host->lastEvaluationError;
    const auto details = *received;
    ASSERT_EQ (details.size(), texts.size());

    for (int i = 0; i < texts.size(); ++i)
        EXPECT_EQ (json (details[i]), json (parse (texts[i]))) << i;

    EXPECT_TRUE (host->messages.empty()) << "the wrapper reported an error: " << json (host->messages.front().message);
}

// Only the page the owner navigated to may send: a page it navigated to does not, neither
// while loading nor afterwards, and one log line tells so; the owner's page works again once
// it is loaded again.
TEST_F (WebViewBridgeTest, OnlyTheOwnersPageIsDelivered)
{
    sorvel::test::CapturingLogger log;
    const auto loads = host->finishedLoads.size();

    host->run ("window.location.href = 'second_page.html';");
    ASSERT_TRUE (host->waitUntil ([&] { return host->finishedLoads.size() > loads; }, 20000));
    ASSERT_TRUE (host->finishedLoads[loads].endsWith ("second_page.html"));
    ASSERT_TRUE (host->waitUntil ([&] {
        const auto ready = host->evaluate ("typeof window.__juceSend === 'function'");
        return ready.has_value() && (bool) *ready;
    }, 10000));

    const auto secondToken = pageToken (*host);
    host->run ("window.__juceSendPriority('juce://msg?payload=' + encodeURIComponent('{\"type\":\"FromSecondPage\",\"when\":\"later\"}'));"
               " console.log('from the second page');");
    host->settle (500);

    EXPECT_TRUE (host->messages.empty()) << json (host->messages.front().message);
    EXPECT_EQ (log.countContaining ("[WebView] Dropped messages of a page that is not the editor page"), 1);
    EXPECT_TRUE (secondToken.isNotEmpty());
    EXPECT_EQ (pageToken (*host), secondToken) << "the juce navigations were not cancelled";

    ASSERT_TRUE (host->load (webViewFixture ("bridge_page.html")));
    ASSERT_TRUE (sendSentinelAndWait (*host));

    // A page the owner navigated to that is not a file: about:blank.
    ASSERT_TRUE (host->loadURL ("about:blank"));
    host->messages.clear();
    host->run ("window.__juceSend('juce://msg?payload=' + encodeURIComponent('{\"type\":\"FromBlank\"}'));");
    host->settle (500);
    EXPECT_TRUE (host->messages.empty()) << json (host->messages.front().message);
    EXPECT_EQ (log.countContaining ("[WebView] Dropped messages"), 2);
}

// What a page loaded from a file URL can reach of other files on Linux, where JUCE sets no
// file-access setting and WebKitGTK's defaults hold: it cannot read another file's content, but
// WebKit still loads other local files for it as scripts (which then run with the page's powers),
// images and frames. Hence the editor page is one self-contained file that loads nothing.
TEST_F (WebViewBridgeTest, FilePageCannotReadOtherFiles)
{
    ASSERT_TRUE (host->run (R"JS(
        var reach = window.reach = { pending: 6 };
        function done(key, value) { reach[key] = value; if (--reach.pending === 0) reach.done = true; }
        fetch('other_file.txt').then(function (r) { return r.text(); })
            .then(function (t) { done('fetch', 'read'); }, function () { done('fetch', 'refused'); });
        try {
            var x = new XMLHttpRequest();
            x.open('GET', 'other_file.txt');
            x.onload = function () { done('xhr', x.responseText.length > 0 ? 'read' : 'empty'); };
            x.onerror = function () { done('xhr', 'refused'); };
            x.send();
        } catch (e) { done('xhr', 'refused'); }
        var frame = document.createElement('iframe');
        frame.onload = function () {
            var text = null;
            try { text = frame.contentDocument && frame.contentDocument.body ? frame.contentDocument.body.textContent : null; } catch (e) {}
            done('frame', text ? 'read' : 'shown, not readable');
        };
        frame.src = 'other_file.txt';
        document.body.appendChild(frame);
        var script = document.createElement('script');
        script.onload = function () { done('script', window.otherScriptRan ? 'ran' : 'loaded'); };
        script.onerror = function () { done('script', 'refused'); };
        script.src = 'other_script.js';
        document.head.appendChild(script);
        var image = new Image();
        image.onload = function () {
            done('image', 'shown');
            var canvas = document.createElement('canvas');
            canvas.width = canvas.height = 4;
            var g = canvas.getContext('2d');
            g.drawImage(image, 0, 0);
            try { g.getImageData(0, 0, 1, 1); done('pixels', 'read'); } catch (e) { done('pixels', 'refused'); }
        };
        image.onerror = function () { done('image', 'refused'); done('pixels', 'refused'); };
        image.src = 'other_image.svg';
    )JS")) << host->lastEvaluationError;

    juce::var reach;
    ASSERT_TRUE (host->waitUntil ([&] {
        const auto r = host->evaluate ("window.reach");
        reach = r.has_value() ? *r : juce::var();
        return (bool) reach["done"];
    }, 20000)) << json (reach);

    EXPECT_EQ (reach["fetch"].toString(), "refused");
    EXPECT_EQ (reach["xhr"].toString(), "refused");
    EXPECT_EQ (reach["frame"].toString(), "shown, not readable");
    EXPECT_EQ (reach["pixels"].toString(), "refused");
    EXPECT_EQ (reach["script"].toString(), "ran");
    EXPECT_EQ (reach["image"].toString(), "shown");
}

// Teardown: the helper process ends with the bridge, whatever is in flight.
TEST (WebViewBridgeTeardown, DestroyingTheBridgeLeavesNoHelperProcess)
{
    {
        SCOPED_TRACE ("messages in flight both ways");
        WebViewHost host;
        ASSERT_TRUE (host.load (webViewFixture ("bridge_page.html")));
        ASSERT_FALSE (sorvel::test::otherProcessesInGroup().empty()) << "no helper process to watch";

        host.run ("for (var i = 0; i < 500; ++i) window.__juceSend('juce://msg?payload=' + encodeURIComponent('{\"n\":' + i + '}'));");
        ASSERT_TRUE (host.waitForMessages (5));

        for (int i = 0; i < 200; ++i)
            host.bridge()->postJSON (juce::var (i));

        host.destroyBridge();
        EXPECT_LT (host.messages.size(), 500u) << "the burst ended before the bridge was destroyed";
        EXPECT_TRUE (sorvel::test::waitForNoOtherProcesses (15000));
        host.settle (200);
    }

    {
        SCOPED_TRACE ("a page load pending");
        juce::StreamingSocket silentServer;
        ASSERT_TRUE (silentServer.createListener (0, "127.0.0.1"));

        WebViewHost host;
        host.bridge()->goToURL (juce::URL (webViewFixture ("pending_page.html")).toString (false)
                                + "?" + juce::String (silentServer.getBoundPort()));
        host.settle (1500);

        for (auto& url : host.finishedLoads)
            ASSERT_FALSE (url.contains ("pending_page.html")) << "the page finished loading";
        ASSERT_FALSE (sorvel::test::otherProcessesInGroup().empty());

        host.destroyBridge();
        EXPECT_TRUE (sorvel::test::waitForNoOtherProcesses (15000));
    }
}
