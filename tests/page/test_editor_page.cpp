// The shipped editor page in the real web view: what it shows for the editor's messages, what
// its controls send, and whether it fits the editor's 520 x 470 window.
#include "tests/support/ScreenCapture.h"
#include "tests/support/TempHome.h"
#include "tests/support/WebViewHost.h"
#include <gtest/gtest.h>

namespace
{
using sorvel::test::WebViewHost;
using sorvel::test::screenshot;

// Called afresh wherever the page is needed, so SetUp's existence check and its load always name
// the same file; when neither copy exists the build path comes back anyway and that check fails
// with its full path.
juce::File pageFile()
{
    // The copy in the bundle is what the editor loads; the build's own copy stands in when the
    // build makes no bundle.
    const juce::File bundled (SORVEL_BUNDLE_PAGE);
    return bundled.existsAsFile() ? bundled : juce::File (SORVEL_PAGE_FILE);
}

// The assertion only stops debug builds; otherwise a malformed literal comes back as whatever the
// parse left in the var, and the failure shows up later as a mismatched command or a message the
// page ignores.
juce::var json (const juce::String& text)
{
    juce::var v;
    const auto result = juce::JSON::parse (text, v);
    jassert (result.wasOk());
    return v;
}

// Commands are compared as this one-line text, so an expected literal must list its properties in
// the same order as the page's message, and its numbers must be written the same way.
juce::String oneLine (const juce::var& v) { return juce::JSON::toString (v, true); }

// The selected voice "-3" is an id from kVoices, which is why the list later marks that entry as
// selected. The cache figure is 1.5 × 1048576 bytes, shown as "1.5 MB".
const char* const kInitState = R"({"type":"InitState",
  "tracks":[{"name":"Soprano"},{"name":"Alto"},{"name":"Choir/Tenor"}],
  "voices":[],"selectedTrack":"Alto","selectedVoice":"-3","chorusCount":8,"reverbMix":35,
  "scoreLanguage":"es","pluginVersion":"3.1.0","isSupportedHost":true,"hostName":"Dorico",
  "sibeliusVersionSupported":true,
  "server":{"ready":true,"version":"2.4.1","versionMismatch":false,"serverNewer":false,
            "updateAvailable":false,"rendering":false},
  "cacheBytes":1572864})";

// A 1 x 1 PNG.
const char* const kVoices = R"({"type":"VoicesUpdated","voices":[
  {"id":"5018","name":"Alma","type":"Alto","image":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="},
  {"id":"-3","name":"Chamber Choir","type":"Choir"},
  {"id":"77","name":""},
  {"id":"-8","name":"Octet","fixed_voices":true}]})";

// Every test shares one static host and one static stuck flag. SetUp reloads the page, so page
// state does not carry over between tests, but a stuck web view fails every later test.
class EditorPage : public ::testing::Test
{
protected:
    // Made once for the whole suite, at the editor's window size, which the fit test reads back as
    // innerWidth and innerHeight.
    static void SetUpTestSuite() { host = new WebViewHost (520, 470); }
    static void TearDownTestSuite()
    {
        // Deleted before the check below, because the helper processes can only be expected to go
        // once the view that owns them is gone.
        delete host;
        host = nullptr;
        // Waits up to 20000 ms for the helpers to exit; a failure is reported against the suite,
        // not against any one test.
        EXPECT_TRUE (sorvel::test::waitForNoOtherProcesses (20000)) << "web-view helpers left behind";
    }

    void SetUp() override
    {
        // Checked first, so a web view that stopped answering is not asked to load the page again
        // and wait out another time limit.
        ASSERT_FALSE (stuck) << "the web view stopped answering in an earlier test";
        ASSERT_TRUE (pageFile().existsAsFile()) << pageFile().getFullPathName();
        ASSERT_TRUE (host->load (pageFile())) << "page did not load";
        // Cleared after the load, so messages the page sends while starting up do not count
        // towards commands() in the test body.
        host->messages.clear();
    }

