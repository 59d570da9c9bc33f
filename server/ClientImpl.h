#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/SendQueue.h"
#include "common/Socket.h"
#include "server/Client.h"
#include "server/ClientProtocol.h"

// One accepted connection with two threads of its own.
//
// The receive thread reads the client's frames, echoes keep-alives, stores
// client details and hands every other message to the observers (the client
// manager), one at a time. A frame must complete within the frame time (the
// keep-alive time-out, or kDefaultFrameTime where there is none), and client
// details must have come within that time of the connection, or the
// connection is closed: a peer that trickles bytes or never says who it is
// cannot hold a slot.
//
// Sends never wait for the socket: they go through the client's send queue
// (common/SendQueue.h), whose sender thread writes what the socket did not
// take at once, and the message dump trace: a message to be dumped is always
// queued, so the thread that sends (the device thread above all) never
// prints. A client whose queue would pass kSendQueueLimit bytes (it has
// stopped reading) is disconnected. However the connection ends (the peer
// closes or resets it, a failed or refused send, a disconnect), what is
// queued for the client is dropped and freed at once.
//
// Client details that repeat the connection's identity are answered with
// the client's id alone, without a handshake; a connection that changes its
// identity more than kMaxIdentityChanges times is closed. Every handshake,
// and every identity a client presents for approval, costs the device
// manager and the approval list work that one connection cannot repeat at
// will.
//
// A client that is not approved may only say who it is, keep alive,
// subscribe and answer approvals, all of which fit in kUnapprovedFrameLimit
// bytes: a frame that announces more is taken only when the approval check
// (asked then, so a client approved meanwhile gets its due) says the client
// is approved; otherwise the connection is closed before a byte of the
// payload is read. After a large message, and when the connection ends, the
// memory freed is given back to the system.
//
// Locks: the send queue's mutex and the details mutex are taken under the
// client-list mutex (the send queue's own order holds below it).
class ClientImpl final : public Client
{
public:
    // Bytes a client may have waiting to be sent before it is let go: many
    // times the largest burst (a handshake with every device's description),
    // far more than a client that reads ever has waiting. A single message
    // larger than this is still taken when nothing waits.
    static constexpr std::size_t kSendQueueLimit = 4u * 1024 * 1024;
    // The frame time where the keep-alive time-out does not set one.
    static constexpr std::chrono::seconds kDefaultFrameTime{5};
    // Client details longer than these are refused as malformed.
    static constexpr std::size_t kMaxClientDetailsSize = 2048;
    static constexpr std::size_t kMaxHostnameLength = 255;
    static constexpr std::size_t kMaxClientKeyLength = 128;
    // The largest payload a client that is not approved may send.
    static constexpr std::size_t kUnapprovedFrameLimit = 4096;
    // Memory is given back to the system after a message at least this large.
    static constexpr std::size_t kLargeFrame = 1024 * 1024;
    // Times a connection may change its client details after the first;
    // one more closes it.
    static constexpr int kMaxIdentityChanges = 4;

    // Whether the client may change device values, and so send frames of
    // any length the format allows; asked on the receive thread.
    using ApprovalCheck = std::function<bool(const ClientImpl&)>;

    // Takes the accepted socket over and, unless DISABLE_KEEPALIVE is set,
    // gives it the keep-alive time-out for receiving and sending. Throws when
    // the time-outs cannot be set. The receive thread starts with
    // StartReceiving, once the observers are attached.
    ClientImpl(ClientId id, std::unique_ptr<TcpSocket> socket);
    ~ClientImpl() override; // closes the connection and joins the threads

    // Sets the approval check; before StartReceiving. Without one, every
    // client is held to kUnapprovedFrameLimit.
    void SetApprovalCheck(ApprovalCheck check) { m_approvalCheck = std::move(check); }
    // Starts the sender and receive threads. Throws std::system_error when
    // either cannot be started.
    void StartReceiving();

