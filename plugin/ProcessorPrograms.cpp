/*
 * Maps host program changes to voices and back, and fetches and caches the voice list those
 * mappings read. setCurrentProgram stores a pending program and triggers the async update, where
 * applyPendingProgramChange looks the program up in the cached list; while the list is empty it
 * starts a background fetch and a retry timer instead. Under hostSibelius a program outside bank 1
 * selects a voice type from a fixed program-range table, a user-pinned voice of that type is kept,
 * and a timer seeds a default voice from the track name when no program arrives. The list is
 * guarded by voicesLock and the selected voice by selectionLock.
 */
#include "plugin/PluginProcessor.h"

namespace
{
void log (const juce::String& line)
{
    juce::Logger::writeToLog (line);
}

// Timeout passed to the /voices request, in milliseconds.
constexpr int kVoicesTimeoutMs = 10000;
// Retry ticks that may each start a fetch before the retry timer gives up.
constexpr int kProgramRetryMaxFetches = 60;
// Ticks the default-voice seed waits, including ticks spent waiting for a pending program or the
// list, before it stops.
constexpr int kDefaultVoiceSeedMaxTicks = 10;
// Answer for "no voice to report"; setCurrentProgram ignores it when the host echoes it back.
constexpr int kNoVoiceProgram = 127;

// " — " between a log line's event and its consequence.
juce::String dash()
{
    return juce::String (juce::CharPointer_UTF8 (" \xe2\x80\x94 "));
}

// One row of the program-range table; firstProgram and lastProgram are both inclusive, and
// fallbackType names the type searched when defaultVoiceId is not in the list.
struct VoiceTypeDefault
{
    const char* voiceType;
    int firstProgram, lastProgram;
    const char* defaultVoiceId;
    const char* fallbackType;
};

// Bank-0 programs by voice type: a house voice when the server has it, else the lowest-program
// voice of the fallback type.
constexpr VoiceTypeDefault kVoiceTypeDefaults[] = {
    { "Soprano", 0, 23, "1059304", "Soprano" },
    { "Alto", 24, 47, "5018", "Alto" },
    { "Tenor", 48, 71, "5013", "Tenor" },
    { "Baritone", 72, 95, "5016", "Baritone" },
    { "Bass", 96, 119, "5014", "Baritone" },
    { "Countertenor", 120, 127, "5013", "Tenor" },
};

// First row whose inclusive range holds the program: 100 falls in 96 to 119 and gives the Bass
// row; a value outside 0 to 127 gives nullptr.
const VoiceTypeDefault* rowForProgram (int program)
{
    for (const auto& row : kVoiceTypeDefaults)
        if (program >= row.firstProgram && program <= row.lastProgram)
            return &row;
    return nullptr;
}

// Exact, case-sensitive match on the type name.
const VoiceTypeDefault* rowForType (const juce::String& type)
{
    for (const auto& row : kVoiceTypeDefaults)
        if (type == row.voiceType)
            return &row;
    return nullptr;
}

// The returned pointer points into the array, so it is only usable while the array is unchanged;
// callers hold voicesLock while they use it.
const VoiceInfo* findVoice (const juce::Array<VoiceInfo>& voices, const juce::String& id)
{
    for (const auto& v : voices)
        if (v.id == id)
            return &v;
    return nullptr;
}
} // namespace

//==============================================================================
class SorvelAudioProcessor::VoicesFetchThread : public juce::Thread
{
public:
    explicit VoicesFetchThread (SorvelAudioProcessor& p) : juce::Thread ("VoicesFetch"), owner (p) {}

    ~VoicesFetchThread() override
    {
        // The owner waits for the end before it destroys this; a thread object that is still
        // running here would be a fault of the caller.
        jassert (! isThreadRunning());
    }

