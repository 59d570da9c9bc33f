/*
 * Times an operation and a bare transport floor in turn, then reduces both to percentiles and
 * prints them with their ratios and the load. interleave gathers the samples, distributionOf ranks
 * them and printComparison reports them. UnixEcho offers a request-and-reply floor whose far end
 * answers from a thread or a child process. FanOutFloor runs one sender thread on a fixed time
 * grid and one reader per connection, steered and read through atomics. Both end their blocked
 * receivers by shutting the near sockets down before waiting for them.
 */
#include "bench/common/BenchFloor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Socket.h"
#include "platform/ThreadName.h"

namespace benchfloor {

Distribution distributionOf(std::vector<double> samples)
{
    Distribution d;
    d.count = samples.size();
    // An empty set keeps the zeros of a fresh Distribution; back() below needs at least one
    // sample.
    if (samples.empty())
        return d;
    std::sort(samples.begin(), samples.end());
    const auto rank = [&](double q) {
        // Ranks count from 1: with 10 samples p50 is rank ceil(5.0) = 5, the fifth smallest, and
        // p99 is rank ceil(9.9) = 10, the largest. The clamp below keeps the rank within 1 to size
        // before it becomes an index.
        const auto index = static_cast<std::size_t>(std::ceil(q * double(samples.size())));
        return samples[std::min(samples.size(), std::max<std::size_t>(index, 1)) - 1];
    };
    d.p50 = rank(0.50);
    d.p99 = rank(0.99);
    d.max = samples.back();
    return d;
}

std::string durationText(double microseconds)
{
    char text[32];
    if (microseconds < 1000)
        std::snprintf(text, sizeof text, "%.0f us", microseconds);
    else
        std::snprintf(text, sizeof text, "%.2f ms", microseconds / 1000);
    return text;
}

std::string loadText()
{
    std::ifstream loadavg("/proc/loadavg");
    // Zeros stand when the file cannot be read, so the text then says load 0.00 0.00 0.00.
    double one = 0, five = 0, fifteen = 0;
    loadavg >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "load %.2f %.2f %.2f", one, five, fifteen);
    return text;
}

std::string cpusText()
{
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed affinity query reads the same as an unrestricted process; the list is built only
    // when the mask holds fewer CPUs than are online.
    if (::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) >= online)
        return "all " + std::to_string(online) + " CPUs";
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            list += (list.empty() ? "" : ",") + std::to_string(cpu);
    return "CPUs " + list + " of " + std::to_string(online) + " (pinned)";
}

void printMachine()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model = "unknown";
    while (std::getline(cpuinfo, line))
        if (line.starts_with("model name"))
        {
            // Skips the colon and the space after it. The first CPU's entry speaks for the
            // machine.
            model = line.substr(line.find(':') + 2);
            break;
        }
    // Other work on the machine shows in the tails of the figures.
    std::printf("machine: %s, %s, %s\n", model.c_str(), cpusText().c_str(), loadText().c_str());
}

Interleaved interleave(long warmup, long count, const std::function<void()>& floorOnce,
                       const std::function<void()>& measuredOnce)
{
    Interleaved samples;
    samples.floor.reserve(static_cast<std::size_t>(std::max(0L, count)));
    samples.measured.reserve(static_cast<std::size_t>(std::max(0L, count)));
    const auto timed = [](const std::function<void()>& once) {
        const auto start = Clock::now();
        once();
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    // Warm-up rounds have negative numbers: warmup 2 and count 3 run i = -2 to 2 and keep 0, 1 and
    // 2. Even rounds time the measured operation first, odd ones the floor.
    for (long i = -warmup; i < count; ++i)
    {
        // Which goes first alternates too, so neither always follows the
        // other's wake-ups.
        double floor = 0, measured = 0;
        if (i & 1)
        {
            floor = timed(floorOnce);
            measured = timed(measuredOnce);
        }
        else
        {
            measured = timed(measuredOnce);
            floor = timed(floorOnce);
        }
        if (i >= 0)
        {
            samples.floor.push_back(floor);
            samples.measured.push_back(measured);
        }
    }
    return samples;
}

namespace {

// Answers each packet until recv returns 0 or an error. A zero-length packet also reads as 0, so
// requests and replies need at least one byte.
void echo(int fd, std::size_t replySize)
{
    std::vector<unsigned char> buffer(64 * 1024), reply(replySize, 0x5A);
    while (::recv(fd, buffer.data(), buffer.size(), 0) > 0)
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0)
            break;
}

} // namespace

