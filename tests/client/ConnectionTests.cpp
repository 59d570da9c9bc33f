// Server connections, the connection map and its keep-alive, discovery and
// the client networking, against scripted servers on loopback.

#include "client/net/ClientNetworking.h"
#include "client/net/DiscoveryClient.h"
#include "client/net/ServerConnection.h"
#include "client/net/ServerConnectionMap.h"
#include "common/Framing.h"
#include "common/Settings.h"
#include "platform/Socket.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/client/FakeServer.h"
#include "tests/support/Ports.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

using namespace clienttest;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

struct Recorded
{
    ConnectionId id;
    int type;
    std::string text;
};

// Records every connection event (and serves as a ServerEventConsumer).
class Recorder : public ServerConnectionListener, public ServerEventConsumer
{
public:
    void onConnectionEvent(ServerConnection& connection, ConnectionEventType type, const std::string& text) override
    {
        add({connection.id(), type, text});
    }
    void consume(const ServerEvent& event) override { add({event.connectionId, event.kind, event.text}); }

    bool waitCount(std::size_t n, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_events.size() >= n; });
    }
    std::vector<Recorded> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::size_t countOf(int type)
    {
        std::lock_guard lock(m_mutex);
        std::size_t n = 0;
        for (const auto& event : m_events)
            n += event.type == type;
        return n;
    }

private:
    void add(Recorded event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Recorded> m_events;
};

std::string announcement(const std::string& host, int port, const std::string& app = "BRISANE-CONTROL", int version = 4)
{
    return "<server-announcement app=\"" + app + "\" version=\"" + std::to_string(version) + "\" hostname=\"" + host +
           "\" port=\"" + std::to_string(port) + "\"/>";
}

} // namespace

TEST(ServerConnection, IdsStartAfterTheCounterAndNeverAreZero)
{
    SetConnectionIdCounter(0);
    EXPECT_EQ(NextConnectionId(), 1u);
    EXPECT_EQ(NextConnectionId(), 2u);
    SetConnectionIdCounter(std::numeric_limits<ConnectionId>::max() - 1);
    EXPECT_EQ(NextConnectionId(), std::numeric_limits<ConnectionId>::max());
    EXPECT_EQ(NextConnectionId(), 1u);
    EXPECT_EQ(NextConnectionId(), 2u);
}

TEST(ServerConnection, HeaderWriterAndReader)
{
    char header[14];
    WriteNetworkHeader(header, 13);
    EXPECT_EQ(std::string(header, 14), "Length=00000d ");
    std::size_t length = 0;
    EXPECT_TRUE(ReadNetworkHeader(header, length));
    EXPECT_EQ(length, 13u);
    EXPECT_FALSE(ReadNetworkHeader("Length=000000 ", length));
    EXPECT_FALSE(ReadNetworkHeader("Lenght=00000d ", length));
    EXPECT_FALSE(ReadNetworkHeader("Length=00000d0", length));
    EXPECT_THROW(WriteNetworkHeader(header, 0x1000000), std::runtime_error);
}

