#include "client/net/ServerConnection.h"

#include "common/Framing.h"
#include "common/Logging.h"
#include "common/ProtocolVocabulary.h"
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
    if (m_receiveThread || m_sendThread)
    {
        // The threads end once the connection is disconnected; a destructor
        // reached without that (the map released a live connection) ends them.
        disconnect();
        if (m_receiveThread && m_receiveThread->joinable())
            m_receiveThread->join();
        if (m_sendThread && m_sendThread->joinable())
            m_sendThread->join();
    }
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
        LogError("Exception raised whilst connecting to server: ", m_hostName, ":", m_port);
        // A connection without a receive thread would never notice the
        // server going: drop it now (no event was reported yet), so the next
        // announcement purges it and connects anew.
        m_openFailed = true;
        m_connected = false;
        std::lock_guard lock(m_socketMutex);
        if (m_socket)
            m_socket->Close();
    }
}

void ServerConnection::startReceiving()
{
    if (m_openFailed || m_receiveThread)
        return;
    try
    {
        if (auto socket = currentSocket(); socket && m_connected)
            m_sendThread = std::make_unique<std::thread>([this, socket] { sendLoop(socket); });
        m_receiveThread = std::make_unique<std::thread>([this] { receiveLoop(); });
    }
    catch (const std::exception&)
    {
        LogError("Exception raised whilst connecting to server: ", m_hostName, ":", m_port);
        m_connected = false;
        std::lock_guard lock(m_socketMutex);
        if (m_socket)
            m_socket->Close();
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

void ServerConnection::send(std::string_view text)
{
    std::string framed = FrameNetworkMessage(text); // throws above 0xFFFFFF
    const auto socket = currentSocket();
    int error = 0;
    std::size_t waiting = 0;
    {
        std::lock_guard lock(m_queueMutex);
        if (!socket || !m_sendThread || !m_connected)
        {
            error = ENOTCONN;
        }
        else if (m_queuedBytes == 0)
        {
            // Nothing queued or being written, so the sender is in no write:
            // what the socket takes now goes at once, without waiting; only
            // the rest is queued, and what comes after it queues behind it.
            const long sent = socket->SendNow(framed);
            if (sent < 0)
                error = errno != 0 ? errno : EIO;
            else
                framed.erase(0, static_cast<std::size_t>(sent));
        }
        if (error == 0 && !framed.empty())
        {
            if (m_queuedBytes + framed.size() > kSendQueueLimit)
            {
                waiting = m_queuedBytes + framed.size();
            }
            else
            {
                m_queuedBytes += framed.size();
                m_queue.push_back(std::move(framed));
                m_queueChanged.notify_one();
            }
        }
    }
    if (error == 0 && waiting == 0)
    {
        TRACE(TraceSentData, "Sent data to " << endpoint());
        if (text.size() < 100)
            TRACE(TraceSentData, "Data: \n" << text);
        else
            TRACE(TraceSentData, "Data: " << text.size() << " bytes");
        return;
    }
    if (waiting != 0)
        LogError("Server ", endpoint(), " is not reading: ", waiting, " bytes wait to be sent to it, disconnecting");
    else
        TRACE(TraceSentData,
              "Error on send, closing connection to " << endpoint() << ". Error: " << SocketErrorCodeText(error));
    disconnect();
}

std::size_t ServerConnection::queuedBytes() const
{
    std::lock_guard lock(m_queueMutex);
    return m_queuedBytes;
}

void ServerConnection::sendLoop(const std::shared_ptr<TcpSocket>& socket)
{
    platform::setCurrentThreadName("kvx-send");
    std::deque<std::string> taken;
    std::string batch;
    for (;;)
    {
        {
            std::unique_lock lock(m_queueMutex);
            m_queueChanged.wait(lock, [this] { return !m_queue.empty() || !m_connected; });
            if (!m_connected)
                return;
            taken.swap(m_queue);
        }
        // Everything waiting goes out in one write, in queue order.
        const std::string* data = &taken.front();
        if (taken.size() > 1)
        {
            batch.clear();
            for (const auto& message : taken)
                batch += message;
            data = &batch;
        }
        const std::size_t bytes = data->size();
        errno = 0;
        const bool sent = socket->SendAll(*data);
        const int error = errno;
        taken.clear();
        if (bytes >= kLargeServerFrame)
            std::string().swap(batch);
        if (!sent)
        {
            // The send time-out: the server took nothing for that long.
            if (error == EAGAIN || error == EWOULDBLOCK)
                LogError("Server ", endpoint(), " read nothing for ", kConnectionTimeoutMs / 1000, " s, disconnecting");
            TRACE(TraceSentData,
                  "Error on send, closing connection to " << endpoint() << ". Error: " << SocketErrorCodeText(error));
            disconnect();
            return;
        }
        std::lock_guard lock(m_queueMutex);
        m_queuedBytes -= bytes;
    }
}

void ServerConnection::disconnect()
{
    if (!m_connected.exchange(false))
        return;
    TRACE(TraceConnections, "Disconecting from " << endpoint());
    notify(ConnectionDisconnected, std::string());
    {
        std::lock_guard lock(m_socketMutex);
        if (m_socket)
            m_socket->Close(); // wakes the receive and sender threads; the descriptor goes when it is unused
    }
    // Taken so that the wake-up cannot fall between the sender's test of
    // its wait condition and its wait.
    {
        std::lock_guard lock(m_queueMutex);
        m_queue.clear();
    }
    m_queueChanged.notify_all();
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
