/*
 * Polls on a timer and, on each tick, checks either the watched file or the watched folder,
 * depending on which one has a path. When a signature differs from the stored one, the tick
 * records a pending change and its time. onChange fires only once the debounce window has passed
 * and the signature still differs from the last one fired. In file mode, the owner's contentHasher
 * runs only when the time or size moved, when hashEveryPoll is set, or when 30 s have passed since
 * the last hash. A missing file arms a separate disappearance timer, which is cancelled if the
 * file returns. Each setter resets all pending state, and no tick runs until start has been
 * called.
 */
#include "interchange/ChangeWatcher.h"
#include "platform/FileTimes.h"
#include <juce_cryptography/juce_cryptography.h>

namespace
{
// The hash is recomputed this often even when time and size stay the same, so an edit that keeps
// both is still seen.
constexpr juce::uint32 kRehashIntervalMs = 30000;
// With stormTracking on, content changes seen within the last kStormSpanMs are counted;
// kStormChangeCount or more of them stretch the change window to at least kStormWindowMs.
constexpr juce::uint32 kStormSpanMs = 30000;
constexpr int kStormChangeCount = 3;
constexpr int kStormWindowMs = 8000;

void log (const juce::String& text)
{
    juce::Logger::writeToLog ("[ChangeWatcher] " + text);
}

// Only the first eight characters of a signature are logged.
juce::String shortSig (const juce::String& sig)
{
    return sig.substring (0, 8);
}

juce::String shortSigOrNone (const juce::String& sig)
{
    return sig.isEmpty() ? juce::String ("<none>") : shortSig (sig);
}

// A directory at the watched file's path counts as absent.
bool isPresent (const sorvel::platform::FileStamp& st)
{
    return st.exists && ! st.isDirectory;
}
} // namespace

ChangeWatcher::ChangeWatcher() = default;

ChangeWatcher::~ChangeWatcher()
{
    if (started)
    {
        started = false;
        stopTimer();
        log ("Stopped");
    }
}

// Every caller subtracts an earlier reading from this one as unsigned 32-bit values, so elapsed
// times stay right across a wrap of the counter.
juce::uint32 ChangeWatcher::nowMs() const
{
    return testClock ? testClock() : juce::Time::getMillisecondCounter();
}

// A second call is ignored, even one with another interval; an interval of zero or less polls
// every 1 ms.
void ChangeWatcher::start (int intervalMs)
{
    if (started)
        return;
    started = true;
    startTimer (juce::jmax (1, intervalMs));
    log ("Started, intervalMs=" + juce::String (intervalMs));
}

// The baseline is taken now, so content that is already there never fires. With no contentHasher
// set yet, the baseline signature is empty.
void ChangeWatcher::setFileToWatch (const juce::File& file)
{
    // Emptying the folder here leaves timerCallback in file mode, because its mode test looks only
    // at whether watchedFile has a path.
    watchedDir = juce::File();
    pattern = "*";
    dirSignature = {};
    watchedFile = file;

    const auto st = sorvel::platform::stampOf (file);
    const bool present = isPresent (st);
    if (present)
    {
        currentSignature = contentHasher ? contentHasher (file) : juce::String();
        baselineMtime = st.modifiedMs;
        baselineSize = st.size;
        lastHashMs = nowMs();
    }
    else
    {
        currentSignature = {};
        baselineMtime = 0;
        // A size of -1 never matches a real size, so a file that appears later is hashed on its
        // first tick.
        baselineSize = -1;
    }

    // Making lastFiredSignature equal to the baseline means nothing fires until the content
    // differs from what was there at this call.
    lastFiredSignature = currentSignature;
    lastLoggedMtime = present ? st.modifiedMs : 0;
    pendingChangeMs = 0;
    changePending = false;
    pendingDisappearMs = 0;
    disappearPending = false;
    // When the file is absent here, filePresent is false, so its continued absence arms no
    // disappearance.
    filePresent = present;
    unavailableLogged = false;

    log ("Watching: " + file.getFullPathName());
    if (currentSignature.isNotEmpty())
        log ("Baseline hash: " + shortSig (currentSignature));
}

// With watchedFile emptied, ticks take folder mode. After a file watch the folder is empty as
// well, so ticks do nothing until a setter is called again.
void ChangeWatcher::clearFile()
{
    watchedFile = juce::File();
    currentSignature = {};
    lastFiredSignature = {};
    lastLoggedMtime = 0;
    pendingChangeMs = 0;
    changePending = false;
    pendingDisappearMs = 0;
    disappearPending = false;
    filePresent = false;
    unavailableLogged = false;
    log ("Cleared watched file");
}

