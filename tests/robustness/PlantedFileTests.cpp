// Files planted where the real server keeps its own: a named pipe, a
// symbolic link to a file elsewhere, or a folder at every file it opens. It
// still listens and serves, never writes through a link or waits on a pipe,
// sets aside what stands where its files belong with an error line, and
// Ctrl-C ends it at once. An approval list it did not write (a record of
// megabytes, a link to an endless device, a list of thousands of approvals)
// never keeps the local client out.

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/Logging.h"
#include "tests/robustness/DeviceClient.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/TempDir.h"

namespace robustness {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsbModel = kQuindelQAUsb.name;
constexpr const char* kInstanceLock = "Global_Brisane 149F9408-4389-42F4-972F-A0D4E1429652.lock";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kCtrlCBound = std::chrono::seconds(3); // a sanitized server ends slower
constexpr long kMaxRssKb = 256 * 1024;                // and holds its shadow memory
#else
constexpr auto kCtrlCBound = std::chrono::seconds(1);
constexpr long kMaxRssKb = 64 * 1024;
#endif

enum class Kind
{
    Pipe,
    Link,
    Folder,
};

struct PlantCase
{
    const char* name;
    Kind kind;
    const char* described;
};

void PrintTo(const PlantCase& c, std::ostream* os)
{
    *os << c.name;
}

class PlantedFiles : public EmulatorServerTest, public ::testing::WithParamInterface<PlantCase>
{
protected:
    std::string errorLog() const { return serverLog("Error.log"); }

    void plant(const fs::path& at, Kind kind)
    {
        fs::create_directories(at.parent_path());
        switch (kind)
        {
        case Kind::Pipe:
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at << ": " << std::strerror(errno);
            break;
        case Kind::Link:
            fs::create_symlink(m_victim, at);
            break;
        case Kind::Folder:
            fs::create_directory(at);
            writeFile(at / "inside", "kept");
            break;
        }
    }

