/*
 * Plays a client of the server over a blocking TCP socket, and sends single datagrams for
 * discovery. Outgoing payloads get a 14-byte length header from frame; incoming bytes are
 * collected in m_buffer by fill and cut into payloads by takeFrame, on which the receive functions
 * are built. An optional thread sends keep-alives, sharing the socket with the test through
 * m_sendMutex, and the echoes it causes are counted so that takeFrame can hide them. That thread
 * has to end before the socket is closed, so the destructor, reset and leave stop it first.
 */
#include "tests/support/ProtocolClient.h"
#include "tests/support/TempDir.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Takes any IPv4 address in dotted form, not just loopback ones. Port 0 leaves the choice to the
// kernel when the address is bound.
sockaddr_in loopbackAddress(const char* text, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, text, &address.sin_addr) != 1)
        throw std::runtime_error(std::string("bad address ") + text);
    return address;
}

// A deadline already past gives 0, which makes poll look once without waiting instead of waiting
// forever as a negative value would.
int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

std::string frame(std::string_view payload)
{
    char header[16];
    // The length is six hexadecimal digits, so the 13 bytes of <keep-alive/> get "Length=00000d ".
    // Payloads must not exceed 0xffffff bytes: a seventh digit would shift the fixed positions
    // takeFrame reads.
    std::snprintf(header, sizeof header, "Length=%06zx ", payload.size());
    return std::string(header) + std::string(payload);
}

std::string discoveryRequest(std::string_view app, std::string_view version)
{
    return frame("<client-discovery app=\"" + std::string(app) + "\" version=\"" + std::string(version) + "\"/>");
}

