/*
 * Wraps platform socket handles so that one thread can close a socket while others are still
 * inside calls on it. A call holds a Use for its duration, which counts it under m_useMutex;
 * CloseHandle invalidates the handle and shuts it down, then leaves its release to the last
 * counted call. A listening socket goes through Create, Bind and Listen, and Accept turns each
 * connection into a TcpSocket. TCP sends also share a send mutex, taken before m_useMutex, while
 * receives take none and rely on a single reader.
 */
#include "common/Socket.h"

#include "common/Logging.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

std::string SocketErrorText()
{
    return platform::socketErrorText(platform::lastSocketError());
}

std::string SocketErrorCodeText(int code)
{
    return platform::socketErrorText(code);
}

// Socket

Socket::Socket(int type) : m_type(type) {}

Socket::~Socket()
{
    CloseHandle();
    // Nobody can be inside a call any more: release what is left.
    for (auto handle : m_pendingClose)
        platform::closeSocket(handle);
}

// The handle is read and the use counted under one lock, so CloseHandle either sees this use or
// has already taken the handle away. An invalid handle is not counted, which is why Use skips
// EndUse for it.
platform::SocketHandle Socket::BeginUse()
{
    std::lock_guard lock(m_useMutex);
    const auto handle = m_handle.load();
    if (handle != platform::kInvalidSocket)
        ++m_usesInFlight;
    return handle;
}

// The last use out takes the whole pending list and closes it after dropping the mutex. With two
// calls in flight at a close, the first return lowers the count to 1 and releases nothing; the
// second reaches 0 and closes the handle.
void Socket::EndUse()
{
    std::vector<platform::SocketHandle> release;
    {
        std::lock_guard lock(m_useMutex);
        if (--m_usesInFlight == 0)
            release.swap(m_pendingClose);
    }
    for (auto handle : release)
        platform::closeSocket(handle);
}

bool Socket::Create()
{
    if (IsOpen())
        ThrowError("Socket already created");
    const auto handle =
        platform::openSocket(m_type == Stream ? platform::SocketKind::Stream : platform::SocketKind::Datagram);
    if (handle == platform::kInvalidSocket)
        ThrowError(BeginError() << "Failed to create a socket: " << SocketErrorText());
    platform::setExclusiveAddressUse(handle);
    std::lock_guard lock(m_useMutex);
    m_handle = handle;
    return true;
}

bool Socket::Bind(std::uint16_t port)
{
    // The error travels as a return value here, so its text comes from that code and not from the
    // thread's last error. A closed socket is reported as EBADF.
    Use use(*this);
    const int error = use.valid() ? platform::bindAny(use.handle(), port) : EBADF;
    if (error != 0)
    {
        if (platform::isPortUnavailableError(error))
            return false;
        ThrowError(BeginError() << "Failed to bind a socket: " << SocketErrorCodeText(error));
    }
    // Port 0 lets the system choose, so the real port has to be read back before it is recorded.
    SocketAddress bound;
    if (!platform::localAddress(use.handle(), bound) || bound.port == 0)
        ThrowError(BeginError() << "Socket bind failed: " << SocketErrorText());
    m_port = bound.port;
    return true;
}

void Socket::EnableBroadcast()
{
    Use use(*this);
    if (!use.valid())
    {
        errno = EBADF;
        ThrowError(BeginError() << "Failed to enable broadcasting: " << SocketErrorText());
    }
    if (!platform::setBroadcast(use.handle(), true))
        ThrowError(BeginError() << "Failed to enable broadcasting: " << SocketErrorText());
}

bool Socket::Listen(int backlog)
{
    Use use(*this);
    if (!use.valid())
    {
        errno = EBADF;
        return false;
    }
    return platform::listenOn(use.handle(), backlog);
}

std::unique_ptr<TcpSocket> Socket::Accept()
{
    SocketAddress peer;
    auto handle = platform::kInvalidSocket;
    // Stands when the socket is already closed and no accept is attempted.
    int error = EBADF;
    {
        Use use(*this);
        if (use.valid())
        {
            handle = platform::acceptConnection(use.handle(), peer);
            error = errno;
        }
    }
    if (handle == platform::kInvalidSocket)
    {
        errno = error; // the use's end may have closed a handle meanwhile
        return nullptr;
    }
    // Every message is a whole frame that its reader waits for (echoes, value
    // bundles every poll): holding one back until the previous one is
    // acknowledged would delay it by the peer's delayed-ACK time.
    platform::setNoDelay(handle, true);
    return std::make_unique<TcpSocket>(handle, peer);
}

