// Peers on the network that try to stall, lock out, flood or mislead the
// server: a subscriber that stops reading, connections that trickle bytes or
// never say who they are, clients that come and go, remote clients that hold
// every slot, a flood of identities, a stranger
// that claims the local host name, and commands that carry a line of their
// own for the log. Each attack is played against the real server.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/PairId.h"
#include "tests/robustness/DeviceClient.h"
#include "tests/robustness/RawPeer.h"
#include "tests/robustness/ServedClient.h"
#include "tests/support/EmulatorDaemon.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/RepeatingThread.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ServerTest.h"
#include "tests/support/TempDir.h"

namespace robustness {
namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr const char* kLocalHost = "studio-pc";

long long microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string keepAlives(std::size_t count)
{
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i)
        bytes += frame("<keep-alive/>");
    return bytes;
}

class PeerAttacks : public ServerTest
{
protected:
    void TearDown() override
    {
        if (m_server && m_server->running())
        {
            EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
        }
        m_emulator.reset();
    }

    std::uint16_t listen(StartOptions options)
    {
        m_server = startServer(std::move(options));
        m_port = tcpPort(*m_server);
        return m_port;
    }

    // A client that is served: its client details are answered and its
    // keep-alive echoed. Nothing when the server closed it instead.
    std::unique_ptr<ProtocolClient> connectServed(const std::string& hostname, const std::string& key,
                                                  const std::string& sourceAddress = {})
    {
        return robustness::connectServed(m_port, hostname, key, sourceAddress);
    }

    // Connects until the server serves the client; nothing when it never
    // does within `timeout`.
    std::unique_ptr<ProtocolClient> connectServedWithin(std::chrono::milliseconds timeout, const std::string& hostname,
                                                        const std::string& key)
    {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline)
        {
            if (auto client = connectServed(hostname, key))
                return client;
        }
        return nullptr;
    }

    void startEmulator(std::vector<std::string> models)
    {
        m_emulator = std::make_unique<EmulatorDaemon>(root(), std::move(models));
        std::string why;
        ASSERT_TRUE(m_emulator->start(why)) << why;
    }

    std::unique_ptr<EmulatorDaemon> m_emulator;
    std::uint16_t m_port = 0;
};

// A subscriber that stops reading, with no socket time-out at all: the local
// client's sets are echoed all along, and the stuck one is let go when what
// waits for it passes its bound.
TEST_F(PeerAttacks, AStuckSubscriberNeitherDelaysTheOthersNorStays)
{
    std::string why;
    enterOwnNetworkNamespace(why);
    const std::string model = "Quindel QA USB";
    startEmulator({model});
    StartOptions options;
    options.environment["DISABLE_KEEPALIVE"] = "1";
    options.traceMask = 0x5; // life cycle and connections
    listen(options);

    DeviceClient local(m_port);
    const auto id = local.waitForArrival(model);
    ASSERT_TRUE(id) << m_server->errors();
    ASSERT_TRUE(local.subscribe(*id));

    RawPeer stuck(m_port, {}, 4096);
    ASSERT_TRUE(stuck.sendAll(frame(detailsOf("stuck-pc", "stuck-key")) +
                              frame("<device-subscribe devid=\"" + std::to_string(*id) + "\"/>")));
    // It sends keep-alives steadily and reads nothing: what the server owes
    // it grows until it passes the bound.
    const std::string batch = keepAlives(1024);
    RepeatingThread flood([&] {
        if (!stuck.sendSome(batch))
            return false;                                          // the server has closed it
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the flood's pace, not a wait
        return true;
    });

    const std::string dropped = "Client 127.0.0.1:" + std::to_string(stuck.localPort()) + " is not reading";
    std::vector<long long> whileStuck;
    std::vector<long long> after;
    const auto started = Clock::now();
    for (int i = 0; after.size() < 200 && Clock::now() - started < std::chrono::seconds(120); ++i)
    {
        const bool present = m_server->errors().find(dropped) == std::string::npos;
        const auto sent = Clock::now();
        ASSERT_TRUE(local.setNickname(*id, "Stuck " + std::to_string(i % 2), std::chrono::seconds(20)))
            << "set " << i << " was not echoed\n"
            << m_server->errors();
        (present ? whileStuck : after).push_back(microsecondsSince(sent));
    }
    EXPECT_TRUE(m_server->waitForError(dropped, std::chrono::seconds(30))) << m_server->errors();
    EXPECT_TRUE(stuck.closedWithin(std::chrono::seconds(30)));
    EXPECT_FALSE(whileStuck.empty());

    auto report = [](const char* what, std::vector<long long> figures) {
        if (figures.empty())
            return;
        std::sort(figures.begin(), figures.end());
        const auto at = [&](double share) { return figures[static_cast<std::size_t>(share * (figures.size() - 1))]; };
        std::cout << what << ": " << figures.size() << " sets, echo p50 " << at(0.5) << " us, p99 " << at(0.99)
                  << " us, max " << figures.back() << " us\n";
    };
    report("while the stuck subscriber was connected", whileStuck);
    report("after it was dropped", after);
    EXPECT_TRUE(local.served());
}

