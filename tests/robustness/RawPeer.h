#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace robustness {

// A bare connection for the attacks on the server, from the loopback address
// or a given one: bytes go out as the test says, and nothing is read unless
// the test reads. Small buffers make a client that does not read fill up
// soon.
class RawPeer
{
public:
    explicit RawPeer(std::uint16_t port, const std::string& sourceAddress = {}, int receiveBuffer = 0,
                     int sendBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (sendBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        if (!sourceAddress.empty())
        {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            ::inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr);
            if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
                throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
        }
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
            throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
        m_localPort = ntohs(local.sin_port);
    }
    ~RawPeer() { ::close(m_fd); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // Sends what the connection takes now of an endless repetition of
    // `bytes` (going on where the last call stopped, so frames stay whole);
    // false once it has failed (the server closed it).
    bool sendSome(const std::string& bytes)
    {
        m_offset %= bytes.size();
        const ssize_t n = ::send(m_fd, bytes.data() + m_offset, bytes.size() - m_offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            m_offset += static_cast<std::size_t>(n);
        return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // Sends every byte, waiting while the connection takes no more.
    bool sendAll(const std::string& bytes)
    {
        for (std::size_t at = 0; at < bytes.size();)
        {
            const ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    // True when the server has closed the connection within `timeout`
    // (whatever it sent before is dropped).
    bool closedWithin(std::chrono::milliseconds timeout)
    {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + timeout;
        char buffer[65536];
        while (Clock::now() < deadline)
        {
            pollfd p{m_fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1))) <= 0)
                continue;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN))
                return true;
        }
        return false;
    }
    // True when the server has closed the connection by now; does not wait
    // (whatever it sent is dropped).
    bool closedNow()
    {
        char buffer[4096];
        for (;;)
        {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return false;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN))
                return true;
        }
    }
    std::uint16_t localPort() const { return m_localPort; }
    // For a test that drives the socket itself.
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    std::uint16_t m_localPort = 0;
    std::size_t m_offset = 0;
};

} // namespace robustness
