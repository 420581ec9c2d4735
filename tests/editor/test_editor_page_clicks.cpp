// The page clicked through as a user would, inside the editor with its processor and the stand-in
// render server behind it: what the processor and the server's next render request take from the
// clicks, and that the editor's replies end the conversation instead of starting another.
#include "tests/editor/EditorRig.h"
#include "tests/support/ScreenCapture.h"
#include "tests/editor/ServerWithVoices.h"
#include "tests/support/PublishedSlots.h"

#include <map>

using namespace sorvel::test;
using P = SorvelAudioProcessor;
using Access = SorvelProcessorTestAccess;

namespace
{
const char* const kVoicesJson = R"({"voices":[
  {"speaker_id":"5018","name":"Alma","voice_type":"Alto","bank":0,"program_number":24},
  {"speaker_id":"-3","name":"Chamber Choir","voice_type":"Choir","bank":1,"program_number":3},
  {"speaker_id":"77","name":"Tenor Solo","voice_type":"Tenor","bank":0,"program_number":48}]})";

// The stand-in server with three voices, writing its audio into a folder of its own.
struct Server : ServerWithVoices
{
    Server() : ServerWithVoices (kVoicesJson, true) {}

    juce::var renderState() const
    {
        return juce::JSON::fromString (juce::String (httpRequest (server->port(), "GET", "/standin/render").body));
    }
    int converts() const { return (int) renderState()["convert_count"]; }

    // The query of the last "/convert" as name -> value.
    juce::StringPairArray lastConvertQuery() const
    {
        juce::StringPairArray query;
        const auto target = renderState()["last_convert_target"].toString();
        for (const auto& pair : juce::StringArray::fromTokens (target.fromFirstOccurrenceOf ("?", false, false), "&", ""))
            query.set (pair.upToFirstOccurrenceOf ("=", false, false),
                       juce::URL::removeEscapeChars (pair.fromFirstOccurrenceOf ("=", false, false)));
        return query;
    }
};

// What a user's hand does, as DOM events at the control's place on screen: the element there
// must be the control (or inside it), so a hidden or covered control cannot be "clicked".
const char* const kUserHand = R"(window.__hand = {
  at: function (selector) {
    var e = document.querySelector(selector);
    if (!e) throw new Error('no ' + selector);
    e.scrollIntoView({ block: 'nearest' });
    var r = e.getBoundingClientRect();
    var x = r.left + r.width / 2, y = r.top + r.height / 2;
    var hit = document.elementFromPoint(x, y);
    if (!hit || !(hit === e || e.contains(hit))) throw new Error(selector + ' is covered or hidden');
    return { target: hit, control: e, o: { bubbles: true, cancelable: true, composed: true, clientX: x, clientY: y, button: 0, pointerId: 1, pointerType: 'mouse', isPrimary: true } };
  },
  press: function (p) {
    p.target.dispatchEvent(new PointerEvent('pointerdown', p.o));
    p.target.dispatchEvent(new MouseEvent('mousedown', p.o));
    if (p.control.focus) p.control.focus();
  },
  release: function (p) {
    p.target.dispatchEvent(new PointerEvent('pointerup', p.o));
    p.target.dispatchEvent(new MouseEvent('mouseup', p.o));
  },
  click: function (selector) {
    var p = this.at(selector);
    this.press(p);
    this.release(p);
    p.target.dispatchEvent(new MouseEvent('click', p.o));
  },
  // An option picked from a list as the browser reports it (a synthetic press would open the
  // list's menu, which nothing closes).
  choose: function (selector, value) {
    var p = this.at(selector);
    p.control.focus();
    p.control.value = value;
    if (p.control.value !== value) throw new Error(selector + ' has no option ' + value);
    p.control.dispatchEvent(new Event('input', { bubbles: true }));
    p.control.dispatchEvent(new Event('change', { bubbles: true }));
  },
  drag: function (selector, values) {
    var p = this.at(selector);
    // The hand takes the slider by its thumb, not by the middle of its track.
    var c = p.control, r = c.getBoundingClientRect();
    var f = (Number(c.value) - Number(c.min)) / (Number(c.max) - Number(c.min));
    p.o.clientX = r.left + 8 + f * (r.width - 16);
    p.target = document.elementFromPoint(p.o.clientX, p.o.clientY);
    if (p.target !== c) throw new Error(selector + ' thumb is covered or hidden');
    this.press(p);
    values.forEach(function (v) {
      p.control.value = String(v);
      p.control.dispatchEvent(new Event('input', { bubbles: true }));
    });
    this.release(p);
    p.control.dispatchEvent(new Event('change', { bubbles: true }));
  }
}, true)";

