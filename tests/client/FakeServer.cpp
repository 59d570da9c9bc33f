/*
 * Plays the far end of the client's network connections on loopback, with real sockets, so that
 * tests can watch and steer what a client meets. A stream server accepts connections and wraps
 * each in a peer whose own thread reads framed messages into a queue; a test takes them from there
 * with a timeout. Two further listeners stand for servers that never accept or never read, and a
 * datagram responder records what it receives and can answer it. Threads and tests share state
 * under a mutex and a condition variable, and each destructor that has a thread stops and joins it
 * before closing its descriptor.
 */
#include "tests/client/FakeServer.h"

#include "common/Framing.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace clienttest {

namespace {

// A TCP listener on loopback, on a port of the system's choice; `prepare`
// sets options on the socket before it listens.
int listenOnLoopback(int backlog, std::uint16_t& port, const char* what, const std::function<void(int)>& prepare = {})
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (prepare)
        prepare(fd);
    // The port stays 0 here, so bind picks a free one and getsockname below reads back which;
    // tests running side by side do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0)
        throw std::runtime_error(std::string(what) + ": cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

} // namespace

std::string frame(const std::string& body)
{
    return FrameNetworkMessage(body);
}

FakePeer::FakePeer(int fd) : m_fd(fd)
{
    m_reader = std::thread([this] { readLoop(); });
}

// The shutdown wakes a reader blocked in recv, so the join can finish. The descriptor is closed
// only after that, since its number could otherwise be reused while the reader still used it.
FakePeer::~FakePeer()
{
    ::shutdown(m_fd, SHUT_RDWR);
    m_reader.join();
    ::close(m_fd);
}

// Stream reads may return fewer bytes than asked for, so this loops until the buffer is full. End
// of stream and errors both give false; a size of 0 gives true without reading, which is how an
// empty body passes.
static bool readExactly(int fd, char* buffer, std::size_t size)
{
    std::size_t got = 0;
    while (got < size)
    {
        const long n = ::recv(fd, buffer + got, size - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void FakePeer::readLoop()
{
    for (;;)
    {
        char header[kNetworkHeaderSize];
        if (!readExactly(m_fd, header, sizeof header))
            break;
        // A header that does not parse ends the loop just as a closed connection does, because the
        // start of the next message can no longer be found.
        const auto length = ParseNetworkHeader(header, sizeof header);
        if (!length)
            break;
        std::string body(*length, '\0');
        if (!readExactly(m_fd, body.data(), body.size()))
            break;
        // Keep-alives are counted and perhaps echoed, but also queued like other messages. The
        // echo is sent before m_mutex is taken, so a slow send does not block a test waiting in
        // next().
        if (body == "<keep-alive/>")
        {
            ++m_keepAlives;
            if (m_echo)
                sendRaw(frame(body));
        }
        std::lock_guard lock(m_mutex);
        m_messages.push_back(body);
        m_changed.notify_all();
    }
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_changed.notify_all();
}

// Gives messages in arrival order, and an empty string on timeout. The wait looks only at the
// queue: messages read before a close can still be taken after it, and a close does not cut the
// wait short.
std::string FakePeer::next(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [&] { return !m_messages.empty(); }))
        return {};
    auto message = m_messages.front();
    m_messages.pop_front();
    return message;
}

std::string FakePeer::nextNonKeepAlive(std::chrono::milliseconds timeout)
{
    // One deadline covers all the skipped keep-alives: with a timeout of 1000 ms and a keep-alive
    // after 400 ms, the next wait gets 600 ms. A timeout in next() comes back as an empty string,
    // which is returned as it is.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        auto message = next(left);
        if (message != "<keep-alive/>")
            return message;
    }
}

void FakePeer::sendRaw(const std::string& bytes)
{
    // Both the reader's echo and a test may send; the lock keeps one's bytes from landing inside
    // the other's frame.
    std::lock_guard lock(m_sendMutex);
    std::size_t sent = 0;
    while (sent < bytes.size())
    {
        const long n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

// Only shuts the connection down; the descriptor stays open until the destructor. The reader then
// sees the end of the stream and sets m_closed, so waitClosed() also reports a close made from
// this side.
void FakePeer::close()
{
    ::shutdown(m_fd, SHUT_RDWR);
}

bool FakePeer::waitClosed(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_closed; });
}

WedgedListener::WedgedListener()
{
    m_fd = listenOnLoopback(0, m_port, "wedged listener");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    // A backlog of 0 still admits one connection; it fills the queue.
    m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("wedged listener: cannot fill the backlog");
}

WedgedListener::~WedgedListener()
{
    ::close(m_filler);
    ::close(m_fd);
}

std::size_t WedgedListener::pendingConnects() const
{
    // Lines: "sl local_address rem_address st ...", addresses as hex ADDR:PORT;
    // state 02 is SYN_SENT.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[16];
    // The table writes ports as four upper-case hex digits: port 8080 is looked for as ":1F90",
    // the last five characters of a remote address such as "0100007F:1F90".
    std::snprintf(wanted, sizeof wanted, ":%04X", m_port);
    std::size_t count = 0;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "02" && remote.size() > 5 && remote.compare(remote.size() - 5, 5, wanted) == 0)
            ++count;
    }
    return count;
}

