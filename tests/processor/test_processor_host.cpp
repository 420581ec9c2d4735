/*
 * Tests host detection and Sibelius version gating. hostKindFrom classifies a host by its
 * executable path, falling back to the host description. parseSibeliusVersion turns version text
 * into a major and minor that saturate instead of wrapping. isSibeliusVersionSupported applies the
 * support rule to that pair. sibeliusVersionAbove walks up from an executable to the innermost
 * enclosing bundle with Sibelius in its name and parses the CFBundleShortVersionString from its
 * Info.plist.
 */
#include "plugin/PluginProcessor.h"
#include "platform/BundleVersion.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>
#include <climits>

using Version = SorvelAudioProcessor::SibeliusVersion;
using sorvel::test::TempDir;
using sorvel::test::fixture;

namespace
{
// Writes Contents/Info.plist with the CFBundleShortVersionString key followed by valueElement as
// given. A test can thus pass an overlong string, a padded string or a non-string element.
void writePlist (const juce::File& bundle, const juce::String& valueElement)
{
    const auto plist = bundle.getChildFile ("Contents/Info.plist");
    ASSERT_TRUE (plist.getParentDirectory().createDirectory());
    ASSERT_TRUE (plist.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                                        "  <key>CFBundleShortVersionString</key>\n  " + valueElement + "\n</dict>\n</plist>\n"));
}
} // namespace

TEST (HostKind, PathFirstThenDescription)
{
    struct Case { const char* path; const char* description; int kind; };
    // The path is searched without case and is tested for Dorico before Sibelius. The description
    // is consulted only when the path names neither; an empty path with an unknown description
    // gives hostOther.
    const Case cases[] = {
        { "/Applications/Dorico 5.app/Contents/MacOS/Dorico 5", "Unknown", SorvelAudioProcessor::hostDorico },
        { "/Applications/Sibelius.app/Contents/MacOS/Sibelius", "Unknown", SorvelAudioProcessor::hostSibelius },
        { "/opt/SIBELIUS/bin/host", "Unknown", SorvelAudioProcessor::hostSibelius },
        // Both words: the Dorico test comes first.
        { "/Applications/Sibelius.app/Contents/Dorico/host", "Unknown", SorvelAudioProcessor::hostDorico },
        // The path decides before the description.
        { "/Applications/Sibelius.app/Contents/MacOS/Sibelius", "Dorico", SorvelAudioProcessor::hostSibelius },
        { "/usr/bin/reaper", "Dorico", SorvelAudioProcessor::hostDorico },
        { "/usr/bin/reaper", "Sibelius 2025", SorvelAudioProcessor::hostSibelius },
        { "/usr/bin/reaper", "Reaper", SorvelAudioProcessor::hostOther },
        { "", "Unknown", SorvelAudioProcessor::hostOther },
    };
    for (const auto& c : cases)
        EXPECT_EQ (c.kind, sorvel::hostKindFrom (c.path, c.description)) << c.path << " / " << c.description;
}

TEST (SibeliusVersion, TextsParseAndSaturate)
{
    struct Case { const char* text; int major; int minor; bool supported; };
    // Majors written as years lose 2000, so 2025.6.0 is 25.6. Parsing stops at the first non-digit
    // after the minor (26.5b3 is 26.5), and spaces around numbers are skipped. Texts with no
    // usable major, such as .5, 2000.1, a leading minus or letters, parse as 0.0, which the
    // support rule accepts.
    const Case cases[] = {
        { "2025.6.0", 25, 6, false },
        { "26.6", 26, 6, true },
        { "26", 26, 0, false },
        { ".5", 0, 0, true },
        { "", 0, 0, true },
        { "2000.1", 0, 0, true },
        { "2026.6.1", 26, 6, true },
        { "26.10", 26, 10, true },
        { " 27 .0", 27, 0, true },
        { "26.5b3", 26, 5, false },
        { "-26.6", 0, 0, true },
        { "abc", 0, 0, true },
        // Digit runs beyond the int range saturate instead of wrapping into a small version.
        { "99999999999999999999.1", INT_MAX - 2000, 1, true },
        { "26.99999999999999999999", 26, INT_MAX, true },
        { "4294967322.6", INT_MAX - 2000, 6, true },
    };
    // 4294967322 is 2^32 + 26, so a wrapping 32-bit parse would read 26. Instead it saturates to
    // INT_MAX and loses 2000 like any year form.
    for (const auto& c : cases)
    {
        const auto v = sorvel::parseSibeliusVersion (c.text);
        EXPECT_EQ (c.major, v.major) << '"' << c.text << '"';
        EXPECT_EQ (c.minor, v.minor) << '"' << c.text << '"';
        EXPECT_EQ (c.supported, SorvelAudioProcessor::isSibeliusVersionSupported (v)) << '"' << c.text << '"';
    }
}