void ChangeWatcher::setDirectoryToWatch (const juce::File& dir, const juce::String& wildcard)
{
    watchedFile = juce::File();
    currentSignature = {};
    lastLoggedMtime = 0;
    pendingDisappearMs = 0;
    disappearPending = false;
    filePresent = false;
    unavailableLogged = false;

    watchedDir = dir;
    pattern = wildcard;
    // A missing folder, or one with no matching files, gives an empty baseline.
    dirSignature = (dir.getFullPathName().isNotEmpty() && dir.isDirectory())
                       ? computeDirectorySignature (dir, wildcard)
                       : juce::String();
    lastFiredSignature = dirSignature;
    pendingChangeMs = 0;
    changePending = false;

    log ("Watching dir: " + dir.getFullPathName() + ", pattern=\"" + wildcard + "\"");
    if (dirSignature.isNotEmpty())
        log ("Baseline dir sig: " + shortSig (dirSignature));
}

// Only the names of non-hidden files directly inside the folder that match the wildcard are used,
// so editing a file's content leaves the signature unchanged; adding, removing or renaming a file
// changes it.
juce::String ChangeWatcher::computeDirectorySignature (const juce::File& dir, const juce::String& wildcard)
{
    if (dir.getFullPathName().isEmpty() || ! dir.isDirectory())
        return {};

    auto files = dir.findChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles, false, wildcard);

    juce::StringArray names;
    for (const auto& f : files)
        names.add (f.getFileName());

    // The order is case-insensitive, with ties broken case-sensitively, so it does not depend on
    // listing order: "b.txt", "a.txt", "A.txt" become "A.txt", "a.txt", "b.txt".
    std::sort (names.begin(), names.end(), [] (const juce::String& a, const juce::String& b)
    {
        const int folded = a.compareIgnoreCase (b);
        return folded != 0 ? folded < 0 : a.compare (b) < 0;
    });

    juce::String text;
    for (const auto& n : names)
        text << n << "\n";

    // A folder with no matching files gives the same empty signature as a missing folder.
    if (text.isEmpty())
        return {};

    juce::MemoryOutputStream bytes;
    bytes.writeString (text);
    return juce::MD5 (bytes.getMemoryBlock()).toHexString();
}

void ChangeWatcher::timerCallback()
{
    const bool fileMode = watchedFile.getFullPathName().isNotEmpty();

    // Settling runs only when the tick returns true, so a pending change or disappearance waits
    // while the tick gives up.
    if (fileMode ? ! tickFile() : ! tickDirectory())
        return;

    settleChange (fileMode);
    // In folder mode this does nothing, because setDirectoryToWatch clears disappearPending.
    settleDisappearance();
}

// Returns false when the tick ends without settling anything.
bool ChangeWatcher::tickFile()
{
    const auto st = sorvel::platform::stampOf (watchedFile);

    if (! isPresent (st))
    {
        // Whatever appears here next must be hashed on sight, even if it carries the old
        // time and size.
        baselineMtime = 0;
        baselineSize = -1;

        // Only the first missing tick after the file was present sets the time, so the window
        // counts from the first miss.
        if (filePresent && ! disappearPending)
        {
            log ("File disappeared (arming debounce): " + watchedFile.getFullPathName());
            pendingDisappearMs = nowMs();
            disappearPending = true;
        }
        // Returning true keeps settling going while the file is missing, so a change recorded
        // before it vanished can still fire.
        return true;
    }

    if (disappearPending)
    {
        log ("Pending disappear cancelled (file present again): " + watchedFile.getFileName());
        pendingDisappearMs = 0;
        disappearPending = false;
    }
    filePresent = true;

    if (! contentHasher)
        return false;

    const auto m = st.modifiedMs;
    const auto z = st.size;
    const auto now = nowMs();

    if (m > lastLoggedMtime)
    {
        log ("mtime changed for " + watchedFile.getFileName());
        lastLoggedMtime = m;
    }

    // A touch that changes only the time leads to a hash that equals currentSignature, so nothing
    // is recorded.
    if (hashEveryPoll || m != baselineMtime || z != baselineSize || now - lastHashMs >= kRehashIntervalMs)
    {
        baselineMtime = m;
        baselineSize = z;
        lastHashMs = now;

        const auto s = contentHasher (watchedFile);
        // An empty hash neither counts as a change nor replaces currentSignature, so the next
        // usable hash is compared with the last usable one.
        if (s.isNotEmpty())
        {
            unavailableLogged = false;
            if (s != currentSignature)
            {
                log ("Content changed: " + watchedFile.getFileName() + "  " + shortSigOrNone (currentSignature)
                     + " -> " + shortSig (s));
                currentSignature = s;
                // Each new change restarts the window. A file rewritten every 500 ms under a 1000
                // ms debounce fires only after the rewrites stop.
                pendingChangeMs = now;
                changePending = true;
                if (stormTracking)
                    changeTimes.add (now);
            }
        }
        else if (! unavailableLogged)
        {
            log ("Signature unavailable (unparseable or suppressed): " + watchedFile.getFullPathName());
            unavailableLogged = true;
        }
    }

    if (stormTracking)
    {
        // Suppose changes come at 0, 10 s and 20 s. At 20 s there are three, and storm mode turns
        // on. At 30.001 s the first is older than the span and is dropped, leaving two, and storm
        // mode turns off.
        changeTimes.removeIf ([now] (juce::uint32 t) { return now - t > kStormSpanMs; });
        const bool storm = changeTimes.size() >= kStormChangeCount;
        if (storm != stormMode)
        {
            stormMode = storm;
            log ("Storm mode " + juce::String (storm ? "ON" : "OFF") + " (" + juce::String (changeTimes.size())
                 + " content changes in last " + juce::String ((int) (kStormSpanMs / 1000)) + " s) for "
                 + watchedFile.getFileName());
        }
    }
    return true;
}

