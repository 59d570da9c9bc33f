// The daemon and the control tool as separate programs: serving, control
// requests, and a restart that keeps flash and router contents.

#include "tests/emulator/EmulatorTest.h"

#include "tests/support/ChildProcess.h"

#include "emulator/ControlRequests.h"

using namespace emutest;
using namespace emulator;
using testsupport::ChildProcess;

// Runs the daemon and the control tool as child processes and checks them from two sides: device
// handles opened in the test process, and the tool's exit status and text. Both children receive
// the same `KESTROVAN_SYSROOT`, the one setting here that ties a tool run to this daemon. A test
// starts the daemon before it opens a root handle or sends a control request, then reads the
// device handle from the root status. Each ends by stopping the daemon, which also checks for an
// orderly exit.
class DaemonTest : public EmulatorTest
{
protected:
    // Returns once the ready line has been seen, so callers can open interfaces at once. A missing
    // line is recorded as a failure but does not end the test, and the caller owns the child
    // either way.
    std::unique_ptr<ChildProcess> startDaemon()
    {
        ChildProcess::Options options;
        options.args = {"--devices",  (m_dir.path() / "Devices").string(),
                        "--profiles", (m_dir.path() / "profiles").string(),
                        "--reset-ms", "20",
                        "--plug",     std::string(kUsbModel) + "@USB0001"};
        options.environment["KESTROVAN_SYSROOT"] = m_root.string();
        auto daemon = std::make_unique<ChildProcess>(testsupport::binDir() / "kestrovan-emulatord", options);
        EXPECT_TRUE(daemon->waitForOutput("kestrovan-emulatord: ready")) << daemon->errors();
        return daemon;
    }

    // Runs the tool to completion. A run that yields no exit status gives -1, and stderr text
    // follows all of stdout, whatever order they were written in.
    std::pair<int, std::string> emuctl(std::vector<std::string> args)
    {
        ChildProcess::Options options;
        options.args = std::move(args);
        options.environment["KESTROVAN_SYSROOT"] = m_root.string();
        ChildProcess tool(testsupport::binDir() / "kestrovan-emuctl", options);
        const auto status = tool.wait();
        return {status.value_or(-1), tool.output() + tool.errors()};
    }

    // Takes the pointer by reference and leaves it null, so the same variable can hold the next
    // daemon.
    void stopDaemon(std::unique_ptr<ChildProcess>& daemon)
    {
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->wait(), 0);
        EXPECT_TRUE(daemon->output().find("kestrovan-emulatord: stopped") != std::string::npos);
        daemon.reset();
    }

    uint64_t firstHandle(dio::DeviceHandle file) { return le64(rootStatus(file), 40); }
};

