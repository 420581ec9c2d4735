#pragma once
// An editor window in the real web view, as the host shows it, with what it posts to its page
// recorded beside the page itself.
#include "editor/PluginEditor.h"
#include "render/RenderServerEndpoint.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/ProcessorTestAccess.h"
#include "tests/support/TempHome.h"
#include "tests/support/WebViewHost.h"
#include "tests/support/RenderServerPort.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace sorvel::test
{
inline juce::File editorPageFile()
{
    const juce::File bundled (SORVEL_BUNDLE_PAGE);
    return bundled.existsAsFile() ? bundled : juce::File (SORVEL_PAGE_FILE);
}

inline juce::String typeOf (const juce::var& m) { return m.getProperty ("type", {}).toString(); }

inline juce::var parse (const juce::String& text)
{
    return juce::JSON::fromString (text);
}

// The keys of an object in their order.
inline juce::StringArray keysOf (const juce::var& m)
{
    juce::StringArray keys;
    if (auto* o = m.getDynamicObject())
        for (const auto& p : o->getProperties())
            keys.add (p.name.toString());
    return keys;
}

inline juce::File doricoFolder() { return juce::File ("~/Library/Caches/Sorvel/Dorico"); }

inline void writeTrack (const juce::File& folder, const juce::String& name, const juce::String& id, double start = 0.0)
{
    folder.createDirectory();
    folder.getChildFile (name + ".json").replaceWithText (
        "{\"track_id\":\"" + id + "\",\"track_name\":\"" + name + "\",\"notes\":["
        "{\"start_time\":" + juce::String (start) + ",\"end_time\":" + juce::String (start + 1.0)
        + ",\"pitch\":67,\"lyric\":\"la\",\"velocity\":80}],\"events\":[]}");
}

class EditorRig
{
public:
    explicit EditorRig (SorvelAudioProcessor::HostKind kind, bool loadPage = true)
    {
        SorvelAudioProcessorEditor::setPageForTesting (loadPage ? editorPageFile() : juce::File ("/nonexistent/index.html"));
        SorvelAudioProcessorEditor::setPostObserverForTesting ([this] (const juce::var& m) { posted.push_back (m); });
        processor = SorvelAudioProcessor::createForTesting (kind);
        log = std::make_unique<CapturingLogger>();
    }

    ~EditorRig()
    {
        closeEditor();
        processor.reset();
        log.reset();
        SorvelAudioProcessorEditor::setPostObserverForTesting ({});
        SorvelAudioProcessorEditor::setPageForTesting ({});
        SorvelAudioProcessorEditor::setDisplaysForTesting ({});
    }

    void openEditor (juce::Point<int> at = { 100, 100 })
    {
        editor.reset (static_cast<SorvelAudioProcessorEditor*> (processor->createEditor()));
        editor->setTopLeftPosition (at);
        editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
        editor->setVisible (true);
    }

    void closeEditor() { editor.reset(); }

    // Until the page itself (not the blank document the web view starts with) has had its
    // "InitState".
    bool waitForPage (int timeoutMs = 30000)
    {
        return runMessageLoopUntil ([this] {
            if (count ("InitState") == 0)
                return false;
            const auto seen = evaluate ("!!(window.__sorvelLast && window.__sorvelLast.InitState)", 2000);
            return seen && (bool) *seen;
        }, timeoutMs);
    }

    // Until the blank document's load has been handled (a window without its page).
    bool waitForBlankLoad (int timeoutMs = 30000)
    {
        return runMessageLoopUntil ([this] { return count ("InitState") > 0; }, timeoutMs);
    }

    int count (const juce::String& type) const
    {
        int n = 0;
        for (const auto& m : posted)
            n += typeOf (m) == type ? 1 : 0;
        return n;
    }

    std::optional<juce::var> last (const juce::String& type) const
    {
        for (auto it = posted.rbegin(); it != posted.rend(); ++it)
            if (typeOf (*it) == type)
                return *it;
        return std::nullopt;
    }

    juce::StringArray typesSince (size_t from) const
    {
        juce::StringArray types;
        for (size_t i = from; i < posted.size(); ++i)
            types.add (typeOf (posted[i]));
        return types;
    }

    bool waitFor (const juce::String& type, int atLeast = 1, int timeoutMs = 10000)
    {
        return runMessageLoopUntil ([&] { return count (type) >= atLeast; }, timeoutMs);
    }

    // A page message as the page would send it.
    void send (const juce::String& json) { editor->handlePageMessage (parse (json)); }

    // The first message of a type posted while the editor handled the page message.
    juce::var reply (const juce::String& json, const juce::String& type)
    {
        const auto from = posted.size();
        send (json);
        for (auto i = from; i < posted.size(); ++i)
            if (typeOf (posted[i]) == type)
                return posted[i];
        return {};
    }

    // A JavaScript expression's value in the editor's page (ASCII only: JUCE's pipe to its
    // Linux helper cuts other text).
    std::optional<juce::var> evaluate (const juce::String& expression, int timeoutMs = 10000)
    {
        // Shared with the callback, which may come after this call has given up.
        struct Answer
        {
            bool answered = false;
            std::optional<juce::var> result;
        };
        auto answer = std::make_shared<Answer>();
        editor->getWebViewForTesting().evaluateJavascript ("JSON.stringify((function(){return " + expression + ";})())",
            [answer] (juce::WebBrowserComponent::EvaluationResult r)
            {
                answer->answered = true;
                if (auto* v = r.getResult())
                    answer->result = parse (v->toString());
            });
        runMessageLoopUntil ([answer] { return answer->answered; }, timeoutMs);
        return answer->result;
    }

    TempHome home;
    std::unique_ptr<SorvelAudioProcessor> processor;
    std::unique_ptr<SorvelAudioProcessorEditor> editor;
    std::unique_ptr<CapturingLogger> log;
    std::vector<juce::var> posted;
};
} // namespace sorvel::test