    // The literal goes through json() first, so it reaches the page as a structured object rather
    // than as a string.
    static void post (const juce::String& text) { host->bridge()->postJSON (json (text)); }

    // A web view that stopped answering fails the rest at once rather than at the time limit.
    static juce::var js (const juce::String& script)
    {
        // When stuck, returns an empty var without touching the web view; the callers then see the
        // text "undefined" and fail at once.
        if (stuck)
            return {};
        const auto result = host->evaluate (script, 30000);
        // Only a missing answer marks the view as stuck. A script that throws or returns nothing
        // usable fails this one expectation and leaves the later tests running.
        if (! result.has_value() && host->lastEvaluationError.startsWith ("no answer"))
            stuck = true;
        EXPECT_TRUE (result.has_value()) << script << ": " << host->lastEvaluationError;
        return result.value_or (juce::var());
    }

    static juce::String text (const juce::String& expression)
    {
        // Wrapping the expression in String() makes numbers, booleans and undefined come back as
        // text, such as "4", "true" or "undefined", so shows() can compare them with a plain
        // literal.
        return js ("String(" + expression + ")").toString();
    }

    // Runs statements in the page, as a user's clicks and keys would.
    static void act (const juce::String& statements)
    {
        // Skipped when stuck, so the earlier failure is not followed by a pile of run failures.
        if (! stuck)
        {
            EXPECT_TRUE (host->run (statements)) << statements;
        }
    }

    // Waits until the expression shows the expected (UTF-8) text; events reach the page
    // asynchronously.
    static ::testing::AssertionResult shows (const juce::String& expression, const char* expectedUtf8)
    {
        const auto expected = juce::String::fromUTF8 (expectedUtf8);
        juce::String seen;
        // The lambda stores each value it reads in seen, so the failure message quotes the last
        // text the page showed. A stuck view ends the wait at once, and the check after the wait
        // still turns that into a failure.
        if (host->waitUntil ([&] { return stuck || (seen = text (expression)) == expected; }, 30000) && ! stuck)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << expression << " shows \"" << seen.toStdString() << "\", not \"" << expectedUtf8 << "\"";
    }

    // The page's commands so far, without its log lines.
    static std::vector<juce::var> commands()
    {
        std::vector<juce::var> out;
        // Log messages are dropped, so the page's own log lines never count as commands in
        // waitForCommands or in any check on the number of commands.
        for (const auto& m : host->messages)
            if (m.message["type"].toString() != "Log")
                out.push_back (m.message);
        return out;
    }

    static bool waitForCommands (size_t n, int timeoutMs = 30000)
    {
        // Waits for at least n commands; more may still come. Callers settle and then check the
        // exact count.
        return host->waitUntil ([&] { return commands().size() >= n; }, timeoutMs);
    }

    void loadState()
    {
        post (kInitState);
        post (kVoices);
        // kVoices lists four voices, so "4" means both messages reached the page and the list was
        // built.
        ASSERT_TRUE (shows ("document.querySelectorAll('#voiceList .voice').length", "4"));
    }

    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
    static WebViewHost* host;
    // Set only by js() and never reset, so it lasts for the rest of the run.
    static bool stuck;
};

WebViewHost* EditorPage::host = nullptr;
bool EditorPage::stuck = false;

