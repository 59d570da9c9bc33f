#include "client/net/ServerConnection.h"

#include "common/Framing.h"
#include "common/Logging.h"
#include "common/ProtocolVocabulary.h"
#include "common/SendQueue.h"
#include "common/Settings.h"
#include "platform/Socket.h"
#include "platform/ThreadName.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

std::mutex g_threadStartHookMutex;
std::function<void(const char*)> g_threadStartHook;

// Only the discovery listener thread builds connections; the atomic keeps
// tests that build them elsewhere honest.
std::atomic<ConnectionId> g_connectionCounter{0};

std::string ThisHostName()
{
    return platform::hostName();
}

} // namespace

ConnectionId NextConnectionId()
{
    ConnectionId id = g_connectionCounter.fetch_add(1) + 1;
    if (id == 0)
    {
        // Wrapped: 0 never names a connection.
        ConnectionId expected = 0;
        g_connectionCounter.compare_exchange_strong(expected, 1);
        id = 1;
    }
    return id;
}

void SetConnectionIdCounter(ConnectionId value)
{
    g_connectionCounter = value;
}

void SetThreadStartHook(std::function<void(const char* name)> hook)
{
    std::lock_guard lock(g_threadStartHookMutex);
    g_threadStartHook = std::move(hook);
}

void ServerConnection::startingThread(const char* name)
{
    std::lock_guard lock(g_threadStartHookMutex);
    if (g_threadStartHook)
        g_threadStartHook(name);
}

void WriteNetworkHeader(char* buffer, std::size_t length)
{
    if (length > kMaxNetworkPayload)
        ThrowError(BeginError() << "Invalid network data length: " << length);
    char header[kNetworkHeaderSize + 1];
    std::snprintf(header, sizeof header, "Length=%06zx ", length);
    std::memcpy(buffer, header, kNetworkHeaderSize);
}

bool ReadNetworkHeader(const char* buffer, std::size_t& length)
{
    const auto parsed = ParseNetworkHeader(buffer, kNetworkHeaderSize);
    if (!parsed)
        return false;
    length = *parsed;
    return true;
}

ServerConnection::ServerConnection(std::string hostName, std::uint32_t address, int port,
                                   ServerConnectionListener* listener)
    : m_id(NextConnectionId())
    , m_hostName(std::move(hostName))
    , m_port(port)
    , m_addresses{address}
{
    if (listener)
        m_listeners.insert(listener);
}

ServerConnection::~ServerConnection()
{
    if (m_receiveThread || m_sendQueue)
    {
        // The threads end once the connection is disconnected; a destructor
        // reached without that (the map released a live connection) ends them.
        disconnect();
        if (m_receiveThread && m_receiveThread->joinable())
            m_receiveThread->join();
    }
    std::unique_ptr<SendQueue> queue;
    {
        std::lock_guard lock(m_socketMutex);
        queue.swap(m_sendQueue);
    }
    queue.reset(); // closes it and joins its sender
    std::lock_guard lock(m_socketMutex);
    if (m_socket)
        m_socket->Close();
}

std::string ServerConnection::endpoint() const
{
    return m_hostName + ":" + std::to_string(m_port);
}

void ServerConnection::connect()
{
    open();
    startReceiving();
}

namespace {

// Waits for a started connect until it ends, the deadline passes (ETIMEDOUT)
// or `cancelled` says so (ECANCELED), looking every 50 ms.
platform::ConnectProgress finishConnect(platform::SocketHandle handle, platform::ConnectProgress progress,
                                        const std::function<bool()>& cancelled)
{
    using namespace std::chrono;
    constexpr milliseconds kSlice(50);
    const auto deadline = steady_clock::now() + milliseconds(kConnectionTimeoutMs);
    while (progress == platform::ConnectProgress::Pending)
    {
        if (cancelled && cancelled())
        {
            errno = ECANCELED;
            return platform::ConnectProgress::Failed;
        }
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0)
        {
            errno = ETIMEDOUT;
            return platform::ConnectProgress::Failed;
        }
        progress = platform::waitConnected(handle, static_cast<int>(std::min(left, kSlice).count()));
    }
    return progress;
}

} // namespace