    // The destructor of the local struct resets voicesFetchInFlight however fetchVoices returns,
    // so spawnVoicesFetch can start a new fetch afterwards.
    void run() override
    {
        // Whatever happens in the request, the flag goes down with the thread.
        struct ClearOnExit
        {
            std::atomic<bool>& flag;
            ~ClearOnExit() { flag.store (false); }
        } clear { owner.voicesFetchInFlight };

        // The request polls threadShouldExit, so stopping this thread abandons the request instead
        // of waiting for its timeout.
        owner.fetchVoices ([this] { return threadShouldExit(); });
    }

private:
    SorvelAudioProcessor& owner;
};

//==============================================================================
int SorvelAudioProcessor::getNumPrograms() { return 128; }

void SorvelAudioProcessor::changeProgramName (int, const juce::String&) {}

int SorvelAudioProcessor::getCurrentProgram()
{
    // Under hostSibelius the answer is the last program the host set, not one derived from the
    // voice, and 127 until it has set one.
    if (hostKind == hostSibelius)
    {
        const int host = lastHostProgram.load();
        const int program = host >= 0 ? host : kNoVoiceProgram;
        // exchange returns the previous answer, so a line is logged only when the answer changes.
        if (lastReportedProgram.exchange (program) != program)
        {
            if (host >= 0)
                log ("[ProgramChange] getCurrentProgram -> host-asserted " + juce::String (program));
            else
                log ("[ProgramChange] getCurrentProgram -> 127 (no host program yet; sentinel)");
        }
        return program;
    }

    // A program not yet applied is reported as is, so the host sees its own choice while the list
    // is still loading.
    const int pending = pendingProgram.load();
    if (pending >= 0)
    {
        log ("[ProgramChange] getCurrentProgram -> pending " + juce::String (pending));
        return pending;
    }

    const auto id = getSelectedVoiceId();
    int program = -1;
    bool anyBank = false;
    {
        const juce::ScopedLock lock (voicesLock);
        for (const auto& v : cachedVoices)
        {
            if (v.id == id && v.bank == 0 && v.programNumber >= 0)
            {
                program = v.programNumber;
                break;
            }
        }

        // Outside the two notation hosts a voice of another bank still shows its program.
        if (program < 0 && ! cachedVoices.isEmpty() && hostKind != hostDorico)
        {
            for (const auto& v : cachedVoices)
            {
                if (v.id == id && v.programNumber >= 0)
                {
                    program = v.programNumber;
                    anyBank = true;
                    break;
                }
            }
        }
    }

    if (program < 0)
    {
        log ("[ProgramChange] getCurrentProgram voiceId=" + id + " -> 127 (no voice; sentinel)");
        return kNoVoiceProgram;
    }

    log ("[ProgramChange] getCurrentProgram voiceId=" + id + " -> " + juce::String (program)
         + (anyBank ? " (bank 1)" : ""));
    return program;
}

void SorvelAudioProcessor::setCurrentProgram (int index)
{
    // The host echoes back the program it was told; the no-voice answer must not become a change.
    if (index == kNoVoiceProgram)
    {
        log ("[ProgramChange] setCurrentProgram ignoring no-voice sentinel");
        return;
    }

    log ("[ProgramChange] setCurrentProgram index=" + juce::String (index));
    // Stored as the host-asserted program so getCurrentProgram under hostSibelius reports it back.
    lastHostProgram.store (index);
    pendingProgram.store (index);
    // The change is applied later in handleAsyncUpdate, off the host's calling path.
    triggerAsyncUpdate();
}

const juce::String SorvelAudioProcessor::getProgramName (int index)
{
    // An index with no bank-0 voice, or an empty list, gives an empty name.
    juce::String name;
    bool found = false;
    {
        const juce::ScopedLock lock (voicesLock);
        for (const auto& v : cachedVoices)
        {
            if (v.bank == 0 && v.programNumber == index)
            {
                name = v.name;
                found = true;
                break;
            }
        }
    }

    if (found)
        log ("[ProgramChange] getProgramName index=" + juce::String (index) + " -> '" + name + "'");
    return name;
}

