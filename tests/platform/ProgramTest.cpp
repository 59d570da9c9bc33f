/*
 * Starts real programs and checks how their parameters are passed, when they can be reaped and
 * what a failed start returns. Reaping is polled, since a child ends in its own time.
 */
#include "platform/Program.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

namespace {

// Gone from the process table: reaped, not left a zombie.
bool gone(int pid)
{
    // Signal 0 is not delivered; it only tests whether the pid exists, which it still does for a
    // zombie.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(Program, ParametersSplitAtBlanksWordsPassAsTheyAre)
{
    testsupport::TempDir dir("program");
    const int split = platform::startProgram("touch", (dir.str() + "/a " + dir.str() + "/b").c_str());
    ASSERT_GT(split, 0);
    const int whole = platform::spawnProgram({"touch", dir.str() + "/c d;e"});
    ASSERT_GT(whole, 0);
    // When split is reaped while whole still runs, the next poll asks for split again, so
    // reapProgram has to stay true for a pid already reaped.
    EXPECT_TRUE(testsupport::waitUntil([&] { return platform::reapProgram(split) && platform::reapProgram(whole); }));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "a"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "b"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "c d;e"));
    EXPECT_TRUE(gone(split));
    EXPECT_TRUE(gone(whole));
}

TEST(Program, ARunningProgramIsNotReapedUntilItEnds)
{
    const int pid = platform::spawnProgram({"sleep", "600"});
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(platform::reapProgram(pid));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(testsupport::waitUntil([&] { return platform::reapProgram(pid); }));
    EXPECT_TRUE(gone(pid));
}

TEST(Program, WhatCannotStartGivesMinusOne)
{
    EXPECT_EQ(platform::spawnProgram({}), -1);
    EXPECT_EQ(platform::spawnProgram({""}), -1);
    EXPECT_EQ(platform::startProgram(nullptr, "x"), -1);
    EXPECT_EQ(platform::startProgram("", nullptr), -1);
    EXPECT_EQ(platform::startProgram("sonavir-no-such-program", nullptr), -1);
}

} // namespace