void ServerConnection::open(const std::function<bool()>& cancelled)
{
    try
    {
        // TcpSocket::Connect: create, connect to the first address. The
        // connect never blocks: a port whose listener does not answer would
        // hold it for the kernel's SYN retries (minutes).
        {
            std::lock_guard lock(m_socketMutex);
            if (m_socket)
                ThrowError("Socket already created");
        }
        const auto handle = platform::openSocket(platform::SocketKind::Stream);
        if (handle == platform::kInvalidSocket)
            ThrowError(BeginError() << "Failed to create a socket: " << SocketErrorText());
        platform::setExclusiveAddressUse(handle);
        const platform::SocketAddress peer{m_addresses.front(), static_cast<std::uint16_t>(m_port)};
        if (finishConnect(handle, platform::startConnect(handle, peer), cancelled) ==
            platform::ConnectProgress::Connected)
        {
            platform::setNoDelay(handle, true);
            std::lock_guard lock(m_socketMutex);
            m_socket = std::make_shared<TcpSocket>(handle, peer);
            m_connected = true;
        }
        else
        {
            const int error = platform::lastSocketError();
            TRACE(TraceConnections, "Failed to connect to " << m_hostName << ": " << SocketErrorCodeText(error));
            platform::closeSocket(handle);
            errno = error;
        }

        std::shared_ptr<TcpSocket> socket;
        {
            std::lock_guard lock(m_socketMutex);
            socket = m_socket;
        }
        if (socket)
        {
            if (!socket->SetReceiveTimeout(kConnectionTimeoutMs))
                ThrowError(BeginError() << "Failed to set socket receive timeout: " << SocketErrorText());
            if (!socket->SetSendTimeout(kConnectionTimeoutMs))
                ThrowError(BeginError() << "Failed to set socket send timeout: " << SocketErrorText());
        }
    }
    catch (const std::exception&)
    {
        m_openFailed = true;
        abandon();
    }
}

void ServerConnection::abandon()
{
    LogError("Exception raised whilst connecting to server: ", m_hostName, ":", m_port);
    // A connection without a receive thread would never notice the server
    // going: drop it now (no event was reported yet), so the next
    // announcement purges it and connects anew. Its sender, if it runs,
    // ends with the queue.
    m_connected = false;
    std::lock_guard lock(m_socketMutex);
    if (m_sendQueue)
        m_sendQueue->Close();
    if (m_socket)
        m_socket->Close();
}

void ServerConnection::startReceiving()
{
    if (m_openFailed || m_receiveThread)
        return;
    try
    {
        if (auto socket = currentSocket(); socket && m_connected)
        {
            {
                std::lock_guard lock(m_socketMutex);
                m_sendQueue =
                    std::make_unique<SendQueue>(*socket, kSendQueueLimit, [this](int error) { sendFailed(error); });
            }
            startingThread("kvx-send");
            m_sendQueue->Start("kvx-send");
        }
        startingThread("kvx-receive");
        m_receiveThread = std::make_unique<std::thread>([this] { receiveLoop(); });
    }
    catch (const std::exception&)
    {
        abandon();
    }
}

void ServerConnection::announceClient()
{
    tinyxml2::XMLPrinter printer;
    printer.OpenElement(protocol::kClientDetailsElement.data());
    printer.PushAttribute(protocol::kHostnameAttribute.data(), ThisHostName().c_str());
    printer.PushAttribute(protocol::kClientKeyAttribute.data(), ReadMachineGuid().c_str());
    printer.CloseElement();
    // Traced like the model's own messages, so a protocol trace shows every message.
    Trace(TraceXmlMessages, "\n\n-------- Client to Server --------\n", printer.CStr(), "\n\n");
    send(printer.CStr());
}

std::shared_ptr<TcpSocket> ServerConnection::currentSocket()
{
    std::lock_guard lock(m_socketMutex);
    return m_socket;
}

SendQueue* ServerConnection::currentQueue()
{
    std::lock_guard lock(m_socketMutex);
    return m_sendQueue.get();
}

void ServerConnection::send(std::string_view text)
{
    const std::string framed = FrameNetworkMessage(text); // throws above 0xFFFFFF
    SendQueue* queue = currentQueue();
    SendQueue::PushResult result{SendQueue::Outcome::Closed, ENOTCONN, 0};
    if (queue != nullptr && m_connected)
        result = queue->Push(framed);
    if (result.outcome == SendQueue::Outcome::Taken)
    {
        TRACE(TraceSentData, "Sent data to " << endpoint());
        if (text.size() < 100)
            TRACE(TraceSentData, "Data: \n" << text);
        else
            TRACE(TraceSentData, "Data: " << text.size() << " bytes");
        return;
    }
    if (result.outcome == SendQueue::Outcome::Full)
        LogError("Server ", endpoint(), " is not reading: ", result.waiting,
                 " bytes wait to be sent to it, disconnecting");
    else
        TRACE(TraceSentData, "Error on send, closing connection to "
                                 << endpoint() << ". Error: " << SocketErrorCodeText(result.error));
    disconnect();
}

