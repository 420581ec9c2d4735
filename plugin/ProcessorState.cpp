/*
 * Saves and restores the processor's state as a small tree, and keeps per-score settings (reverb
 * mix, voice, language) in the settings file. getStateInformation writes five properties.
 * setStateInformation reads them back through the checked reader and schedules an auto-render once
 * both track and voice are known. Each of the three store passes builds a key from the current
 * score GUID (and, for reverb and voice, the track). On the first pass for a new key it anchors,
 * adopting a stored value or recording the current one; later passes with the same key only write
 * changes.
 */
#include "plugin/PluginProcessor.h"

#include "plugin/SavedState.h"

namespace
{
void log (const juce::String& line)
{
    juce::Logger::writeToLog (line);
}

// Built once from the shared key names, so this writer and readSavedStateValues look up the same
// property names.
const juce::Identifier kTrackName (sorvel::stateKeys::trackName);
const juce::Identifier kVoiceId (sorvel::stateKeys::voiceId);
const juce::Identifier kChorusVoiceCount (sorvel::stateKeys::chorusVoiceCount);
const juce::Identifier kReverbMixPercent (sorvel::stateKeys::reverbMixPercent);
const juce::Identifier kScoreLanguage (sorvel::stateKeys::scoreLanguage);

// Marks a stored voice as pinned. For example, "v7|pinned" reads back as id "v7" with the pin set,
// because the id is the text before the first '|'.
constexpr const char* kPinnedSuffix = "|pinned";
} // namespace

//==============================================================================
void SorvelAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // The type must be kSavedStateType: readSavedState rejects a tree of any other type.
    juce::ValueTree state (sorvel::kSavedStateType);
    state.setProperty (kTrackName, trackName, nullptr);
    state.setProperty (kVoiceId, voiceId, nullptr);
    state.setProperty (kChorusVoiceCount, chorusVoiceCount, nullptr);
    state.setProperty (kReverbMixPercent, reverbMixPercent.load(), nullptr);
    state.setProperty (kScoreLanguage, getScoreLanguage(), nullptr);

    // The true flag appends after whatever destData already holds rather than overwriting it.
    juce::MemoryOutputStream out (destData, true);
    state.writeToStream (out);
}

void SorvelAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // A negative size becomes 0, which readSavedState treats as no data, so it never wraps into a
    // huge size_t length.
    const auto state = sorvel::readSavedStateValues (data, sizeInBytes > 0 ? (size_t) sizeInBytes : 0);
    if (! state.has_value())
    {
        // The current state stays exactly as it was when the bytes cannot be read.
        log ("[State] Ignored a saved state that cannot be read (" + juce::String (sizeInBytes) + " bytes)");
        return;
    }

    // On Sibelius the language belongs to the score and comes from the language store.
    if (hostKind != hostSibelius && state->scoreLanguage.has_value())
    {
        // Outside Sibelius, the language is applied under the fixed key "dorico", the same key
        // setScoreLanguage uses for those hosts.
        const auto lang = sanitizeLanguage (*state->scoreLanguage);
        LocalServerCoordinator::get().setScoreLanguage ("dorico", lang, false);
        languageChanged ("dorico", lang, false);
    }

    // An absent track name or voice clears the current one rather than keeping it.
    setTrackName (state->trackName.value_or (juce::String()));
    {
        // Host and auto-render threads copy the voice under this lock.
        const std::lock_guard<std::mutex> g (selectionLock);
        voiceId = state->voiceId.value_or (juce::String());
    }

    // A restored state is not bound to any score until the binding is confirmed again.
    trackBindConfirmed = false;
    confirmedScoreGuid = {};

    // Unlike the texts, absent counts leave the current values alone.
    if (state->chorusVoiceCount.has_value())
        chorusVoiceCount = *state->chorusVoiceCount;
    if (state->reverbMixPercent.has_value())
        reverbMixPercent.store (*state->reverbMixPercent);

    // The track list is refreshed and logged for diagnosis. The loop ends at the first index
    // getTrack has no track for.
    if (trackName.isNotEmpty() && voiceId.isNotEmpty())
    {
        log ("[Restore] scheduleAutoRender for track=" + trackName + " voice=" + voiceId
             + " chorus=" + juce::String (chorusVoiceCount));

        const int count = dataTransfer.refreshTrackList();
        log ("[Restore] Interchange tracks at restore time: " + juce::String (count));
        for (int k = 0;; ++k)
        {
            const auto track = dataTransfer.getTrack (k);
            if (! track.has_value())
                break;
            log ("  [" + juce::String (k) + "] name='" + track->name + "' id='" + track->trackId + "'");
        }

        scheduleAutoRender();
    }

    // Called whether or not a render was scheduled, so the file watch always follows the restored
    // selection.
    updateFileWatchFromSelection();
}

