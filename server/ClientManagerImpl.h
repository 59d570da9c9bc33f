#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "common/Socket.h"
#include "server/ClientImpl.h"
#include "server/ClientManager.h"

class MasterDeviceManager;

// The accept thread and the client list. A closed client stays listed (with
// its subscriptions) until the next reaping, which runs before every accept
// and again before an accepted connection is taken or refused; only
// connected clients count toward the limit of ten, so a client that has just
// left never keeps a newcomer out.
//
// Admission. Ten places. A remote address may hold at most
// kMaxUnapprovedPerAddress connections of clients that are not approved
// (those that have not said who they are count as not approved); a further
// connection from it is closed at once. With every place taken, a local
// newcomer gets the place of the longest-connected remote client that is not
// approved. A remote newcomer cannot be known before its client details, so
// while some place is held by such a client, up to kMaxWaiting remote
// newcomers are accepted beyond the places: once its details come, one that
// is approved takes the place of the longest-connected remote client that is
// not approved (or a place freed meanwhile), and any other is closed. A
// waiting client must say who it is first: any other command closes it. Its
// details must come within the frame time, as any client's must.
// Admissions and those promotions are serialised by the admission mutex.
//
// Lock order: client-list mutex, then (in SendWhere's predicate) the
// subscription mutex, then a client's queue mutex and its socket's send
// mutex. Nothing outside this class is called with the client-list mutex held
// except sends, disconnects and the predicate.
//
// The client-list mutex is shared by everything that only reads the list:
// sends, look-ups and counts. A client is thread-safe on its own (its queue
// and details have mutexes of their own), so a client thread that looks up
// its details to check a set never waits behind a poll's sends; only adding
// and reaping clients take it alone.
class ClientManagerImpl final : public ClientManager, public IObserver<Client>
{
public:
    static constexpr std::size_t kMaxClients = 10;
    // Connections of clients that are not approved one remote address may hold.
    static constexpr std::size_t kMaxUnapprovedPerAddress = 3;
    // Remote newcomers that may wait beyond the places for their details.
    static constexpr std::size_t kMaxWaiting = 4;
    // An accept refused for want of descriptors (or memory) is tried again
    // after this pause rather than at once: the listening socket is level
    // triggered and would fail again at once, a busy loop. Its backlog holds
    // the newcomers meanwhile (rather than a spare descriptor accepting and
    // closing them), so they are served once a descriptor is free again,
    // for instance when a client leaves (reaped before every accept).
    static constexpr std::chrono::milliseconds kAcceptRetryPause{100};

    // Claims the "ClientManager" singleton slot.
    explicit ClientManagerImpl(MasterDeviceManager* masterDeviceManager);
    ~ClientManagerImpl() override; // closes and joins every client

    void Run(StopCallback stop) override;
    void RequestExit() override;
    std::uint16_t Port() const override { return m_port.load(); }

    void SendToAll(const std::string& message) override;
    void SendToClient(ClientId id, const std::string& message) override;
    void SendToHost(const std::string& hostname, const std::string& message) override;
    void SendWhere(const std::string& message, const std::function<bool(ClientId)>& predicate) override;
    void SendToClientsWhere(const std::string& message,
                            const std::function<bool(const ClientInfo&)>& predicate) override;
    std::optional<ClientInfo> Info(ClientId id) override;

    std::size_t ConnectedClientCount() override;
    std::string Hostname(ClientId id) override;
    std::string ClientKey(ClientId id) override;
    bool IsLocal(ClientId id) override;

    // A client's events, on its receive thread.
    void Notify(std::uint32_t event, Client* client) override;

private:
    void ListenAndAccept();
    // Waits kAcceptRetryPause; true when an exit was requested meanwhile.
    bool PauseAccepting();
    void Reap();
    void Accept(std::unique_ptr<TcpSocket> connection);
    // The connected clients as the admission sees them (under the shared
    // client-list mutex; `dropLeft` first closes those whose peer has gone).
    struct Held
    {
        ClientInfo info;
        bool waiting = false;
    };
    std::vector<Held> HeldClients(bool dropLeft);
    bool IsApproved(const ClientInfo& client);
    // The place of the longest-connected remote client that is not approved
    // (not `newcomer`, not one still waiting) is freed for `who` (a line of
    // the log says so). False when there is none. Admission mutex held.
    bool MakeRoom(const std::optional<ClientId>& newcomer, const char* who);
    // A waiting client's details have come: it takes a place, or is closed
    // (false). Admission mutex not held.
    bool TakePlace(ClientId id);
    // Sends to one client (client-list mutex held); disconnects it on failure.
    static void SendTo(ClientImpl& client, const std::string& message);
    // The same with the per-client "Sending to" trace line.
    static void SendTracedTo(ClientImpl& client, const std::string& message);
    ClientImpl* FindClient(ClientId id); // client-list mutex held

    Socket m_listenSocket{Socket::Stream};
    std::mutex m_listenMutex;
    std::condition_variable m_exitRequested; // ends the pause between listening cycles
    std::atomic<bool> m_running{true};
    std::atomic<std::uint16_t> m_port{0};
    MasterDeviceManager* const m_masterDeviceManager;

    std::mutex m_admissionMutex;      // taken before the client-list mutex
    std::shared_mutex m_clientsMutex; // the client-list mutex
    std::vector<std::unique_ptr<ClientImpl>> m_clients;
    ClientId m_nextId = 0;
};
