// Peers that are not approved, played from other machines' addresses against
// the real server: what their frames may cost it, how many of the ten places
// one address of theirs may hold, and how often the local clients hear their
// approval requests; beside them what an approved client may still do.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/Logging.h"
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
constexpr std::size_t kMiB = 1024 * 1024;
// The largest frame a client that is not approved may send.
constexpr std::size_t kUnapprovedFrameLimit = 4096;
// Handshakes an address of clients that are not approved is given at once,
// and then one a second.
constexpr int kHandshakeBurst = 3;

template <typename Duration>
double millisecondsOf(Duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The value below which `share` of `values` lie (sorted in place).
double percentile(std::vector<double>& values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// A set of exactly `size` bytes: one item whose value pads it.
std::string setOfSize(std::size_t size)
{
    const std::string head = "<set devid=\"1\"><item id=\"2\" value=\"";
    const std::string tail = "\"/></set>";
    return head + std::string(size - head.size() - tail.size(), 'v') + tail;
}

// Silent connections from the given addresses, three from each (as many as
// one address may hold) unless told otherwise, each reopened as soon as the
// server closes it, on a thread of their own while the attack lives.
class SilentAttack
{
public:
    SilentAttack(std::uint16_t port, std::vector<std::string> addresses, std::size_t perAddress = 3)
        : m_port(port)
        , m_addresses(std::move(addresses))
        , m_perAddress(perAddress)
        , m_peers(m_addresses.size() * perAddress)
        , m_thread([this] { return step(); })
    {
    }
    // Connections the server has closed so far.
    long closed() const { return m_closed; }

private:
    bool step()
    {
        std::vector<pollfd> open;
        for (std::size_t i = 0; i < m_peers.size(); ++i)
        {
            auto& peer = m_peers[i];
            if (peer && peer->closedNow())
            {
                peer.reset();
                ++m_closed;
            }
            if (!peer)
            {
                try
                {
                    peer = std::make_unique<RawPeer>(m_port, m_addresses[i / m_perAddress]);
                }
                catch (const std::runtime_error&)
                {
                    // Tried again at the next round.
                }
            }
            if (peer)
                open.push_back({peer->fd(), POLLIN, 0});
        }
        // Until the server closes one (the time-out lets a refused connect be
        // tried again).
        ::poll(open.data(), open.size(), 20);
        return true;
    }

    const std::uint16_t m_port;
    const std::vector<std::string> m_addresses;
    const std::size_t m_perAddress;
    std::vector<std::unique_ptr<RawPeer>> m_peers; // attack thread only
    std::atomic<long> m_closed{0};
    RepeatingThread m_thread; // last: stops before the peers go
};

class UnapprovedPeers : public ServerTest
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!enterNetworkWithRemotePeer(why))
            GTEST_SKIP() << "no remote peer can be played here: " << why;
    }

    void TearDown() override
    {
        if (m_server && m_server->running())
        {
            EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
        }
    }

    void listen(StartOptions options = {})
    {
        m_server = startServer(std::move(options));
        m_port = tcpPort(*m_server);
    }

    // A client that is served: its details are answered and its keep-alive
    // echoed. Nothing when the server closed it instead.
    std::unique_ptr<ProtocolClient> connectServed(const std::string& hostname, const std::string& key,
                                                  const std::string& sourceAddress = {})
    {
        return robustness::connectServed(m_port, hostname, key, sourceAddress);
    }

    // A remote client, served, that has asked to be approved; nothing
    // unless the local client has heard of its request.
    std::unique_ptr<ProtocolClient> requestingClient(ProtocolClient& local, const std::string& hostname,
                                                     const std::string& key, const std::string& sourceAddress)
    {
        auto client = connectServed(hostname, key, sourceAddress);
        if (!client)
            return nullptr;
        client->send("<device-subscribe devid=\"1\"/>");
        if (!local.receiveStartingWith("<approval hostname=\"" + hostname + "\""))
            return nullptr;
        return client;
    }

    // Whether `client` is still served: its keep-alive is echoed.
    static bool served(ProtocolClient& client)
    {
        try
        {
            client.send("<keep-alive/>");
        }
        catch (const std::runtime_error&)
        {
            return false;
        }
        return client.receiveStartingWith("<keep-alive/>") == "<keep-alive/>";
    }

    // The local client's approval of a remote identity, confirmed.
    void approve(ProtocolClient& local, const std::string& hostname, const std::string& key)
    {
        const std::string id = PairIdText(MakePairId(hostname, key));
        local.send("<approval hostname=\"" + hostname + "\" id=\"" + id + "\" authorised=\"true\"/>");
        ASSERT_TRUE(local.receiveMatching([&](const std::string& m) {
            return m.starts_with("<approval hostname=\"" + hostname + "\"") &&
                   m.find("authorised=\"true\"") != std::string::npos;
        }));
    }

    // Peer addresses for `count` machines, the server listening, and its
    // local client served; nothing when one of them failed.
    std::unique_ptr<ProtocolClient> listenForMachines(std::size_t count, std::vector<std::string>& addresses)
    {
        std::string why;
        if (!addPeerAddresses(count, addresses, why))
        {
            ADD_FAILURE() << why;
            return nullptr;
        }
        listen();
        return connectServed(kLocalHost, kServerMachineGuid);
    }

    // A machine from each address ("lab-N") says who it is, subscribes, is
    // told its request waits, and leaves.
    void labMachinesAskAndLeave(const std::vector<std::string>& addresses)
    {
        for (std::size_t i = 0; i < addresses.size(); ++i)
        {
            ProtocolClient machine(m_port, addresses[i]);
            machine.sendDetails("lab-" + std::to_string(i), "lab-key-" + std::to_string(i));
            machine.send("<device-subscribe devid=\"1\"/>");
            const auto answer = machine.receiveStartingWith("<approval hostname=\"lab-" + std::to_string(i) + "\"");
            ASSERT_TRUE(answer) << i;
            EXPECT_NE(answer->find("type=\"request\""), std::string::npos) << *answer;
            EXPECT_TRUE(machine.leave());
        }
    }

    // An approved remote client (trusted-pc) comes five times, and each time
    // gets in within a second.
    void expectTrustedClientAdmittedAtOnce()
    {
        for (int i = 0; i < 5; ++i)
        {
            const auto started = Clock::now();
            auto trusted = connectServed("trusted-pc", "trusted-key", kOtherRemoteAddresses[2]);
            const auto took = Clock::now() - started;
            ASSERT_TRUE(trusted) << i << "\n" << m_server->errors();
            // (A newcomer that waited for a silent connection's place waited
            // for its keep-alive time-out, seven seconds.)
            EXPECT_LT(took, answeredWithin(std::chrono::seconds(1))) << i;
            EXPECT_TRUE(trusted->leave());
        }
    }

    // A figure of the server's /proc status, in kB (VmHWM, VmRSS).
    long serverKb(const std::string& field)
    {
        const long kb = m_server->statusKb(field);
        EXPECT_GE(kb, 0) << "no " << field << " for the server";
        return kb;
    }

    std::uint16_t m_port = 0;
};

