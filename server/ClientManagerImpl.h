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
#include "server/AdmissionPolicy.h"
#include "server/ClientImpl.h"
#include "server/ClientManager.h"
#include "server/WaitingConnection.h"

class MasterDeviceManager;

// The accept thread and the client list. A closed client stays listed (with
// its subscriptions) until the next reaping, which runs before every accept
// and again before an accepted connection is taken or refused; only
// connected clients count toward the limit of ten, so a client that has just
// left never keeps a newcomer out, unless its thread still handles its last
// message (a handshake, say): then it keeps its place until it is reaped, so
// that clients reconnecting as fast as they can never have more threads
// than the places.
//
// Admission: who waits, who takes one of the ten places, who goes to make
// room and how often a client that is not approved is given a handshake is
// the AdmissionPolicy's to say; this class carries it out, asking it with a
// snapshot of the clients and waiting connections under the admission mutex,
// which serialises admissions and placements and guards the policy's memory.
//
// The door: a connection waits for its place as a WaitingConnection, with
// no thread of its own. The accept thread waits in one poll on the listening
// socket and the waiting connections, takes the listen queue whole each
// time, and looks at a waiting connection's first frame as it comes, one
// frame a look, so that no connection holds the others; only once that
// frame wins it a place does it become a ClientImpl with its threads: not
// when its peer can no longer hear by then (details and a reset often come
// together), nor, for a remote client that is not approved, before its
// address's turn for a handshake, which it waits for at the door, whatever
// its first frame. A peer that has only ended its sending side (a one-shot
// query) still hears: it takes its place, its frames are read up to the end
// of its stream and answered, and the end closes it; one that is remote and
// not approved is served so only while its address has no penalty, since
// until the server writes it looks like a peer that closed both ways. So a connection turned away or gone
// costs an accept, a look and a close, an address's places come no faster
// than its handshakes, and the queue never fills behind peers that churn.
//
// Where each connection stands is its DoorState (server/DoorState.h): the
// policy's view of every connection, the deadlines, the penalties and the
// log lines all read it, so a connection that has said who it is and waits
// for its turn is never taken for one that has said nothing.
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

    static constexpr std::size_t kMaxClients = AdmissionPolicy::kMaxClients;
    // An accept refused for want of descriptors (or memory) is tried again
    // after this pause rather than at once: the listening socket is level
    // triggered and would fail again at once, a busy loop. Its backlog holds
    // the newcomers meanwhile (rather than a spare descriptor accepting and
    // closing them), so they are served once a descriptor is free again,
    // for instance when a client leaves (reaped before every accept).
    static constexpr std::chrono::milliseconds kAcceptRetryPause{100};
    // A newcomer waiting for the place of a leaving client is looked
    // at again this often (that client is reaped once its thread is done).
    static constexpr std::chrono::milliseconds kPlaceLookInterval{20};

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
    bool Hears(ClientId id) override;
    std::vector<ClientInfo> ConnectedClients() override;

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
    // Takes the connections the backlog holds, each at the door; false when
    // the listening socket failed (or the exit request closed it).
    bool AcceptAll(bool& shortOfResources);
    // Closes one of the waiting connections from which nothing has come
    // (a penalty for its address), the first to go as the room chooses
    // (AdmissionPolicy::FirstToGo: the address that weighs most, of equal
    // weight remote before local, the longest waiting); false when there is
    // none.
    bool CloseLongestSilent();
    // A penalty for the address of a waiting connection that goes without
    // a place, when its DoorState says it costs one.
    void Penalise(const WaitingConnection& connection);
    // Reads what has come on each connection in the waiting room, so that
    // none is judged by a look older than what its socket holds.
    void LookAtTheRoom();
    // Until a waiting connection's deadline, or the next look at one with
    // part of a frame; -1 with none waiting.
    int MillisecondsToNextLook() const;
    // A newcomer: refused, or waiting (with no thread) for its first frame.
    void AcceptAtTheDoor(std::unique_ptr<TcpSocket> connection);
    // Looks at the waiting connections that have something, or whose
    // deadline has come; drops those that are done.
    void LookAtWaiting(const std::vector<ClientId>& ready);
    // True while the connection still waits; false once it was placed
    // (its socket taken) or is to be closed.
    bool LookAt(WaitingConnection& connection);
    // Its first frame has come (`details`: its client details): it takes a
    // place (and threads of its own) or is turned away, false either way;
    // or, a remote client that is not approved whose address's turn for a
    // handshake has not come, it waits on for it, true.
    bool Place(WaitingConnection& connection, const std::string& hostname, const std::string& key, bool details);
    // The clients and waiting connections as the admission sees them
    // (under the shared client-list mutex; `dropLeft` first closes clients
    // whose peer has gone), in accept order; the approval list is asked
    // after the mutex is let go. Accept thread only.
    std::vector<AdmissionPolicy::Connection> HeldClients(bool dropLeft);
    bool IsApproved(const ClientInfo& client);
    // Closes the first of `mayGo` still connected for `who` (a line of the
    // log says so); false when none is. Admission mutex held.
    bool MakeRoom(const std::vector<ClientId>& mayGo, const char* who);
    // Before a handshake: a remote client that is not approved waits for its
    // address's turn (AdmissionPolicy::TakeHandshake), unless its first
    // details had it at the door. False when it went meanwhile, and is to
    // be given none.
    bool AwaitHandshake(ClientImpl& client);
    // The lines of a client that waits for its address's turn (`who`: its
    // "address:port").
    static void SayItWaitsForItsTurn(std::uint32_t address, const std::string& who,
                                     const AdmissionPolicy::Handshake& handshake);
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
    AdmissionPolicy m_policy;         // admission mutex
    std::shared_mutex m_clientsMutex; // the client-list mutex
    std::vector<std::unique_ptr<ClientImpl>> m_clients;
    // Accepted connections without a place yet (accept thread only).
    std::vector<std::unique_ptr<WaitingConnection>> m_waiting;
    ClientId m_nextId = 0; // accept thread only
};
