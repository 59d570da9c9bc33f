// A server that starts, or starts again, while an audio application holds
// the interface's driver (streaming, or only initialised): the device is
// served all the same, with the values the device holds, and the
// application's stream goes on untouched (no reset request, every captured
// sample where the emulator put it). The root driver still belongs to one
// server: a second opener is refused while the server holds it. An
// application held up inside a buffer switch while the rate changes or the
// interface goes hears of it once the stall is over.

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/DriverInterface.h"
#include "platform/DeviceInterfaces.h"
#include "platform/DeviceIo.h"
#include "platform/SystemRoot.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/SubscribedClient.h"

namespace servertest {
using namespace testsupport;
namespace dio = platform::deviceio;
namespace {

struct Interface
{
    const char* model;
    int interfaceClass;
    const char* driverLibrary; // the driver build that serves the class
    const char* driverName;
};

void PrintTo(const Interface& interface, std::ostream* stream)
{
    *stream << interface.model;
}

const Interface kInterfaces[] = {
    {"Moravel MH (3rd Gen)", 1, KESTROVAN_USB_DRIVER, "Kestrovan USB ASIO"},
    {kQuindelQB.name, kQuindelQB.interfaceClass, KESTROVAN_PCIE_DRIVER, "Kestrovan Thunderbolt ASIO"},
};

// What the applications do with the driver while the server comes and goes.
struct Application
{
    const char* what;
    std::vector<std::string> args; // of kestrovan-asiohost
    const char* ready;             // its line once it holds the driver
    bool streams;
    int count; // applications on the device at once
};

// The streaming case comes last: it ends with a rate change.
const Application kApplications[] = {
    {"only initialised", {"--idle"}, "initialised: waiting for a signal\n", false, 1},
    {"two streaming", {"--until-signal"}, "start: ASE_OK\n", true, 2},
};

// A rate other than the emulator's first, set before the application opens;
// a client changes it to the other at the end.
constexpr const char* kRate = "96000";
constexpr const char* kOtherRate = "48000";
// Periods stepped at a time: fewer than the emulator's capture ring holds,
// so none is overwritten before the applications have taken it.
constexpr int kPeriodsAtATime = 4;

class ServerBesideAudio : public EmulatorServerTest, public ::testing::WithParamInterface<Interface>
{
protected:
    void SetUp() override
    {
        // This process opens the root driver as a second server would.
        ::setenv(platform::kSystemRootVariable, root().c_str(), 1);
        StartEmulator({GetParam().model});
        emuctl({"rate", std::to_string(GetParam().interfaceClass), kRate});
        // Periods come when the test steps them: what the streams capture
        // does not hang on how soon a loaded machine runs their threads.
        emuctl({"stream", "mode", "step"});
        ChildProcess registration(binDir() / "kvregsvr", childOptions({GetParam().driverLibrary}));
        ASSERT_EQ(registration.wait(), 0) << registration.errors();
    }

    void TearDown() override
    {
        EmulatorServerTest::TearDown();
        ::unsetenv(platform::kSystemRootVariable);
    }

    ChildProcess::Options childOptions(std::vector<std::string> args) const
    {
        ChildProcess::Options options;
        options.args = std::move(args);
        options.environment[platform::kSystemRootVariable] = root().string();
        return options;
    }

    std::unique_ptr<ChildProcess> startApplication(const Application& application)
    {
        // setpriv ends the application with the test process, even one
        // killed outright.
        std::vector<std::string> args = {"--pdeathsig", "TERM", (binDir() / "kestrovan-asiohost").string()};
        args.insert(args.end(), application.args.begin(), application.args.end());
        args.insert(args.end(), {"--driver", GetParam().driverName});
        auto host = std::make_unique<ChildProcess>("setpriv", childOptions(args));
        EXPECT_TRUE(host->waitForOutput(application.ready)) << host->output() << host->errors();
        return host;
    }

    // Steps periods and waits until every started stream has taken them:
    // nothing queued, and its four waits issued again (the driver issues a
    // period's wait again once it has handed the period to the host).
    bool stepAndWaitForTheStreams()
    {
        emuctl({"stream", "step", std::to_string(kPeriodsAtATime)});
        return waitUntil([&] {
            for (const auto& line : linesOf(emuctl({"stream", "status"})))
                if (line.find("\tstarted=1") != std::string::npos &&
                    (line.find("\tqueued=0") == std::string::npos || line.find("\twaits=4") == std::string::npos))
                    return false;
            return true;
        });
    }