// The attack: ten peers that are not approved, each sending a frame
// of 15 MiB. Each is closed at the frame's header, before a byte of it is
// read, and the server's peak resident size hardly moves; the local client
// is served all along.
TEST_F(UnapprovedPeers, LargeFramesFromPeersThatAreNotApprovedAreRefusedUnread)
{
    listen();
    auto local = connectServed(kLocalHost, kServerMachineGuid);
    ASSERT_TRUE(local);
    const long peakBefore = serverKb("VmHWM");

    const std::string command = "<device-subscribe devid=\"1" + std::string(15 * kMiB, '\x01') + "\"/>";
    const std::vector<const char*> addresses = {kRemoteAddress, kOtherRemoteAddresses[0], kOtherRemoteAddresses[1],
                                                kOtherRemoteAddresses[2]};
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<std::thread> senders;
    for (int i = 0; i < 10; ++i)
    {
        // Three from each address: as many as one address may hold.
        peers.push_back(std::make_unique<RawPeer>(m_port, addresses[static_cast<std::size_t>(i / 3)]));
        RawPeer& peer = *peers.back();
        senders.emplace_back([&peer, &command, i] {
            peer.sendAll(frame(detailsOf("mallory-" + std::to_string(i), "mallory-key")) + frame(command));
        });
    }
    for (auto& sender : senders)
        sender.join();
    for (std::size_t i = 0; i < peers.size(); ++i)
        EXPECT_TRUE(peers[i]->closedWithin(std::chrono::seconds(30))) << i;
    // The local client holds one of the ten places: when the tenth peer
    // says who it is before any other has been closed, it finds every
    // place taken and is closed for that, before its frame. Every other
    // peer is closed at its frame's header.
    const std::string refused = "Frame too large from a client that is not approved: ";
    const std::string noPlace = "No place for client ";
    const auto closings = [&] {
        return occurrences(m_server->errors(), refused) + occurrences(m_server->output(), noPlace);
    };
    ASSERT_TRUE(waitUntil([&] { return closings() >= peers.size(); }, std::chrono::seconds(30))) << m_server->errors();
    // Every closing is logged: what follows reads one copy of each log.
    const std::string errors = m_server->errors(), output = m_server->output();
    const std::size_t withoutPlace = occurrences(output, noPlace);
    EXPECT_LE(withoutPlace, 1u);
    for (std::size_t i = 0; i < peers.size(); ++i)
    {
        const std::string address = addresses[i / 3];
        const bool frameRefused =
            errors.find(refused + address + ":" + std::to_string(peers[i]->localPort()) + " announced " +
                        std::to_string(command.size()) + " bytes (at most 4096), disconnecting") != std::string::npos;
        EXPECT_TRUE(frameRefused || output.find(noPlace + address + ": every place is taken") != std::string::npos)
            << i << "\n"
            << errors;
    }
    EXPECT_TRUE(served(*local));
    const long grown = serverKb("VmHWM") - peakBefore;
    std::cout << "ten 15 MiB frames from peers that are not approved: peak resident size grew by " << grown
              << " kB; peers that found every place taken: " << withoutPlace << "\n";
#if !defined(__SANITIZE_THREAD__)
    // (ThreadSanitizer's shadow of the server's new threads grows it too.)
    EXPECT_LT(grown, 16 * 1024);
#endif
}

// What each kind of client may send in one frame: a client that is not
// approved up to the small limit (a set from it is dropped, the connection
// stays), one byte more closes it; an approved remote client and the local
// client send large frames.
TEST_F(UnapprovedPeers, EachClientMaySendTheFramesItsApprovalAllows)
{
    listen();
    auto local = connectServed(kLocalHost, kServerMachineGuid);
    ASSERT_TRUE(local);
    auto trusted = requestingClient(*local, "trusted-pc", "trusted-key", kOtherRemoteAddresses[0]);
    ASSERT_TRUE(trusted);
    approve(*local, "trusted-pc", "trusted-key");

    struct Case
    {
        const char* name;
        ProtocolClient* client; // null: a new client that is not approved
        std::size_t size;
        bool servedAfter;
    };
    const Case cases[] = {
        {"not approved, at the limit", nullptr, kUnapprovedFrameLimit, true},
        {"not approved, one byte more", nullptr, kUnapprovedFrameLimit + 1, false},
        {"approved remote client", trusted.get(), 2 * kMiB, true},
        {"local client", local.get(), 2 * kMiB, true},
    };
    int stranger = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ProtocolClient> own;
        ProtocolClient* client = c.client;
        if (client == nullptr)
        {
            own = connectServed("stranger-" + std::to_string(stranger++), "stranger-key", kRemoteAddress);
            ASSERT_TRUE(own);
            client = own.get();
        }
        client->send(setOfSize(c.size));
        if (c.servedAfter)
            EXPECT_TRUE(served(*client)) << m_server->errors();
        else
            EXPECT_TRUE(client->waitForClose());
    }
}

// A local client's set of 6 MiB made of the smallest items: its parse would
// take many times its size, so it is refused as too large to parse; the peak
// resident size grows by a few times the frame, and what it took goes back
// once the client has gone.
TEST_F(UnapprovedPeers, AClientsParseCostStaysWithinAFewTimesItsFrame)
{
    listen();
    auto bystander = connectServed(kLocalHost, kServerMachineGuid);
    ASSERT_TRUE(bystander);
    const long peakBefore = serverKb("VmHWM");
    [[maybe_unused]] const long residentBefore = serverKb("VmRSS"); // read only without a sanitizer

    const std::string item = "<item id=\"2\" value=\"\"/>";
    std::string set = "<set devid=\"1\">";
    while (set.size() < 6 * kMiB)
        set += item;
    set += "</set>";
    {
        auto flooder = connectServed(kLocalHost, kServerMachineGuid);
        ASSERT_TRUE(flooder);
        flooder->send(set);
        EXPECT_TRUE(flooder->waitForClose(std::chrono::seconds(60)));
    }
    EXPECT_TRUE(m_server->waitForError("syntax error in XML received from client: command too large to parse"))
        << m_server->errors();
    EXPECT_TRUE(served(*bystander));
    const long grown = serverKb("VmHWM") - peakBefore;
    std::cout << "a 6 MiB set of minimal items: peak resident size grew by " << grown << " kB\n";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer's allocator keeps what is freed for a while, and its
    // shadow takes more.)
    EXPECT_LT(grown, static_cast<long>(8 * set.size() / 1024));
    EXPECT_TRUE(waitUntil([&] { return serverKb("VmRSS") - residentBefore < 8 * 1024; }, std::chrono::seconds(30)))
        << serverKb("VmRSS") - residentBefore << " kB still held";
#endif
}