    TempDir m_outside{"planted-outside"};
    const fs::path m_victim = m_outside.path() / "victim.txt";
};

TEST_P(PlantedFiles, TheServerListensServesAndEndsWithoutFollowingOrWaiting)
{
    const PlantCase& c = GetParam();
    const std::string precious = "a file of someone else's\n";
    writeFile(m_victim, precious);
    StartEmulator({kUsbModel});

    // Every file the server opens, and what it says of one planted there.
    const fs::path auth = authFile();
    const std::string setAside = std::string(" was ") + c.described;
    struct OwnFile
    {
        fs::path path;
        std::string line; // in Error.log; empty: none
        bool setAside;
    };
    const std::vector<OwnFile> files = {
        {root() / "run" / kInstanceLock, "The instance lock " + (root() / "run" / kInstanceLock).string() + setAside,
         true},
        {serverFolder() / "Error.log", "The log file " + (serverFolder() / "Error.log").string() + setAside, true},
        {serverFolder() / "Trace.log", "The log file " + (serverFolder() / "Trace.log").string() + setAside, true},
        {serverFolder() / "TraceMask.txt",
         "The trace mask file " + (serverFolder() / "TraceMask.txt").string() + " is " + c.described +
             ", not a file: it is not read",
         false},
        {auth, "The approval list " + auth.string() + setAside + ", not a file: not read, set aside", true},
        // Replaced by a file of its own at every save; a folder, which cannot
        // be removed, is set aside.
        {auth.string() + ".tmp",
         c.kind == Kind::Folder ? "The approval list's temporary file " + auth.string() + ".tmp" + setAside : "",
         c.kind == Kind::Folder},
    };
    for (const OwnFile& file : files)
        plant(file.path, c.kind);

    StartOptions options;
    options.traceMask = TraceLifecycle | TraceDevices;
    const std::uint16_t port = listenLoggingToFiles(options);
    ASSERT_NE(port, 0) << m_server->errors() << errorLog();

    DeviceClient client(port);
    const auto device = client.waitForArrival(kUsbModel);
    ASSERT_TRUE(device) << errorLog();
    ASSERT_TRUE(client.subscribe(*device));
    EXPECT_TRUE(client.setNickname(*device, "Planted")) << errorLog();

    // A stranger asking for approval makes the list save; a bad command an error line.
    ProtocolClient stranger(port);
    stranger.sendDetails("stranger-pc", "stranger-key");
    stranger.send("<device-subscribe devid=\"" + std::to_string(*device) + "\"/>");
    EXPECT_TRUE(waitUntil(
        [&] {
            return serverLog("Authorisation/auth.csv").find("stranger-key,stranger-pc,not approved") !=
                   std::string::npos;
        },
        10s))
        << errorLog();
    ProtocolClient wrong(port);
    wrong.send("<nonsense/>");
    EXPECT_TRUE(waitUntil([&] { return errorLog().find("Client command failed: ") != std::string::npos; }, 10s))
        << errorLog();
    EXPECT_TRUE(client.served());

    const auto stopping = Clock::now();
    m_server->signal(SIGINT);
    const auto status = m_server->wait(kCtrlCBound);
    std::cout << "Ctrl-C to exit: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping).count() << " ms\n";
    EXPECT_EQ(status, 0) << m_server->errors() << errorLog();
    if (!status)
        m_server->signal(SIGKILL);

    const std::string errors = errorLog();
    for (const OwnFile& file : files)
    {
        SCOPED_TRACE(file.path.filename().string());
        if (!file.line.empty())
        {
            EXPECT_NE(errors.find(file.line), std::string::npos) << errors;
        }
        const fs::path aside = file.path.string() + ".set-aside";
        EXPECT_EQ(fs::exists(fs::symlink_status(aside)), file.setAside);
        if (file.setAside && c.kind == Kind::Folder)
        {
            EXPECT_EQ(readFile(aside / "inside"), "kept");
        }
    }
    // Nothing outside the server's folders was written.
    EXPECT_EQ(readFile(m_victim), precious);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_outside.path()), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(AtEveryFile, PlantedFiles,
                         ::testing::Values(PlantCase{"NamedPipe", Kind::Pipe, "a named pipe"},
                                           PlantCase{"LinkElsewhere", Kind::Link, "a symbolic link"},
                                           PlantCase{"Folder", Kind::Folder, "a folder"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Approval lists that the server did not write: the local client connects
// and is served, and the server stays small.
class ForeignApprovalList : public EmulatorServerTest
{};

TEST_F(ForeignApprovalList, AHugeRecordOrALinkToAnEndlessDeviceKeepsNobodyOut)
{
    struct Case
    {
        const char* name;
        std::function<void(const fs::path&)> write;
    };
    const Case cases[] = {
        {"a host name of 17 MB",
         [](const fs::path& auth) {
             writeFile(auth, "1\r\nforeign-key," + std::string(17 * 1024 * 1024, 'h') + ",approved\r\n");
         }},
        {"a link to an endless device", [](const fs::path& auth) { fs::create_symlink("/dev/zero", auth); }},
    };
    StartEmulator({kUsbModel});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::create_directories(authFile().parent_path());
        fs::remove_all(authFile());
        c.write(authFile());
        DeviceClient client(startListening());
        const auto device = client.waitForArrival(kUsbModel);
        ASSERT_TRUE(device) << m_server->errors();
        ASSERT_TRUE(client.subscribe(*device));
        EXPECT_TRUE(client.setNickname(*device, "Foreign")) << m_server->errors();
        EXPECT_TRUE(client.served());
        const long peakKb = m_server->statusKb("VmHWM");
        std::cout << c.name << ": peak RSS " << peakKb / 1024 << " MB\n";
        EXPECT_LT(peakKb, kMaxRssKb);
        EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
    }
}

// A list of many approvals: the local client's handshake tells it of the
// newest of them, each message within what a client reads, and the client
// stays served; an approval it was not told of comes when that client asks.
TEST_F(ForeignApprovalList, ALongListNeverKeepsTheLocalClientOut)
{
    constexpr std::size_t kApproved = 20000;
    constexpr std::size_t kToldAtHandshake = 1024;
    std::string list = "1\r\n";
    for (std::size_t i = 0; i < kApproved; ++i)
        list += "key-" + std::to_string(i) + ",host-" + std::to_string(i) + ",approved\r\n";
    fs::create_directories(authFile().parent_path());
    writeFile(authFile(), list);
    const std::uint16_t port = startListening();

    ProtocolClient local(port);
    local.sendDetails("studio-pc", kServerMachineGuid);
    std::size_t approvals = 0;
    bool newestTold = false;
    local.send("<keep-alive/>");
    const auto echo = local.receiveMatching(
        [&](const std::string& frame) {
            if (frame.find("<approval ") != std::string::npos)
            {
                ++approvals;
                newestTold =
                    newestTold || frame.find("host-" + std::to_string(kApproved - 1) + "\"") != std::string::npos;
            }
            return frame.find("<keep-alive/>") != std::string::npos;
        },
        30s);
    ASSERT_TRUE(echo) << m_server->errors();
    EXPECT_EQ(approvals, kToldAtHandshake);
    EXPECT_TRUE(newestTold);

    // The first approval, not told of, comes when its client subscribes.
    ProtocolClient first(port);
    first.sendDetails("host-0", "key-0");
    first.send("<device-subscribe devid=\"1\"/>");
    const auto told = local.receiveStartingWith("<approval hostname=\"host-0\"", 10s);
    ASSERT_TRUE(told) << m_server->errors();
    EXPECT_NE(told->find("authorised=\"true\""), std::string::npos) << *told;
}

// The running server's instance lock given a second name (as a backup by
// hard links gives every file): a second server in the same root is still
// refused, and the first goes on serving.
class LinkedInstanceLock : public ServerTest
{};

TEST_F(LinkedInstanceLock, KeepsASecondServerOut)
{
    const std::uint16_t port = startListening();
    const fs::path lock = root() / "run" / kInstanceLock;
    ASSERT_TRUE(fs::is_regular_file(lock));
    fs::create_hard_link(lock, root() / "run" / "instance-lock.backup");

    auto second = startServer();
    EXPECT_EQ(second->wait(), 255) << second->output(); // -1
    EXPECT_TRUE(second->waitForError("Failed to start the server - another instance is already running"))
        << second->errors();
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock.string() + ".set-aside")));
    ProtocolClient client(port);
    client.send("<keep-alive/>");
    EXPECT_EQ(client.receive(), "<keep-alive/>");
    EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
}

} // namespace
} // namespace robustness
