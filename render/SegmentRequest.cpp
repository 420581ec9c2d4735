#include "render/APICommunication.h"
#include "render/Chunk.h"
#include "render/SegmentRequest.h"
#include "platform/NumberText.h"
#include "platform/OutsideInput.h"
#include <atomic>
#include <cmath>
#include <thread>
#include <sys/stat.h>

namespace sorvel
{
namespace
{
std::atomic<int> timeoutOverride { 0 };

// A segment reply is a path and a time shift; nothing real comes near this.
constexpr size_t kSegmentReplyCapBytes = 1024 * 1024;

int segmentRequestTimeoutMs()
{
    const int t = timeoutOverride.load (std::memory_order_relaxed);
    return t > 0 ? t : kSegmentRequestTimeoutMs;
}

bool isNumber (const juce::var& v)
{
    return v.isInt() || v.isInt64() || v.isDouble();
}

// Reports progress to the caller's cancel test on the requesting thread. JUCE's curl transport
// calls this only when it pulls more of the body, which for a body that fits its buffer happens
// at the start and once more when the whole body is taken; `uploadDone` tells the watcher below
// when the body has been handed over.
struct UploadListener final : public juce::WebInputStream::Listener
{
    explicit UploadListener (const std::function<bool()>& cancel) : shouldCancel (cancel) {}

    bool postDataSendProgress (juce::WebInputStream&, int bytesSent, int totalBytes) override
    {
        if (bytesSent >= totalBytes)
            uploadDone = true;
        return ! (shouldCancel && shouldCancel());
    }

    const std::function<bool()>& shouldCancel;
    std::atomic<bool> uploadDone { false };
};

// While the body is still being sent (a server that does not read, a connect or a wait for
// "100 Continue" in progress) and while the reply is awaited, the transport calls the listener
// no more, so a cancel would go unseen until the 120 s timeout, longer than the render thread's
// stop limit. This watcher looks for it for the whole request and abandons the stream.
class CancelWatch
{
public:
    CancelWatch (juce::WebInputStream& s, const std::function<bool()>& cancel)
        : stream (s), shouldCancel (cancel)
    {
        if (shouldCancel)
            thread = std::thread ([this] { run(); });
    }

    ~CancelWatch()
    {
        done.signal();
        if (thread.joinable())
            thread.join();
    }

    bool cancelledUpload() const { return cancelled.load(); }

private:
    void run()
    {
        while (! done.wait (kSegmentCancelPollMs))
        {
            if (shouldCancel())
            {
                cancelled = true;
                stream.cancel();
                return;
            }
        }
    }

    juce::WebInputStream& stream;
    const std::function<bool()>& shouldCancel;
    juce::WaitableEvent done;
    std::atomic<bool> cancelled { false };
    std::thread thread;
};

juce::String fixed (double value, int decimals)
{
    return sorvel::platform::fixedPoint (value, decimals);
}
} // namespace

void setSegmentRequestTimeoutForTesting (int timeoutMs)
{
    timeoutOverride.store (timeoutMs > 0 ? timeoutMs : 0, std::memory_order_relaxed);
}

bool isAcceptableRenderedFilePath (const juce::String& path)
{
    if (! path.startsWithChar ('/') || path.containsChar (0))
        return false;

    struct stat st {};
    return ::stat (path.toRawUTF8(), &st) == 0 && S_ISREG (st.st_mode);
}
} // namespace sorvel

SegmentRenderResult APICommunication::renderSegment (const Chunk& chunk, std::function<bool()> shouldCancel) const
{
    using namespace sorvel;
    SegmentRenderResult result;

    const auto body = sorvel::platform::jsonText (chunk.json);
    juce::Logger::writeToLog ("[RenderSegment] Sending request: start=" + fixed (chunk.offset, 2)
                              + "s end=" + fixed (chunk.end, 2)
                              + "s bodyLen=" + juce::String (body.length()));

    const auto urlText = renderServerBaseUrlText() + "/render/segment?client=" + clientName + renderQualityQuery();
    const auto utf8 = body.toUTF8();
    const auto url = juce::URL (urlText).withPOSTData (juce::MemoryBlock (utf8.getAddress(), utf8.sizeInBytes() - 1));

    // The same steps as juce::URL::createInputStream with parameters kept in the address, the
    // connection timeout, 3 redirects, the JSON content type, a progress callback and the
    // status code; the stream is held here so that a cancel during the upload can abandon it.
    juce::WebInputStream stream (url, false);
    stream.withExtraHeaders ("Content-Type: application/json")
          .withConnectionTimeout (segmentRequestTimeoutMs())
          .withNumRedirectsToFollow (3);

    UploadListener listener (shouldCancel);
    CancelWatch watch (stream, shouldCancel);
    const bool connected = stream.connect (&listener);

    if (! connected || stream.isError())
    {
        juce::Logger::writeToLog ("[RenderSegment] Failed to connect");
        return result;
    }

    const int status = stream.getStatusCode();
    if (status < 200 || status > 299)
    {
        juce::Logger::writeToLog ("[RenderSegment] HTTP status=" + juce::String (status));
        result.httpStatus = status;
        return result;
    }

    result.httpStatus = status;
    juce::MemoryBlock replyBytes;
    if (! readAtMost (stream, kSegmentReplyCapBytes, replyBytes))
    {
        juce::Logger::writeToLog ("[RenderSegment] Unexpected response: larger than "
                                  + juce::String ((juce::int64) kSegmentReplyCapBytes) + " bytes");
        return result;
    }

    const auto decoded = textFromBytes (replyBytes, InvalidUtf8::refuse);
    if (! decoded)
    {
        juce::Logger::writeToLog ("[RenderSegment] Unexpected response: not valid UTF-8");
        return result;
    }

    const auto& replyText = *decoded;
    juce::var reply;
    // Malformed or too deep JSON leaves reply void and takes the unexpected-response path.
    parseBoundedJson (replyText, reply, { kSegmentReplyCapBytes, 256 });
    const auto uri = reply.getDynamicObject() != nullptr ? reply["uri"].toString() : juce::String();

    // The path is read later and deleted when caches are cleared: only a file the server
    // really wrote is taken.
    if (uri.isNotEmpty() && isAcceptableRenderedFilePath (uri))
    {
        result.audioFile = juce::File (uri);

        const auto segment = reply["segment"];
        juce::var pstValue;
        if (segment.getDynamicObject() != nullptr && segment.hasProperty ("pst") && isNumber (segment["pst"]))
            pstValue = segment["pst"];
        else if (isNumber (reply["pst"]))
            pstValue = reply["pst"];

        // A pst that is no finite number is no usable time shift.
        if (! pstValue.isVoid() && std::isfinite ((double) pstValue))
        {
            result.hasPst = true;
            result.pst = juce::jlimit (-kMaxChunkSeconds, kMaxChunkSeconds, (double) pstValue);
        }

        const double effectivePst = result.hasPst ? result.pst : chunk.pst;
        juce::Logger::writeToLog ("[RenderSegment] pst: offset=" + fixed (chunk.offset, 4)
                                  + "s requestPst=" + fixed (chunk.pst, 4)
                                  + "s jsonPst=" + (result.hasPst ? fixed (result.pst, 4) + "s" : juce::String ("(absent)"))
                                  + " effectivePst=" + fixed (effectivePst, 4)
                                  + "s timelineStart=" + fixed (effectivePst + chunk.offset, 4) + "s");
        return result;
    }

    juce::Logger::writeToLog ("[RenderSegment] Unexpected response: " + replyText.substring (0, 200));
    result.audioFile = juce::File();
    return result;
}
