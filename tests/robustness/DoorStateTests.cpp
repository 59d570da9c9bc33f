// Clients at the door of the real server, judged by where each stands: a
// client that says who it is and ends its sending side (a one-shot query)
// still hears, so it is answered and what it sent is applied; a client that
// has said who it is and waits for its address's turn is never closed as one
// that said nothing; an approved colleague is never kept out by silent
// connections from its own address.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Logging.h"
#include "tests/robustness/DeviceClient.h"
#include "tests/robustness/RawPeer.h"
#include "tests/robustness/ServedClient.h"
#include "tests/support/FirstFrameFlood.h"
#include "tests/support/Ports.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ServerTest.h"
#include "tests/support/TempDir.h"

namespace robustness {
namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr const char* kLocalHost = "studio-pc";
// Handshakes an address of clients that are not approved is given at once,
// and then one a second.
constexpr int kHandshakeBurst = 3;

class DoorStates : public EmulatorServerTest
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

    // The server tracing its connections, trusted-pc approved.
    void listen()
    {
        writeFile(authFile(), "1\r\ntrusted-key,trusted-pc,approved\r\n");
        StartOptions options;
        options.traceMask = TraceConnections;
        m_server = startServer(options);
        m_port = tcpPort(*m_server);
    }

    std::size_t logged(const std::string& text) { return occurrences(m_server->output(), text); }

    std::uint16_t m_port = 0;
};

// What a one-shot query of a local client sends before it ends its stream:
// its details, `subscriptions` subscriptions to `device` (each answered with
// a full value bundle) and a keep-alive, whose echo comes last.
std::string oneShotQuery(std::uint32_t device, int subscriptions)
{
    std::string bytes = frame(detailsOf(kLocalHost, kServerMachineGuid));
    for (int i = 0; i < subscriptions; ++i)
        bytes += frame("<device-subscribe devid=\"" + std::to_string(device) + "\"/>");
    return bytes + frame("<keep-alive/>");
}

// Every frame a connection is sent until the server closes it; nothing when
// it is not closed in time.
std::optional<std::vector<std::string>> framesUntilClosed(ProtocolClient& client,
                                                          std::chrono::milliseconds timeout = 20s)
{
    std::vector<std::string> frames;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto message = client.receive(left);
        if (message)
        {
            frames.push_back(std::move(*message));
            continue;
        }
        if (client.closed())
            return frames;
    }
    return std::nullopt;
}

bool anyStartsWith(const std::vector<std::string>& frames, const std::string& prefix)
{
    for (const std::string& frame : frames)
        if (frame.starts_with(prefix))
            return true;
    return false;
}

// A one-shot query: its client details alone, with a subscription, or with
// a set, in one write, then the end of its sending side, reading on. A
// local client, an approved remote client and one that is not approved (the
// last from one address, so that most wait for their address's turn, its
// end of sending with them) are each answered with their whole handshake and
// then closed, three times each; the subscription is answered, and the set
// of a client that may change values reaches a subscribed client. None costs
// its address a strike or is logged as gone before its handshake.
TEST_F(DoorStates, AOneShotQueryIsAnsweredAndWhatItSentApplied)
{
    StartEmulator({kQuindelQAUsb.name});
    listen();
    DeviceClient watcher(m_port);
    const auto device = watcher.waitForArrival(kQuindelQAUsb.name);
    ASSERT_TRUE(device) << m_server->errors();
    ASSERT_TRUE(watcher.subscribe(*device));
    const std::string devid = std::to_string(*device);

    struct Who
    {
        const char* name;
        const char* hostname;
        std::string key;
        std::string source; // empty: this machine
        bool mayChangeValues;
    };
    const Who clients[] = {
        {"local client", kLocalHost, kServerMachineGuid, "", true},
        {"approved remote client", "trusted-pc", "trusted-key", kOtherRemoteAddresses[0], true},
        {"remote client that is not approved", "visitor-pc", "visitor-key", kRemoteAddress, false},
    };
    enum class With
    {
        Nothing,
        Subscription,
        Set
    };
    const std::pair<With, const char*> sent[] = {
        {With::Nothing, "details alone"}, {With::Subscription, "with a subscription"}, {With::Set, "with a set"}};

    int query = 0;
    for (const Who& who : clients)
    {
        for (const auto& [with, what] : sent)
        {
            for (int time = 0; time < 3; ++time, ++query)
            {
                SCOPED_TRACE(std::string(who.name) + ", " + what + ", time " + std::to_string(time));
                const std::string nickname = "one-shot-" + std::to_string(query);
                std::string bytes = frame(detailsOf(who.hostname, who.key));
                if (with == With::Subscription)
                    bytes += frame("<device-subscribe devid=\"" + devid + "\"/>");
                if (with == With::Set)
                    bytes += frame(nicknameSet(*device, nickname));
                ProtocolClient client(m_port, who.source);
                client.sendRaw(bytes);
                client.endSending();

                const auto frames = framesUntilClosed(client);
                ASSERT_TRUE(frames) << "not closed after its answer\n" << m_server->errors();
                ASSERT_FALSE(frames->empty()) << "closed unanswered\n" << m_server->errors();
                // (Approval messages to every client may come among them.)
                EXPECT_TRUE(anyStartsWith(*frames, "<client-details id=")) << frames->front();
                EXPECT_TRUE(anyStartsWith(*frames, "<device-arrival>"));
                if (with == With::Subscription)
                {
                    EXPECT_TRUE(anyStartsWith(*frames, std::string("<approval hostname=\"") + who.hostname + "\""));
                }
                if (with == With::Set && who.mayChangeValues)
                {
                    bool echoed = false;
                    watcher.readUntil([&](const std::string& m) { return reportsNickname(m, *device, nickname); },
                                      echoed);
                    EXPECT_TRUE(echoed) << "the set was not applied\n" << m_server->errors();
                }
            }
        }
    }
    // Nothing was taken for a peer that had gone.
    EXPECT_EQ(occurrences(m_server->errors(), "sent no client details"), 0u) << m_server->errors();
    // (The server's output reaches the test on a pipe of its own, after the
    // handshakes it logs may have.)
    EXPECT_TRUE(waitUntil([&] { return logged("Handshake for a client from ") >= static_cast<std::size_t>(query); }))
        << m_server->output();
    if (!watcher.served())
        ADD_FAILURE() << "the watcher is no longer served";
}

