// Newcomers while peers on a hundred addresses churn identities against the
// real server, two interfaces plugged: each address keeps eight connections
// open, each presenting a new identity and a subscription as soon as the last
// is answered and connecting again as soon as it is closed, as fast as the
// server takes them (at most 2,000 connections a second), so nearly all are
// turned away. A server that turns them away slowly finds its listen queue
// full of them, and a newcomer waits behind the queue; an approved remote
// client and a local client must get in within a second, also when the
// server has only a third of a core.

#include <algorithm>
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

struct ChurnCase
{
    const char* name;
    double shareOfACore; // 0: as much as the machine gives
};

void PrintTo(const ChurnCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChurnAdmission : public EmulatorServerTest, public ::testing::WithParamInterface<ChurnCase>
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!enterNetworkWithRemotePeer(why) || !addPeerAddresses(kChurningAddresses, m_addresses, why))
            GTEST_SKIP() << "no remote peers can be played here: " << why;
        // Hundreds of short connections a second: more ports than the default.
        setEphemeralPortRange(10000, 65000);
    }

    std::vector<std::string> m_addresses;
};

// Four times each, during the churn: an approved remote client (from a
// machine of its own) and a local client (the program on the server's
// machine) connect, say who they are and are served: handshake and
// keep-alive echo within a second.
TEST_P(ChurnAdmission, AnApprovedRemoteClientAndALocalClientGetInWithinASecond)
{
    const ChurnCase& c = GetParam();
    std::unique_ptr<CpuQuota> quota;
    if (c.shareOfACore > 0)
    {
        std::string why;
        // A sanitized server does about a third of the work in the same
        // time: it is given three times the share.
        quota = CpuQuota::make(kSanitizedBuild ? std::min(1.0, 3 * c.shareOfACore) : c.shareOfACore, why);
        if (!quota)
            GTEST_SKIP() << "the server cannot be held to a share of a core here: " << why;
    }
    writeFile(authFile(), "1\r\ntrusted-key,trusted-pc,approved\r\n");
    // Every handshake a churning peer is given costs the device descriptions.
    StartEmulator({kQuindelQAUsb.name, kQuindelQB.name});
    StartOptions options;
    options.traceMask = 0;
    m_server = startServer(options);
    if (quota)
    {
        std::string why;
        ASSERT_TRUE(quota->add(m_server->pid(), why)) << why;
    }
    const std::optional<std::uint16_t> port = discoveredPort(m_discoveryPort);
    ASSERT_TRUE(port) << m_server->errors();

    AddressChurn churn(*port, m_addresses, kChurnConnectionsPerSecond, kConnectionsPerAddress);
    // In full swing: the places taken, and connections turned away.
    ASSERT_TRUE(waitUntil([&] { return churn.closedByServer() >= 2000; }, std::chrono::seconds(30)))
        << churn.connections() << " connections, " << churn.closedByServer() << " closed\n"
        << m_server->errors();

    const auto arrive = [&](const char* who, const std::string& hostname, const std::string& key,
                            const std::string& source) {
        std::vector<double> took;
        for (int i = 0; i < kArrivals; ++i)
        {
            const auto started = Clock::now();
            auto client = connectServed(*port, hostname, key, source);
            took.push_back(millisecondsOf(Clock::now() - started));
            EXPECT_TRUE(client) << who << " " << i << "\n" << m_server->errors();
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

    std::cout << kChurningAddresses << " addresses churning: " << churn.connections() << " connections ("
              << static_cast<long>(churn.connectionRate()) << " a second), " << churn.closedByServer()
              << " closed by the server, " << churn.identities() << " identities, " << churn.answered()
              << " subscriptions answered";
    if (quota)
        std::cout << "; the server held to " << quota->description() << ", throttled "
                  << quota->throttledMicroseconds() / 1000 << " ms";
    std::cout << "\n";
    churn.stop();
    EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
}

INSTANTIATE_TEST_SUITE_P(WhileAHundredAddressesChurn, ChurnAdmission,
                         ::testing::Values(ChurnCase{"WholeMachine", 0}, ChurnCase{"ThirdOfACore", 1.0 / 3}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace robustness
