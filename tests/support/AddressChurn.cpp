/*
 * Drives many connections that keep changing identity, with PeerCrowd doing the connecting and
 * calling back by slot. A new connection goes to present(), which sends an identity and a
 * subscription; incoming bytes go to read(), which cuts them into frames and calls present() again
 * once an approval arrives. Each slot has its own buffer for a frame that is still incomplete.
 */
#include "tests/support/AddressChurn.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <sys/socket.h>

#include "tests/support/ProtocolClient.h"

namespace testsupport {

namespace {
constexpr std::size_t kHeaderSize = 14;
} // namespace

AddressChurn::AddressChurn(std::uint16_t port, const std::vector<std::string>& addresses, double connectionsPerSecond,
                           std::size_t connectionsPerAddress, const char* threadName)
    : m_received(addresses.size() * std::max<std::size_t>(1, connectionsPerAddress))
    , m_crowd(port, PeerCrowd::repeated(addresses, connectionsPerAddress), connectionsPerSecond, threadName)
{
    PeerCrowd::Events events;
    events.connected = [this](std::size_t slot, int fd) {
        // A slot is reused when its peer connects again; half a frame left from the old connection
        // would misalign the new stream.
        m_received[slot].clear();
        return present(fd);
    };
    events.readable = [this](std::size_t slot, int fd) { return read(slot, fd); };
    m_crowd.start(std::move(events));
}

PeerCrowd::Next AddressChurn::present(int fd)
{
    const std::string n = std::to_string(m_identities++);
    const std::string bytes =
        frame(detailsOf("churn-" + n, "churn-key-" + n)) + frame("<device-subscribe devid=\"1\"/>");
    // A full send buffer keeps the connection, but a partial send closes it, since the server
    // would be left with a cut frame.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The peer closes a connection that does not take them.
    const bool taken =
        sent == static_cast<ssize_t>(bytes.size()) || (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    return taken ? PeerCrowd::Next::Keep : PeerCrowd::Next::Close;
}

PeerCrowd::Next AddressChurn::read(std::size_t slot, int fd)
{
    std::string& bytes = m_received[slot];
    if (PeerCrowd::drain(fd, &bytes) == PeerCrowd::Next::ClosedByServer)
        return PeerCrowd::Next::ClosedByServer;
    bool answered = false;
    std::size_t at = 0;
    while (bytes.size() - at >= kHeaderSize)
    {
        // The length is six hex digits at offset 7: "00001a" is 26, so that frame takes 14 + 26 =
        // 40 bytes.
        const std::size_t length = std::strtoul(bytes.substr(at + 7, 6).c_str(), nullptr, 16);
        if (bytes.size() - at - kHeaderSize < length)
            break;
        // Several approvals in one read still lead to one new identity.
        answered = answered || bytes.compare(at + kHeaderSize, 10, "<approval ") == 0;
        at += kHeaderSize + length;
    }
    bytes.erase(0, at);
    if (!answered)
        return PeerCrowd::Next::Keep;
    ++m_answered;
    return present(fd);
}

} // namespace testsupport
