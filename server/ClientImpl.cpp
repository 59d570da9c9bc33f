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

// The frame time: the keep-alive time-out where it applies.
std::chrono::milliseconds FrameTime(bool keepAliveApplies)
{
    if (keepAliveApplies)
        return std::chrono::seconds(KeepaliveTimeout);
    return ClientImpl::kDefaultFrameTime;
}

} // namespace

ClientImpl::ClientImpl(ClientId id, std::unique_ptr<TcpSocket> socket)
    : m_socket(std::move(socket))
    , m_id(id)
    , m_isLocal(m_socket->IsLocalPeer())
    , m_address(m_socket->PeerAddressText() + ":" + std::to_string(m_socket->PeerPort()))
{
    if (std::getenv("DISABLE_KEEPALIVE") != nullptr)
        return;
    if (KeepaliveTimeout > 0 && KeepaliveTimeout < kMaxKeepaliveTimeout)
    {
        m_frameTime = FrameTime(true);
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
    Close(false);
    m_socket->Close(); // also after a drain that is still writing
    WakeSender();
    if (m_receiveThread.joinable())
        m_receiveThread.join();
    if (m_senderThread.joinable())
        m_senderThread.join();
    Trace(TraceConnections, "Client ", m_address, " shut down.");
}

void ClientImpl::StartReceiving()
{
    m_senderThread = std::thread([this] {
        platform::setCurrentThreadName("sv-client-send");
        SendLoop();
    });
    m_receiveThread = std::thread([this] {
        platform::setCurrentThreadName("sv-client");
        ReceiveLoop();
    });
}

bool ClientImpl::Close(bool drain)
{
    {
        // The flag and the drain request change together: a sender that sees
        // the connection closed knows at once whether to drain (and close
        // the socket) or leave, the socket being closed here.
        std::lock_guard lock(m_queueMutex);
        if (!m_connected.exchange(false))
            return false;
        m_drainBeforeClose = drain;
    }
    if (!drain)
        m_socket->Close(); // wakes a sender blocked on a peer that reads nothing
    WakeSender();
    return true;
}

void ClientImpl::WakeSender()
{
    // Taking the mutex orders this after a sender's test of its wait
    // condition, so the wake-up cannot fall between its test and its wait.
    {
        std::lock_guard lock(m_queueMutex);
    }
    m_queueChanged.notify_all();
}

bool ClientImpl::Enqueue(std::string_view bytes, bool dump)
{
    int error = 0;
    std::size_t waiting = 0;
    {
        std::lock_guard lock(m_queueMutex);
        if (!m_connected)
        {
            error = EBADF;
        }
        else if (m_queuedBytes == 0 && !dump)
        {
            // Nothing queued or being written, so the sender is in no write:
            // what the socket takes now goes at once, without waiting and
            // without waking the sender; only the rest is queued, and what
            // comes after it queues behind it.
            const long sent = m_socket->SendNow(bytes);
            if (sent < 0)
                error = errno;
            else
                bytes.remove_prefix(static_cast<std::size_t>(sent));
            if (error == 0 && bytes.empty())
                return true;
        }
        else if (m_queuedBytes != 0 && m_queuedBytes + bytes.size() > kSendQueueLimit)
        {
            // A message is always taken when nothing waits, however large.
            waiting = m_queuedBytes;
        }
        if (error == 0 && waiting == 0)
        {
            m_queuedBytes += bytes.size();
            m_queue.push_back({std::string(bytes), dump});
        }
    }
    if (error != 0)
    {
        Trace(TraceLifecycle, "Send failed to client ", m_address, " - ", std::strerror(error));
        return false;
    }
    if (waiting != 0)
    {
        LogWarning("Client ", m_address, " is not reading: ", waiting, " bytes wait to be sent to it, disconnecting");
        return false;
    }
    m_queueChanged.notify_one();
    return true;
}

void ClientImpl::SendLoop()
{
    std::deque<Outgoing> taken;
    std::string batch;
    for (;;)
    {
        {
            std::unique_lock lock(m_queueMutex);
            m_queueChanged.wait(lock, [this] { return !m_queue.empty() || !m_connected; });
            if (!m_connected && !m_drainBeforeClose)
                break;
            taken.swap(m_queue);
        }
        if (taken.empty())
        {
            m_socket->Close(); // drained
            break;
        }
        // The dump of what goes out is written here rather than by the
        // thread that queued it: a pass of the device thread never prints.
        // What the server sends is its own text, bounded by its device
        // models: it is traced whole.
        for (const Outgoing& message : taken)
            if (message.dump)
                TraceWhole(TraceXmlMessages, "++++++++ Server to Client ++++++++\n",
                           PrintedXml(message.bytes.substr(kNetworkHeaderSize)), "\n\n");
        // Everything waiting goes out in one write, in queue order.
        const std::string* data = &taken.front().bytes;
        if (taken.size() > 1)
        {
            batch.clear();
            for (const Outgoing& message : taken)
                batch += message.bytes;
            data = &batch;
        }
        const std::size_t batchBytes = data->size();
        const bool sent = m_socket->SendAll(*data);
        taken.clear();
        if (!sent)
        {
            const int error = errno;
            Trace(TraceLifecycle, "Send failed to client ", m_address, " - ", std::strerror(error));
            Close(false);
            m_socket->Close(); // also when a drain was under way (Close then did nothing)
            break;
        }
        std::lock_guard lock(m_queueMutex);
        m_queuedBytes -= batchBytes;
    }
}

std::size_t ClientImpl::QueuedBytes() const
{
    std::lock_guard lock(m_queueMutex);
    return m_queuedBytes;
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
    Close(false);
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
    if (m_connected)
        Trace(TraceConnections, "Connected to client ", m_address);

    const auto detailsDeadline = std::chrono::steady_clock::now() + m_frameTime;
    bool peerEnded = false;
    bool hadLargeFrame = false;
    std::size_t refusedLength = 0;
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
            peerEnded = true;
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

    // When the peer has ended its side, what is queued for it still goes out
    // (a reply to its last message); otherwise the connection closes now. It
    // may have been closed already (a failed send, a disconnect): the line
    // marks the end of this client's reading either way.
    Close(peerEnded);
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
        const ClientDetails details =
            payload.size() <= kMaxClientDetailsSize ? ParseClientDetails(payload) : ClientDetails{};
        const bool fits = payload.size() <= kMaxClientDetailsSize &&
                          (!details.hostname || details.hostname->size() <= kMaxHostnameLength) &&
                          (!details.clientKey || details.clientKey->size() <= kMaxClientKeyLength);
        if (!fits)
        {
            LogWarning("Malformed client details from ", m_address, " (", payload.size(), " bytes), disconnecting");
            return false;
        }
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