// The whole life of one connection: connected with the announcement, the
// client's details first, every received form, and one disconnect.
TEST(ServerConnection, ReportsConnectedDataAndOneDisconnect)
{
    LogCapture log(TraceConnections | TraceReceivedData | TraceSentData);
    FakeServer server;
    Recorder recorder;
    ServerConnection connection("studio-pc", kLoopback, server.port(), &recorder);
    connection.connect();
    ASSERT_TRUE(connection.isConnected());
    connection.announceClient();
    auto peer = server.accept();
    ASSERT_TRUE(peer);

    const std::string details = peer->next();
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(details.c_str()), tinyxml2::XML_SUCCESS) << details;
    const auto* root = document.RootElement();
    EXPECT_STREQ(root->Name(), "client-details");
    EXPECT_STREQ(root->FirstAttribute()->Name(), "hostname");
    EXPECT_EQ(std::string(root->Attribute("hostname")), platform::hostName());
    EXPECT_STREQ(root->FirstAttribute()->Next()->Name(), "client-key");
    EXPECT_EQ(details.back(), '\n');

    ASSERT_TRUE(recorder.waitCount(1));
    EXPECT_EQ(recorder.events()[0].type, ConnectionConnected);
    EXPECT_EQ(recorder.events()[0].text, "<server-announcement hostname=\"studio-pc\" version=\"\"/>");

    peer->send("<keep-alive/>");  // dropped
    peer->send("<keep-alive/> "); // data
    peer->sendRaw(std::string("Length=00000d ") + "<set devid=1>");
    peer->sendRaw(std::string("Length=000009 ") + std::string("abc\0defgh", 9));
    const std::string big(1001, 'x');
    peer->send(big);
    ASSERT_TRUE(recorder.waitCount(5));
    auto events = recorder.events();
    EXPECT_EQ(events[1].text, "<keep-alive/> ");
    EXPECT_EQ(events[2].text, "<set devid=1>");
    EXPECT_EQ(events[3].text, "abc");
    EXPECT_EQ(events[4].text, big);
    // The trace of a message follows its notification: wait for it.
    EXPECT_TRUE(log.waitFor("Data: 1001 bytes"));
    EXPECT_TRUE(log.waitFor("Data: \n<keep-alive/>"));

    peer->sendRaw("Length=000000 "); // ends the connection without a trace
    ASSERT_TRUE(recorder.waitCount(6));
    EXPECT_EQ(recorder.events()[5].type, ConnectionDisconnected);
    EXPECT_TRUE(recorder.events()[5].text.empty());
    EXPECT_TRUE(peer->waitClosed());
    EXPECT_FALSE(connection.isConnected());
    connection.send("<set devid=\"1\"/>"); // lost, and no second event
    EXPECT_EQ(recorder.countOf(ConnectionDisconnected), 1u);
    EXPECT_FALSE(log.contains("Error receiving header data"));
}

TEST(ServerConnection, SendTracesShortTextsWholeAndLongOnesByLength)
{
    LogCapture log(TraceSentData);
    FakeServer server;
    ServerConnection connection("host", kLoopback, server.port(), nullptr);
    connection.connect();
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    connection.send(std::string(99, 'a'));
    connection.send(std::string(100, 'b'));
    EXPECT_EQ(peer->next(), std::string(99, 'a'));
    EXPECT_EQ(peer->next(), std::string(100, 'b'));
    EXPECT_TRUE(log.contains("Data: \n" + std::string(99, 'a')));
    EXPECT_TRUE(log.contains("Data: 100 bytes"));
    EXPECT_TRUE(log.contains("Sent data to host:" + std::to_string(server.port())));
}

TEST(ServerConnection, NoServerMeansNoEventsAndAFailedSend)
{
    LogCapture log(TraceConnections | TraceSentData);
    const auto port = testsupport::freeTcpPort();
    Recorder recorder;
    ServerConnection connection("nobody", kLoopback, port, &recorder);
    connection.connect();
    EXPECT_FALSE(connection.isConnected());
    connection.announceClient();
    EXPECT_TRUE(log.waitFor("Failed to connect to: nobody:" + std::to_string(port)));
    EXPECT_TRUE(log.contains("Failed to connect to nobody: "));
    EXPECT_TRUE(log.contains("Error on send, closing connection to nobody:"));
    EXPECT_TRUE(recorder.events().empty());
}

TEST(ServerConnection, ConcurrentDisconnectsReportOnce)
{
    FakeServer server;
    Recorder recorder;
    ServerConnection connection("host", kLoopback, server.port(), &recorder);
    connection.connect();
    auto peer = server.accept();
    ASSERT_TRUE(recorder.waitCount(1));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { connection.disconnect(); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(peer->waitClosed());
    EXPECT_EQ(recorder.countOf(ConnectionDisconnected), 1u);
}

TEST(ServerConnection, SilentServerIsDroppedByTheReceiveTimeOut)
{
    FakeServer server;
    Recorder recorder;
    ServerConnection connection("host", kLoopback, server.port(), &recorder);
    // The time-out runs from the receive thread's first read, which may come
    // before connect() returns: the clock starts before it.
    const auto start = std::chrono::steady_clock::now();
    connection.connect();
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(recorder.waitCount(2, 20s));
    EXPECT_EQ(recorder.events()[1].type, ConnectionDisconnected);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 6s);
}

