#pragma once
#include <juce_gui_extra/juce_gui_extra.h>
#include <functional>
#include <utility>

// The editor's web view: shows the editor page and carries JSON messages both ways. The page
// sends a message by navigating to "juce://msg?payload=" plus its percent-encoded JSON; the
// bridge cancels that navigation and hands the parsed message to onMessage. postJSON
// dispatches a `native` CustomEvent on the page's window. Message thread only.
class WebViewBridge : public juce::WebBrowserComponent
{
public:
    using MessageHandler = std::function<void (const juce::var&)>;
    using PageLoadedHandler = std::function<void (const juce::String&)>;

    MessageHandler onMessage;
    PageLoadedHandler onPageLoaded;

    explicit WebViewBridge (MessageHandler messageHandler);
    ~WebViewBridge() override;

    // Sends one message to the page as the `detail` of a `native` event on window.
    void postJSON (const juce::var& message);

    // Navigates the web view. The URL given here is the page whose messages are delivered:
    // once a load of it has finished, and until the web view goes anywhere else.
    void goToURL (const juce::String& url,
                  const juce::StringArray* headers = nullptr,
                  const juce::MemoryBlock* postData = nullptr);

    // Lets go of the window the web view embeds (Linux), so that no further event of it is
    // handled or queued; true when there was one. The view shows nothing afterwards.
    bool detachEmbeddedWindow();

    bool pageAboutToLoad (const juce::String& url) override;
    void pageFinishedLoading (const juce::String& url) override;

private:
    bool isOwnersPage (const juce::String& url) const;
    void noteUntrustedMessage();
    void evaluateWithoutResult (const juce::String& script);

    juce::String ownersPage;
    bool pageTrusted = false;
    bool untrustedLogged = false;
    juce::String loadingURL;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebViewBridge)
};
