/*
 * Floods a server with connections that misbehave or linger around their first frame. The kind
 * selects an opening, sent once on connecting, and a unit repeated afterwards; either may be
 * empty. PeerCrowd calls back with a slot and its socket: connected() sends the opening, pass()
 * sends more or ends the connection, and the returned Next says what becomes of the socket.
 * Progress is kept per slot in m_peers, and replies are read and dropped.
 */
#include "tests/support/FirstFrameFlood.h"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>

#include "tests/support/ProtocolClient.h"

namespace testsupport {

const FirstFrameName kFirstFrames[16] = {
    {FirstFrame::KeepAlives, "keep-alives"},
    {FirstFrame::Trickled, "trickled"},
    {FirstFrame::Split, "split"},
    {FirstFrame::Oversized, "oversized"},
    {FirstFrame::Garbage, "garbage"},
    {FirstFrame::HalfClosed, "half-closed"},
    {FirstFrame::Reset, "reset"},
    {FirstFrame::Command, "command"},
    {FirstFrame::Subscription, "subscription"},
    {FirstFrame::DetailsReset, "details-reset"},
    {FirstFrame::DetailsLeave, "details-leave"},
    {FirstFrame::DetailsHalfClose, "details-half-close"},
    {FirstFrame::DetailsClose, "details-close"},
    {FirstFrame::SubscriptionHalfClose, "subscription-half-close"},
    {FirstFrame::SubscriptionClose, "subscription-close"},
    {FirstFrame::Silent, "silent"},
};

// A kind missing from the table gives "?", so a new one needs an entry there and a larger array
// bound.
const char* nameOf(FirstFrame kind)
{
    for (const FirstFrameName& entry : kFirstFrames)
        if (entry.kind == kind)
            return entry.name;
    return "?";
}

namespace {
using Clock = std::chrono::steady_clock;
// Length of a header such as "Length=ffffff ": 7 characters, 6 digits and a space.
constexpr std::size_t kHeaderSize = 14;
// A trickling or splitting peer sends its next piece after this pause.
constexpr auto kPiecePause = std::chrono::milliseconds(10);

// The unit a peer repeats for as long as it is connected; empty for one that
// sends its opening alone.
std::string unitOf(FirstFrame kind)
{
    switch (kind)
    {
    case FirstFrame::KeepAlives:
    case FirstFrame::Trickled:
    case FirstFrame::Split:
        return frame("<keep-alive/>");
    case FirstFrame::Oversized:
        return "x";
    case FirstFrame::Garbage:
        return "GET / HTTP/1.1\r\nHost: sonavir\r\n\r\n";
    default:
        return {};
    }
}

// What a peer sends once connected, before any unit.
std::string openingOf(FirstFrame kind)
{
    switch (kind)
    {
    case FirstFrame::Oversized:
        return "Length=ffffff ";
    case FirstFrame::HalfClosed:
    case FirstFrame::Reset:
        // Nine of the 14 header bytes; these kinds have no unit, so the header is never completed.
        return "Length=00";
    case FirstFrame::Command:
        return frame("<set devid=\"1\"><item id=\"2\" value=\"x\"/></set>");
    case FirstFrame::Subscription:
    case FirstFrame::SubscriptionHalfClose:
    case FirstFrame::SubscriptionClose:
        return frame("<device-subscribe devid=\"1\"/>");
    case FirstFrame::DetailsReset:
    case FirstFrame::DetailsLeave:
    case FirstFrame::DetailsHalfClose:
    case FirstFrame::DetailsClose:
        return frame(detailsOf("flood-pc", "flood-key"));
    default:
        return {};
    }
}

// Does not wait: a full socket buffer gives 0, and so does a failed send, so callers cannot tell
// the two apart. MSG_NOSIGNAL makes a send on a broken connection an ordinary error instead of a
// SIGPIPE.
std::size_t sendNow(int fd, const char* bytes, std::size_t size)
{
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}
} // namespace

// The callbacks capture `this` and index m_peers by slot without a bounds check, so it needs a
// Peer for each slot of the crowd: 3 addresses with 2 connections each make 6.
FirstFrameFlood::FirstFrameFlood(std::uint16_t port, const std::vector<std::string>& addresses, FirstFrame kind,
                                 std::size_t connectionsPerAddress, double connectionsPerSecond, const char* threadName)
    : m_kind(kind)
    , m_unit(unitOf(kind))
    , m_opening(openingOf(kind))
    , m_peers(addresses.size() * std::max<std::size_t>(1, connectionsPerAddress))
    , m_crowd(port, PeerCrowd::repeated(addresses, connectionsPerAddress), connectionsPerSecond, threadName)
{
    // Appends whole units until at least 65536 bytes stand ready for one large send; the 33-byte
    // garbage request fits 1986 times, 65538 bytes. This comes before the crowd starts, because
    // pass() reads it.
    while (!m_unit.empty() && m_stream.size() < 65536)
        m_stream += m_unit;
    PeerCrowd::Events events;
    events.connected = [this](std::size_t slot, int fd) { return connected(slot, fd); };
    events.pass = [this](std::size_t slot, int fd) { return pass(slot, fd); };
    // What came is dropped.
    events.readable = [](std::size_t, int fd) { return PeerCrowd::drain(fd, nullptr); };
    m_crowd.start(std::move(events));
}

PeerCrowd::Next FirstFrameFlood::connected(std::size_t slot, int fd)
{
    m_peers[slot] = Peer{};
    // An opening that does not go out whole in one send ends the connection, as nothing later
    // would send the remainder.
    if (!m_opening.empty() && sendNow(fd, m_opening.data(), m_opening.size()) != m_opening.size())
        return PeerCrowd::Next::Close;
    if (m_kind == FirstFrame::HalfClosed || m_kind == FirstFrame::DetailsHalfClose ||
        m_kind == FirstFrame::SubscriptionHalfClose)
        ::shutdown(fd, SHUT_WR);
    // The details and the reset reach the server together.
    if (m_kind == FirstFrame::DetailsReset)
        return PeerCrowd::Next::Reset;
    if (m_kind == FirstFrame::SubscriptionClose)
        return PeerCrowd::Next::Close;
    return PeerCrowd::Next::Keep;
}

PeerCrowd::Next FirstFrameFlood::pass(std::size_t slot, int fd)
{
    Peer& peer = m_peers[slot];
    // The first pass only counts and the second resets, so the opening has gone out some time
    // before the connection breaks off.
    if ((m_kind == FirstFrame::Reset || m_kind == FirstFrame::DetailsLeave) && ++peer.passes > 1)
        return PeerCrowd::Next::Reset;
    // What came meanwhile was read: the close is a plain one.
    if (m_kind == FirstFrame::DetailsClose && ++peer.passes > 1)
    {
        // Linux turns a close with unread input into a reset, so the input is drained first. When
        // the drain itself ends the connection, its verdict is passed on.
        const PeerCrowd::Next drained = PeerCrowd::drain(fd, nullptr);
        return drained == PeerCrowd::Next::Keep ? PeerCrowd::Next::Close : drained;
    }
    if (m_unit.empty())
        return PeerCrowd::Next::Keep;
    // All the socket takes, one byte, or the rest of the header or payload under way.
    const std::size_t at = peer.sent % m_unit.size();
    // `at` is the place within the current unit: after 100 bytes of a 33-byte unit it is 1.
    // Starting there in m_stream keeps the units unbroken even after a partial send.
    std::size_t size = m_stream.size() - at;
    if (m_kind == FirstFrame::Trickled || m_kind == FirstFrame::Split)
    {
        const auto now = Clock::now();
        if (now < peer.next)
            return PeerCrowd::Next::Keep;
        peer.next = now + kPiecePause;
        // At 0 a split peer sends the 14 header bytes, at 14 the payload; had only 5 gone out, the
        // next piece would be the missing 9.
        size = m_kind == FirstFrame::Trickled ? 1 : (at < kHeaderSize ? kHeaderSize - at : m_unit.size() - at);
    }
    peer.sent += sendNow(fd, m_stream.data() + at, size);
    return PeerCrowd::Next::Keep;
}

} // namespace testsupport
