// A file planted where the real server's error log belongs, while another
// process, which only reads, holds a shared lock on the log folder (or on the
// file): setting the planted file aside needs the folder's exclusive lock,
// and is tried under the error log's mutex. The server never waits for it:
// its threads go on logging and serving, Ctrl-C or SIGTERM ends it at once,
// and once the lock is let go the planted file is set aside and the lines
// that could not be written are counted in the new log.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "common/Logging.h"
#include "tests/robustness/ServedClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ServerTest.h"
#include "tests/support/TempDir.h"

namespace robustness {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum class Held
{
    Folder,    // the log folder
    LinkedFile // the file the planted link points to
};

struct LockCase
{
    const char* name;
    Held held;
    int stopSignal;
    bool letGoBeforeTheStop;
};

void PrintTo(const LockCase& c, std::ostream* os)
{
    *os << c.name;
}

class LockedLogFolder : public ServerTest, public ::testing::WithParamInterface<LockCase>
{
protected:
    // Another program holding a shared lock (as a reader may) on `path`
    // until it is killed; it says when it holds it.
    std::unique_ptr<ChildProcess> holdSharedLock(const fs::path& path)
    {
        ChildProcess::Options options;
        options.args = {"--shared", "--no-fork", path.string(), "-c", "echo held && exec sleep 600"};
        auto holder = std::make_unique<ChildProcess>("flock", options);
        EXPECT_TRUE(holder->waitForOutput("held")) << holder->errors();
        return holder;
    }

    // A client whose command fails, which the server writes to its error
    // log before it closes the connection.
    void failACommand(std::uint16_t port)
    {
        ProtocolClient wrong(port);
        wrong.send("<nonsense/>");
        EXPECT_TRUE(wrong.waitForClose()) << "the thread that logs its failure was held";
    }

    TempDir m_outside{"locked-log-outside"};
    const fs::path m_victim = m_outside.path() / "victim.txt";
};

TEST_P(LockedLogFolder, LoggingNeverWaitsForTheLockAndTheServerStopsAtOnce)
{
    const LockCase& c = GetParam();
    const std::string precious = "a file of someone else's\n";
    writeFile(m_victim, precious);
    fs::create_directories(serverFolder());
    const fs::path errorLog = serverFolder() / "Error.log";
    fs::create_symlink(m_victim, errorLog);
    auto holder = holdSharedLock(c.held == Held::Folder ? serverFolder() : m_victim);

    StartOptions options;
    options.traceMask = TraceLifecycle;
    const std::uint16_t port = listenLoggingToFiles(options);
    ASSERT_NE(port, 0) << m_server->errors();

    // Two client threads log at once, one behind the other's mutex.
    failACommand(port);
    failACommand(port);
    auto local = connectServed(port, "studio-pc", kServerMachineGuid);
    EXPECT_TRUE(local) << "a client is still served";

    if (c.letGoBeforeTheStop)
    {
        holder.reset();
        failACommand(port);
        EXPECT_TRUE(waitUntil([&] {
            return serverLog("Error.log").find("Client command failed") != std::string::npos;
        })) << m_server->errors();
        const std::string log = serverLog("Error.log");
        EXPECT_NE(log.find(" -ERROR- The log file " + errorLog.string() +
                           " was a symbolic link: set aside as Error.log.set-aside"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(" lines ("), std::string::npos) << log;
        EXPECT_NE(log.find(" were not written to this log: a symbolic link stood in its place and could not be set "
                           "aside while another process held its folder locked"),
                  std::string::npos)
            << log;
    }

    const auto stopping = Clock::now();
    m_server->signal(c.stopSignal);
    const auto status = m_server->wait(answeredWithin(std::chrono::seconds(1)));
    std::cout << "stop to exit: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping).count() << " ms\n";
    EXPECT_EQ(status, 0) << "the server did not end\n" << m_server->errors();
    if (!status)
        m_server->signal(SIGKILL);
    if (c.held == Held::Folder && !c.letGoBeforeTheStop)
    {
        EXPECT_TRUE(fs::is_symlink(errorLog)) << "nothing was moved while the folder was locked";
    }
    else
    {
        EXPECT_TRUE(fs::is_symlink(errorLog.string() + ".set-aside"));
    }
    EXPECT_EQ(readFile(m_victim), precious);
}

INSTANTIATE_TEST_SUITE_P(WhileAReaderHoldsALock, LockedLogFolder,
                         ::testing::Values(LockCase{"FolderThroughCtrlC", Held::Folder, SIGINT, false},
                                           LockCase{"FolderThroughSigterm", Held::Folder, SIGTERM, false},
                                           LockCase{"FolderLetGoBeforeTheStop", Held::Folder, SIGINT, true},
                                           LockCase{"LinkedFileThroughSigterm", Held::LinkedFile, SIGTERM, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace robustness
