// The stand-in host's steps that change files mid-session, as a notation program rewrites its
// exports while the plug-in plays.
#include "tests/host/HostRun.h"
#include "tests/support/TempHome.h"
#include <gtest/gtest.h>

using namespace sorvel::test;

// The one script mixes steps that should succeed with steps that should fail, so the test also
// shows that a failed file step neither stops the session nor undoes the steps before it.
TEST (HostFileSteps, WriteReplaceAndRemoveInScriptOrder)
{
    TempHome home;
    TempDir root;
    const auto source = home.file ("source.json");
    ASSERT_TRUE (source.replaceWithText ("{\"from\": \"source\"}"));
    const auto replaced = home.file ("exports/replaced.json");
    ASSERT_TRUE (replaced.getParentDirectory().createDirectory());
    // The target already has content, so the replace has to overwrite an existing file rather than
    // create a new one.
    ASSERT_TRUE (replaced.replaceWithText ("old"));
    const auto removed = home.file ("exports/removed.json");
    ASSERT_TRUE (removed.replaceWithText ("gone soon"));

    // The test expects write_file to rejoin the text after the path with single spaces and add a
    // newline, so the three spaces before "b" come back as one. It also expects missing folders
    // such as deep to be created.
    const auto r = runHost (root.path(), "Host.app/Contents/MacOS/Host",
                            { "write_file ~/exports/deep/written.json {\"a\": 1,   \"b\": [2, 3]}",
                              "write_file ~/exports/twice.json first",
                              "write_file ~/exports/twice.json second",
                              "replace_file " + source.getFullPathName() + " ~/exports/replaced.json",
                              "remove_file " + removed.getFullPathName(),
                              // Failures are reported and the session goes on.
                              "remove_file ~/exports/removed.json",
                              "replace_file ~/no-such-source.json ~/exports/replaced.json",
                              "write_file",
                              "write_file ~/exports/after-errors.txt still running" });
    ASSERT_TRUE (r.started);
    ASSERT_EQ (r.exitCode, 0) << r.output;
    // Three errors are expected: removing the already removed file, replacing from a missing
    // source, and write_file with no arguments.
    EXPECT_EQ (r.json["errors"].size(), 3) << juce::JSON::toString (r.json["errors"]);

    EXPECT_EQ (home.file ("exports/deep/written.json").loadFileAsString(), "{\"a\": 1, \"b\": [2, 3]}\n");
    EXPECT_EQ (home.file ("exports/twice.json").loadFileAsString(), "second\n");
    // The replaced file holds the source's text exactly, with no newline added, unlike a
    // write_file.
    EXPECT_EQ (replaced.loadFileAsString(), "{\"from\": \"source\"}");
    // No .host-tmp sibling from the replace may be left beside the target.
    EXPECT_FALSE (home.file ("exports/replaced.json.host-tmp").exists());
    EXPECT_FALSE (removed.exists());
    EXPECT_EQ (home.file ("exports/after-errors.txt").loadFileAsString(), "still running\n");
}
