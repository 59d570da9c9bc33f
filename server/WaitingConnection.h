#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Socket.h"
#include "server/Client.h"
#include "server/DoorState.h"

// A connection accepted without a place: it has no thread of its own, so a
// connection that is turned away costs the server an accept, a look at what
// it sent and a close. The accept thread looks at its first frame as it
// comes without taking it off the socket, so that the client's own thread,
// once it has a place, reads that frame as it reads any other; only
// keep-alives sent before it are taken and answered here, one a look, so
// that a connection never holds the accept thread for longer than a frame.
// Where it stands is its DoorState, which every rule of the door reads.
class WaitingConnection
{
public:
    using Clock = std::chrono::steady_clock;

    // What a look found.
    enum class Seen
    {
        Nothing,       // no whole frame yet
        KeepAlive,     // a keep-alive, taken and answered: what follows is looked at next time
        Chatty,        // more keep-alives than a client sends before its details (left unanswered)
        ClientDetails, // its client details (`hostname`, `clientKey`; `fits` false when malformed)
        Command,       // another frame: a first command
        PeerLeft,      // it can no longer hear (reset, failed), or shut its side with its first frame unfinished
        Malformed,     // a header that is no frame's
        TooLarge,      // a header that announces more than a client that is not approved may send (`announced`)
    };
    struct Look
    {
        Seen seen = Seen::Nothing;
        std::string hostname;
        std::string clientKey;
        bool fits = true;
        std::size_t announced = 0;
    };

    // A client says who it is at once and keeps alive every few seconds: a
    // connection may send this many keep-alives before its details, and one
    // more for each second it has waited. One that sends more is no client.
    static constexpr unsigned kKeepAlivesAtOnce = 2;
    static constexpr std::chrono::seconds kKeepAlivePace{1};

    // `deadline`: by when its client details must have come.
    WaitingConnection(ClientId id, std::unique_ptr<TcpSocket> socket, Clock::time_point deadline);

    // Looks at what has come, never waiting: at most one frame. A peer that
    // has ended its sending side after a whole frame has not gone: it still
    // hears, and is answered as any other (its end of stream closes its
    // connection once what it sent has been read).
    Look LookAtFirstFrame();
    // Where it stands; a look, LookAgainAt and TakeSocket move it on.
    DoorState State() const { return m_state; }
    // Nothing has come from it so far, not even part of a frame.
    bool SentNothing();
    // A frame begun and unfinished is looked at again this often (a peer
    // that trickles its frame costs a look now and then, never a busy door).
    static constexpr std::chrono::milliseconds kPartialLookInterval{20};
    // Its client details are whole, but its address's turn for a handshake
    // has not come, or no place is free yet while a leaving client holds
    // one: it waits here, without threads, and is looked at again at `when`
    // (not polled meanwhile, its frame waiting unread), past its deadline
    // too, since it has said who it is. One whose stream has ended stays
    // DoorState::Ended.
    void LookAgainAt(Clock::time_point when);
    // Whether a poll is to tell when something comes from it.
    bool Polled() const { return IsPolled(m_state); }
    // When it is to be looked at next unless something comes first.
    Clock::time_point DueAt() const;
    // Its client details are due by now and have not come.
    bool Overdue(Clock::time_point now) const { return DetailsAreDue(m_state) && now >= m_deadline; }

    ClientId Id() const { return m_id; }
    bool IsLocal() const { return m_isLocal; }
    std::uint32_t PeerAddress() const { return m_socket->Peer().address; }
    // "address:port", as the client's log lines name it.
    const std::string& AddressText() const { return m_address; }
    platform::SocketHandle Handle() const { return m_socket->Handle(); }
    Clock::time_point Deadline() const { return m_deadline; }
    // The socket, for the client that takes the place.
    std::unique_ptr<TcpSocket> TakeSocket()
    {
        m_state = DoorState::Placed;
        return std::move(m_socket);
    }

private:
    const ClientId m_id;
    std::unique_ptr<TcpSocket> m_socket;
    const bool m_isLocal;
    const std::string m_address;
    const Clock::time_point m_deadline;
    const Clock::time_point m_accepted = Clock::now();
    DoorState m_state = DoorState::Silent;
    Clock::time_point m_nextLook{}; // part-read, or waiting for its turn
    unsigned m_keepAlives = 0;      // taken and answered
};
