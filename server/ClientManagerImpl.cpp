#include "server/ClientManagerImpl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "common/Framing.h"
#include "common/Logging.h"
#include "common/Settings.h"
#include "common/Singleton.h"
#include "server/MasterDeviceManager.h"

namespace {
std::atomic<void*> g_clientManagerSlot{nullptr};

// The pause before each (re)bind of the listening socket.
constexpr auto kRebindPause = std::chrono::seconds(2);
} // namespace

ClientManagerImpl::ClientManagerImpl(MasterDeviceManager* masterDeviceManager)
    : m_masterDeviceManager(masterDeviceManager)
{
    ClaimSingletonSlot(g_clientManagerSlot, this, "ClientManager");
}

ClientManagerImpl::~ClientManagerImpl()
{
    std::vector<std::unique_ptr<ClientImpl>> clients;
    {
        std::unique_lock lock(m_clientsMutex);
        clients.swap(m_clients);
    }
    clients.clear(); // each closes its connection and joins its thread
    std::lock_guard lock(m_listenMutex);
    m_listenSocket.Close();
}

void ClientManagerImpl::Run(StopCallback stop)
{
    Trace(TraceLifecycle, "ClientManager starting...");
    try
    {
        ListenAndAccept();
    }
    catch (const std::runtime_error&)
    {
        // Logged where it was raised.
        {
            std::lock_guard lock(m_listenMutex);
            m_listenSocket.Close();
        }
        stop(ExitClientManagerFailed);
    }
    Trace(TraceLifecycle, "ClientManager exiting...");
}

void ClientManagerImpl::ListenAndAccept()
{
    while (m_running)
    {
        {
            // Waits the pause out, or until an exit request; a request that
            // comes after this finds the socket to close under the same mutex.
            std::unique_lock lock(m_listenMutex);
            if (m_exitRequested.wait_for(lock, kRebindPause, [this] { return !m_running.load(); }))
                break;
            m_listenSocket.Create();
            if (!m_listenSocket.Bind(0))
                ThrowError(BeginError() << "TcpServerListeningSocket bind failed");
            if (!m_listenSocket.Listen(static_cast<int>(MaxClientConnections)))
                ThrowError(BeginError() << "Failed to listen on a socket: " << SocketErrorText());
            // The backlog is taken whole each time the door is looked at: an
            // accept that waited would hold every waiting connection up.
            if (!m_listenSocket.SetNonBlocking())
                ThrowError(BeginError() << "Failed to make the listening socket non-blocking: " << SocketErrorText());
            m_port = m_listenSocket.Port();
        }
        Trace(TraceConnections, "Accepting connections on port ", m_port.load());

        bool shortOfResources = false;
        bool waitFailing = false;
        while (m_running)
        {
            Reap();
            // The listening socket and the waiting connections, until one
            // has something or the next deadline of a waiting one comes (a
            // close of the listening socket by the exit request ends it).
            // A connection with part of a frame unread, or one whose client
            // details wait for its address's turn, is looked at on its own
            // schedule instead (WaitingConnection::Polled). Each round
            // looks at most at one frame of each waiting connection and
            // takes a bounded share of the backlog, so neither a connection
            // that streams frames nor a crowd at the door holds the others.
            std::vector<platform::WaitEntry> polled;
            std::vector<ClientId> polledIds;
            for (const auto& connection : m_waiting)
            {
                if (!connection->Polled())
                    continue;
                polled.push_back({connection->Handle(), false});
                polledIds.push_back(connection->Id());
            }
            std::optional<bool> knocking = m_listenSocket.WaitReadable(polled, MillisecondsToNextLook());
            if (!knocking)
            {
                // A failed wait tells nothing: after a pause (never a busy
                // loop) every waiting connection is looked at and the backlog
                // tried, which costs nothing where nothing came.
                const int error = errno;
                if (!waitFailing && m_running)
                    LogWarning("Unable to wait for connections: ", SocketErrorCodeText(error),
                               "; looking for them every ", kAcceptRetryPause.count(), " ms meanwhile");
                waitFailing = true;
                if (PauseAccepting())
                    break;
                for (auto& entry : polled)
                    entry.ready = true;
                std::vector<platform::WaitEntry> none;
                knocking = m_listenSocket.WaitReadable(none, 0).value_or(true);
            }
            else if (waitFailing)
            {
                waitFailing = false;
                Trace(TraceConnections, "Waiting for connections again on port ", m_port.load());
            }
            std::vector<ClientId> ready;
            for (std::size_t i = 0; i < polled.size(); ++i)
                if (polled[i].ready)
                    ready.push_back(polledIds[i]);
            LookAtWaiting(ready);
            if (*knocking && !AcceptAll(shortOfResources))
                break;
        }

        for (auto& connection : m_waiting)
            Trace(TraceConnections, "Disconnected from client ", connection->AddressText());
        m_waiting.clear();
        std::lock_guard lock(m_listenMutex);
        m_listenSocket.Close();
    }
}

