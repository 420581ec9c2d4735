// Clearing rendered audio from the editor in its three scopes, with the editor in the real web
// view and real renders from the stand-in render server: what each scope deletes, the bytes it
// reports, which instances render again, and a window closed while everything is cleared.
#include "editor/CacheFolders.h"
#include "plugin/DetachedWorkers.h"
#include "plugin/LogSlot.h"
#include "tests/editor/EditorRig.h"
#include "tests/support/StandInServer.h"
#include "tests/support/PublishedSlots.h"

#include <memory>
#include <map>

using namespace sorvel::test;
using P = SorvelAudioProcessor;
using Access = SorvelProcessorTestAccess;

namespace
{
const juce::String kVoice = "sv-soprano-aria";   // in the stand-in's own voice list

// Phrases of two notes, separated by a rest the stand-in cuts chunks at. The pitches make each
// track's chunks (and so the server's file names) its own.
juce::String trackJson (const juce::String& id, int phrases, int firstPitch)
{
    juce::StringArray notes;
    for (int p = 0; p < phrases; ++p)
        for (int n = 0; n < 2; ++n)
        {
            const int start = p * 3 + n;
            notes.add ("{\"start_time\": " + juce::String (start) + ", \"end_time\": " + juce::String (start + 1)
                       + ", \"pitch\": " + juce::String (firstPitch + n + p) + ", \"lyric\": \"la\", \"velocity\": 80}");
        }
    return "{\"track_id\": \"" + id + "\", \"notes\": [" + notes.joinIntoString (", ") + "], \"events\": []}";
}

const juce::String kScoreGuid = "5C1E2B7A-0F31-4F8B-9A77-2D0C3E4B5A61";

juce::File sibeliusScoreFolder() { return juce::File ("~/Scores/PlaybackData/" + kScoreGuid); }

juce::File interchangeFolderOf (P::HostKind kind)
{
    return kind == P::hostSibelius ? sibeliusScoreFolder() : doricoFolder();
}

// Both hosts' scores, each with a Soprano (three chunks) and an Alto (two), and Sibelius's
// export configuration pointing at its score.
void writeScores()
{
    const struct { P::HostKind kind; const char* prefix; int pitch; } scores[] = {
        { P::hostDorico, "dorico:", 60 }, { P::hostSibelius, "sibelius:", 80 } };
    for (const auto& s : scores)
    {
        const auto folder = interchangeFolderOf (s.kind);
        folder.createDirectory();
        folder.getChildFile ("Soprano.json").replaceWithText (trackJson (juce::String (s.prefix) + "1", 3, s.pitch));
        folder.getChildFile ("Alto.json").replaceWithText (trackJson (juce::String (s.prefix) + "2", 2, s.pitch - 10));
    }
    const auto sidecar = SorvelDataTransfer::getSibeliusSidecarFile();
    sidecar.getParentDirectory().createDirectory();
    sidecar.replaceWithText ("{\"activeScore\": {\"dataPath\": \"" + sibeliusScoreFolder().getFullPathName() + "\"}}");
}

// Every file under a folder with its size when listed.
using Files = std::map<juce::String, juce::int64>;

Files filesUnder (const juce::File& folder)
{
    Files files;
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, true, "*"))
        files[f.getFullPathName()] = f.getSize();
    return files;
}

juce::int64 bytesOf (const Files& files)
{
    juce::int64 total = 0;
    for (const auto& f : files)
        total += f.second;
    return total;
}

Files minus (const Files& a, const Files& b)
{
    Files rest;
    for (const auto& f : a)
        if (b.count (f.first) == 0)
            rest.insert (f);
    return rest;
}

int existing (const Files& files)
{
    int n = 0;
    for (const auto& f : files)
        n += juce::File (f.first).existsAsFile() ? 1 : 0;
    return n;
}