TEST_F (EditorPage, ShowsTheInstanceStateAndFollowsItsUpdates)
{
    post (kInitState);
    // Disabled options are filtered out, so only the tracks offered for choice count here.
    const juce::String tracks = "Array.from(trackSelect.options).filter(o => !o.disabled).map(o => o.textContent).join('|')";
    EXPECT_TRUE (shows (tracks, "Soprano|Alto|Choir/Tenor"));
    EXPECT_TRUE (shows ("trackSelect.value", "Alto"));
    EXPECT_TRUE (shows ("chorus.value + ' ' + chorusValue.textContent", "8 8"));
    EXPECT_TRUE (shows ("reverbValue.textContent", "35%"));
    EXPECT_TRUE (shows ("langGroup.querySelector('[aria-checked=true]').dataset.lang", "es"));
    EXPECT_TRUE (shows ("serverPill.dataset.state + ' ' + serverText.textContent", "up Server 2.4.1"));
    // 1572864 bytes is 1.5 × 1048576, so the page divides by 1024 twice and keeps one decimal.
    EXPECT_TRUE (shows ("cacheTotal.textContent", "1.5 MB"));
    EXPECT_TRUE (shows ("aboutLine.textContent", "Sorvel 3.1.0 \u00b7 Host: Dorico \u00b7 Server 2.4.1"));
    // The page keeps the last message of each type on window.__sorvelLast, which gives access to
    // fields it does not display.
    EXPECT_TRUE (shows ("window.__sorvelLast.InitState.hostName", "Dorico"));
    EXPECT_TRUE (shows ("voiceEmpty.textContent", "The render server offers no voices yet."));

    // Voices: listed text, image or initials, type and ensemble marks; "InitState" named the
    // selected voice by its id.
    post (kVoices);
    const juce::String names = "Array.from(document.querySelectorAll('.voice-name')).map(e => e.textContent).join('|')";
    // The voice with an empty name is listed by its id, "77".
    EXPECT_TRUE (shows (names, "Alma|Chamber Choir|77|Octet"));
    const juce::String selected = "document.querySelector('.voice[aria-selected=true] .voice-name').textContent";
    EXPECT_TRUE (shows (selected, "Chamber Choir"));
    EXPECT_TRUE (shows ("document.querySelector('#voice-0 img').src.slice(0, 15)", "data:image/png;"));
    // The initials come from the two words of the name, "CC", because this voice has no image.
    EXPECT_TRUE (shows ("document.querySelector('#voice-1 .avatar').textContent", "CC"));
    EXPECT_TRUE (shows ("document.querySelector('#voice-1 .voice-meta').textContent", "Choir \u00b7 Ensemble"));
    EXPECT_TRUE (shows ("document.querySelector('#voice-3 .voice-meta').textContent", "Fixed ensemble"));
    EXPECT_TRUE (shows ("chorusHint.textContent", "Singers in the ensemble"));
    EXPECT_TRUE (shows ("voiceEmpty.textContent", ""));

    // Later selections name the voice by its listed text, or by its id when it has no name.
    post (R"({"type":"SelectionUpdated","selectedTrack":"Soprano","selectedVoice":"Alma"})");
    EXPECT_TRUE (shows ("trackSelect.value", "Soprano"));
    EXPECT_TRUE (shows (selected, "Alma"));
    EXPECT_TRUE (shows ("chorusHint.textContent", "Used by ensemble voices"));
    post (R"({"type":"SelectionUpdated","selectedTrack":"Soprano","selectedVoice":"77"})");
    EXPECT_TRUE (shows (selected, "77"));
    post (R"({"type":"SelectionUpdated","selectedTrack":"Soprano","selectedVoice":"Octet"})");
    EXPECT_TRUE (shows ("chorusHint.textContent", "This ensemble has a fixed size"));

    // A selected track that left the score export stays visible as such.
    post (R"({"type":"TracksUpdated","tracks":[{"name":"Bass"}]})");
    // The selected track is missing from the new list, so it is added back with a note rather than
    // dropped, and it stays selected.
    EXPECT_TRUE (shows (tracks, "Bass|Soprano (not in the score export)"));
    EXPECT_TRUE (shows ("trackSelect.value", "Soprano"));

    // The editor's replies and mirrors update the controls and are not answered.
    post (R"({"type":"ChorusCountUpdated","value":4,"source":"native"})");
    post (R"({"type":"ReverbMixUpdated","value":90,"source":"native"})");
    post (R"({"type":"ScoreLanguageUpdated","value":"la"})");
    post (R"({"type":"SelectionUpdated","selectedTrack":"","selectedVoice":"","source":"native"})");
    EXPECT_TRUE (shows ("chorusValue.textContent", "4"));
    EXPECT_TRUE (shows ("reverbValue.textContent", "90%"));
    EXPECT_TRUE (shows ("langGroup.querySelector('[aria-checked=true]').dataset.lang", "la"));
    EXPECT_TRUE (shows ("trackSelect.value + '|' + document.querySelectorAll('.voice[aria-selected=true]').length", "|0"));
    // Waits 300 ms so that any reply the page might wrongly send has time to arrive. The streamed
    // front() is evaluated only when the check fails, and then the list is not empty.
    host->settle (300);
    EXPECT_TRUE (commands().empty()) << oneLine (commands().front());

    // Every type is kept for whoever looks, unknown ones included, without a reply.
    post (R"({"type":"SomethingNew","n":1})");
    // A type the page does not know is still stored by type name.
    EXPECT_TRUE (shows ("window.__sorvelLast.SomethingNew.n", "1"));
    EXPECT_TRUE (shows ("window.__sorvelLast.ReverbMixUpdated.source", "native"));
}

