/*
 * Finds, reserves and occupies ports, and shapes the network namespace a test runs in. Free ports
 * come from binding to port 0, while a reserved port is guarded by a lock file and probed with a
 * HeldPort. The namespace functions work through ioctl calls on a throwaway socket and report
 * failures in `why`; a namespace must be entered before addresses are added to it or its port
 * range is changed. The port range and listen queue are handled through files under /proc.
 */
#include "tests/support/Ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

std::uint16_t freePort(int type)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("cannot open a socket to find a free port");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel choose, and getsockname then overwrites address with the
    // choice. The socket is closed before the return, so nothing holds the port afterwards.
    const bool found = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!found)
        throw std::runtime_error("cannot find a free port");
    return ntohs(address.sin_port);
}

} // namespace

ReservedUdpPort::ReservedUdpPort()
{
    // Starting from the process id spreads test processes over the range. Process 4321 starts at
    // 4321 % 2000 = 321 and tries port 24321 first; after 25999 the search wraps to 24000.
    const int start = static_cast<int>(::getpid() % kCount);
    for (int i = 0; i < kCount && m_port == 0; ++i)
    {
        const auto port = static_cast<std::uint16_t>(kFirst + (start + i) % kCount);
        const std::string path = "/tmp/.sonavir-test-udp-" + std::to_string(port) + ".lock";
        // The lock, not the file, is the claim, so a file left by an earlier run does no harm.
        // O_CLOEXEC keeps programs the test starts from inheriting the descriptor, which would
        // keep the lock alive after this object is gone.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        // Held by no other test, and by nothing else on this machine.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && HeldPort(SOCK_DGRAM, port).bound())
        {
            // The HeldPort in the condition was a temporary and has already closed its socket, so
            // the server can bind the port while the lock stays held.
            m_lockFd = fd;
            m_port = port;
        }
        else
            ::close(fd);
    }
    if (m_port == 0)
        throw std::runtime_error("no free UDP port between " + std::to_string(kFirst) + " and " +
                                 std::to_string(kFirst + kCount - 1));
}

ReservedUdpPort::~ReservedUdpPort()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd); // releases the lock
}

std::uint16_t freeUdpPort()
{
    return freePort(SOCK_DGRAM);
}

std::uint16_t freeTcpPort()
{
    return freePort(SOCK_STREAM);
}

// Does not throw when the port is taken: the caller must ask bound(). A failed socket call ends
// the same way, since the bind on it fails.
HeldPort::HeldPort(int type, std::uint16_t port)
{
    m_fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    m_bound = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // A stream socket that is bound but not listening would refuse connections, so holding the
    // port includes listening.
    if (m_bound && type == SOCK_STREAM)
        m_bound = ::listen(m_fd, 1) == 0;
}

HeldPort::~HeldPort()
{
    ::close(m_fd);
}

bool enterOwnNetworkNamespace(std::string& why)
{
    if (::geteuid() != 0)
    {
        why = "a network namespace of its own needs root";
        return false;
    }
    // unshare moves the calling thread; threads and programs it starts later inherit the
    // namespace. Call this before starting any thread that has to be inside.
    if (::unshare(CLONE_NEWNET) != 0)
    {
        why = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
        return false;
    }
    // Loopback is down in a new namespace. The flags are read first and written back with IFF_UP
    // added, so the others keep their values.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!up)
        why = std::string("cannot bring loopback up: ") + std::strerror(errno);
    return up;
}

bool enterNetworkWithRemotePeer(std::string& why)
{
    if (!enterOwnNetworkNamespace(why))
        return false;
    // Opened after the namespace is entered, because a socket belongs to the namespace it was made
    // in.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // One alias of loopback per address: "lo:remote", then "lo:remote1" ...
    auto add = [fd, &why](const std::string& alias, const char* text) {
        ifreq request{};
        // The zeroed request and the limit of IFNAMSIZ - 1 keep the label terminated.
        std::strncpy(request.ifr_name, alias.c_str(), IFNAMSIZ - 1);
        auto* address = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
        address->sin_family = AF_INET;
        ::inet_pton(AF_INET, text, &address->sin_addr);
        const bool added = fd >= 0 && ::ioctl(fd, SIOCSIFADDR, &request) == 0;
        if (!added)
            why = std::string("cannot add ") + text + " to loopback: " + std::strerror(errno);
        return added;
    };
    bool added = add("lo:remote", kRemoteAddress);
    int index = 1;
    // Once one address fails the rest are skipped, so `why` keeps the first failure.
    for (const char* other : kOtherRemoteAddresses)
        added = added && add("lo:remote" + std::to_string(index++), other);
    if (fd >= 0)
        ::close(fd);
    return added;
}

bool addPeerAddresses(std::size_t count, std::vector<std::string>& addresses, std::string& why)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        why = std::string("no socket: ") + std::strerror(errno);
        return false;
    }
    addresses.clear();
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::string address = "10.78." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        ifreq request{};
        // Each address needs a label of its own, since setting an address on an existing label
        // replaces the one there.
        const std::string label = "lo:p" + std::to_string(i);
        std::strncpy(request.ifr_name, label.c_str(), IFNAMSIZ - 1);
        auto* inet = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
        inet->sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &inet->sin_addr);
        if (::ioctl(fd, SIOCSIFADDR, &request) != 0)
        {
            // Addresses added before the failure stay on the device and in `addresses`.
            why = "cannot add " + address + " to loopback: " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        addresses.push_back(address);
    }
    ::close(fd);
    return true;
}

namespace {
constexpr const char* kPortRangeFile = "/proc/sys/net/ipv4/ip_local_port_range";
}

bool setEphemeralPortRange(std::uint16_t low, std::uint16_t high)
{
    std::ofstream range(kPortRangeFile);
    range << low << " " << high << "\n";
    // The kernel judges the range when it is written, so the stream must be flushed before its
    // state can tell whether the range was accepted.
    range.flush();
    return static_cast<bool>(range);
}

EphemeralPortRange::EphemeralPortRange(std::uint16_t low, std::uint16_t high)
{
    std::ifstream current(kPortRangeFile);
    // Read before the new range is set. If the reading fails, the destructor has nothing to
    // restore and leaves the range alone.
    m_read = static_cast<bool>(current >> m_oldLow >> m_oldHigh);
    m_set = setEphemeralPortRange(low, high);
}

EphemeralPortRange::~EphemeralPortRange()
{
    if (m_set && m_read)
        setEphemeralPortRange(m_oldLow, m_oldHigh);
}

std::optional<std::size_t> listenQueueLength(std::uint16_t port)
{
    // Each line: "sl local_address rem_address st tx_queue:rx_queue ..."; a
    // listening socket (st 0A) counts its waiting connections in rx_queue.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues) || state != "0A")
            continue;
        // The port is in hexadecimal: a local address of 0100007F:1F90 is port 8080. The address
        // part is not compared, so the first listener on the port is the one reported.
        const auto colon = local.find(':');
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        const auto split = queues.find(':');
        if (split == std::string::npos)
            continue;
        // Also hexadecimal: queues of 00000000:0000000A give 10 waiting connections.
        return static_cast<std::size_t>(std::stoul(queues.substr(split + 1), nullptr, 16));
    }
    return std::nullopt;
}

} // namespace testsupport