bool ClientManagerImpl::AcceptAll(bool& shortOfResources)
{
    // A round takes at most this many, so the waiting ones are looked at
    // between them however fast newcomers come.
    constexpr int kAcceptsPerRound = 64;
    // A silent connection closed for want of a descriptor that did not let
    // the next accept through: no further one is closed this round.
    bool closedInVain = false;
    for (int accepted = 0; accepted < kAcceptsPerRound && m_running; ++accepted)
    {
        std::unique_ptr<TcpSocket> connection = m_listenSocket.Accept();
        if (!connection)
        {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return true; // nobody else knocking
            if (platform::isConnectionGoneError(error))
            {
                // That connection went (its error handed over by accept); the
                // listening socket and the others waiting are fine.
                Trace(TraceConnections, "A connection went before it was accepted: ", SocketErrorCodeText(error));
                continue;
            }
            if (!m_running || !platform::isResourceShortageError(error))
                return false;
            if (platform::isDescriptorShortageError(error))
            {
                // accept takes a descriptor before it looks at the backlog,
                // so it fails so also when nobody knocks.
                std::vector<platform::WaitEntry> none;
                if (m_listenSocket.WaitReadable(none, 0) == false)
                    return true;
                // Connections that have said nothing hold some: the one
                // that has waited longest makes room for the newcomer.
                if (!closedInVain && CloseLongestSilent())
                {
                    closedInVain = true;
                    continue;
                }
            }
            // Out of descriptors: the listening socket stays (a new one
            // could not even be made), the connected clients are served,
            // and newcomers wait in the backlog until one is free.
            if (!shortOfResources)
                LogWarning("Unable to accept connections: ", SocketErrorCodeText(error),
                           "; the connected clients are still served, newcomers are accepted once some are free");
            shortOfResources = true;
            return !PauseAccepting();
        }
        closedInVain = false;
        if (shortOfResources)
        {
            shortOfResources = false;
            Trace(TraceConnections, "Accepting connections again on port ", m_port.load());
        }
        AcceptAtTheDoor(std::move(connection));
    }
    return true;
}

bool ClientManagerImpl::CloseLongestSilent()
{
    std::vector<ClientId> silent;
    for (const auto& waiting : m_waiting)
        if (waiting->SentNothing())
            silent.push_back(waiting->Id());
    if (silent.empty())
        return false;
    std::lock_guard admission(m_admissionMutex);
    const std::optional<ClientId> first = m_policy.FirstToGo(HeldClients(false), silent, Clock::now());
    const auto found = std::find_if(m_waiting.begin(), m_waiting.end(),
                                    [&first](const auto& waiting) { return waiting->Id() == *first; });
    Trace(TraceConnections, "Out of descriptors: closing the connection from ", (*found)->AddressText(), ", which ",
          DescriptionOf((*found)->State()), ", for a newcomer");
    m_policy.AddPenalty(AdmissionPolicy::AddressOf((*found)->IsLocal(), (*found)->PeerAddress()), Clock::now());
    m_waiting.erase(found);
    return true;
}

void ClientManagerImpl::Penalise(const WaitingConnection& connection)
{
    if (!PenalisedWhenItGoes(connection.State()))
        return;
    std::lock_guard admission(m_admissionMutex);
    m_policy.AddPenalty(AdmissionPolicy::AddressOf(connection.IsLocal(), connection.PeerAddress()), Clock::now());
}

