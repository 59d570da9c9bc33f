// The library against the emulator daemon in another process, driven by the
// control tool, as the server meets it on a machine.
#include "tests/pal/EmulatorHost.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <thread>

#include <gtest/gtest.h>

using namespace paltest;

namespace {

// Runs the daemon as a child process under a temporary root and lets a test create the library's
// system in this process. The members are in an order that matters on destruction: system goes
// first, then the host it reports to, then the daemon, and the temporary folder last.
class LibraryOnDaemon : public ::testing::Test
{
protected:
    void SetUp() override { ::setenv("KESTROVAN_SYSROOT", root().c_str(), 1); }
    // The library lets go of its devices before the daemon is stopped; the other way round, a test
    // would also run through the loss of the daemon. The exit code 0 proves an orderly stop on
    // SIGTERM.
    void TearDown() override
    {
        system.reset();
        if (daemon)
        {
            daemon->signal(SIGTERM);
            EXPECT_EQ(daemon->wait(std::chrono::seconds(10)), 0);
        }
        ::unsetenv("KESTROVAN_SYSROOT");
    }

    std::string root() const { return (m_dir.path() / "root").string(); }

    void startDaemon(std::vector<std::string> extra)
    {
        testsupport::ChildProcess::Options o;
        o.args = {"--devices", fixtureFolder().string(), "--profiles", fixtureFolder().string()};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        o.environment["KESTROVAN_SYSROOT"] = root();
        daemon = std::make_unique<testsupport::ChildProcess>(testsupport::binDir() / "kestrovan-emulatord", o);
        // The wait for the ready line keeps the library from looking before the daemon answers.
        // ASSERT leaves just this function, so the test itself goes on after a failure.
        ASSERT_TRUE(daemon->waitForOutput("kestrovan-emulatord: ready")) << daemon->errors();
    }

    std::string control(std::vector<std::string> args)
    {
        testsupport::ChildProcess::Options o;
        o.args = std::move(args);
        o.environment["KESTROVAN_SYSROOT"] = root();
        testsupport::ChildProcess tool(testsupport::binDir() / "kestrovan-emuctl", o);
        const auto status = tool.wait(std::chrono::seconds(10));
        EXPECT_EQ(status, 0) << tool.output() << tool.errors();
        // The exit can be seen before the last of the output was read.
        EXPECT_TRUE(tool.waitForOutput("ok\n"));
        return tool.output();
    }

    testsupport::TempDir m_dir{"pal-daemon"};
    std::unique_ptr<testsupport::ChildProcess> daemon;
    JournalHost host;
    std::shared_ptr<Pal::System> system;
};

TEST_F(LibraryOnDaemon, DevicesOfTheDaemonAreFoundDrivenAndLost)
{
    startDaemon({"--plug", kUsbModel});
    system = Pal::System::createSystem(&host);
    auto device = host.device("d1");
    ASSERT_TRUE(device);
    EXPECT_EQ(host.linesOf("d1").at(1), "mount");
    EXPECT_EQ(device->serialNumber(), "USB0001");

    control({"meter", kUsbModel, "all", "0x1234"});
    std::vector<uint32_t> meters(300);
    device->getPeaks(0, meters.data(), 300, true);
    // The comparison is limited to the low 24 bits.
    EXPECT_EQ(meters[299] & 0xFFFFFF, 0x1234u);

    const float gain = 0.5f;
    device->setMixerGains(3, 2, &gain, 1);
    float back = 0;
    device->getMixerGains(3, 2, &back, 1);
    EXPECT_EQ(back, 0.5f);

    control({"notify", kUsbModel, "0x00200000"});
    EXPECT_TRUE(host.waitFor("d1 user 0x00200000"));

    control({"plug", kTbModel});
    EXPECT_TRUE(host.waitFor("d2 mount"));
    control({"unplug", kUsbModel});
    EXPECT_TRUE(host.waitFor("d1 removed"));
    // The line before the final removed line must be the unmount.
    EXPECT_EQ(*(host.linesOf("d1").end() - 2), "unmount");
}

TEST_F(LibraryOnDaemon, ADaemonThatStopsTakesItsDriversAndDevicesAlong)
{
    startDaemon({"--plug", kUsbModel, "--plug", kTbModel});
    system = Pal::System::createSystem(&host);
    ASSERT_EQ(host.deviceCount(), 2u);
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait(std::chrono::seconds(10)), 0);
    // Without this, TearDown would signal and wait for a process that has already ended.
    daemon.reset();
    EXPECT_TRUE(host.waitFor("d1 removed"));
    EXPECT_TRUE(host.waitFor("d2 removed"));
    EXPECT_TRUE(host.has("d1 unmount"));
    EXPECT_TRUE(host.has("d2 unmount"));
}

TEST_F(LibraryOnDaemon, ABusyDriverAtStartIsWaitedFor)
{
    startDaemon({"--plug", kUsbModel});
    // The driver stays busy until the library has been seen refused, however
    // long the library takes to come to its first open.
    control({"fault", "busy-open", "600000"});
    std::string failure;
    // createSystem blocks while the driver is busy, so it runs on its own thread. An exception
    // leaving that thread would end the whole process, hence the text is carried out in failure.
    std::thread starting([&] {
        try
        {
            system = Pal::System::createSystem(&host);
        }
        catch (const std::exception& e)
        {
            failure = e.what();
        }
    });
    const bool refused = testsupport::waitUntil([&] { return control({"log"}).find("error=170") != std::string::npos; },
                                                std::chrono::seconds(8));
    // The fault has to be cleared before the join, which would otherwise wait on a driver that
    // stays busy. The join in turn comes before the assertions, as an early return with the thread
    // still joinable would terminate the process.
    control({"fault", "clear"});
    starting.join();
    EXPECT_TRUE(refused) << "no open was answered busy";
    // The open was retried until the driver was ready, before createSystem returned.
    ASSERT_EQ(failure, "");
    ASSERT_EQ(host.deviceCount(), 1u);
    EXPECT_TRUE(host.has("d1 mount"));
}

} // namespace
