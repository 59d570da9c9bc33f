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
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/robustness/ServedClient.h"
#include "tests/support/AddressChurn.h"
#include "tests/support/CpuQuota.h"
#include "tests/support/FirstFrameFlood.h"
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
    const bool resetting =
        c.kind == FirstFrame::Reset || c.kind == FirstFrame::DetailsReset || c.kind == FirstFrame::DetailsLeave;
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

} // namespace
} // namespace robustness
