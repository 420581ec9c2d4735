// The saved state: its byte form, the checks on bytes the host hands back, and a restore into
// a real instance (clamps, languages, what an unreadable state leaves untouched).
#include "plugin/PluginProcessor.h"
#include "plugin/SavedState.h"
#include "render/RenderServerEndpoint.h"
#include "tests/state/SlotLog.h"
#include "tests/support/ProcessorTestAccess.h"
#include "tests/support/TempHome.h"
#include "tests/support/RenderServerPort.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using sorvel::test::PortGuard;
using sorvel::test::SlotLog;
using sorvel::test::TempHome;
using TA = SorvelProcessorTestAccess;

namespace
{
using Bytes = std::vector<juce::uint8>;

// Serialises a tree with JUCE's own writer, giving the exact byte form the reader must accept. The
// malformed cases below are built by extending or cutting this form.
Bytes bytesOf (const juce::ValueTree& tree)
{
    juce::MemoryOutputStream out;
    tree.writeToStream (out);
    const auto* d = static_cast<const juce::uint8*> (out.getData());
    return Bytes (d, d + out.getDataSize());
}

// Takes the left operand by value, so the caller's vector is untouched and cases can be written as
// head + tail.
Bytes operator+ (Bytes a, const Bytes& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

// The appended 0 ends the string. The "type without terminator" case leaves it off, and prop()
// relies on it to end the property name.
Bytes text (const char* s)
{
    Bytes b (s, s + std::strlen (s));
    b.push_back (0);
    return b;
}

// Properties are set in list order, and the byte form keeps that order. Without a second argument
// the tree has the state's own type, so only the foreign-type cases pass another.
juce::ValueTree stateWith (std::initializer_list<std::pair<const char*, juce::var>> props,
                           const char* type = sorvel::kSavedStateType)
{
    juce::ValueTree t (type);
    for (auto& [name, value] : props)
        t.setProperty (name, value, nullptr);
    return t;
}

// Turns the reader's result into yes or no, so every kind of refusal looks the same to the cases
// below.
bool readable (const Bytes& b) { return sorvel::readSavedState (b.data(), b.size()).isValid(); }

// setStateInformation takes an int size. The negative-size check further down calls it directly
// instead.
void restore (SorvelAudioProcessor& p, const Bytes& b)
{
    p.setStateInformation (b.data(), (int) b.size());
}

// Starts from an empty block, so the returned bytes are the state alone. The prefilled block in
// SavedBytesAreTheStateTreeInItsOrder keeps what it held.
Bytes save (SorvelAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    const auto* d = static_cast<const juce::uint8*> (block.getData());
    return Bytes (d, d + block.getSize());
}
} // namespace

//==============================================================================
TEST (SavedStateBytes, WellFormedTreesOfTheStateTypeAreRead)
{
    // Covers a non-ASCII string, an int64 beyond 32 bits, a double, a bool and binary data, so
    // each of these value kinds must be read back.
    const auto state = stateWith ({ { "trackName", "Alto" }, { "voiceId", juce::String::fromUTF8 ("v\xc3\xa9") },
                                    { "chorusVoiceCount", 4 }, { "big", (juce::int64) 1 << 40 }, { "d", 2.5 },
                                    { "b", true }, { "blob", juce::var (juce::MemoryBlock ("xyz", 3)) } });
    // A copy, so state itself stays childless while withChild shows that a child is accepted.
    auto withChild = state.createCopy();
    withChild.appendChild (juce::ValueTree ("Child"), nullptr);

    // Each bytesOf call builds its own vector. Both live to the end of the full expression and
    // hold equal bytes, so the pointer and the size agree.
    const auto read = sorvel::readSavedState (bytesOf (state).data(), bytesOf (state).size());
    ASSERT_TRUE (read.isValid());
    // isEquivalentTo compares type, properties and children, so a value that changed kind or
    // content on the way back fails here.
    EXPECT_TRUE (read.isEquivalentTo (state));
    EXPECT_TRUE (readable (bytesOf (withChild)));
    // Bytes after a whole tree are not part of it (a host may pad).
    EXPECT_TRUE (readable (bytesOf (state) + Bytes { 0, 0, 7, 9 }));
}

TEST (SavedStateBytes, MalformedOrForeignBytesAreRefused)
{
    // The type name with its terminator, the prefix shared by every hand-built case.
    const Bytes head = text ("SorvelState");
    struct Case
    {
        const char* what;
        Bytes bytes;
    };
    // Each pass of the loop below adds one level, giving the 100000-deep nesting that the
    // last-but-one case names. The reader must refuse it.
    Bytes deep = text ("SorvelState") + Bytes { 0, 1, 1 };
    for (int i = 0; i < 100000; ++i)
        deep.insert (deep.end(), { 'N', 0, 0, 1, 1 });
    // One property p with the given value bytes and no children.
    auto prop = [&] (const Bytes& value, const Bytes& name = text ("p")) { return head + Bytes { 1, 1 } + name + value + Bytes { 0 }; };
    // A readable control for prop(), so the refusals below come from the changed bytes and not
    // from how prop() frames them.
    ASSERT_TRUE (readable (prop (Bytes { 1, 4, 5, 'a', 'b', 0 })));
    ASSERT_TRUE (readable (prop (Bytes { 1, 5, 1, 7, 0, 0, 0 })));

    // Each case breaks one rule named in its text. The counts of about two billion are followed by
    // only a few bytes, so they claim far more than the input holds.
    const Case cases[] = {
        { "empty", {} },
        { "another tree type", bytesOf (stateWith ({ { "trackName", "Alto" } }, "OtherState")) },
        { "type without terminator", Bytes { 'S', 'o', 'r', 'v' } },
        { "no property count", head },
        { "property count beyond the bytes", head + Bytes { 1, 9 } },
        { "negative property count", head + Bytes { 0x81, 1 } },
        { "count wider than four bytes", head + Bytes { 5, 1, 0, 0, 0, 0, 0 } },
        { "count above the int range", head + Bytes { 4, 0xff, 0xff, 0xff, 0xff, 0 } },
        { "child count of two billion", head + Bytes { 0, 4, 0xff, 0xff, 0xff, 0x7f } },
        { "binary value of two billion bytes", prop (Bytes { 4, 0xff, 0xff, 0xff, 0x7f, 8 }) },
        { "string value of two billion bytes", prop (Bytes { 4, 0xff, 0xff, 0xff, 0x7f, 5 }) },
        { "overlong UTF-8 in a value", prop (Bytes { 1, 4, 5, 0xc0, 0x80, 0 }) },
        { "NUL inside a value", prop (Bytes { 1, 4, 5, 'a', 0, 0 }) },
        { "surrogate in a name", prop (Bytes { 0 }, Bytes { 0xed, 0xa0, 0x80, 0 }) },
        { "bad UTF-8 in the type", Bytes { 0xff, 0xfe, 0, 0, 0 } },
        { "empty property name", prop (Bytes { 0 }, Bytes { 0 }) },
        { "int value of the wrong width", prop (Bytes { 1, 3, 1, 7, 7 }) },
        { "unknown value marker", prop (Bytes { 1, 2, 42, 0 }) },
        { "array longer than its value", prop (Bytes { 1, 2, 7, 1, 1, 1, 5, 1, 0, 0, 0, 0 }) },
        { "children nested 100000 deep", deep },
        { "a property named twice", head + Bytes { 1, 2 } + text ("p") + Bytes { 1, 1, 8 } + text ("p") + Bytes { 1, 1, 8, 0 } },
    };

    // The case name goes into the failure message, so a failure shows which rule was not enforced.
    for (const auto& c : cases)
        EXPECT_FALSE (readable (c.bytes)) << c.what;
}

TEST (SavedStateBytes, EveryTruncationOfARealStateIsRefused)
{
    // A state with all five keys, so the cuts below pass through every property and value.
    const auto whole = bytesOf (stateWith ({ { "trackName", "Soprano" }, { "voiceId", "v1" }, { "chorusVoiceCount", 5 },
                                             { "reverbMixPercent", 40 }, { "scoreLanguage", "es" } }));
    ASSERT_TRUE (readable (whole));
    // Every proper prefix, from the empty one up to one byte short. None may read, so the reader
    // needs the whole tree through its last byte.
    for (size_t n = 0; n < whole.size(); ++n)
        EXPECT_FALSE (readable (Bytes (whole.begin(), whole.begin() + (long) n))) << n << " of " << whole.size();
}

TEST (SavedStateBytes, RandomBytesNeverReadAndNeverCrash)
{
    // A fixed seed makes any failing input come back on the next run.
    juce::Random rng (20261215);
    const auto real = bytesOf (stateWith ({ { "trackName", "Soprano" }, { "chorusVoiceCount", 5 } }));
    for (int i = 0; i < 20000; ++i)
    {
        Bytes b;
        // Even passes are wholly random, of 0 to 299 bytes. Odd passes mutate a real state.
        if (i % 2 == 0)
        {
            b.resize ((size_t) rng.nextInt (300));
            for (auto& x : b)
                x = (juce::uint8) rng.nextInt (256);
        }
        else
        {
            // A real state with a few bytes changed: reaches far deeper into the reader.
            b = real;
            // k starts at 1 to 4 and the loop runs k times. For example, k = 3 changes three
            // positions, which may repeat.
            for (int k = rng.nextInt (4) + 1; --k >= 0;)
                b[(size_t) rng.nextInt ((int) b.size())] = (juce::uint8) rng.nextInt (256);
        }
        const auto t = sorvel::readSavedState (b.data(), b.size());
        // A mutated state can still be well formed, for example after a changed letter inside a
        // value. The only requirement on a read tree is its type, besides finishing without a
        // crash.
        if (t.isValid())
        {
            EXPECT_EQ (juce::String (sorvel::kSavedStateType), t.getType().toString());
        }
    }
}

TEST (SavedStateValues, ClampInFloatingPointBeforeConversion)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        juce::var value;
        int lo, hi, expected;
    };
    // The cases pin down how clampedStateInt gets its result. Below lo gives lo and above hi gives
    // hi. NaN, unparseable text and a void var give lo, as do 2 with lo 3 and "abc" with lo 0.
    // Text is trimmed and parsed, so " 42 " gives 42. 8.9 becomes 8. Values far outside the int
    // range, such as 1e300, "1e300" or 2^40, clamp to the bound instead of wrapping. true counts
    // as 1.
    const Case cases[] = {
        { 2, 3, 10, 3 },          { 11, 3, 10, 10 },     { 7, 3, 10, 7 },          { -5, 0, 100, 0 },
        { 150, 0, 100, 100 },     { 1e300, 3, 10, 10 },  { -1e300, 0, 100, 0 },    { inf, 0, 100, 100 },
        { nan, 3, 10, 3 },        { "abc", 3, 10, 3 },   { "abc", 0, 100, 0 },     { " 42 ", 0, 100, 42 },
        { "1e300", 0, 100, 100 }, { 8.9, 3, 10, 8 },     { (juce::int64) 1 << 40, 0, 100, 100 },
        { true, 0, 100, 1 },      { juce::var(), 3, 10, 3 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (c.expected, sorvel::clampedStateInt (c.value, c.lo, c.hi)) << c.value.toString();
}

TEST (SavedStateValues, SettingsKeyHashIsLowercaseMd5OfUtf8)
{
    // The expected strings are lowercase hex MD5 digests of the exact input, including the empty
    // string.
    EXPECT_EQ (juce::String ("900150983cd24fb0d6963f7d28e17f72"), sorvel::settingsKeyHash ("abc"));
    EXPECT_EQ (juce::String ("cf85833265c5e90f49972a86fcc453fb"), sorvel::settingsKeyHash ("abc|Soprano"));
    EXPECT_EQ (juce::String ("d41d8cd98f00b204e9800998ecf8427e"), sorvel::settingsKeyHash (""));
    // "é" is two bytes in UTF-8: MD5 of c3 a9.
    EXPECT_EQ (juce::MD5 ("\xc3\xa9", 2).toHexString(), sorvel::settingsKeyHash (juce::String::fromUTF8 ("\xc3\xa9")));
}

//==============================================================================
class StateRestore : public ::testing::Test
{
protected:
    // Members are built in declaration order, so the temporary home and the port guard exist
    // before p is created and are destroyed after it.
    TempHome home;
    PortGuard port;
    // A Dorico-host instance. The language checks read the coordinator's "dorico" entry.
    std::unique_ptr<SorvelAudioProcessor> p = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);

    // The values of a freshly created instance: empty texts, 6 chorus voices and 0 reverb.
    // reverbMixPercent is read with load().
    void expectDefaults()
    {
        EXPECT_EQ (juce::String(), TA::trackName (*p));
        EXPECT_EQ (juce::String(), TA::voiceId (*p));
        EXPECT_EQ (6, TA::chorusVoiceCount (*p));
        EXPECT_EQ (0, TA::reverbMixPercent (*p).load());
    }
};