// A server that stops reading: no send waits for the socket, whatever the
// kernels already hold; the connection ends with an error line once more
// than the queue's bound would wait, or once the server has taken nothing
// for the send time-out.
TEST(ServerConnection, SendsToAServerThatStopsReadingNeverWait)
{
    struct Case
    {
        const char* name;
        std::size_t bytes; // sent in 64 KiB messages
        std::string line;
    };
    for (const Case& c : {Case{"bound", kSendQueueLimit + 1024 * 1024, " is not reading: "},
                          Case{"time-out", 1024 * 1024, " read nothing for 7 s, disconnecting"}})
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        NonReadingServer server;
        Recorder recorder;
        ServerConnection connection("wedged", kLoopback, server.port(), &recorder);
        connection.connect();
        ASSERT_TRUE(server.accept());
        ASSERT_TRUE(recorder.waitCount(1));
        const std::string message(64 * 1024, 'x');
        std::chrono::steady_clock::duration longest{};
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t sent = 0; sent < c.bytes && connection.isConnected(); sent += message.size())
        {
            const auto before = std::chrono::steady_clock::now();
            connection.send(message);
            longest = std::max(longest, std::chrono::steady_clock::now() - before);
        }
        EXPECT_LT(longest, 1s) << "a send waited for the socket";
        if (connection.isConnected())
        {
            // What the kernels did not take waits in the queue, within its bound.
            EXPECT_GT(connection.queuedBytes(), 0u);
            EXPECT_LE(connection.queuedBytes(), kSendQueueLimit);
        }
        ASSERT_TRUE(recorder.waitCount(2, 30s));
        EXPECT_EQ(recorder.events()[1].type, ConnectionDisconnected);
        EXPECT_TRUE(log.contains("Server wedged:" + std::to_string(server.port()) + c.line)) << log.text();
        if (c.name == std::string("time-out"))
        {
            EXPECT_GE(std::chrono::steady_clock::now() - start, 6s);
        }
        EXPECT_EQ(recorder.countOf(ConnectionDisconnected), 1u);
    }
}

