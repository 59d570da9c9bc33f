// Connections that go while much is queued for them: a peer says who it is,
// reads a little of its handshake and goes, over and over, as a client that
// reconnects in a loop does. What was queued for each connection is freed as
// it goes, whichever way it goes, so the server's resident size comes back
// and no thread or descriptor of a gone connection is left behind.

#include <sys/socket.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

#include "tests/robustness/DeviceClient.h"
#include "tests/robustness/ProcessCounts.h"
#include "tests/robustness/RawPeer.h"
#include "tests/robustness/ServedClient.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/TempDir.h"

namespace robustness {
namespace {

using namespace testsupport;

class GoneClients : public EmulatorServerTest
{
protected:
    long serverKb(const std::string& field)
    {
        const long kb = m_server->statusKb(field);
        EXPECT_GE(kb, 0) << "no " << field << " for the server";
        return kb;
    }
};

// How a peer goes once its handshake is partly read.
enum class Going
{
    EndsItsSide, // shuts its sending side down and reads nothing more
    Resets,      // closes with a reset
    IsClosed,    // sends a bad header: the server closes the connection
};

// Local peers with small receive buffers, four at a time: each says who it
// is and asks for a large interface's values again and again, reading
// nothing but the first bytes, so that megabytes are queued for it, and goes.
// Afterwards the server's resident size comes back near where it was, and
// its threads and descriptors are those it had with the resident client.
TEST_F(GoneClients, WhatWasQueuedForAConnectionIsFreedWhenItGoes)
{
    const std::string model = "Moravel MH (3rd Gen)";
    StartEmulator({model});
    StartOptions options;
    options.traceMask = 0x5; // life cycle and connections (the port, the ends)
    const std::uint16_t port = startListening(options);
    DeviceClient resident(port);
    const auto id = resident.waitForArrival(model);
    ASSERT_TRUE(id) << m_server->errors();
    ASSERT_TRUE(resident.subscribe(*id));
    const pid_t pid = m_server->pid();
    const ProcessCounts counts = settledCounts(pid);
    const long before = serverKb("VmRSS");
    // About 5 MiB of values each (17 KiB a time): more than the sockets on
    // the way hold, so that megabytes wait in the server for each peer, yet
    // less than the sockets and the bound of what may wait for a client take
    // together.
    std::string requests = frame(detailsOf("again-pc", "again-key"));
    for (int i = 0; i < 300; ++i)
        requests += frame("<device-subscribe devid=\"" + std::to_string(*id) + "\"/>");

    struct Case
    {
        const char* name;
        Going going;
    };
    for (const Case& c : {Case{"ends its side", Going::EndsItsSide}, Case{"resets", Going::Resets},
                          Case{"is closed by the server", Going::IsClosed}})
    {
        SCOPED_TRACE(c.name);
        // Peers that only ended their side stay open (reading nothing) until
        // the figures are taken: the server must not need them gone (it gives
        // what waits for such a peer a few seconds to go out, then lets go).
        std::vector<std::unique_ptr<RawPeer>> halfOpen;
        for (int round = 0; round < 4; ++round)
        {
            std::vector<std::unique_ptr<RawPeer>> peers;
            std::vector<std::uint16_t> ports;
            for (int i = 0; i < 4; ++i)
            {
                peers.push_back(std::make_unique<RawPeer>(port, std::string(), 4096));
                ports.push_back(peers.back()->localPort());
                ASSERT_TRUE(peers.back()->sendAll(requests));
            }
            for (auto& peer : peers)
            {
                pollfd p{peer->fd(), POLLIN, 0};
                ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no handshake came";
                char first[1024];
                ASSERT_GT(::recv(peer->fd(), first, sizeof first, 0), 0);
                switch (c.going)
                {
                case Going::EndsItsSide:
                    ::shutdown(peer->fd(), SHUT_WR);
                    halfOpen.push_back(std::move(peer));
                    break;
                case Going::Resets:
                {
                    linger option{1, 0};
                    ::setsockopt(peer->fd(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
                    peer.reset();
                    break;
                }
                case Going::IsClosed:
                    ASSERT_TRUE(peer->sendAll("Length=zzzzzz "));
                    halfOpen.push_back(std::move(peer));
                    break;
                }
            }
            // The next round comes once the server has seen these go (or the
            // places would still be theirs).
            for (const std::uint16_t gone : ports)
                ASSERT_TRUE(
                    m_server->waitForOutput("Disconnected from client 127.0.0.1:" + std::to_string(gone) + "\n"))
                    << m_server->errors();
        }
        // What was queued for the gone peers is freed, their threads and
        // descriptors go (only the resident client's are left), and the
        // memory goes back to the system.
        EXPECT_TRUE(waitForCounts(pid, counts, std::chrono::seconds(10)))
            << "before: " << counts << ", now: " << countsOf(pid);
        long now = 0;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // (A sanitizer's allocator keeps freed memory in quarantine.)
        EXPECT_TRUE(waitUntil([&] { return (now = serverKb("VmRSS")) - before < 8 * 1024; }, std::chrono::seconds(10)))
            << "resident size " << before << " kB before, " << now << " kB after";
#else
        now = serverKb("VmRSS");
#endif
        std::cout << c.name << ": resident size " << before << " kB before 16 gone peers, " << now << " kB after; peak "
                  << serverKb("VmHWM") << " kB\n";
        EXPECT_TRUE(resident.served());
    }
}

} // namespace
} // namespace robustness
