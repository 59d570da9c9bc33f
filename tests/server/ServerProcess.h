#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace servertest {

constexpr const char* kProductKey = "HKLM\\SOFTWARE\\Kestrovan\\Sonavir";
constexpr const char* kServerMachineGuid = "5e7a3c1d-0b4f-4e2a-9c8d-1f2e3d4c5b6a";
// Every trace category the server tests.
constexpr std::uint32_t kAllTraces = 0x7FFFF;

// Sets a value of the registry store of a system root with the kvreg tool.
void setRegistryValue(const std::filesystem::path& root, const std::string& key, const std::string& name,
                      const std::string& type, const std::string& data);

// A free UDP port of loopback, for a discovery port no other test uses.
std::uint16_t freeUdpPort();

// Moves this test process (and every program it starts from now on) into a
// network namespace of its own with loopback up. False, with the reason in
// `why`, where namespaces cannot be made (not root).
bool enterOwnNetworkNamespace(std::string& why);

// The address from which a test plays a client on another machine: neither
// a loopback address nor the server's own end of the connection.
constexpr const char* kRemoteAddress = "10.77.0.2";

// Enters a network namespace of its own (enterOwnNetworkNamespace) and gives
// its loopback device kRemoteAddress as well, so that a client bound to that
// address connects to 127.0.0.1 as a remote peer. False, with the reason in
// `why`, where that cannot be done.
bool enterNetworkWithRemotePeer(std::string& why);

// Sets the ephemeral port range of this network namespace.
bool setEphemeralPortRange(std::uint16_t low, std::uint16_t high);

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

// Test base: each test gets a system root of its own, holding the registry
// values the server reads and the machine identifier of the server machine.
// The keep-alive time-out is short (5 s) and discovery answers on a port of
// its own unless a test says otherwise.
class ServerTest : public ::testing::Test
{
protected:
    ServerTest();

    const std::filesystem::path& root() const { return m_root.path(); }

    // Registry DWORDs of the product key, applied at the next start.
    void setSetting(const std::string& name, std::uint32_t value);

    struct StartOptions
    {
        std::vector<std::string> args;
        std::map<std::string, std::string> environment;
        std::vector<std::string> unsetEnvironment;
        std::uint32_t traceMask = kAllTraces; // OVERRIDE_TRACEMASK; 0 leaves it unset
    };
    std::unique_ptr<testsupport::ChildProcess> startServer(StartOptions options);
    std::unique_ptr<testsupport::ChildProcess> startServer() { return startServer(StartOptions{}); }

    // Waits for the listening TCP port in the trace output of a console server.
    std::uint16_t tcpPort(testsupport::ChildProcess& server);
    // Starts a console server and waits until it accepts connections.
    std::uint16_t startListening();

    // Stops a server with SIGINT and returns its exit status.
    std::optional<int> stop(testsupport::ChildProcess& server);

    std::filesystem::path serverBinary() const;
    std::filesystem::path authFile() const;

    std::unique_ptr<testsupport::ChildProcess> m_server;
    std::uint16_t m_discoveryPort = 0;

private:
    testsupport::TempDir m_root;
};

} // namespace servertest
