#include "editor/WebViewBridge.h"
#include "editor/PageMessage.h"
#include "platform/NumberText.h"

#if JUCE_LINUX || JUCE_BSD
 #include <algorithm>
 #include <dlfcn.h>
 #include <link.h>
 #include <string>
 #include <vector>
#endif

namespace
{
// Sets up the page side of the transport in every loaded document: a queue that sends at most
// one "juce" navigation per 5 ms, console and error forwarding as "Log" messages, and a page
// that never scrolls.
const char* const kInjectedPageScript = R"JS((function(){try{
window.__JUCE__=true;
window.__juceMQ=[];
window.__juceBusy=false;
window.__juceFlush=function(){
if(window.__juceBusy||window.__juceMQ.length===0)return;
window.__juceBusy=true;
window.location.href=window.__juceMQ.shift();
setTimeout(function(){window.__juceBusy=false;window.__juceFlush();},5);
};
window.__juceSend=function(url){window.__juceMQ.push(url);window.__juceFlush();};
window.__juceSendPriority=function(url){window.__juceMQ.unshift(url);window.__juceFlush();};
var __juceLog=function(level,args){
try{
var parts=[];
for(var i=0;i<args.length;i++){try{parts.push(String(args[i]));}catch(e){}}
var json=JSON.stringify({type:'Log',level:level,message:parts.join(' ')});
window.__juceSend('juce://msg?payload='+encodeURIComponent(json));
}catch(e){}
};
['error','warn','log'].forEach(function(level){
var replaced=console[level];
console[level]=function(){
__juceLog(level,arguments);
if(replaced)return replaced.apply(console,arguments);
};
});
window.addEventListener('error',function(e){
__juceLog('error',[(e&&e.message)?e.message:'Error',(e&&e.filename)?e.filename:'',(e&&e.lineno)?e.lineno:0]);
},true);
try{
var style=document.createElement('style');
style.textContent='html,body,#root{height:100%;margin:0;overflow:hidden!important;overscroll-behavior:none!important;}'
+'html::-webkit-scrollbar,body::-webkit-scrollbar,#root::-webkit-scrollbar{width:0;height:0;}';
document.head.appendChild(style);
[document.documentElement,document.body].forEach(function(el){
if(!el)return;
el.style.setProperty('overflow','hidden','important');
el.style.setProperty('overscroll-behavior','none','important');
});
}catch(e){}
}catch(e){}})();)JS";

bool sameQuery (const sorvel::PageUrl& a, const sorvel::PageUrl& b)
{
    return a.names == b.names && a.values == b.values;
}

// The local file a "file" URL names; none for any other URL.
juce::File localFileOf (const sorvel::PageUrl& url)
{
    if (url.scheme != "file" || ! url.path.startsWithChar ('/'))
        return {};
    return juce::File (url.path);
}

#if JUCE_LINUX || JUCE_BSD
// Loading WebKit's JavaScript engine starts its memory scavenger thread, which nothing ever
// stops. JUCE closes the engine's libraries when the last instance goes, so a host that unloads
// the bundle would have that thread wake up in unmapped code. Once loaded, the engine stays.
void keepWebEngineLoaded()
{
    // The paths stay bytes: they are only matched and handed back to the loader.
    std::vector<std::string> loaded;
    dl_iterate_phdr ([] (dl_phdr_info* info, size_t, void* context)
                     {
                         const std::string path (info->dlpi_name != nullptr ? info->dlpi_name : "");
                         const auto name = path.substr (path.find_last_of ('/') + 1);
                         auto& found = *static_cast<std::vector<std::string>*> (context);
                         if (name.rfind ("libjavascriptcoregtk-", 0) == 0 && std::find (found.begin(), found.end(), path) == found.end())
                             found.push_back (path);
                         return 0;
                     },
                     &loaded);

    for (const auto& path : loaded)
        if (auto* handle = dlopen (path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE))
            dlclose (handle); // balances this call's reference; the library stays for good
}
#endif
} // namespace

