#pragma once
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
#include <functional>

// Polls one file (through an owner-supplied content signature) or one folder (through the
// names of its matching files) on the message thread, and reports a change once it has
// settled. File mode also reports a file that stays missing and lengthens its settling time
// while the file keeps changing.
class ChangeWatcher : private juce::Timer
{
public:
    ChangeWatcher();
    ~ChangeWatcher() override;

    void start (int intervalMs);
    void setFileToWatch (const juce::File& file);
    void clearFile();
    // The file being watched; an empty File in folder mode or when cleared.
    juce::File getWatchedFile() const { return watchedFile; }
    void setDirectoryToWatch (const juce::File& dir, const juce::String& wildcard);

    static juce::String computeDirectorySignature (const juce::File& dir, const juce::String& wildcard);

    // Test seam: replaces juce::Time::getMillisecondCounter, runs one poll tick on demand and
    // reports the poll period (0 when the timer is not running).
    void setClockForTesting (std::function<juce::uint32()> clock) { testClock = std::move (clock); }
    void tickForTesting() { timerCallback(); }
    int pollIntervalForTesting() const { return getTimerInterval(); }

private:
    void timerCallback() override;
    juce::uint32 nowMs() const;
    bool tickFile();
    bool tickDirectory();
    void settleChange (bool fileMode);
    void settleDisappearance();

    juce::File watchedFile;
    juce::File watchedDir;
    juce::String pattern { "*" };
    juce::String currentSignature;
    juce::String dirSignature;
    juce::String lastFiredSignature;

public:
    std::function<juce::String (const juce::File&)> contentHasher;

private:
    juce::int64 lastLoggedMtime = 0;
    // A counter reading of 0 is a valid time, so "pending" is its own flag.
    juce::uint32 pendingChangeMs = 0;
    bool changePending = false;
    juce::uint32 pendingDisappearMs = 0;
    bool disappearPending = false;
    bool filePresent = false;
    bool unavailableLogged = false;
    bool started = false;
    juce::int64 baselineMtime = 0;
    juce::int64 baselineSize = -1;
    juce::uint32 lastHashMs = 0;

public:
    int disappearDebounceMs = -1;
    bool stormTracking = false;
    // The owner's signature reads more than the watched file (another file's existence, say):
    // compute it on every poll, not only when the file's time or size changed.
    bool hashEveryPoll = false;

private:
    bool stormMode = false;
    juce::Array<juce::uint32> changeTimes;

public:
    std::function<void()> onChange;
    std::function<void()> onDisappear;
    int debounceMs = 1000;

private:
    std::function<juce::uint32()> testClock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChangeWatcher)
};
