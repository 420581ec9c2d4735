/*
 * Checks that stampOf reports whether a file exists, whether it is a directory, its size and its
 * modification time in milliseconds. A missing file and a default File count as not existing, and
 * a missing file's modification time reads as 0.
 */
#include <gtest/gtest.h>
#include "platform/FileTimes.h"
#include "tests/support/TempHome.h"
#include <sys/stat.h>
#include <utime.h>
#include <fcntl.h>

using sorvel::platform::stampOf;

TEST (FileTimes, MillisecondsComeFromTheNanosecondField)
{
    sorvel::test::TempDir tmp;
    auto f = tmp.file ("a.json");
    ASSERT_TRUE (f.replaceWithText ("abc"));

    // Index 0 is the access time and index 1 the modification time. 1700000000 s plus 987654321 ns
    // truncates to 1700000000987 ms.
    struct timespec times[2] = { { 1700000000, 123456789 }, { 1700000000, 987654321 } };
    ASSERT_EQ (0, ::utimensat (AT_FDCWD, f.getFullPathName().toRawUTF8(), times, 0));

    auto s = stampOf (f);
    EXPECT_TRUE (s.exists);
    EXPECT_FALSE (s.isDirectory);
    EXPECT_EQ (3, s.size);
    EXPECT_EQ (1700000000987LL, s.modifiedMs);
}

TEST (FileTimes, MissingAndDirectory)
{
    sorvel::test::TempDir tmp;
    EXPECT_FALSE (stampOf (tmp.file ("nope")).exists);
    EXPECT_EQ (0, sorvel::platform::modificationTimeMs (tmp.file ("nope")));
    EXPECT_FALSE (stampOf (juce::File()).exists);
    EXPECT_TRUE (stampOf (tmp.path()).isDirectory);
}
