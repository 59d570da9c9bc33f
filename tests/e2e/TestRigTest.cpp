// The rig's programs end with the test that started them: a test process
// killed outright (as at a time-out) leaves no emulator daemon behind.

#include <csignal>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace testsupport {
namespace {

// Whether the process still runs (a zombie no longer does).
bool alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(TestRig, AKilledTestLeavesNoEmulatorDaemon)
{
    TempDir root("rig-holder");
    // The holder is built beside the test programs.
    const auto holderProgram = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "emulator_daemon_holder";
    ChildProcess::Options options;
    options.args = {root.path().string()};
    ChildProcess holder(holderProgram, options);
    ASSERT_TRUE(holder.waitForOutput("\n", std::chrono::seconds(30))) << holder.errors();
    std::smatch found;
    const std::string output = holder.output();
    ASSERT_TRUE(std::regex_search(output, found, std::regex("daemon (\\d+)"))) << output << holder.errors();
    const pid_t daemon = static_cast<pid_t>(std::stol(found[1].str()));
    ASSERT_TRUE(alive(daemon));

    holder.signal(SIGKILL);
    EXPECT_EQ(holder.wait(), 128 + SIGKILL);
    const bool ended = waitUntil([&] { return !alive(daemon); }, std::chrono::seconds(20));
    if (!ended)
        ::kill(daemon, SIGKILL); // the test fails without leaving it running
    EXPECT_TRUE(ended) << "the emulator daemon outlived its test";
}

} // namespace
} // namespace testsupport