//==============================================================================
juce::String SorvelAudioProcessor::getSelectedTrackName() const
{
    return getTrackName();
}

juce::String SorvelAudioProcessor::getSelectedVoiceId() const
{
    const std::lock_guard<std::mutex> lock (selectionLock);
    return voiceId;
}

void SorvelAudioProcessor::setSelectedTrackAndVoice (const juce::String& track, const juce::String& voice)
{
    // The track has its own lock (setTrackName); the voice this one.
    setTrackName (track);
    {
        const std::lock_guard<std::mutex> lock (selectionLock);
        voiceId = voice;
    }
    // The file watches follow the new track name.
    updateFileWatchFromSelection();
    // The host asks for the current program again and shows the new voice's program.
    updateHostDisplay (ChangeDetails().withProgramChanged (true));
}

void SorvelAudioProcessor::setVoicePinnedByUser()
{
    // Pinning only has effect under hostSibelius, where it makes program changes keep the user's
    // voice.
    if (hostKind != hostSibelius)
        return;

    // The pin is logged once per instance, however many times the user picks.
    if (! voicePinLogged)
    {
        voicePinLogged = true;
        log ("[VoiceStore] voice pinned by user pick");
    }
    voicePinnedByUser = true;
}

//==============================================================================
juce::Array<VoiceInfo> SorvelAudioProcessor::getVoices() const
{
    {
        const juce::ScopedLock lock (voicesLock);
        // A filled cache is returned as is; only an empty one leads to a fetch.
        if (! cachedVoices.isEmpty())
            return cachedVoices;
    }

    // The cache and the fetch thread are the processor's own state, not part of what this call
    // answers: filling them keeps the call a query.
    auto& self = *const_cast<SorvelAudioProcessor*> (this);

    // A hung server would freeze the host's user interface for up to twice the request timeout:
    // the message thread only starts the fetch. Its callers fall back on their own (the voice
    // name is the id; a waiting program change is applied when the list arrives).
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        // The message thread gets an empty list now; fetchVoices sends a change message once the
        // list first arrives.
        self.spawnVoicesFetch();
        return {};
    }

    // A worker thread that is asked to end gives up its request instead of holding up its end.
    return self.fetchVoices ([] { return juce::Thread::currentThreadShouldExit(); });
}

juce::Array<VoiceInfo> SorvelAudioProcessor::fetchVoices (const std::function<bool()>& shouldCancel)
{
    {
        const juce::ScopedLock lock (voicesLock);
        if (! cachedVoices.isEmpty())
            return cachedVoices;
    }

    const auto reply = socketRequest ("GET", "/voices", {}, {}, kVoicesTimeoutMs, shouldCancel);
    // A cancelled request returns empty without touching the cache.
    if (shouldCancel && shouldCancel())
        return {};

    juce::Array<VoiceInfo> voices;
    // Only a connected 2xx reply with a body is parsed; any other reply gives an empty list.
    if (reply.connected && reply.status >= 200 && reply.status <= 299 && reply.body.isNotEmpty())
        voices = apiClient.parseVoicesFromJson (reply.body);

    // An empty result returns before the lock, so the cached list is kept.
    if (voices.isEmpty())
        return voices;

    bool wasEmpty = false;
    {
        // Two concurrent fetches may both land here: the later list wins, and an empty answer
        // never wipes a list that another fetch already brought.
        const juce::ScopedLock lock (voicesLock);
        wasEmpty = cachedVoices.isEmpty();
        cachedVoices = voices;
    }

    // A program that waited for the list is applied now, through handleAsyncUpdate.
    if (pendingProgram.load() >= 0)
        triggerAsyncUpdate();
    // Message-thread callers got an empty list while the fetch ran: they hear of the new one.
    if (wasEmpty)
        sendChangeMessage();

    return voices;
}

