#include "tests/support/PeerCrowd.h"

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {
using Clock = std::chrono::steady_clock;

// A negative fd marks an empty slot, which run fills again. The flag connecting is true from
// EINPROGRESS until poll reports how the connect ended.
struct Connection
{
    int fd = -1;
    bool connecting = false;
};
} // namespace

PeerCrowd::PeerCrowd(std::uint16_t port, std::vector<std::string> addresses, double connectionsPerSecond,
                     std::string threadName)
    : m_port(port)
    , m_addresses(std::move(addresses))
    , m_rate(std::max(1.0, connectionsPerSecond))
    , m_threadName(std::move(threadName))
{
}

PeerCrowd::~PeerCrowd()
{
    stop();
}

void PeerCrowd::start(Events events)
{
    // Stored before the thread exists, so run can hold a reference to the callbacks without a
    // lock.
    m_events = std::move(events);
    m_thread = std::thread([this] { run(); });
}

void PeerCrowd::stop()
{
    // Nothing sets this back to true, so a stopped crowd stays stopped. The joinable test lets
    // stop be called twice, or before start.
    m_running = false;
    if (m_thread.joinable())
        m_thread.join();
}

std::vector<std::string> PeerCrowd::repeated(const std::vector<std::string>& addresses, std::size_t perAddress)
{
    std::vector<std::string> peers;
    // Whole copies follow one another: {a, b} twice gives a, b, a, b, so the slots of one address
    // lie apart. A perAddress of 0 counts as 1.
    for (std::size_t k = 0; k < std::max<std::size_t>(1, perAddress); ++k)
        peers.insert(peers.end(), addresses.begin(), addresses.end());
    return peers;
}

PeerCrowd::Next PeerCrowd::drain(int fd, std::string* into)
{
    char chunk[65536];
    for (;;)
    {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        // A return of 0 is an orderly end; errors such as ECONNRESET count as an end by the server
        // too. After EINTR the result is Keep, and the next poll reports whatever is still unread.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return Next::ClosedByServer;
        if (n < 0)
            return Next::Keep;
        if (into != nullptr)
            into->append(chunk, static_cast<std::size_t>(n));
    }
}

double PeerCrowd::connectionRate() const
{
    const double seconds = std::chrono::duration<double>(Clock::now() - m_started).count();
    return seconds > 0 ? static_cast<double>(m_connections.load()) / seconds : 0.0;
}

// The thread's name is cut to 15 characters because Linux refuses a longer one.
void PeerCrowd::run()
{
    ::pthread_setname_np(::pthread_self(), m_threadName.substr(0, 15).c_str());
    const Events& events = m_events;
    std::vector<Connection> connections(m_addresses.size());
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(m_port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const auto close = [](Connection& connection, bool reset) {
        if (connection.fd >= 0 && reset)
        {
            // Lingering for zero seconds makes close send a reset and drop unsent data.
            const linger abort{1, 0};
            ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        if (connection.fd >= 0)
            ::close(connection.fd);
        connection = Connection{};
    };
    const auto apply = [&](Connection& connection, Next next) {
        if (next == Next::ClosedByServer)
            ++m_closedByServer;
        if (next != Next::Keep)
            close(connection, next == Next::Reset);
    };
    // Shared by a connect that succeeds at once and one that poll completes later. The flag is
    // cleared before the callback's answer is applied.
    const auto made = [&](std::size_t slot) {
        Connection& connection = connections[slot];
        connection.connecting = false;
        apply(connection, events.connected ? events.connected(slot, connection.fd) : Next::Keep);
    };

    // Connections are begun as the budget allows: `m_rate` a second, a
    // tenth of a second's worth at once, the slots in turn.
    double budget = 0;
    auto refilled = Clock::now();
    std::size_t next = 0;
    std::vector<pollfd> polled;
    std::vector<std::size_t> owners;
    while (m_running)
    {
        const auto now = Clock::now();
        // At 2000 a second, a turn 2 ms after the last adds 4 connections, and a long pause saves
        // up no more than 200.
        budget = std::min(m_rate / 10, budget + m_rate * std::chrono::duration<double>(now - refilled).count());
        refilled = now;
        for (std::size_t i = 0; i < connections.size(); ++i)
        {
            // The starting slot moves on by one each turn, so a short budget does not favour the
            // same slots.
            const std::size_t slot = (next + i) % connections.size();
            Connection& connection = connections[slot];
            if (connection.fd >= 0 && !connection.connecting && events.pass)
                apply(connection, events.pass(slot, connection.fd));
            // A slot that pass has just emptied can be connected again in this same step.
            if (connection.fd >= 0 || budget < 1)
                continue;
            // Paid before the socket is made, so failing attempts are held to the rate as well.
            budget -= 1;
            connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in source{};
            source.sin_family = AF_INET;
            ::inet_pton(AF_INET, m_addresses[slot].c_str(), &source.sin_addr);
            if (connection.fd < 0 ||
                ::bind(connection.fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
            {
                close(connection, false);
                continue;
            }
            ++m_connections;
            if (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0)
                made(slot);
            else if (errno == EINPROGRESS)
                connection.connecting = true;
            else
                close(connection, false);
        }
        next = (next + 1) % connections.size();
        ++m_passes;

        polled.clear();
        owners.clear();
        for (std::size_t i = 0; i < connections.size(); ++i)
        {
            if (connections[i].fd < 0)
                continue;
            // A pending connect reports its end as writable. The entry polled[k] belongs to slot
            // owners[k], since empty slots are left out of both lists.
            polled.push_back({connections[i].fd, static_cast<short>(connections[i].connecting ? POLLOUT : POLLIN), 0});
            owners.push_back(i);
        }
        // Until something comes, or the budget allows a connection more.
        if (::poll(polled.data(), polled.size(), 2) <= 0)
            continue;
        for (std::size_t k = 0; k < polled.size(); ++k)
        {
            Connection& connection = connections[owners[k]];
            if (polled[k].revents == 0 || connection.fd < 0)
                continue;
            if (connection.connecting)
            {
                // SO_ERROR holds the result of the pending connect. A failure empties the slot
                // without counting as closed by the server.
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0)
                    close(connection, false);
                else
                    made(owners[k]);
                continue;
            }
            // Called without a test for an empty function, so the owner must set readable.
            // Hang-ups and errors arrive here too, and drain turns them into ClosedByServer.
            apply(connection, events.readable(owners[k], connection.fd));
        }
    }
    for (Connection& connection : connections)
        close(connection, false);
}

} // namespace testsupport
