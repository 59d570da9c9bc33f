// The server under connection load: a burst of connection attempts far
// beyond the client limit, and clients that vanish in the middle of a frame.
// Throughout, the clients already connected keep being served, no more than
// ten are ever served at once, and afterwards the server holds exactly the
// threads and descriptors it held before.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/robustness/ProcessCounts.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ServerTest.h"

namespace robustness {
namespace {

using namespace testsupport;

constexpr std::size_t kClientLimit = 10;
constexpr std::size_t kResidents = 3; // clients served through the whole test

class ServerLoad : public ServerTest
{
protected:
    void SetUp() override
    {
        // Lots of loopback connections: a network of our own where it can be
        // had, so that no other test's ports are near.
        std::string why;
        enterOwnNetworkNamespace(why);
        m_port = startListening();
        for (std::size_t i = 0; i < kResidents; ++i)
            m_residents.push_back(connectServed());
        m_baseline = settledCounts(m_server->pid());
    }

    // A connection that has said who it is and that the server has taken on
    // (its keep-alive is echoed). Right after clients have gone the server may
    // still list them and close the next connection at once; the one after
    // that is served.
    std::unique_ptr<ProtocolClient> connectServed()
    {
        for (int attempt = 0; attempt < 20; ++attempt)
        {
            auto client = std::make_unique<ProtocolClient>(m_port);
            try
            {
                // A host name of its own: a handshake goes to every connection
                // of the sender's host name.
                client->sendDetails("resident-" + std::to_string(m_connected++), kServerMachineGuid);
                client->send("<keep-alive/>");
            }
            catch (const std::runtime_error&)
            {
                continue;
            }
            // Broadcasts caused by the others (approval messages) may come first.
            if (client->receiveStartingWith("<keep-alive/>") == "<keep-alive/>")
                return client;
        }
        ADD_FAILURE() << "no connection was served:\n" << m_server->output() << m_server->errors();
        return nullptr;
    }

    void expectResidentsServed()
    {
        for (auto& resident : m_residents)
        {
            ASSERT_TRUE(resident);
            resident->send("<keep-alive/>");
            // Broadcasts caused by the others (approval messages) may come first.
            EXPECT_EQ(resident->receiveStartingWith("<keep-alive/>"), "<keep-alive/>");
        }
    }

    // The end of every test: everything that came and went has left nothing
    // behind, and the server still stops cleanly (under a sanitizer this is
    // also where leaks are reported).
    void expectNothingLeft()
    {
        EXPECT_TRUE(waitForCounts(m_server->pid(), m_baseline))
            << "before: " << m_baseline << "; now: " << countsOf(m_server->pid());
        expectResidentsServed();
        m_residents.clear();
        EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
    }