//==============================================================================
sorvel::SettingsFile* SorvelAudioProcessor::settings() const
{
    // May be null; each caller in this file checks before use.
    return settingsResource->properties.get();
}

void SorvelAudioProcessor::setScoreLanguage (const juce::String& language)
{
    // Makes languageStorePass persist this choice instead of replacing it with a stored one.
    languageUserChosen = true;
    // Sibelius keys the language by the open score's GUID; every other host shares the single key
    // "dorico".
    const juce::String scoreKey = hostKind == hostSibelius ? currentScoreGuid() : juce::String ("dorico");
    LocalServerCoordinator::get().setScoreLanguage (scoreKey, sanitizeLanguage (language), true);
}

void SorvelAudioProcessor::persistScoreLanguage (const juce::String& language)
{
    auto* props = settings();
    if (props == nullptr)
        return;

    // Always written under "scoreLanguage", and also under the per-score key when one exists.
    props->setValue ("scoreLanguage", language);
    const auto key = languageStoreKey();
    if (key.isNotEmpty())
        props->setValue (key, language);
    props->saveIfNeeded();
}

juce::String SorvelAudioProcessor::languageStoreKey() const
{
    // An empty key means there is no per-score store (another host, or no open score), and the
    // callers stop there.
    if (hostKind != hostSibelius)
        return {};
    const auto guid = currentScoreGuid();
    if (guid.isEmpty())
        return {};
    return "sibLang_" + sorvel::settingsKeyHash (guid);
}

juce::String SorvelAudioProcessor::trackStoreKey (const char* prefix) const
{
    if (trackName.isEmpty())
        return {};
    const auto guid = currentScoreGuid();
    if (guid.isEmpty())
        return {};
    // Score and track are joined by '|' before hashing. For example, GUID "G" and track "Flute"
    // give the prefix followed by the MD5 of "G|Flute".
    return prefix + sorvel::settingsKeyHash (guid + "|" + trackName);
}

//==============================================================================
void SorvelAudioProcessor::reverbStorePass()
{
    auto* props = settings();
    if (props == nullptr)
        return;
    const auto key = trackStoreKey ("sibReverb_");
    if (key.isEmpty())
        return;

    // Steady state: the mix is written only when it differs from the last saved value, so an
    // unchanged mix costs no disk write.
    if (key == lastReverbKey && reverbAnchored)
    {
        const int mix = reverbMixPercent.load();
        if (mix != lastSavedReverb)
        {
            lastSavedReverb = mix;
            props->setValue (key, mix);
            props->saveIfNeeded();
            log ("[Reverb][store] saved " + juce::String (mix) + " track=" + trackName);
        }
        return;
    }

    if (key != lastReverbKey)
    {
        lastReverbKey = key;
        reverbAnchored = false;
        lastSavedReverb = -1;
    }

    // First pass for this score and track: take a stored mix, else the current one as saved.
    reverbAnchored = true;
    // A stored mix is clamped to 0..100 before use. With none stored, the current mix is only
    // recorded and is first written when it changes.
    if (props->containsKey (key))
    {
        const int mix = sorvel::clampedStateInt (props->getValue (key), 0, 100);
        reverbMixPercent.store (mix);
        log ("[Reverb][store] restored " + juce::String (mix) + " track=" + trackName + " key=" + key);
    }
    lastSavedReverb = reverbMixPercent.load();
}

