/*
 * Checks that event log entries and debug output land in the files named by two environment
 * variables. Each test points a variable at a path in the fixture's temporary folder, writes
 * through the platform functions and reads the file back. Event entries gain a kind and a source
 * and end in one line feed, while debug text is kept byte for byte.
 */
#include "platform/DebugOutput.h"
#include "platform/EventLog.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

class RedirectedOutputTest : public ::testing::Test
{
protected:
    // The environment belongs to the whole process, so a variable left set would redirect the
    // output of later tests too.
    void TearDown() override
    {
        ::unsetenv(platform::kEventLogFileVariable);
        ::unsetenv(platform::kDebugOutputVariable);
    }
    testsupport::TempDir m_dir{"output-test"};
};

TEST_F(RedirectedOutputTest, EventLogEntriesGoToTheNamedFileOnePerLine)
{
    const auto file = m_dir.path() / "events.log";
    ::setenv(platform::kEventLogFileVariable, file.c_str(), 1);
    platform::reportEvent("Sonavir: Server", "App started: Server, TraceMask 0x20", platform::EventKind::Information);
    // This text brings its own line feed, and the expected file still shows just one: no blank
    // line follows.
    platform::reportEvent("Sonavir: Server", "Mon Dec 14 10:00:00 2026 -ERROR- broken\n", platform::EventKind::Error);
    platform::reportEvent("Sonavir: Server", "careful", platform::EventKind::Warning);
    EXPECT_EQ(testsupport::readFile(file), "information Sonavir: Server: App started: Server, TraceMask 0x20\n"
                                           "error Sonavir: Server: Mon Dec 14 10:00:00 2026 -ERROR- broken\n"
                                           "warning Sonavir: Server: careful\n");
}

TEST_F(RedirectedOutputTest, ConcurrentEventLogEntriesStayWhole)
{
    const auto file = m_dir.path() / "events.log";
    ::setenv(platform::kEventLogFileVariable, file.c_str(), 1);
    // Long entries make interleaving visible: each line must be exactly 309 characters, 9 for
    // "error S: " and 300 for the text.
    const std::string text(300, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                platform::reportEvent("S", text, platform::EventKind::Error);
        });
    // All writers must finish before the file is read, and destroying a thread that is still
    // joinable would end the process.
    for (auto& w : writers)
        w.join();
    std::istringstream lines(testsupport::readFile(file));
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
    {
        EXPECT_EQ(line, "error S: " + text);
        ++count;
    }
    // 4 threads times 50 entries. Without this count, lost entries or an empty file would pass the
    // loop above.
    EXPECT_EQ(count, 200);
}

TEST_F(RedirectedOutputTest, DebugOutputGoesToTheNamedFileAsItIs)
{
    const auto file = m_dir.path() / "debug.txt";
    ::setenv(platform::kDebugOutputVariable, file.c_str(), 1);
    platform::debugOutput("first line\n");
    // The second call must append to what the first wrote, with nothing added between or after.
    platform::debugOutput("second, no line feed");
    EXPECT_EQ(testsupport::readFile(file), "first line\nsecond, no line feed");
}

TEST_F(RedirectedOutputTest, UnwritableTargetsDropTheTextQuietly)
{
    ::setenv(platform::kEventLogFileVariable, (m_dir.path() / "missing" / "events.log").c_str(), 1);
    ::setenv(platform::kDebugOutputVariable, (m_dir.path() / "missing" / "debug.txt").c_str(), 1);
    // The parent folder does not exist, so neither file can be created; both calls must still
    // return normally and must not make the folder.
    platform::reportEvent("S", "lost", platform::EventKind::Error);
    platform::debugOutput("lost");
    EXPECT_FALSE(std::filesystem::exists(m_dir.path() / "missing"));
}

} // namespace