    std::uint16_t m_port = 0;
    int m_connected = 0;
    std::vector<std::unique_ptr<ProtocolClient>> m_residents;
    ProcessCounts m_baseline;
};

// The frame header's length.
constexpr std::size_t kHeaderSize = 14;

// A connection attempt of the burst, driven without blocking.
struct Attempt
{
    int fd = -1;
    int index = 0;       // gives its host name
    bool sent = false;   // its client details and keep-alive went out
    bool served = false; // and was echoed
    bool closed = false; // refused, closed or reset by the server
    std::string received;
};

int openFileLimit()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < limit.rlim_max && limit.rlim_cur < 4096)
    {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<int>(limit.rlim_cur);
}

// Drives the attempts until each is served or closed, or the time is up.
void driveAttempts(std::vector<Attempt>& attempts, std::chrono::milliseconds timeout)
{
    const std::string keepAlive = frame("<keep-alive/>");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        std::vector<pollfd> polled;
        std::vector<Attempt*> owners;
        for (auto& attempt : attempts)
        {
            if (attempt.closed || attempt.served)
                continue;
            polled.push_back({attempt.fd, static_cast<short>(attempt.sent ? POLLIN : POLLOUT), 0});
            owners.push_back(&attempt);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (polled.empty() || left.count() <= 0)
            return;
        if (::poll(polled.data(), polled.size(), static_cast<int>(std::min<long>(left.count(), 200))) < 0)
            return;
        for (std::size_t i = 0; i < polled.size(); ++i)
        {
            Attempt& attempt = *owners[i];
            if (polled[i].revents == 0)
                continue;
            if (!attempt.sent && (polled[i].revents & POLLOUT) != 0)
            {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(attempt.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                const std::string hello =
                    frame(detailsOf("burst-" + std::to_string(attempt.index), kServerMachineGuid)) + keepAlive;
                attempt.sent = error == 0 && ::send(attempt.fd, hello.data(), hello.size(), MSG_NOSIGNAL) ==
                                                 static_cast<ssize_t>(hello.size());
                attempt.closed = !attempt.sent;
                continue;
            }
            char buffer[256];
            const ssize_t n = ::recv(attempt.fd, buffer, sizeof buffer, 0);
            if (n <= 0)
            {
                attempt.closed = true;
                continue;
            }
            attempt.received.append(buffer, static_cast<std::size_t>(n));
            // Its handshake, then the echo.
            attempt.served = attempt.received.substr(std::min(attempt.received.size(), kHeaderSize))
                                 .starts_with("<client-details") &&
                             attempt.received.ends_with(keepAlive);
        }
    }
}

TEST_F(ServerLoad, ABurstOfAThousandConnectionsIsServedUpToTheLimit)
{
    constexpr int kAttempts = 1000;
    // A burst as large as this process may hold open at once.
    const int wave = std::min(kAttempts, openFileLimit() - 64);
    ASSERT_GT(wave, 0);

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(m_port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    std::size_t served = 0;
    std::size_t refused = 0;
    std::size_t unresolved = 0;
    std::vector<Attempt> held; // served ones stay connected until the end
    for (int started = 0; started < kAttempts; started += wave)
    {
        std::vector<Attempt> attempts;
        for (int i = started; i < std::min(kAttempts, started + wave); ++i)
        {
            Attempt attempt;
            attempt.index = i;
            attempt.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_GE(attempt.fd, 0) << std::strerror(errno);
            const int result = ::connect(attempt.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
            attempt.closed = result != 0 && errno != EINPROGRESS;
            attempts.push_back(attempt);
        }
        // Attempts the full listen queue dropped are retried by the system
        // with growing pauses; those still pending after a while are left.
        driveAttempts(attempts, std::chrono::seconds(10));
        for (auto& attempt : attempts)
        {
            if (attempt.served)
            {
                ++served;
                held.push_back(attempt);
                continue;
            }
            refused += attempt.closed ? 1 : 0;
            unresolved += attempt.closed ? 0 : 1;
            ::close(attempt.fd);
        }
        // While the burst is being turned away the residents are served.
        expectResidentsServed();
    }
    std::cout << "burst of " << kAttempts << " in waves of " << wave << ": " << served << " served, " << refused
              << " closed by the server, " << unresolved << " still pending after 10 s\n";

    // Exactly the free places were filled, and nobody else was taken on
    // (those that waited for a place were closed once the places were full).
    EXPECT_EQ(served, kClientLimit - kResidents);
    EXPECT_GT(refused, 0u);

    // The turned-away attempts left nothing behind: the server holds two
    // threads (receiving and sending) and one descriptor more for each client
    // it serves, no more.
    const ProcessCounts during = settledCounts(m_server->pid());
    EXPECT_EQ(during.threads, m_baseline.threads + 2 * served) << "before: " << m_baseline << "; now: " << during;
    EXPECT_EQ(during.descriptors, m_baseline.descriptors + served) << "before: " << m_baseline << "; now: " << during;

    for (auto& attempt : held)
        ::close(attempt.fd);
    // The places are free again once the gone clients have been reaped.
    for (std::size_t i = 0; i < kClientLimit - kResidents; ++i)
    {
        auto again = connectServed();
        ASSERT_TRUE(again);
    }
    expectNothingLeft();
}

// Resident memory of a process in KiB (VmRSS of /proc/<pid>/status).
long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key)
    {
        if (key == "VmRSS:")
        {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// Bytes that the process has not yet read from its end of the connection
// between two local ports, from the receive queue its /proc/<pid>/net/tcp
// lists; -1 when no such connection is listed.
long unreadBytes(pid_t pid, std::uint16_t localPort, std::uint16_t remotePort)
{
    for (const char* table : {"/net/tcp", "/net/tcp6"})
    {
        std::ifstream in("/proc/" + std::to_string(pid) + table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line))
        {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            if (!(fields >> slot >> local >> remote >> state >> queues))
                continue;
            const auto portOf = [](const std::string& address) {
                return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16);
            };
            if (portOf(local) == localPort && portOf(remote) == remotePort)
                return static_cast<long>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
        }
    }
    return -1;
}

TEST_F(ServerLoad, AnAnnouncedLengthCostsNoMemoryUntilItsBytesArrive)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow and allocator memory grow the resident size this test measures";
#endif
    const long before = residentKiB(m_server->pid());
    ASSERT_GT(before, 0);
    // Every free place announces the largest frame and sends a little of it.
    // They are this machine's own client: one that is not approved may not
    // announce more than a few KiB at all.
    std::vector<std::unique_ptr<ProtocolClient>> announcing;
    for (std::size_t i = 0; i < kClientLimit - kResidents; ++i)
    {
        announcing.push_back(connectServed());
        ASSERT_TRUE(announcing.back());
        announcing.back()->sendDetails("studio-pc", kServerMachineGuid);
        announcing.back()->sendRaw("Length=ffffff " + std::string(4096, 'x'));
    }
    // Once the server has read every byte sent, it has taken whatever buffer
    // the announcements make it take: one at the announced size would pin
    // 7 x 16 MiB at once.
    for (const auto& client : announcing)
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return unreadBytes(m_server->pid(), m_port, client->localPort()) == 0; }, std::chrono::seconds(20)))
            << "port " << client->localPort();
    EXPECT_LE(residentKiB(m_server->pid()) - before, 16 * 1024)
        << "resident size grew from " << before << " KiB to " << residentKiB(m_server->pid()) << " KiB";
    for (auto& resident : m_residents)
    {
        resident->send("<keep-alive/>");
        EXPECT_EQ(resident->receive(), "<keep-alive/>");
    }
}

