// Bundle versions read from Info.plist files that are malformed, hostile or real.
#include <gtest/gtest.h>
#include "platform/BundleVersion.h"
#include "tests/support/TempHome.h"

TEST (BundleVersion, PlistBytesAreCheckedBeforeXmlSeesThem)
{
    const std::string valid = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>Host</string>"
        "<key>CFBundleShortVersionString</key><string>2024.1</string></dict></plist>\n";

    struct Case { const char* name; std::string bytes; const char* version; };
    const Case cases[] = {
        { "real plist", valid, "2024.1" },
        // Once read past the buffer.
        { "not UTF-8", std::string ("<plist>\xff"), "" },
        // A file-based document opened /dev/zero and read it for ever.
        { "external entity", "<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM \"/dev/zero\" [<!ENTITY e SYSTEM \"/dev/zero\">]>"
                             "<plist><dict><key>CFBundleShortVersionString</key><string>&e;</string></dict></plist>", "" },
        { "external DTD only", "<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM \"/dev/zero\">"
                               "<plist><dict><key>CFBundleShortVersionString</key><string>1.2</string></dict></plist>", "1.2" },
        { "nested 100000 deep", "<plist><dict>" + [] { std::string s; for (int i = 0; i < 100000; ++i) s += "<a>"; return s; }(), "" },
        { "larger than 256 KiB", valid + std::string (300 * 1024, ' '), "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        sorvel::test::TempDir dir;
        const auto bundle = dir.file ("Host.app");
        const auto plist = bundle.getChildFile ("Contents").getChildFile ("Info.plist");
        ASSERT_TRUE (plist.getParentDirectory().createDirectory());
        ASSERT_TRUE (plist.replaceWithData (c.bytes.data(), c.bytes.size()));
        EXPECT_EQ (sorvel::platform::readBundleShortVersion (bundle), c.version);
    }
}
