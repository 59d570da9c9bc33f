// Newcomers while peers on many addresses attack the real server. A churn:
// peers on a hundred addresses, two interfaces plugged, each address keeping
// eight connections open, each presenting a new identity and a subscription
// as soon as the last is answered and connecting again as soon as it is
// closed, as fast as the server takes them (at most 2,000 connections a
// second), so nearly all are turned away; a server that turns them away
// slowly finds its listen queue full of them, and a newcomer waits behind
// the queue. A flood of first frames: three connections from each of twenty
// addresses that never take a place, each opening the way an attacker may
// choose (keep-alives streamed, trickled or split, an oversized header,
// garbage, half-closed, reset, a command or a subscription first, or whole
// client details and a reset at once); a door that lets one connection's
// frames hold it, or spends more on a connection already gone than on one
// it turns away, keeps every newcomer waiting.
// Either way an approved remote client and a local client must get in
// within a second, also when the server has only a third of a core.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/robustness/ProcessCounts.h"
#include "tests/robustness/ServedClient.h"
#include "tests/support/AddressChurn.h"
#include "tests/support/CpuQuota.h"
#include "tests/support/FirstFrameFlood.h"
#include "tests/support/Ports.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ServerTest.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadCpu.h"

namespace robustness {
namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr const char* kLocalHost = "studio-pc";
constexpr std::size_t kChurningAddresses = 100;
constexpr std::size_t kConnectionsPerAddress = 8;
// The churn's bound; the server's pace sets its rate below that.
constexpr double kChurnConnectionsPerSecond = 2000;
constexpr int kArrivals = 4;

double millisecondsOf(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The server's TCP port as its discovery answer gives it (the server runs
// without a trace, as shipped); nothing when it never answers.
std::optional<std::uint16_t> discoveredPort(std::uint16_t discoveryPort)
{
    static const std::regex kPort("port='(\\d+)'");
    std::optional<std::uint16_t> port;
    waitUntil(
        [&] {
            const auto answer = exchangeDatagram(discoveryPort, discoveryRequest(), std::chrono::milliseconds(200));
            std::smatch match;
            if (answer && std::regex_search(*answer, match, kPort))
                port = static_cast<std::uint16_t>(std::stoul(match[1].str()));
            return port.has_value();
        },
        std::chrono::seconds(30));
    return port;
}

// Four times each: an approved remote client (from a machine of its own)
// and a local client (the program on the server's machine) connect, say who
// they are and are served: handshake and keep-alive echo within a second.
void expectNewcomersInWithinASecond(std::uint16_t port, ChildProcess& server)
{
    const auto arrive = [&](const char* who, const std::string& hostname, const std::string& key,
                            const std::string& source) {
        std::vector<double> took;
        for (int i = 0; i < kArrivals; ++i)
        {
            const auto started = Clock::now();
            auto client = connectServed(port, hostname, key, source);
            took.push_back(millisecondsOf(Clock::now() - started));
            EXPECT_TRUE(client) << who << " " << i << "\n" << server.errors();
            EXPECT_LT(took.back(), millisecondsOf(answeredWithin(std::chrono::seconds(1)))) << who << " " << i;
            if (client)
            {
                EXPECT_TRUE(client->leave());
            }
        }
        std::cout << who << " in:";
        for (const double ms : took)
            std::cout << " " << static_cast<long>(ms) << " ms";
        std::cout << "\n";
    };
    arrive("approved remote client", "trusted-pc", "trusted-key", kOtherRemoteAddresses[2]);
    arrive("local client", kLocalHost, kServerMachineGuid, "127.0.0.1");
}

// A server attacked from addresses of the test's own network, run as
// shipped (no trace), held to a share of a core when the case says so.
class AttackedServerTest : public EmulatorServerTest
{
protected:
    // `count` peer addresses, in a network of the test's own.
    void enterNetwork(std::size_t count)
    {
        std::string why;
        if (!enterNetworkWithRemotePeer(why) || !addPeerAddresses(count, m_addresses, why))
            GTEST_SKIP() << "no remote peers can be played here: " << why;
        // Hundreds of short connections a second: more ports than the default.
        m_portRange.emplace(10000, 65000);
    }

    // Starts the server with trusted-pc approved, held to `shareOfACore`
    // of a core when above 0 (a sanitized server, which does about a third
    // of the work in the same time, three times that), and finds its port
    // (m_port) from its discovery answer.
    void listenHeldTo(double shareOfACore)
    {
        std::string why;
        if (shareOfACore > 0)
        {
            m_quota = CpuQuota::make(kSanitizedBuild ? std::min(1.0, 3 * shareOfACore) : shareOfACore, why);
            if (!m_quota)
                GTEST_SKIP() << "the server cannot be held to a share of a core here: " << why;
        }
        writeFile(authFile(), "1\r\ntrusted-key,trusted-pc,approved\r\n");
        StartOptions options;
        options.traceMask = 0;
        m_server = startServer(options);
        if (m_quota)
        {
            ASSERT_TRUE(m_quota->add(m_server->pid(), why)) << why;
        }
        const std::optional<std::uint16_t> port = discoveredPort(m_discoveryPort);
        ASSERT_TRUE(port) << m_server->errors();
        m_port = *port;
    }

    // What held the server back, for the figures a test prints.
    std::string heldText() const
    {
        if (!m_quota)
            return "";
        return "; the server held to " + m_quota->description() + ", throttled " +
               std::to_string(m_quota->throttledMicroseconds() / 1000) + " ms";
    }

    std::vector<std::string> m_addresses;
    std::optional<EphemeralPortRange> m_portRange;
    std::unique_ptr<CpuQuota> m_quota;
    std::uint16_t m_port = 0;
};

struct ChurnCase
{
    const char* name;
    double shareOfACore; // 0: as much as the machine gives
};

void PrintTo(const ChurnCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChurnAdmission : public AttackedServerTest, public ::testing::WithParamInterface<ChurnCase>
{
protected:
    void SetUp() override { enterNetwork(kChurningAddresses); }
};

// During the churn, newcomers that say who they are get in within a second.
TEST_P(ChurnAdmission, AnApprovedRemoteClientAndALocalClientGetInWithinASecond)
{
    // Every handshake a churning peer is given costs the device descriptions.
    StartEmulator({kQuindelQAUsb.name, kQuindelQB.name});
    listenHeldTo(GetParam().shareOfACore);
    if (IsSkipped() || HasFatalFailure())
        return;

    AddressChurn churn(m_port, m_addresses, kChurnConnectionsPerSecond, kConnectionsPerAddress);
    // In full swing: the places taken, and connections turned away.
    ASSERT_TRUE(waitUntil([&] { return churn.closedByServer() >= 2000; }, std::chrono::seconds(30)))
        << churn.connections() << " connections, " << churn.closedByServer() << " closed\n"
        << m_server->errors();

    expectNewcomersInWithinASecond(m_port, *m_server);

    std::cout << kChurningAddresses << " addresses churning: " << churn.connections() << " connections ("
              << static_cast<long>(churn.connectionRate()) << " a second), " << churn.closedByServer()
              << " closed by the server, " << churn.identities() << " identities, " << churn.answered()
              << " subscriptions answered" << heldText() << "\n";
    churn.stop();
    EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
}

INSTANTIATE_TEST_SUITE_P(WhileAHundredAddressesChurn, ChurnAdmission,
                         ::testing::Values(ChurnCase{"WholeMachine", 0}, ChurnCase{"ThirdOfACore", 1.0 / 3}),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr std::size_t kFloodingAddresses = 20;

struct FloodCase
{
    FirstFrame kind;
    double shareOfACore; // 0: as much as the machine gives
};

void PrintTo(const FloodCase& c, std::ostream* os)
{
    *os << nameOf(c.kind) << (c.shareOfACore > 0 ? " on a third of a core" : " on the whole machine");
}

std::vector<FloodCase> floodCases()
{
    std::vector<FloodCase> cases;
    for (const double share : {0.0, 1.0 / 3})
        for (const FirstFrameName& entry : kFirstFrames)
            cases.push_back({entry.kind, share});
    return cases;
}

std::string floodCaseName(const ::testing::TestParamInfo<FloodCase>& info)
{
    std::string name;
    bool upper = true;
    for (const char* c = nameOf(info.param.kind); *c != '\0'; ++c)
    {
        if (*c == '-')
        {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
        upper = false;
    }
    return name + (info.param.shareOfACore > 0 ? "OnAThirdOfACore" : "OnTheWholeMachine");
}

class FirstFrameFloodAdmission : public AttackedServerTest, public ::testing::WithParamInterface<FloodCase>
{
protected:
    void SetUp() override { enterNetwork(kFloodingAddresses); }
};

// The accept thread's CPU time so far, in seconds.
double acceptThreadSeconds(const ChildProcess& server)
{
    const auto threads = threadCpuSeconds(server.pid());
    const auto found = threads.find("sv-accept");
    return found == threads.end() ? 0.0 : found->second;
}

// Three connections from each of twenty addresses open the way the case
// says and never take a place, reconnecting when closed (or, reset, at
// once): newcomers that say who they are get in within a second.
// Connections that keep alive faster than a client does before its details
// are closed, each in turn.
TEST_P(FirstFrameFloodAdmission, AnApprovedRemoteClientAndALocalClientGetInWithinASecond)
{
    const FloodCase& c = GetParam();
    listenHeldTo(c.shareOfACore);
    if (IsSkipped() || HasFatalFailure())
        return;

    const double acceptBefore = acceptThreadSeconds(*m_server);
    const auto floodStarted = Clock::now();
    FirstFrameFlood flood(m_port, m_addresses, c.kind);
    const long connections = 3 * kFloodingAddresses;
    // In full swing: every connection made and sending; peers that reset
    // their own connections have made each of them again and again.
    const bool resetting = c.kind == FirstFrame::Reset || c.kind == FirstFrame::DetailsReset ||
                           c.kind == FirstFrame::DetailsLeave || c.kind == FirstFrame::DetailsClose ||
                           c.kind == FirstFrame::SubscriptionClose;
    const long inFullSwing = resetting ? 10 * connections : connections;
    ASSERT_TRUE(
        waitUntil([&] { return flood.connections() >= inFullSwing && flood.rounds() >= 20; }, std::chrono::seconds(30)))
        << flood.connections() << " connections\n"
        << m_server->errors();

    expectNewcomersInWithinASecond(m_port, *m_server);
    if (c.kind == FirstFrame::KeepAlives || c.kind == FirstFrame::Split || c.kind == FirstFrame::Trickled)
    {
        // Each closed in turn, its stream unanswered.
        EXPECT_TRUE(
            waitUntil([&] { return flood.closedByServer() >= connections; }, answeredWithin(std::chrono::seconds(5))))
            << flood.closedByServer() << " closed";
    }

    // Beside the other kinds' figures: what a connection costs the door.
    const double acceptShare = (acceptThreadSeconds(*m_server) - acceptBefore) /
                               std::chrono::duration<double>(Clock::now() - floodStarted).count();
    std::cout << kFloodingAddresses << " addresses, first frame " << nameOf(c.kind) << ": " << flood.connections()
              << " connections, " << flood.closedByServer() << " closed by the server; the accept thread at "
              << static_cast<long>(100 * acceptShare) << " % of a core" << heldText() << "\n";
    flood.stop();
    EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
}

INSTANTIATE_TEST_SUITE_P(WhileTwentyAddressesFlood, FirstFrameFloodAdmission, ::testing::ValuesIn(floodCases()),
                         floodCaseName);

// Peers whose connections end their stream before they are placed (a
// command or client details, then a close or the end of their sending side)
// and connect again at once: they cost the server what peers that reset
// cost, and newcomers get in within a second; a one-shot query from a
// machine that asks once is still answered whole.
struct EndedCase
{
    const char* name;
    FirstFrame kind;
    std::size_t addresses;
};

void PrintTo(const EndedCase& c, std::ostream* os)
{
    *os << c.name;
}

class EndedStreams : public AttackedServerTest, public ::testing::WithParamInterface<EndedCase>
{
protected:
    void SetUp() override { enterNetwork(kChurningAddresses); }

    // Connections a flood of `kind` from the first `count` addresses makes
    // in `seconds`, and the server's CPU time meanwhile.
    struct Cost
    {
        long connections = 0;
        double cpu = 0; // seconds
    };
    Cost floodFor(FirstFrame kind, std::size_t count, std::chrono::seconds seconds,
                  const std::function<void()>& meanwhile = {})
    {
        const std::vector<std::string> flooding(m_addresses.begin(), m_addresses.begin() + static_cast<long>(count));
        const double cpuBefore = m_server->cpuTime().count();
        FirstFrameFlood flood(m_port, flooding, kind);
        if (meanwhile)
            meanwhile();
        // What the flood costs in a while of its own, newcomers or not.
        const auto until = Clock::now() + seconds;
        waitUntil([&] { return Clock::now() >= until; }, seconds + std::chrono::seconds(1));
        flood.stop();
        Cost cost;
        cost.connections = flood.connections();
        cost.cpu = m_server->cpuTime().count() - cpuBefore;
        return cost;
    }
};

// A one-shot query from a machine that asks once: its details and a
// subscription, then the end of its sending side, reading on; answered
// with its handshake, the subscription's bundle and the keep-alive's echo,
// then closed.
void expectAOneShotQueryAnsweredWhole(std::uint16_t port, const std::string& source)
{
    ProtocolClient query(port, source);
    query.sendRaw(frame(detailsOf("asks-once", "asks-once-key")) + frame("<device-subscribe devid=\"1\"/>") +
                  frame("<keep-alive/>"));
    query.endSending();
    std::vector<std::string> frames;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && !query.closed())
        if (auto message = query.receive(std::chrono::milliseconds(200)))
            frames.push_back(*message);
    ASSERT_TRUE(query.closed());
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().starts_with("<client-details id=")) << frames.front();
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                            [](const std::string& f) { return f.starts_with("<set devid=\"1\""); }));
    EXPECT_EQ(frames.back(), "<keep-alive/>");
}

TEST_P(EndedStreams, CostWhatAResetDoesAndKeepNoNewcomerOut)
{
    const EndedCase& c = GetParam();
    StartEmulator({kQuindelQAUsb.name, kQuindelQB.name});
    listenHeldTo(0);
    if (IsSkipped() || HasFatalFailure())
        return;

    const auto newcomers = [&] { expectNewcomersInWithinASecond(m_port, *m_server); };
    const Cost resetting = floodFor(FirstFrame::DetailsReset, c.addresses, std::chrono::seconds(3), newcomers);
    const Cost ended = floodFor(c.kind, c.addresses, std::chrono::seconds(3), newcomers);
    const auto each = [](const Cost& cost) {
        return static_cast<long>(1e6 * cost.cpu / std::max(1L, cost.connections));
    };
    std::cout << c.addresses << " addresses, " << nameOf(c.kind) << ": " << ended.connections << " connections, "
              << static_cast<long>(1000 * ended.cpu) << " ms of the server's CPU (" << each(ended)
              << " us each); details then a reset: " << resetting.connections << " connections, "
              << static_cast<long>(1000 * resetting.cpu) << " ms (" << each(resetting) << " us each)\n";
    // Placing each with threads and a handshake costs many times more; an
    // address's first few are placed before what they cost is known, and
    // the connections come as fast as the server turns them away, so the
    // bound is on the flood's whole cost.
    EXPECT_LT(ended.cpu, 2 * resetting.cpu + 0.1);
    expectAOneShotQueryAnsweredWhole(m_port, kOtherRemoteAddresses[1]);
    EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
}

INSTANTIATE_TEST_SUITE_P(
    ConnectingAgainAtOnce, EndedStreams,
    ::testing::Values(EndedCase{"ASubscriptionThenAHalfCloseFromOneAddress", FirstFrame::SubscriptionHalfClose, 1},
                      EndedCase{"ASubscriptionThenACloseFromThirtyAddresses", FirstFrame::SubscriptionClose, 30}),
    [](const auto& info) { return std::string(info.param.name); });

// Connections left in the listen queue once the door has caught up: a few
// rounds of the churn's own.
constexpr std::size_t kCaughtUp = 64;

// Peers on a hundred addresses send their details, read a moment and close,
// connecting again at once; the server stops for 2 s (a stall), so its
// listen queue fills with connections whose details and end wait there
// together. Within a second of the stall's end the door has caught up:
// newcomers get in within a second, and the server holds few descriptors;
// also when the server has only a third of a core.
class StalledServer : public AttackedServerTest, public ::testing::WithParamInterface<ChurnCase>
{
protected:
    void SetUp() override { enterNetwork(kChurningAddresses); }
};

TEST_P(StalledServer, AClosingChurnThroughAStallKeepsNoNewcomerOut)
{
    StartEmulator({kQuindelQAUsb.name, kQuindelQB.name});
    listenHeldTo(GetParam().shareOfACore);
    if (IsSkipped() || HasFatalFailure())
        return;

    FirstFrameFlood churn(m_port, m_addresses, FirstFrame::DetailsClose);
    ASSERT_TRUE(waitUntil([&] { return churn.connections() >= 2000; }, std::chrono::seconds(30)))
        << churn.connections() << " connections\n"
        << m_server->errors();
    const long before = churn.connections();
    ASSERT_EQ(::kill(m_server->pid(), SIGSTOP), 0);
    // The peers go on connecting into the listen queue meanwhile.
    ASSERT_TRUE(waitUntil([&] { return churn.connections() >= before + 500; }, std::chrono::seconds(30)));
    const auto stalled = Clock::now();
    waitUntil([&] { return Clock::now() >= stalled + std::chrono::seconds(2); }, std::chrono::seconds(3));
    const std::size_t queued = listenQueueLength(m_port).value_or(0);
    ASSERT_EQ(::kill(m_server->pid(), SIGCONT), 0);
    const auto resumed = Clock::now();
    // The door catches up: it takes what queued during the stall (while the
    // queue is full, the system drops a newcomer's first connection request,
    // and the newcomer waits for its retry, a second later).
    EXPECT_TRUE(waitUntil([&] { return listenQueueLength(m_port).value_or(0) < kCaughtUp; },
                          answeredWithin(std::chrono::seconds(1))))
        << listenQueueLength(m_port).value_or(0) << " connections still queued";
    const auto caughtUp = Clock::now();

    expectNewcomersInWithinASecond(m_port, *m_server);
    const ProcessCounts counts = countsOf(m_server->pid());
    std::cout << "a closing churn from " << m_addresses.size()
              << " addresses through a 2 s stall: " << churn.connections() << " connections, " << queued
              << " queued at its end, taken in " << static_cast<long>(millisecondsOf(caughtUp - resumed))
              << " ms; the newcomers served " << static_cast<long>(millisecondsOf(Clock::now() - resumed))
              << " ms after it; " << counts << heldText() << "\n";
    // Ten clients, the waiting room, three waiting per address at most and the server's own.
    EXPECT_LT(counts.descriptors, 400u);
    churn.stop();
    EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
}

INSTANTIATE_TEST_SUITE_P(WhileAHundredAddressesClose, StalledServer,
                         ::testing::Values(ChurnCase{"WholeMachine", 0}, ChurnCase{"ThirdOfACore", 1.0 / 3}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace robustness