// Twelve connections from one address: silent, they all wait (a connection
// is judged by who it says it is); once each says it is a client that is
// not approved, three of them are served and the others closed then. A
// client from another machine and the local client are served.
TEST_F(UnapprovedPeers, OneAddressHoldsAtMostThreePlaces)
{
    StartOptions options;
    options.traceMask = TraceConnections;
    listen(options);
    std::vector<std::unique_ptr<ProtocolClient>> strangers;
    for (int i = 0; i < 12; ++i)
        strangers.push_back(std::make_unique<ProtocolClient>(m_port, kRemoteAddress));
    const std::string connected = std::string("Connected to client ") + kRemoteAddress + ":";
    ASSERT_TRUE(waitUntil([&] { return occurrences(m_server->output(), connected) >= strangers.size(); }));
    for (std::size_t i = 0; i < strangers.size(); ++i)
        EXPECT_FALSE(strangers[i]->closed()) << i;

    std::size_t served = 0, closed = 0;
    for (std::size_t i = 0; i < strangers.size(); ++i)
    {
        strangers[i]->sendDetails("stranger-" + std::to_string(i), "stranger-key");
        if (strangers[i]->receiveStartingWith("<client-details id="))
            ++served;
        else if (strangers[i]->closed())
            ++closed;
    }
    EXPECT_EQ(served, 3u);
    EXPECT_EQ(closed, 9u);
    // The server logs each refusal before it closes the connection, but its
    // output reaches the test on a pipe of its own, after the close may have.
    const std::string refused = std::string("Refused a connection from ") + kRemoteAddress;
    EXPECT_TRUE(waitUntil([&] { return occurrences(m_server->output(), refused) >= 9u; })) << m_server->output();
    EXPECT_EQ(occurrences(m_server->output(), refused), 9u) << m_server->output();
    auto other = connectServed("other-pc", "other-key", kOtherRemoteAddresses[0]);
    EXPECT_TRUE(other) << m_server->errors();
    auto local = connectServed(kLocalHost, kServerMachineGuid);
    EXPECT_TRUE(local);
}

// Every place taken (the local client and nine remote clients that are not
// approved): an approved remote client gets in, as a local one does, in the
// place of the longest-connected remote client that is not approved; a
// newcomer that is not approved finds no room.
TEST_F(UnapprovedPeers, AnApprovedRemoteClientGetsInWhenEveryPlaceIsTaken)
{
    writeFile(authFile(), "1\r\ntrusted-key,trusted-pc,approved\r\n");
    listen();
    auto local = connectServed(kLocalHost, kServerMachineGuid);
    ASSERT_TRUE(local);
    std::vector<std::unique_ptr<ProtocolClient>> strangers;
    const char* addresses[] = {kRemoteAddress, kOtherRemoteAddresses[0], kOtherRemoteAddresses[1]};
    for (int i = 0; i < 9; ++i)
    {
        strangers.push_back(connectServed("stranger-" + std::to_string(i), "stranger-key", addresses[i / 3]));
        ASSERT_TRUE(strangers.back()) << i;
    }

    RawPeer unapproved(m_port, kOtherRemoteAddresses[2]);
    ASSERT_TRUE(unapproved.sendAll(frame(detailsOf("late-pc", "late-key"))));
    EXPECT_TRUE(unapproved.closedWithin(std::chrono::seconds(10)));

    auto trusted = connectServed("trusted-pc", "trusted-key", kOtherRemoteAddresses[2]);
    ASSERT_TRUE(trusted) << m_server->errors();
    EXPECT_TRUE(strangers.front()->waitForClose());
    EXPECT_TRUE(m_server->waitForError("Every client slot is taken: closing the remote client stranger-0 (" +
                                       std::string(kRemoteAddress) + ") to let an approved remote client in"))
        << m_server->errors();
    trusted->sendDetails("trusted-pc", "trusted-key");
    EXPECT_TRUE(trusted->receiveStartingWith("<client-details"));
    for (std::size_t i = 1; i < strangers.size(); ++i)
        EXPECT_TRUE(served(*strangers[i])) << i;
    EXPECT_TRUE(served(*local));
}

// A peer that is not approved subscribes to two thousand device ids: it is
// answered each time, the local clients hear its request once; after the
// local client's decision on it, its next request is heard once more.
TEST_F(UnapprovedPeers, ARequestReachesTheLocalClientsOnceUntilItChanges)
{
    listen();
    auto local = connectServed(kLocalHost, kServerMachineGuid);
    ASSERT_TRUE(local);
    auto peer = connectServed("mallory", "mallory-key", kRemoteAddress);
    ASSERT_TRUE(peer);

    constexpr int kSubscriptions = 2000;
    std::string batch;
    for (int i = 0; i < kSubscriptions; ++i)
        batch += frame("<device-subscribe devid=\"" + std::to_string(1000 + i) + "\"/>");
    batch += frame("<keep-alive/>");
    peer->sendRaw(batch);
    const auto answers = peer->receiveUpTo("<keep-alive/>", std::chrono::seconds(60));
    ASSERT_TRUE(answers);
    EXPECT_EQ(std::count_if(answers->begin(), answers->end(),
                            [](const std::string& m) { return m.starts_with("<approval hostname=\"mallory\""); }),
              kSubscriptions);

    // The peer's answers went out one by one as its subscriptions were
    // handled, each with what the local clients were sent: all of that is
    // queued before the local client's keep-alive echo.
    auto requestsToLocal = [&] {
        local->send("<keep-alive/>");
        const auto frames = local->receiveUpTo("<keep-alive/>");
        if (!frames)
            return -1L;
        return static_cast<long>(std::count_if(frames->begin(), frames->end(), [](const std::string& m) {
            return m.starts_with("<approval hostname=\"mallory\"") && m.find("type=\"request\"") != std::string::npos;
        }));
    };
    EXPECT_EQ(requestsToLocal(), 1);

    // A decision changes the record: the next request is heard again, once.
    const std::string id = PairIdText(MakePairId("mallory", "mallory-key"));
    local->send("<approval hostname=\"mallory\" id=\"" + id + "\" authorised=\"false\"/>");
    ASSERT_TRUE(local->receiveStartingWith("<approval hostname=\"mallory\""));
    peer->sendRaw(batch);
    ASSERT_TRUE(peer->receiveUpTo("<keep-alive/>", std::chrono::seconds(60)));
    EXPECT_EQ(requestsToLocal(), 1);
}