// Ctrl-C with keep-alive off and a client whose sender is blocked on a full
// socket: the server ends at once, with exit status 0.
TEST_F(PeerAttacks, CtrlCEndsTheServerWhileASubscriberIsStuck)
{
    std::string why;
    enterOwnNetworkNamespace(why);
    StartOptions options;
    options.environment["DISABLE_KEEPALIVE"] = "1";
    options.traceMask = 0x5;
    listen(options);

    RawPeer stuck(m_port, {}, 4096);
    ASSERT_TRUE(stuck.sendAll(frame(detailsOf("stuck-pc", "stuck-key")) + frame("<device-subscribe devid=\"1\"/>")));
    // More echoes than the socket buffers on the way hold, less than the bound.
    ASSERT_TRUE(stuck.sendAll(keepAlives(3 * 1024 * 1024 / frame("<keep-alive/>").size())));
    auto bystander = connectServed(kLocalHost, kServerMachineGuid);
    ASSERT_TRUE(bystander) << m_server->errors();

    const auto stopped = Clock::now();
    m_server->signal(SIGINT);
    const auto status = m_server->wait(std::chrono::seconds(10));
    const long long took = microsecondsSince(stopped);
    std::cout << "Ctrl-C to exit with a stuck client: " << took / 1000 << " ms\n";
    EXPECT_EQ(status, 0) << m_server->errors();
    EXPECT_EQ(m_server->errors().find(" is not reading"), std::string::npos) << "the stuck client passed its bound";
}

// Standard output that nobody reads (a pipe whose reader never reads) while
// a client's messages are traced: the traces that do not fit are dropped,
// the client is still served, and Ctrl-C still ends the server.
TEST_F(PeerAttacks, AConsoleNobodyReadsHoldsUpNoClientAndCtrlCStillEnds)
{
    std::string why;
    enterOwnNetworkNamespace(why);
    const auto fifo = root() / "stdout.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // never read
    ASSERT_GE(reader, 0) << std::strerror(errno);
    StartOptions options;
    options.traceMask = 0xF; // life cycle, discovery, connections, received data
    options.program = "/bin/sh";
    options.args = {"-c", "exec \"$0\" >\"$1\"", serverBinary().string(), fifo.string()};
    m_server = startServer(options);
    // The port comes from the discovery responder: the server's standard
    // output is the pipe's.
    std::optional<std::string> announcement;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return (announcement = exchangeDatagram(m_discoveryPort, discoveryRequest(), 300ms)).has_value(); },
        std::chrono::seconds(30)));
    const auto portAt = announcement->find("port='");
    ASSERT_NE(portAt, std::string::npos) << *announcement;
    m_port = static_cast<std::uint16_t>(std::stoul(announcement->substr(portAt + 6)));

    auto client = connectServed(kLocalHost, kServerMachineGuid);
    ASSERT_TRUE(client) << m_server->errors();
    // Traces of these take far more than the pipe holds.
    for (int i = 0; i < 8; ++i)
        client->send("<set devid=\"1\"><item id=\"2\" value=\"" + std::string(60000, char('a' + i)) + "\"/></set>");
    client->send("<keep-alive/>");
    EXPECT_EQ(client->receiveStartingWith("<keep-alive/>"), "<keep-alive/>") << "the client waited for the console";

    m_server->signal(SIGINT);
    EXPECT_EQ(m_server->wait(std::chrono::seconds(10)), 0) << "Ctrl-C was not honoured";
    ::close(reader);
}