TEST_F (StateRestore, SavedBytesAreTheStateTreeInItsOrder)
{
    TA::trackName (*p) = "Soprano";
    TA::voiceId (*p) = "v1";
    TA::chorusVoiceCount (*p) = 4;
    TA::reverbMixPercent (*p) = 35;

    // The block starts with four bytes of its own. getStateInformation appends after them, and the
    // check below confirms they are untouched.
    juce::MemoryBlock block ("host", 4); // the state is appended to what the block holds
    p->getStateInformation (block);
    ASSERT_GT (block.getSize(), 4u);
    EXPECT_EQ (0, std::memcmp (block.getData(), "host", 4));

    // Reads from just past the four-byte prefix, so the rest must be exactly one state tree.
    const auto tree = juce::ValueTree::readFromData (static_cast<const char*> (block.getData()) + 4, block.getSize() - 4);
    ASSERT_EQ (juce::String ("SorvelState"), tree.getType().toString());
    // All five keys are written in this order, including scoreLanguage, which this test never set.
    const char* order[] = { "trackName", "voiceId", "chorusVoiceCount", "reverbMixPercent", "scoreLanguage" };
    ASSERT_EQ (5, tree.getNumProperties());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (juce::String (order[i]), tree.getPropertyName (i).toString());
    EXPECT_EQ (juce::String ("Soprano"), tree["trackName"].toString());
    EXPECT_EQ (juce::String ("v1"), tree["voiceId"].toString());
    // The count must be stored as an int value, not as a double or int64.
    EXPECT_TRUE (tree["chorusVoiceCount"].isInt());
    EXPECT_EQ (4, (int) tree["chorusVoiceCount"]);
    EXPECT_EQ (35, (int) tree["reverbMixPercent"]);
    EXPECT_EQ (p->getScoreLanguage(), tree["scoreLanguage"].toString());
}

