// Bundle versions read from Info.plist files that are malformed, hostile or real.
#include <gtest/gtest.h>
#include "platform/BundleVersion.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/TempHome.h"

namespace
{
// The version read from a bundle whose Info.plist holds the bytes; refused: the file is logged
// as ignored rather than read.
void expectVersionRead (const std::string& bytes, const char* version, bool refused)
{
    // Builds Host.app/Contents/Info.plist inside a fresh temporary directory, so each case reads
    // only its own bytes.
    sorvel::test::TempDir dir;
    const auto bundle = dir.file ("Host.app");
    const auto plist = bundle.getChildFile ("Contents").getChildFile ("Info.plist");
    // The Contents directory has to exist before the plist can be written into it.
    ASSERT_TRUE (plist.getParentDirectory().createDirectory());
    ASSERT_TRUE (plist.replaceWithData (bytes.data(), bytes.size()));
    // Counts log lines that hold "[Bundle] " followed by the plist's full path: exactly one is
    // expected when the file is refused, none otherwise.
    sorvel::test::CapturingLogger log;
    // A refused file is expected to yield an empty version. The expected text is decoded as UTF-8
    // before it is compared.
    EXPECT_EQ (sorvel::platform::readBundleShortVersion (bundle), juce::String::fromUTF8 (version));
    EXPECT_EQ (refused ? 1 : 0, log.countContaining ("[Bundle] " + plist.getFullPathName()));
}
} // namespace

TEST (BundleVersion, PlistBytesAreCheckedBeforeXmlSeesThem)
{
    // A real plist with a DOCTYPE that names an external DTD. It must still read as 2024.1 with
    // nothing logged, so naming a DTD is not a reason to refuse.
    const std::string valid = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>Host</string>"
        "<key>CFBundleShortVersionString</key><string>2024.1</string></dict></plist>\n";

    // Puts the extra content ahead of a version key whose value is 3.0, so a case either reads 3.0
    // or is refused.
    const auto plistWith = [] (const std::string& inDict)
    {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + inDict
               + "<key>CFBundleShortVersionString</key><string>3.0</string></dict></plist>";
    };
    // Joins n copies, for example repeated ("<a>", 3) gives "<a><a><a>".
    const auto repeated = [] (const std::string& s, int n) { std::string out; for (int i = 0; i < n; ++i) out += s; return out; };

    // refused: the file is logged as ignored rather than read.
    struct Case { const char* name; std::string bytes; const char* version; bool refused; };
    // Some depth cases hide closing markup where it does not count. With "<a><!--</a>-->" the
    // "</a>" sits inside a comment, so 20000 copies stay 20000 levels deep and must be refused.
    // The 1000 "<true/>" tags close themselves and add no depth. The size case is the valid plist
    // plus 307200 spaces, which is past 262144 bytes.
    const Case cases[] = {
        { "real plist", valid, "2024.1", false },
        { "comment, CDATA and a quoted '/'", plistWith ("<!-- <a> --><key a=\"x/y\">k</key><data><![CDATA[</a>]]></data>"), "3.0", false },
        { "self-closing tags", plistWith (repeated ("<true/>", 1000)), "3.0", false },
        // Once read past the buffer.
        { "not UTF-8", std::string ("<plist>\xff"), "", true },
        // A file-based document opened /dev/zero and read it for ever.
        { "external entity", "<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM \"/dev/zero\" [<!ENTITY e SYSTEM \"/dev/zero\">]>"
                             "<plist><dict><key>CFBundleShortVersionString</key><string>&e;</string></dict></plist>", "", true },
        { "external DTD only", "<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM \"/dev/zero\">"
                               "<plist><dict><key>CFBundleShortVersionString</key><string>1.2</string></dict></plist>", "1.2", false },
        { "nested 100000 deep", "<plist><dict>" + repeated ("<a>", 100000), "", true },
        { "larger than 256 KiB", valid + std::string (300 * 1024, ' '), "", true },
        // JUCE's reader looped for ever on a processing instruction followed by text.
        { "instruction before text", plistWith ("<key>a</key><?pi?>x"), "", true },
        { "instruction, space, text", plistWith ("<?pi?>\n  x<key>a</key>"), "", true },
        // Markup that could hide a level from a count of tags, each deep enough to matter.
        { "closes inside comments", "<plist>" + repeated ("<a><!--</a>-->", 20000), "", true },
        { "closes inside values", "<plist>" + repeated ("<a x=\"</a>\">", 20000), "", true },
        { "self-closings inside values", "<plist>" + repeated ("<a x=\"/>\">", 20000), "", true },
        { "unterminated tag", plistWith ("<key"), "", true },
    };

    for (const auto& c : cases)
    {
        // Tags any failure with the case name, because the checks run inside a shared helper.
        SCOPED_TRACE (c.name);
        expectVersionRead (c.bytes, c.version, c.refused);
    }
}

