#include "bench/common/BenchFloor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include <stdexcept>
#include <thread>

#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ThreadName.h"

namespace benchfloor {

Distribution distributionOf(std::vector<double> samples)
{
    Distribution d;
    d.count = samples.size();
    if (samples.empty())
        return d;
    std::sort(samples.begin(), samples.end());
    const auto rank = [&](double q) {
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
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("cannot make a socket pair");
    m_near = pair[0];
    m_far = pair[1];
    if (peer == Peer::Process)
    {
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::close(m_near);
            echo(m_far, replySize);
            ::_exit(0);
        }
        ::close(m_far);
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
    const double p50Ratio = f.p50 > 0 ? m.p50 / f.p50 : 0;
    const double p99Ratio = f.p99 > 0 ? m.p99 / f.p99 : 0;
    std::printf("  %-46s p50 %.1fx  p99 %.1fx", "against the floor", p50Ratio, p99Ratio);
    if (targetP99Ratio > 0)
        std::printf("  (target p99 <= %.0fx: %s)", targetP99Ratio, p99Ratio <= targetP99Ratio ? "met" : "MISSED");
    std::printf("  [%s]\n", loadText().c_str());
}

} // namespace benchfloor