TEST_F (StateRestore, RoundTripIntoAFreshInstance)
{
    TA::trackName (*p) = "Soprano";
    TA::voiceId (*p) = "v1";
    TA::chorusVoiceCount (*p) = 9;
    TA::reverbMixPercent (*p) = 70;
    const auto bytes = save (*p);

    auto q = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostDorico);
    // q starts with a confirmed bind and a score GUID. The restore must clear both, so a saved
    // state never carries a confirmation into another instance.
    TA::trackBindConfirmed (*q) = true;
    TA::confirmedScoreGuid (*q) = "old";
    restore (*q, bytes);
    EXPECT_EQ (juce::String ("Soprano"), TA::trackName (*q));
    EXPECT_EQ (juce::String ("v1"), TA::voiceId (*q));
    EXPECT_EQ (9, TA::chorusVoiceCount (*q));
    EXPECT_EQ (70, TA::reverbMixPercent (*q).load());
    EXPECT_FALSE (TA::trackBindConfirmed (*q));
    EXPECT_EQ (juce::String(), TA::confirmedScoreGuid (*q));
}

TEST_F (StateRestore, ChorusAndReverbAreClamped)
{
    struct Case
    {
        juce::var chorus, reverb;
        int expectedChorus, expectedReverb;
    };
    // Chorus is kept within 3..10 and reverb within 0..100. For example, 2 and -5 give 3 and 0,
    // and "abc" falls to each minimum. The last case leaves 5 and 55 for the check after the loop.
    const Case cases[] = {
        { 2, -5, 3, 0 }, { 11, 150, 10, 100 }, { 1e300, 1e300, 10, 100 }, { -1e300, -1e300, 3, 0 },
        { "abc", "abc", 3, 0 }, { 5, 55, 5, 55 },
    };
    for (const auto& c : cases)
    {
        restore (*p, bytesOf (stateWith ({ { "chorusVoiceCount", c.chorus }, { "reverbMixPercent", c.reverb } })));
        EXPECT_EQ (c.expectedChorus, TA::chorusVoiceCount (*p)) << c.chorus.toString();
        EXPECT_EQ (c.expectedReverb, TA::reverbMixPercent (*p).load()) << c.reverb.toString();
    }

    // Absent numbers keep their values; absent texts become empty.
    TA::trackName (*p) = "Bass";
    // This state has no numbers, so the 5 and 55 from the last loop case must remain, while the
    // absent trackName empties the "Bass" set just before.
    restore (*p, bytesOf (stateWith ({ { "voiceId", "v2" } })));
    EXPECT_EQ (5, TA::chorusVoiceCount (*p));
    EXPECT_EQ (55, TA::reverbMixPercent (*p).load());
    EXPECT_EQ (juce::String(), TA::trackName (*p));
    EXPECT_EQ (juce::String ("v2"), TA::voiceId (*p));
}