ProtocolClient::ProtocolClient(std::uint16_t port, const std::string& sourceAddress, int receiveBuffer)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw std::runtime_error("socket failed");
    // Set before connect, because the window scale TCP agrees on in the handshake depends on the
    // buffer size.
    if (receiveBuffer != 0 && ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
        throw std::runtime_error("setting the receive buffer failed: " + std::string(std::strerror(errno)));
    if (!sourceAddress.empty())
    {
        const sockaddr_in source = loopbackAddress(sourceAddress.c_str(), 0);
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
            throw std::runtime_error("bind to " + sourceAddress + " failed: " + std::strerror(errno));
    }
    const sockaddr_in server = loopbackAddress("127.0.0.1", port);
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
    {
        // Saved first, as close may change errno.
        const int error = errno;
        ::close(m_fd);
        throw std::runtime_error("connect failed: " + std::string(std::strerror(error)));
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
    m_localPort = ntohs(local.sin_port);
}

ProtocolClient::~ProtocolClient()
{
    // The thread uses m_fd, so it must be gone before the descriptor is closed. After reset or
    // leave m_fd is -1 and there is nothing left to close.
    stopKeepingAlive();
    if (m_fd >= 0)
        ::close(m_fd);
}

void ProtocolClient::keepAlive(std::chrono::milliseconds period)
{
    // A second call changes nothing, not even the period, until stopKeepingAlive has joined the
    // thread. This holds even if the thread has already ended because the connection did.
    if (m_keepAliveThread.joinable())
        return;
    m_keepingAlive = true;
    m_keepAliveThread = std::thread([this, period] {
        ::pthread_setname_np(::pthread_self(), "test-keepalive");
        const std::string keepAlive = frame("<keep-alive/>");
        std::unique_lock lock(m_keepAliveMutex);
        // Returns false when the period has passed, which is the time to send, and true once a
        // stop is asked for. The mutex is held except while waiting, so a stop waits for a send in
        // progress.
        while (!m_keepAliveStop.wait_for(lock, period, [this] { return !m_keepingAlive; }))
        {
            // Never waits: a test that is sending keeps the connection alive
            // itself, and a socket with no room would hold the stop up. With
            // room for a third of its buffer the frame goes whole.
            std::unique_lock send(m_sendMutex, std::try_to_lock);
            pollfd writable{m_fd, POLLOUT, 0};
            if (!send.owns_lock() || ::poll(&writable, 1, 0) != 1 || (writable.revents & POLLOUT) == 0)
                continue;
            // Counted before the send, so the echo cannot reach takeFrame ahead of its count. It
            // is taken back if the frame did not go whole.
            ++m_ownEchoes;
            if (::send(m_fd, keepAlive.data(), keepAlive.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                static_cast<ssize_t>(keepAlive.size()))
            {
                --m_ownEchoes;
                return; // the connection has ended
            }
        }
    });
}

void ProtocolClient::stopKeepingAlive()
{
    {
        std::lock_guard lock(m_keepAliveMutex);
        // Changed under the mutex; otherwise the thread could test the flag, miss the notification
        // and sleep for a whole period more.
        m_keepingAlive = false;
    }
    m_keepAliveStop.notify_all();
    if (m_keepAliveThread.joinable())
        m_keepAliveThread.join();
}

void ProtocolClient::sendRaw(std::string_view bytes)
{
    // Held until all bytes are gone, so no keep-alive lands inside them. A frame sent in pieces
    // over several calls has no such cover between the calls, so the keep-alive thread must not
    // run then.
    std::lock_guard lock(m_sendMutex);
    size_t sent = 0;
    while (sent < bytes.size())
    {
        // The socket may take only part of the bytes, and blocks when it has no room. MSG_NOSIGNAL
        // turns a broken connection into an error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed: " + std::string(std::strerror(errno)));
        sent += static_cast<size_t>(n);
    }
}

std::string detailsOf(const std::string& hostname, const std::string& clientKey)
{
    return "<client-details hostname=\"" + hostname + "\" client-key=\"" + clientKey + "\"/>";
}

void ProtocolClient::sendDetails(const std::string& hostname, const std::string& clientKey)
{
    send(detailsOf(hostname, clientKey));
}

// Waits for one batch of bytes, at most 64 KiB, and adds it to m_buffer. False means a timeout, a
// failure or the end of the connection; m_closed tells the end from a timeout.
bool ProtocolClient::fill(std::chrono::steady_clock::time_point deadline)
{
    if (m_closed)
        return false;
    pollfd p{m_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready <= 0)
        return false;
    char chunk[65536];
    const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
    if (n <= 0)
    {
        m_closed = true;
        return false;
    }
    m_buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> ProtocolClient::takeFrame()
{
    if (m_buffer.size() < 14)
        return std::nullopt;
    if (m_buffer.compare(0, 7, "Length=") != 0 || m_buffer[13] != ' ')
        throw std::runtime_error("the server sent a bad header: " + m_buffer.substr(0, 14));
    // Bytes 7 to 12 hold the length. "Length=00000d " gives 13, so the frame is complete at 14 +
    // 13 = 27 bytes; until then the buffer is left as it is.
    const size_t length = std::stoul(m_buffer.substr(7, 6), nullptr, 16);
    if (m_buffer.size() < 14 + length)
        return std::nullopt;
    std::string payload = m_buffer.substr(14, length);
    m_buffer.erase(0, 14 + length);
    // As many keep-alives are swallowed as the thread has sent, and the next frame is tried in
    // their place. One the test sent itself is returned once that count is 0.
    if (payload == "<keep-alive/>" && m_ownEchoes > 0)
    {
        --m_ownEchoes; // the echo of the keep-alive thread's
        return takeFrame();
    }
    return payload;
}

std::optional<std::string> ProtocolClient::receive(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // The buffer comes before the socket, so whole frames that arrived before the connection
        // ended are still returned, and a timeout of 0 still yields a frame already buffered.
        if (auto payload = takeFrame())
            return payload;
        if (!fill(deadline))
            return std::nullopt;
    }
}

std::optional<std::string> ProtocolClient::receiveMatching(const std::function<bool(const std::string&)>& match,
                                                           std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // All frames share one deadline, so a stream of unmatched ones cannot extend the wait.
        // Those that do not match are dropped.
        auto payload = receive(std::chrono::milliseconds(remainingMs(deadline)));
        if (!payload)
            return std::nullopt;
        if (match(*payload))
            return payload;
    }
}

std::optional<std::string> ProtocolClient::receiveStartingWith(std::string_view prefix,
                                                               std::chrono::milliseconds timeout)
{
    return receiveMatching([prefix](const std::string& payload) { return payload.starts_with(prefix); }, timeout);
}

std::optional<std::vector<std::string>> ProtocolClient::receiveUpTo(std::string_view marker,
                                                                    std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> before;
    for (;;)
    {
        auto payload = receive(std::chrono::milliseconds(remainingMs(deadline)));
        if (!payload)
            return std::nullopt;
        // The marker frame is consumed but not returned. On a timeout the frames gathered so far
        // are lost with it.
        if (payload->starts_with(marker))
            return before;
        before.push_back(std::move(*payload));
    }
}

bool ProtocolClient::nothingBeforeKeepAlive(std::chrono::milliseconds timeout)
{
    // Relies on the server answering a keep-alive with one, in order: whatever it sent earlier
    // arrives first and makes the comparison false. So does a timeout.
    send("<keep-alive/>");
    return receive(timeout) == "<keep-alive/>";
}

bool ProtocolClient::waitForClose(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_closed)
    {
        // What the server sends meanwhile is thrown away, so no frame can be received from the
        // buffer afterwards and it does not grow.
        m_buffer.clear();
        // fill also returns false when it finds the connection ended, so only a false with
        // m_closed still unset is a timeout.
        if (!fill(deadline) && !m_closed)
            return false;
    }
    return true;
}