// A one-shot query whose answers are far more than the server's socket
// takes at once (its handshake, then a full value bundle for each of its
// subscriptions, some megabytes), which reads nothing until the server has
// handled its last frame, a keep-alive: the server reads the end of its
// stream while most of the answers still wait to be sent, and sends all of
// them, the keep-alive's echo last, before it closes the connection.
TEST_F(DoorStates, AOneShotQueryHearsAnswersLargerThanItsSocketTakes)
{
    StartEmulator({kQuindelQB.name});
    listen();
    DeviceClient watcher(m_port);
    const auto device = watcher.waitForArrival(kQuindelQB.name);
    ASSERT_TRUE(device) << m_server->errors();
    const std::string bundle = "<set devid=\"" + std::to_string(*device) + "\">";
    constexpr int kSubscriptions = 400;

    ProtocolClient client(m_port, {}, 4096);
    const std::string bytes = oneShotQuery(*device, kSubscriptions);
    client.sendRaw(bytes);
    client.endSending();
    ASSERT_TRUE(m_server->waitForOutput("Keep alive received from 127.0.0.1:" + std::to_string(client.localPort())))
        << m_server->errors();

    const auto frames = framesUntilClosed(client, 60s);
    ASSERT_TRUE(frames) << "not closed after its answers\n" << m_server->errors();
    ASSERT_FALSE(frames->empty()) << "closed unanswered\n" << m_server->errors();
    std::size_t bytesHeard = 0;
    for (const std::string& message : *frames)
        bytesHeard += message.size();
    EXPECT_EQ(std::count_if(frames->begin(), frames->end(),
                            [&](const std::string& message) { return message.starts_with(bundle); }),
              1 + kSubscriptions)
        << bytesHeard << " bytes heard";
    EXPECT_EQ(frames->back(), "<keep-alive/>") << bytesHeard << " bytes heard";
    if (!watcher.served())
        ADD_FAILURE() << "the watcher is no longer served";
}