struct ClickRig : EditorRig
{
    ClickRig() : EditorRig (P::hostDorico) {}

    // Runs statements in the page; false (with the page's error in the log) when they threw.
    bool user (const juce::String& statements)
    {
        const auto r = evaluate ("(function(){ try { " + statements + "; return 'ok'; } catch (e) { return String(e && e.message || e); } })()");
        const auto answer = r ? r->toString() : juce::String ("no answer");
        if (answer != "ok")
            ADD_FAILURE() << statements << ": " << answer;
        return answer == "ok";
    }

    juce::String page (const juce::String& expression)
    {
        const auto r = evaluate ("String(" + expression + ")");
        return r ? r->toString() : juce::String();
    }

    bool pageShows (const juce::String& expression, const juce::String& expected, int timeoutMs = 10000)
    {
        juce::String seen;
        const bool ok = runMessageLoopUntil ([&] { return (seen = page (expression)) == expected; }, timeoutMs);
        if (! ok)
            ADD_FAILURE() << expression << " shows \"" << seen << "\", not \"" << expected << "\"";
        return ok;
    }

    // The page's own counts of the messages it sent and received.
    int pageCount (const char* book, const juce::String& type)
    {
        const auto r = evaluate ("(window.__sorvelCounts." + juce::String (book) + "[" + juce::JSON::toString (type) + "] || 0)");
        return r ? (int) *r : -1;
    }

    juce::var pageCounts()
    {
        const auto r = evaluate ("window.__sorvelCounts");
        return r ? *r : juce::var();
    }

    // Every message posted from the page's first "InitState" on has been received by the page,
    // and no other (earlier ones went to no page or to the blank document the web view starts
    // with, which also gets an "InitState").
    bool delivered()
    {
        const auto received = pageCounts()["received"];
        auto* o = received.getDynamicObject();
        if (o == nullptr)
            return false;
        size_t from = posted.size();
        for (int inits = (int) received["InitState"]; from > 0 && inits > 0; --from)
            inits -= typeOf (posted[from - 1]) == "InitState" ? 1 : 0;
        std::map<juce::String, int> expected;
        for (auto i = from; i < posted.size(); ++i)
            ++expected[typeOf (posted[i])];
        for (const auto& t : o->getProperties())
            if ((int) t.value != expected[t.name.toString()])
                return false;
        return (int) o->getProperties().size() == (int) expected.size();
    }

    // What the page counted beside what the editor posted, for failure messages.
    juce::String story()
    {
        return juce::JSON::toString (pageCounts(), true) + " posted: " + typesSince (0).joinIntoString (",");
    }

    // A render the clicks started has ended, for the processor and for the page, with every
    // render message on its way delivered. The scheduler is not yet rendering while its
    // "/convert" is answered, so the ended render is one whose chunks are all published and ready.
    bool renderSettled (int timeoutMs = 30000)
    {
        return runMessageLoopUntil ([this] {
            const auto slots = publishedSlots (*processor);
            return slots.first > 0 && slots.second == slots.first
                && ! Access::scheduler (*processor).isRendering() && delivered()
                && page ("renderStatus.dataset.state") != "rendering";
        }, timeoutMs);
    }
};

juce::String countsWithout (const juce::var& book, const char* left)
{
    juce::StringArray out;
    if (auto* o = book.getDynamicObject())
        for (const auto& p : o->getProperties())
            if (p.name.toString() != left)
                out.add (p.name.toString() + "=" + p.value.toString());
    out.sort (false);
    return out.joinIntoString (",");
}
} // namespace

