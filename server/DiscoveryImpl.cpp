/*
 * Answers UDP discovery requests with an announcement of the server's TCP port. Run drives a cycle
 * of pausing, binding the first usable port, then alternating between ReceivePing, which leaves
 * the asker's address in m_sender, and SendAnnouncement, which replies to it. A receive error
 * leads to a new cycle, while finding no usable port ends the run through the stop callback.
 * RequestExit meets the loop at m_running, the condition variable and the socket, which is
 * created, bound and closed under m_mutex.
 */
#include "server/DiscoveryImpl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "common/Framing.h"
#include "common/Logging.h"
#include "common/Settings.h"
#include "common/Singleton.h"
#include "platform/Socket.h"
#include "server/ClientManager.h"
#include "server/ClientProtocol.h"

namespace {
std::atomic<void*> g_discoverySlot{nullptr};

// The pause before each (re)bind of the discovery socket.
constexpr auto kRebindPause = std::chrono::seconds(2);

} // namespace

DiscoveryImpl::DiscoveryImpl(ClientManager* clientManager) : m_clientManager(clientManager)
{
    ClaimSingletonSlot(g_discoverySlot, this, "Discovery");
}

DiscoveryImpl::~DiscoveryImpl()
{
    CloseSocket();
}

void DiscoveryImpl::CloseSocket()
{
    std::lock_guard lock(m_mutex);
    m_socket.Close();
}

void DiscoveryImpl::RequestExit()
{
    Trace(TraceLifecycle, "Discovery request exit...");
    {
        std::lock_guard lock(m_mutex);
        // Cleared under the mutex so the pause cannot check the flag, miss this change and then
        // sleep through the notification.
        m_running = false;
        m_socket.Close(); // ends a waiting receive
    }
    m_exitRequested.notify_all();
}

void DiscoveryImpl::Run(StopCallback stop)
{
    Trace(TraceLifecycle, "Discovery starting...");
    try
    {
        ListenAndAnswer();
    }
    catch (const std::runtime_error&)
    {
        stop(ExitDiscoveryFailed); // logged where it was raised
    }
    CloseSocket();
    Trace(TraceLifecycle, "Discovery exiting...");
}

void DiscoveryImpl::ListenAndAnswer()
{
    while (m_running)
    {
        {
            // Waits the pause out, or until an exit request; a request that
            // comes after this finds the socket to close under the same mutex.
            std::unique_lock lock(m_mutex);
            // True only on an exit request; a pause that runs out gives false and goes on to bind,
            // so the first bind also comes two seconds after the start.
            if (m_exitRequested.wait_for(lock, kRebindPause, [this] { return !m_running.load(); }))
                break;
            m_socket.Create();
            // Stops at the first port that binds, so the order of the list is the preference. Zero
            // entries are skipped because binding to port 0 lets the system pick a port no client
            // would know.
            const bool bound = std::any_of(DiscoveryPorts.begin(), DiscoveryPorts.end(),
                                           [this](std::uint16_t port) { return port != 0 && m_socket.Bind(port); });
            if (!bound)
                ThrowError(BeginError()
                           << "None of the well-known discovery ports could be used (taken by another application?)");
            m_socket.EnableBroadcast();
        }
        Trace(TraceDiscovery, "Discovery listening on port ", m_socket.Port());

        while (m_running && ReceivePing())
            SendAnnouncement(platform::hostName());

        CloseSocket(); // the next cycle binds again after the pause
    }
}

bool DiscoveryImpl::ReceivePing()
{
    while (m_running)
    {
        char buffer[kDatagramBufferSize];
        SocketAddress from;
        // Waits without the mutex, so RequestExit can take it and close the socket meanwhile.
        const long received = m_socket.ReceiveFrom(buffer, sizeof buffer, from);
        if (received < 0 && errno == EMSGSIZE)
            continue; // an oversized datagram is dropped; the socket stays
        if (received == 0 && m_socket.IsOpen())
            continue; // so is an empty one (a shut-down socket reads 0 too)
        if (received < 0)
            return false;
        // Set even for datagrams rejected below; SendAnnouncement runs only right after a true
        // return, when this is the valid asker's address.
        m_sender = from;

        if (TraceEnabled(TraceDiscovery))
        {
            const std::size_t counted = std::min<std::size_t>(static_cast<std::size_t>(received), kMaxDatagramText);
            // The datagram need not end in a zero byte, so the search is bounded: 40 bytes with a
            // zero at index 20 trace as 20 characters.
            const std::string text(buffer, std::find(buffer, buffer + counted, '\0'));
            Trace(TraceDiscovery, "Ping received (from ", from.addressText(), ":", from.port, "):\n",
                  EscapeControlCharacters(text), "\n");
        }

        const std::optional<std::string> payload = ParseDatagram(buffer, static_cast<std::size_t>(received));
        if (payload && IsDiscoveryRequest(*payload))
            return true;
    }
    return false;
}

void DiscoveryImpl::SendAnnouncement(const std::string& hostname)
{
    const std::uint16_t port = m_clientManager->Port();
    if (port == 0)
        return; // no TCP port to announce yet

    const std::string message = MakeServerAnnouncementMessage(hostname, port);
    const std::string senderAddress = m_sender.addressText();
    Trace(TraceDiscovery, "Responding (to ", senderAddress, ":", m_sender.port, "):\n", message);
    // Caught here because in Run the same exception would end discovery for every client over one
    // failed reply.
    try
    {
        m_socket.SendTo(message.data(), message.size(), senderAddress, m_sender.port);
    }
    catch (const std::runtime_error& e)
    {
        Trace(TraceDiscovery, "Error sending discovery response to ", senderAddress, ":", m_sender.port, " : ",
              e.what());
    }
}
