#pragma once

// BSD sockets in the shape the socket classes of the support library need
// (IPv4 only). Differences from Winsock, handled here:
// - every send passes MSG_NOSIGNAL: a send to a peer that has gone fails with
//   EPIPE and never raises SIGPIPE;
// - sockets are created close-on-exec;
// - exclusive address use: Linux already refuses to bind a port another
//   socket holds unless SO_REUSEADDR/SO_REUSEPORT are set, so "exclusive" means
//   both are switched off explicitly;
// - time-outs are given in milliseconds and set as `timeval`;
// - `shutdownSocket` is what wakes a thread blocked in accept, recv or
//   recvfrom on the same socket; close the socket only after that.
// Functions report failure through their result; `lastSocketError` gives the
// errno of the last failure on this thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

// An IPv4 socket address, both parts in host byte order.
struct SocketAddress
{
    std::uint32_t address = 0;
    std::uint16_t port = 0;

    std::string addressText() const; // dotted decimal, e.g. "127.0.0.1"
    bool isLoopback() const;         // 127.0.0.0/8
    bool operator==(const SocketAddress&) const = default;
};

enum class SocketKind
{
    Stream,  // TCP
    Datagram // UDP
};

int lastSocketError();
// The system's text for an error number (at most 255 characters).
std::string socketErrorText(int code);
// True for the errors with which bind refuses a port that is taken or forbidden.
bool isPortUnavailableError(int code);
// True for the errors of a process that has run out of something the call
// needs (file descriptors, its own or the system's, memory, buffers): the
// same call can work once some are free again.
bool isResourceShortageError(int code);
// True for the shortages among those of file descriptors, the process's or
// the system's: closing one of the process's own makes room.
bool isDescriptorShortageError(int code);
// True for the errors accept hands over from the connection it was taking
// (the peer reset it or its network failed meanwhile): that connection is
// gone, the listening socket is fine.
bool isConnectionGoneError(int code);

SocketHandle openSocket(SocketKind kind);
void setExclusiveAddressUse(SocketHandle socket);
// Binds to the wildcard address; 0 on success, else the error number.
int bindAny(SocketHandle socket, std::uint16_t port);
// The local address of a bound or connected socket; false on failure.
bool localAddress(SocketHandle socket, SocketAddress& address);
bool peerAddress(SocketHandle socket, SocketAddress& address);
bool listenOn(SocketHandle socket, int backlog);
// Blocks until a connection arrives; kInvalidSocket on failure (also when the
// listening socket is shut down).
SocketHandle acceptConnection(SocketHandle socket, SocketAddress& peer);
bool connectTo(SocketHandle socket, const SocketAddress& address);
// A connect that never blocks: `startConnect` begins it and `waitConnected`
// waits for it a while at a time, so the caller keeps its own deadline and
// can give up. The socket is non-blocking while the connect is Pending and
// blocking again once it is Connected or Failed (lastSocketError then tells
// why).
enum class ConnectProgress
{
    Connected,
    Pending,
    Failed
};
ConnectProgress startConnect(SocketHandle socket, const SocketAddress& address);
ConnectProgress waitConnected(SocketHandle socket, int milliseconds);

bool setReceiveTimeout(SocketHandle socket, unsigned milliseconds);
bool setSendTimeout(SocketHandle socket, unsigned milliseconds);
bool setBroadcast(SocketHandle socket, bool enable);
// Sends small writes at once instead of holding them for the peer's
// acknowledgement of the previous one.
bool setNoDelay(SocketHandle socket, bool enable);

// Results as send/recv give them: bytes moved, 0 at an orderly close, -1 on error.
long sendBytes(SocketHandle socket, const void* data, std::size_t size);
// Sends what the socket takes without waiting: the bytes moved, 0 when none
// fit now, -1 on error.
long sendBytesNow(SocketHandle socket, const void* data, std::size_t size);
long sendBytesTo(SocketHandle socket, const void* data, std::size_t size, const SocketAddress& to);
long receiveBytes(SocketHandle socket, void* buffer, std::size_t size);
// Receives what is waiting without waiting: the bytes moved, 0 at an orderly
// close, kNothingWaiting when nothing has arrived yet, -1 on error.
constexpr long kNothingWaiting = -2;
long receiveBytesNow(SocketHandle socket, void* buffer, std::size_t size);
// The same, leaving what it returns waiting for the next receive.
long peekBytesNow(SocketHandle socket, void* buffer, std::size_t size);
// Receives one datagram. A datagram longer than `size` fails with EMSGSIZE
// (as Winsock reports it) instead of being cut short silently.
long receiveDatagram(SocketHandle socket, void* buffer, std::size_t size, SocketAddress& from);

// Waits until the socket can be read (data, an orderly close, an error or a
// shutdown): 1 when it can, 0 when `milliseconds` passed first, -1 on failure.
int waitReadable(SocketHandle socket, int milliseconds);
// One socket of several to wait on; `ready` is set by waitAnyReadable.
struct WaitEntry
{
    SocketHandle socket = kInvalidSocket;
    bool ready = false;
};
// Waits until any of the sockets can be read (as waitReadable): how many
// can, 0 when `milliseconds` passed first (-1: no limit), -1 on failure.
int waitAnyReadable(std::vector<WaitEntry>& entries, int milliseconds);
// Makes a socket's calls return at once rather than wait (a listening
// socket's accept then fails with EAGAIN when nobody waits).
bool setNonBlocking(SocketHandle socket);

// True when the peer of a connected socket has closed (or shut down) its
// sending side, even while bytes it sent before wait to be read.
bool peerHasClosed(SocketHandle socket);
// True when the connection can no longer carry anything to the peer: it was
// reset, failed, or is shut down in both directions. A peer that has only
// shut down its sending side has not gone: it still reads.
bool peerHasGone(SocketHandle socket);
// The same, waiting up to `milliseconds` for it (a shutdown of the socket
// ends the wait too); bytes that arrive meanwhile, and the peer's end of
// its sending side, do not end it.
bool waitPeerGone(SocketHandle socket, int milliseconds);

// Shuts down both directions; wakes threads blocked on the socket.
void shutdownSocket(SocketHandle socket);
void closeSocket(SocketHandle socket);

// IPv4 addresses of a host name or address text (getaddrinfo, IPv4 only, the
// port as decimal service text), each address once. Empty on failure; `error` then holds the
// resolver's error code (0 when it just found nothing).
std::vector<SocketAddress> resolveIPv4(const std::string& host, std::uint16_t port, int& error);

// This machine's host name, or empty when it cannot be read.
std::string hostName();

} // namespace platform