TEST (PageClicks, TrackVoiceChorusReverbAndLanguageReachTheProcessorAndTheNextRender)
{
    Server s;
    ASSERT_TRUE (s.started);
    ClickRig rig;
    auto& p = *rig.processor;
    writeTrack (doricoFolder(), "Soprano", "dorico:1");
    writeTrack (doricoFolder(), "Alto", "dorico:2", 2.0);
    rig.openEditor();
    ASSERT_TRUE (rig.waitForPage());
    ASSERT_TRUE (rig.user (kUserHand));

    // The user waits until the server shows as up and its voices are listed.
    ASSERT_TRUE (rig.pageShows ("serverPill.dataset.state + ' ' + trackSelect.disabled + ' ' + document.querySelectorAll('#voiceList .voice').length",
                                "up false 3", 30000));
    const int before = s.converts();
    const auto firstClick = rig.posted.size();

    // A track, then a voice: the selection reaches the processor and renders at once.
    ASSERT_TRUE (rig.user ("__hand.choose('#trackSelect', 'Alto')"));
    ASSERT_TRUE (rig.user ("__hand.click('#voiceList .voice[data-id=\"-3\"] .voice-name')"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return Access::trackName (p) == "Alto" && Access::voiceId (p) == "-3"; }, 10000))
        << Access::trackName (p) << " / " << Access::voiceId (p);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return s.converts() > before; }, 20000));
    auto query = s.lastConvertQuery();
    EXPECT_EQ (juce::String ("-3"), query["speaker_id"]);
    EXPECT_EQ (juce::String (Access::chorusVoiceCount (p)), query["voice_count"]);
    EXPECT_EQ (juce::String ("en"), query["language"]);
    ASSERT_TRUE (rig.renderSettled()) << rig.story();

    // A smaller chorus, let go at 4: stored, and the ensemble renders again with four singers.
    const int afterVoice = s.converts();
    ASSERT_TRUE (rig.user ("__hand.drag('#chorus', [5, 4])"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return Access::chorusVoiceCount (p) == 4; }, 10000));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return s.converts() > afterVoice; }, 20000));
    query = s.lastConvertQuery();
    EXPECT_EQ (juce::String ("-3"), query["speaker_id"]);
    EXPECT_EQ (juce::String ("4"), query["voice_count"]);
    ASSERT_TRUE (rig.renderSettled()) << rig.story();
    const auto segment = juce::JSON::fromString (s.renderState()["last_segment_body"].toString());
    EXPECT_TRUE (segment["speaker"]["speaker_id"].toString().startsWith ("-3")) << juce::JSON::toString (segment, true);

    // Reverb follows the drag live and renders nothing.
    const int afterChorus = s.converts();
    ASSERT_TRUE (rig.user ("__hand.drag('#reverb', [10, 20, 35])"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return Access::reverbMixPercent (p).load() == 35; }, 10000));

    // Spanish lyrics: the score's language changes and the track renders again in it.
    // This conversion takes its time, as a real server's does; the render has not begun
    // while it is answered.
    httpRequest (s.server->port(), "POST", "/standin/render?convert_fault=slow&slow_ms=700");
    ASSERT_TRUE (rig.user ("__hand.click('#langGroup [data-lang=es]')"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return p.getScoreLanguage() == "es"; }, 10000));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return s.converts() > afterChorus; }, 20000));
    query = s.lastConvertQuery();
    EXPECT_EQ (juce::String ("es"), query["language"]);
    EXPECT_EQ (juce::String ("-3"), query["speaker_id"]);
    EXPECT_EQ (juce::String ("4"), query["voice_count"]);
    ASSERT_TRUE (rig.renderSettled()) << rig.story();
    EXPECT_EQ (afterChorus + 1, s.converts()) << "the reverb drag rendered";

    // The processor holds all of it, and the page shows what the processor holds.
    EXPECT_EQ (juce::String ("Alto"), Access::trackName (p));
    EXPECT_EQ (juce::String ("-3"), Access::voiceId (p));
    EXPECT_EQ (4, Access::chorusVoiceCount (p));
    EXPECT_EQ (35, Access::reverbMixPercent (p).load());
    EXPECT_TRUE (rig.pageShows ("[trackSelect.value, document.querySelector('.voice[aria-selected=true] .voice-name').textContent,"
                                " chorusValue.textContent, reverbValue.textContent,"
                                " langGroup.querySelector('[aria-checked=true]').dataset.lang].join('|')",
                                "Alto|Chamber Choir|4|35%|es"));

    // Everything the editor posted reached the page, and nothing else did.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return rig.delivered(); }, 10000))
        << rig.story();

    // One reply per command: a marked echo is not answered, and a reply is not doubled by the
    // editor's own mirrors of the same value.
    const auto sent = [&] (const char* type) { return rig.pageCount ("sent", type); };
    juce::StringArray replies;
    for (auto i = firstClick; i < rig.posted.size(); ++i)
        if (rig.posted[i].hasProperty ("value") || typeOf (rig.posted[i]) == "SelectionUpdated")
            replies.add (typeOf (rig.posted[i]));
    juce::String seen;
    for (auto i = firstClick; i < rig.posted.size(); ++i)
        seen << "\n  " << juce::JSON::toString (rig.posted[i], true);
    const auto countOf = [&] (const char* type) { return (int) std::count (replies.begin(), replies.end(), juce::String (type)); };
    EXPECT_EQ (1, sent ("SelectTrack"));
    EXPECT_EQ (1, sent ("SelectVoice"));
    EXPECT_EQ (1, sent ("SetChorusCount"));
    EXPECT_EQ (1, sent ("SetScoreLanguage"));
    EXPECT_GE (sent ("SetReverbMix"), 1);
    // A chosen track is also told by the track list's own change callback, once.
    EXPECT_EQ (2 * sent ("SelectTrack") + sent ("SelectVoice"), countOf ("SelectionUpdated")) << seen;
    EXPECT_EQ (sent ("SetChorusCount"), countOf ("ChorusCountUpdated")) << seen;
    EXPECT_EQ (sent ("SetReverbMix"), countOf ("ReverbMixUpdated")) << seen;
    EXPECT_EQ (sent ("SetScoreLanguage"), countOf ("ScoreLanguageUpdated")) << seen;
    for (auto i = firstClick; i < rig.posted.size(); ++i)
    {
        if (typeOf (rig.posted[i]) == "ChorusCountUpdated" || typeOf (rig.posted[i]) == "ReverbMixUpdated")
        {
            EXPECT_EQ (juce::var ("native"), rig.posted[i]["source"]) << juce::JSON::toString (rig.posted[i], true);
        }
    }

    // A quiet spell: nobody talks.
    const auto pageBefore = rig.pageCounts();
    const auto postedBefore = rig.posted.size();
    runMessageLoopFor (2500);
    const auto pageAfter = rig.pageCounts();
    EXPECT_EQ (countsWithout (pageBefore["sent"], "Log"), countsWithout (pageAfter["sent"], "Log"));
    EXPECT_EQ (countsWithout (pageBefore["received"], ""), countsWithout (pageAfter["received"], ""));
    juce::String late;
    for (auto i = postedBefore; i < rig.posted.size(); ++i)
        late << juce::JSON::toString (rig.posted[i], true) << "\n";
    EXPECT_EQ (juce::String(), late);

    screenshot ("editor_page_clicked", rig.editor->getScreenBounds());
}