WebViewBridge::WebViewBridge (MessageHandler messageHandler)
    : juce::WebBrowserComponent (juce::WebBrowserComponent::Options {}
                                     .withResourceProvider ([] (const juce::String&) { return std::optional<Resource> {}; })
                                     .withNativeIntegrationEnabled (false)
                                     .withAppleWkWebViewOptions (juce::WebBrowserComponent::Options::AppleWkWebView {}
                                                                     .withAllowAccessToEnclosingDirectory (false))),
      onMessage (std::move (messageHandler))
{
   #if JUCE_LINUX || JUCE_BSD
    keepWebEngineLoaded();
   #endif
}

WebViewBridge::~WebViewBridge()
{
    onPageLoaded = nullptr;
    onMessage = nullptr;
}

bool WebViewBridge::detachEmbeddedWindow()
{
    bool detached = false;
   #if JUCE_LINUX || JUCE_BSD
    std::function<void (juce::Component&)> visit = [&] (juce::Component& c)
    {
        for (auto* child : c.getChildren())
        {
            if (auto* embedded = dynamic_cast<juce::XEmbedComponent*> (child))
            {
                embedded->removeClient();
                detached = true;
            }
            visit (*child);
        }
    };
    visit (*this);
   #endif
    return detached;
}

void WebViewBridge::goToURL (const juce::String& url, const juce::StringArray* headers, const juce::MemoryBlock* postData)
{
    ownersPage = url;
    juce::WebBrowserComponent::goToURL (url, headers, postData);
}

bool WebViewBridge::isOwnersPage (const juce::String& url) const
{
    const auto candidate = sorvel::readPageUrl (url), owner = sorvel::readPageUrl (ownersPage);
    const auto candidateFile = localFileOf (candidate), ownerFile = localFileOf (owner);

    if (ownersPage.isEmpty() || candidateFile == juce::File() || ownerFile == juce::File())
        return false;

    return candidateFile == ownerFile && sameQuery (candidate, owner);
}

bool WebViewBridge::pageAboutToLoad (const juce::String& url)
{
    if (! sorvel::isPageMessageUrl (url))
    {
        // A new document is on its way: until a load of the owner's page finishes, nothing it
        // sends, not even from its first inline script, counts as the page's.
        if (! isOwnersPage (url))
            pageTrusted = false;

        untrustedLogged = false;
        loadingURL = url;
        return true;
    }

    if (! onMessage)
        return false;

    if (! pageTrusted)
    {
        noteUntrustedMessage();
        return false;
    }

    const auto message = sorvel::decodePageMessage (url);

    if (! message.isVoid())
        onMessage (message);

    return false;
}

void WebViewBridge::noteUntrustedMessage()
{
    if (std::exchange (untrustedLogged, true))
        return;

    juce::Logger::writeToLog ("[WebView] Dropped messages of a page that is not the editor page: "
                              + loadingURL.substring (0, 200));
}

void WebViewBridge::pageFinishedLoading (const juce::String& url)
{
    pageTrusted = isOwnersPage (url);
    loadingURL = url;
    evaluateWithoutResult (kInjectedPageScript);

    if (onPageLoaded)
        onPageLoaded (url);
}

void WebViewBridge::postJSON (const juce::var& message)
{
    // ASCII only: JUCE's pipe to its Linux web-view helper sizes each command by its count of
    // characters, not bytes, so a script with non-ASCII text would arrive cut and be dropped.
    // The escapes also keep U+2028 and U+2029 out of the script's source text.
    const auto text = sorvel::platform::jsonText (message, juce::JSON::FormatOptions {}
                                                             .withSpacing (juce::JSON::Spacing::singleLine)
                                                             .withEncoding (juce::JSON::Encoding::ascii));

    evaluateWithoutResult ("(function(){try{window.dispatchEvent(new CustomEvent('native',{detail:"
                           + text
                           + "}));}catch(e){console.error(e);}})();");
}

void WebViewBridge::evaluateWithoutResult (const juce::String& script)
{
    // On Linux every evaluation answers, and JUCE hands each answer to the oldest waiting
    // callback: an evaluation without one would take the answer meant for the next caller that
    // asked for a result. An empty callback keeps the answers in step.
    evaluateJavascript (script, [] (juce::WebBrowserComponent::EvaluationResult) {});
}