struct UnixEcho::Thread
{
    std::thread thread;
};

UnixEcho::UnixEcho(std::size_t replySize, Peer peer) : m_buffer(64 * 1024)
{
    int pair[2];
    // SOCK_SEQPACKET keeps packet boundaries, so one recv takes one whole message and neither side
    // has to reassemble a stream.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("cannot make a socket pair");
    m_near = pair[0];
    m_far = pair[1];
    if (peer == Peer::Process)
    {
        // The child only echoes and leaves through _exit, which runs no destructors or exit
        // handlers and does not flush stdio text copied from the parent a second time.
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::close(m_near);
            echo(m_far, replySize);
            ::_exit(0);
        }
        ::close(m_far);
        // With the parent's copy of the far end closed, a dead child makes roundTrip fail instead
        // of block. The -1 tells the destructor there is nothing left to close.
        m_far = -1;
        m_child = child;
    }
    else
    {
        m_thread = std::make_unique<Thread>();
        m_thread->thread = std::thread([fd = m_far, replySize] {
            platform::setCurrentThreadName("bench-echo");
            echo(fd, replySize);
        });
    }
}

// The shutdown wakes the peer's recv with 0, which ends its loop. The thread is joined before
// m_far is closed because it still uses that descriptor; a child is reaped so that no zombie stays
// behind.
UnixEcho::~UnixEcho()
{
    ::shutdown(m_near, SHUT_RDWR);
    if (m_thread)
        m_thread->thread.join();
    ::close(m_near);
    if (m_far >= 0)
        ::close(m_far);
    if (m_child > 0)
        ::waitpid(m_child, nullptr, 0);
}

void UnixEcho::roundTrip(std::size_t requestSize)
{
    // Requests are cut to the 64 KiB buffer: 100000 bytes become 65536. The reply overwrites the
    // same buffer, whose content does not matter.
    if (requestSize > m_buffer.size())
        requestSize = m_buffer.size();
    if (::send(m_near, m_buffer.data(), requestSize, MSG_NOSIGNAL) < 0 ||
        ::recv(m_near, m_buffer.data(), m_buffer.size(), 0) <= 0)
        throw std::runtime_error("the echo peer is gone");
}

void printComparison(const std::string& what, const std::string& floorName, const Interleaved& samples,
                     double targetP99Ratio)
{
    const auto m = distributionOf(samples.measured);
    const auto f = distributionOf(samples.floor);
    const auto line = [](const std::string& name, const Distribution& d) {
        std::printf("  %-46s n=%zu  p50 %s  p99 %s  max %s\n", name.c_str(), d.count, durationText(d.p50).c_str(),
                    durationText(d.p99).c_str(), durationText(d.max).c_str());
    };
    line(what, m);
    line(floorName + " (floor, interleaved)", f);
    // A floor of 0, as from an empty set, gives a ratio of 0 rather than a division by zero.
    const double p50Ratio = f.p50 > 0 ? m.p50 / f.p50 : 0;
    const double p99Ratio = f.p99 > 0 ? m.p99 / f.p99 : 0;
    std::printf("  %-46s p50 %.1fx  p99 %.1fx", "against the floor", p50Ratio, p99Ratio);
    // The unrounded ratio is compared: 3.04 prints as 3.0x but misses a target of 3.
    if (targetP99Ratio > 0)
        std::printf("  (target p99 <= %.0fx: %s)", targetP99Ratio, p99Ratio <= targetP99Ratio ? "met" : "MISSED");
    std::printf("  [%s]\n", loadText().c_str());
}