// A connection whose receive thread (or sender) cannot be started is
// dropped as a connection that failed to open is: an error line, no event,
// its socket closed and its other thread ended, so that it can go (its
// destructor returns) and the next announcement connects anew.
TEST(ServerConnection, AThreadThatCannotStartDropsTheConnection)
{
    for (const std::string failing : {"kvx-receive", "kvx-send"})
    {
        SCOPED_TRACE(failing);
        LogCapture log;
        FakeServer server;
        Recorder recorder;
        auto connection = std::make_unique<ServerConnection>("host", kLoopback, server.port(), &recorder);
        SetThreadStartHook([failing](const char* name) {
            if (name == failing)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
        connection->connect();
        SetThreadStartHook({});
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        EXPECT_FALSE(connection->isConnected());
        EXPECT_TRUE(log.contains("Exception raised whilst connecting to server: host:" + std::to_string(server.port())))
            << log.text();
        EXPECT_TRUE(peer->waitClosed());
        connection->send("<keep-alive/>"); // goes nowhere, reports nothing
        // Ended on a thread of its own, so that a destructor that waits
        // forever fails the test instead of hanging it.
        std::promise<void> ended;
        auto done = ended.get_future();
        std::thread([gone = std::move(connection), ended = std::move(ended)]() mutable {
            gone.reset();
            ended.set_value();
        }).detach();
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the connection's destructor waits forever";
        EXPECT_TRUE(recorder.events().empty());
    }
}

// A header that announces more than a server ever sends at once ends the
// connection before its payload is read; one at the limit is taken.
TEST(ServerConnection, FramesLongerThanAServerSendsEndTheConnectionUnread)
{
    LogCapture log;
    FakeServer server;
    Recorder recorder;
    ServerConnection connection("hostile", kLoopback, server.port(), &recorder);
    connection.connect();
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(recorder.waitCount(1));
    const std::string largest(kMaxServerFrame, 'x');
    peer->send(largest);
    ASSERT_TRUE(recorder.waitCount(2));
    EXPECT_EQ(recorder.events()[1].text, largest);

    char header[kNetworkHeaderSize];
    WriteNetworkHeader(header, kMaxServerFrame + 1);
    peer->sendRaw(std::string(header, sizeof header));
    ASSERT_TRUE(recorder.waitCount(3));
    EXPECT_EQ(recorder.events()[2].type, ConnectionDisconnected);
    EXPECT_TRUE(log.contains("Frame too large from server hostile:" + std::to_string(server.port()) + ": " +
                             std::to_string(kMaxServerFrame + 1) + " bytes (at most " +
                             std::to_string(kMaxServerFrame) + "), disconnecting"))
        << log.text();
    EXPECT_TRUE(peer->waitClosed());
}

TEST(ServerConnectionMap, AnnouncementsAreCheckedAndConnectOncePerHostAndPort)
{
    FakeServer first;
    FakeServer second;
    Recorder recorder;
    ServerConnectionMap map(&recorder);
    const std::string host = "studio";
    for (const auto& bad :
         {announcement(host, first.port(), "OTHER"), announcement(host, first.port(), "BRISANE-CONTROL", 3),
          announcement("", first.port()), announcement(host, 0), std::string("<server-announcement"),
          std::string("<other app=\"BRISANE-CONTROL\" version=\"4\" hostname=\"h\" port=\"1\"/>")})
    {
        map.onServerAnnouncement(kLoopback, bad);
        EXPECT_EQ(map.size(), 0u) << bad;
    }
    map.onServerAnnouncement(kLoopback, announcement(host, first.port()));
    map.onServerAnnouncement(kLoopback, announcement(host, first.port()));
    EXPECT_EQ(map.size(), 1u);
    map.onServerAnnouncement(kLoopback, announcement(host, second.port()));
    EXPECT_EQ(map.size(), 2u);
    ASSERT_TRUE(first.accept());
    ASSERT_TRUE(second.accept());
    EXPECT_EQ(first.accepted(), 1u);
    map.disconnectAll();
    EXPECT_EQ(map.stopState(), 2);
    EXPECT_EQ(recorder.countOf(ConnectionDisconnected), 2u);
}

TEST(ServerConnectionMap, KeepAliveGoesToEveryConnectionAndDeadOnesArePurged)
{
    FakeServer server;
    Recorder recorder;
    ServerConnectionMap map(&recorder, 200ms);
    map.onServerAnnouncement(kLoopback, announcement("studio", server.port()));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->next().rfind("<client-details", 0), 0u);
    EXPECT_EQ(peer->next(), "<keep-alive/>");
    EXPECT_EQ(peer->next(), "<keep-alive/>");
    EXPECT_GE(peer->keepAlives(), 2u);

    peer->close(); // the server goes
    ASSERT_TRUE(recorder.waitCount(2));
    map.purgeDisconnected();
    EXPECT_EQ(map.size(), 0u);
    map.onServerAnnouncement(kLoopback, announcement("studio", server.port())); // back: a new connection
    EXPECT_EQ(map.size(), 1u);
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(recorder.waitCount(3));
    EXPECT_NE(recorder.events()[2].id, recorder.events()[0].id);
}

// A server port that never answers a connect (a wedged server, or another
// program whose backlog is full): while the connect waits, sends and
// keep-alives to the other servers go on; it ends at its deadline, or at
// once when discovery stops or the map stops, and no send ever waited.
TEST(ServerConnectionMap, AServerThatNeverAnswersHoldsNoSendAndNoStop)
{
    LogCapture log(TraceConnections);
    FakeServer server;
    Recorder recorder;
    ServerConnectionMap map(&recorder, 200ms);
    map.onServerAnnouncement(kLoopback, announcement("studio", server.port()));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    ASSERT_EQ(peer->next().rfind("<client-details", 0), 0u);
    ASSERT_TRUE(recorder.waitCount(1));
    const ConnectionId studio = recorder.events()[0].id;

    WedgedListener wedged;
    enum class End
    {
        Deadline,
        DiscoveryStops,
        MapStops
    };
    for (const End end : {End::DiscoveryStops, End::Deadline, End::MapStops})
    {
        SCOPED_TRACE(static_cast<int>(end));
        const char* why = end == End::Deadline ? "Connection timed out" : "Operation canceled";
        const auto failures = log.count("Failed to connect to wedged: " + std::string(why));
        std::atomic<bool> discoveryStopped{false};
        std::atomic<bool> returned{false};
        std::thread discovery([&] {
            map.onServerAnnouncement(kLoopback, announcement("wedged", wedged.port()),
                                     [&] { return discoveryStopped.load(); });
            returned = true;
        });
        ASSERT_TRUE(testsupport::waitUntil([&] { return wedged.pendingConnects() == 1; }, 10s));
        // The connect waits: sends and keep-alives go out meanwhile.
        map.sendTo(studio, "<ping/>");
        EXPECT_EQ(peer->nextNonKeepAlive(), "<ping/>");
        const auto keepAlives = peer->keepAlives();
        EXPECT_TRUE(testsupport::waitUntil([&] { return peer->keepAlives() > keepAlives; }, 10s));
        EXPECT_EQ(wedged.pendingConnects(), 1u);
        EXPECT_FALSE(returned);

        if (end == End::DiscoveryStops)
            discoveryStopped = true;
        else if (end == End::MapStops)
            map.disconnectAll();
        discovery.join();
        EXPECT_EQ(wedged.pendingConnects(), 0u);
        EXPECT_EQ(log.count("Failed to connect to wedged: " + std::string(why)), failures + 1) << log.text();
        // Given up by discovery or at its deadline, it is listed unconnected
        // until the next announcement purges it; a stopped map takes none.
        EXPECT_EQ(map.size(), end == End::MapStops ? 1u : 2u);
        map.purgeDisconnected();
        EXPECT_EQ(map.size(), end == End::MapStops ? 0u : 1u);
    }
}

class DiscoveryTest : public ::testing::Test
{
protected:
    void SetUp() override { DiscoveryPorts = {m_responder.port(), 0}; }
    void TearDown() override { DiscoveryPorts = {kDefaultDiscoveryPorts[0], kDefaultDiscoveryPorts[1]}; }
    FakeResponder m_responder;
    FakeServer m_server;
    Recorder m_recorder;
};

TEST_F(DiscoveryTest, SendsTheExactDatagramAndConnectsToTheAnnouncedPort)
{
    LogCapture log(TraceDiscovery | TraceLifecycle);
    EXPECT_EQ(makeDiscoveryDatagram(), "Length=000036 <client-discovery app=\"BRISANE-CONTROL\" version=\"4\"/>\n");
    EXPECT_EQ(makeDiscoveryDatagram().size(), 68u);
    m_responder.setAnnouncement(announcement("studio", m_server.port()));
    ServerConnectionMap map(&m_recorder);
    DiscoveryClient discovery(&map, 300ms);
    discovery.start();
    EXPECT_EQ(m_responder.waitDatagram(1), makeDiscoveryDatagram());
    auto peer = m_server.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->next().rfind("<client-details", 0), 0u);
    ASSERT_TRUE(m_recorder.waitCount(1));
    EXPECT_EQ(m_recorder.events()[0].text, "<server-announcement hostname=\"studio\" version=\"\"/>");
    // Further pings answered by the same server make no second connection.
    EXPECT_FALSE(m_responder.waitDatagram(3).empty());
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(m_server.accepted(), 1u);
    EXPECT_TRUE(log.contains("Pinging port: " + std::to_string(m_responder.port())));
    EXPECT_TRUE(log.contains("Listening for pings on port: " + std::to_string(discovery.port())));
    EXPECT_THROW(discovery.start(), std::runtime_error); // "Socket already created"
    discovery.stop();
    map.disconnectAll();
}