TEST_F(DaemonTest, RestartKeepsFlashAndRouterContents)
{
    auto daemon = startDaemon();
    auto file = openRoot(1);
    uint64_t device = firstHandle(file);

    // A four-byte header, then 32 words of four bytes from 0x5000 to 0x501F.
    Payload routes;
    routes.u16(0).u8(1).u8(0);
    for (uint32_t i = 0; i < 32; ++i)
        routes.u32(0x5000 + i);
    ok(file, device, kCategoryRouter, 2, routes.bytes);
    ok(file, device, kCategoryApplication, 1, Payload().u32(5000).u32(3).u8(7).u8(8).u8(9).bytes);
    ok(file, device, kCategoryApplication, 2, Payload().u32(kFlashCommand).bytes);
    ok(file, device, kCategoryNvm, 2, Payload().u32(2).u32(0).bytes);
    // The word is written only after the polled progress byte reads 255.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return ok(file, device, kCategoryNvm, 3, Payload().u32(2).u32(0).bytes, 1).at(0) == 255; }));
    ok(file, device, kCategoryNvm, 4, Payload().u32(2).u32(16).u32(0).u32(0xCAFEF00D).bytes);
    // This handle belongs to the first daemon's interface, so it is closed before that process
    // stops.
    ASSERT_TRUE(dio::closeHandle(file));
    m_files.clear();
    stopDaemon(daemon);
    EXPECT_TRUE(palPath(1).empty()) << "a stopped daemon withdraws its interfaces";

    daemon = startDaemon();
    file = openRoot(1);
    // The handle is read afresh rather than assumed to survive the restart.
    device = firstHandle(file);
    // 32 entries of four bytes make 128, so the last one sits at 31 * 4 = 124 and must be 0x501F.
    const auto back = ok(file, device, kCategoryRouter, 1, Payload().u16(0).u8(32).u8(1).bytes, 128);
    ASSERT_EQ(back.size(), 128u);
    EXPECT_EQ(le32(back, 0), 0x5000u);
    EXPECT_EQ(le32(back, 124), 0x501Fu);
    EXPECT_EQ(ok(file, device, kCategoryApplication, 0, Payload().u32(5000).u32(3).bytes, 3),
              (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(le32(ok(file, device, kCategoryNvm, 5, Payload().u32(2).u32(16).u32(4).bytes, 4), 0), 0xCAFEF00Du);
    stopDaemon(daemon);
}

TEST_F(DaemonTest, ControlToolDrivesTheRunningDaemon)
{
    auto daemon = startDaemon();
    auto file = openRoot(1);
    const uint64_t device = firstHandle(file);
    // The daemon is another process, so the marker notification that ends the drain has to be sent
    // through the tool.
    drainEvents(file, [&] {
        auto [status, text] = emuctl({"notify", "USB0001", std::to_string(kDrainMarker)});
        EXPECT_EQ(status, 0) << text;
    });

    auto [status, text] = emuctl({"devices"});
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find(std::string(kUsbModel) + "\tUSB0001"), std::string::npos) << text;

    std::tie(status, text) = emuctl({"plug", kThunderboltModel});
    EXPECT_EQ(status, 0) << text;
    EXPECT_FALSE(palPath(0).empty());

    std::tie(status, text) = emuctl({"field", "USB0001", "64", "0", "8", "200", "monitor"});
    EXPECT_EQ(status, 0) << text;
    // The event must name both the device and the monitor group; the read at offset 64 then shows
    // that the value 200 was stored.
    auto event = eventOfType(file, kEventNotification, device);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->value, kMonitorGroup);
    EXPECT_EQ(ok(file, device, kCategoryApplication, 0, Payload().u32(64).u32(1).bytes, 1).at(0), 200);

    std::tie(status, text) = emuctl({"rate", "1", "44100"});
    EXPECT_EQ(status, 0) << text;
    // Waiting for the event first ensures the status is read after the rate change.
    ASSERT_TRUE(eventOfType(file, kEventStatusChanged));
    EXPECT_EQ(le32(rootStatus(file), 12), 44100u);

    std::tie(status, text) = emuctl({"fault", "status", "1", "0", "9"});
    EXPECT_EQ(status, 0) << text;
    // `command` exposes the raw status, which is needed here because the injected 9 is the
    // expected result.
    EXPECT_EQ(command(file, device, kCategoryPeak, 0, {}, 4).status, 9u);
    std::tie(status, text) = emuctl({"fault", "clear"});
    EXPECT_EQ(command(file, device, kCategoryPeak, 0, {}, 4).status, 0u);

    std::tie(status, text) = emuctl({"log"});
    EXPECT_EQ(status, 0);
    // The log still shows the failed request after the fault was cleared and the same request
    // succeeded.
    EXPECT_NE(text.find("1/0 [] status=9"), std::string::npos) << text;

    std::tie(status, text) = emuctl({"unplug", "nobody"});
    // A request the daemon refuses exits with 1, unlike the 2 for a usage error.
    EXPECT_EQ(status, 1);
    EXPECT_NE(text.find("error: No device 'nobody'"), std::string::npos) << text;

    std::tie(status, text) = emuctl({"unplug", "USB0001"});
    EXPECT_EQ(status, 0) << text;
    ASSERT_TRUE(eventOfType(file, kEventDevicesChanged, device));
    stopDaemon(daemon);
}

// The usage lists every request of the table with its arguments, the same
// from the tool alone and from the running daemon's "help" request.
TEST_F(DaemonTest, HelpListsEveryRequest)
{
    auto expectEveryRequest = [](const std::string& text) {
        for (const auto& request : controlRequests())
        {
            // Builds the exact entry line: a request without arguments ends right after its name,
            // with no trailing space, and its help follows on a line indented by six spaces.
            std::string line = "  " + std::string(request.name);
            if (!request.arguments.empty())
                line += " " + std::string(request.arguments);
            EXPECT_NE(text.find(line + "\n      " + std::string(request.help) + "\n"), std::string::npos)
                << line << " missing from:\n"
                << text;
        }
    };

    // Without a daemon: --help prints the usage and succeeds; no request at
    // all is a usage error.
    auto [status, text] = emuctl({"--help"});
    EXPECT_EQ(status, 0);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("usage: kestrovan-emuctl [--socket PATH] REQUEST [ARGUMENTS...]\n", 0), 0u) << text;
    expectEveryRequest(text);
    std::tie(status, text) = emuctl({});
    EXPECT_EQ(status, 2);
    expectEveryRequest(text);

    auto daemon = startDaemon();
    std::tie(status, text) = emuctl({"help"});
    EXPECT_EQ(status, 0) << text;
    expectEveryRequest(text);
    // The tool's stderr comes last in the text, so stray error output would also break this check.
    EXPECT_EQ(text.substr(text.size() - 3), "ok\n");

    std::tie(status, text) = emuctl({"help", "fault"});
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("  fault clear\n"), std::string::npos) << text;
    // The two leading spaces match an entry line, showing that the topic filters out other
    // requests.
    EXPECT_EQ(text.find("  plug "), std::string::npos) << text;

    std::tie(status, text) = emuctl({"help", "nothing"});
    EXPECT_EQ(status, 1);
    // Full equality also rules out a usage listing after the error.
    EXPECT_EQ(text, "error: unknown request 'nothing'\n");
    stopDaemon(daemon);
}
