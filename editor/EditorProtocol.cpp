/*
 * Dispatches the page's messages and builds the state the page is sent. handlePageMessage matches
 * the message type without regard to case. It turns each type into a change on the processor or on
 * the two combo boxes, usually followed by a reply object. Selections go through
 * syncStateToProcessor and may start a render. makeInitState gathers the selection, settings, host
 * support, server block and cache size, both for the push on page load and for a RequestInit
 * reply. postNative marks replies to settings the page changed as coming from the native side.
 */
#include "editor/CacheFolders.h"
#include "editor/JsonObject.h"
#include "editor/PluginEditor.h"

#include "platform/ExternalOpener.h"
#include "platform/OutsideInput.h"

#include <cmath>
#include <optional>

namespace
{
void log (const juce::String& line)
{
    juce::Logger::writeToLog (line);
}

// An integer from the page, clamped to [low, high]. The value is read as a double first, so
// that numbers beyond int and numeric text clamp instead of wrapping; a non-finite value is
// refused and leaves the setting as it is. A missing key reads as 0.
std::optional<int> clampedInteger (const juce::var& value, int low, int high)
{
    // Example with bounds 3..10: 12.7 clamps to 10, 2.9 clamps to 3, and 7.9 truncates to 7. NaN
    // or an infinity gives nullopt.
    const double d = sorvel::numberFromVar (value);
    if (! std::isfinite (d))
        return std::nullopt;
    return (int) std::trunc (juce::jlimit ((double) low, (double) high, d));
}

// Voice ids for which a render passes the chorus count: "-" followed by a digit.
bool isChorusVoiceId (const juce::String& voiceId)
{
    const auto t = voiceId.trim();
    // The id is trimmed first, so " -3" counts; "-" alone or "-a" does not.
    return t.length() >= 2 && t[0] == '-' && juce::CharacterFunctions::isDigit (t[1]);
}
} // namespace

//==============================================================================
void SorvelAudioProcessorEditor::postNative (const juce::var& message)
{
    if (auto* o = message.getDynamicObject())
    {
        // The property is removed before it is set, so it moves to the end of the object's
        // property order instead of keeping its old place.
        o->removeProperty ("source");
        o->setProperty ("source", "native");
    }
    post (message);
}

juce::var SorvelAudioProcessorEditor::makeInitState (bool forRequestInit)
{
    auto& p = processorRef;
    const auto snapshot = p.getServerStateSnapshot();
    const bool rendering = p.renderScheduler.isRendering();
    const int host = p.hostKind;

    auto* o = new juce::DynamicObject();
    o->setProperty ("type", "InitState");
    o->setProperty ("tracks", trackEntries());
    o->setProperty ("voices", juce::Array<juce::var>());
    o->setProperty ("selectedTrack", p.trackName);
    o->setProperty ("selectedVoice", p.voiceId);
    o->setProperty ("chorusCount", p.chorusVoiceCount);
    o->setProperty ("reverbMix", p.reverbMixPercent.load());
    o->setProperty ("scoreLanguage", p.getScoreLanguage());
    o->setProperty ("pluginVersion", "3.1.0");
    // The server block comes before the host fields in a RequestInit reply and after them in the
    // page-load push.
    if (forRequestInit)
        o->setProperty ("server", sorvel::serverBlock (snapshot, rendering));
    o->setProperty ("isSupportedHost", host == SorvelAudioProcessor::hostDorico || host == SorvelAudioProcessor::hostSibelius);
    o->setProperty ("hostName", sorvel::hostNameOf (host));
    o->setProperty ("sibeliusVersionSupported",
                    SorvelAudioProcessor::isSibeliusVersionSupported (SorvelAudioProcessor::detectSibeliusVersion()));
    if (! forRequestInit)
        o->setProperty ("server", sorvel::serverBlock (snapshot, rendering));
    // Computed the same way as the total in sendCacheStats.
    o->setProperty ("cacheBytes", sorvel::interchangeWavBytes (p.dataTransfer.getInterchangeFolder())
                                      + sorvel::computeFolderSize (sorvel::getWaveformsCacheFolder()));
    return juce::var (o);
}

