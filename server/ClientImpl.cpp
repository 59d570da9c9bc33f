#include "server/ClientImpl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tinyxml2.h>

#include "common/Framing.h"
#include "common/Logging.h"
#include "common/Settings.h"
#include "platform/ThreadName.h"
#include "server/ClientProtocol.h"

namespace {

// The keep-alive time-out, in seconds, is applied only within this range.
constexpr std::uint32_t cMaxKeepaliveTimeout = 2147483;

// A message as the XML dump shows it: re-printed by tinyxml2, or as it came
// when it does not parse.
std::string PrintedXml(const std::string& text)
{
    tinyxml2::XMLDocument document;
    if (document.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS || document.RootElement() == nullptr)
        return text;
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    return printer.CStr();
}

// A connection comes from this machine when its peer is the loopback address
// 127.0.0.1 or the connection's own local address. Other addresses of
// 127.0.0.0/8 count as other machines: that is how a second machine is
// played on one host (a client bound to 127.0.0.2 connecting to 127.0.0.1).
bool IsLocalConnection(const TcpSocket& socket)
{
    constexpr std::uint32_t cLoopbackAddress = 0x7F000001;
    const SocketAddress& peer = socket.Peer();
    if (peer.address == cLoopbackAddress)
        return true;
    SocketAddress local;
    return platform::localAddress(socket.Handle(), local) && local.address == peer.address;
}

} // namespace

ClientImpl::ClientImpl(ClientId id, std::unique_ptr<TcpSocket> socket)
    : m_socket(std::move(socket))
    , m_id(id)
    , m_isLocal(IsLocalConnection(*m_socket))
    , m_address(m_socket->PeerAddressText() + ":" + std::to_string(m_socket->PeerPort()))
{
    if (std::getenv("DISABLE_KEEPALIVE") != nullptr)
        return;
    if (KeepaliveTimeout > 0 && KeepaliveTimeout < cMaxKeepaliveTimeout) {
        const unsigned milliseconds = KeepaliveTimeout * 1000;
        if (!m_socket->SetReceiveTimeout(milliseconds))
            ThrowError(BeginError() << "Failed to set socket receive timeout: " << SocketErrorText());
        if (!m_socket->SetSendTimeout(milliseconds))
            ThrowError(BeginError() << "Failed to set socket send timeout: " << SocketErrorText());
    }
}

ClientImpl::~ClientImpl()
{
    Trace(TraceConnections, "Shutting down client ", m_address, "...");
    if (m_connected.exchange(false))
        m_socket->Close();
    if (m_receiveThread.joinable())
        m_receiveThread.join();
    Trace(TraceConnections, "Client ", m_address, " shut down.");
}

void ClientImpl::StartReceiving()
{
    m_receiveThread = std::thread([this] {
        platform::setCurrentThreadName("sv-client");
        ReceiveLoop();
    });
}

bool ClientImpl::SendData(const char* data, std::size_t length)
{
    if (m_socket->SendAll(data, length))
        return true;
    const int error = errno;
    Trace(TraceLifecycle, "Send failed to client ", m_address, " - ", std::strerror(error));
    return false;
}

bool ClientImpl::Send(const std::string& message)
{
    const bool sent = SendData(message.data(), message.size());
    if (TraceEnabled(TraceXmlMessages) && message.size() > NetworkHeaderSize)
        Trace(TraceXmlMessages, "++++++++ Server to Client ++++++++\n",
              PrintedXml(message.substr(NetworkHeaderSize)), "\n\n");
    return sent;
}

bool ClientImpl::SendRaw(const char* data, std::size_t length)
{
    return SendData(data, length);
}

void ClientImpl::Disconnect()
{
    if (m_connected.exchange(false))
        m_socket->Close();
}

std::string ClientImpl::TakeReceivedData()
{
    std::string text;
    text.swap(m_receivedText);
    if (TraceEnabled(TraceXmlMessages))
        Trace(TraceXmlMessages, "-------- Client to Server --------\n", PrintedXml(text), "\n\n");
    return text;
}

std::string ClientImpl::ClientKey() const
{
    std::lock_guard lock(m_detailsMutex);
    return m_clientKey;
}

std::string ClientImpl::Hostname() const
{
    std::lock_guard lock(m_detailsMutex);
    return m_hostname;
}

void ClientImpl::ReceiveLoop()
{
    if (m_connected)
        Trace(TraceConnections, "Connected to client ", m_address);

    while (m_connected && m_socket->IsOpen()) {
        std::string payload;
        const FrameResult result = ReceiveNetworkMessage(*m_socket, payload);
        if (result == FrameResult::Closed)
            break;
        if (result == FrameResult::Malformed) {
            LogWarning(BadlyFormattedDataText);
            break;
        }
        try {
            HandleMessage(payload);
        } catch (const std::exception& e) {
            // The command handlers catch their own failures; whatever still
            // escapes ends this client alone, never the server.
            LogError("Client command failed: ", e.what());
            break;
        }
    }

    if (m_connected.exchange(false)) {
        m_socket->Close();
        Trace(TraceConnections, "Disconnected from client ", m_address);
    }
}

void ClientImpl::HandleMessage(const std::string& payload)
{
    switch (RecogniseClientMessage(payload)) {
    case ClientMessageKind::KeepAlive:
        Trace(TraceConnections, "Keep alive received from ", m_address);
        // A failed echo (a peer that has stopped reading makes it time out)
        // may have cut the frame short, so the connection cannot go on; and a
        // thread that went on echoing would hold the socket's send mutex for a
        // further time-out per queued keep-alive, stalling every broadcast.
        if (!m_socket->SendAll(MakeKeepAliveMessage()))
            m_socket->Close();
        return;
    case ClientMessageKind::ClientDetails: {
        Trace(TraceConnections, "Client details received from ", m_address);
        const ClientDetails details = ParseClientDetails(payload);
        {
            std::lock_guard lock(m_detailsMutex);
            if (details.hostname)
                m_hostname = *details.hostname;
            if (details.clientKey)
                m_clientKey = *details.clientKey;
        }
        NotifyObservers(DetailsReceived);
        return;
    }
    default:
        Trace(TraceReceivedData, "Data received from ", m_address, "\n", payload);
        m_receivedText += payload;
        NotifyObservers(DataReceived);
        return;
    }
}