TEST_F(DiscoveryTest, StrayDatagramsDoNotStopDiscovery)
{
    LogCapture log(TraceDiscovery);
    ServerConnectionMap map(&m_recorder);
    DiscoveryClient discovery(&map, 200ms);
    discovery.start();
    ASSERT_FALSE(m_responder.waitDatagram(1).empty());
    m_responder.sendToLastSender("");                    // empty
    m_responder.sendToLastSender(std::string(512, 'L')); // too long
    m_responder.sendToLastSender("Length=000005 <a/>");  // wrong length
    // A valid announcement of 511 bytes (header says 497) is still taken.
    std::string padded = announcement("studio", m_server.port());
    padded.insert(padded.size() - 2, std::string(497 - padded.size(), ' '));
    m_responder.sendToLastSender(frame(padded));
    ASSERT_TRUE(m_server.accept());
    const auto before = m_responder.received();
    EXPECT_FALSE(m_responder.waitDatagram(before + 2).empty()); // still pinging
    EXPECT_FALSE(log.contains("Socket closed"));
    discovery.stop();
    map.disconnectAll();
}

// Times the thread of this process named `name` went to sleep (its
// voluntary context switches: each wait that blocks is one), or -1 when no
// thread has that name.
long sleepsOfThread(const std::string& name)
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(task.path() / "comm");
        std::string threadName;
        if (!std::getline(comm, threadName) || threadName != name)
            continue;
        std::ifstream status(task.path() / "status");
        const std::string key = "voluntary_ctxt_switches:";
        for (std::string line; std::getline(status, line);)
            if (line.rfind(key, 0) == 0)
                return std::stol(line.substr(key.size()));
    }
    return -1;
}

