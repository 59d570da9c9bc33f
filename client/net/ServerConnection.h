#pragma once

// One TCP connection to a server that discovery found. The connection owns
// its socket, one receive thread that reads framed messages and reports them
// to its listeners, and one sender thread. It becomes disconnected exactly
// once (read error, time-out, bad header, a frame beyond kMaxServerFrame, a
// failed send, a server that stops reading, or stop) and is never reused: the
// next announcement of that server builds a new connection with a new id.
//
// Any thread may send, and a send never waits for the socket: sends go
// through the connection's send queue (common/SendQueue.h), whose sender
// thread writes what the socket did not take at once (within the 7 s send
// time-out). A server that stops reading is dropped when the sender makes no
// progress for that time, or when more than kSendQueueLimit bytes would wait
// for it; what waits for a connection that ends is dropped.
//
// Locks, outermost first: the map's connection-map mutex (ServerConnectionMap),
// the socket mutex, the send queue's mutex, the socket's send mutex, the
// listener mutex. Listeners
// run under the listener mutex. The socket is shut down on disconnect (which
// wakes the receive and sender threads) but its descriptor is released only
// once no call is using it (common/Socket.h), so a reused descriptor can
// never carry this connection's bytes.

#include "client/net/ReceiveBudget.h"
#include "common/ProtocolVocabulary.h"
#include "common/SendQueue.h"
#include "common/Socket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using ConnectionId = std::uint64_t;

class ServerConnection;

// What a connection reports to its listeners.
enum ConnectionEventType : int
{
    ConnectionConnected = 0,    // text: the synthesised announcement
    ConnectionDisconnected = 1, // text: empty
    ConnectionData = 2          // text: one received message (never a keep-alive)
};

class ServerConnectionListener
{
public:
    virtual ~ServerConnectionListener() = default;
    // Called on the thread that produced the event, with the connection's
    // listener mutex held.
    virtual void onConnectionEvent(ServerConnection& connection, ConnectionEventType type, const std::string& text) = 0;
};

// Socket time-outs of a connection, and the keep-alive text (byte for byte).
constexpr unsigned kConnectionTimeoutMs = 7000;
constexpr std::string_view kKeepAliveMessage = protocol::kKeepAliveText;

// Bytes that may wait to be sent to a server: twice the largest message the
// client sends (a snapshot load of a whole snapshot file), far more than a
// server that reads ever leaves waiting. A single message larger than this
// is still taken when nothing waits.
constexpr std::size_t kSendQueueLimit = 8u * 1024 * 1024;

// The largest frame taken from a server: what a server sends at most at once
// (one arrival with five of the largest interfaces of each class, 844 KB)
// fits twice over; a longer frame ends the connection before any of its
// payload is read.
constexpr std::size_t kMaxServerFrame = 2u * 1024 * 1024;
// After a frame at least this long the memory it took is given back.
constexpr std::size_t kLargeServerFrame = 256u * 1024;
// What one server may have waiting for the message thread (ReceiveBudget)
// before its next frame is read: a server's largest burst (its devices'
// arrival and their values after the client details) passes at once, and a
// server that sends without pause holds at most this and one frame.
constexpr std::size_t kMaxWaitingPerServer = 1u * 1024 * 1024;

// The next connection id: never 0, wraps from the highest value to 1.
ConnectionId NextConnectionId();
// For tests: the counter's value, so that the next id is value + 1 (or 1).
void SetConnectionIdCounter(ConnectionId value);

// For tests: called with a thread's name ("kvx-send", "kvx-receive") just
// before a connection starts it; what it throws, the start throws (a system
// out of threads throws std::system_error). An empty hook does nothing.
void SetThreadStartHook(std::function<void(const char* name)> hook);

// Writes the 14-byte header "Length=" + six lower-case hex digits + blank.
// Throws (ThrowError) "Invalid network data length: " + length above 0xFFFFFF.
void WriteNetworkHeader(char* buffer, std::size_t length);
// The length of a valid 14-byte header; false for any other.
bool ReadNetworkHeader(const char* buffer, std::size_t& length);

class ServerConnection
{
public:
    ServerConnection(std::string hostName, std::uint32_t address, int port, ServerConnectionListener* listener);
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // Connects (time-outs 7000 ms) and starts the receive and sender
    // threads. Never throws.
    void connect();
    // The two halves of connect. open: the TCP connect, never blocking past
    // kConnectionTimeoutMs (a listener whose backlog is full never answers)
    // and given up within 50 ms once `cancelled` says so; then the socket's
    // time-outs. startReceiving: the receive and sender threads; the receive
    // thread ends at once on a connection that did not open (none after open
    // failed outright). A thread that cannot be started drops the connection
    // as a failed open does: an error line, no event, the other thread ended.
    void open(const std::function<bool()>& cancelled = {});
    void startReceiving();
    // Sends "client-details" with this machine's host name and identifier.
    void announceClient();
    // Frames and sends one message without waiting for the socket (what it
    // does not take at once is queued); a failure, or a queue that would pass
    // kSendQueueLimit, disconnects. Any thread. Throws only when the text is
    // longer than 0xFFFFFF bytes.
    void send(std::string_view text);
    // Ends the connection once: listeners hear "disconnected", the socket is
    // shut down and closed. Any thread, the receive thread included.
    void disconnect();

    void addListener(ServerConnectionListener* listener);
    void removeListener(ServerConnectionListener* listener);

    // <server-announcement hostname="..." version=""/> as plain text.
    std::string makeAnnouncement() const;

    ConnectionId id() const { return m_id; }
    const std::string& hostName() const { return m_hostName; }
    int port() const { return m_port; }
    bool isConnected() const { return m_connected.load(); }
    // True once connect() started the receive thread.
    bool hasReceiveThread() const { return m_receiveThread != nullptr; }
    // Bytes queued for the sender thread and not yet written.
    std::size_t queuedBytes() const;
    // What of this server waits for the message thread: whoever takes its
    // events charges them here, and its next frame is read only while there
    // is room.
    const std::shared_ptr<ReceiveBudget>& receiveBudget() const { return m_receiveBudget; }

private:
    void receiveLoop();
    // The sender's write failed: the connection ends.
    void sendFailed(int error);
    // Drops a connection that reported no event (its open or its threads'
    // start failed), with an error line.
    void abandon();
    static void startingThread(const char* name);
    std::shared_ptr<TcpSocket> currentSocket();
    SendQueue* currentQueue();
    void notify(ConnectionEventType type, const std::string& text);
    std::string endpoint() const;

    const ConnectionId m_id;
    const std::string m_hostName;
    const int m_port;
    const std::string m_version; // always empty: only feeds the announcement
    std::vector<std::uint32_t> m_addresses;

    std::mutex m_listenerMutex;
    std::set<ServerConnectionListener*> m_listeners;

    std::atomic<bool> m_connected{false};
    const std::shared_ptr<ReceiveBudget> m_receiveBudget = std::make_shared<ReceiveBudget>(kMaxWaitingPerServer);
    // Guards m_socket's and m_sendQueue's creation and release (the handle
    // itself is use-counted by common/Socket.h).
    mutable std::mutex m_socketMutex;
    std::shared_ptr<TcpSocket> m_socket;
    std::unique_ptr<std::thread> m_receiveThread;
    bool m_openFailed = false; // open raised an error: no receive thread
    // Made with the threads, released by the destructor alone (joining the
    // sender), before the socket.
    std::unique_ptr<SendQueue> m_sendQueue;
};
