// The rig's programs end with the test that started them: a test process
// killed outright (as at a time-out) leaves no emulator daemon and no server
// behind.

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

struct HeldProgram
{
    const char* name;    // of the test case
    const char* mode;    // the holder's first argument
    const char* pattern; // its line naming the program's pid
    bool rootFromHolder; // the line also names the root, left for us to remove
};

class AKilledTestLeavesNo : public ::testing::TestWithParam<HeldProgram>
{};

TEST_P(AKilledTestLeavesNo, RigProgram)
{
    const auto& program = GetParam();
    TempDir root("rig-holder");
    // The holder is built beside the test programs.
    const auto holderProgram = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "rig_holder";
    ChildProcess::Options options;
    options.args = {program.mode, program.rootFromHolder ? "rig-holder-server" : root.path().string()};
    ChildProcess holder(holderProgram, options);
    ASSERT_TRUE(holder.waitForOutput("\n", std::chrono::seconds(30))) << holder.errors();
    std::smatch found;
    const std::string output = holder.output();
    ASSERT_TRUE(std::regex_search(output, found, std::regex(program.pattern))) << output << holder.errors();
    const pid_t held = static_cast<pid_t>(std::stol(found[1].str()));
    ASSERT_TRUE(alive(held));

    holder.signal(SIGKILL);
    EXPECT_EQ(holder.wait(), 128 + SIGKILL);
    const bool ended = waitUntil([&] { return !alive(held); }, std::chrono::seconds(20));
    if (!ended)
        ::kill(held, SIGKILL); // the test fails without leaving it running
    if (program.rootFromHolder)
        std::filesystem::remove_all(found[2].str());
    EXPECT_TRUE(ended) << program.mode << " outlived its test";
}

INSTANTIATE_TEST_SUITE_P(TestRig, AKilledTestLeavesNo,
                         ::testing::Values(HeldProgram{"EmulatorDaemon", "daemon", "daemon (\\d+)", false},
                                           HeldProgram{"Server", "server", "server (\\d+) (\\S+)", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace testsupport