// Ten connections that trickle a frame's bytes, and ten that send
// keep-alives (at a pace the door lets through, one a second) but never say
// who they are: each is closed when its time is up, and a newcomer is
// served.
TEST_F(PeerAttacks, SlowSendersAndSilentClientsNeverKeepANewcomerOut)
{
    std::string why;
    enterOwnNetworkNamespace(why);
    setSetting("KeepaliveTimeout", 2);
    listen({});

    struct Case
    {
        const char* name;
        bool identified;  // sends client details first
        std::string step; // sent every pace
        std::chrono::milliseconds pace;
        const char* warning;
    };
    const Case cases[] = {
        {"one byte at a time", true, "L", std::chrono::milliseconds(200), " did not complete a message within 2 s"},
        {"keep-alives, no client details", false, frame("<keep-alive/>"), std::chrono::milliseconds(1000),
         " sent no client details within 2 s"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<RawPeer>> peers;
        for (int i = 0; i < 10; ++i)
        {
            peers.push_back(std::make_unique<RawPeer>(m_port));
            if (c.identified)
            {
                ASSERT_TRUE(peers.back()->sendAll(frame(detailsOf("slow-" + std::to_string(i), "slow-key"))));
                // Answered once it holds a place: the ten hold them all
                // before the newcomer comes.
                pollfd answer{peers.back()->fd(), POLLIN, 0};
                ASSERT_EQ(::poll(&answer, 1, 10000), 1) << i;
            }
        }
        RepeatingThread pacer([&] {
            for (auto& peer : peers)
                peer->sendSome(c.step);
            std::this_thread::sleep_for(c.pace); // the peers' pace, not a wait
            return true;
        });
        auto newcomer = connectServedWithin(std::chrono::seconds(30), kLocalHost, kServerMachineGuid);
        EXPECT_TRUE(newcomer) << m_server->errors();
        for (auto& peer : peers)
            EXPECT_TRUE(peer->closedWithin(std::chrono::seconds(30)));
        pacer.stop();
        for (auto& peer : peers)
            EXPECT_TRUE(m_server->waitForError("Client 127.0.0.1:" + std::to_string(peer->localPort()) + c.warning))
                << m_server->errors();
    }
}

// Clients that connect, identify and leave one after another beside nine
// that stay: every one of them is served, each coming as soon as the one
// before has left.
TEST_F(PeerAttacks, ChurningClientsNeverKeepANewcomerOut)
{
    std::string why;
    enterOwnNetworkNamespace(why);
    listen({});
    std::vector<std::unique_ptr<ProtocolClient>> residents;
    for (int i = 0; i < 9; ++i)
    {
        residents.push_back(connectServed("resident-" + std::to_string(i), "resident-key"));
        ASSERT_TRUE(residents.back());
    }
    int refused = 0;
    for (int i = 0; i < 300; ++i)
    {
        ProtocolClient client(m_port);
        try
        {
            client.sendDetails("churn-pc", "churn-key");
        }
        catch (const std::runtime_error&)
        {
            ++refused;
            continue;
        }
        if (!client.receiveStartingWith("<client-details"))
            ++refused;
        // The next one comes once the server's system has this one's end
        // (its application may not have read it yet): a newcomer that came
        // before that would find ten clients still connected.
        EXPECT_TRUE(client.leave());
    }
    EXPECT_EQ(refused, 0);
    for (auto& resident : residents)
    {
        resident->send("<keep-alive/>");
        EXPECT_EQ(resident->receiveStartingWith("<keep-alive/>"), "<keep-alive/>");
    }
}

// Connections from this machine that send nothing, as many as may wait for
// a place and far more: a local client that says who it is gets in within a
// second all the same, in the place of the longest waiting of them.
TEST_F(PeerAttacks, SilentLocalConnectionsNeverKeepANewcomerOut)
{
    std::string why;
    enterOwnNetworkNamespace(why);
    for (const int silentCount : {16, 40})
    {
        SCOPED_TRACE(std::to_string(silentCount) + " silent connections");
        listen({});
        std::vector<std::unique_ptr<RawPeer>> silent;
        for (int i = 0; i < silentCount; ++i)
            silent.push_back(std::make_unique<RawPeer>(m_port));
        // Accepted after every silent one (the backlog keeps their order).
        const auto started = Clock::now();
        auto newcomer = connectServed(kLocalHost, kServerMachineGuid);
        const auto took = Clock::now() - started;
        ASSERT_TRUE(newcomer) << m_server->errors();
        EXPECT_LT(took, answeredWithin(std::chrono::seconds(1)));
        // The oldest went for the later ones and for the newcomer; the
        // newest are still waiting.
        EXPECT_TRUE(silent.front()->closedWithin(std::chrono::seconds(10)));
        EXPECT_FALSE(silent.back()->closedNow());
        EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
    }
}

// A client subscribes ahead to the ids the next interfaces will have, then
// to many more: its first sixteen stay listed, so the interface plugged next
// reaches it.
TEST_F(PeerAttacks, SubscriptionsAheadKeepTheFirstOnes)
{
    std::string why;
    enterOwnNetworkNamespace(why);
    const char* model = kQuindelQB.name;
    startEmulator({model});
    listen({});
    DeviceClient client(m_port);
    const auto first = client.waitForArrival(model);
    ASSERT_TRUE(first) << m_server->errors();

    ProtocolClient ahead(m_port);
    ahead.sendDetails(kLocalHost, kServerMachineGuid);
    std::string batch;
    for (std::uint32_t id = *first + 1; id <= *first + 64; ++id)
        batch += frame("<device-subscribe devid=\"" + std::to_string(id) + "\"/>");
    ahead.sendRaw(batch);
    ahead.send("<keep-alive/>");
    ASSERT_TRUE(ahead.receiveStartingWith("<keep-alive/>"));

    ASSERT_TRUE(m_emulator->control({"unplug", model}).ok());
    ASSERT_TRUE(client.waitForRemoval(*first));
    ASSERT_TRUE(m_emulator->control({"plug", model}).ok());
    const auto next = client.waitForArrival(model, *first);
    ASSERT_TRUE(next) << m_server->errors();
    ASSERT_LE(*next, *first + 16);
    client.sendNickname(*next, "Ahead");
    EXPECT_TRUE(ahead.receiveMatching(
        [&](const std::string& m) { return reportsItem(m, *next, kNicknameItem, "Ahead"); }, std::chrono::seconds(30)))
        << m_server->errors();
}

// Local and remote are told apart by the network the peer is on.
class RemotePeerAttacks : public PeerAttacks
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!enterNetworkWithRemotePeer(why))
            GTEST_SKIP() << "no remote peer can be played here: " << why;
    }

    std::unique_ptr<ProtocolClient> connectRemote(const std::string& hostname, const std::string& key)
    {
        return connectServed(hostname, key, kRemoteAddress);
    }

    static std::size_t approvalsIn(const std::vector<std::string>& frames)
    {
        return static_cast<std::size_t>(std::count_if(
            frames.begin(), frames.end(), [](const std::string& m) { return m.starts_with("<approval "); }));
    }
};