// Silent connections from many addresses, three from each, reopened as soon
// as they are closed: they wait for places without taking any, and at most
// sixteen at once, so an approved remote client gets in within a second
// every time it comes. With five addresses all fifteen are held; with sixty
// the server closes them as fast as they come, never the approved client.
TEST_F(UnapprovedPeers, SilentConnectionsFromManyAddressesNeverKeepAnApprovedClientOut)
{
    std::vector<std::string> addresses;
    std::string why;
    ASSERT_TRUE(addPeerAddresses(60, addresses, why)) << why;
    writeFile(authFile(), "1\r\ntrusted-key,trusted-pc,approved\r\n");
    for (const std::size_t count : {std::size_t{5}, std::size_t{60}})
    {
        SCOPED_TRACE(std::to_string(count) + " addresses");
        StartOptions options;
        options.traceMask = TraceConnections;
        listen(options);
        SilentAttack attack(m_port, {addresses.begin(), addresses.begin() + static_cast<long>(count)});
        // Five addresses: all fifteen held. Sixty: far more than may wait,
        // closed as fast as they come.
        const auto attacking = [&] {
            return count == 5 ? occurrences(m_server->output(), "Connected to client 10.78.") >= 15
                              : attack.closed() >= 200;
        };
        ASSERT_TRUE(waitUntil(attacking, std::chrono::seconds(60))) << attack.closed();

        expectTrustedClientAdmittedAtOnce();
        if (count == 5)
        {
            EXPECT_EQ(attack.closed(), 0);
        }
        EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
    }
}

// Silent connections from this machine, twenty or forty, reopened as soon as
// they are closed: an approved remote client gets in within a second every
// time it comes. It weighs no more than one of them: a connection that has
// sent nothing, local or remote, never keeps a newcomer out.
TEST_F(UnapprovedPeers, SilentLocalConnectionsNeverKeepAnApprovedRemoteClientOut)
{
    writeFile(authFile(), "1\r\ntrusted-key,trusted-pc,approved\r\n");
    for (const std::size_t count : {std::size_t{20}, std::size_t{40}})
    {
        SCOPED_TRACE(std::to_string(count) + " silent local connections");
        listen();
        SilentAttack attack(m_port, {"127.0.0.1"}, count);
        // More than may wait: the server closes them as fast as they come.
        ASSERT_TRUE(waitUntil([&] { return attack.closed() >= 40; }, std::chrono::seconds(30))) << attack.closed();
        expectTrustedClientAdmittedAtOnce();
        EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
    }
}

// Fourteen machines that are not approved come one after the other, each
// leaving once answered (a lab powering up): each is told its request waits,
// and the local client hears of every one of them within ten seconds, a few
// at once, then a few a second. Nobody is told it was refused: only the
// local user refuses.
TEST_F(UnapprovedPeers, ALabPoweringUpIsToldToWaitAndListedWhole)
{
    constexpr std::size_t kMachines = 14;
    std::vector<std::string> addresses;
    auto local = listenForMachines(kMachines, addresses);
    ASSERT_TRUE(local);

    // Each machine says who it is, subscribes, reads its answer and leaves
    // (more than the ten places would hold at once).
    const auto powered = Clock::now();
    ASSERT_NO_FATAL_FAILURE(labMachinesAskAndLeave(addresses));
    std::cout << kMachines << " machines answered in " << millisecondsOf(Clock::now() - powered) << " ms\n";
    std::set<std::string> heard;
    const auto deadline = powered + std::chrono::seconds(10);
    while (heard.size() < kMachines && Clock::now() < deadline)
    {
        const auto message = local->receive(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(Clock::duration::zero(), deadline - Clock::now())));
        if (!message)
            break;
        if (message->starts_with("<approval hostname=\"lab-") && message->find("type=\"request\"") != std::string::npos)
            heard.insert(message->substr(20, message->find('"', 20) - 20));
    }
    EXPECT_EQ(heard.size(), kMachines) << "heard of within 10 s";
}

// A machine that is not approved connecting again and again: its first few
// connections are given their handshakes at once; then two more that come
// together wait for their address's turns (without a place), one a second,
// and each is given its handshake then, the second long after the time its
// details had to come within (the keep-alive time-out, here a second).
TEST_F(UnapprovedPeers, AMachineConnectingAgainIsGivenEachHandshakeInItsTurn)
{
    setSetting("KeepaliveTimeout", 1);
    listen();
    const auto handshakeOf = [](ProtocolClient& client) {
        return client.receiveStartingWith("<client-details id=", std::chrono::seconds(10)).has_value();
    };
    const std::string left = std::string("Disconnected from client ") + kRemoteAddress + ":";
    for (int i = 0; i < kHandshakeBurst; ++i)
    {
        {
            ProtocolClient client(m_port, kRemoteAddress);
            client.sendDetails("visitor-pc", "visitor-key");
            EXPECT_TRUE(handshakeOf(client)) << i << "\n" << m_server->errors();
        }
        // Gone for the server too, so that its address holds no place.
        ASSERT_TRUE(waitUntil([&] { return occurrences(m_server->output(), left) > static_cast<std::size_t>(i); },
                              std::chrono::seconds(30)));
    }
    ProtocolClient fourth(m_port, kRemoteAddress);
    ProtocolClient fifth(m_port, kRemoteAddress);
    fourth.sendDetails("visitor-pc", "visitor-key");
    fifth.sendDetails("visitor-pc", "visitor-key");
    EXPECT_TRUE(handshakeOf(fourth)) << m_server->errors();
    EXPECT_TRUE(handshakeOf(fifth)) << m_server->errors();
    EXPECT_EQ(occurrences(m_server->errors(), "sent no client details"), 0u) << m_server->errors();
}

