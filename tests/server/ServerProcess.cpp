/*
 * Prepares an isolated environment for a server process, starts the server in it and reads its
 * state from what it prints. The fixture's constructor fills a temporary system root with registry
 * values through the kvreg tool, and startServer() points the child at that root, so settings must
 * be written before the start. The listening port is learnt by polling the trace output. The
 * network helpers change the namespace of the test itself, which programs started later inherit,
 * so they too have to run before the server.
 */
#include "tests/server/ServerProcess.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <regex>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace servertest {

using testsupport::ChildProcess;

// Waits for the tool to end, so the value is stored on return. A failure throws with the tool's
// error output.
void setRegistryValue(const std::filesystem::path& root, const std::string& key, const std::string& name,
                      const std::string& type, const std::string& data)
{
    ChildProcess::Options options;
    options.args = {"--root", root.string(), "set", key, name, type, data};
    ChildProcess kvreg(testsupport::binDir() / "kvreg", options);
    const auto status = kvreg.wait();
    if (status != 0)
        throw std::runtime_error("kvreg set " + name + " failed: " + kvreg.errors());
}

// Binds without naming a port, lets the system choose one and reads the choice back. The socket is
// closed before the return, so the number is not reserved.
std::uint16_t freeUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool enterOwnNetworkNamespace(std::string& why)
{
    if (::geteuid() != 0) {
        why = "a network namespace of its own needs root";
        return false;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
        return false;
    }
    // Opened after unshare(), because a socket belongs to the namespace in which it was made. A
    // new namespace starts with its loopback device down.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first, so that adding IFF_UP keeps the others.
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
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    // The label after the colon makes this an additional address; setting it on plain "lo" would
    // replace 127.0.0.1.
    std::strncpy(request.ifr_name, "lo:remote", IFNAMSIZ - 1);
    auto* address = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    address->sin_family = AF_INET;
    ::inet_pton(AF_INET, kRemoteAddress, &address->sin_addr);
    const bool added = fd >= 0 && ::ioctl(fd, SIOCSIFADDR, &request) == 0;
    if (!added)
        why = std::string("cannot add ") + kRemoteAddress + " to loopback: " + std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
    return added;
}

// The setting belongs to the current network namespace, so enter an own one first or the machine's
// range changes.
bool setEphemeralPortRange(std::uint16_t low, std::uint16_t high)
{
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << low << " " << high << "\n";
    // The write happens here, so a refusal by the kernel shows in the stream state that is
    // returned.
    range.flush();
    return static_cast<bool>(range);
}

// Failure is kept in m_bound and not thrown, so a test has to check bound() before it relies on
// the port.
HeldPort::HeldPort(int type, std::uint16_t port)
{
    m_fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    m_bound = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (m_bound && type == SOCK_STREAM)
        m_bound = ::listen(m_fd, 1) == 0;
}

// Frees the port, so the object must outlive the server run it is meant to disturb.
HeldPort::~HeldPort()
{
    ::close(m_fd);
}

ServerTest::ServerTest()
    : m_root("sonavir-server-test")
{
    // Written before any test body runs, so that the first start already finds these values.
    setRegistryValue(root(), "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", "sz", kServerMachineGuid);
    setSetting("KeepaliveTimeout", 5);
    m_discoveryPort = freeUdpPort();
    setSetting("DiscoveryPort", m_discoveryPort);
}

void ServerTest::setSetting(const std::string& name, std::uint32_t value)
{
    setRegistryValue(root(), kProductKey, name, "dword", std::to_string(value));
}

std::filesystem::path ServerTest::serverBinary() const
{
    return testsupport::binDir() / "SonavirServer";
}

std::filesystem::path ServerTest::authFile() const
{
    return root() / "ProgramData" / "Kestrovan" / "Sonavir" / "Server" / "Authorisation" / "auth.csv";
}

std::unique_ptr<ChildProcess> ServerTest::startServer(StartOptions options)
{
    ChildProcess::Options child;
    child.args = options.args;
    child.environment = options.environment;
    // Set after the test's own variables are copied, so it wins over them. The trace mask below
    // gives way to a test's value instead; by default it is passed in decimal, 0x7FFFF as 524287.
    child.environment["KESTROVAN_SYSROOT"] = root().string();
    if (options.traceMask != 0 && !child.environment.contains("OVERRIDE_TRACEMASK"))
        child.environment["OVERRIDE_TRACEMASK"] = std::to_string(options.traceMask);
    child.unsetEnvironment = options.unsetEnvironment;
    // These could come from the shell that runs the tests and change the server's behaviour, so
    // they are removed unless the test sets them itself.
    for (const char* inherited : {"LOGGING_MODE", "DISABLE_KEEPALIVE", "NOTIFY_SOCKET"})
        if (!child.environment.contains(inherited))
            child.unsetEnvironment.push_back(inherited);
    return std::make_unique<ChildProcess>(serverBinary(), child);
}

std::uint16_t ServerTest::tcpPort(ChildProcess& server)
{
    static const std::regex accepting("Accepting connections on port (\\d+)");
    unsigned long port = 0;
    const bool found = testsupport::waitUntil([&] {
        // The match points into this string, so the port is taken from it before the string goes
        // away.
        const std::string output = server.output();
        std::smatch match;
        if (!std::regex_search(output, match, accepting))
            return false;
        port = std::stoul(match[1].str());
        return true;
    });
    if (!found)
        throw std::runtime_error("the server did not start listening:\n" + server.output() + server.errors());
    return static_cast<std::uint16_t>(port);
}

std::uint16_t ServerTest::startListening()
{
    // The new server starts before the assignment destroys an old one, so stop a running server
    // first or the new one is refused.
    m_server = startServer();
    return tcpPort(*m_server);
}

std::optional<int> ServerTest::stop(ChildProcess& server)
{
    server.signal(SIGINT);
    return server.wait();
}

} // namespace servertest