std::optional<bool> Socket::WaitReadable(std::vector<platform::WaitEntry>& others, int milliseconds)
{
    int result = 0;
    int error = 0;
    bool ready = false;
    {
        Use use(*this);
        if (!use.valid())
            return true; // closed: the caller finds out at once
        // This socket's entry goes last so that back() finds it after the wait. It is popped
        // again, leaving the caller's list at its old length with the ready marks filled in.
        others.push_back({use.handle(), false});
        result = platform::waitAnyReadable(others, milliseconds);
        error = errno;
        ready = others.back().ready;
        others.pop_back();
    }
    if (result < 0)
    {
        errno = error; // the use's end may have closed a handle meanwhile
        return std::nullopt;
    }
    return ready;
}

bool Socket::SetNonBlocking()
{
    Use use(*this);
    return use.valid() && platform::setNonBlocking(use.handle());
}

long Socket::ReceiveFrom(void* buffer, std::size_t size, SocketAddress& from)
{
    Use use(*this);
    if (!use.valid())
    {
        errno = EBADF;
        return -1;
    }
    return platform::receiveDatagram(use.handle(), buffer, size, from);
}

bool Socket::SetReceiveTimeout(unsigned milliseconds)
{
    Use use(*this);
    return use.valid() && platform::setReceiveTimeout(use.handle(), milliseconds);
}

bool Socket::SetSendTimeout(unsigned milliseconds)
{
    Use use(*this);
    return use.valid() && platform::setSendTimeout(use.handle(), milliseconds);
}

void Socket::Close()
{
    CloseHandle();
}

void Socket::CloseHandle()
{
    platform::SocketHandle closeNow = platform::kInvalidSocket;
    {
        std::lock_guard lock(m_useMutex);
        // The exchange lets just one of several closers get the handle; the others find it invalid
        // and return.
        const auto handle = m_handle.exchange(platform::kInvalidSocket);
        if (handle == platform::kInvalidSocket)
            return;
        // The shutdown happens before the mutex is released. Afterwards the last EndUse could
        // close the descriptor, and its number might already belong to another socket.
        platform::shutdownSocket(handle); // wakes a thread blocked on it
        if (m_usesInFlight == 0)
            closeNow = handle;
        else
            m_pendingClose.push_back(handle); // released by the last call using it
    }
    if (closeNow != platform::kInvalidSocket)
        platform::closeSocket(closeNow);
}

// TcpSocket

TcpSocket::TcpSocket(platform::SocketHandle connected, const SocketAddress& peer) : Socket(Stream), m_peer(peer)
{
    // No lock is needed: no other thread can know this object yet.
    m_handle = connected;
    if (connected != platform::kInvalidSocket)
        platform::localAddress(connected, m_local);
    m_port = m_local.port;
}

TcpSocket::~TcpSocket() = default; // ~Socket closes

