/*
 * Runs two threads on one UDP socket: the pinger sends a prebuilt datagram to the configured ports
 * each period, and the listener passes parsed loopback answers to the connection map. They share
 * the socket and m_stop. start opens the socket before either thread exists; stop raises the flag
 * before closing it, so a listener woken by the close leaves its loop.
 */
#include "client/net/DiscoveryClient.h"

#include "client/net/ServerConnectionMap.h"
#include "common/Framing.h"
#include "common/Logging.h"
#include "common/ProtocolVocabulary.h"
#include "common/Settings.h"
#include "platform/ThreadName.h"

#include <tinyxml2.h>

#include <array>
#include <vector>

namespace {

constexpr std::uint32_t kLoopbackAddress = 0x7F000001; // 127.0.0.1

} // namespace

UdpClientSocket::~UdpClientSocket()
{
    Close();
}

void UdpClientSocket::Open()
{
    std::lock_guard lock(m_mutex);
    // Outside the try: on a socket already open this throws, and the catch would otherwise close
    // the socket the running threads use.
    m_socket.Create();
    try
    {
        if (!m_socket.Bind(0))
            ThrowError(BeginError() << "UdpClientSocket bind failed: " << SocketErrorText());
        m_socket.EnableBroadcast();
    }
    catch (...)
    {
        m_socket.Close(); // a failed open leaves nothing half made
        throw;
    }
}

void UdpClientSocket::Close()
{
    std::lock_guard lock(m_mutex);
    m_socket.Close();
}

void UdpClientSocket::SendDiscovery(const std::string& datagram, const std::uint16_t* ports, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
    {
        bool sent = false;
        // Two tries per port: if attempt 0 throws, sent stays false and attempt 1 runs; if that
        // throws too, the next port still gets its datagram.
        for (int attempt = 0; attempt < 2 && !sent; ++attempt)
        {
            try
            {
                m_socket.SendTo(datagram.data(), datagram.size(), "127.0.0.1", ports[i]);
                sent = true;
            }
            catch (const std::exception&)
            {
            }
        }
        if (!sent)
            TRACE(TraceLifecycle, "Broadcast packet failed :" << SocketErrorText());
    }
}

long UdpClientSocket::Receive(char* buffer, std::size_t size, SocketAddress& from)
{
    // Takes no lock, because a receive blocking under m_mutex would keep Close from waking it.
    return m_socket.ReceiveFrom(buffer, size, from);
}

const std::string& makeDiscoveryDatagram()
{
    static const std::string kDatagram = [] {
        tinyxml2::XMLPrinter printer;
        printer.OpenElement(protocol::kClientDiscoveryElement.data());
        printer.PushAttribute(protocol::kAppAttribute.data(), protocol::kDiscoveryApp.data());
        printer.PushAttribute(protocol::kVersionAttribute.data(), static_cast<unsigned>(protocol::kDiscoveryVersion));
        printer.CloseElement();
        return FrameNetworkMessage(printer.CStr());
    }();
    return kDatagram;
}

DiscoveryClient::DiscoveryClient(ServerConnectionMap* map, std::chrono::milliseconds pingPeriod)
    : m_socket(std::make_shared<UdpClientSocket>())
    , m_map(map)
    , m_pingPeriod(pingPeriod)
{
}

DiscoveryClient::~DiscoveryClient()
{
    stop();
}

void DiscoveryClient::start()
{
    m_socket->Open(); // throws before anything is touched
    m_stop = false;
    m_pinger = std::make_unique<std::thread>([this] { pingerLoop(); });
    m_listener = std::make_unique<std::thread>([this] { listenerLoop(); });
}

void DiscoveryClient::stop()
{
    {
        // Setting the flag under the pinger's mutex keeps it from falling between the pinger's
        // check and its sleep, where the notification would be lost.
        std::lock_guard lock(m_wakeMutex);
        m_stop = true;
        m_wake.notify_all();
    }
    m_socket->Close(); // wakes the listener from its receive
    // The checks allow a stop without a start, or a second one, as when the destructor follows an
    // explicit stop.
    if (m_pinger && m_pinger->joinable())
        m_pinger->join();
    if (m_listener && m_listener->joinable())
        m_listener->join();
    m_pinger.reset();
    m_listener.reset();
}

void DiscoveryClient::pingerLoop()
{
    platform::setCurrentThreadName("kvx-pinger");
    const auto ports = DiscoveryPorts;
    std::vector<std::uint16_t> valid;
    for (auto port : ports)
    {
        if (port != 0)
            valid.push_back(port);
    }
    if (valid.empty())
        TRACE(TraceDiscovery, "No ports to ping");
    for (auto port : valid)
        TRACE(TraceDiscovery, "Pinging port: " << port);

    // Backdated so the first datagram goes at once: with a 5 s period and a start at T, last is
    // T-5 and the difference already reaches 5. The next is due 5 s after that send ends.
    auto last = std::chrono::steady_clock::now() - m_pingPeriod;
    std::unique_lock lock(m_wakeMutex);
    while (!m_stop.load())
    {
        if (std::chrono::steady_clock::now() - last >= m_pingPeriod)
        {
            // Released while sending so stop() need not wait for the socket. A stop in this gap is
            // not lost: wait_until tests the flag before sleeping.
            lock.unlock();
            if (!valid.empty())
                m_socket->SendDiscovery(makeDiscoveryDatagram(), valid.data(), valid.size());
            last = std::chrono::steady_clock::now();
            lock.lock();
        }
        // Sleeps until the next datagram is due; a stop wakes it at once.
        m_wake.wait_until(lock, last + m_pingPeriod, [this] { return m_stop.load(); });
    }
}

void DiscoveryClient::listenerLoop()
{
    platform::setCurrentThreadName("kvx-discovery");
    TRACE(TraceLifecycle, "Listening for pings on port: " << m_socket->Port());
    std::array<char, kDatagramBufferSize> buffer{};
    while (!m_stop.load())
    {
        SocketAddress from;
        const long received = m_socket->Receive(buffer.data(), buffer.size(), from);
        if (received < 0)
            continue; // an error, or the socket was closed by stop()
        if (received == 0)
        {
            // An empty datagram is anybody's to send; only a stop ends discovery.
            if (m_stop.load())
            {
                TRACE(TraceDiscovery, "Socket closed");
                break;
            }
            continue;
        }
        const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(received), kMaxDatagramText);
        TRACE(TraceDiscovery, "Received: " << std::string_view(buffer.data(), length));
        const auto body = ParseDatagram(buffer.data(), static_cast<std::size_t>(received));
        if (!body)
            continue;
        if (!from.isLoopback())
            continue; // only servers on this machine are asked
        // Purged first, because a dead connection still held for this host and port would keep the
        // announcement from connecting anew.
        m_map->purgeDisconnected();
        // The predicate lets a pending connect be given up on stop(), which joins this thread and
        // would otherwise wait out the connect time-out.
        m_map->onServerAnnouncement(from.address, *body, [this] { return m_stop.load(); });
    }
}