// Until everything posted to the message thread before this call has run.
bool drainMessageThread()
{
    auto done = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([done] { *done = true; });
    return runMessageLoopUntil ([done] { return done->load(); }, 10000);
}

// The editor's processor must never ask the default port, not even before the server runs.
struct ClosedPortFirst
{
    PortGuard closed { closedPort() };
};

// An editor (its page loaded) beside more instances of the same process, all rendering from
// one stand-in server that writes its waveforms into the rig's home.
class CacheRig : private ClosedPortFirst, public EditorRig
{
public:
    explicit CacheRig (P::HostKind kind) : EditorRig (kind)
    {
        writeScores();
        captureLog();
        server = std::make_unique<StandInServer> (
            juce::StringArray { "--output", sorvel::getWaveformsCacheFolder().getFullPathName() });
        if (! server->start())
            return;
        sorvel::setRenderServerPortForTesting (server->port());
        openEditor();
        ready = runMessageLoopUntil ([] { return LocalServerCoordinator::get().getSnapshot().state == (int) ServerState::Up; }, 15000)
             && waitForPage() && waitFor ("VoicesUpdated")
             && runMessageLoopUntil ([this] {
                    const auto m = last ("VoicesUpdated");
                    return m && (*m)["voices"].size() > 0;
                }, 15000);
    }

    ~CacheRig()
    {
        closeEditor();
        others.clear();
    }

    // Another instance of the process, rendering a track of its host's score.
    P& renderingInstance (P::HostKind kind, const juce::String& track)
    {
        others.push_back (P::createForTesting (kind));
        captureLog();   // a new processor takes the log for its own file
        auto& p = *others.back();
        p.setSelectedTrackAndVoice (track, kVoice);
        p.requestRender();
        return p;
    }

    // The editor's own instance renders a track as the page chooses it.
    void renderThroughThePage (const juce::String& track)
    {
        send ("{\"type\":\"SelectTrack\",\"name\":\"" + track + "\"}");
        send ("{\"type\":\"SelectVoice\",\"id\":\"" + kVoice + "\"}");
    }

    juce::var standIn() const
    {
        return juce::JSON::parse (juce::String (httpRequest (server->port(), "GET", "/standin/render").body));
    }
    int converts() const { return (int) standIn()["convert_count"]; }
    int segments() const { return (int) standIn()["segment_count"]; }

    // Conversions answer only after a pause: the audio asked for again after a clear cannot
    // reach the disk while the clear's own measurement runs.
    bool holdNewRenders (bool hold)
    {
        return httpRequest (server->port(), "POST", hold ? "/standin/render?convert_fault=slow&slow_ms=4000" : "/standin/render?reset=1")
                   .status == 200;
    }

    Files waveformFiles() const { return filesUnder (sorvel::getWaveformsCacheFolder()); }

    // The types of the cache messages posted since an index, in order.
    juce::String cacheRepliesSince (size_t from) const
    {
        juce::StringArray types;
        for (const auto& t : typesSince (from))
            if (t.startsWith ("Cache"))
                types.add (t);
        return types.joinIntoString (" ");
    }

    int renderRequests (const juce::String& track) const
    {
        return log->count ("[Render] requestRender track=" + track + " voice=" + kVoice);
    }

    bool ready = false;
    std::unique_ptr<StandInServer> server;
    std::vector<std::unique_ptr<P>> others;

private:
    void captureLog()
    {
        if (log == nullptr || ! slotLogger)
        {
            log.reset();
            log = std::make_unique<CapturingLogger> (CapturingLogger::Slot { &sorvel::LogSlot::install, &sorvel::LogSlot::clearIf });
            slotLogger = true;
            return;
        }
        sorvel::LogSlot::install (log.get());
    }

    bool slotLogger = false;
};
} // namespace