TEST_F(RemotePeerAttacks, ALocalClientGetsInWhenTenRemoteOnesHoldTheSlots)
{
    listen({});
    // Three from each machine, as many as one address of clients that are
    // not approved may hold.
    const std::vector<std::string> addresses = {kRemoteAddress, kOtherRemoteAddresses[0], kOtherRemoteAddresses[1],
                                                kOtherRemoteAddresses[2]};
    std::vector<std::unique_ptr<ProtocolClient>> remotes;
    for (int i = 0; i < 10; ++i)
    {
        remotes.push_back(
            connectServed("remote-" + std::to_string(i), "remote-key", addresses[static_cast<std::size_t>(i / 3)]));
        ASSERT_TRUE(remotes.back()) << i;
    }
    // Another remote client that is not approved finds no room.
    RawPeer eleventh(m_port, kOtherRemoteAddresses[2]);
    ASSERT_TRUE(eleventh.sendAll(frame(detailsOf("eleventh-pc", "eleventh-key"))));
    EXPECT_TRUE(eleventh.closedWithin(std::chrono::seconds(10)));

    // The local client does: the longest-connected remote client goes.
    auto local = connectServed(kLocalHost, kServerMachineGuid);
    EXPECT_TRUE(local) << m_server->errors();
    EXPECT_TRUE(remotes.front()->waitForClose());
    for (std::size_t i = 1; i < remotes.size(); ++i)
    {
        remotes[i]->send("<keep-alive/>");
        EXPECT_EQ(remotes[i]->receiveStartingWith("<keep-alive/>"), "<keep-alive/>") << i;
    }
}