void ProtocolClient::reset()
{
    stopKeepingAlive();
    linger option{1, 0}; // close with a reset instead of an orderly close
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    ::close(m_fd);
    // Keeps the destructor from closing this number again, which may by then belong to another
    // descriptor.
    m_fd = -1;
    m_closed = true;
}

// The descriptor stays open and m_closed stays unset; a later fill notices the end.
void ProtocolClient::shutdownBoth()
{
    ::shutdown(m_fd, SHUT_RDWR);
}

// Sends the end of the stream only, so answers can still be received.
void ProtocolClient::endSending()
{
    ::shutdown(m_fd, SHUT_WR);
}

bool ProtocolClient::leave(std::chrono::milliseconds timeout)
{
    stopKeepingAlive();
    ::shutdown(m_fd, SHUT_WR);
    // FIN_WAIT2 or later: the server's system has acknowledged our end.
    const auto acknowledged = [this] {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
            return true; // nothing left to wait for
        // Our end moves from FIN_WAIT1 to FIN_WAIT2 when it is acknowledged, or to TIME_WAIT if
        // the server has ended too. If the server ended first, the acknowledgement leads to CLOSE,
        // as does a reset.
        return info.tcpi_state == TCP_FIN_WAIT2 || info.tcpi_state == TCP_TIME_WAIT || info.tcpi_state == TCP_CLOSE;
    };
    const bool ended = waitUntil(acknowledged, timeout);
    ::close(m_fd);
    // The socket is given up even when the wait timed out; the result only tells whether the
    // acknowledgement was seen.
    m_fd = -1;
    m_closed = true;
    return ended;
}

// The socket is not connected, so a port nobody listens on is not reported as an error: the call
// waits out the timeout and returns nothing.
std::optional<std::string> exchangeDatagram(std::uint16_t port, std::string_view datagram,
                                            std::chrono::milliseconds timeout)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    const sockaddr_in server = loopbackAddress("127.0.0.1", port);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    std::optional<std::string> answer;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1)
    {
        // An answer longer than 2048 bytes is cut off there. An empty datagram counts as an
        // answer, an empty string rather than nothing.
        char buffer[2048];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n >= 0)
            answer = std::string(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

} // namespace testsupport
