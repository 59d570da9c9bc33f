#pragma once

// Figures that cannot flatter: a measured operation is sampled alternately
// with a floor (the bare transport it runs over: a loopback or Unix-socket
// ping-pong of the same sizes), in the same run, so both meet the same
// machine; both are printed with their percentiles, their ratio and the
// machine's load at that moment.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace benchfloor {

using Clock = std::chrono::steady_clock;

// Nearest-rank percentiles of a set of durations (microseconds).
struct Distribution
{
    std::size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;
};
Distribution distributionOf(std::vector<double> samples);
// "312 us", "4.21 ms".
std::string durationText(double microseconds);

// "load 3.20 2.95 2.80": the load averages of /proc/loadavg now.
std::string loadText();
// "CPUs 6,7 of 8 (pinned)" or "all 8 CPUs": where this process may run.
std::string cpusText();
// One line: CPUs, model, where the run may run, load.
void printMachine();

// Samples of the floor and of the operation, taken in turn: warm-up rounds
// first (not kept), then `count` of each. Each call is timed alone.
struct Interleaved
{
    std::vector<double> floor;    // microseconds
    std::vector<double> measured; // microseconds
};
Interleaved interleave(long warmup, long count, const std::function<void()>& floorOnce,
                       const std::function<void()>& measuredOnce);

// The floor of a request to another thread or process and its reply: a
// Unix-socket pair (SOCK_SEQPACKET), whose far end answers each packet with
// `replySize` bytes, in a thread named "bench-echo" or a child process.
class UnixEcho
{
public:
    enum class Peer
    {
        Thread,
        Process
    };
    UnixEcho(std::size_t replySize, Peer peer);
    ~UnixEcho();
    UnixEcho(const UnixEcho&) = delete;
    UnixEcho& operator=(const UnixEcho&) = delete;
    // One request of `requestSize` bytes and its reply; throws when the peer
    // is gone.
    void roundTrip(std::size_t requestSize);

private:
    int m_near = -1;
    int m_far = -1;
    int m_child = -1;
    std::vector<unsigned char> m_buffer;
    struct Thread;
    std::unique_ptr<Thread> m_thread;
};

// A TCP socket listening on 127.0.0.1 at a port the system chose, which
// `port` is set to; throws when there is none.
int listenOnLoopback(int backlog, std::uint16_t& port);

// The floor of a fan-out: what it costs to write `bytes` to each of
// `clients` loopback TCP connections (no delay, as the server's) every
// `period` on a grid, each connection read by a thread of its own that waits
// in recv as a client does. Its sending thread ("bench-floor") is the
// figure, its readers are "bench-floor-rd". It sends only while told to, so
// a run can take it in turn with the measured program's slices of the same
// window: both meet the same machine, and neither's sends weigh on the
// other's figure.
class FanOutFloor
{
public:
    // Starts paused.
    FanOutFloor(std::size_t clients, std::size_t bytes, std::chrono::milliseconds period);
    ~FanOutFloor();
    FanOutFloor(const FanOutFloor&) = delete;
    FanOutFloor& operator=(const FanOutFloor&) = delete;
    // Sends at the grid's points from the next one on, or no longer.
    void setSending(bool sending);
    // CPU time of the sending thread so far, in seconds.
    double senderCpuSeconds() const;
    // Sends that did not take the whole message at once (a reader behind).
    std::size_t shortSends() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Two lines (operation, floor) with p50, p99, max, then the ratios p50/p50
// and p99/p99 and the load now; when `targetP99Ratio` > 0, whether the p99
// ratio is within it.
void printComparison(const std::string& what, const std::string& floorName, const Interleaved& samples,
                     double targetP99Ratio = 0);

} // namespace benchfloor