TEST_F (EditorPage, NoticesFollowServerAndHostState)
{
    struct Case
    {
        const char* name;
        const char* message;
        const char* notices;  // keys of the notices shown, in order
        const char* pill;
        const char* noticeText; // a part of the first notice's text
    };
    const Case cases[] = {
        { "all well", R"({"type":"HostSupport","isSupportedHost":true,"sibeliusVersionSupported":true})", "", "up", "" },
        { "server down", R"({"type":"ServerStatus","ready":false,"version":"","versionMismatch":false,"serverNewer":false,"updateAvailable":false,"rendering":false})",
          "down", "down", "not answering" },
        { "server too old", R"({"type":"ServerStatus","ready":true,"version":"1.0","versionMismatch":true,"serverNewer":false,"requiredVersion":"2.0","updateAvailable":false,"downloadUrl":"https://example.org/get","rendering":false})",
          "mismatch", "mismatch", "2.0 or later" },
        { "server too new", R"({"type":"ServerStatus","ready":true,"version":"9.0","versionMismatch":true,"serverNewer":true,"updateAvailable":false,"rendering":false})",
          "mismatch", "mismatch", "newer than this plug-in" },
        { "update", R"({"type":"ServerStatus","ready":true,"version":"2.4.1","versionMismatch":false,"serverNewer":false,"updateAvailable":true,"downloadUrl":"https://example.org/get","rendering":false})",
          "update", "up", "update of the render server" },
        { "other host", R"({"type":"HostSupport","isSupportedHost":false,"sibeliusVersionSupported":true})", "host", "up", "not supported" },
        { "old Sibelius", R"({"type":"HostSupport","isSupportedHost":true,"sibeliusVersionSupported":false})", "sibelius", "up", "26.6" },
        { "render error", R"({"type":"RenderError"})", "render", "up", "could not start" },
    };

    // Reads the notices as their keys in display order, so one string checks both which notices
    // are shown and their order.
    const juce::String keys = "Array.from(notices.children).map(n => n.dataset.key).join(',')";
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Resets to the state with no notices before each case, so a notice from the case before
        // cannot leak into this one.
        post (kInitState); // all well again
        EXPECT_TRUE (shows (keys, ""));
        post (c.message);
        EXPECT_TRUE (shows (keys, c.notices));
        EXPECT_TRUE (shows ("serverPill.dataset.state", c.pill));
        // An empty text means the case has no notice whose wording needs checking.
        if (*c.noticeText != 0)
        {
            // oneLine turns the C string into a quoted, escaped JSON string, which is also a valid
            // JavaScript string literal inside indexOf.
            EXPECT_TRUE (shows ("notices.firstChild.textContent.indexOf(" + oneLine (c.noticeText) + ") >= 0", "true"));
        }
    }

    // The editor repeats "HostSupport" every tick in other hosts: the notice stays the same
    // element, so a click on it is not lost to a rebuild.
    act ("notices.querySelector('[data-key=render] button').click();"); // the last case's, dismissed
    post (R"({"type":"ServerStatus","ready":true,"version":"2.4.1","versionMismatch":false,"serverNewer":false,"updateAvailable":true,"downloadUrl":"https://example.org/get","rendering":false})");
    post (R"({"type":"HostSupport","isSupportedHost":false,"sibeliusVersionSupported":true})");
    EXPECT_TRUE (shows (keys, "host,update"));
    // An expando property on the button survives only while the element itself does; a rebuilt
    // notice would come back without it.
    act ("notices.lastChild.querySelector('button').__kept = true;");
    post (R"({"type":"HostSupport","isSupportedHost":false,"sibeliusVersionSupported":true})");
    post (R"({"type":"HostSupport","isSupportedHost":false,"sibeliusVersionSupported":true})");
    // The first clause only holds once a HostSupport message has arrived; the second reads false
    // if the repeated messages replaced the button.
    EXPECT_TRUE (shows ("window.__sorvelLast.HostSupport && notices.lastChild.querySelector('button').__kept === true", "true"));

    // While the server is down the lists wait for it.
    post (kInitState);
    post (R"({"type":"ServerStatus","ready":false,"version":"","versionMismatch":false,"serverNewer":false,"updateAvailable":false,"rendering":false})");
    // Both the track control and the empty-voices text show that the page is waiting for the
    // server; the check after this one also shows it sent nothing meanwhile.
    EXPECT_TRUE (shows ("trackSelect.disabled + ' ' + voiceEmpty.textContent", "true Voices appear once the render server is running."));
    EXPECT_TRUE (commands().empty());
}