//==============================================================================
TEST (CacheScopes, InstanceDropsOnlyItsOwnAudioAndRepliesWithItsBytes)
{
    CacheRig rig (P::hostDorico);
    ASSERT_TRUE (rig.ready);
    auto& editorInstance = *rig.processor;

    rig.renderThroughThePage ("Soprano");
    ASSERT_TRUE (renderedAll (editorInstance, 3));
    const auto own = rig.waveformFiles();
    ASSERT_EQ (3u, own.size());

    auto& other = rig.renderingInstance (P::hostDorico, "Alto");
    ASSERT_TRUE (renderedAll (other, 2));
    const auto others = minus (rig.waveformFiles(), own);
    ASSERT_EQ (2u, others.size());

    // A take kept beside the score is not this instance's render.
    const auto take = doricoFolder().getChildFile ("takes/take.wav");
    take.getParentDirectory().createDirectory();
    ASSERT_TRUE (take.replaceWithText (juce::String::repeatedString ("t", 100)));

    const auto ownBytes = bytesOf (own);
    const auto otherBytes = bytesOf (others);
    const int segmentsBefore = rig.segments();
    const int otherRequests = rig.renderRequests ("Alto");
    ASSERT_TRUE (rig.holdNewRenders (true));

    // As the user clears it: the page's button.
    const auto from = rig.posted.size();
    const int statsBefore = rig.count ("CacheStats");
    ASSERT_TRUE (rig.evaluate ("(document.querySelector('[data-scope=\"instance\"]').click(), true)"));
    ASSERT_TRUE (rig.waitFor ("CacheStats", statsBefore + 1));
    ASSERT_TRUE (drainMessageThread());

    EXPECT_EQ (juce::String ("CacheCleared CacheStats"), rig.cacheRepliesSince (from));
    const auto cleared = *rig.last ("CacheCleared");
    EXPECT_EQ (juce::String ("type freedBytes"), keysOf (cleared).joinIntoString (" "));
    EXPECT_EQ (ownBytes, (juce::int64) cleared["freedBytes"]);
    EXPECT_EQ (1, rig.log->count ("[Cache] track=Soprano score=dorico dropped 3 cached segment(s), "
                                  + juce::String (ownBytes / 1024) + " KB"));

    EXPECT_EQ (0, existing (own));
    EXPECT_EQ (2, existing (others));
    EXPECT_TRUE (take.existsAsFile());
    const auto stats = *rig.last ("CacheStats");
    EXPECT_EQ (100 + otherBytes, (juce::int64) stats["bytes"]);
    EXPECT_EQ (100, (juce::int64) stats["doricoWavBytes"]);
    EXPECT_EQ (otherBytes, (juce::int64) stats["waveformsBytes"]);

    // The page shows the outcome; only this instance renders again.
    EXPECT_TRUE (runMessageLoopUntil ([&] {
        const auto kind = rig.evaluate ("document.getElementById('cacheResult').dataset.kind", 2000);
        return kind && kind->toString() == "ok";
    }, 10000));
    ASSERT_TRUE (rig.holdNewRenders (false));
    EXPECT_TRUE (runMessageLoopUntil ([&] { return rig.segments() >= segmentsBefore + 3; }, 30000)) << rig.segments();
    EXPECT_TRUE (renderedAll (editorInstance, 3));
    EXPECT_EQ (3, existing (own));
    EXPECT_EQ (otherRequests, rig.renderRequests ("Alto"));
    EXPECT_EQ (std::make_pair (2, 2), publishedSlots (other));
}

