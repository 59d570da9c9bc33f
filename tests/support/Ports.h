#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A port of this machine that nothing holds at the moment of the call (the
// kernel's choice for port 0), for a server or discovery port no other test
// running beside this one uses.
std::uint16_t freeUdpPort();
std::uint16_t freeTcpPort();

// A UDP port for a server a test starts, stopped and started again, that
// no other test takes while this object lives: below the kernel's ephemeral
// range (the kernel never hands it to another socket by chance, as it can a
// port it chose once and saw released), claimed by an flock in /tmp that
// every test process sees, whatever its network namespace, and found free
// when claimed. Throws when every port of its range is held.
class ReservedUdpPort
{
public:
    ReservedUdpPort();
    ~ReservedUdpPort();
    ReservedUdpPort(const ReservedUdpPort&) = delete;
    ReservedUdpPort& operator=(const ReservedUdpPort&) = delete;
    std::uint16_t port() const { return m_port; }

    static constexpr std::uint16_t kFirst = 24000;
    static constexpr std::uint16_t kCount = 2000;

private:
    int m_lockFd = -1;
    std::uint16_t m_port = 0;
};

// A socket of this test that holds a port (SOCK_DGRAM or SOCK_STREAM, the
// latter listening), so the server cannot have it.
class HeldPort
{
public:
    HeldPort(int type, std::uint16_t port);
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool bound() const { return m_bound; }

private:
    int m_fd = -1;
    bool m_bound = false;
};

// Moves this test process (and every program it starts from now on) into a
// network namespace of its own with loopback up. False, with the reason in
// `why`, where namespaces cannot be made (not root).
bool enterOwnNetworkNamespace(std::string& why);

// The address from which a test plays a client on another machine: neither
// a loopback address nor the server's own end of the connection.
constexpr const char* kRemoteAddress = "10.77.0.2";
// Addresses of further machines, for tests that tell machines apart.
constexpr const char* kOtherRemoteAddresses[] = {"10.77.0.3", "10.77.0.4", "10.77.0.5"};

// Enters a network namespace of its own (enterOwnNetworkNamespace) and gives
// its loopback device kRemoteAddress and kOtherRemoteAddresses as well, so
// that a client bound to one of them connects to 127.0.0.1 as a remote peer.
// False, with the reason in `why`, where that cannot be done.
bool enterNetworkWithRemotePeer(std::string& why);

// Gives the loopback device of this test's own network namespace `count`
// further addresses 10.78.X.Y (an alias each), the source addresses of as
// many machines; false, with the reason in `why`, where that cannot be done.
bool addPeerAddresses(std::size_t count, std::vector<std::string>& addresses, std::string& why);

// Connections waiting in the listen queue of this network namespace's
// listening TCP socket on `port` (accepted by the system, not yet by the
// program); nothing when no such socket listens.
std::optional<std::size_t> listenQueueLength(std::uint16_t port);

// Sets the ephemeral port range of this network namespace.
bool setEphemeralPortRange(std::uint16_t low, std::uint16_t high);

// The ephemeral port range of this network namespace set for the object's
// life: the range it found is set again when it goes. A test that entered a
// namespace of its own stays in it, and so do the tests the process runs
// after it: a range narrowed to one port would leave them none to connect
// from.
class EphemeralPortRange
{
public:
    EphemeralPortRange(std::uint16_t low, std::uint16_t high);
    ~EphemeralPortRange();
    EphemeralPortRange(const EphemeralPortRange&) = delete;
    EphemeralPortRange& operator=(const EphemeralPortRange&) = delete;

    // Whether the range was set.
    bool set() const { return m_set; }

private:
    std::uint16_t m_oldLow = 0;
    std::uint16_t m_oldHigh = 0;
    bool m_read = false;
    bool m_set = false;
};

} // namespace testsupport