// A client on another loopback address is on this machine.
TEST_F(RemotePeerAttacks, EveryLoopbackAddressIsLocal)
{
    listen({});
    auto client = connectServed(kLocalHost, kServerMachineGuid, "127.0.0.2");
    ASSERT_TRUE(client);
    client->send("<device-subscribe devid=\"1\"/>");
    const auto answer = client->receiveStartingWith("<approval ");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("type=\"response\" authorised=\"true\""), std::string::npos) << *answer;
}

// Two thousand identities from one peer, and client details far too long:
// the list keeps a few of the peer's records and every approved one; a
// handshake stays as small. The flood comes from another program on this
// machine (a loopback address other than the local client's): a remote
// address of clients that are not approved is given one handshake a second,
// and every new identity is one.
TEST_F(RemotePeerAttacks, TheApprovalListStaysSmallUnderAFloodOfIdentities)
{
    listen({});
    auto local = connectServed(kLocalHost, kServerMachineGuid);
    ASSERT_TRUE(local);

    // One remote client is approved first.
    auto trusted = connectRemote("trusted-pc", "trusted-key");
    ASSERT_TRUE(trusted);
    trusted->send("<device-subscribe devid=\"1\"/>");
    ASSERT_TRUE(local->receiveStartingWith("<approval "));
    const std::string trustedId = PairIdText(MakePairId("trusted-pc", "trusted-key"));
    local->send("<approval hostname=\"trusted-pc\" id=\"" + trustedId + "\" authorised=\"true\"/>");
    ASSERT_TRUE(local->receiveStartingWith("<approval "));

    // The flood: a new identity for every subscribe, as many on one
    // connection as the server lets it change (its first and four more).
    constexpr int kIdentities = 2000;
    constexpr int kIdentitiesPerConnection = 5;
    for (int first = 0; first < kIdentities; first += kIdentitiesPerConnection)
    {
        ProtocolClient flood(m_port, "127.0.0.2");
        std::string batch;
        for (int i = first; i < first + kIdentitiesPerConnection; ++i)
            batch += frame(detailsOf("flood-" + std::to_string(i), "flood-key-" + std::to_string(i))) +
                     frame("<device-subscribe devid=\"1\"/>");
        flood.sendRaw(batch);
        const std::string last = "hostname=\"flood-" + std::to_string(first + kIdentitiesPerConnection - 1) + "\"";
        ASSERT_TRUE(flood.receiveMatching([&](const std::string& m) { return m.find(last) != std::string::npos; }))
            << first;
        ASSERT_TRUE(flood.leave());
    }

    // One address lists a few requests: the flood replaced its own, at most
    // one a second. Its records are on disk once the list's saving thread has
    // been.
    ASSERT_TRUE(waitUntil([&] { return testsupport::readFile(authFile()).find("flood-key-") != std::string::npos; }));
    const auto lines = linesOf(testsupport::readFile(authFile()));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "trusted-key,trusted-pc,approved\r"), lines.end());
    EXPECT_GE(lines.size(), 1u + 1u + 1u);
    EXPECT_LE(lines.size(), 1u + 1u + 4u);

    ProtocolClient later(m_port);
    later.sendDetails("studio-pc-2", kServerMachineGuid);
    const auto handshake = framesBeforeEcho(later);
    EXPECT_LE(approvalsIn(handshake), 1u + 4u);
    EXPECT_GE(approvalsIn(handshake), 1u);

    // Details too long to be anybody's are refused, and never listed.
    const std::string tooLong[][2] = {{std::string(300, 'h'), "key"}, {"long-key-pc", std::string(200, 'k')}};
    for (const auto& [hostname, key] : tooLong)
    {
        RawPeer peer(m_port, kRemoteAddress);
        ASSERT_TRUE(peer.sendAll(frame(detailsOf(hostname, key)) + frame("<device-subscribe devid=\"1\"/>")));
        EXPECT_TRUE(peer.closedWithin(std::chrono::seconds(10)));
        EXPECT_TRUE(m_server->waitForError("Malformed client details from " + std::string(kRemoteAddress) + ":" +
                                           std::to_string(peer.localPort())));
    }
    EXPECT_EQ(testsupport::readFile(authFile()).find("long-key-pc"), std::string::npos);
}