// A second local client that connects while requests still wait for the
// announcement budget gets them all in its handshake's list and is not told
// them again afterwards, while the first one hears each of them once.
TEST_F(UnapprovedPeers, ALocalClientHearsOfEachWaitingRequestOnceFromItsHandshake)
{
    constexpr std::size_t kMachines = 24; // more than the budget tells at once
    std::vector<std::string> addresses;
    auto first = listenForMachines(kMachines, addresses);
    ASSERT_TRUE(first);
    ASSERT_NO_FATAL_FAILURE(labMachinesAskAndLeave(addresses));
    // Another program on this machine, connected while most requests still
    // wait: its handshake lists them all. (A connection of the first one's
    // host name would be sent that list too.)
    auto second = connectServed("studio-console", kServerMachineGuid);
    ASSERT_TRUE(second);

    const auto isRequest = [](const std::string& m) {
        return m.starts_with("<approval hostname=\"lab-") && m.find("type=\"request\"") != std::string::npos;
    };
    std::set<std::string> heard;
    while (heard.size() < kMachines)
    {
        const auto message = first->receiveMatching(isRequest);
        ASSERT_TRUE(message) << heard.size() << " of " << kMachines << " heard";
        EXPECT_TRUE(heard.insert(message->substr(20, message->find('"', 20) - 20)).second) << *message;
    }
    // All were sent by now: what the second client was sent comes before
    // the echo of its keep-alive.
    second->send("<keep-alive/>");
    const auto frames = second->receiveUpTo("<keep-alive/>");
    ASSERT_TRUE(frames);
    EXPECT_EQ(std::count_if(frames->begin(), frames->end(), isRequest), 0);
}