    // The server serves the interface: it arrives with the rate the device
    // runs at, and a nickname set before (when `nickname` is not empty)
    // comes back from the device. Sets the nickname `next`.
    void expectServed(std::uint16_t port, const std::string& nickname, const std::string& next)
    {
        SubscribedClient client(port, "e2e-host");
        ASSERT_TRUE(client.Connect()) << ServerRig::clientTrail(*m_server);
        const std::string nicknameId = matchFirst(client.arrival(), "<nickname id=\"(\\d+)\"");
        ASSERT_FALSE(nicknameId.empty()) << client.arrival();
        EXPECT_EQ(client.Value(rateId(client)), kRate);
        if (!nickname.empty())
        {
            EXPECT_EQ(client.Value(nicknameId), nickname);
        }
        client.Set(nicknameId, next);
        EXPECT_TRUE(client.Sees(nicknameId, next));
    }

    static std::string rateId(const SubscribedClient& client)
    {
        const std::string id = matchFirst(client.arrival(), "<sample-rate id=\"(\\d+)\"");
        EXPECT_FALSE(id.empty()) << client.arrival();
        return id;
    }

    // The "stream status" line of the stream that has buffers, empty when
    // none has.
    std::string streamWithBuffers()
    {
        for (const auto& line : linesOf(emuctl({"stream", "status"})))
            if (line.find("\tbuffers=1\t") != std::string::npos)
                return line;
        return {};
    }

    bool streamShows(const std::string& text)
    {
        return waitUntil([&] { return streamWithBuffers().find(text) != std::string::npos; });
    }

