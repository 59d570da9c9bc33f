#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The connections of a crowd of peers to a server on 127.0.0.1: one per
// entry of `addresses` (the source address of that connection, an alias of
// loopback), each made again as soon as it is closed, at most
// `connectionsPerSecond` new connections a second over all, on non-blocking
// sockets. What a connection sends and reads is the owner's (`Events`). The
// crowd runs on a thread of its own, named `threadName`, from `start` until
// stopped or destroyed, and closes every connection then.
class PeerCrowd
{
public:
    // What becomes of a connection after an event.
    enum class Next
    {
        Keep,
        ClosedByServer, // the server closed it: counted, and closed
        Close,          // the peer closes it
        Reset,          // the peer resets it
    };
    struct Events
    {
        // The connection `slot` is made (its socket `fd`).
        std::function<Next(std::size_t slot, int fd)> connected;
        // Something came on it, to be read whole.
        std::function<Next(std::size_t slot, int fd)> readable;
        // Once a pass, for each connection made, before the crowd waits
        // (at most 2 ms) for something to come; may be empty.
        std::function<Next(std::size_t slot, int fd)> pass;
    };

    PeerCrowd(std::uint16_t port, std::vector<std::string> addresses, double connectionsPerSecond,
              std::string threadName);
    ~PeerCrowd();
    PeerCrowd(const PeerCrowd&) = delete;
    PeerCrowd& operator=(const PeerCrowd&) = delete;

    void start(Events events);
    // Closes every connection and joins the thread.
    void stop();

    long connections() const { return m_connections; }       // begun
    long closedByServer() const { return m_closedByServer; } // ended by the server
    long passes() const { return m_passes; }
    // The connections begun a second since the crowd was made.
    double connectionRate() const;
    std::size_t size() const { return m_addresses.size(); }

    // Reads all that has come on `fd`, adding it to `into` when given:
    // ClosedByServer when the server has closed the connection, else Keep.
    static Next drain(int fd, std::string* into);

    // One entry per connection: `addresses`, `perAddress` times over.
    static std::vector<std::string> repeated(const std::vector<std::string>& addresses, std::size_t perAddress);

private:
    void run();

    const std::uint16_t m_port;
    const std::vector<std::string> m_addresses;
    const double m_rate;
    const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    std::atomic<long> m_connections{0};
    std::atomic<long> m_closedByServer{0};
    std::atomic<long> m_passes{0};
    const std::string m_threadName;
    Events m_events;
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

} // namespace testsupport
