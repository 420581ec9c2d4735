#pragma once
#include "editor/WebViewBridge.h"
#include "interchange/ChangeWatcher.h"
#include "plugin/PluginProcessor.h"
#include "render/LocalServerCoordinator.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// The plug-in window: a web view covering it, and the native side that keeps the page in step
// with its processor. Everything here runs on the message thread except the detached workers
// (voice list, clearing all caches, log export), which never touch the editor or the processor
// from their own threads.
class SorvelAudioProcessorEditor : public juce::AudioProcessorEditor,
                                   public juce::Timer,
                                   public juce::ChangeListener
{
public:
    class FastSyncTimer : public juce::Timer
    {
    public:
        ~FastSyncTimer() override = default;
        void timerCallback() override
        {
            if (callback)
                callback();
        }

        std::function<void()> callback;
    };

    // One display as the display check sees it.
    struct DisplayInfo
    {
        juce::Rectangle<int> totalArea, userArea;
        double scale = 1.0;
    };

    explicit SorvelAudioProcessorEditor (SorvelAudioProcessor&);
    ~SorvelAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    void refreshJsonCombo();
    void syncStateToProcessor();
    void fetchVoicesAsync();
    void onRenderClicked();
    void updateServerStatusUI (const ServerStateSnapshot& snapshot);

    // Page messages (EditorProtocol.cpp)
    void handlePageMessage (const juce::var& message);
    void handlePageLoaded (const juce::String& url);
    void postNative (const juce::var& message);
    juce::var makeInitState (bool forRequestInit);

    // Cache statistics and clearing (EditorCache.cpp)
    void sendCacheStats();
    void clearCacheAsyncHeadless (CacheScope scope);

    // Log export (EditorLogExport.cpp)
    void exportLogsAsyncHeadless();

    // The page inside the bundle: Resources/dist/index.html beside the binary's folder.
    static juce::File locatePage (const juce::File& executable);

    // Tests replace the displays the check walks; empty restores JUCE's list.
    static void setDisplaysForTesting (std::function<std::vector<DisplayInfo>()> displays);

    // Tests load a page of their choice instead of the bundle's; an empty file restores it.
    static void setPageForTesting (const juce::File& page);

    // Tests see every message posted to the page, in order, beside the page itself.
    static void setPostObserverForTesting (std::function<void (const juce::var&)> observer);

    WebViewBridge& getWebViewForTesting() noexcept { return webView; }

private:
    void post (const juce::var& message);
    void checkDisplay();
    void onListChanged();
    void onFolderChanged();
    void onSidecarChanged();
    void restartTimer();
    // refreshJsonCombo without telling the page: the folder rescanned into the track list.
    void rescanTrackList();
    juce::String trackListText() const;
    juce::var trackEntries() const;

    SorvelAudioProcessor& processorRef;
    WebViewBridge webView;
    juce::ComboBox trackCombo, voiceCombo;
    std::atomic<bool> renderActive { false };
    std::atomic<bool> cacheClearInProgress { false };
    std::atomic<bool> logsExportInProgress { false };
    juce::int64 lastSnapshotSequence = -1;
    bool lastServerUp = false;
    juce::String lastScoreLanguage;
    int lastReverbMix = -1;
    juce::Rectangle<int> lastDisplayArea;
    FastSyncTimer fastSyncTimer;
    std::unique_ptr<ChangeWatcher> folderWatcher;
    std::unique_ptr<ChangeWatcher> sidecarWatcher;

    JUCE_DECLARE_WEAK_REFERENCEABLE (SorvelAudioProcessorEditor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SorvelAudioProcessorEditor)
};

namespace sorvel
{
// "ServerStatus": the server block of one snapshot and rendering flag.
void postServerStatus (WebViewBridge& bridge, const ServerStateSnapshot& snapshot, bool rendering);

// The server block, keys in their order; empty texts of the optional keys are left out.
juce::var serverBlock (const ServerStateSnapshot& snapshot, bool rendering);

// One voice entry for the page.
juce::var voiceEntry (const VoiceInfo& voice);

// The track list text up to its last ".json" (all of it when there is none).
juce::String withoutJsonSuffix (const juce::String& text);

// "Dorico", "Sibelius" or "Unknown".
juce::String hostNameOf (int hostKind);
} // namespace sorvel
