/*
 * Turns Linux IPv4 socket calls into plain functions on a descriptor, with addresses converted
 * between host and network byte order at the edge. A server goes through openSocket,
 * setExclusiveAddressUse, bindAny, listenOn and acceptConnection in that order; a client uses
 * connectTo, or startConnect followed by waitConnected until the result is no longer Pending. The
 * transfer functions repeat a call that a signal interrupted, so EINTR does not reach their
 * callers. No state is kept here except the thread's errno, which explains a failure until another
 * call overwrites it.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform {

namespace {

// Both parts change to network order here: port 80 (0x0050) is stored as the bytes 00 50 whatever
// the machine's byte order. The empty braces also clear the padding in sin_zero.
sockaddr_in toSockaddr(const SocketAddress& address)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(address.port);
    in.sin_addr.s_addr = htonl(address.address);
    return in;
}

SocketAddress fromSockaddr(const sockaddr_in& in)
{
    return {ntohl(in.sin_addr.s_addr), ntohs(in.sin_port)};
}

// Splits the time because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 us.
// Zero gives an all-zero timeval, which the kernel takes as no time-out at all, not as an
// immediate return.
bool setTimeout(SocketHandle socket, int option, unsigned milliseconds)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
    tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return ::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

} // namespace

std::string SocketAddress::addressText() const
{
    in_addr in{};
    in.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in, text, sizeof text) == nullptr)
        return {};
    return text;
}

bool SocketAddress::isLoopback() const
{
    return (address >> 24) == 127;
}

// Call it directly after the failure, before anything else that may set errno, such as logging or
// closing the socket.
int lastSocketError()
{
    return errno;
}

std::string socketErrorText(int code)
{
    char buffer[256] = {};
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(code, buffer, sizeof buffer - 1);
    // Only the returned pointer is used, never the buffer itself, since the text may be in either
    // place. The copy into a string is made before the buffer goes out of scope.
    return text != nullptr ? std::string(text) : std::string();
}

bool isPortUnavailableError(int code)
{
    // EADDRINUSE is the port that is taken, EACCES the one the process may not bind, such as a
    // privileged port without the right to it.
    return code == EADDRINUSE || code == EACCES;
}

bool isResourceShortageError(int code)
{
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

bool isDescriptorShortageError(int code)
{
    return code == EMFILE || code == ENFILE;
}

// Meant for the error left by a failed acceptConnection: true means the caller can go on
// accepting. ECONNABORTED is listed although acceptConnection already retries it, so the answer
// also holds for a plain accept.
bool isConnectionGoneError(int code)
{
    // Linux passes a queued connection's pending network error on from
    // accept (accept(2)), and EPERM when a firewall rule refused it.
    switch (code)
    {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case EPERM:
        return true;
    default:
        return false;
    }
}

SocketHandle openSocket(SocketKind kind)
{
    // SOCK_CLOEXEC sets the flag in the same step as the creation. A later fcntl would leave a gap
    // in which a program started by another thread could inherit the descriptor.
    if (kind == SocketKind::Stream)
        return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}

// Must run before bindAny, as the options are consulted when the port is bound. The results are
// ignored because off is already the default for a new socket.
void setExclusiveAddressUse(SocketHandle socket)
{
    int off = 0;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off);
}

int bindAny(SocketHandle socket, std::uint16_t port)
{
    // Port 0 lets the system choose a free port; localAddress then tells which one it took.
    sockaddr_in in = toSockaddr({INADDR_ANY, port});
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0)
        return 0;
    return errno;
}

bool localAddress(SocketHandle socket, SocketAddress& address)
{
    sockaddr_in in{};
    socklen_t length = sizeof in;
    // The family check keeps an address of another kind from being read as IPv4. The caller's
    // `address` is written only on success.
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&in), &length) != 0 || in.sin_family != AF_INET)
        return false;
    address = fromSockaddr(in);
    return true;
}

bool peerAddress(SocketHandle socket, SocketAddress& address)
{
    sockaddr_in in{};
    socklen_t length = sizeof in;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&in), &length) != 0 || in.sin_family != AF_INET)
        return false;
    address = fromSockaddr(in);
    return true;
}

bool listenOn(SocketHandle socket, int backlog)
{
    return ::listen(socket, backlog) == 0;
}

SocketHandle acceptConnection(SocketHandle socket, SocketAddress& peer)
{
    for (;;)
    {
        sockaddr_in in{};
        socklen_t length = sizeof in;
        // The accepted socket does not inherit close-on-exec from the listening one, so it is
        // asked for again. Nor does it inherit O_NONBLOCK on Linux: connections taken from a
        // non-blocking listener start out blocking.
        int fd = ::accept4(socket, reinterpret_cast<sockaddr*>(&in), &length, SOCK_CLOEXEC);
        if (fd >= 0)
        {
            peer = fromSockaddr(in);
            return fd;
        }
        // A connection that was reset while queued is not a failure of the
        // listening socket; neither is a signal.
        if (errno != EINTR && errno != ECONNABORTED)
            return kInvalidSocket;
    }
}

// Waits as long as the system's own connect takes to succeed or give up; startConnect is the way
// to keep a shorter deadline.
bool connectTo(SocketHandle socket, const SocketAddress& address)
{
    sockaddr_in in = toSockaddr(address);
    return ::connect(socket, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0;
}

namespace {

bool setBlocking(SocketHandle socket, bool blocking)
{
    // Reads the flags first and changes a single bit, because F_SETFL replaces the whole set and
    // would otherwise drop the others.
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0)
        return false;
    return ::fcntl(socket, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// Ends a connect: the socket blocking again, errno kept for a failure.
ConnectProgress finishConnect(SocketHandle socket, ConnectProgress progress)
{
    // The fcntl calls in setBlocking may overwrite errno, which still holds the reason the connect
    // failed and which the caller reads through lastSocketError.
    const int error = errno;
    setBlocking(socket, true);
    errno = error;
    return progress;
}

} // namespace

// Pending leaves the socket non-blocking, and only waitConnected turns it back. A caller that
// gives up while it is Pending should close the socket rather than go on using it.
ConnectProgress startConnect(SocketHandle socket, const SocketAddress& address)
{
    if (!setBlocking(socket, false))
        return ConnectProgress::Failed;
    const sockaddr_in in = toSockaddr(address);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0)
        return finishConnect(socket, ConnectProgress::Connected);
    // EINPROGRESS is the normal answer of a non-blocking connect: the handshake goes on in the
    // kernel. Any other error is final.
    if (errno == EINPROGRESS)
        return ConnectProgress::Pending;
    return finishConnect(socket, ConnectProgress::Failed);
}

ConnectProgress waitConnected(SocketHandle socket, int milliseconds)
{
    // A connect that has ended, well or badly, makes the socket writable, so POLLOUT alone only
    // says that there is a result to fetch.
    pollfd entry{socket, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, milliseconds);
    // An interrupted wait counts as Pending too, which returns control to the caller and its
    // deadline early instead of starting the full time again.
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return ConnectProgress::Pending;
    if (ready < 0)
        return finishConnect(socket, ConnectProgress::Failed);
    // SO_ERROR holds the outcome of the connect: 0 for success, else an error number such as
    // ECONNREFUSED. Reading it clears it, so it is fetched once and kept.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return finishConnect(socket, ConnectProgress::Failed);
    if (error != 0)
    {
        // getsockopt itself succeeded and left errno alone, so the connect's error is put there
        // for finishConnect to preserve.
        errno = error;
        return finishConnect(socket, ConnectProgress::Failed);
    }
    return finishConnect(socket, ConnectProgress::Connected);
}

bool setReceiveTimeout(SocketHandle socket, unsigned milliseconds)
{
    return setTimeout(socket, SO_RCVTIMEO, milliseconds);
}

bool setSendTimeout(SocketHandle socket, unsigned milliseconds)
{
    return setTimeout(socket, SO_SNDTIMEO, milliseconds);
}

// Without this option Linux refuses a datagram to a broadcast address with EACCES.
bool setBroadcast(SocketHandle socket, bool enable)
{
    int value = enable ? 1 : 0;
    return ::setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) == 0;
}

bool setNoDelay(SocketHandle socket, bool enable)
{
    // The option is read as an int, so a bool must not be passed by its address.
    int value = enable ? 1 : 0;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
}

// On a stream fewer bytes than `size` may be taken, for instance when a send time-out strikes
// midway; the caller has to send the rest. A time-out before any byte moved gives -1 with EAGAIN.
long sendBytes(SocketHandle socket, const void* data, std::size_t size)
{
    for (;;)
    {
        ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

long sendBytesNow(SocketHandle socket, const void* data, std::size_t size)
{
    for (;;)
    {
        // MSG_DONTWAIT makes this one call non-blocking and leaves the socket's mode alone, so
        // blocking and immediate calls can be mixed on it.
        ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0; // nothing fits now
        return static_cast<long>(n);
    }
}

long sendBytesTo(SocketHandle socket, const void* data, std::size_t size, const SocketAddress& to)
{
    sockaddr_in in = toSockaddr(to);
    for (;;)
    {
        ssize_t n = ::sendto(socket, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&in), sizeof in);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

// With a receive time-out set, its passing shows as -1 with EAGAIN. The buffer may be filled only
// in part: a stream has no message borders.
long receiveBytes(SocketHandle socket, void* buffer, std::size_t size)
{
    for (;;)
    {
        ssize_t n = ::recv(socket, buffer, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

long receiveBytesNow(SocketHandle socket, void* buffer, std::size_t size)
{
    for (;;)
    {
        ssize_t n = ::recv(socket, buffer, size, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        // An empty queue needs a result of its own, because 0 already means that the peer has
        // closed.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return kNothingWaiting;
        return static_cast<long>(n);
    }
}

long peekBytesNow(SocketHandle socket, void* buffer, std::size_t size)
{
    for (;;)
    {
        // MSG_PEEK copies the bytes without removing them, so a second peek begins at the same
        // byte again.
        ssize_t n = ::recv(socket, buffer, size, MSG_DONTWAIT | MSG_PEEK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return kNothingWaiting;
        return static_cast<long>(n);
    }
}

long receiveDatagram(SocketHandle socket, void* buffer, std::size_t size, SocketAddress& from)
{
    for (;;)
    {
        sockaddr_in in{};
        socklen_t length = sizeof in;
        // recvmsg serves here because it reports MSG_TRUNC in msg_flags; recvfrom would cut a long
        // datagram without a word. The structure is built afresh on each round, as the call writes
        // into it.
        msghdr message{};
        iovec part{buffer, size};
        message.msg_name = &in;
        message.msg_namelen = length;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        ssize_t n = ::recvmsg(socket, &message, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // Set before the length check, so the sender is known even when the datagram turns out too
        // long. That datagram is already off the queue and cannot be received again.
        from = fromSockaddr(in);
        if (message.msg_flags & MSG_TRUNC)
        {
            errno = EMSGSIZE; // the datagram did not fit
            return -1;
        }
        return static_cast<long>(n);
    }
}

int waitReadable(SocketHandle socket, int milliseconds)
{
    pollfd entry{socket, POLLIN, 0};
    for (;;)
    {
        const int result = ::poll(&entry, 1, milliseconds);
        if (result < 0 && errno == EINTR)
            continue; // the caller recomputes its time left on the next call
        // Errors and hang-ups count as readable too, since poll reports them unasked; the next
        // receive then returns the error or the close.
        return result < 0 ? -1 : (result > 0 ? 1 : 0);
    }
}

int waitAnyReadable(std::vector<WaitEntry>& entries, int milliseconds)
{
    std::vector<pollfd> polled;
    polled.reserve(entries.size());
    for (const WaitEntry& entry : entries)
        polled.push_back({entry.socket, POLLIN, 0});
    int result = 0;
    do
        result = ::poll(polled.data(), polled.size(), milliseconds);
    while (result < 0 && errno == EINTR); // the caller recomputes its time left on the next call
    // Written for every entry, so marks from an earlier wait do not survive a time-out or a
    // failure.
    for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i].ready = result > 0 && polled[i].revents != 0;
    return result;
}

bool setNonBlocking(SocketHandle socket)
{
    const int flags = ::fcntl(socket, F_GETFL);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool peerHasClosed(SocketHandle socket)
{
    // POLLIN is not asked for, so bytes waiting to be read do not count.
    pollfd entry{socket, POLLRDHUP, 0};
    int result = 0;
    do
        result = ::poll(&entry, 1, 0);
    while (result < 0 && errno == EINTR);
    // A failed poll answers false. A descriptor that is not open counts as closed through
    // POLLNVAL.
    return result > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool peerHasGone(SocketHandle socket)
{
    // A wait of 0 ms only looks at the present state and returns at once.
    return waitPeerGone(socket, 0);
}

bool waitPeerGone(SocketHandle socket, int milliseconds)
{
    // Nothing is asked for: poll reports only what it always does, an error
    // (a reset among them) or a hang-up (a reset, or a socket shut down both
    // ways), never bytes to read nor the peer's end of its sending side.
    pollfd entry{socket, 0, 0};
    int result = 0;
    do
        result = ::poll(&entry, 1, milliseconds);
    while (result < 0 && errno == EINTR);
    return result > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The descriptor stays taken until closeSocket, so a thread woken by this cannot end up on a new
// socket that was given the same number.
void shutdownSocket(SocketHandle socket)
{
    ::shutdown(socket, SHUT_RDWR);
}

// Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
// one that another thread has just opened.
void closeSocket(SocketHandle socket)
{
    ::close(socket);
}

std::vector<SocketAddress> resolveIPv4(const std::string& host, std::uint16_t port, int& error)
{
    error = 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One entry per address: without a socket type glibc lists each address
    // once per type (stream, datagram, raw).
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    // The result is a getaddrinfo code with its own numbering (texts from gai_strerror, not
    // socketErrorText). Because the port goes in as service text, the returned addresses already
    // carry it.
    int result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    std::vector<SocketAddress> addresses;
    if (result != 0)
    {
        error = result;
        return addresses;
    }
    for (addrinfo* a = list; a != nullptr; a = a->ai_next)
    {
        // The addresses are copied out here, before freeaddrinfo releases the list they live in.
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in))
            addresses.push_back(fromSockaddr(*reinterpret_cast<const sockaddr_in*>(a->ai_addr)));
    }
    ::freeaddrinfo(list);
    return addresses;
}

std::string hostName()
{
    char buffer[256] = {};
    // One byte is held back because gethostname need not terminate a name it had to cut; the
    // cleared last byte then ends the text.
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return {};
    return buffer;
}

} // namespace platform