std::size_t ServerConnection::queuedBytes() const
{
    std::lock_guard lock(m_socketMutex);
    return m_sendQueue ? m_sendQueue->QueuedBytes() : 0;
}

void ServerConnection::sendFailed(int error)
{
    // The send time-out: the server took nothing for that long.
    if (SendQueue::IsNoProgress(error))
        LogError("Server ", endpoint(), " read nothing for ", kConnectionTimeoutMs / 1000, " s, disconnecting");
    TRACE(TraceSentData,
          "Error on send, closing connection to " << endpoint() << ". Error: " << SocketErrorCodeText(error));
    disconnect();
}

void ServerConnection::disconnect()
{
    if (!m_connected.exchange(false))
        return;
    TRACE(TraceConnections, "Disconecting from " << endpoint());
    m_receiveBudget->close(); // a receive thread waiting for room goes on to end
    notify(ConnectionDisconnected, std::string());
    std::lock_guard lock(m_socketMutex);
    // What waits to be sent is dropped; the sender ends.
    if (m_sendQueue)
        m_sendQueue->Close();
    if (m_socket)
        m_socket->Close(); // wakes the receive thread; the descriptor goes when it is unused
}

void ServerConnection::addListener(ServerConnectionListener* listener)
{
    if (!listener)
        return;
    std::lock_guard lock(m_listenerMutex);
    m_listeners.insert(listener);
}

void ServerConnection::removeListener(ServerConnectionListener* listener)
{
    if (!listener)
        return;
    std::lock_guard lock(m_listenerMutex);
    m_listeners.erase(listener);
}

std::string ServerConnection::makeAnnouncement() const
{
    return "<server-announcement hostname=\"" + m_hostName + "\" version=\"" + m_version + "\"/>";
}

void ServerConnection::notify(ConnectionEventType type, const std::string& text)
{
    std::lock_guard lock(m_listenerMutex);
    for (auto* listener : m_listeners)
        listener->onConnectionEvent(*this, type, text);
}

void ServerConnection::receiveLoop()
{
    platform::setCurrentThreadName("kvx-receive");
    std::shared_ptr<TcpSocket> socket;
    {
        std::lock_guard lock(m_socketMutex);
        socket = m_socket;
    }
    if (!socket || !m_connected)
    {
        TRACE(TraceConnections, "Failed to connect to: " << endpoint() << " " << SocketErrorText());
        return;
    }
    TRACE(TraceConnections, "Connected to " << endpoint());
    notify(ConnectionConnected, makeAnnouncement());

    std::vector<char> body;
    while (m_connected)
    {
        // What this server sent before waits for the message thread: the
        // next frame stays in the socket (the server's sends wait) until
        // the window has taken enough of it.
        bool waited = false;
        if (!m_receiveBudget->waitForRoom(&waited))
            break;
        if (waited)
            TRACE(TraceReceivedData, "Reading from " << endpoint() << " again: the window took what waited");
        char header[kNetworkHeaderSize];
        if (socket->ReceiveAll(header, sizeof header) <= 0)
        {
            TRACE(TraceReceivedData,
                  "Error receiving header data from " << endpoint() << ". Error: " << SocketErrorText());
            break;
        }
        std::size_t length = 0;
        if (!ReadNetworkHeader(header, length))
            break;
        if (length > kMaxServerFrame)
        {
            // More than a server sends at once: refused before a byte of it
            // is read or allocated.
            LogError("Frame too large from server ", endpoint(), ": ", length, " bytes (at most ", kMaxServerFrame,
                     "), disconnecting");
            break;
        }
        body.assign(length + 1, '\0');
        if (socket->ReceiveAll(body.data(), length) <= 0)
        {
            TRACE(TraceReceivedData,
                  "Error receiving body data from " << endpoint() << ". Error: " << SocketErrorText());
            break;
        }
        const std::string text(body.data()); // up to the first zero byte
        if (text != kKeepAliveMessage)
            notify(ConnectionData, text);
        TRACE(TraceReceivedData, "Data received from: " << endpoint());
        if (length <= 1000)
            TRACE(TraceReceivedData, "Data: \n" << std::string_view(body.data(), length));
        else
            TRACE(TraceReceivedData, "Data: " << length << " bytes");
        if (length >= kLargeServerFrame)
            std::vector<char>().swap(body); // the next frame takes only what it needs
    }
    disconnect();
}