    // The root driver's file, opened as the platform library opens it.
    void expectSecondServerRefused()
    {
        const auto guid = dio::parseGuid(emulator::kInterfaceClassGuids[GetParam().interfaceClass]);
        ASSERT_TRUE(guid);
        const auto set = dio::DeviceInterfaceSet::present(*guid);
        dio::DeviceInterfaceData data;
        ASSERT_TRUE(set.enumInterface(0, data));
        char path[256];
        ASSERT_TRUE(set.interfaceDetail(data, path, sizeof path));
        const auto file = dio::createFile(path, dio::kGenericRead | dio::kGenericWrite, 0, dio::kOpenAlways,
                                          dio::kFileFlagOverlapped | dio::kFileAttributeNormal);
        EXPECT_EQ(file, dio::kInvalidDeviceHandle);
        EXPECT_EQ(dio::lastError(), dio::kErrorSharingViolation);
        if (file != dio::kInvalidDeviceHandle)
            dio::closeHandle(file);
    }
};

TEST_P(ServerBesideAudio, StartsAndRestartsServeTheInterfaceAndLeaveTheStreamAlone)
{
    int take = 0;
    std::string nickname;
    std::uint16_t port = 0;
    for (const auto& application : kApplications)
    {
        SCOPED_TRACE(application.what);
        std::vector<std::unique_ptr<ChildProcess>> hosts;
        for (int i = 0; i < application.count; ++i)
            hosts.push_back(startApplication(application));
        int stepped = 0;
        const auto step = [&] {
            if (!application.streams)
                return;
            EXPECT_TRUE(stepAndWaitForTheStreams()) << emuctl({"stream", "status"});
            stepped += kPeriodsAtATime;
        };
        step();

        // A server starting for the first time beside the applications, then
        // starting again (stopped as Ctrl-C stops it).
        for (const char* start : {"first start", "restart"})
        {
            SCOPED_TRACE(start);
            if (m_server)
            {
                ASSERT_EQ(stop(*m_server), 0);
            }
            ASSERT_TRUE(hosts.back()->running()) << hosts.back()->output();
            port = startListening();
            const std::string next = "Take " + std::to_string(++take);
            ASSERT_NO_FATAL_FAILURE(expectServed(port, nickname, next));
            nickname = next;
            expectSecondServerRefused();
            step(); // the streams go on beside the server
        }
        for (const auto& host : hosts)
            EXPECT_TRUE(host->running()) << host->output() << host->errors();
        if (!application.streams)
        {
            for (const auto& host : hosts)
            {
                host->signal(SIGINT);
                EXPECT_EQ(host->wait(std::chrono::seconds(30)), 0) << host->output() << host->errors();
            }
            // The next applications meet a server that starts after them.
            ASSERT_EQ(stop(*m_server), 0);
            m_server.reset();
            continue;
        }

        // Nothing of the starts asked the applications to reset.
        for (const auto& host : hosts)
            EXPECT_EQ(host->output().find("reset request"), std::string::npos) << host->output();

        // A client's rate change reaches the applications as a reset
        // request; they end their streams then, with a switch for every
        // period and every sample captured where the emulator put it.
        SubscribedClient client(port, "e2e-host");
        ASSERT_TRUE(client.Connect()) << ServerRig::clientTrail(*m_server);
        client.Set(rateId(client), kOtherRate);
        for (const auto& host : hosts)
        {
            EXPECT_EQ(host->wait(std::chrono::seconds(30)), 1) << host->output() << host->errors();
            const std::string report = host->output();
            EXPECT_NE(report.find("sample rate: " + std::string(kRate) + "\n"), std::string::npos) << report;
            EXPECT_NE(report.find("switches: " + std::to_string(stepped) + "\n"), std::string::npos) << report;
            EXPECT_NE(report.find("reset requests: 1\n"), std::string::npos) << report;
            EXPECT_NE(report.find("capture breaks: 0\n"), std::string::npos) << report;
        }
    }
}

// An application streaming 128-frame buffers at 48 kHz is held up inside its
// second buffer switch for 1 s and until the test has stepped the periods of
// that second: half of them, then the change (the rate to 96 kHz by a client
// of the server or by the emulator's tool, or the interface unplugged), then
// the other half at the new rate. Far more periods pile up than the ring
// holds: the oldest are missed, but the reset request waits for the
// application, which gets exactly one once the stall is over.
TEST_P(ServerBesideAudio, AnApplicationHeldInASwitchHearsOfARateChangeOrRemovalAfterIt)
{
    enum class Change
    {
        Client,
        Tool,
        Removal,
    };
    struct Case
    {
        const char* what;
        Change change;
    };
    // The removal comes last: the interface does not come back.
    const Case cases[] = {
        {"a client of the server changes the rate", Change::Client},
        {"the emulator's tool changes the rate", Change::Tool},
        {"the interface goes", Change::Removal},
    };
    constexpr int kHalfSecondAt48k = 187; // 128-frame periods
    constexpr int kHalfSecondAt96k = 375;
    constexpr int kHeldSwitch = 2;
    const std::string interfaceClass = std::to_string(GetParam().interfaceClass);
    const std::uint16_t port = startListening();
    emuctl({"stream", "period", "128"});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        emuctl({"rate", interfaceClass, kOtherRate});
        const Application application = {c.what,
                                         {"--until-signal", "--buffer", "128", "--hold-switch",
                                          std::to_string(kHeldSwitch), "--hold-ms", "1000", "--hold-until-usr1"},
                                         "start: ASE_OK\n",
                                         true,
                                         1};
        const auto host = startApplication(application);
        emuctl({"stream", "step", std::to_string(kHeldSwitch)});
        ASSERT_TRUE(host->waitForOutput("holding switch 2\n")) << host->output() << host->errors();
        // The first period's wait went back before the switch was held.
        ASSERT_TRUE(streamShows("\twaits=3\t")) << streamWithBuffers();
        emuctl({"stream", "step", std::to_string(kHalfSecondAt48k)});
        switch (c.change)
        {
        case Change::Client:
        {
            SubscribedClient client(port, "e2e-host");
            ASSERT_TRUE(client.Connect()) << ServerRig::clientTrail(*m_server);
            client.Set(rateId(client), kRate);
            ASSERT_TRUE(client.Sees(rateId(client), kRate));
            break;
        }
        case Change::Tool:
            emuctl({"rate", interfaceClass, kRate});
            break;
        case Change::Removal:
            emuctl({"unplug", GetParam().model});
            break;
        }
        ASSERT_TRUE(streamShows(c.change == Change::Removal ? "\tremoved=1\t" : "\tnotices=1\t"))
            << streamWithBuffers();
        emuctl({"stream", "step", std::to_string(kHalfSecondAt96k)});
        if (c.change != Change::Removal)
        {
            // Past the switches taken, three periods went to the waits left
            // and the queue kept the newest 64 (the ring's 8192 frames): the
            // others were missed.
            const int missed = kHalfSecondAt48k + kHalfSecondAt96k - 3 - 64;
            EXPECT_TRUE(streamShows("\tmissed=" + std::to_string(missed) + "\tnotices=1\t")) << streamWithBuffers();
        }
        host->signal(SIGUSR1);
        EXPECT_EQ(host->wait(std::chrono::seconds(30)), 1) << host->output() << host->errors();
        const std::string report = host->output();
        EXPECT_NE(report.find("released switch 2 after "), std::string::npos) << report;
        EXPECT_NE(report.find("sample rate: " + std::string(kOtherRate) + "\n"), std::string::npos) << report;
        EXPECT_NE(report.find("reset requests: 1\n"), std::string::npos) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Interfaces, ServerBesideAudio, ::testing::ValuesIn(kInterfaces),
                         [](const auto& info) { return modelTestName(info.param.model); });

} // namespace
} // namespace servertest
