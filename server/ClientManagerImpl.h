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
// Admission. Ten places, for clients that have said who they are (sent
// their client details, or a first command). A newcomer takes no place until
// then: it waits among at most kMaxPending connections, and a connection
// that has sent nothing never keeps a newcomer out. With kMaxPending
// waiting, one of them is closed for the newcomer: the one whose address has
// most strikes lately (connections reaped before they said who they were,
// and connections refused), then whose address holds most waiting
// connections, then the longest waiting; the newcomer itself is closed
// instead (a strike) only when it ranks above every one of them, so an
// address that keeps trying is refused at once and cheaply, while one with
// a clean record gets in. A remote address may hold at most
// kMaxUnapprovedPerAddress connections of clients that are not approved
// (waiting ones count); a further connection from it is closed at once, and
// so is any newcomer while every place is held by clients that cannot be
// made to go. Once a waiting client has said who it is it takes a free
// place; with none free, a local or approved one takes the place of the
// longest-connected remote client that is not approved, and any other is
// closed. Its details must come within the frame time, as any client's must.
// Admissions and those promotions are serialised by the admission mutex,
// which also guards the strikes.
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
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kMaxClients = 10;
    // Connections of clients that are not approved one remote address may hold.
    static constexpr std::size_t kMaxUnapprovedPerAddress = 3;
    // Connections that may wait for a place until they say who they are.
    static constexpr std::size_t kMaxPending = 16;
    // Addresses whose strikes are remembered, and for how long.
    static constexpr std::size_t kStrikeMemory = 256;
    static constexpr std::chrono::seconds kStrikeLife{60};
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
    // Whether a placed client may be made to go for a local or approved one.
    bool MayGo(const Held& held);
    // With kMaxPending connections waiting, closes one of them for a
    // newcomer; false when the newcomer ranks below none of them and is to be
    // closed instead. Admission mutex held.
    bool MakePendingRoom(const std::vector<Held>& held, bool local, std::uint32_t address);
    // Strikes of a remote address, lately (admission mutex held).
    unsigned StrikesOf(std::uint32_t address, Clock::time_point now) const;
    void AddStrike(std::uint32_t address, Clock::time_point now);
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

    std::mutex m_admissionMutex; // taken before the client-list mutex
    // Remote addresses whose connections were reaped before they said who
    // they are: how often, and last when (admission mutex).
    struct Strike
    {
        std::uint32_t address = 0;
        unsigned count = 0;
        Clock::time_point last;
    };
    std::vector<Strike> m_strikes;
    std::shared_mutex m_clientsMutex; // the client-list mutex
    std::vector<std::unique_ptr<ClientImpl>> m_clients;
    ClientId m_nextId = 0;
};