void SorvelAudioProcessor::voiceStorePass()
{
    auto* props = settings();
    if (props == nullptr)
        return;
    const auto key = trackStoreKey ("sibVoice_");
    if (key.isEmpty())
        return;

    if (key == lastVoiceKey && voiceAnchored)
    {
        // The pin travels in the stored text, so pinning an unchanged voice still writes once. An
        // empty voice is never saved.
        const auto value = voicePinnedByUser ? voiceId + kPinnedSuffix : voiceId;
        if (value != lastSavedVoiceValue && voiceId.isNotEmpty())
        {
            lastSavedVoiceValue = value;
            props->setValue (key, value);
            props->saveIfNeeded();
            log ("[VoiceStore] saved " + value + " track=" + trackName);
        }
        return;
    }

    if (key != lastVoiceKey)
    {
        // A pin belongs to one score and track.
        if (lastVoiceKey.isNotEmpty())
            voicePinnedByUser = false;
        lastVoiceKey = key;
        voiceAnchored = false;
    }

    voiceAnchored = true;
    const auto stored = props->getValue (key);
    const auto id = stored.upToFirstOccurrenceOf ("|", false, false);
    const bool pinned = stored.endsWith (kPinnedSuffix);

    // A stored voice is adopted only when the user has not pinned one, and it is pinned or there
    // is no current voice. For example, stored "v7" against current "v3" keeps v3, while stored
    // "v7|pinned" switches to v7 and pins it.
    if (id.isNotEmpty() && ! voicePinnedByUser && (pinned || voiceId.isEmpty()) && id != voiceId)
    {
        voicePinnedByUser = pinned;
        defaultVoiceSeedTimer.stopTimer();
        setSelectedTrackAndVoice (trackName, id);
        log ("[VoiceStore] restored id=" + id + (pinned ? " (pinned)" : "") + " track=" + trackName + " key=" + key);
        sendChangeMessage();
        scheduleAutoRender();
    }
    else if (pinned && id == voiceId)
    {
        voicePinnedByUser = true;
    }

    // Recording the text on disk means the next pass writes only when the voice or its pin differs
    // from it.
    lastSavedVoiceValue = stored;
}

void SorvelAudioProcessor::languageStorePass()
{
    auto* props = settings();
    if (props == nullptr)
        return;
    const auto key = languageStoreKey();
    if (key.isEmpty())
        return;

    if (key != lastLanguageKey)
    {
        // A choice of language belongs to one score.
        if (lastLanguageKey.isNotEmpty())
            languageUserChosen = false;
        lastLanguageKey = key;
        languageAnchored = false;
    }
    else if (languageAnchored)
    {
        return;
    }

    languageAnchored = true;

    // The user's choice wins over anything stored and is written to both keys.
    if (languageUserChosen)
    {
        persistScoreLanguage (getScoreLanguage());
        return;
    }

    const auto stored = props->getValue (key).trim();
    if (stored.isNotEmpty())
    {
        const auto lang = sanitizeLanguage (stored);
        log ("[LangStore] restored " + lang + " key=" + key);
        const auto guid = currentScoreGuid();
        // A stored language is applied under this score's GUID, the key setScoreLanguage uses on
        // Sibelius.
        LocalServerCoordinator::get().setScoreLanguage (guid, lang, false);
        languageChanged (guid, lang, false);
    }
    else
    {
        // With nothing stored, the current language is written so this score has an entry from now
        // on.
        const auto lang = getScoreLanguage();
        persistScoreLanguage (lang);
        log ("[LangStore] anchored " + lang + " key=" + key);
    }
}