// The list of approval records reaches local clients only; a remote client
// hears about itself, never about the others.
TEST_F(RemotePeerAttacks, TheApprovalListGoesToLocalClientsOnly)
{
    listen({});
    auto local = connectServed(kLocalHost, kServerMachineGuid);
    auto first = connectRemote("first-pc", "first-key");
    ASSERT_TRUE(local && first);
    first->send("<device-subscribe devid=\"1\"/>");
    EXPECT_TRUE(first->receiveStartingWith("<approval hostname=\"first-pc\""));
    EXPECT_TRUE(local->receiveStartingWith("<approval hostname=\"first-pc\""));

    auto second = connectRemote("second-pc", "second-key");
    ASSERT_TRUE(second);
    second->sendDetails("second-pc", "second-key"); // a handshake of its own once more
    EXPECT_EQ(approvalsIn(framesBeforeEcho(*second)), 0u);

    // Asked again, the client is answered; the local client has its
    // request already.
    first->send("<device-subscribe devid=\"1\"/>");
    EXPECT_TRUE(first->receiveStartingWith("<approval hostname=\"first-pc\""));
    EXPECT_EQ(approvalsIn(framesBeforeEcho(*local)), 0u);
    EXPECT_EQ(approvalsIn(framesBeforeEcho(*second)), 0u);

    ProtocolClient localAgain(m_port);
    localAgain.sendDetails("studio-pc-2", kServerMachineGuid);
    EXPECT_EQ(approvalsIn(framesBeforeEcho(localAgain)), 1u);
}