TEST_F (EditorPage, ShowsRenderActivity)
{
    loadState();
    const juce::String status = "renderStatus.dataset.state + ' ' + renderText.textContent";
    EXPECT_TRUE (shows (status, "idle Idle"));
    post (R"({"type":"RenderStarted"})");
    EXPECT_TRUE (shows (status, "rendering Rendering\u2026"));
    post (R"({"type":"RenderComplete","ok":true})");
    EXPECT_TRUE (shows (status, "done Render complete"));
    post (R"({"type":"RenderError"})");
    EXPECT_TRUE (shows (status, "error Render failed"));
    post (R"({"type":"RenderStarted"})");
    // The RenderError above raised a render notice, and a new start clears it, hence the "0"
    // appended to the status text.
    EXPECT_TRUE (shows (status + " + notices.children.length", "rendering Rendering\u20260"));

    // A render that ended before the editor's poll saw it never gets its "RenderComplete": the
    // page asks for the server state meanwhile and settles on its answer.
    host->messages.clear();
    // The page sends this request while it shows a render as running. Clearing the messages first
    // means the request seen here was sent after the start.
    ASSERT_TRUE (waitForCommands (1));
    EXPECT_EQ (commands()[0]["type"].toString(), "RequestServerStatus");
    post (R"({"type":"ServerStatus","ready":true,"version":"2.4.1","versionMismatch":false,"serverNewer":false,"updateAvailable":false,"rendering":false})");
    EXPECT_TRUE (shows (status, "idle Idle"));

    // A render the server block reports running shows as such.
    post (R"({"type":"ServerStatus","ready":true,"version":"2.4.1","versionMismatch":false,"serverNewer":false,"updateAvailable":false,"rendering":true})");
    EXPECT_TRUE (shows (status, "rendering Rendering\u2026"));
}