// ---- Fan-out floor ----

struct FanOutFloor::State
{
    std::vector<int> connections;     // near ends, written by the sender
    std::vector<std::thread> readers; // one per far end
    std::thread sender;
    std::atomic<bool> running{true};
    std::atomic<bool> sending{false};
    // Published by the sender itself, since the thread CPU clock it reads covers only the calling
    // thread.
    std::atomic<long long> senderCpuNs{0};
    std::atomic<std::size_t> shortSends{0};
};

namespace {
long long threadCpuNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

sockaddr_in loopbackAddress(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}
} // namespace

// Binding to port 0 lets the system choose; getsockname then writes the chosen port into address.
// The caller owns the returned descriptor.
int listenOnLoopback(int backlog, std::uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
    return fd;
}

FanOutFloor::FanOutFloor(std::size_t clients, std::size_t bytes, std::chrono::milliseconds period)
    : m_state(std::make_unique<State>())
{
    std::uint16_t port = 0;
    const int listening = listenOnLoopback(static_cast<int>(clients), port);
    const sockaddr_in address = loopbackAddress(port);
    State& state = *m_state;
    for (std::size_t i = 0; i < clients; ++i)
    {
        // The kernel completes connect from the listen backlog, so one thread can connect first
        // and accept afterwards. The near end stays in the state; the far end belongs to its
        // reader, which closes it.
        const int far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (far < 0 || ::connect(far, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        {
            if (far >= 0)
                ::close(far);
            break;
        }
        const int near = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (near < 0)
        {
            ::close(far);
            break;
        }
        platform::setNoDelay(near, true);
        platform::setNoDelay(far, true);
        state.connections.push_back(near);
        state.readers.emplace_back([far] {
            platform::setCurrentThreadName("bench-floor-rd");
            std::vector<char> buffer(65536);
            while (::recv(far, buffer.data(), buffer.size(), 0) > 0)
            {
            }
            ::close(far);
        });
    }
    ::close(listening);
    // The destructor does not run when a constructor throws, so the sockets are shut down and the
    // readers joined here; destroying a joinable std::thread would terminate the program.
    if (state.connections.size() != clients)
    {
        state.running = false;
        for (const int fd : state.connections)
        {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
        for (auto& reader : state.readers)
            reader.join();
        throw std::runtime_error("fan-out floor: cannot connect on loopback");
    }
    state.sender = std::thread([&state, bytes, period] {
        platform::setCurrentThreadName("bench-floor");
        const std::string message(bytes, 'x');
        auto next = Clock::now();
        while (state.running)
        {
            // While paused the loop still wakes at each grid point and updates its CPU time, so
            // those wake-ups are part of the figure.
            if (state.sending)
                for (const int fd : state.connections)
                    if (::send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(message.size()))
                        ++state.shortSends;
            state.senderCpuNs = threadCpuNs();
            // The deadline advances from the previous one, not from now: with a 10 ms period and 3
            // ms of sending, the sleep lasts 7 ms and the grid does not drift.
            next += period;
            std::this_thread::sleep_until(next);
        }
    });
}

FanOutFloor::~FanOutFloor()
{
    m_state->running = false;
    // The sender must be gone before its sockets are closed. It may be asleep, so this can wait
    // about one period.
    m_state->sender.join();
    for (const int fd : m_state->connections)
    {
        ::shutdown(fd, SHUT_RDWR); // ends its reader's recv
        ::close(fd);
    }
    for (auto& reader : m_state->readers)
        reader.join();
}

void FanOutFloor::setSending(bool sending)
{
    m_state->sending = sending;
}

double FanOutFloor::senderCpuSeconds() const
{
    return double(m_state->senderCpuNs.load()) / 1e9;
}

std::size_t FanOutFloor::shortSends() const
{
    return m_state->shortSends;
}

} // namespace benchfloor