// Returns false when the folder is not there; a pending change then waits for it.
bool ChangeWatcher::tickDirectory()
{
    // The stored signature is kept, so a folder that comes back with the same names records no
    // change.
    if (watchedDir.getFullPathName().isEmpty() || ! watchedDir.isDirectory())
        return false;

    const auto s = computeDirectorySignature (watchedDir, pattern);

    if (s.isNotEmpty() && s != dirSignature)
    {
        log ("Directory changed: " + watchedDir.getFileName() + "  " + shortSigOrNone (dirSignature) + " -> "
             + shortSig (s));
        dirSignature = s;
        pendingChangeMs = nowMs();
        changePending = true;
    }
    else if (s.isEmpty() && dirSignature.isNotEmpty())
    {
        log ("Directory signature cleared for " + watchedDir.getFullPathName());
        dirSignature = {};
        pendingChangeMs = nowMs();
        changePending = true;
    }
    return true;
}

void ChangeWatcher::settleChange (bool fileMode)
{
    if (! changePending)
        return;

    // In storm mode, a 1000 ms debounce becomes 8000 ms, while a 10000 ms debounce stays at 10000
    // ms. A negative window is clamped to 0 and settles on the next tick.
    const int window = (stormMode && debounceMs < kStormWindowMs) ? kStormWindowMs : debounceMs;
    if (nowMs() - pendingChangeMs < (juce::uint32) juce::jmax (window, 0))
        return;

    pendingChangeMs = 0;
    changePending = false;

    const auto cur = fileMode ? currentSignature : dirSignature;
    // If the content went A to B and back to A within the window, cur equals the last fired A and
    // nothing fires.
    if (cur != lastFiredSignature)
    {
        lastFiredSignature = cur;
        log ("Debounce elapsed (window=" + juce::String (window) + " ms), firing onChange()");
        if (onChange)
            onChange();
    }
    else
    {
        log (juce::String::fromUTF8 ("Debounce elapsed but content settled back to last-fired state \xe2\x80\x94 "
                                     "transient flip suppressed for ")
             + (fileMode ? watchedFile.getFileName() : watchedDir.getFileName()));
    }
}

void ChangeWatcher::settleDisappearance()
{
    if (! disappearPending)
        return;

    // A negative disappearDebounceMs means the change debounce is used.
    const int window = disappearDebounceMs >= 0 ? disappearDebounceMs : debounceMs;
    if (nowMs() - pendingDisappearMs < (juce::uint32) juce::jmax (window, 0))
        return;

    pendingDisappearMs = 0;
    disappearPending = false;
    filePresent = false;
    // Both signatures are cleared, and tickFile has reset the baseline. When the file returns, its
    // first hash therefore differs from the empty last-fired value, and onChange fires once its
    // window has passed.
    currentSignature = {};
    lastFiredSignature = {};
    log ("Disappear debounce elapsed (window=" + juce::String (window) + " ms), firing onDisappear() for "
         + watchedFile.getFileName());
    if (onDisappear)
        onDisappear();
}
