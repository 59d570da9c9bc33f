#include "tests/support/AddressChurn.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/ProtocolClient.h"

namespace testsupport {

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::size_t kHeaderSize = 14;

// One entry per connection the churn keeps: the addresses in turn.
std::vector<std::string> peerAddresses(const std::vector<std::string>& addresses, std::size_t perAddress)
{
    std::vector<std::string> peers;
    for (std::size_t k = 0; k < std::max<std::size_t>(1, perAddress); ++k)
        peers.insert(peers.end(), addresses.begin(), addresses.end());
    return peers;
}
} // namespace

struct AddressChurn::Peer
{
    int fd = -1;
    bool connecting = false;
    std::string received;
};

AddressChurn::AddressChurn(std::uint16_t port, const std::vector<std::string>& addresses, double connectionsPerSecond,
                           std::size_t connectionsPerAddress, const char* threadName)
    : m_port(port)
    , m_addresses(peerAddresses(addresses, connectionsPerAddress))
    , m_rate(std::max(1.0, connectionsPerSecond))
    , m_threadName(threadName)
    , m_thread([this] { run(); })
{
}

AddressChurn::~AddressChurn()
{
    stop();
}

void AddressChurn::stop()
{
    m_running = false;
    if (m_thread.joinable())
        m_thread.join();
}

double AddressChurn::connectionRate() const
{
    const double seconds = std::chrono::duration<double>(Clock::now() - m_started).count();
    return seconds > 0 ? static_cast<double>(m_connections.load()) / seconds : 0.0;
}

void AddressChurn::run()
{
    ::pthread_setname_np(::pthread_self(), m_threadName.substr(0, 15).c_str());
    std::vector<Peer> peers(m_addresses.size());
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(m_port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const auto close = [](Peer& peer) {
        if (peer.fd >= 0)
            ::close(peer.fd);
        peer = Peer{};
    };
    // A new identity and its subscription; the peer is closed when the
    // connection does not take them.
    const auto present = [&](Peer& peer) {
        const std::string n = std::to_string(m_identities++);
        const std::string bytes =
            frame(detailsOf("churn-" + n, "churn-key-" + n)) + frame("<device-subscribe devid=\"1\"/>");
        const ssize_t sent = ::send(peer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent != static_cast<ssize_t>(bytes.size()) && !(sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            close(peer);
    };
    // Reads what came; the next identity once a subscription is answered.
    // False when the server closed the connection.
    const auto read = [&](Peer& peer) {
        char chunk[65536];
        for (;;)
        {
            const ssize_t n = ::recv(peer.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return false;
            if (n < 0)
                break;
            peer.received.append(chunk, static_cast<std::size_t>(n));
        }
        bool answered = false;
        std::size_t at = 0;
        while (peer.received.size() - at >= kHeaderSize)
        {
            const std::size_t length = std::strtoul(peer.received.substr(at + 7, 6).c_str(), nullptr, 16);
            if (peer.received.size() - at - kHeaderSize < length)
                break;
            answered = answered || peer.received.compare(at + kHeaderSize, 10, "<approval ") == 0;
            at += kHeaderSize + length;
        }
        peer.received.erase(0, at);
        if (answered)
        {
            ++m_answered;
            present(peer);
        }
        return true;
    };

    // Connections are begun as the budget allows: `m_rate` a second, a
    // tenth of a second's worth at once.
    double budget = 0;
    auto refilled = Clock::now();
    std::size_t next = 0;
    std::vector<pollfd> polled;
    std::vector<std::size_t> owners;
    while (m_running)
    {
        const auto now = Clock::now();
        budget = std::min(m_rate / 10, budget + m_rate * std::chrono::duration<double>(now - refilled).count());
        refilled = now;
        for (std::size_t i = 0; i < peers.size() && budget >= 1; ++i)
        {
            Peer& peer = peers[(next + i) % peers.size()];
            if (peer.fd >= 0)
                continue;
            const std::string& address = m_addresses[(next + i) % peers.size()];
            budget -= 1;
            peer.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in source{};
            source.sin_family = AF_INET;
            ::inet_pton(AF_INET, address.c_str(), &source.sin_addr);
            if (peer.fd < 0 || ::bind(peer.fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
            {
                close(peer);
                continue;
            }
            ++m_connections;
            if (::connect(peer.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0)
                present(peer);
            else if (errno == EINPROGRESS)
                peer.connecting = true;
            else
                close(peer);
        }
        next = (next + 1) % peers.size();

        polled.clear();
        owners.clear();
        for (std::size_t i = 0; i < peers.size(); ++i)
        {
            if (peers[i].fd < 0)
                continue;
            polled.push_back({peers[i].fd, static_cast<short>(peers[i].connecting ? POLLOUT : POLLIN), 0});
            owners.push_back(i);
        }
        // Until something comes, or the budget allows a connection more.
        if (::poll(polled.data(), polled.size(), 2) <= 0)
            continue;
        for (std::size_t k = 0; k < polled.size(); ++k)
        {
            Peer& peer = peers[owners[k]];
            if (polled[k].revents == 0)
                continue;
            if (peer.connecting)
            {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(peer.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0)
                {
                    close(peer);
                    continue;
                }
                peer.connecting = false;
                present(peer);
                continue;
            }
            if (!read(peer))
            {
                ++m_closedByServer;
                close(peer);
            }
        }
    }
    for (Peer& peer : peers)
        close(peer);
}

} // namespace testsupport
