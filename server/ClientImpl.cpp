#include "server/ClientImpl.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tinyxml2.h>

#include "common/Framing.h"
#include "common/Logging.h"
#include "common/Settings.h"
#include "platform/Memory.h"
#include "platform/ThreadName.h"
#include "server/ClientProtocol.h"

namespace {

// The keep-alive time-out, in seconds, is applied only within this range.
constexpr std::uint32_t kMaxKeepaliveTimeout = 2147483;

// Escapes the control characters of every attribute value and text below
// `node`, so that a re-printed message keeps the printer's own line breaks
// and no others.
void EscapeTexts(tinyxml2::XMLNode* node)
{
    for (tinyxml2::XMLNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
    {
        if (tinyxml2::XMLElement* element = child->ToElement())
        {
            for (const tinyxml2::XMLAttribute* attribute = element->FirstAttribute(); attribute != nullptr;
                 attribute = attribute->Next())
                element->SetAttribute(attribute->Name(), EscapeControlCharacters(attribute->Value()).c_str());
        }
        else if (child->ToText() != nullptr || child->ToComment() != nullptr)
        {
            child->SetValue(EscapeControlCharacters(child->Value()).c_str());
        }
        EscapeTexts(child);
    }
}

// A message as the XML dump shows it: re-printed by tinyxml2, or as it came
// when it does not parse; either way a peer's line breaks are escaped, so
// the dump holds no line the peer wrote.
std::string PrintedXml(const std::string& text)
{
    tinyxml2::XMLDocument document;
    if (document.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS || document.RootElement() == nullptr)
        return EscapeControlCharacters(text);
    EscapeTexts(&document);
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    return printer.CStr();
}

// A received message as the XML dump shows it. A trace line holds at most
// kMaxTraceLineText bytes, so a longer message is shown as it came, escaped
// and cut there: re-printing or escaping it whole would cost many times its
// size for bytes the line drops.
std::string PrintedReceivedXml(const std::string& text)
{
    if (text.size() <= logdetail::kMaxTraceLineText)
        return PrintedXml(text);
    return EscapeControlCharacters(std::string_view(text).substr(0, logdetail::kMaxTraceLineText));
}

// Whether the keep-alive time-out applies to the connections.
bool KeepAliveApplies()
{
    return std::getenv("DISABLE_KEEPALIVE") == nullptr && KeepaliveTimeout > 0 &&
           KeepaliveTimeout < kMaxKeepaliveTimeout;
}

} // namespace

std::chrono::milliseconds ClientImpl::FrameTime()
{
    if (KeepAliveApplies())
        return std::chrono::seconds(KeepaliveTimeout);
    return kDefaultFrameTime;
}

std::optional<ClientDetails> ClientImpl::DetailsWithinLimits(const std::string& payload)
{
    if (payload.size() > kMaxClientDetailsSize)
        return std::nullopt;
    ClientDetails details = ParseClientDetails(payload);
    if ((details.hostname && details.hostname->size() > kMaxHostnameLength) ||
        (details.clientKey && details.clientKey->size() > kMaxClientKeyLength))
        return std::nullopt;
    return details;
}

ClientImpl::ClientImpl(ClientId id, std::unique_ptr<TcpSocket> socket)
    : m_socket(std::move(socket))
    , m_id(id)
    , m_isLocal(m_socket->IsLocalPeer())
    , m_address(m_socket->PeerAddressText() + ":" + std::to_string(m_socket->PeerPort()))
    , m_sendQueue(
          *m_socket, kSendQueueLimit,
          [this](int error) {
              SendFailed(error);
              Close();
          },
          [](const std::string& message) {
              // What the server sends is its own text, bounded by its device
              // models: it is traced whole.
              TraceWhole(TraceXmlMessages, "++++++++ Server to Client ++++++++\n",
                         PrintedXml(message.substr(kNetworkHeaderSize)), "\n\n");
          })
{
    if (KeepAliveApplies())
    {
        m_frameTime = FrameTime();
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
    Close();
    if (m_receiveThread.joinable())
        m_receiveThread.join();
    // The sender is joined as the send queue goes, before the socket.
    Trace(TraceConnections, "Client ", m_address, " shut down.");
}

void ClientImpl::StartReceiving()
{
    m_sendQueue.Start("sv-client-send");
    m_receiveThread = std::thread([this] {
        platform::setCurrentThreadName("sv-client");
        ReceiveLoop();
    });
}

bool ClientImpl::Close()
{
    if (!m_connected.exchange(false))
        return false;
    // What is queued for the client is dropped and freed now, however the
    // connection ended; the socket's shutdown wakes the receive thread and a
    // sender blocked on a peer that reads nothing.
    m_sendQueue.Close();
    return true;
}

void ClientImpl::SendFailed(int error)
{
    m_leftUnfinished = true;
    Trace(TraceLifecycle, "Send failed to client ", m_address, " - ", std::strerror(error));
}

bool ClientImpl::Enqueue(std::string_view bytes, bool dump)
{
    const SendQueue::PushResult result = m_sendQueue.Push(bytes, dump);
    if (result.outcome == SendQueue::Outcome::Taken)
        return true;
    if (result.outcome == SendQueue::Outcome::Full)
        LogWarning("Client ", m_address, " is not reading: ", result.waiting,
                   " bytes wait to be sent to it, disconnecting");
    else
        SendFailed(result.error);
    Close();
    return false;
}

std::size_t ClientImpl::QueuedBytes() const
{
    return m_sendQueue.QueuedBytes();
}

bool ClientImpl::Send(const std::string& message)
{
    return Enqueue(message, TraceEnabled(TraceXmlMessages) && message.size() > kNetworkHeaderSize);
}

bool ClientImpl::SendRaw(const char* data, std::size_t length)
{
    return Enqueue(std::string_view(data, length), false);
}

void ClientImpl::Disconnect()
{
    Close();
}

std::string ClientImpl::TakeReceivedData()
{
    std::string text;
    text.swap(m_receivedText);
    if (TraceEnabled(TraceXmlMessages))
        Trace(TraceXmlMessages, "-------- Client to Server --------\n", PrintedReceivedXml(text), "\n\n");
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
    // "Connected to client" was traced at the door (ClientManagerImpl), where
    // the connection waited for its place.
    const auto detailsDeadline = m_detailsDeadline.value_or(std::chrono::steady_clock::now() + m_frameTime);
    bool hadLargeFrame = false;
    std::size_t refusedLength = 0;
    bool endOfStream = false;
    // Asked only for a frame longer than the small limit.
    const FrameSizeLimit sizeLimit{kUnapprovedFrameLimit, [this, &refusedLength](std::size_t length) {
                                       if (m_approvalCheck && m_approvalCheck(*this))
                                           return true;
                                       refusedLength = length;
                                       return false;
                                   }};
    while (m_connected && m_socket->IsOpen())
    {
        std::string payload;
        FrameTimeLimit limit{m_frameTime, std::nullopt};
        if (!m_hasDetails)
            limit.deadline = detailsDeadline;
        const FrameResult result = ReceiveNetworkMessage(*m_socket, payload, limit, sizeLimit);
        if (result == FrameResult::Closed)
        {
            endOfStream = true;
            break;
        }
        if (result == FrameResult::Malformed)
        {
            LogWarning(kBadlyFormattedDataText);
            break;
        }
        if (result == FrameResult::TooLarge)
        {
            LogWarning("Frame too large from a client that is not approved: ", m_address, " announced ", refusedLength,
                       " bytes (at most ", kUnapprovedFrameLimit, "), disconnecting");
            break;
        }
        if (result == FrameResult::TooSlow)
        {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_frameTime).count();
            if (m_hasDetails)
                LogWarning("Client ", m_address, " did not complete a message within ", seconds, " s, disconnecting");
            else
                LogWarning("Client ", m_address, " sent no client details within ", seconds, " s, disconnecting");
            break;
        }
        const bool large = payload.size() >= kLargeFrame;
        hadLargeFrame = hadLargeFrame || large;
        bool goOn = false;
        try
        {
            goOn = HandleMessage(payload);
        }
        catch (const std::exception& e)
        {
            // The command handlers catch their own failures; whatever still
            // escapes ends this client alone, never the server.
            LogError("Client command failed: ", e);
        }
        if (large)
        {
            // The frame, its copies and its parse are freed by now.
            std::string().swap(payload);
            platform::returnFreedMemory();
        }
        if (!goOn)
            break;
    }

    // A peer that has only ended its sending side (a one-shot query piped
    // into a socket tool) still reads: what it was sent (its handshake, say,
    // larger than the socket takes at once) goes out before the connection
    // closes, within the time a frame may take, at most kDefaultFrameTime
    // (a peer that reads nothing holds its place no longer). A failed write
    // (the peer went) or a close by the server ends the wait sooner. However
    // else the
    // reading ended (a reset, a bad or late frame, a disconnect, a failed
    // send), the connection closes now and what is queued for the client is
    // dropped: that peer reads no more of it. The line marks the end of
    // this client's reading either way.
    if (endOfStream && m_connected)
    {
        if (m_socket->PeerHasGone())
            m_leftUnfinished = true;
        else if (!m_sendQueue.WaitSent(std::chrono::steady_clock::now() +
                                       std::min<std::chrono::milliseconds>(m_frameTime, kDefaultFrameTime)) &&
                 m_connected)
            m_leftUnfinished = true;
    }
    Close();
    Trace(TraceConnections, "Disconnected from client ", m_address);
    // What its large messages left queued has mostly been applied and freed
    // meanwhile: the rest goes back with the client.
    if (hadLargeFrame)
        platform::returnFreedMemory();
}

bool ClientImpl::HandleMessage(std::string& payload)
{
    switch (RecogniseClientMessage(payload))
    {
    case ClientMessageKind::KeepAlive:
        Trace(TraceConnections, "Keep alive received from ", m_address);
        return Enqueue(MakeKeepAliveMessage(), false);
    case ClientMessageKind::ClientDetails:
    {
        Trace(TraceConnections, "Client details received from ", m_address);
        const std::optional<ClientDetails> parsed = DetailsWithinLimits(payload);
        if (!parsed)
        {
            LogWarning("Malformed client details from ", m_address, " (", payload.size(), " bytes), disconnecting");
            return false;
        }
        const ClientDetails& details = *parsed;
        std::string hostname, clientKey;
        bool changed = false;
        {
            std::lock_guard lock(m_detailsMutex);
            hostname = details.hostname.value_or(m_hostname);
            clientKey = details.clientKey.value_or(m_clientKey);
            changed = hostname != m_hostname || clientKey != m_clientKey;
            m_hostname = hostname;
            m_clientKey = clientKey;
        }
        if (m_hasDetails && !changed)
        {
            // The same identity again: the client has had its handshake and
            // hears of every change since, so it is told its id alone, with
            // no work for the device manager.
            Trace(TraceConnections, "Client details from ", m_address, " unchanged: no handshake");
            return Send(MakeClientDetailsReplyMessage(MakePairId(hostname, clientKey)));
        }
        if (m_hasDetails && ++m_identityChanges > kMaxIdentityChanges)
        {
            LogWarning("Client ", m_address, " changed its client details more than ", kMaxIdentityChanges,
                       " times, disconnecting");
            return false;
        }
        m_hasDetails = true;
        NotifyObservers(DetailsReceived);
        return true;
    }
    default:
        if (TraceEnabled(TraceReceivedData))
            Trace(TraceReceivedData, "Data received from ", m_address, "\n",
                  EscapeControlCharacters(std::string_view(payload).substr(0, logdetail::kMaxTraceLineText)));
        // The observer takes the text at once, so it is empty here: the
        // payload moves in rather than being copied.
        if (m_receivedText.empty())
            m_receivedText.swap(payload);
        else
            m_receivedText += payload;
        NotifyObservers(DataReceived);
        return true;
    }
}
