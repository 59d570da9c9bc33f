// The real server without a free file descriptor: the connected clients are
// still served, a newcomer and a device plugged meanwhile wait for one to be
// free, and the log says once why they wait, in its file too; connections
// that have sent nothing make room for newcomers, and a wait that fails for
// want of descriptors still looks at the connections waiting. Without room for a
// newcomer's threads, that newcomer is closed and the server goes on.

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/robustness/DeviceClient.h"
#include "tests/robustness/QuietServerTest.h"
#include "tests/robustness/RawPeer.h"
#include "tests/robustness/ServedClient.h"
#include "tests/support/AddressSpaceLimit.h"
#include "tests/support/DescriptorLimit.h"
#include "tests/support/Ports.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDir.h"

namespace robustness {
namespace {

using namespace testsupport;

constexpr const char* kUsbModel = kQuindelQAUsb.name;
constexpr const char* kShortage = "Too many open files";

class DescriptorShortage : public QuietServerTest
{
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizers' runtime in a server that has no descriptor left
        // cannot make the pipe its memory checks use, and reports faults
        // that are not there (an "invalid vptr" of any object).
        GTEST_SKIP() << "a sanitized server cannot run without free descriptors";
#endif
        QuietServerTest::SetUp();
    }

    // The server once its discovery responder has bound its socket (2 s
    // after the start): a shortage before then ends the server at that
    // bind, which is not what these tests look at.
    std::uint16_t startQuietServer()
    {
        const std::uint16_t port = QuietServerTest::startQuietServer();
        awaitDiscovery();
        return port;
    }
    std::uint16_t listenLoggingToFiles(StartOptions options)
    {
        const std::uint16_t port = QuietServerTest::listenLoggingToFiles(std::move(options));
        awaitDiscovery();
        return port;
    }

private:
    void awaitDiscovery()
    {
        EXPECT_TRUE(waitUntil(
            [&] {
                return exchangeDatagram(m_discoveryPort, discoveryRequest(), std::chrono::milliseconds(300))
                    .has_value();
            },
            std::chrono::seconds(30)))
            << m_server->errors();
    }
};

// Out of descriptors, the listener cannot accept: it says so once per
// episode, keeps its port, serves the connected clients, and accepts the
// newcomers that waited once descriptors are free again.
TEST_F(DescriptorShortage, TheListenerWaitsForAFreeDescriptorAndSaysSoOncePerEpisode)
{
    StartEmulator({kUsbModel});
    const std::uint16_t port = startQuietServer();
    DeviceClient connected(port);
    ASSERT_TRUE(connected.waitForArrival(kUsbModel)) << m_server->errors();
    DescriptorLimit limit(m_server->pid());
    const std::string warning = "Unable to accept connections: " + std::string(kShortage);

    // Every client stays connected to the end: one that left would free a
    // descriptor below the limit.
    std::vector<std::unique_ptr<DeviceClient>> newcomers;
    for (std::size_t episode = 1; episode <= 2; ++episode)
    {
        SCOPED_TRACE("episode " + std::to_string(episode));
        limit.exhaust();
        // The connection is made in the listener's backlog; its details wait there.
        DeviceClient& newcomer = *newcomers.emplace_back(std::make_unique<DeviceClient>(port));
        ASSERT_TRUE(waitUntil([&] { return occurrences(m_server->errors(), warning) == episode; }, 20s))
            << m_server->errors();
        EXPECT_TRUE(connected.served()) << m_server->errors();
        // A second newcomer in the same episode is no new episode.
        DeviceClient& second = *newcomers.emplace_back(std::make_unique<DeviceClient>(port));
        EXPECT_TRUE(connected.served());
        limit.restore();
        EXPECT_TRUE(newcomer.waitForArrival(kUsbModel)) << m_server->errors();
        EXPECT_TRUE(second.waitForArrival(kUsbModel)) << m_server->errors();
        EXPECT_TRUE(newcomer.served());
        EXPECT_EQ(occurrences(m_server->errors(), warning), episode) << m_server->errors();
    }
    EXPECT_EQ(occurrences(m_server->output(), "Accepting connections on port "), 1u) << "the port changed";
    EXPECT_EQ(occurrences(m_server->output(), "Accepting connections again on port " + std::to_string(port)), 2u)
        << m_server->output();
}

// A device plugged again while the server has no free descriptor cannot be
// mounted: the line says why, naming no fault of its description file, and
// the mount is tried again until it works once descriptors are free.
TEST_F(DescriptorShortage, ADevicePluggedWithoutAFreeDescriptorArrivesOnceOneIsFree)
{
    StartEmulator({kUsbModel});
    const std::uint16_t port = startQuietServer();
    DeviceClient client(port);
    const auto first = client.waitForArrival(kUsbModel);
    ASSERT_TRUE(first) << m_server->errors();
    ASSERT_TRUE(m_emulator->control({"unplug", kUsbModel}).ok());
    ASSERT_TRUE(client.waitForRemoval(*first));

    DescriptorLimit limit(m_server->pid());
    limit.exhaust();
    ASSERT_TRUE(m_emulator->control({"plug", kUsbModel}).ok());
    const std::string line = "Error mounting device " + std::string(kUsbModel) + ": Failed to load ";
    ASSERT_TRUE(m_server->waitForError(line, 30s)) << m_server->errors();
    const std::string errors = m_server->errors();
    const auto at = errors.find(line);
    const std::string text = errors.substr(at, errors.find('\n', at) - at);
    EXPECT_NE(text.find(std::string(kUsbModel) + ".xml: " + kShortage), std::string::npos) << text;
    EXPECT_EQ(occurrences(errors, "file could not be loaded or is invalid"), 0u) << errors;

    limit.restore();
    const auto again = client.waitForArrival(kUsbModel, *first);
    ASSERT_TRUE(again) << m_server->errors();
    ASSERT_TRUE(client.subscribe(*again));
    EXPECT_TRUE(client.setNickname(*again, "Arrived")) << m_server->errors();
}

// In file logging mode the warning reaches Error.log: the logs keep a
// descriptor back for such a line.
TEST_F(DescriptorShortage, TheWarningIsWrittenToTheErrorLogToo)
{
    StartEmulator({kUsbModel});
    StartOptions options;
    options.traceMask = TraceLifecycle;
    const std::uint16_t port = listenLoggingToFiles(options);
    ASSERT_NE(port, 0) << m_server->errors();
    DeviceClient connected(port);
    ASSERT_TRUE(connected.waitForArrival(kUsbModel)) << serverLog("Error.log");
    DescriptorLimit limit(m_server->pid());
    limit.exhaust();
    // A descriptor that the server held for a moment as the limit was set
    // (a log file being written) is free below it again: newcomers come
    // until one finds none left, each accepted one answered.
    const std::string warning = " -WARNING- Unable to accept connections: " + std::string(kShortage);
    std::vector<std::unique_ptr<ProtocolClient>> newcomers;
    bool warned = false;
    for (int attempt = 0; attempt < 4 && !warned; ++attempt)
    {
        auto& newcomer = *newcomers.emplace_back(std::make_unique<ProtocolClient>(port));
        newcomer.sendDetails("newcomer-pc", kServerMachineGuid);
        waitUntil(
            [&] {
                warned = occurrences(serverLog("Error.log"), warning) == 1;
                return warned || newcomer.receive(50ms).has_value();
            },
            20s);
    }
    EXPECT_TRUE(warned) << serverLog("Error.log") << serverLog("Trace.log");
    EXPECT_TRUE(connected.served());
    limit.restore();
    EXPECT_TRUE(newcomers.back()->receiveStartingWith("<client-details", 20s)) << serverLog("Error.log");
}

// Out of descriptors while connections that have sent nothing hold some:
// each newcomer is accepted in place of the one that has waited longest, and
// served at once; a connection that has begun its frame keeps its own, and
// nobody has to wait, so the log has no warning.
TEST_F(DescriptorShortage, ConnectionsThatSentNothingMakeRoomForNewcomers)
{
    const std::uint16_t port = startQuietServer();
    const auto waitingConnections = [&](std::size_t count) {
        return waitUntil([&] { return occurrences(m_server->output(), "Connected to client 127.0.0.1:") >= count; },
                         20s);
    };
    RawPeer speaking(port);
    ASSERT_TRUE(speaking.sendAll("Length=00"));
    ASSERT_TRUE(waitingConnections(1)) << m_server->output();
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (int i = 0; i < 12; ++i)
        silent.push_back(std::make_unique<RawPeer>(port));
    ASSERT_TRUE(waitingConnections(1 + silent.size())) << m_server->output();

    DescriptorLimit limit(m_server->pid());
    limit.exhaust();
    std::vector<std::unique_ptr<ProtocolClient>> newcomers;
    for (int i = 0; i < 3; ++i)
    {
        const auto started = std::chrono::steady_clock::now();
        auto newcomer = connectServed(port, "studio-pc", kServerMachineGuid);
        ASSERT_TRUE(newcomer) << i << "\n" << m_server->errors();
        EXPECT_LT(std::chrono::steady_clock::now() - started, answeredWithin(1s)) << i;
        newcomers.push_back(std::move(newcomer));
    }
    EXPECT_TRUE(silent.front()->closedWithin(5s));
    // One for each newcomer at most (fewer where a descriptor was free).
    const auto closed = std::count_if(silent.begin(), silent.end(), [](const auto& peer) { return peer->closedNow(); });
    EXPECT_LE(closed, static_cast<long>(newcomers.size()));
    EXPECT_FALSE(speaking.closedNow());
    EXPECT_EQ(occurrences(m_server->errors(), "Unable to accept connections"), 0u) << m_server->errors();
}

// Out of descriptors while silent connections from another machine wait: a
// local newcomer is accepted in place of the one that has waited longest;
// as many silent connections again come from that machine before the
// newcomer's details, each accepted in place of one of that machine's (its
// address pays for each close), never of the newcomer, which is served once
// it says who it is.
TEST_F(DescriptorShortage, ANewcomerWhoseDetailsComeLateIsNotClosedForLaterSilentOnes)
{
    std::string why;
    if (!enterNetworkWithRemotePeer(why))
        GTEST_SKIP() << "no remote peer can be played here: " << why;
    const std::uint16_t port = startQuietServer();
    const auto connected = [&](const std::string& prefix, std::size_t count) {
        return waitUntil([&] { return occurrences(m_server->output(), "Connected to client " + prefix) >= count; },
                         20s);
    };
    const std::string remote = std::string(kRemoteAddress) + ":";
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (int i = 0; i < 4; ++i)
        silent.push_back(std::make_unique<RawPeer>(port, kRemoteAddress));
    ASSERT_TRUE(connected(remote, 4)) << m_server->output();

    DescriptorLimit limit(m_server->pid());
    limit.exhaust();
    ProtocolClient newcomer(port);
    const std::string newcomerText = "127.0.0.1:" + std::to_string(newcomer.localPort());
    ASSERT_TRUE(connected(newcomerText, 1)) << m_server->output();
    for (int i = 0; i < 4; ++i)
        silent.push_back(std::make_unique<RawPeer>(port, kRemoteAddress));
    ASSERT_TRUE(connected(remote, 8)) << m_server->output();

    newcomer.sendDetails("studio-pc", kServerMachineGuid);
    EXPECT_TRUE(newcomer.receiveStartingWith("<client-details id=", answeredWithin(1s))) << m_server->output();
    EXPECT_EQ(occurrences(m_server->output(), "closing the connection from " + newcomerText), 0u) << m_server->output();
}

// With the descriptor limit below the connections that wait, the door's
// poll fails (more descriptors than the limit): it says so once, and still
// looks at the waiting connections, so one that says who it is meanwhile is
// served.
TEST_F(DescriptorShortage, AFailedWaitStillLooksAtTheWaitingConnections)
{
    const std::uint16_t port = startQuietServer();
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (int i = 0; i < 12; ++i)
        silent.push_back(std::make_unique<RawPeer>(port));
    ProtocolClient late(port);
    ASSERT_TRUE(waitUntil(
        [&] { return occurrences(m_server->output(), "Connected to client 127.0.0.1:") >= 1 + silent.size(); }, 20s))
        << m_server->output();

    DescriptorLimit limit(m_server->pid());
    limit.lowerTo(4);
    // One that leaves wakes the door, whose next poll then fails.
    silent.pop_back();
    ASSERT_TRUE(m_server->waitForError("Unable to wait for connections: Invalid argument", 20s)) << m_server->errors();
    late.sendDetails("studio-pc", kServerMachineGuid);
    late.send("<keep-alive/>");
    EXPECT_EQ(late.receiveStartingWith("<keep-alive/>", answeredWithin(1s)), "<keep-alive/>") << m_server->errors();
    limit.restore();
    EXPECT_EQ(occurrences(m_server->errors(), "Unable to wait for connections"), 1u) << m_server->errors();
}

class ThreadShortage : public QuietServerTest
{
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizers' runtime maps its own memory as the server goes,
        // which a limited address space refuses anywhere.
        GTEST_SKIP() << "a sanitized server cannot run in a limited address space";
#endif
        QuietServerTest::SetUp();
    }
};

