#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/PeerCrowd.h"

namespace testsupport {

// Peers on many addresses churning identities against a server, as a broken
// lab or an attacker would: each address keeps `connectionsPerAddress`
// connections open (each counts as a peer of its own),
// presents a new identity ("churn-N", key "churn-key-N") and subscribes,
// presents the next once the server has answered that subscription (so a
// connection changes its identity as often as the server lets it), and
// connects again as soon as the server closes it, at most
// `connectionsPerSecond` new connections a second over all addresses. It
// reads everything the server sends it. One thread of its own, named
// `threadName`, on non-blocking sockets, until stopped or destroyed; the
// addresses must be this machine's (aliases of loopback), the server on
// 127.0.0.1.
class AddressChurn
{
public:
    AddressChurn(std::uint16_t port, const std::vector<std::string>& addresses, double connectionsPerSecond,
                 std::size_t connectionsPerAddress = 1, const char* threadName = "test-churn");
    AddressChurn(const AddressChurn&) = delete;
    AddressChurn& operator=(const AddressChurn&) = delete;

    // Closes every connection and joins the thread.
    void stop() { m_crowd.stop(); }

    long connections() const { return m_crowd.connections(); }       // opened (connect begun)
    long closedByServer() const { return m_crowd.closedByServer(); } // ended by the server
    long identities() const { return m_identities; }                 // client details sent
    long answered() const { return m_answered; }                     // subscriptions answered
    // The connections opened a second since the start.
    double connectionRate() const { return m_crowd.connectionRate(); }

private:
    // A new identity and its subscription on `fd`.
    PeerCrowd::Next present(int fd);
    // Reads what came on `slot`; the next identity once a subscription is answered.
    PeerCrowd::Next read(std::size_t slot, int fd);

    std::atomic<long> m_identities{0};
    std::atomic<long> m_answered{0};
    std::vector<std::string> m_received; // a connection's bytes not yet read as whole frames
    PeerCrowd m_crowd;                   // last: its thread stops before the rest goes
};

} // namespace testsupport