TEST (SibeliusVersion, SupportRule)
{
    struct Case { int major; int minor; bool supported; };
    // A version is supported when it is 0.0 or at least 26.6. Minors compare as numbers, so 26.10
    // passes. 1.99 shows that a low major fails whatever its minor.
    const Case cases[] = { { 0, 0, true }, { 25, 9, false }, { 26, 5, false }, { 26, 6, true },
                           { 26, 10, true }, { 27, 0, true }, { 1, 99, false } };
    for (const auto& c : cases)
        EXPECT_EQ (c.supported, SorvelAudioProcessor::isSibeliusVersionSupported ({ c.major, c.minor }))
            << c.major << "." << c.minor;
}

TEST (SibeliusVersion, InnermostSibeliusBundleDecides)
{
    // The fixture nests helper bundles inside an outer Sibelius.app.
    const auto outer = fixture ("processor/nested/Sibelius.app");
    ASSERT_TRUE (outer.getChildFile ("Contents/Info.plist").existsAsFile());

    struct Case { const char* exe; int major; int minor; };
    const Case cases[] = {
        { "Contents/MacOS/Sibelius", 25, 6 },
        { "Contents/Helpers/Sibelius Engine.app/Contents/MacOS/engine", 26, 6 },
        // A non-string value: no version, and the outer bundle is not consulted.
        { "Contents/Helpers/Sibelius Broken.app/Contents/MacOS/broken", 0, 0 },
        // An inner bundle whose name lacks the word is passed over.
        { "Contents/Helpers/Helper.app/Contents/MacOS/helper", 25, 6 },
    };
    for (const auto& c : cases)
    {
        // Reads the innermost enclosing bundle whose name contains Sibelius.
        const auto v = sorvel::sibeliusVersionAbove (outer.getChildFile (c.exe));
        EXPECT_EQ (c.major, v.major) << c.exe;
        EXPECT_EQ (c.minor, v.minor) << c.exe;
    }

    // A folder outside any such bundle and an empty file both give 0.
    EXPECT_EQ (0, sorvel::sibeliusVersionAbove (fixture ("processor/nested")).major);
    EXPECT_EQ (0, sorvel::sibeliusVersionAbove (juce::File()).major);
}

TEST (SibeliusVersion, UnreadableBundles)
{
    TempDir dir;
    const auto exeIn = [&] (const char* bundle) { return dir.file (bundle).getChildFile ("Contents/MacOS/host"); };

    // A value of 128 bytes is refused, while the 127-byte one below is read; its trailing spaces
    // do not stop the parse.
    writePlist (dir.file ("Long Sibelius.app"), "<string>" + juce::String::repeatedString ("2", 128) + "</string>");
    writePlist (dir.file ("Fits Sibelius.app"), "<string>26.6" + juce::String::repeatedString (" ", 123) + "</string>");
    writePlist (dir.file ("Outer Sibelius.app"), "<string>27.1</string>");
    // The inner bundle has no Info.plist, and the outer one is not used in its place.
    dir.file ("Outer Sibelius.app/Contents/Inner Sibelius.app/Contents").createDirectory();
    ASSERT_TRUE (dir.file ("Garbled Sibelius.app/Contents").createDirectory());
    // A truncated plist, and below it one without a plist root element, both yield no version.
    ASSERT_TRUE (dir.file ("Garbled Sibelius.app/Contents/Info.plist").replaceWithText ("<plist><dict><key>"));
    ASSERT_TRUE (dir.file ("Other Sibelius.app/Contents").createDirectory());
    ASSERT_TRUE (dir.file ("Other Sibelius.app/Contents/Info.plist").replaceWithText (
        "<dict><key>CFBundleShortVersionString</key><string>26.6</string></dict>"));

    EXPECT_EQ (0, sorvel::sibeliusVersionAbove (exeIn ("Long Sibelius.app")).major);   // 128 bytes
    EXPECT_EQ (26, sorvel::sibeliusVersionAbove (exeIn ("Fits Sibelius.app")).major);  // 127 bytes
    EXPECT_EQ (27, sorvel::sibeliusVersionAbove (exeIn ("Outer Sibelius.app")).major);
    EXPECT_EQ (0, sorvel::sibeliusVersionAbove (exeIn ("Outer Sibelius.app/Contents/Inner Sibelius.app")).major);
    EXPECT_EQ (0, sorvel::sibeliusVersionAbove (exeIn ("Garbled Sibelius.app")).major);
    EXPECT_EQ (0, sorvel::sibeliusVersionAbove (exeIn ("Other Sibelius.app")).major);
    // A bundle named on the way up that does not exist.
    EXPECT_EQ (0, sorvel::sibeliusVersionAbove (exeIn ("Missing Sibelius.app")).major);
    EXPECT_TRUE (sorvel::platform::readBundleShortVersion (dir.file ("Missing Sibelius.app")).isEmpty());
}