// A newcomer whose threads cannot be made (no room for their stacks) is
// closed with a line that says why; the server serves the others and, once
// there is room again, newcomers. (A connection is given its threads once it
// takes a place, when it says who it is.)
TEST_F(ThreadShortage, ANewcomerWhoseThreadsCannotBeMadeIsClosedAndTheServerGoesOn)
{
    StartEmulator({kUsbModel});
    const std::uint16_t port = startQuietServer();
    DeviceClient connected(port);
    const auto device = connected.waitForArrival(kUsbModel);
    ASSERT_TRUE(device) << m_server->errors();
    ASSERT_TRUE(connected.subscribe(*device));

    AddressSpaceLimit limit(m_server->pid());
    limit.exhaust(m_server->statusKb("VmSize"));
    const std::string line = "Unable to serve a new client from 127.0.0.1: its threads could not be created (";
    // Stacks kept from threads that ended serve some newcomers; each stays
    // connected, holding its stacks, until one finds none left.
    std::vector<std::unique_ptr<ProtocolClient>> newcomers;
    bool closed = false;
    for (int attempt = 0; attempt < 8 && !closed; ++attempt)
    {
        auto& newcomer = *newcomers.emplace_back(std::make_unique<ProtocolClient>(port));
        bool served = false;
        try
        {
            newcomer.sendDetails("newcomer-" + std::to_string(attempt), "newcomer-key");
            newcomer.send("<keep-alive/>");
            served = newcomer.receive(10s).has_value();
        }
        catch (const std::exception&)
        {
            // Closed as soon as its details came, before the keep-alive went.
        }
        closed = !served;
    }
    EXPECT_TRUE(closed) << m_server->errors();
    ASSERT_TRUE(m_server->waitForError(line, 10s)) << m_server->errors();
    const std::string errors = m_server->errors();
    const auto at = errors.find(line);
    std::cout << errors.substr(at, errors.find('\n', at) - at) << "\n";
    EXPECT_TRUE(m_server->running());
    EXPECT_TRUE(connected.served()) << m_server->errors();

    limit.restore();
    DeviceClient later(port);
    EXPECT_TRUE(later.waitForArrival(kUsbModel)) << m_server->errors();
    EXPECT_TRUE(connected.setNickname(*device, "Went on")) << m_server->errors();
}

} // namespace
} // namespace robustness
