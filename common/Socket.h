#pragma once

// The socket layer under discovery and the client sessions: IPv4 TCP and UDP
// over the platform's BSD sockets (platform/Socket.h: no SIGPIPE on sends,
// exclusive address use, shutdown wakes blocked threads).
//
// A Socket starts without a handle; Create gives it one, Bind a port; Close
// shuts it down both ways, closes it and returns it to no handle, after which
// it may be created again. Close may come from any thread while another is
// blocked on the socket (accept, receive, send): the shutdown wakes that
// thread, and the descriptor itself is released only when the last call
// using it has returned, so it can never be reused under a running call. A TcpSocket is an accepted connection: born
// connected, closed once.

#include "platform/Socket.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using SocketAddress = platform::SocketAddress;

class TcpSocket;

class Socket
{
public:
    enum Type : int
    {
        Stream = 1,  // TCP
        Datagram = 2 // UDP
    };

    explicit Socket(int type);
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Creates the socket with exclusive address use. Throws (ThrowError)
    // "Socket already created" when it has a handle, "Failed to create a
    // socket: " + error text when creation fails.
    bool Create();
    // Binds to all local addresses (0: the system chooses) and records the
    // bound port. False when the port is taken or forbidden; throws "Failed to
    // bind a socket: " + error text on other errors, "Socket bind failed: " +
    // error text when the bound port cannot be read.
    bool Bind(std::uint16_t port);
    // SO_BROADCAST; throws "Failed to enable broadcasting: " + error text.
    void EnableBroadcast();
    // Listens with the given backlog; false on failure (SocketErrorText says why).
    bool Listen(int backlog);
    // Blocks for the next connection; nullptr when accept fails (errno tells
    // why; EBADF when this socket is closed), also when another thread
    // closed this socket.
    std::unique_ptr<TcpSocket> Accept();
    // Waits until this socket or one of `others` can be read (a connection
    // to accept, data, a close or a shutdown: Close from another thread ends
    // the wait), at most `milliseconds` (-1: no limit); sets their `ready`.
    // True when this socket can (or is closed), nothing when the wait
    // failed (errno says why). `others` must be sockets no other thread closes.
    std::optional<bool> WaitReadable(std::vector<platform::WaitEntry>& others, int milliseconds);
    // Calls on the socket return at once rather than wait (Accept then fails
    // with EAGAIN when no connection waits).
    bool SetNonBlocking();
    // Receives one datagram; the size, or 0/-1 on failure (a datagram longer
    // than `size` fails).
    long ReceiveFrom(void* buffer, std::size_t size, SocketAddress& from);

    // Socket time-outs in milliseconds (0 switches them off).
    bool SetReceiveTimeout(unsigned milliseconds);
    bool SetSendTimeout(unsigned milliseconds);

    // Shuts the socket down in both directions and closes it (wakes a thread
    // blocked on it). Does nothing without a handle.
    void Close();

    bool IsOpen() const { return m_handle.load() != platform::kInvalidSocket; }
    int GetType() const { return m_type; }
    // The port of the last successful bind (host order), 0 before.
    std::uint16_t Port() const { return m_port.load(); }
    platform::SocketHandle Handle() const { return m_handle.load(); }

protected:
    void CloseHandle();

    // A call on the socket's descriptor: BeginUse gives the descriptor (or
    // kInvalidSocket when closed) and keeps it from being released until the
    // matching EndUse.
    platform::SocketHandle BeginUse();
    void EndUse();

    class Use
    {
    public:
        explicit Use(Socket& socket) : m_socket(socket), m_handle(socket.BeginUse()) {}
        ~Use()
        {
            if (m_handle != platform::kInvalidSocket)
                m_socket.EndUse();
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        platform::SocketHandle handle() const { return m_handle; }
        bool valid() const { return m_handle != platform::kInvalidSocket; }

    private:
        Socket& m_socket;
        platform::SocketHandle m_handle;
    };

    std::atomic<platform::SocketHandle> m_handle{platform::kInvalidSocket};
    int m_type;
    std::atomic<std::uint16_t> m_port{0};

private:
    std::mutex m_useMutex; // innermost: guards the handle's change, the use count and the pending closes
    int m_usesInFlight = 0;
    std::vector<platform::SocketHandle> m_pendingClose;
};

// An accepted TCP connection. Sends are serialised by the send mutex, so
// messages from different threads never interleave; only the connection's
// own receive thread reads. Close needs no send mutex: its shutdown wakes a
// send blocked on a peer that reads nothing, which then fails, and a send
// after the close finds no handle.
class TcpSocket : public Socket
{
public:
    TcpSocket(platform::SocketHandle connected, const SocketAddress& peer);
    ~TcpSocket() override;

    // Sends every byte (under the send mutex); false when the socket is closed
    // or a send fails. Never raises SIGPIPE.
    bool SendAll(const void* data, std::size_t size);
    bool SendAll(std::string_view data) { return SendAll(data.data(), data.size()); }
    // Sends what the socket takes now without waiting (under the send
    // mutex): the bytes sent, possibly 0, or -1 when the socket is closed or
    // the send fails (errno says why). Never raises SIGPIPE.
    long SendNow(std::string_view data);
    // What has arrived, without waiting: as platform::receiveBytesNow; with
    // `peek` it stays to be received again.
    long ReceiveNow(void* buffer, std::size_t size, bool peek = false);

    // Reads exactly `count` bytes; returns `count`, or the result (0 or -1) of
    // the read that ended it early; -1 without a handle.
    long ReceiveAll(void* buffer, std::size_t count);
    // The same, ending with kTimedOut when the bytes have not all arrived by
    // `deadline` (however steadily they trickle in).
    static constexpr long kTimedOut = -2;
    long ReceiveAll(void* buffer, std::size_t count, std::chrono::steady_clock::time_point deadline);

    const SocketAddress& Peer() const { return m_peer; }
    std::string PeerAddressText() const { return m_peer.addressText(); }
    std::uint16_t PeerPort() const { return m_peer.port; }
    // True when the peer has ended its side of the connection (or it is closed).
    bool PeerHasClosed();
    // True when the peer can no longer hear: the connection was reset or
    // failed (or it is closed). A peer that only ended its sending side
    // still reads what it is sent.
    bool PeerHasGone();
    // Waits until `deadline` while the peer can hear and the socket is open:
    // true when the deadline came first, false when the peer went (a reset,
    // an error) or the socket was closed (which wakes the wait). A peer that
    // ends its sending side meanwhile stays.
    bool PeerStaysUntil(std::chrono::steady_clock::time_point deadline);
    // True when the peer is on this machine: a loopback address, or the
    // connection's own local address.
    bool IsLocalPeer() const;

private:
    long Receive(void* buffer, std::size_t count, const std::optional<std::chrono::steady_clock::time_point>& deadline);

    SocketAddress m_peer;
    SocketAddress m_local;
    std::mutex m_sendMutex;
};

// A datagram socket (discovery).
class UdpSocket : public Socket
{
public:
    UdpSocket();
    ~UdpSocket() override;

    // Sends the datagram once to every IPv4 address of `host`. A host that
    // gives no address writes the warning "Unable to find any matching
    // addresses for: host:port" and sends nothing. Failed sends are collected
    // and thrown as one std::runtime_error after all addresses were tried.
    void SendTo(const void* data, std::size_t size, const std::string& host, std::uint16_t port);
};

// The system's text for the last socket error of this thread, or for `code`.
std::string SocketErrorText();
std::string SocketErrorCodeText(int code);