// A remote client that claims the local machine's host name gets its own
// handshake; the local client hears nothing of it.
TEST_F(RemotePeerAttacks, AClaimedHostNameSendsNothingToThatHost)
{
    listen({});
    auto local = connectServed(kLocalHost, kServerMachineGuid);
    ASSERT_TRUE(local);
    auto impostor = connectRemote(kLocalHost, "impostor-key");
    ASSERT_TRUE(impostor);
    for (int i = 0; i < 20; ++i)
        impostor->sendDetails(kLocalHost, "impostor-key");
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(impostor->receiveStartingWith("<client-details"));
    EXPECT_TRUE(framesBeforeEcho(*local).empty());
}

// Malformed commands from an unapproved remote peer whose text holds a line
// of its own: the line stays inside the server's own. (How the logger
// counts a flood of one kind of line instead of writing it is tested on its
// own clock: LoggingTest.TheRepeatWindowEndsFiveSecondsAfterItBegan.)
TEST_F(RemotePeerAttacks, AForgedLineNeverReachesTheLog)
{
    listen({});
    const std::string forged = "Mon Dec 14 00:00:00 2026 -ERROR- FORGED by a peer";
    const std::string command = "<device-subscribe devid=\"1&#10;" + forged + "\"/>";
    for (int i = 0; i < 3; ++i)
    {
        RawPeer peer(m_port, kRemoteAddress);
        ASSERT_TRUE(peer.sendAll(frame(detailsOf("mallory", "mallory-key")) + frame(command)));
        EXPECT_TRUE(peer.closedWithin(std::chrono::seconds(10)));
    }
    // Two lines per command: the exception and the command's failure.
    const auto carrying = [this] {
        std::vector<std::string> found;
        for (const std::string& line : linesOf(m_server->errors()))
            if (line.find("FORGED") != std::string::npos)
                found.push_back(line);
        return found;
    };
    EXPECT_TRUE(testsupport::waitUntil([&] { return carrying().size() == 6; }, std::chrono::seconds(10)))
        << m_server->errors();
    for (const std::string& line : carrying())
    {
        EXPECT_FALSE(line.starts_with(forged)) << line;
        EXPECT_NE(line.find("\\n" + forged), std::string::npos) << line;
    }
}

// One frame of 15 MiB whose value is all control characters: the log takes
// a few lines of a few hundred bytes, not the value (escaped to four times
// its size) twice. From a remote peer that is not approved the frame is
// refused at its header; from the local client it is read and its command
// fails.
TEST_F(RemotePeerAttacks, AHugeHostileValueAddsAFewLinesToTheLog)
{
    listen({});
    const std::string command = "<device-subscribe devid=\"1" + std::string(15 * 1024 * 1024, '\x01') + "\"/>";
    struct Case
    {
        const char* name;
        const char* sourceAddress;
        const char* key;
        const char* line; // the line that ends the attack
    };
    const Case cases[] = {
        {"a remote peer that is not approved", kRemoteAddress, "mallory-key",
         "Frame too large from a client that is not approved: "},
        {"the local client", "127.0.0.1", kServerMachineGuid, "Client command failed: "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::size_t before = m_server->errors().size();
        RawPeer peer(m_port, c.sourceAddress);
        peer.sendAll(frame(detailsOf("mallory", c.key)) + frame(command)); // refused part way, or whole
        EXPECT_TRUE(peer.closedWithin(std::chrono::seconds(30)));
        ASSERT_TRUE(m_server->waitForError(c.line, std::chrono::seconds(30))) << m_server->errors();
        // The keep-alive of a newcomer is answered after the lines are written.
        EXPECT_TRUE(connectServed(kLocalHost, kServerMachineGuid));
        const std::size_t added = m_server->errors().size() - before;
        std::cout << "one 15 MiB hostile value from " << c.name << ": " << added << " bytes added to the log\n";
        EXPECT_LT(added, 64u * 1024u) << m_server->errors().substr(before, 2000);
    }
}

} // namespace
} // namespace robustness