// The rescan button lists a track that has just appeared in the score's folder, and it can be
// picked at once, long before the folder watcher would have noticed it.
TEST (PageClicks, ATrackFoundByTheRescanCanBePickedAtOnce)
{
    auto& timings = sorvel::processorTimings();
    const auto saved = timings;
    timings.editorFolderWatchMs = 600000;   // only the rescan brings the new track in
    struct Restore { sorvel::ProcessorTimings& t; sorvel::ProcessorTimings saved; ~Restore() { t = saved; } } restore { timings, saved };

    Server s;
    ASSERT_TRUE (s.started);
    ClickRig rig;
    auto& p = *rig.processor;
    writeTrack (doricoFolder(), "Soprano", "dorico:1");
    rig.openEditor();
    ASSERT_TRUE (rig.waitForPage());
    ASSERT_TRUE (rig.user (kUserHand));
    ASSERT_TRUE (rig.pageShows ("serverPill.dataset.state + ' ' + trackSelect.disabled + ' ' + document.querySelectorAll('#voiceList .voice').length",
                                "up false 3", 30000));

    ASSERT_TRUE (rig.user ("__hand.choose('#trackSelect', 'Soprano')"));
    ASSERT_TRUE (rig.user ("__hand.click('#voiceList .voice[data-id=\"5018\"] .voice-name')"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return Access::trackName (p) == "Soprano" && Access::voiceId (p) == "5018"; }, 10000))
        << Access::trackName (p) << " / " << Access::voiceId (p);
    ASSERT_TRUE (rig.renderSettled()) << rig.story();

    // A new stave: the user rescans, and picks it as soon as the page lists it.
    writeTrack (doricoFolder(), "Tenor", "dorico:3");
    ASSERT_TRUE (rig.user ("__hand.click('#rescanTracks')"));
    ASSERT_TRUE (rig.pageShows ("Array.prototype.some.call(trackSelect.options, function (o) { return o.value === 'Tenor'; })", "true"));
    ASSERT_TRUE (rig.user ("__hand.choose('#trackSelect', 'Tenor')"));

    ASSERT_TRUE (runMessageLoopUntil ([&] { return rig.pageCount ("sent", "SelectTrack") == 2 && rig.delivered(); }, 10000))
        << rig.story();
    EXPECT_EQ (juce::String ("Tenor"), Access::trackName (p));
    EXPECT_EQ (juce::String ("5018"), Access::voiceId (p));
    EXPECT_TRUE (rig.pageShows ("trackSelect.value", "Tenor"));
}