// The send mutex is held over the whole loop, because one message may take several sends: of 10
// bytes, 4 may go first and the other 6 on the next pass. After a false result part of the message
// may already be on its way, so the stream may have stopped inside a frame.
bool TcpSocket::SendAll(const void* data, std::size_t size)
{
    std::lock_guard lock(m_sendMutex);
    Use use(*this);
    if (!use.valid())
    {
        errno = EBADF; // callers report errno: a closed socket is a bad handle
        return false;
    }
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0)
    {
        const long sent = platform::sendBytes(use.handle(), bytes, size);
        if (sent <= 0)
            return false;
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

long TcpSocket::SendNow(std::string_view data)
{
    // Only the socket send avoids waiting; a SendAll in progress on another thread is waited for
    // here.
    std::lock_guard lock(m_sendMutex);
    Use use(*this);
    if (!use.valid())
    {
        errno = EBADF;
        return -1;
    }
    return platform::sendBytesNow(use.handle(), data.data(), data.size());
}

long TcpSocket::ReceiveAll(void* buffer, std::size_t count)
{
    return Receive(buffer, count, std::nullopt);
}

long TcpSocket::ReceiveAll(void* buffer, std::size_t count, std::chrono::steady_clock::time_point deadline)
{
    return Receive(buffer, count, deadline);
}

// Gathers the bytes piece by piece: for a count of 8, a first read of 3 makes the next one ask for
// 5 at offset 3. Without a deadline it goes straight to the blocking read. An early end returns
// only its reason, not how many bytes had been stored.
long TcpSocket::Receive(void* buffer, std::size_t count,
                        const std::optional<std::chrono::steady_clock::time_point>& deadline)
{
    Use use(*this);
    if (!use.valid())
        return -1;
    auto* bytes = static_cast<char*>(buffer);
    std::size_t received = 0;
    while (received < count)
    {
        // The use keeps the descriptor valid after a Close, so the loop must ask for itself
        // whether the socket is still open.
        if (!IsOpen())
            return -1; // closed between two reads
        if (deadline)
        {
            // Rounded up, so that 0.3 ms left counts as 1 ms and not as expired.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return kTimedOut;
            // Once a frame has begun, the rest of it has mostly arrived with
            // its first byte: what is waiting is taken without a wait first.
            const long now = platform::receiveBytesNow(use.handle(), bytes + received, count - received);
            if (now > 0)
            {
                received += static_cast<std::size_t>(now);
                continue;
            }
            // Nothing waiting is the one result that leads on to the wait; an ended connection or
            // a failure goes back to the caller.
            if (now != platform::kNothingWaiting)
                return now;
            const int ready =
                platform::waitReadable(use.handle(), static_cast<int>(std::min<long long>(left, 1 << 30)));
            if (ready < 0)
                return -1;
            if (ready == 0)
                return kTimedOut;
        }
        const long n = platform::receiveBytes(use.handle(), bytes + received, count - received);
        if (n <= 0)
            return n;
        received += static_cast<std::size_t>(n);
    }
    return static_cast<long>(count);
}

long TcpSocket::ReceiveNow(void* buffer, std::size_t size, bool peek)
{
    Use use(*this);
    if (!use.valid())
        return -1;
    return peek ? platform::peekBytesNow(use.handle(), buffer, size)
                : platform::receiveBytesNow(use.handle(), buffer, size);
}

bool TcpSocket::PeerHasClosed()
{
    Use use(*this);
    return !use.valid() || platform::peerHasClosed(use.handle());
}

bool TcpSocket::PeerHasGone()
{
    Use use(*this);
    return !use.valid() || platform::peerHasGone(use.handle());
}

// Waits in slices of at most one second and checks between them that the socket is still open:
// 2500 ms are waited as about 1000, 1000 and 500. A deadline already past still gets one check of
// the peer.
bool TcpSocket::PeerStaysUntil(std::chrono::steady_clock::time_point deadline)
{
    Use use(*this);
    if (!use.valid())
        return false;
    for (;;)
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return IsOpen() && !platform::peerHasGone(use.handle());
        if (platform::waitPeerGone(use.handle(), static_cast<int>(std::min<long long>(left.count(), 1000))))
            return false;
        if (!IsOpen())
            return false;
    }
}

bool TcpSocket::IsLocalPeer() const
{
    // An unset local address is 0 and must not match a peer address of 0.
    return m_peer.isLoopback() || (m_local.address != 0 && m_peer.address == m_local.address);
}

// UdpSocket

UdpSocket::UdpSocket() : Socket(Datagram) {}

UdpSocket::~UdpSocket() = default;

void UdpSocket::SendTo(const void* data, std::size_t size, const std::string& host, std::uint16_t port)
{
    int lookupError = 0;
    const auto addresses = platform::resolveIPv4(host, port, lookupError);
    if (addresses.empty())
    {
        LogWarning("Unable to find any matching addresses for: ", host, ":", port);
        return;
    }
    std::string errors;
    for (const SocketAddress& address : addresses)
    {
        // Each address gets its own use, so a close midway makes the remaining sends count as
        // EBADF failures.
        Use use(*this);
        const long sent = use.valid() ? platform::sendBytesTo(use.handle(), data, size, address) : -1;
        if (sent < 0)
        {
            // The error is read before the use ends, since closing a handle there could overwrite
            // it.
            errors += SocketErrorCodeText(use.valid() ? platform::lastSocketError() : EBADF);
            errors += '\n';
            continue;
        }
        Trace(TraceSentData, "UdpSocket: Sent ", sent, " bytes to ", host, ":", port);
    }
    // With three addresses and a failure at the second, the first and third have been sent and the
    // exception holds one line.
    if (!errors.empty())
        throw std::runtime_error(errors);
}