int ClientManagerImpl::MillisecondsToNextLook() const
{
    if (m_waiting.empty())
        return -1;
    auto next = m_waiting.front()->DueAt();
    for (const auto& connection : m_waiting)
        next = std::min(next, connection->DueAt());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

bool ClientManagerImpl::PauseAccepting()
{
    std::unique_lock lock(m_listenMutex);
    return m_exitRequested.wait_for(lock, kAcceptRetryPause, [this] { return !m_running.load(); });
}

void ClientManagerImpl::Reap()
{
    std::vector<std::unique_ptr<ClientImpl>> closed;
    {
        std::unique_lock lock(m_clientsMutex);
        for (auto it = m_clients.begin(); it != m_clients.end();)
        {
            // A client whose receive thread is still handling a message stays
            // listed until it is done, so that handling finds the client's
            // details; it is reaped at the next round.
            if (!(*it)->IsConnected() && !(*it)->IsNotifying())
            {
                closed.push_back(std::move(*it));
                it = m_clients.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    for (auto& client : closed)
    {
        m_masterDeviceManager->OnClientDisconnected(client->Id());
        // A peer that left what it was sent unread cost its address a place
        // and a handshake for nothing.
        if (client->LeftUnfinished())
        {
            std::lock_guard admission(m_admissionMutex);
            m_policy.AddPenalty(AdmissionPolicy::AddressOf(client->IsLocal(), client->PeerAddress()), Clock::now());
        }
        client.reset(); // joins its receive thread
    }
}

namespace {
ClientInfo InfoOf(const ClientImpl& client)
{
    return ClientInfo{client.Id(), client.Hostname(), client.ClientKey(), client.IsLocal(), client.PeerAddress()};
}

std::string AddressText(std::uint32_t address)
{
    return platform::SocketAddress{address, 0}.addressText();
}
} // namespace

std::vector<AdmissionPolicy::Connection> ClientManagerImpl::HeldClients(bool dropLeft)
{
    std::vector<std::pair<ClientInfo, DoorState>> placed;
    {
        std::shared_lock lock(m_clientsMutex);
        for (const auto& client : m_clients)
        {
            if (client->IsConnected() && dropLeft && client->PeerHasLeft())
                client->Disconnect();
            // A client that has gone keeps its place until it is reaped (its
            // thread may still handle its last message, a handshake say, or
            // be on its way out): a client that reconnects as fast as it can
            // never has more threads than the places. So does one whose
            // peer has ended its stream, until it has been answered; a
            // newcomer may wait for either's place.
            placed.emplace_back(InfoOf(*client), client->IsConnected() && !client->PeerHasEnded() ? DoorState::Placed
                                                                                                  : DoorState::Leaving);
        }
    }
    std::vector<AdmissionPolicy::Connection> connections;
    connections.reserve(placed.size() + m_waiting.size());
    for (const auto& [info, state] : placed)
        connections.push_back({info.id, info.peerAddress, info.isLocal, state, IsApproved(info)});
    // A waiting connection is taken as not approved: one waiting for its
    // turn (its address's turn, or a leaving client's place) or whose stream
    // ended before its place has said who it is, and is approved only once
    // placed; the others have not said who they are.
    for (const auto& waiting : m_waiting)
        connections.push_back({waiting->Id(), waiting->PeerAddress(), waiting->IsLocal(), waiting->State(), false});
    // In accept order, as the policy takes them (the longest connected first).
    std::sort(connections.begin(), connections.end(),
              [](const AdmissionPolicy::Connection& a, const AdmissionPolicy::Connection& b) { return a.id < b.id; });
    return connections;
}

bool ClientManagerImpl::IsApproved(const ClientInfo& client)
{
    return m_masterDeviceManager->IsApproved(client.clientKey, client.isLocal, client.hostname);
}

bool ClientManagerImpl::MakeRoom(const std::vector<ClientId>& mayGo, const char* who)
{
    for (const ClientId id : mayGo)
    {
        std::shared_lock lock(m_clientsMutex);
        ClientImpl* client = FindClient(id);
        if (client == nullptr || !client->IsConnected())
            continue;
        LogWarning("Every client slot is taken: closing the remote client ",
                   EscapeControlCharacters(client->Hostname()), " (", AddressText(client->PeerAddress()), ") to let ",
                   who, " in");
        client->Disconnect();
        return true;
    }
    return false;
}

void ClientManagerImpl::LookAtTheRoom()
{
    std::vector<platform::WaitEntry> room;
    std::vector<ClientId> roomIds;
    for (const auto& waiting : m_waiting)
    {
        if (!WaitsInTheRoom(waiting->State()))
            continue;
        room.push_back({waiting->Handle(), false});
        roomIds.push_back(waiting->Id());
    }
    if (room.size() < AdmissionPolicy::kMaxPending)
        return;
    // One poll tells which of them something has come on, so a silent
    // crowd costs each arrival one call rather than a read of each (a
    // failed poll: every one is read).
    const bool polled = platform::waitAnyReadable(room, 0) >= 0;
    std::vector<ClientId> ready;
    for (std::size_t i = 0; i < room.size(); ++i)
        if (room[i].ready || !polled)
            ready.push_back(roomIds[i]);
    LookAtWaiting(ready);
}

void ClientManagerImpl::AcceptAtTheDoor(std::unique_ptr<TcpSocket> connection)
{
    // A client that left while this thread waited must not count, nor, when
    // the places are full, one whose leaving its receive thread has not read
    // yet.
    Reap();
    // With the room full one of it is to go: a newcomer whose details came
    // a moment after its connect has said who it is by now.
    LookAtTheRoom();
    const auto now = Clock::now();
    {
        std::lock_guard admission(m_admissionMutex);
        std::vector<AdmissionPolicy::Connection> held = HeldClients(false);
        if (AdmissionPolicy::PlacesFull(held))
            held = HeldClients(true);
        const AdmissionPolicy::Entry entry =
            m_policy.AtTheDoor(held, connection->IsLocalPeer(), connection->Peer().address, now);
        switch (entry.verdict)
        {
        case AdmissionPolicy::Entry::Verdict::NoPlace:
            return; // no place could be had: closed without a word
        case AdmissionPolicy::Entry::Verdict::NoWaitingPlace:
            Trace(TraceConnections, "Refused a connection from ", connection->PeerAddressText(),
                  ": every connection that may wait for a place is taken");
            return;
        case AdmissionPolicy::Entry::Verdict::Admit:
            break;
        }
        if (entry.close)
        {
            const auto found = std::find_if(m_waiting.begin(), m_waiting.end(),
                                            [&entry](const auto& waiting) { return waiting->Id() == *entry.close; });
            if (found != m_waiting.end())
            {
                // The policy closes only connections in the room, which
                // have not said who they are: the line says which.
                Trace(TraceConnections, "Closing the connection from ", (*found)->AddressText(), ", which ",
                      DescriptionOf((*found)->State()), ", for a newcomer");
                m_policy.AddPenalty(AdmissionPolicy::AddressOf((*found)->IsLocal(), (*found)->PeerAddress()), now);
                m_waiting.erase(found);
            }
        }
    }
    // The only thread that numbers connections.
    m_waiting.push_back(
        std::make_unique<WaitingConnection>(m_nextId++, std::move(connection), now + ClientImpl::FrameTime()));
    Trace(TraceConnections, "Connected to client ", m_waiting.back()->AddressText());
    // Its client details have often come with it.
    if (!LookAt(*m_waiting.back()))
        m_waiting.pop_back();
}

void ClientManagerImpl::LookAtWaiting(const std::vector<ClientId>& ready)
{
    // A connection looked at is taken out only once the look is over (a
    // placement reads the others).
    const auto now = Clock::now();
    for (std::size_t at = 0; at < m_waiting.size();)
    {
        WaitingConnection& connection = *m_waiting[at];
        const bool due =
            std::find(ready.begin(), ready.end(), connection.Id()) != ready.end() || now >= connection.DueAt();
        if (due && !LookAt(connection))
            m_waiting.erase(m_waiting.begin() + static_cast<long>(at));
        else
            ++at;
    }
}

bool ClientManagerImpl::LookAt(WaitingConnection& connection)
{
    const WaitingConnection::Look look = connection.LookAtFirstFrame();
    switch (look.seen)
    {
    case WaitingConnection::Seen::Nothing:
    case WaitingConnection::Seen::KeepAlive:
        if (!connection.Overdue(Clock::now()))
            return true;
        LogWarning("Client ", connection.AddressText(), " sent no client details within ",
                   std::chrono::duration_cast<std::chrono::seconds>(ClientImpl::FrameTime()).count(),
                   " s, disconnecting");
        break;
    case WaitingConnection::Seen::Chatty:
        // No client sends that much before it says who it is: closed
        // unanswered, at the cost of this one look.
        Trace(TraceConnections, "Closing the connection from ", connection.AddressText(),
              ", which keeps alive faster than a client before saying who it is");
        break;
    case WaitingConnection::Seen::PeerLeft:
        break;
    case WaitingConnection::Seen::Malformed:
        LogWarning(kBadlyFormattedDataText);
        break;
    case WaitingConnection::Seen::TooLarge:
        // Only a client that may change device values sends more; without
        // details that is the local client of a machine without a key.
        if (IsApproved(ClientInfo{connection.Id(), {}, {}, connection.IsLocal(), connection.PeerAddress()}))
            return Place(connection, {}, {}, false);
        LogWarning("Frame too large from a client that is not approved: ", connection.AddressText(), " announced ",
                   look.announced, " bytes (at most ", ClientImpl::kUnapprovedFrameLimit, "), disconnecting");
        break;
    case WaitingConnection::Seen::ClientDetails:
        if (look.fits)
            return Place(connection, look.hostname, look.clientKey, true);
        LogWarning("Malformed client details from ", connection.AddressText(), ", disconnecting");
        break;
    case WaitingConnection::Seen::Command:
        // A first command takes a place as client details do, for a
        // client that does not say who it is.
        return Place(connection, {}, {}, false);
    }
    // It went without a place: that counts against its address (every local
    // connection against this machine) when waiting connections must make
    // room, as a refusal at the door does (DoorState says which count).
    Penalise(connection);
    Trace(TraceConnections, "Disconnected from client ", connection.AddressText());
    return false;
}

bool ClientManagerImpl::Place(WaitingConnection& connection, const std::string& hostname, const std::string& key,
                              bool details)
{
    std::lock_guard admission(m_admissionMutex);
    const auto now = Clock::now();
    const ClientInfo info{connection.Id(), hostname, key, connection.IsLocal(), connection.PeerAddress()};
    const AdmissionPolicy::Connection asking{info.id, info.peerAddress, info.isLocal, connection.State(),
                                             IsApproved(info)};
    const AdmissionPolicy::Placement placement = m_policy.PlaceFor(HeldClients(false), asking, now);
    if (placement.addressFull)
    {
        m_policy.AddPenalty(info.peerAddress, now);
        Trace(TraceConnections, "Refused a connection from ", connection.AddressText(), ": its address already has ",
              placement.unapprovedOfAddress, " clients that are not approved");
        Trace(TraceConnections, "Disconnected from client ", connection.AddressText());
        return false;
    }
    if (placement.costly)
    {
        m_policy.AddPenalty(info.peerAddress, now);
        Trace(TraceConnections, "Closing the connection from ", connection.AddressText(), ", which ",
              DescriptionOf(connection.State()), ": its address has left the door unfinished lately");
        Trace(TraceConnections, "Disconnected from client ", connection.AddressText());
        return false;
    }
    const char* who = info.isLocal      ? "a local client"
                      : asking.approved ? "an approved remote client"
                                        : "a remote client whose address asks less often";
    const auto noPlace = [&] {
        Trace(TraceConnections, "No place for client ", AddressText(info.peerAddress), ": every place is taken");
        Trace(TraceConnections, "Disconnected from client ", connection.AddressText());
        return false;
    };
    // A place that a leaving client still holds is free once it has been
    // answered and its thread is done (reaped each round of the door): the
    // newcomer waits for it, looked at again shortly, for a frame time at
    // most past its deadline.
    const auto waitForAPlace = [&] {
        if (now >= connection.Deadline() + ClientImpl::FrameTime())
            return noPlace();
        if (connection.State() != DoorState::WaitsForTurn && connection.State() != DoorState::Ended)
            Trace(TraceConnections, "A client from ", connection.AddressText(),
                  " waits for the place of a client that is leaving");
        connection.LookAgainAt(now + kPlaceLookInterval);
        return true;
    };
    if (!placement.free && placement.mayGo.empty())
        return placement.freeing ? waitForAPlace() : noPlace();
    // A remote client that is not approved takes its place (and its
    // threads) only with its address's turn for a handshake, whether it
    // said who it is or began with a command: until then it waits here, so
    // its address costs the door a place a turn however fast its
    // connections come and go, and however they end.
    const bool paced = !info.isLocal && !asking.approved;
    if (paced)
    {
        const AdmissionPolicy::Handshake handshake = m_policy.TakeHandshake(info.peerAddress, now);
        if (!handshake.now)
        {
            SayItWaitsForItsTurn(info.peerAddress, connection.AddressText(), handshake);
            connection.LookAgainAt(handshake.retryAt);
            return true;
        }
    }
    if (!placement.free && !MakeRoom(placement.mayGo, who))
        return placement.freeing ? waitForAPlace() : noPlace();

    // Its own threads from now on; the frame looked at is still on its
    // socket, read by its receive thread like any other (at once when its
    // details are whole, however long they waited for their turn).
    auto client = std::make_unique<ClientImpl>(connection.Id(), connection.TakeSocket());
    client->SetDetailsDeadline(details ? std::max(connection.Deadline(), now + ClientImpl::FrameTime())
                                       : connection.Deadline());
    if (paced)
        client->GrantHandshake();
    client->SetApprovalCheck([this](const ClientImpl& c) {
        return m_masterDeviceManager->IsApproved(c.ClientKey(), c.IsLocal(), c.Hostname());
    });
    client->AttachObserver(this);
    std::unique_lock lock(m_clientsMutex);
    m_clients.push_back(std::move(client));
    // The system out of threads, or of memory for them, costs this newcomer
    // its connection, not the server its clients.
    std::string cause;
    try
    {
        m_clients.back()->StartReceiving();
        return false;
    }
    catch (const std::system_error& error)
    {
        cause = error.code().message();
    }
    catch (const std::bad_alloc&)
    {
        cause = "out of memory";
    }
    std::unique_ptr<ClientImpl> unstarted = std::move(m_clients.back());
    m_clients.pop_back();
    lock.unlock();
    LogError("Unable to serve a new client from ", AddressText(unstarted->PeerAddress()),
             ": its threads could not be created (", cause, "); its connection is closed");
    unstarted.reset(); // closes its connection and joins a thread that did start
    return false;
}

void ClientManagerImpl::SayItWaitsForItsTurn(std::uint32_t address, const std::string& who,
                                             const AdmissionPolicy::Handshake& handshake)
{
    if (handshake.episodeBegins)
        LogWarning("Clients that are not approved from ", AddressText(address),
                   " ask for handshakes faster than the server gives them: each waits for its turn, one a second");
    Trace(TraceConnections, "A client from ", who, " waits for its handshake");
}

bool ClientManagerImpl::AwaitHandshake(ClientImpl& client)
{
    if (client.IsLocal())
        return true;
    // Its first details had their turn at the door.
    if (client.TakeGrantedHandshake())
        return client.IsConnected();
    for (;;)
    {
        if (m_masterDeviceManager->IsApproved(client.ClientKey(), false, client.Hostname()))
            return true;
        AdmissionPolicy::Handshake handshake;
        {
            std::lock_guard admission(m_admissionMutex);
            handshake = m_policy.TakeHandshake(client.PeerAddress(), Clock::now());
        }
        if (handshake.now)
            return client.IsConnected();
        SayItWaitsForItsTurn(client.PeerAddress(), client.AddressText(), handshake);
        if (!client.PeerStaysUntil(handshake.retryAt))
            return false;
    }
}

void ClientManagerImpl::RequestExit()
{
    Trace(TraceLifecycle, "ClientManager request exit...");
    {
        std::lock_guard lock(m_listenMutex);
        m_running = false;
        m_listenSocket.Close(); // wakes the blocking accept
    }
    m_exitRequested.notify_all();
}

void ClientManagerImpl::SendTo(ClientImpl& client, const std::string& message)
{
    if (!client.Send(message))
        client.Disconnect();
}

void ClientManagerImpl::SendTracedTo(ClientImpl& client, const std::string& message)
{
    TRACE(TraceSentData,
          "Sending to " << EscapeControlCharacters(client.Hostname()) << ": " << message.size() << " bytes");
    SendTo(client, message);
}

ClientImpl* ClientManagerImpl::FindClient(ClientId id)
{
    for (auto& client : m_clients)
        if (client->Id() == id)
            return client.get();
    return nullptr;
}

void ClientManagerImpl::SendToAll(const std::string& message)
{
    std::shared_lock lock(m_clientsMutex);
    Trace(TraceSentData, "Sending ", message.size(), " bytes to all clients");
    for (auto& client : m_clients)
        if (client->IsConnected())
            SendTo(*client, message);
}

void ClientManagerImpl::SendToHost(const std::string& hostname, const std::string& message)
{
    std::shared_lock lock(m_clientsMutex);
    Trace(TraceSentData, "Sending to ", EscapeControlCharacters(hostname), ": ", message.size(), " bytes");
    for (auto& client : m_clients)
        if (client->IsConnected() && client->Hostname() == hostname)
            SendTo(*client, message);
}

void ClientManagerImpl::SendToClient(ClientId id, const std::string& message)
{
    std::shared_lock lock(m_clientsMutex);
    for (auto& client : m_clients)
    {
        if (client->Id() == id && client->IsConnected())
        {
            SendTracedTo(*client, message);
            return;
        }
    }
}

void ClientManagerImpl::SendWhere(const std::string& message, const std::function<bool(ClientId)>& predicate)
{
    std::shared_lock lock(m_clientsMutex);
    for (auto& client : m_clients)
    {
        if (predicate(client->Id()) && client->IsConnected())
        {
            SendTracedTo(*client, message);
        }
    }
}

void ClientManagerImpl::SendToClientsWhere(const std::string& message,
                                           const std::function<bool(const ClientInfo&)>& predicate)
{
    std::shared_lock lock(m_clientsMutex);
    for (auto& client : m_clients)
    {
        if (client->IsConnected() && predicate(InfoOf(*client)))
        {
            SendTracedTo(*client, message);
        }
    }
}

std::optional<ClientInfo> ClientManagerImpl::Info(ClientId id)
{
    std::shared_lock lock(m_clientsMutex);
    ClientImpl* client = FindClient(id);
    if (client == nullptr || !client->IsConnected())
        return std::nullopt;
    return InfoOf(*client);
}

bool ClientManagerImpl::Hears(ClientId id)
{
    std::shared_lock lock(m_clientsMutex);
    const ClientImpl* client = FindClient(id);
    return client != nullptr && client->Hears();
}

std::vector<ClientInfo> ClientManagerImpl::ConnectedClients()
{
    std::shared_lock lock(m_clientsMutex);
    std::vector<ClientInfo> connected;
    connected.reserve(m_clients.size());
    for (auto& client : m_clients)
        if (client->IsConnected())
            connected.push_back(InfoOf(*client));
    return connected;
}

std::size_t ClientManagerImpl::ConnectedClientCount()
{
    std::shared_lock lock(m_clientsMutex);
    std::size_t count = 0;
    for (auto& client : m_clients)
        if (client->IsConnected())
            ++count;
    return count;
}

std::string ClientManagerImpl::Hostname(ClientId id)
{
    std::shared_lock lock(m_clientsMutex);
    ClientImpl* client = FindClient(id);
    return client ? client->Hostname() : std::string();
}

std::string ClientManagerImpl::ClientKey(ClientId id)
{
    std::shared_lock lock(m_clientsMutex);
    ClientImpl* client = FindClient(id);
    return client ? client->ClientKey() : std::string();
}

bool ClientManagerImpl::IsLocal(ClientId id)
{
    std::shared_lock lock(m_clientsMutex);
    ClientImpl* client = FindClient(id);
    return client && client->IsLocal();
}

void ClientManagerImpl::Notify(std::uint32_t event, Client* client)
{
    // A client closed meanwhile (a failed send to it, say) may be reaped as
    // soon as this returns: what it sent last is not acted on, so no
    // handshake or command runs with the details of a client that is gone.
    if (!client->IsConnected())
        return;
    switch (event)
    {
    case DetailsReceived:
        if (!AwaitHandshake(*static_cast<ClientImpl*>(client)))
            break;
        Trace(TraceConnections, "Handshake for a client from ", AddressText(client->PeerAddress()));
        m_masterDeviceManager->OnClientDetails(client->Id());
        break;
    case DataReceived:
        if (!m_masterDeviceManager->HandleClientCommand(client->TakeReceivedData(), client->Id()))
            client->Disconnect();
        break;
    default:
        break;
    }
}
