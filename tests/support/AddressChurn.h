#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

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
    ~AddressChurn();
    AddressChurn(const AddressChurn&) = delete;
    AddressChurn& operator=(const AddressChurn&) = delete;

    // Closes every connection and joins the thread.
    void stop();

    long connections() const { return m_connections; }       // opened (connect begun)
    long closedByServer() const { return m_closedByServer; } // ended by the server
    long identities() const { return m_identities; }         // client details sent
    long answered() const { return m_answered; }             // subscriptions answered
    // The connections opened a second since the start.
    double connectionRate() const;

private:
    struct Peer;
    void run();

    const std::uint16_t m_port;
    const std::vector<std::string> m_addresses;
    const double m_rate;
    const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    std::atomic<bool> m_running{true};
    std::atomic<long> m_connections{0};
    std::atomic<long> m_closedByServer{0};
    std::atomic<long> m_identities{0};
    std::atomic<long> m_answered{0};
    std::string m_threadName;
    std::thread m_thread; // last: starts once every field is set
};

} // namespace testsupport