// Every place is held by a one-shot query (details, subscriptions and a
// keep-alive, then the end of its stream) that reads none of its answers
// yet: each is leaving, held until what waits for it is sent or its time
// is up. A local client that comes then waits for one of those places and
// is served once it frees; it is not closed unanswered because the places
// are full.
TEST_F(DoorStates, ANewcomerWaitsForThePlaceOfAClientThatIsLeaving)
{
    StartEmulator({kQuindelQB.name});
    listen();
    DeviceClient watcher(m_port);
    const auto device = watcher.waitForArrival(kQuindelQB.name);
    ASSERT_TRUE(device) << m_server->errors();
    constexpr int kPlaces = 10;         // the watcher holds one
    constexpr int kSubscriptions = 400; // answers far larger than a socket takes
    const std::string bytes = oneShotQuery(*device, kSubscriptions);
    // All at once, so that each is still being answered when the newcomer
    // comes (a peer that reads nothing is let go 5 s after its stream ended).
    std::vector<std::unique_ptr<ProtocolClient>> queries;
    for (int i = 0; i < kPlaces - 1; ++i)
    {
        queries.push_back(std::make_unique<ProtocolClient>(m_port, std::string{}, 4096));
        queries.back()->sendRaw(bytes);
        queries.back()->endSending();
    }
    for (const auto& query : queries)
        ASSERT_TRUE(m_server->waitForOutput("Keep alive received from 127.0.0.1:" + std::to_string(query->localPort())))
            << m_server->errors();

    auto newcomer = connectServed(m_port, "studio-console", kServerMachineGuid);
    ASSERT_TRUE(newcomer) << "closed unanswered while every place was leaving\n" << m_server->errors();
    // It waited for a place, unless a query was let go before it said who
    // it was (a slow run). The server's output reaches the test on a pipe
    // of its own, maybe after the answer.
    const std::string served = "Client details received from 127.0.0.1:" + std::to_string(newcomer->localPort());
    ASSERT_TRUE(m_server->waitForOutput(served)) << m_server->output();
    const std::string before = m_server->output().substr(0, m_server->output().find(served));
    const bool aQueryWentFirst = std::any_of(queries.begin(), queries.end(), [&](const auto& query) {
        return before.find("Disconnected from client 127.0.0.1:" + std::to_string(query->localPort()) + "\n") !=
               std::string::npos;
    });
    EXPECT_TRUE(aQueryWentFirst || before.find(" waits for the place of a client that is leaving") != std::string::npos)
        << before;
    EXPECT_EQ(logged("No place for client"), 0u);
    if (!watcher.served())
        ADD_FAILURE() << "the watcher is no longer served";
}

// An address that is not approved has used its quick handshakes; its next
// client says who it is and waits for its turn at the door. Fifteen silent
// connections from fifteen other addresses come, then a newcomer: the
// waiting client is not closed for it (it has said who it is), nor logged as
// one that has not, and it is given its handshake at its turn; the newcomer
// gets in within a second.
TEST_F(DoorStates, AClientWaitingForItsTurnIsNeverClosedAsSilent)
{
    std::vector<std::string> silentAddresses;
    std::string why;
    ASSERT_TRUE(addPeerAddresses(15, silentAddresses, why)) << why;
    listen();
    const std::string left = std::string("Disconnected from client ") + kRemoteAddress + ":";
    for (int i = 0; i < kHandshakeBurst; ++i)
    {
        auto quick = connectServed(m_port, "visitor-" + std::to_string(i), "visitor-key", kRemoteAddress);
        ASSERT_TRUE(quick) << i << "\n" << m_server->errors();
        EXPECT_TRUE(quick->leave());
        // Gone for the server too, so that its address holds no place.
        ASSERT_TRUE(waitUntil([&] { return logged(left) > static_cast<std::size_t>(i); }, 30s));
    }
    ProtocolClient waiting(m_port, kRemoteAddress);
    waiting.sendDetails("visitor-pc", "visitor-key");
    ASSERT_TRUE(waitUntil([&] { return logged(" waits for its handshake") >= 1; }, 30s)) << m_server->output();

    std::vector<std::unique_ptr<RawPeer>> silent;
    for (const std::string& address : silentAddresses)
        silent.push_back(std::make_unique<RawPeer>(m_port, address));
    ASSERT_TRUE(waitUntil([&] { return logged("Connected to client 10.78.") >= silentAddresses.size(); }, 30s));

    const auto admitting = Clock::now();
    auto newcomer = connectServed(m_port, kLocalHost, kServerMachineGuid);
    const auto took = Clock::now() - admitting;
    ASSERT_TRUE(newcomer) << m_server->errors();
    EXPECT_LT(took, answeredWithin(std::chrono::seconds(1)));

    // Its turn comes a second after the quick ones at most.
    EXPECT_TRUE(waiting.receiveStartingWith("<client-details id=", answeredWithin(std::chrono::seconds(3))))
        << m_server->output();
    EXPECT_EQ(logged(std::string("Closing the connection from ") + kRemoteAddress), 0u) << m_server->output();
    EXPECT_EQ(logged("has said who it is and waits for its turn, for a newcomer"), 0u);
}