// The keep-alive and discovery ping threads sleep from one send to the
// next: woken for the send (or a stop), never to look at the clock. Each
// had woken every 50 ms, 20 times a second in an idle window.
TEST_F(DiscoveryTest, TheKeepAliveAndPingThreadsSleepFromOneSendToTheNext)
{
    m_responder.setAnnouncement(announcement("studio", m_server.port()));
    ServerConnectionMap map(&m_recorder, 1s);
    DiscoveryClient discovery(&map, 1s);
    discovery.start();
    auto peer = m_server.accept();
    ASSERT_TRUE(peer);
    ASSERT_EQ(peer->next().rfind("<client-details", 0), 0u);

    struct Case
    {
        const char* thread;
        std::function<std::size_t()> sends;
    };
    const std::vector<Case> cases = {{"kvx-keepalive", [&] { return peer->keepAlives(); }},
                                     {"kvx-pinger", [&] { return m_responder.received(); }}};
    for (const auto& [thread, sends] : cases)
    {
        SCOPED_TRACE(thread);
        // From just after one send to just after the next, a second later.
        const auto first = sends();
        ASSERT_TRUE(testsupport::waitUntil([&] { return sends() > first; }, 10s));
        const long before = sleepsOfThread(thread);
        ASSERT_GE(before, 0);
        ASSERT_TRUE(testsupport::waitUntil([&] { return sends() > first + 1; }, 10s));
        // One sleep after the send; one more where the send's path blocked
        // or the sample fell just before the first send's sleep.
        EXPECT_LE(sleepsOfThread(thread) - before, 3);
    }
    discovery.stop();
    map.disconnectAll();
}

TEST(ClientNetworking, EventsMapToKindsAndStopDisconnectsEveryServer)
{
    FakeServer first;
    FakeServer second;
    FakeResponder responder; // holds a port nobody answers on
    DiscoveryPorts = {responder.port(), 0};
    Recorder recorder;
    {
        kvx::ClientNetworkingImpl networking;
        networking.addServerEventConsumer(&recorder);
        networking.addServerEventConsumer(&recorder);
        networking.addServerEventConsumer(nullptr);
        networking.start();
        EXPECT_THROW(networking.start(), std::runtime_error);
        networking.connections().onServerAnnouncement(kLoopback, announcement("a", first.port()));
        networking.connections().onServerAnnouncement(kLoopback, announcement("b", second.port()));
        auto peerA = first.accept();
        auto peerB = second.accept();
        ASSERT_TRUE(peerA && peerB);
        ASSERT_TRUE(recorder.waitCount(2));
        // The two connections may report in either order: A's is the one
        // announced with host name "a".
        ConnectionId idA = 0;
        for (const auto& event : recorder.events())
        {
            if (event.type == ServerConnected && event.text.find("hostname=\"a\"") != std::string::npos)
                idA = event.id;
        }
        ASSERT_NE(idA, 0u);
        peerA->send("<set devid=\"1\"/>");
        ASSERT_TRUE(recorder.waitCount(3));
        EXPECT_EQ(recorder.events()[2].type, ServerData);
        EXPECT_EQ(recorder.events()[2].id, idA);

        networking.consume({0, "<nothing/>"});
        networking.consume({idA, "<to-a/>"});
        EXPECT_EQ(peerA->nextNonKeepAlive().rfind("<client-details", 0), 0u);
        EXPECT_EQ(peerA->nextNonKeepAlive(), "<to-a/>");

        networking.stop();
        EXPECT_EQ(recorder.countOf(ServerDisconnected), 2u); // before stop returned
        EXPECT_EQ(recorder.countOf(ServerConnected), 2u);
    }
    EXPECT_EQ(recorder.countOf(ServerDisconnected), 2u);
    DiscoveryPorts = {kDefaultDiscoveryPorts[0], kDefaultDiscoveryPorts[1]};
}