FakeServer::FakeServer()
{
    m_fd = listenOnLoopback(8, m_port, "fake server");
    m_acceptor = std::thread([this] {
        while (!m_stop)
        {
            // Polling for 50 ms at a time lets the thread notice m_stop soon, where a blocking
            // accept would hold up the destructor's join.
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            auto peer = std::make_shared<FakePeer>(fd);
            ++m_accepted;
            std::lock_guard lock(m_mutex);
            m_peers.push_back(peer);
            // m_peers is emptied by accept(), while m_all keeps each peer, and so its connection,
            // alive until the server goes, even if a test drops its pointer.
            m_all.push_back(peer);
            m_changed.notify_all();
        }
    });
}

FakeServer::~FakeServer()
{
    m_stop = true;
    m_acceptor.join();
    ::close(m_fd);
}

std::shared_ptr<FakePeer> FakeServer::accept(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [&] { return !m_peers.empty(); }))
        return nullptr;
    auto peer = m_peers.front();
    m_peers.pop_front();
    return peer;
}

NonReadingServer::NonReadingServer()
{
    // Set on the listener so the accepted connection has them from its
    // handshake: the smallest receive buffer, and segments of 536 bytes,
    // which also keep the client's send buffer small.
    m_fd = listenOnLoopback(1, m_port, "non-reading server", [](int fd) {
        // The kernel raises this to its own minimum, so 1 asks for the smallest buffer it allows.
        const int smallest = 1;
        const int segment = 536;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    });
}

NonReadingServer::~NonReadingServer()
{
    {
        // Setting the flag under the mutex keeps the talker from missing the notification between
        // checking m_stop and going to sleep.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_stopped.notify_all();
    if (m_talker.joinable())
        m_talker.join();
    if (m_peer >= 0)
        ::close(m_peer);
    ::close(m_fd);
}

// Serves a single connection: m_peer and m_talker hold one each, and assigning over a running
// thread would end the process.
bool NonReadingServer::accept(std::chrono::milliseconds timeout)
{
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    m_peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (m_peer < 0)
        return false;
    m_talker = std::thread([this] {
        std::unique_lock lock(m_mutex);
        // The wait gives false when a second passes without a stop, so each pass sends one
        // keep-alive; a stop ends the wait at once.
        while (!m_stopped.wait_for(lock, std::chrono::seconds(1), [this] { return m_stop; }))
        {
            lock.unlock();
            send("<keep-alive/>");
            lock.lock();
        }
    });
    return true;
}

void NonReadingServer::send(const std::string& body)
{
    std::lock_guard lock(m_sendMutex);
    const auto bytes = frame(body);
    std::size_t sent = 0;
    while (m_peer >= 0 && sent < bytes.size())
    {
        const long n = ::send(m_peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

// The bytes that have arrived and sit in the kernel's receive buffer. Nothing here ever reads
// them, so the count shows how far the client got; it is 0 without a connection.
std::size_t NonReadingServer::unread() const
{
    int waiting = 0;
    if (m_peer < 0 || ::ioctl(m_peer, FIONREAD, &waiting) != 0)
        return 0;
    return static_cast<std::size_t>(waiting);
}

FakeResponder::FakeResponder(std::uint16_t port)
{
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("fake responder: cannot bind");
    socklen_t length = sizeof address;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
        while (!m_stop)
        {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buffer[2048];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const long n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0)
                continue;
            std::string answer;
            {
                std::lock_guard lock(m_mutex);
                m_datagrams.emplace_back(buffer, static_cast<std::size_t>(n));
                m_last = from;
                m_haveLast = true;
                // The answer is copied under the lock and sent after it is released, so
                // setAnnouncement() can change the text at any time. An empty announcement means
                // no answer.
                answer = m_announcement;
                m_changed.notify_all();
            }
            if (!answer.empty())
            {
                const auto framed = frame(answer);
                ::sendto(m_fd, framed.data(), framed.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            }
        }
    });
}

FakeResponder::~FakeResponder()
{
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
}

void FakeResponder::setAnnouncement(const std::string& body)
{
    std::lock_guard lock(m_mutex);
    m_announcement = body;
}

// Here n counts from 1 and must not be 0. Datagrams are kept, not taken out, so asking for the
// same n again gives the same one.
std::string FakeResponder::waitDatagram(std::size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [&] { return m_datagrams.size() >= n; }))
        return {};
    return m_datagrams[n - 1];
}

std::size_t FakeResponder::received()
{
    std::lock_guard lock(m_mutex);
    return m_datagrams.size();
}

// The bytes go out unframed, so a test can send malformed ones; before the first datagram there is
// no address and nothing is sent.
void FakeResponder::sendToLastSender(const std::string& bytes)
{
    std::lock_guard lock(m_mutex);
    if (m_haveLast)
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&m_last), sizeof m_last);
}

} // namespace clienttest