// How a client leaves in the middle of a frame.
struct VanishCase
{
    const char* name;
    std::function<std::string()> bytes; // what it sends before it goes
    bool reset;                         // reset instead of an orderly close
};

void PrintTo(const VanishCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<VanishCase>& vanishCases()
{
    static const std::vector<VanishCase> kCases = {
        {"HeaderCut", [] { return std::string("Length=00"); }, false},
        {"HeaderCutReset", [] { return std::string("Length=00"); }, true},
        {"PayloadCut", [] { return frame("<keep-alive/>").substr(0, 20); }, false},
        {"PayloadCutReset", [] { return frame("<client-details hostname=\"h\" client-key=\"k\"/>").substr(0, 30); },
         true},
        {"HugeAnnouncedPayload", [] { return "Length=ffffff " + std::string(4096, 'x'); }, true},
        {"SecondFrameCut", [] { return frame("<keep-alive/>") + "Length=0000"; }, false},
        {"CommandCut",
         [] {
             return frame("<device-subscribe devid=\"1\"/>") +
                    frame("<set devid=\"1\"><item id=\"2\" value=\"3\"/></set>").substr(0, 25);
         },
         true},
    };
    return kCases;
}

class VanishingClients : public ServerLoad, public ::testing::WithParamInterface<VanishCase>
{};

TEST_P(VanishingClients, LeaveNothingBehind)
{
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round)
    {
        // Every free place is taken by a client that then goes mid-frame.
        std::vector<std::unique_ptr<ProtocolClient>> leaving;
        for (std::size_t i = 0; i < kClientLimit - kResidents; ++i)
        {
            leaving.push_back(connectServed());
            ASSERT_TRUE(leaving.back());
            leaving.back()->sendRaw(GetParam().bytes());
        }
        std::vector<std::string> addresses;
        for (auto& client : leaving)
        {
            addresses.push_back("127.0.0.1:" + std::to_string(client->localPort()));
            if (GetParam().reset)
                client->reset();
        }
        leaving.clear(); // an orderly close for the others
        // The server notices each of them going: its receive thread at the
        // end of the stream, or a broadcast that no longer reaches it.
        for (const auto& address : addresses)
        {
            ASSERT_TRUE(testsupport::waitUntil([&] {
                const std::string output = m_server->output();
                return output.find("Disconnected from client " + address + "\n") != std::string::npos ||
                       output.find("Send failed to client " + address + " ") != std::string::npos;
            })) << address
                << " was never let go:\n"
                << m_server->output();
        }
        expectResidentsServed();
    }
    EXPECT_TRUE(m_server->running());
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(, VanishingClients, ::testing::ValuesIn(vanishCases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace robustness
