#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/PeerCrowd.h"

namespace testsupport {

// What a connection that never takes a place sends first, as an attacker
// may choose it: it never says who it is, or is gone as it does.
enum class FirstFrame
{
    KeepAlives,       // keep-alives, as many as the connection takes
    Trickled,         // keep-alives, a byte at a time
    Split,            // keep-alives, each header and payload sent apart
    Oversized,        // a header announcing 16 MiB, then as many bytes as the connection takes
    Garbage,          // text that is no frame, as much as the connection takes
    HalfClosed,       // half a header, then its sending side shut
    Reset,            // half a header, then a reset
    Command,          // a set, then nothing
    Subscription,     // a subscription, then nothing
    DetailsReset,     // whole client details, then a reset at once
    DetailsLeave,     // whole client details, then a reset a moment later (once the server may have placed it)
    DetailsHalfClose, // whole client details, then its sending side shut, reading on (a one-shot query)
    DetailsClose,     // whole client details, read a moment, then closed both ways (a client that gave up)
    SubscriptionHalfClose, // a subscription, then its sending side shut, reading on
    SubscriptionClose,     // a subscription, then closed both ways at once
    Silent,                // nothing at all, until the server closes it
};

struct FirstFrameName
{
    FirstFrame kind;
    const char* name; // "keep-alives", "trickled" ...
};
extern const FirstFrameName kFirstFrames[16];
const char* nameOf(FirstFrame kind);

// Peers on many addresses that never send client details (or send them and
// are gone at once, or a moment later, or shut their sending side and read
// what they are sent until the server closes, or close), each connection
// opening with
// `kind`, connecting again as soon as the server closes it (a
// resetting peer resets its connection and connects again), at
// most `connectionsPerSecond` new connections a second over all. They read
// (and drop) what the server sends. One thread of its own, named
// `threadName`, on non-blocking sockets, until stopped or destroyed; the
// addresses must be this machine's (aliases of loopback), the server on
// 127.0.0.1.
class FirstFrameFlood
{
public:
    FirstFrameFlood(std::uint16_t port, const std::vector<std::string>& addresses, FirstFrame kind,
                    std::size_t connectionsPerAddress = 3, double connectionsPerSecond = 2000,
                    const char* threadName = "test-flood");
    FirstFrameFlood(const FirstFrameFlood&) = delete;
    FirstFrameFlood& operator=(const FirstFrameFlood&) = delete;

    // Closes every connection and joins the thread.
    void stop() { m_crowd.stop(); }

    long connections() const { return m_crowd.connections(); }       // begun
    long closedByServer() const { return m_crowd.closedByServer(); } // ended by the server
    long rounds() const { return m_crowd.passes(); }                 // passes over every connection

private:
    // What a peer has done since its connection was made.
    struct Peer
    {
        int passes = 0;
        std::size_t sent = 0;                       // bytes of the repeated unit
        std::chrono::steady_clock::time_point next; // a trickling or splitting peer's next piece
    };
    PeerCrowd::Next connected(std::size_t slot, int fd);
    // The next piece of the repeated unit, or the reset.
    PeerCrowd::Next pass(std::size_t slot, int fd);

    const FirstFrame m_kind;
    const std::string m_unit;    // repeated for as long as the connection lasts; may be empty
    const std::string m_opening; // sent first; may be empty
    std::string m_stream;        // the unit repeated, so that one send can take what the socket does
    std::vector<Peer> m_peers;
    PeerCrowd m_crowd; // last: its thread stops before the rest goes
};

} // namespace testsupport