// Before the editor's instance has rendered, its score key is the host's: the score's GUID on
// Sibelius, "dorico" elsewhere. Every instance of that score drops its audio, no other does.
TEST (CacheScopes, SessionBeforeAnyRenderTakesTheHostsScoreKey)
{
    const struct
    {
        P::HostKind editorHost, otherHost;
        juce::String key;
    } cases[] = {
        { P::hostDorico, P::hostSibelius, "dorico" },
        { P::hostSibelius, P::hostDorico, kScoreGuid },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.key);
        CacheRig rig (c.editorHost);
        ASSERT_TRUE (rig.ready);

        auto& sameScore = rig.renderingInstance (c.editorHost, "Alto");
        ASSERT_TRUE (renderedAll (sameScore, 2));
        const auto sameFiles = rig.waveformFiles();
        auto& otherScore = rig.renderingInstance (c.otherHost, "Soprano");
        ASSERT_TRUE (renderedAll (otherScore, 3));
        const auto otherFiles = minus (rig.waveformFiles(), sameFiles);
        ASSERT_EQ (3u, otherFiles.size());

        const int sameRequests = rig.renderRequests ("Alto");
        const int otherRequests = rig.renderRequests ("Soprano");
        ASSERT_TRUE (rig.holdNewRenders (true));
        const auto from = rig.posted.size();
        rig.send (R"({"type":"ClearCache","scope":"Session"})");

        EXPECT_EQ (juce::String ("CacheCleared CacheStats"), rig.typesSince (from).joinIntoString (" "));
        EXPECT_EQ (bytesOf (sameFiles), (juce::int64) (*rig.last ("CacheCleared"))["freedBytes"]);
        EXPECT_EQ (1, rig.log->countContaining ("[Coordinator] cache cleared (scope=session, score=" + c.key + ")"));
        EXPECT_EQ (0, existing (sameFiles));
        EXPECT_EQ (3, existing (otherFiles));
        EXPECT_EQ (bytesOf (otherFiles), (juce::int64) (*rig.last ("CacheStats"))["waveformsBytes"]);

        EXPECT_EQ (sameRequests + 1, rig.renderRequests ("Alto"));
        EXPECT_EQ (otherRequests, rig.renderRequests ("Soprano"));
        EXPECT_EQ (std::make_pair (3, 3), publishedSlots (otherScore));
        ASSERT_TRUE (rig.holdNewRenders (false));
        EXPECT_TRUE (renderedAll (sameScore, 2));
        EXPECT_EQ (2, existing (sameFiles));
    }
}

TEST (CacheScopes, AllDeletesEveryRenderAndEveryInstanceRendersAgain)
{
    CacheRig rig (P::hostDorico);
    ASSERT_TRUE (rig.ready);
    auto& editorInstance = *rig.processor;
    rig.renderThroughThePage ("Soprano");
    ASSERT_TRUE (renderedAll (editorInstance, 3));
    auto& other = rig.renderingInstance (P::hostDorico, "Alto");
    ASSERT_TRUE (renderedAll (other, 2));

    const auto rendered = rig.waveformFiles();
    ASSERT_EQ (5u, rendered.size());
    const auto score = doricoFolder();
    ASSERT_TRUE (score.getChildFile ("old/Take.WAV").create());
    ASSERT_TRUE (score.getChildFile ("old/Take.WAV").replaceWithText (juce::String::repeatedString ("w", 100)));
    ASSERT_TRUE (score.getChildFile ("b.sorvel").replaceWithText ("yy"));

    const int convertsBefore = rig.converts();
    const int segmentsBefore = rig.segments();
    ASSERT_TRUE (rig.holdNewRenders (true));

    // The second request arrives while the first runs and is dropped without a reply.
    const auto from = rig.posted.size();
    rig.send (R"({"type":"ClearCache","scope":"all"})");
    rig.send (R"({"type":"ClearCache","scope":"all"})");
    ASSERT_TRUE (rig.waitFor ("CacheCleared", rig.count ("CacheCleared") + 1, 20000));
    ASSERT_TRUE (drainMessageThread());
    EXPECT_EQ (juce::String ("CacheCleared CacheStats"), rig.cacheRepliesSince (from));
    EXPECT_EQ (bytesOf (rendered) + 102, (juce::int64) (*rig.last ("CacheCleared"))["freedBytes"]);
    EXPECT_EQ (0, (juce::int64) (*rig.last ("CacheStats"))["bytes"]);

    EXPECT_EQ (0, existing (rendered));
    EXPECT_FALSE (score.getChildFile ("old/Take.WAV").exists());
    EXPECT_FALSE (score.getChildFile ("b.sorvel").exists());
    EXPECT_TRUE (score.getChildFile ("Soprano.json").existsAsFile());
    EXPECT_TRUE (score.getChildFile ("Alto.json").existsAsFile());

    // Both instances dropped their audio and asked for it again.
    EXPECT_EQ (0, publishedSlots (editorInstance).second);
    EXPECT_EQ (0, publishedSlots (other).second);
    EXPECT_EQ (2, rig.renderRequests ("Soprano"));
    EXPECT_EQ (2, rig.renderRequests ("Alto"));
    ASSERT_TRUE (rig.holdNewRenders (false));
    EXPECT_TRUE (runMessageLoopUntil ([&] { return rig.converts() >= convertsBefore + 2; }, 30000)) << rig.converts();
    EXPECT_TRUE (runMessageLoopUntil ([&] { return rig.segments() >= segmentsBefore + 5; }, 30000)) << rig.segments();
    EXPECT_TRUE (renderedAll (editorInstance, 3));
    EXPECT_TRUE (renderedAll (other, 2));
    EXPECT_EQ (5, existing (rendered));

    // A clear that ran frees the editor for the next one.
    const auto again = rig.posted.size();
    rig.send (R"({"type":"ClearCache","scope":"all"})");
    EXPECT_TRUE (rig.waitFor ("CacheCleared", rig.count ("CacheCleared") + 1, 20000));
    EXPECT_TRUE (drainMessageThread());
    EXPECT_EQ (juce::String ("CacheCleared CacheStats"), rig.cacheRepliesSince (again));
}