void SorvelAudioProcessor::spawnVoicesFetch()
{
    // A running thread, or the in-flight flag already set, means a fetch is under way and no
    // second one starts.
    if (voicesFetchThread != nullptr && voicesFetchThread->isThreadRunning())
        return;
    if (voicesFetchInFlight.exchange (true))
        return;

    // The old thread object is destroyed before a new one is made; by the checks above it has
    // finished.
    voicesFetchThread.reset();
    voicesFetchThread = std::make_unique<VoicesFetchThread> (*this);
    // If the thread cannot start the flag is lowered at once, since ClearOnExit never runs.
    if (! voicesFetchThread->startThread (juce::Thread::Priority::normal))
    {
        voicesFetchInFlight.store (false);
        log ("[Voices] Could not start the voice-list fetch thread");
    }
}

//==============================================================================
void SorvelAudioProcessor::applyPendingProgramChange()
{
    // Read without clearing, so the program stays pending while the list is empty.
    int program = pendingProgram.load();
    if (program < 0)
        return;

    log ("[ProgramChange] Applying pending PC=" + juce::String (program));

    bool cacheEmpty = false;
    {
        const juce::ScopedLock lock (voicesLock);
        cacheEmpty = cachedVoices.isEmpty();
    }
    if (cacheEmpty)
    {
        armPendingPcVoicesRetry();
        return;
    }

    // The exchange claims the program; if another call already took it, nothing is applied twice.
    program = pendingProgram.exchange (-1);
    if (program < 0)
        return;

    // A pending bank select gives MSB × 128 + LSB, so MSB 0, LSB 1 → bank 1; without one the bank
    // of the last applied switch is reused.
    const int bank = bankSelectPending.exchange (false) ? bankMsb.load() * 128 + bankLsb.load() : lastBank;
    const auto currentTrack = getSelectedTrackName();
    const auto currentVoice = getSelectedVoiceId();

    // Under hostSibelius a program outside bank 1 picks a voice type, not a voice: program 30 maps
    // to the Alto row and to the Alto default voice.
    if (hostKind == hostSibelius && bank != 1)
    {
        const auto* row = rowForProgram (program);
        const juce::String type = row != nullptr ? row->voiceType : "";

        juce::String defaultId, defaultName, currentType;
        {
            const juce::ScopedLock lock (voicesLock);
            if (type.isNotEmpty())
                defaultId = verluneVoiceIdForType (type);
            if (auto* v = findVoice (cachedVoices, defaultId))
                defaultName = v->name;
            if (auto* v = findVoice (cachedVoices, currentVoice))
                currentType = v->voiceType;
        }

        // No default id means no row for the program, or neither the default voice nor a voice of
        // the fallback type in the list; the seed timer keeps running.
        if (defaultId.isEmpty())
        {
            log ("[ProgramChange] No voice type for bank-0 program " + juce::String (program)
                 + dash() + "leaving the default-voice seed to resolve it");
            return;
        }
        if (defaultId == currentVoice)
            return;
        // A user-pinned voice of the same type wins; a program naming another type still replaces
        // it.
        if (voicePinnedByUser && currentType.isNotEmpty() && currentType == type)
        {
            log ("[ProgramChange] Ignoring Mixer voice type '" + type + "' (bank-0 program " + juce::String (program)
                 + ")" + dash()
                 + "keeping the user-pinned voice of that type, id=" + currentVoice);
            return;
        }

        log ("[ProgramChange] Mixer voice type '" + type + "' (bank-0 program " + juce::String (program)
             + ") -> '" + defaultName + "' id=" + defaultId);
        // The program has decided the voice, so the name-based seed must not override it.
        defaultVoiceSeedTimer.stopTimer();
        setSelectedTrackAndVoice (currentTrack, defaultId);
        sendChangeMessage();
        scheduleAutoRender();
        return;
    }

    juce::String targetId, targetName;
    juce::String logLine;
    bool found = false, switchVoice = false;
    {
        const juce::ScopedLock lock (voicesLock);

        // Another instance's bank-1 program 0 reaches every instance of the score; a section
        // voice already chosen here is not to be replaced by it.
        if (program == 0 && bank == 1)
        {
            if (auto* v = findVoice (cachedVoices, currentVoice))
            {
                // Only a current voice in bank 1 with program 1 or higher counts as a section
                // voice; found is set so the log line is written but nothing switches.
                if (v->bank == 1 && v->programNumber >= 1)
                {
                    logLine = "[ProgramChange] Ignoring Choir Male re-assert over section voice '" + v->name
                              + "' (Sibelius cross-instance shuffle)";
                    found = true;
                }
            }
        }

        if (logLine.isEmpty())
        {
            for (const auto& v : cachedVoices)
            {
                // The first voice with this exact bank and program is taken.
                if (v.bank == bank && v.programNumber == program)
                {
                    targetId = v.id;
                    targetName = v.name;
                    found = true;
                    break;
                }
            }

            if (found)
            {
                const auto where = "(bank " + juce::String (bank) + " program " + juce::String (program);
                // Under hostSibelius a pinned voice is kept against a program naming another
                // voice; one naming the pinned voice itself passes.
                if (hostKind == hostSibelius && voicePinnedByUser && currentVoice.isNotEmpty() && targetId != currentVoice)
                {
                    logLine = "[ProgramChange] Ignoring host PC for '" + targetName + "' " + where + ")"
                              + dash()
                              + "keeping user-pinned voice id=" + currentVoice;
                }
                else
                {
                    // Remembered for later programs that arrive without a bank select.
                    lastBank = bank;
                    logLine = "[ProgramChange] Switching to voice '" + targetName + "' " + where + ", id=" + targetId + ")";
                    switchVoice = true;
                }
            }
        }
    }

    if (! found)
    {
        log ("[ProgramChange] No voice for bank " + juce::String (bank) + " program " + juce::String (program));
        // A program with no voice still stops the seed timer, since the host has spoken for this
        // instance.
        defaultVoiceSeedTimer.stopTimer();
        return;
    }

    log (logLine);
    // The switch happens also when the voice is already the selected one: the host asked again.
    if (switchVoice && targetId.isNotEmpty())
    {
        setSelectedTrackAndVoice (currentTrack, targetId);
        sendChangeMessage();
        scheduleAutoRender();
    }
}

