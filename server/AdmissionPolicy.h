#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "server/AddressEvents.h"
#include "server/Client.h"
#include "server/DoorState.h"

// Who may connect, who holds one of the ten places, who goes to make room,
// and how often a client that is not approved is given a handshake. The
// client manager asks it with a snapshot of its connections and carries its
// answers out; it keeps only what it remembers of addresses (their penalties
// and their handshakes). Not thread-safe: the client manager asks it under
// its admission mutex.
//
// Where each connection stands is its DoorState (server/DoorState.h), and
// every rule here reads it: nothing else says whether a connection waits,
// has said who it is or holds a place.
//
// What each address costs the door is counted in one place, its penalty:
// one for each of its connections that went before it said who it was, or
// said it and went (or ended its stream) before its turn, that was refused
// at the door or for its address's bound, that was closed in the waiting
// room for a newcomer, and each placed client of it that left its answers
// unread (its peer reset, a write to it failed, or it ended its stream and
// read nothing for a frame time). A penalty counts for kPenaltyLife. Every
// rule reads it: who goes first from the waiting room, who is made to go
// from a place, whether a connection whose stream ended before its place is
// served, and whether a newcomer is refused at the door.
//
// Places. Ten, for clients that have said who they are (sent their client
// details, or a first command). A newcomer takes no place until then: it
// waits in a room of at most kMaxPending connections that have not said who
// they are. With kMaxPending there, what has come on each of them is read,
// and then one is closed for the newcomer (a penalty for its address):
// FirstToGo, the one whose address weighs most (its penalty plus its
// connections in the room; every connection from this machine counts as one
// address), of equal weight a remote one before one from this machine, of
// several the longest waiting. So neither silent remote nor silent local connections,
// however many, keep the other out, and an address whose connections keep
// being closed goes before a fresh one. The newcomer, which has not said
// anything yet either, is closed instead (a further penalty) only when it
// is remote and its address's penalty makes it weigh more than the one that
// would go: a connection that has sent nothing never keeps a newcomer out,
// while an address that keeps trying is refused at once and cheaply. A
// connection that has said who it is and waits for its turn is not in the
// room: it is never closed for a newcomer, and never keeps one out.
//
// A remote address may hold at most kMaxUnapprovedPerAddress connections of
// clients that are not approved, those waiting for their turn included. A
// connection is judged by who it says it is, once it says it: a further one
// that is not approved is closed then, a penalty; an approved one, or one
// from this machine, is never kept out by its address's others, silent
// ones least of all. Once a waiting client has said who it is it takes a
// free place; with none free, a local or approved one takes the place of a
// remote client that is not approved, of the address with the highest
// penalty first, of several the longest connected; a remote one that is not
// approved takes the place of such a client whose address churns far more
// than its own (ChurnOf), the most churning first, so that peers that churn
// or reconnect never keep out a machine that asks once; any other is
// closed. A client that is leaving (its peer has ended its stream or gone)
// holds its place (and its threads) until what it sent is handled and it is
// answered; a newcomer that finds every place held and one of them so
// freeing waits for that place, without threads, a frame time at most past
// its deadline. A newcomer is closed at once while every place is held by
// clients that cannot be made to go.
//
// A remote client that is not approved whose stream ended before its place
// (DoorState::Ended: a one-shot query, or a peer that closed both ways,
// which look alike until the server writes) is served, in its address's
// turn, while its address has no penalty; with one it is closed as one that
// reset is, and it never waits at the door for a place to be freed.
//
// Handshakes. Every handshake costs the device manager the descriptions and
// values of every device, and the memory of what is queued until the client
// has read it. A remote client that is not approved is given one at once
// while its address has had fewer than kHandshakeBurst lately, and then one
// per kHandshakeInterval from that address; until its turn its client waits
// (reading nothing more from its peer), and a client that goes meanwhile is
// given none. Its place waits for that turn too, whatever its first frame
// (client details or a command). So a peer that reconnects and says who it is over and over
// costs the server one handshake a second, whatever its pace.
class AdmissionPolicy
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kMaxClients = 10;
    static constexpr std::size_t kMaxUnapprovedPerAddress = 3;
    static constexpr std::size_t kMaxPending = 16;
    // Addresses whose penalties (and, apart, whose handshakes) are remembered.
    static constexpr std::size_t kAddressMemory = 256;
    static constexpr std::chrono::seconds kPenaltyLife{60};
    static constexpr unsigned kHandshakeBurst = 3;
    static constexpr std::chrono::seconds kHandshakeInterval{1};
    // The address every connection from this machine counts as.
    static constexpr std::uint32_t kThisMachine = 0x7f000001;

    // The address a connection counts as.
    static std::uint32_t AddressOf(bool local, std::uint32_t address) { return local ? kThisMachine : address; }

    // A connection as the policy sees it.
    struct Connection
    {
        ClientId id = 0;
        std::uint32_t address = 0; // IPv4, host order
        bool local = false;
        DoorState state = DoorState::Silent;
        bool approved = false; // may change device values (the local client is); false until it says who it is
    };

    // A newcomer at the door: admitted (after `close` is closed, when set),
    // or refused.
    struct Entry
    {
        enum class Verdict
        {
            Admit,
            NoPlace,       // every place held by clients that cannot be made to go
            NoWaitingPlace // every waiting place held by connections its address's penalty ranks below
        };
        Verdict verdict = Verdict::Admit;
        std::optional<ClientId> close; // a connection in the room, closed for it
    };

    // Whether a handshake may be given now, and when to ask again if not.
    struct Handshake
    {
        bool now = true;
        Clock::time_point retryAt{};
        bool episodeBegins = false; // the address's first wait since it slowed down
    };

    // True when the places are all taken by clients that cannot be made to
    // go, as far as `held` shows (the caller may look again, having dropped
    // clients whose peers have gone, before it refuses).
    static bool PlacesFull(const std::vector<Connection>& held);
    // The newcomer's verdict (it has said nothing yet). A refusal of a
    // remote newcomer counts as a penalty of its address.
    Entry AtTheDoor(const std::vector<Connection>& held, bool local, std::uint32_t address, Clock::time_point now);

    // A waiting client has said who it is: whether it may take a place, and
    // the clients that may be closed to make room for it, oldest first (the
    // caller closes the first still connected). An empty list with `free`
    // false means it is to be closed; so does `addressFull` (a penalty, the
    // caller's to count), when it is a remote client that is not approved
    // whose address holds its bound of them (`unapprovedOfAddress`).
    struct Placement
    {
        bool free = false;
        // None is free, but a client that is leaving (its peer has ended
        // its stream or gone) still holds one until what it sent is handled
        // and it is answered: the newcomer may wait for it.
        bool freeing = false;
        std::vector<ClientId> mayGo;
        bool addressFull = false;
        std::size_t unapprovedOfAddress = 0;
        // Its stream ended before its place, from an address with a
        // penalty: closed as one that reset is (a penalty, the caller's).
        bool costly = false;
    };
    Placement PlaceFor(const std::vector<Connection>& held, const Connection& newcomer, Clock::time_point now) const;

    // One more penalty for an address (AddressOf for a local one): see above
    // for what costs one.
    void AddPenalty(std::uint32_t address, Clock::time_point now);
    unsigned PenaltyOf(std::uint32_t address, Clock::time_point now) const;
    // Of `candidates` (connections in `held`), the one to close first to
    // make room: the address that weighs most, of equal weight remote
    // before local, the longest waiting; none when there is no candidate.
    std::optional<ClientId> FirstToGo(const std::vector<Connection>& held, const std::vector<ClientId>& candidates,
                                      Clock::time_point now) const;
    // How many handshakes a remote address of clients that are not approved
    // has been given lately.
    unsigned AsksOf(std::uint32_t address, Clock::time_point now) const;
    // How far an address churns (identities changed, connections made again):
    // its handshakes lately beyond one for each connection it holds now (0
    // for one whose machines asked once each, however many; a newcomer
    // refused a place is given none, so trying again costs it nothing).
    unsigned ChurnOf(const std::vector<Connection>& held, std::uint32_t address, Clock::time_point now) const;

    // Asked for a remote client that is not approved, before its handshake;
    // a handshake given now counts at once.
    Handshake TakeHandshake(std::uint32_t address, Clock::time_point now);

private:
    // An address's penalty plus its connections in the waiting room.
    std::size_t WeightOf(const std::vector<Connection>& held, std::uint32_t key, Clock::time_point now) const;

    // Generic cell rate: the address is due a handshake once `due` minus the
    // burst's allowance has passed; `limited` marks an episode of waiting.
    struct Handshakes
    {
        std::uint32_t address = 0;
        Clock::time_point due{};
        bool limited = false;
    };

    // Connections that went before they said who they were, and refusals.
    AddressEvents<Clock::time_point> m_penalties{kAddressMemory, kPenaltyLife};
    // Handshakes given to remote clients that are not approved.
    AddressEvents<Clock::time_point> m_asks{kAddressMemory, kPenaltyLife};
    std::vector<Handshakes> m_handshakes;
};