TEST_F (StateRestore, UnreadableBytesChangeNothing)
{
    // Installed before any restore, so a line logged by any of them is caught.
    SlotLog log;
    juce::Random rng (7);
    const auto real = bytesOf (stateWith ({ { "trackName", "Soprano" }, { "voiceId", "v1" }, { "chorusVoiceCount", 9 },
                                            { "reverbMixPercent", 80 }, { "scoreLanguage", "la" } }));
    std::vector<Bytes> inputs;
    // Every proper prefix of a real state, then 500 random inputs, then a well-formed tree of the
    // wrong type.
    for (size_t n = 0; n < real.size(); ++n)
        inputs.emplace_back (real.begin(), real.begin() + (long) n);
    for (int i = 0; i < 500; ++i)
    {
        Bytes b ((size_t) rng.nextInt (200));
        for (auto& x : b)
            x = (juce::uint8) rng.nextInt (256);
        inputs.push_back (b);
    }
    inputs.push_back (bytesOf (stateWith ({ { "trackName", "Soprano" } }, "OtherState")));

    // The coordinator's language is read before the inputs, to show that no input reached it.
    const auto languageBefore = LocalServerCoordinator::get().getScoreLanguage ("dorico");
    for (const auto& b : inputs)
        restore (*p, b);
    // A null pointer with size 0 and a real pointer with a negative size must both be ignored.
    p->setStateInformation (nullptr, 0);
    p->setStateInformation (real.data(), -1);

    // Nothing was set on p here, so defaults show that no input applied even part of its values.
    expectDefaults();
    EXPECT_EQ (languageBefore, LocalServerCoordinator::get().getScoreLanguage ("dorico"));
    // No "[Restore]" line means no input got as far as the restore's logging.
    EXPECT_FALSE (log.anyContains ("[Restore]"));
}