void SorvelAudioProcessor::armPendingPcVoicesRetry()
{
    spawnVoicesFetch();
    // A running timer is left alone, so its attempt count is not reset by repeated programs.
    if (programRetryTimer.isTimerRunning())
        return;

    programRetryAttempts = 0;
    programRetryTimer.callback = [this] { programRetryTick(); };
    programRetryTimer.startTimer (sorvel::processorTimings().programRetryMs);
}

void SorvelAudioProcessor::programRetryTick()
{
    // Once nothing is pending, by apply or otherwise, the retries stop.
    if (pendingProgram.load() < 0)
    {
        programRetryTimer.stopTimer();
        return;
    }

    bool cacheEmpty = false;
    {
        const juce::ScopedLock lock (voicesLock);
        cacheEmpty = cachedVoices.isEmpty();
    }
    if (! cacheEmpty)
    {
        programRetryTimer.stopTimer();
        // The list has arrived; the pending program is applied through handleAsyncUpdate.
        triggerAsyncUpdate();
        return;
    }

    // Up to 60 ticks may start a fetch, and spawnVoicesFetch returns early while one is still
    // running; the 61st tick gives up.
    const int before = programRetryAttempts++;
    if (before < kProgramRetryMaxFetches)
    {
        spawnVoicesFetch();
        return;
    }

    // The program stays pending: the next list that arrives applies it.
    log ("[ProgramChange] Giving up voices-fetch retries with a Program Change still pending");
    programRetryTimer.stopTimer();
}

