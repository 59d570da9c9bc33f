#include "server/WaitingConnection.h"

#include <cstring>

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
    m_partialBytes = 0;
    for (;;)
    {
        const long got = m_socket->ReceiveNow(bytes, sizeof bytes, true);
        if (got == platform::kNothingWaiting)
            return look;
        if (got <= 0)
        {
            look.seen = Seen::PeerLeft;
            return look;
        }
        const auto size = static_cast<std::size_t>(got);
        const auto partial = [&] {
            m_partialBytes = size;
            m_nextLook = Clock::now() + kPartialLookInterval;
            return look;
        };
        if (size < kNetworkHeaderSize)
            return partial();
        const std::optional<std::size_t> length = ParseNetworkHeader(bytes, kNetworkHeaderSize);
        if (!length)
        {
            look.seen = Seen::Malformed;
            return look;
        }
        if (*length > ClientImpl::kUnapprovedFrameLimit)
        {
            look.seen = Seen::TooLarge;
            look.announced = *length;
            return look;
        }
        if (size < kNetworkHeaderSize + *length)
            return partial();
        // As the frame reader hands it on: a zero byte ends the text.
        std::string payload(bytes + kNetworkHeaderSize, *length);
        payload.resize(std::min(payload.find('\0'), payload.size()));
        switch (RecogniseClientMessage(payload))
        {
        case ClientMessageKind::KeepAlive:
        {
            // Taken off the socket and answered; what follows is looked at next.
            m_socket->ReceiveNow(bytes, kNetworkHeaderSize + *length);
            Trace(TraceConnections, "Keep alive received from ", m_address);
            m_socket->SendNow(MakeKeepAliveMessage());
            continue;
        }
        case ClientMessageKind::ClientDetails:
        {
            look.seen = Seen::ClientDetails;
            const std::optional<ClientDetails> details = ClientImpl::DetailsWithinLimits(payload);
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
}