TEST_F (StateRestore, RestoreLinesOnlyWithTrackAndVoice)
{
    // Two track files in the interchange folder that the restore lists.
    const auto folder = TA::dataTransfer (*p).getInterchangeFolder();
    // Two tracks with distinct ids, so the listed lines can be told apart.
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (folder.getChildFile ("Alto.json").replaceWithText (R"({"track_id":"dorico:2","notes":[]})"));
    ASSERT_TRUE (folder.getChildFile ("Soprano.json").replaceWithText (R"({"track_id":"dorico:1","notes":[]})"));

    {
        SlotLog log;
        // An empty voice: the state is applied but no "[Restore]" lines appear.
        restore (*p, bytesOf (stateWith ({ { "trackName", "Soprano" }, { "voiceId", "" }, { "chorusVoiceCount", 4 } })));
        EXPECT_FALSE (log.anyContains ("[Restore]"));
        EXPECT_EQ (juce::String ("Soprano"), TA::trackName (*p));
        // Without a voice nothing renders, but the restored track's file is watched.
        ASSERT_NE (nullptr, TA::trackFileWatcher (*p));
        EXPECT_EQ (folder.getChildFile ("Soprano.json"), TA::trackFileWatcher (*p)->getWatchedFile());
    }

    SlotLog log;
    restore (*p, bytesOf (stateWith ({ { "trackName", "Soprano" }, { "voiceId", "v1" }, { "chorusVoiceCount", 4 } })));
    const auto lines = log.linesStartingWith ("[Restore]");
    ASSERT_EQ (2u, lines.size());
    // The first line names track, voice and chorus. The second gives the number of files in the
    // folder.
    EXPECT_EQ (juce::String ("[Restore] scheduleAutoRender for track=Soprano voice=v1 chorus=4"), lines[0]);
    EXPECT_EQ (juce::String ("[Restore] Interchange tracks at restore time: 2"), lines[1]);
    // One line per track in the list's own order (the folder's), each with its id.
    const auto alto = juce::String ("name='Alto' id='dorico:2'"), soprano = juce::String ("name='Soprano' id='dorico:1'");
    // The folder's listing order is not fixed, so either order passes, but exactly one must hold,
    // with each entry logged once.
    const bool altoFirst = log.count ("  [0] " + alto) == 1 && log.count ("  [1] " + soprano) == 1;
    const bool sopranoFirst = log.count ("  [0] " + soprano) == 1 && log.count ("  [1] " + alto) == 1;
    EXPECT_TRUE (altoFirst != sopranoFirst);
    // No third entry: the list holds only the two files.
    EXPECT_EQ (0, log.countContaining ("  [2]"));
}