// Three silent connections from an approved colleague's own address (its
// own stale ones, or another machine behind its router) do not keep it out:
// its address's bound is for clients that are not approved, and a
// connection is judged by who it says it is. The silent ones wait on.
TEST_F(DoorStates, SilentConnectionsFromItsAddressNeverKeepAnApprovedColleagueOut)
{
    listen();
    const std::string address = kOtherRemoteAddresses[1];
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (int i = 0; i < 3; ++i)
        silent.push_back(std::make_unique<RawPeer>(m_port, address));
    ASSERT_TRUE(waitUntil([&] { return logged("Connected to client " + address + ":") >= 3; }, 30s));

    const auto admitting = Clock::now();
    auto colleague = connectServed(m_port, "trusted-pc", "trusted-key", address);
    const auto took = Clock::now() - admitting;
    ASSERT_TRUE(colleague) << m_server->output();
    EXPECT_LT(took, answeredWithin(std::chrono::seconds(1)));
    for (std::size_t i = 0; i < silent.size(); ++i)
        EXPECT_FALSE(silent[i]->closedNow()) << i;
}

// Fifteen silent connections from fifteen addresses wait; a local client
// connects, and sixteen more silent connections from sixteen other
// addresses come before its details, each closing one of the room for
// itself. A connection from this machine goes last, so the newcomer is
// never closed: its details, once sent, are answered within a second.
TEST_F(DoorStates, ANewcomerWhoseDetailsComeAMomentLateIsNotClosedForSilentOnes)
{
    std::vector<std::string> addresses;
    std::string why;
    ASSERT_TRUE(addPeerAddresses(31, addresses, why)) << why;
    listen();
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (std::size_t i = 0; i < 15; ++i)
        silent.push_back(std::make_unique<RawPeer>(m_port, addresses[i]));
    ASSERT_TRUE(waitUntil([&] { return logged("Connected to client 10.78.") >= 15; }, 30s));
    ProtocolClient newcomer(m_port);
    const std::string newcomerText = "127.0.0.1:" + std::to_string(newcomer.localPort());
    ASSERT_TRUE(waitUntil([&] { return logged("Connected to client " + newcomerText) >= 1; }, 30s));
    for (std::size_t i = 15; i < addresses.size(); ++i)
        silent.push_back(std::make_unique<RawPeer>(m_port, addresses[i]));
    ASSERT_TRUE(waitUntil([&] { return logged("Connected to client 10.78.") >= addresses.size(); }, 30s));
    ASSERT_EQ(logged(", for a newcomer"), 16u) << m_server->output();

    const auto sent = Clock::now();
    newcomer.sendDetails(kLocalHost, kServerMachineGuid);
    EXPECT_TRUE(newcomer.receiveStartingWith("<client-details id=", answeredWithin(std::chrono::seconds(1))))
        << m_server->output();
    EXPECT_LT(Clock::now() - sent, answeredWithin(std::chrono::seconds(1)));
    EXPECT_EQ(logged("Closing the connection from " + newcomerText), 0u) << m_server->output();
}

// Three silent connections from each of twenty addresses, connecting again
// whenever the server closes one. Local and approved remote newcomers whose
// details come 10 ms after their connect (a program that opens its socket,
// then asks its host name) are never closed as silent: the door reads what
// has come on each connection before it chooses one to close, and the
// flooding addresses, whose connections keep being closed, go first.
TEST_F(DoorStates, NewcomersWhoseDetailsComeLateGetInThroughASilentFlood)
{
    std::vector<std::string> addresses;
    std::string why;
    ASSERT_TRUE(addPeerAddresses(20, addresses, why)) << why;
    listen();
    FirstFrameFlood flood(m_port, addresses, FirstFrame::Silent);
    ASSERT_TRUE(waitUntil([&] { return flood.closedByServer() >= 100; }, 30s)) << flood.connections();

    const auto arrive = [&](const std::string& hostname, const std::string& key, const std::string& source) {
        for (int i = 0; i < 8; ++i)
        {
            ProtocolClient newcomer(m_port, source);
            const std::string text = source + ":" + std::to_string(newcomer.localPort());
            // The client's own pause before it says who it is.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const auto sent = Clock::now();
            newcomer.sendDetails(hostname, key);
            EXPECT_TRUE(newcomer.receiveStartingWith("<client-details id=", answeredWithin(std::chrono::seconds(1))))
                << source << " " << i;
            EXPECT_LT(Clock::now() - sent, answeredWithin(std::chrono::seconds(1))) << source << " " << i;
            EXPECT_EQ(logged("Closing the connection from " + text + ","), 0u) << source << " " << i;
            EXPECT_TRUE(newcomer.leave());
        }
    };
    arrive(kLocalHost, kServerMachineGuid, "127.0.0.1");
    arrive("trusted-pc", "trusted-key", kOtherRemoteAddresses[2]);
    std::cout << "a silent flood from " << addresses.size() << " addresses: " << flood.connections() << " connections, "
              << flood.closedByServer() << " closed by the server\n";
    flood.stop();
}

} // namespace
} // namespace robustness
