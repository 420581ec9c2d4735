/*
 * Tests two things: the check that accepts only well-formed http and https URLs, and the launcher
 * that hands a target to an xdg-open found on PATH. The tests put a script named xdg-open first on
 * PATH, call openExternally and poll for the file the script writes. That file shows the argument
 * count and the argument as received. They also check that no shell ran and no child process is
 * left. A test seam can replace the launch entirely.
 */
#include "platform/ExternalOpener.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <sys/wait.h>

namespace
{
// Joins the directories with ':' in PATH form.
juce::String path (std::initializer_list<const char*> dirs)
{
    juce::StringArray a;
    for (auto* d : dirs)
        a.add (d);
    return a.joinIntoString (":");
}
} // namespace

TEST (WebUrl, OnlyHttpAndHttpsUrlsWithAHostAndUrlCharacters)
{
    const struct { juce::String url; bool ok; } cases[] = {
        { "https://example.org/a?b=c", true },
        { "http://example.org", true },
        { "HTTPS://Example.org/%41#frag", true },
        { "https://[::1]:8080/x", true },
        { "https://user@host:80/", true },
        { "https://x/$(touch f)", false },
        { "https://x/';touch f;'", false },
        { "https://x/\"quoted\"", false },
        { "https://x/a`b`", false },
        { "https://x/\nrm", false },
        { "file:///etc/passwd", false },
        { "/bin/sh", false },
        { "javascript:alert(1)", false },
        { "", false },
        { "https://", false },
        { "https:///path", false },
        { "https://user@:80/", false },
        { "https://x/%zz", false },
        { "https://x/%4", false },
        { "https://ex\xc3\xa4mple.org/", false },
        { "https://x/" + juce::String::repeatedString ("a", 2038), true },   // 2048 bytes
        { "https://x/" + juce::String::repeatedString ("a", 2039), false },
    };
    for (const auto& c : cases)
    {
        juce::String reason;
        EXPECT_EQ (c.ok, sorvel::platform::isOpenableWebUrl (c.url, &reason)) << c.url.substring (0, 60);
        // A reason is filled in exactly when the URL is refused.
        EXPECT_EQ (c.ok, reason.isEmpty()) << c.url.substring (0, 60);
    }
}

TEST (ExternalOpener, PassesOneArgumentWithoutAShellAndLeavesNoChild)
{
    sorvel::test::TempDir dir;
    const auto record = dir.file ("argv.txt");
    const auto opener = dir.file ("bin/xdg-open");
    opener.getParentDirectory().createDirectory();
    // The script writes "$#" and "$1" to a .tmp file and then renames it. The polling loop can
    // therefore never see a half-written record.
    opener.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + record.getFullPathName() + ".tmp'\nmv '"
                            + record.getFullPathName() + ".tmp' '" + record.getFullPathName() + "'\n",
                            false, false, "\n");
    opener.setExecutePermission (true);

    // The fake opener's directory goes ahead of the saved PATH so that it is found first. PATH is
    // restored right after the call.
    const auto savedPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
    ::setenv ("PATH", (opener.getParentDirectory().getFullPathName() + ":" + savedPath).toRawUTF8(), 1);

    // If a shell ever interpreted this text, the quote, semicolon and $( ) would create the pwned
    // files.
    const juce::String hostile = "https://x/';touch " + dir.file ("pwned").getFullPathName() + ";'$(touch "
                                 + dir.file ("pwned2").getFullPathName() + ")\"";
    EXPECT_TRUE (sorvel::platform::openExternally (hostile));
    ::setenv ("PATH", savedPath.toRawUTF8(), 1);

    // The opener runs on its own, so the test waits up to 3000 × 10 ms = 30 s for the record.
    for (int i = 0; i < 3000 && ! record.existsAsFile(); ++i)
        juce::Thread::sleep (10);
    ASSERT_TRUE (record.existsAsFile());
    // "1" means exactly one argument, and the URL must arrive byte for byte.
    EXPECT_EQ ("1\n" + hostile + "\n", record.loadFileAsString());
    EXPECT_FALSE (dir.file ("pwned").exists());
    EXPECT_FALSE (dir.file ("pwned2").exists());

    // The opener was handed to init: this process has no child left to reap.
    errno = 0;
    // A leftover unreaped child would make waitpid return 0 or its pid instead of -1 with ECHILD.
    EXPECT_EQ (-1, ::waitpid (-1, nullptr, WNOHANG));
    EXPECT_EQ (ECHILD, errno);
}

// An entry of PATH that is not UTF-8 is passed over; the ones after it still count.
TEST (ExternalOpener, APathEntryThatIsNotUtf8IsPassedOver)
{
    sorvel::test::TempDir dir;
    const auto record = dir.file ("ran.txt");
    const auto opener = dir.file ("bin/xdg-open");
    opener.getParentDirectory().createDirectory();
    // This script only creates an empty file, to prove that it ran.
    opener.replaceWithText ("#!/bin/sh\n: > '" + record.getFullPathName() + "'\n", false, false, "\n");
    opener.setExecutePermission (true);

    const auto savedPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
    // The \xc0\x80 pair is an overlong encoding, so the first entry is not valid UTF-8. The
    // directory after it still holds the opener.
    const auto withBadEntry = std::string ("/nonexistent-\xc0\x80" "abcdefghijklmnop:") + opener.getParentDirectory().getFullPathName().toStdString();
    ::setenv ("PATH", withBadEntry.c_str(), 1);
    EXPECT_TRUE (sorvel::platform::openExternally ("https://example.org/"));
    ::setenv ("PATH", savedPath.toRawUTF8(), 1);

    for (int i = 0; i < 3000 && ! record.existsAsFile(); ++i)
        juce::Thread::sleep (10);
    EXPECT_TRUE (record.existsAsFile());
}

TEST (ExternalOpener, NoOpenerOnThePathFails)
{
    const auto savedPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
    ::setenv ("PATH", path ({ "/nonexistent" }).toRawUTF8(), 1);
    EXPECT_FALSE (sorvel::platform::openExternally ("https://example.org/"));
    ::setenv ("PATH", savedPath.toRawUTF8(), 1);
}

TEST (ExternalOpener, TheTestSeamSeesTheTarget)
{
    juce::StringArray seen;
    // The seam records each target and reports success, so no process is started.
    sorvel::platform::setExternalOpenerForTesting ([&] (const juce::String& t) { seen.add (t); return true; });
    EXPECT_TRUE (sorvel::platform::openExternally ("https://example.org/"));
    // The seam is cleared before the check, so it never outlives this test.
    sorvel::platform::setExternalOpenerForTesting ({});
    EXPECT_EQ (juce::StringArray { "https://example.org/" }, seen);
}