// The language of a restored state: the project's own outside Sibelius, the score's on Sibelius.
TEST_F (StateRestore, LanguageIsTakenOutsideSibeliusOnly)
{
    // "  ES " is trimmed and lowercased to "es". A following "fr" is not kept, and the entry ends
    // as "en".
    LocalServerCoordinator::get().setScoreLanguage ("dorico", "en", false);
    restore (*p, bytesOf (stateWith ({ { "scoreLanguage", "  ES " } })));
    EXPECT_EQ (juce::String ("es"), LocalServerCoordinator::get().getScoreLanguage ("dorico"));
    restore (*p, bytesOf (stateWith ({ { "scoreLanguage", "fr" } })));
    EXPECT_EQ (juce::String ("en"), LocalServerCoordinator::get().getScoreLanguage ("dorico"));

    // A Sibelius instance must keep its own language, leave the "dorico" entry alone and log no
    // change, while other keys such as trackName are still applied.
    auto sib = SorvelAudioProcessor::createForTesting (SorvelAudioProcessor::hostSibelius);
    const auto before = sib->getScoreLanguage();
    // Reset to "en", so the check below shows that the Sibelius restore did not write the entry.
    LocalServerCoordinator::get().setScoreLanguage ("dorico", "en", false);
    SlotLog log;
    restore (*sib, bytesOf (stateWith ({ { "trackName", "Alto" }, { "scoreLanguage", "la" } })));
    EXPECT_EQ (juce::String ("Alto"), TA::trackName (*sib));
    EXPECT_EQ (before, sib->getScoreLanguage());
    EXPECT_EQ (juce::String ("en"), LocalServerCoordinator::get().getScoreLanguage ("dorico"));
    EXPECT_FALSE (log.anyContains ("score language changed"));
}

// A text key holding a number (a NaN once reached JUCE's double-to-int conversion when read
// as text), an array or binary data is read as absent, as if the key were not there.
TEST_F (StateRestore, TextKeysOfAnotherTypeReadAsAbsent)
{
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const auto nanState = bytesOf (stateWith ({ { "trackName", nan } }));
    // The exact size pins the NaN property's encoding, so the case keeps testing the bytes it was
    // written for.
    EXPECT_EQ (36u, nanState.size());

    juce::Array<juce::var> array { 1, 2 };
    const juce::var binary (juce::MemoryBlock ("ab", 2));
    struct Case { const char* name; juce::var value; };
    // Six non-text kinds: non-finite doubles, an int, an array, binary data and a bool.
    const Case cases[] = { { "NaN", nan }, { "infinity", std::numeric_limits<double>::infinity() },
                           { "integer", 7 }, { "array", array }, { "binary", binary }, { "true", true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each pass resets the language and both texts, so a pass cannot succeed on what an
        // earlier pass left.
        LocalServerCoordinator::get().setScoreLanguage ("dorico", "en", false);
        TA::trackName (*p) = "Bass";
        TA::voiceId (*p) = "v9";
        // The same non-text value goes into all three text keys, beside a valid chorus count, so
        // the tree itself is readable.
        restore (*p, bytesOf (stateWith ({ { "trackName", c.value }, { "voiceId", c.value },
                                           { "scoreLanguage", c.value }, { "chorusVoiceCount", 4 } })));
        // Read as absent, each text becomes empty, as absent texts do in
        // ChorusAndReverbAreClamped.
        EXPECT_EQ (juce::String(), TA::trackName (*p));
        EXPECT_EQ (juce::String(), TA::voiceId (*p));
        // An absent language leaves the coordinator's entry at "en".
        EXPECT_EQ (juce::String ("en"), LocalServerCoordinator::get().getScoreLanguage ("dorico"));
    }

    TA::trackName (*p) = "Bass";
    restore (*p, nanState);
    EXPECT_EQ (juce::String(), TA::trackName (*p));

    // A key of another type beside texts that are read.
    restore (*p, bytesOf (stateWith ({ { "trackName", nan }, { "voiceId", "v1" }, { "scoreLanguage", nan } })));
    // Only the NaN key is treated as absent. The readable voiceId beside it is still applied.
    EXPECT_EQ (juce::String(), TA::trackName (*p));
    EXPECT_EQ (juce::String ("v1"), TA::voiceId (*p));
    EXPECT_EQ (juce::String ("en"), LocalServerCoordinator::get().getScoreLanguage ("dorico"));
}