TEST_F (EditorPage, ControlsSendTheirCommands)
{
    loadState();
    // An available update adds one notice with a download button. The "download" case below clicks
    // that button.
    post (R"({"type":"ServerStatus","ready":true,"version":"2.4.1","versionMismatch":false,"serverNewer":false,"updateAvailable":true,"downloadUrl":"https://example.org/get","rendering":false})");
    ASSERT_TRUE (shows ("notices.children.length", "1"));

    struct Case
    {
        const char* name;
        const char* script;
        std::vector<const char*> sent;
    };
    // The cases run in order on one page, and no message from the editor comes in between, so a
    // case may start from where the one before left the controls. Reordering them can change what
    // is expected.
    const std::vector<Case> cases = {
        { "track", "trackSelect.value = 'Choir/Tenor'; trackSelect.dispatchEvent(new Event('change'));",
          { R"({"type":"SelectTrack","name":"Choir/Tenor"})" } },
        { "voice click", "document.querySelector('#voice-0 .voice-name').click();",
          { R"({"type":"SelectVoice","id":"5018"})" } },
        { "voice keys", "voiceList.focus(); for (const k of ['ArrowRight', 'Enter']) voiceList.dispatchEvent(new KeyboardEvent('keydown', {key: k, bubbles: true}));",
          { R"({"type":"SelectVoice","id":"-3"})" } },
        { "chorus", "chorus.value = 9; chorus.dispatchEvent(new Event('input')); chorus.dispatchEvent(new Event('change'));",
          { R"({"type":"SetChorusCount","value":9})" } },
        { "reverb", "reverb.value = 60; reverb.dispatchEvent(new Event('input'));",
          { R"({"type":"SetReverbMix","value":60})" } },
        { "language", "langGroup.querySelector('[data-lang=la]').click();",
          { R"({"type":"SetScoreLanguage","value":"la"})" } },
        { "language keys", "langGroup.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowRight', bubbles: true}));",
          { R"({"type":"SetScoreLanguage","value":"en"})" } },
        { "rescan", "rescanTracks.click();", { R"({"type":"RequestInit"})" } },
        { "reload voices", "reloadVoices.click();", { R"({"type":"RequestVoices"})" } },
        { "server pill", "serverPill.click();", { R"({"type":"RequestServerStatus"})" } },
        { "download", "notices.querySelector('button').click();",
          { R"({"type":"OpenExternalLink","url":"https://example.org/get"})" } },
        { "tools tab", "tabTools.click();",
          { R"({"type":"RequestCacheStats"})", R"({"type":"RequestLogsExportState"})" } },
        { "measure", "refreshCache.click();", { R"({"type":"RequestCacheStats"})" } },
        { "clear track", "document.querySelector('[data-scope=instance]').click();",
          { R"({"type":"ClearCache","scope":"instance"})" } },
        { "export logs", "exportLogs.click();", { R"({"type":"ExportLogs"})" } },
        { "reset", "resetInstance.click(); resetInstance.click();", { R"({"type":"ResetInstance"})" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host->messages.clear();
        act (c.script);
        // Waiting for the expected count and then settling 100 ms catches extra commands that come
        // late. The size check then rejects them. back() is only read when the size differs, and
        // by then at least one command has arrived.
        ASSERT_TRUE (waitForCommands (c.sent.size())) << "nothing sent";
        host->settle (100);
        const auto sent = commands();
        ASSERT_EQ (sent.size(), c.sent.size()) << oneLine (sent.back());
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ (oneLine (sent[i]), oneLine (json (c.sent[i])));
    }

    // The page announces itself through the ordinary log path.
    ASSERT_TRUE (host->load (pageFile()));
    EXPECT_TRUE (host->waitUntil ([] {
        for (const auto& m : host->messages)
            if (m.message["type"].toString() == "Log" && m.message["message"].toString().startsWith ("[Page] loaded"))
                return true;
        return false;
    }, 30000));
}

TEST_F (EditorPage, CacheAndLogExportShowTheirOutcomes)
{
    loadState();
    act ("tabTools.click();");
    // Opening the tab sends two requests: the cache figures and the log export state.
    ASSERT_TRUE (waitForCommands (2)); // the tab asks for the figures
    // The byte counts are 3, 1 and 2 times 1048576, shown as "3.0 MB", "1.0 MB" and "2.0 MB".
    post (R"({"type":"CacheStats","bytes":3145728,"doricoWavBytes":1048576,"waveformsBytes":2097152})");
    EXPECT_TRUE (shows ("cacheTotal.textContent", "3.0 MB"));
    EXPECT_TRUE (shows ("cacheDetail.textContent", "Score audio 1.0 MB \u00b7 Server waveform cache 2.0 MB"));
    const juce::String clearButtons = "Array.from(document.querySelectorAll('[data-scope]')).map(b => b.disabled).join(',')";

    // One clear at a time: the buttons wait for its reply.
    host->messages.clear();
    // Both clicks run in one script turn. Only the first is sent, because the first disables every
    // clear button until a reply comes.
    act ("document.querySelector('[data-scope=session]').click(); document.querySelector('[data-scope=instance]').click();");
    ASSERT_TRUE (waitForCommands (1));
    EXPECT_TRUE (shows (clearButtons, "true,true,true"));
    EXPECT_TRUE (shows ("cacheResult.textContent", "Clearing\u2026"));
    post (R"({"type":"CacheCleared","freedBytes":2048})");
    // 2048 bytes is shown as "2.0 KB", so kilobytes here are 1024 bytes.
    EXPECT_TRUE (shows ("cacheResult.textContent + ' ' + cacheResult.dataset.kind", "Freed 2.0 KB. ok"));
    EXPECT_TRUE (shows (clearButtons, "false,false,false"));
    // Settling before counting shows that the second click did not queue a command to be sent
    // after the reply.
    host->settle (100);
    ASSERT_EQ (commands().size(), 1u);
    EXPECT_EQ (oneLine (commands()[0]), oneLine (json (R"({"type":"ClearCache","scope":"session"})")));

    // Clearing everything asks once more first.
    host->messages.clear();
    act ("document.querySelector('[data-scope=all]').click();");
    EXPECT_TRUE (shows ("document.querySelector('[data-scope=all]').textContent", "Really clear everything?"));
    // 200 ms without a command shows that the first click only asks for confirmation.
    host->settle (200);
    EXPECT_TRUE (commands().empty());
    act ("document.querySelector('[data-scope=all]').click();");
    ASSERT_TRUE (waitForCommands (1));
    EXPECT_EQ (oneLine (commands()[0]), oneLine (json (R"({"type":"ClearCache","scope":"all"})")));
    EXPECT_TRUE (shows ("document.querySelector('[data-scope=all]').textContent", "Clear everything"));

    // Log export: running, its outcome, and what a later window is told.
    struct Case
    {
        const char* name;
        const char* message;
        // An empty kind after the bar means the page sets the kind to an empty string.
        const char* result; // text, then the result's kind
        const char* buttonDisabled;
    };
    const Case cases[] = {
        { "exported", R"({"type":"LogsExported","success":true,"path":"/home/u/Desktop/sorvel-logs-2026-12-15-214501.zip"})",
          "Saved to /home/u/Desktop/sorvel-logs-2026-12-15-214501.zip|ok", "false" },
        { "failed", R"({"type":"LogsExported","success":false,"error":"No log files found yet."})",
          "Export failed: No log files found yet.|error", "false" },
        { "running with a result", R"({"type":"LogsExportState","inProgress":true,"hasResult":true,"success":true,"path":"/d/a.zip"})",
          "Exporting\u2026 last export saved to /d/a.zip|", "true" },
        { "idle with a failure", R"({"type":"LogsExportState","inProgress":false,"hasResult":true,"success":false,"error":"Failed to write zip archive."})",
          "Last export failed: Failed to write zip archive.|error", "false" },
        { "running", R"({"type":"LogsExportState","inProgress":true})", "An export is running\u2026|", "true" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        post (c.message);
        EXPECT_TRUE (shows ("logsResult.textContent + '|' + logsResult.dataset.kind", c.result));
        EXPECT_TRUE (shows ("exportLogs.disabled", c.buttonDisabled));
    }
}

TEST_F (EditorPage, CommandsKeepTheirOrderAndTheLatestSliderValue)
{
    loadState();
    host->messages.clear();
    // One script turn: a dragged slider, then a voice and a language.
    act (R"(
        for (let v = 0; v <= 100; ++v) { reverb.value = v; reverb.dispatchEvent(new Event('input')); }
        document.querySelector('#voice-0').click();
        langGroup.querySelector('[data-lang=en]').click();)");
    // The language command comes last, so once it is seen the whole batch has arrived.
    ASSERT_TRUE (host->waitUntil ([] {
        const auto sent = commands();
        return ! sent.empty() && sent.back()["type"].toString() == "SetScoreLanguage";
    }, 30000));
    host->settle (100);

    const auto sent = commands();
    juce::StringArray types;
    for (const auto& m : sent)
        types.add (m["type"].toString());
    ASSERT_GE (sent.size(), 3u);
    // The part after the last SetReverbMix must be exactly the voice and then the language, so no
    // reverb value is sent after them.
    EXPECT_EQ (types.joinIntoString (",").fromLastOccurrenceOf ("SetReverbMix,", false, false), "SelectVoice,SetScoreLanguage");
    // Two commands follow the last reverb value, so it sits third from the end and must carry the
    // final value, 100.
    EXPECT_EQ ((int) sent[sent.size() - 3]["value"], 100);
    int previous = -1;
    // Any reverb values sent before the last one must rise strictly, so the commands keep the
    // drag's order.
    for (const auto& m : sent)
        if (m["type"].toString() == "SetReverbMix")
        {
            EXPECT_GT ((int) m["value"], previous);
            previous = (int) m["value"];
        }
    // A slider drag is not a queue of stale values.
    EXPECT_LE (sent.size(), 5u) << types.joinIntoString (",");
}

TEST_F (EditorPage, FitsTheEditorWindow)
{
    loadState();
    // The worst case: every notice at once.
    post (R"({"type":"ServerStatus","ready":true,"version":"1.0","versionMismatch":true,"serverNewer":false,"requiredVersion":"2.0","updateAvailable":true,"downloadUrl":"https://example.org/get","rendering":false})");
    post (R"({"type":"HostSupport","isSupportedHost":false,"sibeliusVersionSupported":false})");
    post (R"({"type":"RenderError"})");
    // These three messages raise four notices between them: mismatch, update, host and render.
    ASSERT_TRUE (shows ("notices.children.length", "4"));

    // Every control of the shown panel lies wholly inside the window and can be seen.
    const juce::String outside = R"((function(){
        const bad = [];
        for (const e of document.querySelectorAll('button, select, input, [role=listbox]')) {
            if (e.closest('[hidden]') || e.closest('.notices')) continue;
            const r = e.getBoundingClientRect();
            if (r.width < 4 || r.height < 4 || r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
                bad.push((e.id || e.textContent.trim() || e.tagName) + ' ' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(','));
        }
        return innerWidth + 'x' + innerHeight + (bad.length ? ' ' + bad.join('; ') : '');
    })())";
    EXPECT_TRUE (shows (outside, "520x470"));
    // 46 px is the least the list needs for one row of voices.
    EXPECT_TRUE (shows ("voiceList.getBoundingClientRect().height >= 46", "true")) << "no room for a row of voices";
    host->settle (300);
    // Settling first lets the layout finish before the capture.
    screenshot ("editor_page_notices", host->bridge()->getScreenBounds());

    post (kInitState);
    post (R"({"type":"RenderStarted"})");
    host->settle (300);
    screenshot ("editor_page_singing", host->bridge()->getScreenBounds());

    act ("tabTools.click();");
    post (R"({"type":"CacheStats","bytes":3145728,"doricoWavBytes":1048576,"waveformsBytes":2097152})");
    post (R"({"type":"LogsExported","success":true,"path":"/home/u/Desktop/sorvel-logs-2026-12-15-214501.zip"})");
    EXPECT_TRUE (shows (outside, "520x470"));
    host->settle (300);
    screenshot ("editor_page_tools", host->bridge()->getScreenBounds());

    // The editor calls the fit function after a move to another display, now and 150 ms later.
    EXPECT_TRUE (shows ("typeof window.__juceApplyDpiFit", "function"));
    // Called twice, like the editor does; the counter must read 2, and the layout must still fit
    // after each call.
    act ("window.__juceApplyDpiFit(); window.__juceApplyDpiFit();");
    EXPECT_TRUE (shows ("window.__sorvelDpiFits", "2"));
    EXPECT_TRUE (shows (outside, "520x470"));
}
} // namespace