void SorvelAudioProcessorEditor::handlePageLoaded (const juce::String&)
{
    // The voice list starts empty; it is filled by the VoicesUpdated that fetchVoicesAsync posts
    // later.
    post (makeInitState (false));
    fetchVoicesAsync();
}

void SorvelAudioProcessorEditor::handlePageMessage (const juce::var& message)
{
    auto* o = message.getDynamicObject();
    if (o == nullptr)
        return;

    const auto type = o->getProperty ("type").toString();
    const auto is = [&type] (const char* name) { return type.equalsIgnoreCase (name); };
    auto& p = processorRef;

    // Log messages get no answer.
    if (is ("Log"))
        return;

    if (is ("RequestInit"))
    {
        // The list the page is about to show is the one its picks are matched against.
        rescanTrackList();
        postNative (makeInitState (true));
        fetchVoicesAsync();
        return;
    }

    if (is ("SelectTrack"))
    {
        const auto name = o->getProperty ("name").toString();
        // id stays 0 when no item matches, which clears the track pick. Items match with or
        // without their ".json" suffix.
        int id = 0;
        for (int i = 0; i < trackCombo.getNumItems(); ++i)
        {
            const auto text = trackCombo.getItemText (i);
            if (sorvel::withoutJsonSuffix (text) == name || text == name)
            {
                id = trackCombo.getItemId (i);
                break;
            }
        }
        trackCombo.setSelectedId (id, juce::sendNotification);
        syncStateToProcessor();
        post (sorvel::jsonObject ({ { "type", "SelectionUpdated" }, { "selectedTrack", name }, { "selectedVoice", voiceCombo.getText() } }));

        // For dataTransfer.hostKind 1 with a voice already set, picking a track renders at once.
        // Other hosts wait.
        if (p.dataTransfer.hostKind == 1 && p.voiceId.isNotEmpty())
            onRenderClicked();
        return;
    }

    if (is ("SelectVoice"))
    {
        const auto wanted = o->getProperty ("id").toString();
        // The processor's voices are searched first, by exact id. Failing that, a combo item whose
        // text equals or contains the id, ignoring case, is taken. Combo ids are index + 1, which
        // the comparisons below rely on.
        int index = -1;
        const auto voices = p.getVoices();
        for (int i = 0; i < voices.size() && index < 0; ++i)
            if (voices.getReference (i).id == wanted)
                index = i;
        for (int i = 0; i < voiceCombo.getNumItems() && index < 0; ++i)
        {
            const auto text = voiceCombo.getItemText (i);
            if (text.equalsIgnoreCase (wanted) || text.containsIgnoreCase (wanted))
                index = i;
        }
        if (index < 0)
            return;

        // Only a real change starts a render. The selection is still synced and the voice pinned
        // either way.
        const bool changed = voiceCombo.getSelectedId() != index + 1;
        if (changed)
            voiceCombo.setSelectedId (index + 1, juce::dontSendNotification);

        syncStateToProcessor();
        p.setVoicePinnedByUser();
        post (sorvel::jsonObject ({ { "type", "SelectionUpdated" }, { "selectedTrack", trackListText() }, { "selectedVoice", voiceCombo.getText() } }));

        if (changed)
            onRenderClicked();
        return;
    }

    if (is ("ClearCache"))
    {
        // Any scope text other than "all" or "session" clears only this instance's cache.
        clearCacheAsyncHeadless (sorvel::parseCacheScope (o->getProperty ("scope").toString()));
        return;
    }

    if (is ("ExportLogs"))
    {
        exportLogsAsyncHeadless();
        return;
    }

    // hasResult and the outcome fields are sent only after an export has finished.
    if (is ("RequestLogsExportState"))
    {
        const auto state = p.getLogExportState();
        auto* reply = new juce::DynamicObject();
        reply->setProperty ("type", "LogsExportState");
        reply->setProperty ("inProgress", state.inProgress);
        if (state.hasResult)
        {
            reply->setProperty ("hasResult", true);
            reply->setProperty ("success", state.success);
            reply->setProperty (state.success ? "path" : "error", state.message);
        }
        post (juce::var (reply));
        return;
    }

    if (is ("SetChorusCount"))
    {
        // A non-finite value keeps the old count, but the reply still goes out so that the page
        // shows the count in effect. For example, 15 becomes 10.
        if (const auto v = clampedInteger (o->getProperty ("value"), 3, 10))
            p.chorusVoiceCount = *v;
        postNative (sorvel::jsonObject ({ { "type", "ChorusCountUpdated" }, { "value", p.chorusVoiceCount } }));

        // Only voices whose id starts with '-' and a digit use the chorus count. Only those
        // re-render, and not while a render is running.
        if (isChorusVoiceId (p.voiceId) && p.trackName.isNotEmpty() && ! p.renderScheduler.isRendering())
            p.requestRender();
        return;
    }

    if (is ("SetReverbMix"))
    {
        // Clamped to 0..100 in the same way; a non-finite value keeps the current mix.
        if (const auto v = clampedInteger (o->getProperty ("value"), 0, 100))
            p.reverbMixPercent = *v;
        // This reply tells the page; the fast sync is for changes made elsewhere (host, MIDI)
        // and would otherwise send the same value again, unmarked.
        lastReverbMix = p.reverbMixPercent.load();
        postNative (sorvel::jsonObject ({ { "type", "ReverbMixUpdated" }, { "value", p.reverbMixPercent.load() } }));
        return;
    }

    if (is ("SetScoreLanguage"))
    {
        p.setScoreLanguage (o->getProperty ("value").toString());
        return;
    }

    if (is ("RequestServerStatus"))
    {
        sorvel::postServerStatus (webView, p.getServerStateSnapshot(), p.renderScheduler.isRendering());
        return;
    }

    if (is ("RequestCacheStats"))
    {
        sendCacheStats();
        return;
    }

    if (is ("RequestVoices"))
    {
        juce::Array<juce::var> entries;
        for (const auto& v : p.getVoices())
            entries.add (sorvel::voiceEntry (v));
        post (sorvel::jsonObject ({ { "type", "VoicesUpdated" }, { "voices", entries } }));
        fetchVoicesAsync();
        return;
    }

    if (is ("OpenExternalLink"))
    {
        const auto url = o->getProperty ("url").toString();
        // The URL is logged before any check, so refused links show up in the log too.
        log ("[Bridge] OpenExternalLink url=" + url);
        if (url.isEmpty())
            return;

        // Only web pages are opened, and never through a shell.
        juce::String reason;
        if (! sorvel::platform::isOpenableWebUrl (url, &reason))
        {
            log ("[Bridge] OpenExternalLink refused: " + reason);
            return;
        }
        if (! sorvel::platform::openExternally (url))
            log ("[Bridge] launchInDefaultBrowser FAILED for " + url);
        return;
    }

    if (is ("ResetInstance"))
    {
        const bool sibelius = p.dataTransfer.hostKind == 1;
        // For dataTransfer.hostKind 1 the voice is kept and only the track is cleared; other hosts
        // clear both. Playback and any pending render are stopped as well.
        p.setSelectedTrackAndVoice ({}, sibelius ? p.voiceId : juce::String());
        p.playbackManager.clear();
        p.renderScheduler.cancel();
        trackCombo.setSelectedId (0, juce::dontSendNotification);
        if (! sibelius)
            voiceCombo.setSelectedId (0, juce::dontSendNotification);
        postNative (sorvel::jsonObject ({ { "type", "SelectionUpdated" },
                              { "selectedTrack", juce::String() },
                              { "selectedVoice", sibelius ? voiceCombo.getText() : juce::String() } }));
        return;
    }
}