// A peer that is not approved churns identities (fresh client details and a
// subscription each time, connecting again whenever it is closed) while a
// colleague on another machine waits for the local user's answer: the
// colleague's request stays listed and its approval counts, and the local
// client hears of the peer's requests a few times a second at most. The peer
// is another program on this machine (a loopback address other than the
// local client's), which is given its handshakes at once; a remote one is
// given one a second.
TEST_F(UnapprovedPeers, AChurningPeerNeitherPushesOutAnotherRequestNorFloodsTheLocalClient)
{
    listen();
    auto local = connectServed(kLocalHost, kServerMachineGuid);
    ASSERT_TRUE(local);
    auto colleague = requestingClient(*local, "colleague-pc", "colleague-key", kOtherRemoteAddresses[0]);
    ASSERT_TRUE(colleague);

    constexpr int kIdentities = 300;
    const auto started = Clock::now();
    std::unique_ptr<ProtocolClient> churn;
    for (int i = 0; i < kIdentities; ++i)
    {
        const std::string host = "churn-" + std::to_string(i);
        bool answered = false;
        for (int attempt = 0; !answered && attempt < 10; ++attempt)
        {
            if (!churn || churn->closed())
                churn = std::make_unique<ProtocolClient>(m_port, "127.0.0.2");
            try
            {
                churn->sendDetails(host, "churn-key-" + std::to_string(i));
                churn->send("<device-subscribe devid=\"1\"/>");
            }
            catch (const std::runtime_error&)
            {
                churn.reset();
                continue;
            }
            answered = churn->receiveStartingWith("<approval hostname=\"" + host + "\"").has_value();
            if (!answered)
                churn.reset();
        }
        ASSERT_TRUE(answered) << host;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    // What the churn made the server send the local client was queued before
    // the churn's last answer, so before this keep-alive's echo.
    local->send("<keep-alive/>");
    const auto frames = local->receiveUpTo("<keep-alive/>");
    ASSERT_TRUE(frames);
    const auto heard = std::count_if(frames->begin(), frames->end(),
                                     [](const std::string& m) { return m.starts_with("<approval hostname=\"churn-"); });
    // A few at once, then a few a second, whatever the churn's pace.
    EXPECT_LE(heard, static_cast<long>(10 * (seconds + 1))) << kIdentities << " identities in " << seconds << " s";
    std::cout << kIdentities << " identities from one address in " << seconds << " s: the local client heard " << heard
              << " approval messages\n";

    approve(*local, "colleague-pc", "colleague-key");
    EXPECT_TRUE(colleague->receiveMatching([](const std::string& m) {
        return m.starts_with("<approval hostname=\"colleague-pc\"") &&
               m.find("authorised=\"true\"") != std::string::npos;
    }));
}

// The figures of one run of the reconnecting peer, or of the same run with
// nobody attacking.
struct ReconnectRun
{
    long connections = 0;       // the peer's
    long received = 0;          // handshakes the peer saw begin
    std::size_t handshakes = 0; // given to the peer's address
    std::size_t places = 0;     // taken by the peer's connections (each a client and its threads)
    std::size_t warnings = 0;   // lines naming the peer's address
    double seconds = 0;         // the attack's length
    double echoP99 = 0;         // the local client's set echo, ms
    double echoMax = 0;
    double admittedIn = -1; // the approved remote client, ms; -1: not admitted
    double arrivedIn = -1;  // plug to "device-arrival", ms, median of three; -1: not all came
    long peakKb = 0;
    double ctrlCIn = -1; // Ctrl-C to the server's exit, ms; -1: still running
};

// One peer that is not approved connects, says who it is, reads once (waiting
// up to 50 ms for something to read) and leaves, over and over, while the local client sets a nickname and waits
// for the echo, an approved remote client comes, a device is plugged and the
// server is stopped with Ctrl-C, all during the attack.
class ReconnectingPeer : public UnapprovedPeers
{
protected:
    ReconnectRun run(bool attacked)
    {
        const std::string usb = kQuindelQAUsb.name, qb = kQuindelQB.name;
        if (!m_emulator)
        {
            m_emulator = std::make_unique<EmulatorDaemon>(root(), std::vector<std::string>{usb, qb});
            std::string why;
            if (!m_emulator->start(why))
            {
                ADD_FAILURE() << why;
                return {};
            }
        }
        StartOptions options;
        options.traceMask = TraceLifecycle | TraceConnections;
        listen(options);
        DeviceClient local(m_port);
        const auto device = local.waitForArrival(usb);
        const auto plugged = local.waitForArrival(qb);
        if (!device || !plugged || !local.subscribe(*device))
        {
            ADD_FAILURE() << m_server->errors();
            return {};
        }

        ReconnectRun figures;
        std::atomic<long> connections{0};
        std::atomic<long> received{0}; // handshakes the peer saw begin
        const std::string details = frame(detailsOf("mallory", "mallory-key"));
        const auto started = Clock::now();
        std::unique_ptr<RepeatingThread> peer;
        if (attacked)
        {
            peer = std::make_unique<RepeatingThread>([&] {
                try
                {
                    RawPeer connection(m_port, kRemoteAddress);
                    ++connections;
                    connection.sendAll(details);
                    // Reads once, waiting up to 50 ms for something to
                    // read: a handshake begun shows in its first bytes.
                    pollfd p{connection.fd(), POLLIN, 0};
                    char buffer[65536];
                    if (::poll(&p, 1, 50) > 0)
                    {
                        const ssize_t n = ::recv(connection.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
                        if (n > 0 &&
                            std::string_view(buffer, static_cast<std::size_t>(n)).find("<client-details id=") !=
                                std::string_view::npos)
                            ++received;
                    }
                }
                catch (const std::runtime_error&)
                {
                    // Refused at the door: it tries again.
                }
                return true;
            });
        }

        // The local client's echo for two seconds of the attack.
        std::vector<double> echoes;
        for (int i = 0; Clock::now() - started < std::chrono::seconds(2); ++i)
        {
            const auto sent = Clock::now();
            EXPECT_TRUE(local.setNickname(*device, "echo-" + std::to_string(i % 2)));
            echoes.push_back(millisecondsOf(Clock::now() - sent));
        }
        figures.echoMax = echoes.empty() ? 0 : *std::max_element(echoes.begin(), echoes.end());
        figures.echoP99 = percentile(echoes, 0.99);

        const auto admitting = Clock::now();
        if (auto trusted = connectServed("trusted-pc", "trusted-key", kOtherRemoteAddresses[1]))
            figures.admittedIn = millisecondsOf(Clock::now() - admitting);

        // The median of three plugs: one plug's time swings with the machine.
        std::vector<double> arrivals;
        for (std::uint32_t id = *plugged; arrivals.size() < 3;)
        {
            EXPECT_TRUE(m_emulator->control({"unplug", qb}).ok());
            EXPECT_TRUE(local.waitForRemoval(id));
            const auto plugging = Clock::now();
            EXPECT_TRUE(m_emulator->control({"plug", qb}).ok());
            const auto arrived = local.waitForArrival(qb, id);
            if (!arrived)
                break;
            arrivals.push_back(millisecondsOf(Clock::now() - plugging));
            id = *arrived;
        }
        if (arrivals.size() == 3)
            figures.arrivedIn = percentile(arrivals, 0.5);

        figures.peakKb = serverKb("VmHWM");
        const auto stopping = Clock::now();
        m_server->signal(SIGINT);
        if (m_server->wait(std::chrono::seconds(10)) == 0)
            figures.ctrlCIn = millisecondsOf(Clock::now() - stopping);
        figures.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (peer)
            peer->stop();
        figures.connections = connections;
        figures.received = received;
        const std::string address = kRemoteAddress;
        figures.handshakes = occurrences(m_server->output(), "Handshake for a client from " + address + "\n");
        figures.places = occurrences(m_server->output(), "Shutting down client " + address + ":");
        figures.warnings = occurrences(m_server->errors(), "Clients that are not approved from " + address + " ");
        return figures;
    }

    void TearDown() override
    {
        UnapprovedPeers::TearDown();
        m_emulator.reset();
    }

    std::unique_ptr<EmulatorDaemon> m_emulator;
};

// The peer is given a handshake a second after its first few, whatever its
// pace, with one warning naming its address, and its connections take a
// place (a client and its threads) no more often: one that comes before its
// turn waits for it at the door, where leaving costs a close. The other
// clients see the server as they do with nobody attacking: the local
// client's echo, an approved remote client admitted within a second, a
// device's arrival, the server's size and Ctrl-C.
TEST_F(ReconnectingPeer, CostsTheOthersNothing)
{
    writeFile(authFile(), "1\r\ntrusted-key,trusted-pc,approved\r\n");
    const ReconnectRun quiet = run(false);
    const ReconnectRun attacked = run(true);
    for (const auto& [name, figures] : {std::pair{"nobody attacking", quiet}, std::pair{"attacked", attacked}})
        std::cout << name << ": " << figures.connections << " connections, " << figures.handshakes
                  << " handshakes for the peer (" << figures.received << " seen by it, " << figures.places
                  << " places) in " << figures.seconds << " s; echo p99 " << figures.echoP99 << " ms, max "
                  << figures.echoMax << " ms; approved client in " << figures.admittedIn << " ms; arrival in "
                  << figures.arrivedIn << " ms; peak " << figures.peakKb << " kB; Ctrl-C in " << figures.ctrlCIn
                  << " ms\n";

    EXPECT_GT(attacked.connections, 20) << "the peer came often";
    // At most the first few and one a second; the peer sees some of them.
    const double most = kHandshakeBurst + attacked.seconds + 1;
    EXPECT_GE(attacked.received, 1) << "a client that is not approved is still given its handshake";
    EXPECT_LE(attacked.received, static_cast<long>(most));
    EXPECT_LE(attacked.handshakes, static_cast<std::size_t>(most));
    EXPECT_LE(attacked.places, static_cast<std::size_t>(most));
    EXPECT_EQ(attacked.warnings, 1u) << m_server->errors();
    EXPECT_GE(attacked.admittedIn, 0);
    EXPECT_LT(attacked.admittedIn, 1000);
    EXPECT_GE(attacked.arrivedIn, 0);
    EXPECT_GE(attacked.ctrlCIn, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Within 100 ms of the same plugs with nobody attacking.
    EXPECT_LT(attacked.arrivedIn, quiet.arrivedIn + 100);
    EXPECT_LT(attacked.ctrlCIn, 1000);
    EXPECT_LT(attacked.peakKb, 128 * 1024);
#endif
}

// Peers from many addresses churn identities (fresh client details and a
// subscription each time) while a colleague on another machine waits for
// the local user's answer: the local client hears of them at most ten
// times a second, no identity is told it was refused, and the colleague's
// request stays listed and its approval counts.
TEST_F(UnapprovedPeers, ChurnFromManyAddressesNeitherFloodsTheLocalClientNorPushesOutARequest)
{
    std::vector<std::string> addresses;
    std::string why;
    ASSERT_TRUE(addPeerAddresses(100, addresses, why)) << why;
    for (const std::size_t count : {std::size_t{20}, std::size_t{100}})
    {
        SCOPED_TRACE(std::to_string(count) + " addresses");
        StartOptions options;
        options.traceMask = TraceLifecycle | TraceConnections;
        listen(options);
        auto local = connectServed(kLocalHost, kServerMachineGuid);
        ASSERT_TRUE(local);
        auto colleague = requestingClient(*local, "colleague-pc", "colleague-key", kOtherRemoteAddresses[0]);
        ASSERT_TRUE(colleague);

        // Each address churns on one connection (which may change its
        // identity four times), connecting again once it is closed; what it
        // is told is read as it comes.
        std::vector<std::unique_ptr<ProtocolClient>> churn(count);
        std::set<std::string> toldRequest;
        long refused = 0;
        long identities = 0;
        const auto readAnswers = [&](ProtocolClient& client) {
            while (auto message = client.receive(std::chrono::milliseconds(0)))
            {
                if (!message->starts_with("<approval hostname=\"churn-"))
                    continue;
                if (message->find("type=\"request\"") != std::string::npos)
                    toldRequest.insert(message->substr(20, message->find('"', 20) - 20));
                else
                    ++refused;
            }
        };
        const auto started = Clock::now();
        while (Clock::now() - started < std::chrono::seconds(3))
        {
            for (std::size_t a = 0; a < count; ++a)
            {
                auto& client = churn[a];
                if (client)
                    readAnswers(*client);
                try
                {
                    if (!client || client->closed())
                        client = std::make_unique<ProtocolClient>(m_port, addresses[a]);
                    const std::string id = std::to_string(identities++);
                    client->sendDetails("churn-" + id, "churn-key-" + id);
                    client->send("<device-subscribe devid=\"1\"/>");
                }
                catch (const std::runtime_error&)
                {
                    client.reset();
                }
            }
        }
        for (auto& client : churn)
            if (client)
                readAnswers(*client);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

        // What the churn made the server send the local client was queued
        // before this keep-alive's echo.
        long heard = 0;
        bool colleagueRemoved = false;
        for (const std::string& m : framesBeforeEcho(*local))
        {
            if (m.starts_with("<approval hostname=\"churn-"))
                ++heard;
            colleagueRemoved = colleagueRemoved ||
                               (m.starts_with("<approval hostname=\"colleague-pc\"") && m.find("remove=") != m.npos);
        }
        std::cout << count << " addresses, " << identities << " identities in " << seconds
                  << " s: the local client heard " << heard << " approval messages; " << toldRequest.size()
                  << " identities were told their request waits\n";
        EXPECT_LE(heard, static_cast<long>(10 * seconds));
        EXPECT_EQ(refused, 0) << "only the local user refuses";
        EXPECT_FALSE(toldRequest.empty());
        EXPECT_FALSE(colleagueRemoved);
        approve(*local, "colleague-pc", "colleague-key");
        EXPECT_TRUE(colleague->receiveMatching([](const std::string& m) {
            return m.starts_with("<approval hostname=\"colleague-pc\"") &&
                   m.find("authorised=\"true\"") != std::string::npos;
        }));
        churn.clear();
        EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
    }
}

// Peers from twenty addresses churn identities (a place each, fresh client
// details and a subscription over and over) when a colleague's new machine
// comes: it gets a place, is told its request waits and the local client
// hears of it within five seconds, still hearing at most about ten approval
// messages a second.
TEST_F(UnapprovedPeers, ANewMachineDuringAChurnIsToldToWaitAndListedSoon)
{
    constexpr std::size_t kChurners = 20;
    std::vector<std::string> addresses;
    auto local = listenForMachines(kChurners, addresses);
    ASSERT_TRUE(local);

    // Each address churns on one connection, a new identity once the last
    // was answered, connecting again once it is closed.
    std::vector<std::unique_ptr<ProtocolClient>> churn(kChurners);
    std::vector<bool> answered(kChurners, true);
    std::atomic<long> identities{0};
    RepeatingThread churning([&] {
        bool sent = false;
        for (std::size_t a = 0; a < kChurners; ++a)
        {
            auto& client = churn[a];
            try
            {
                while (client && !answered[a])
                {
                    const auto message = client->receive(std::chrono::milliseconds(0));
                    if (!message)
                        break;
                    answered[a] = message->starts_with("<approval ");
                }
                if (!client || client->closed())
                {
                    client = std::make_unique<ProtocolClient>(m_port, addresses[a]);
                    answered[a] = true;
                }
                if (!answered[a])
                    continue;
                const std::string id = std::to_string(identities++);
                client->sendDetails("churn-" + id, "churn-key-" + id);
                client->send("<device-subscribe devid=\"1\"/>");
                answered[a] = false;
                sent = true;
            }
            catch (const std::runtime_error&)
            {
                client.reset();
            }
        }
        if (!sent)
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // pacing: nobody answered yet
        return true;
    });
    const auto started = Clock::now();
    long heard = 0;
    const auto hear = [&](const std::string& m) {
        heard += m.starts_with("<approval ") ? 1 : 0;
        return m.starts_with("<approval hostname=\"new-pc\"") && m.find("type=\"request\"") != std::string::npos;
    };
    // Well into the churn: the places are taken and the list full.
    ASSERT_TRUE(waitUntil([&] { return identities >= 100; }, std::chrono::seconds(30)));
    while (auto message = local->receive(std::chrono::milliseconds(0)))
        hear(*message);

    const auto arriving = Clock::now();
    std::unique_ptr<ProtocolClient> machine;
    std::optional<std::string> answer;
    while (!answer && Clock::now() - arriving < std::chrono::seconds(5))
    {
        machine = connectServed("new-pc", "new-key", kOtherRemoteAddresses[1]);
        if (!machine)
            continue;
        machine->send("<device-subscribe devid=\"1\"/>");
        answer = machine->receiveStartingWith("<approval hostname=\"new-pc\"");
    }
    ASSERT_TRUE(answer) << "no place within 5 s\n" << m_server->errors();
    const auto answeredAt = Clock::now();
    EXPECT_NE(answer->find("type=\"request\""), std::string::npos) << *answer;
    const auto told =
        local->receiveMatching(hear, std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
                                         Clock::duration::zero(), arriving + std::chrono::seconds(5) - Clock::now())));
    EXPECT_TRUE(told) << "the local client heard of it within 5 s of its coming";
    std::cout << "the new machine was answered in " << millisecondsOf(answeredAt - arriving)
              << " ms, and the local client heard of it in " << millisecondsOf(Clock::now() - arriving) << " ms\n";
    churning.stop();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    for (const std::string& m : framesBeforeEcho(*local))
        hear(m);
    std::cout << identities << " identities from " << kChurners << " addresses in " << seconds
              << " s: the local client heard " << heard << " approval messages\n";
    EXPECT_LE(heard, static_cast<long>(10 * (seconds + 1)));
    churn.clear();
}

// A hundred addresses churn identities, one after the other and round
// again (more addresses than the list holds records, so each holds one at
// most, as a machine that asks once does), when a colleague's new machine
// asks: it is told its request waits, the local client hears of it within
// five seconds, and its record stays while the churn goes round once more:
// the local client never hears of its going, and a new local client's
// handshake lists it. Each address comes about once a second, within the
// handshakes it is given at once.
TEST_F(UnapprovedPeers, AMachineThatAsksOnceStaysListedWhileAHundredAddressesChurn)
{
    constexpr std::size_t kChurners = 100;
    std::vector<std::string> addresses;
    auto local = listenForMachines(kChurners, addresses);
    ASSERT_TRUE(local);

    std::optional<Clock::time_point> heardAt;
    bool removed = false;
    const auto hear = [&](const std::string& m) {
        if (!m.starts_with("<approval hostname=\"new-pc\""))
            return;
        if (m.find("type=\"request\"") != std::string::npos && !heardAt)
            heardAt = Clock::now();
        removed = removed || m.find("remove=\"true\"") != std::string::npos;
    };
    int identities = 0;
    const auto churnRound = [&] {
        for (const std::string& address : addresses)
        {
            ProtocolClient peer(m_port, address);
            const std::string host = "churn-" + std::to_string(identities++);
            peer.sendDetails(host, host + "-key");
            peer.send("<device-subscribe devid=\"1\"/>");
            const auto answer = peer.receiveStartingWith("<approval hostname=\"" + host + "\"");
            ASSERT_TRUE(answer) << host;
            ASSERT_NE(answer->find("type=\"request\""), std::string::npos) << *answer;
            EXPECT_TRUE(peer.leave());
            while (const auto message = local->receive(std::chrono::milliseconds(0)))
                hear(*message);
        }
    };
    ASSERT_NO_FATAL_FAILURE(churnRound());
    ASSERT_NO_FATAL_FAILURE(churnRound());

    auto machine = connectServed("new-pc", "new-key", kOtherRemoteAddresses[1]);
    ASSERT_TRUE(machine);
    machine->send("<device-subscribe devid=\"1\"/>");
    const auto answer = machine->receiveStartingWith("<approval hostname=\"new-pc\"");
    ASSERT_TRUE(answer);
    const auto answeredAt = Clock::now();
    EXPECT_NE(answer->find("type=\"request\""), std::string::npos) << *answer;

    ASSERT_NO_FATAL_FAILURE(churnRound());
    if (!heardAt)
    {
        local->receiveMatching(
            [&](const std::string& m) {
                hear(m);
                return heardAt.has_value();
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(Clock::duration::zero(), answeredAt + std::chrono::seconds(5) - Clock::now())));
    }
    for (const std::string& m : framesBeforeEcho(*local))
        hear(m);
    ASSERT_TRUE(heardAt) << "the local client never heard of the new machine";
    EXPECT_LT(*heardAt - answeredAt, std::chrono::seconds(5));
    EXPECT_FALSE(removed) << "the local client was told the new machine's record went";
    std::cout << identities << " identities from " << kChurners << " addresses: the local client heard of the new "
              << "machine " << millisecondsOf(*heardAt - answeredAt) << " ms after its answer\n";

    // A new local program's handshake lists it, waiting.
    ProtocolClient window(m_port);
    window.sendDetails("studio-console", kServerMachineGuid);
    const auto listed = framesBeforeEcho(window);
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                            [](const std::string& m) {
                                return m.starts_with("<approval hostname=\"new-pc\"") &&
                                       m.find("authorised=\"false\"") != std::string::npos;
                            }),
              1);
}