// The version is scanned from the checked text without an XML parser: JUCE's read past its
// buffer on a character reference cut off at the end of the file.
TEST (BundleVersion, VersionIsScannedAsADocumentReaderWouldFindIt)
{
    // Wraps the dict content in a plist root and one dict, with newlines between the parts.
    const auto plist = [] (const std::string& dict)
    {
        return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n" + dict + "\n</dict>\n</plist>\n";
    };
    // The key whose string value is read. In "reference in the key" it is spelled with &#83; for
    // 'S' and must still match.
    const std::string key = "<key>CFBundleShortVersionString</key>";

    struct Case { const char* name; std::string bytes; const char* version; bool refused; };
    // The value must be a string element that comes right after the key, in the first dict
    // directly under a plist root. The first match wins, and its text is decoded with its spaces
    // kept. Anything else reads as empty without being refused. Only broken or unknown character
    // references in the value are refused. "6 bytes" has no plist root, so it yields nothing and
    // logs nothing.
    const Case cases[] = {
        { "6 bytes, a reference cut off", "<a>&#x", "", false },
        { "a reference cut off in the value", plist (key + "<string>1.0&#x"), "", true },
        { "an unknown reference in the value", plist (key + "<string>1&nbsp;0</string>"), "", true },
        { "a reference to no character", plist (key + "<string>1&#0;</string>"), "", true },
        { "a reference past U+10FFFF", plist (key + "<string>&#x110000;</string>"), "", true },
        { "references", plist (key + "<string>1&#x2E;0&#46;1 &amp; &lt;b&gt; &quot;&apos;</string>"), "1.0.1 & <b> \"'", false },
        { "CDATA and a comment in the value", plist (key + "<string><![CDATA[2&]]><!-- x -->5</string>"), "2&5", false },
        { "reference in the key", plist ("<key>CFBundleShortVersion&#83;tring</key><string>4.2</string>"), "4.2", false },
        { "space kept", plist (key + "<string> 7 </string>"), " 7 ", false },
        { "first matching key wins", plist (key + "<string>1</string>" + key + "<string>2</string>"), "1", false },
        { "another key's string", plist ("<key>CFBundleVersion</key><string>9</string>"), "", false },
        { "an integer after the key", plist (key + "<integer>3</integer><string>3</string>"), "", false },
        { "an empty string after the key", plist (key + "<string/>"), "", false },
        { "the key last", plist ("<key>a</key><string>b</string>" + key), "", false },
        { "an element inside the value", plist (key + "<string>1<b>2</b></string>"), "", false },
        { "the key in a nested dict", plist ("<key>x</key><dict>" + key + "<string>8</string></dict>"), "", false },
        { "a '<' inside an instruction before the root", "<?pi <a ?>" + plist (key + "<string>5</string>"), "5", false },
        { "root not a plist", "<other><dict>" + key + "<string>8</string></dict></other>", "", false },
        { "the first dict only", "<plist><dict/><dict>" + key + "<string>8</string></dict></plist>", "", false },
        { "attributes and a self-closing sibling", plist ("<true/><key id=\"k\">CFBundleShortVersionString</key>\n  <string a='x'>6.1</string>"), "6.1", false },
    };

    for (const auto& c : cases)
    {
        // Labels each failure with its case name.
        SCOPED_TRACE (c.name);
        expectVersionRead (c.bytes, c.version, c.refused);
    }
}