    bool Send(const std::string& message) override;
    bool SendRaw(const char* data, std::size_t length) override;
    bool IsConnected() const override { return m_connected.load(); }
    void Disconnect() override;
    std::string TakeReceivedData() override;
    std::string ClientKey() const override;
    std::string Hostname() const override;
    ClientId Id() const override { return m_id; }
    bool IsLocal() const override { return m_isLocal; }
    std::uint32_t PeerAddress() const override { return m_socket->Peer().address; }
    // "address:port", as its log lines name it.
    const std::string& AddressText() const { return m_address; }
    // By when the client details must have come (the connection was
    // accepted a while before it took its place); before StartReceiving.
    // Without it, the frame time from the start of the receive thread.
    void SetDetailsDeadline(std::chrono::steady_clock::time_point deadline) { m_detailsDeadline = deadline; }
    // The time a frame, and the client details from the connection's start,
    // may take: the keep-alive time-out where it applies, else
    // kDefaultFrameTime.
    static std::chrono::milliseconds FrameTime();
    // Client details parsed from `payload`, or none when they pass the
    // limits above (then malformed, whatever they hold).
    static std::optional<ClientDetails> DetailsWithinLimits(const std::string& payload);
    // The peer can no longer hear (a reset, an error): the receive thread is
    // about to find out. One that only ended its sending side still reads.
    bool PeerHasLeft() const { return m_socket->PeerHasGone(); }
    // The peer has ended its sending side (or gone): once what it sent is
    // handled and what waits for it is sent, the connection closes.
    bool PeerHasEnded() const { return m_socket->PeerHasClosed(); }
    // Connected, and its peer can still be told something: the connection
    // was not reset (TcpSocket::PeerHasGone).
    bool Hears() const { return m_connected && !m_socket->PeerHasGone(); }
    // Waits until `deadline` while the connection is open and the peer
    // can hear (reading nothing meanwhile): false when either ended first.
    bool PeerStaysUntil(std::chrono::steady_clock::time_point deadline)
    {
        return m_connected && m_socket->PeerStaysUntil(deadline) && m_connected;
    }
    // Its first client details were given their address's turn for a
    // handshake before it took its place (before StartReceiving); taken
    // once, on the receive thread, by the handshake of those details.
    void GrantHandshake() { m_handshakeGranted = true; }
    bool TakeGrantedHandshake() { return std::exchange(m_handshakeGranted, false); }
    // The bytes queued and not yet written.
    std::size_t QueuedBytes() const;
    // Its peer left what it was sent unread: it reset the connection, a
    // write to it failed, or it ended its stream and read nothing more for
    // the time a frame may take. A client closed by the server is not.
    bool LeftUnfinished() const { return m_leftUnfinished.load(); }

private:
    void ReceiveLoop();
    // False when the connection must end. A command's payload is taken over.
    bool HandleMessage(std::string& payload);
    // Hands the bytes to the send queue (`dump`: for the sender to write to
    // the message dump trace first); false, the connection closed, when it
    // was closed or failed, or the queue would pass its limit.
    bool Enqueue(std::string_view bytes, bool dump);
    // Clears the connected flag and closes the send queue (dropping what
    // waits) and the socket; true for the call that cleared it.
    bool Close();
    void SendFailed(int error);

    std::unique_ptr<TcpSocket> m_socket;
    std::atomic<bool> m_connected{true};
    std::atomic<bool> m_leftUnfinished{false};
    std::atomic<bool> m_hasDetails{false};
    const ClientId m_id;
    const bool m_isLocal;
    const std::string m_address; // peer "address:port", for the log lines
    std::chrono::milliseconds m_frameTime{kDefaultFrameTime};
    std::optional<std::chrono::steady_clock::time_point> m_detailsDeadline;
    ApprovalCheck m_approvalCheck;
    std::thread m_receiveThread;
    SendQueue m_sendQueue;             // after the socket: joins its sender before the socket goes
    mutable std::mutex m_detailsMutex; // innermost lock
    std::string m_hostname;
    std::string m_clientKey;
    std::string m_receivedText; // receive thread only
    int m_identityChanges = 0;  // receive thread only
    bool m_handshakeGranted = false;
};
