#include "server/WaitingConnection.h"

#include <algorithm>

#include "common/Framing.h"
#include "common/Logging.h"
#include "server/ClientImpl.h"
#include "server/ClientProtocol.h"

WaitingConnection::WaitingConnection(ClientId id, std::unique_ptr<TcpSocket> socket, Clock::time_point deadline)
    : m_id(id)
    , m_socket(std::move(socket))
    , m_isLocal(m_socket->IsLocalPeer())
    , m_address(m_socket->PeerAddressText() + ":" + std::to_string(m_socket->PeerPort()))
    , m_deadline(deadline)
{
}

WaitingConnection::Look WaitingConnection::LookAtFirstFrame()
{
    // A first frame larger than a client that is not approved may send is
    // never taken here: its header decides.
    char bytes[kNetworkHeaderSize + ClientImpl::kUnapprovedFrameLimit];
    Look look;
    const long got = m_socket->ReceiveNow(bytes, sizeof bytes, true);
    if (got == platform::kNothingWaiting)
        return look;
    if (got <= 0)
    {
        look.seen = Seen::PeerLeft;
        return look;
    }
    const auto size = static_cast<std::size_t>(got);
    const BufferedFrame frame =
        LookAtBufferedFrame(std::string_view(bytes, size), FrameSizeLimit{ClientImpl::kUnapprovedFrameLimit, {}});
    if (frame.result == FrameResult::Malformed)
    {
        look.seen = Seen::Malformed;
        return look;
    }
    if (frame.result == FrameResult::TooLarge)
    {
        look.seen = Seen::TooLarge;
        look.announced = frame.length;
        return look;
    }
    if (!frame.whole)
    {
        // A peer that has shut its side never finishes the frame.
        if (m_socket->PeerHasClosed())
        {
            look.seen = Seen::PeerLeft;
            return look;
        }
        m_state = DoorState::PartRead;
        m_nextLook = Clock::now() + kPartialLookInterval;
        return look;
    }
    const ClientMessageKind kind = RecogniseClientMessage(frame.payload);
    // A frame that would win a place, from a peer that can no longer hear
    // (details and a reset often come together): it goes as one turned away
    // does, never costing a client and its threads. One that has only ended
    // its sending side (a one-shot query) still hears: it is answered.
    if (kind != ClientMessageKind::KeepAlive && m_socket->PeerHasGone())
    {
        look.seen = Seen::PeerLeft;
        return look;
    }
    // A whole first frame that would win a place, its stream ended after
    // it: a one-shot query, or a peer that closed and will never read.
    // Which one, only a write would tell; the door judges it by what its
    // address has cost lately.
    if (kind != ClientMessageKind::KeepAlive && m_socket->PeerHasClosed())
        m_state = DoorState::Ended;
    switch (kind)
    {
    case ClientMessageKind::KeepAlive:
    {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - m_accepted);
        if (m_keepAlives >= kKeepAlivesAtOnce + static_cast<unsigned>(waited / kKeepAlivePace))
        {
            look.seen = Seen::Chatty;
            return look;
        }
        // Taken off the socket and answered; what follows waits for the next look.
        ++m_keepAlives;
        m_state = DoorState::KeptAlive;
        m_socket->ReceiveNow(bytes, kNetworkHeaderSize + frame.length);
        Trace(TraceConnections, "Keep alive received from ", m_address);
        m_socket->SendNow(MakeKeepAliveMessage());
        look.seen = Seen::KeepAlive;
        return look;
    }
    case ClientMessageKind::ClientDetails:
    {
        look.seen = Seen::ClientDetails;
        const std::optional<ClientDetails> details = ClientImpl::DetailsWithinLimits(frame.payload);
        look.fits = details.has_value();
        if (details)
        {
            look.hostname = details->hostname.value_or("");
            look.clientKey = details->clientKey.value_or("");
        }
        return look;
    }
    default:
        look.seen = Seen::Command;
        return look;
    }
}

bool WaitingConnection::SentNothing()
{
    char byte = 0;
    return m_state == DoorState::Silent && m_socket->ReceiveNow(&byte, 1, true) == platform::kNothingWaiting;
}

void WaitingConnection::LookAgainAt(Clock::time_point when)
{
    // One whose stream has ended stays so: it waits with that known.
    if (m_state != DoorState::Ended)
        m_state = DoorState::WaitsForTurn;
    m_nextLook = when;
}

WaitingConnection::Clock::time_point WaitingConnection::DueAt() const
{
    switch (m_state)
    {
    case DoorState::Silent:
    case DoorState::KeptAlive:
        return m_deadline;
    case DoorState::PartRead:
        return std::min(m_deadline, m_nextLook);
    case DoorState::WaitsForTurn:
    case DoorState::Ended:
        return m_nextLook;
    case DoorState::Placed:
    case DoorState::Leaving:
        break;
    }
    return Clock::time_point::max();
}