// A second connection of the local client's host and address says who it
// is while removals the first was owed wait for the announcement budget:
// the list it is sent goes to the first too, but the removals still reach
// the first, which so never keeps a record the server dropped. The records
// are those of two other programs of this machine (loopback addresses
// other than the local client's, given their handshakes at once), four
// identities each, as many as the budget tells at once; four more each
// take their places.
TEST_F(UnapprovedPeers, ASecondLocalHandshakeLeavesTheFirstTheRemovalsItWaitsFor)
{
    listen();
    auto first = connectServed(kLocalHost, kServerMachineGuid);
    ASSERT_TRUE(first);
    const auto ask = [&](const std::string& address, const std::string& hostname) {
        ProtocolClient peer(m_port, address);
        peer.sendDetails(hostname, hostname + "-key");
        peer.send("<device-subscribe devid=\"1\"/>");
        ASSERT_TRUE(peer.receiveStartingWith("<approval hostname=\"" + hostname + "\""));
        EXPECT_TRUE(peer.leave());
    };
    const auto askEach = [&](int from, int to) {
        for (int i = from; i < to; ++i)
        {
            ASSERT_NO_FATAL_FAILURE(ask("127.0.0.2", "pc-a" + std::to_string(i)));
            ASSERT_NO_FATAL_FAILURE(ask("127.0.0.3", "pc-b" + std::to_string(i)));
        }
    };
    ASSERT_NO_FATAL_FAILURE(askEach(0, 4));
    std::set<std::string> told;
    while (told.size() < 8)
    {
        const auto request = first->receiveMatching(
            [](const std::string& m) { return m.find("type=\"request\"") != std::string::npos; });
        ASSERT_TRUE(request) << told.size() << " of 8 heard";
        told.insert(request->substr(20, request->find('"', 20) - 20));
    }
    ASSERT_NO_FATAL_FAILURE(askEach(4, 8));
    auto second = connectServed(kLocalHost, kServerMachineGuid);
    ASSERT_TRUE(second);

    std::set<std::string> removed;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (removed.size() < told.size() && Clock::now() < deadline)
    {
        const auto message = first->receive(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(Clock::duration::zero(), deadline - Clock::now())));
        if (!message)
            break;
        if (message->find("remove=\"true\"") != std::string::npos)
        {
            EXPECT_TRUE(removed.insert(message->substr(20, message->find('"', 20) - 20)).second) << *message;
        }
    }
    EXPECT_EQ(removed, told) << "each record the first was told, and went, is told of as removed, once";
}