TEST (CacheScopes, ClosingTheEditorWhileAllIsClearedTellsNobodyButTheFilesGo)
{
    CacheRig rig (P::hostDorico);
    ASSERT_TRUE (rig.ready);
    auto& editorInstance = *rig.processor;
    rig.renderThroughThePage ("Soprano");
    ASSERT_TRUE (renderedAll (editorInstance, 3));
    auto& other = rig.renderingInstance (P::hostDorico, "Alto");
    ASSERT_TRUE (renderedAll (other, 2));
    const auto rendered = rig.waveformFiles();
    ASSERT_EQ (5u, rendered.size());

    const int convertsBefore = rig.converts();
    const auto from = rig.posted.size();
    rig.send (R"({"type":"ClearCache","scope":"all"})");
    rig.closeEditor();
    sorvel::DetachedWorkers::awaitAll();
    ASSERT_TRUE (drainMessageThread());   // the worker's hand-off has been delivered

    EXPECT_EQ (juce::String(), rig.typesSince (from).joinIntoString (" "));
    EXPECT_EQ (0, existing (rendered));
    EXPECT_EQ (0, rig.log->countContaining ("[Coordinator] cache cleared"));
    EXPECT_EQ (1, rig.renderRequests ("Soprano"));
    EXPECT_EQ (1, rig.renderRequests ("Alto"));
    EXPECT_EQ (convertsBefore, rig.converts());
    EXPECT_EQ (std::make_pair (3, 3), publishedSlots (editorInstance));
    EXPECT_EQ (std::make_pair (2, 2), publishedSlots (other));

    // The next window starts free to clear.
    rig.openEditor();
    ASSERT_TRUE (rig.waitForPage());
    const auto next = rig.posted.size();
    rig.send (R"({"type":"ClearCache","scope":"all"})");
    EXPECT_TRUE (rig.waitFor ("CacheCleared", rig.count ("CacheCleared") + 1, 20000));
    EXPECT_TRUE (drainMessageThread());
    EXPECT_EQ (juce::String ("CacheCleared CacheStats"), rig.cacheRepliesSince (next));
}