//==============================================================================
void SorvelAudioProcessor::armDefaultVoiceSeed()
{
    // Seeding is only for hostSibelius and only while no voice is selected.
    if (hostKind != hostSibelius || getSelectedVoiceId().isNotEmpty())
        return;

    defaultVoiceSeedAttempts = 0;
    defaultVoiceSeedTimer.callback = [this] { defaultVoiceSeedTick(); };
    defaultVoiceSeedTimer.startTimer (sorvel::processorTimings().defaultVoiceSeedMs);
}

void SorvelAudioProcessor::defaultVoiceSeedTick()
{
    const auto track = getSelectedTrackName();
    // A voice chosen meanwhile, by program or user, or a lost track name, ends the seed.
    if (hostKind != hostSibelius || getSelectedVoiceId().isNotEmpty() || track.isEmpty())
    {
        defaultVoiceSeedTimer.stopTimer();
        return;
    }

    // Post-increment lets ticks 0 to 9 work; the 11th call stops the timer.
    if (defaultVoiceSeedAttempts++ >= kDefaultVoiceSeedMaxTicks)
    {
        defaultVoiceSeedTimer.stopTimer();
        return;
    }

    // A program change on its way decides the voice.
    if (pendingProgram.load() >= 0)
        return;

    bool cacheEmpty = false;
    {
        const juce::ScopedLock lock (voicesLock);
        cacheEmpty = cachedVoices.isEmpty();
    }
    if (cacheEmpty)
    {
        spawnVoicesFetch();
        return;
    }

    const auto id = defaultVoiceIdForTrackName (track);
    // The timer stops whether or not a default is found, so a track with no matching type is tried
    // once.
    defaultVoiceSeedTimer.stopTimer();

    if (id.isEmpty())
    {
        log ("[DefaultVoice] No default for track '" + track + "'" + dash()
             + "leaving unselected");
        return;
    }

    log ("[DefaultVoice] No Program Change for track '" + track + "'" + dash()
         + "seeding Sound Set default voice id=" + id);
    setSelectedTrackAndVoice (track, id);
    sendChangeMessage();
    scheduleAutoRender();
}

juce::String SorvelAudioProcessor::defaultVoiceIdForTrackName (const juce::String& name) const
{
    const auto lower = name.toLowerCase();
    const char* type = nullptr;

    // Order matters: "mezzo-soprano" hits "mezzo" and becomes Alto before "sopran" is tested,
    // "countertenor" is tested before "tenor", and "bass-baritone" becomes Bass.
    if (lower.contains ("mezzo") || lower.contains ("contralto") || lower.contains ("alto"))
        type = "Alto";
    else if (lower.contains ("countertenor"))
        type = "Countertenor";
    else if (lower.contains ("sopran"))
        type = "Soprano";
    else if (lower.contains ("tenor"))
        type = "Tenor";
    else if (lower.contains ("bass"))
        type = "Bass";
    else if (lower.contains ("bariton"))
        type = "Baritone";

    if (type == nullptr)
        return {};

    // verluneVoiceIdForType reads cachedVoices without locking, so the lock is taken here;
    // applyPendingProgramChange calls it with the lock already held.
    const juce::ScopedLock lock (voicesLock);
    return verluneVoiceIdForType (type);
}

juce::String SorvelAudioProcessor::verluneVoiceIdForType (const juce::String& type) const
{
    const auto* row = rowForType (type);
    // An unknown type or an empty list gives an empty id.
    if (row == nullptr || cachedVoices.isEmpty())
        return {};

    // The row's default voice id is used only when that id is in the list.
    if (findVoice (cachedVoices, row->defaultVoiceId) != nullptr)
        return row->defaultVoiceId;

    // Otherwise the bank-0 voice of the fallback type with the lowest program is used: a Bass row
    // searches Baritone voices.
    const VoiceInfo* best = nullptr;
    for (const auto& v : cachedVoices)
        if (v.bank == 0 && v.programNumber >= 0 && v.voiceType == row->fallbackType)
            if (best == nullptr || v.programNumber < best->programNumber)
                best = &v;

    return best != nullptr ? best->id : juce::String();
}