// A set from a remote client that is not approved and never subscribed is
// dropped without listing the client: a client is listed only with the
// request the local clients hear of, which its subscription makes.
TEST_F(UnapprovedPeers, ASetListsNoClientForApproval)
{
    listen();
    auto stranger = connectServed("stranger-pc", "stranger-key", kRemoteAddress);
    ASSERT_TRUE(stranger);
    stranger->send(setOfSize(200));
    ASSERT_TRUE(served(*stranger)); // the set was handled before the echo

    // A local client's handshake lists every record.
    const auto listedFor = [&](const std::string& hostname) {
        ProtocolClient local(m_port);
        local.sendDetails(kLocalHost, kServerMachineGuid);
        local.send("<keep-alive/>");
        const auto frames = local.receiveUpTo("<keep-alive/>");
        EXPECT_TRUE(frames);
        return frames && std::any_of(frames->begin(), frames->end(), [&](const std::string& m) {
                   return m.starts_with("<approval hostname=\"" + hostname + "\"");
               });
    };
    EXPECT_FALSE(listedFor("stranger-pc"));

    auto local = connectServed(kLocalHost, kServerMachineGuid);
    ASSERT_TRUE(local);
    stranger->send("<device-subscribe devid=\"1\"/>");
    EXPECT_TRUE(local->receiveStartingWith("<approval hostname=\"stranger-pc\""));
    EXPECT_TRUE(listedFor("stranger-pc"));
}

} // namespace
} // namespace robustness
