// The process test against real processes: a copy of a small system program run under a name
// of the test's own, so that parallel tests running the server stand-in do not interfere.
#include "platform/ProcessTable.h"
#include "tests/support/TempHome.h"
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{
bool waitFor (const std::function<bool()>& pred, int timeoutMs = 30000)
{
    for (int waited = 0; ! pred(); waited += 5)
    {
        if (waited >= timeoutMs)
            return false;
        juce::Thread::sleep (5);
    }
    return true;
}
} // namespace

TEST (ProcessTable, FindsARunningProcessByItsExactShortName)
{
    sorvel::test::TempDir dir;
    const juce::String name = "SrvPT" + juce::String ((int) ::getpid());   // at most 15 bytes
    const auto exe = dir.file (name);
    ASSERT_TRUE (juce::File ("/bin/sleep").copyFileTo (exe));
    ASSERT_TRUE (exe.setExecutePermission (true));

    EXPECT_FALSE (sorvel::platform::isProcessRunning (name));

    juce::ChildProcess child;
    juce::StringArray args;
    args.add (exe.getFullPathName());
    args.add ("30");
    ASSERT_TRUE (child.start (args, 0));
    EXPECT_TRUE (waitFor ([&] { return sorvel::platform::isProcessRunning (name); }));

    EXPECT_FALSE (sorvel::platform::isProcessRunning (name.dropLastCharacters (1))) << "a prefix is not the name";
    EXPECT_FALSE (sorvel::platform::isProcessRunning (name + "x"));
    EXPECT_FALSE (sorvel::platform::isProcessRunning (name.toLowerCase()));
    EXPECT_FALSE (sorvel::platform::isProcessRunning ({}));

    ASSERT_TRUE (child.kill());
    child.waitForProcessToFinish (5000);
    EXPECT_TRUE (waitFor ([&] { return ! sorvel::platform::isProcessRunning (name); }));
}

TEST (ProcessTable, TheServerTestCanBeReplacedAndRestored)
{
    int calls = 0;
    sorvel::platform::setRenderServerProcessTestForTesting ([&] { ++calls; return true; });
    EXPECT_TRUE (sorvel::platform::isRenderServerProcessRunning());
    sorvel::platform::setRenderServerProcessTestForTesting ([&] { ++calls; return false; });
    EXPECT_FALSE (sorvel::platform::isRenderServerProcessRunning());
    EXPECT_EQ (calls, 2);

    // Other test runs start and end servers of that name at any moment: one of the test's own
    // runs throughout, so the real test has one answer.
    sorvel::test::TempDir dir;
    const auto exe = dir.file (sorvel::platform::kRenderServerProcessName);
    ASSERT_TRUE (juce::File ("/bin/sleep").copyFileTo (exe));
    ASSERT_TRUE (exe.setExecutePermission (true));
    juce::ChildProcess child;
    ASSERT_TRUE (child.start (juce::StringArray { exe.getFullPathName(), "30" }, 0));
    ASSERT_TRUE (waitFor ([&] { return sorvel::platform::isProcessRunning (sorvel::platform::kRenderServerProcessName); }));

    sorvel::platform::setRenderServerProcessTestForTesting ({});
    EXPECT_TRUE (sorvel::platform::isRenderServerProcessRunning());
    EXPECT_EQ (calls, 2);
    child.kill();
    child.waitForProcessToFinish (5000);
}
