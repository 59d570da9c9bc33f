#pragma once

// The real server and the emulator daemon in a system root of their own,
// loopback only: what server, robustness and end-to-end tests and the
// benchmarks run against. ServerTest.h wraps it as GoogleTest fixtures.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/EmulatorDaemon.h"
#include "tests/support/Ports.h"
#include "tests/support/TempDir.h"

namespace testsupport {

constexpr const char* kProductKey = "HKLM\\SOFTWARE\\Kestrovan\\Sonavir";
// The machine identifier of the server machine; a client sending it as its
// key is the machine's own (approved) client.
constexpr const char* kServerMachineGuid = "5e7a3c1d-0b4f-4e2a-9c8d-1f2e3d4c5b6a";
// Every trace category of the server.
constexpr std::uint32_t kAllTraces = 0x7FFFF;
// The rig's keep-alive time-out (seconds). Scripted clients send only what a
// test says, so they stay silent through its waits (arrivals, flash delays,
// firmware updates), which take many seconds on a loaded machine; a test
// about the time-out sets a short one of its own.
constexpr std::uint32_t kRigKeepaliveTimeout = 300;

// Sets a value of the registry store of a system root with the kvreg tool.
void setRegistryValue(const std::filesystem::path& root, const std::string& key, const std::string& name,
                      const std::string& type, const std::string& data);

class ServerRig
{
public:
    struct Setup
    {
        std::string prefix = "sonavir-server-test"; // of the system root's folder
        std::string machineGuid = kServerMachineGuid;
        // Registry setting "KeepaliveTimeout" (seconds); nothing leaves the
        // server's own default.
        std::optional<std::uint32_t> keepaliveTimeout = kRigKeepaliveTimeout;
    };

    // A system root with the machine identifier, the keep-alive time-out and
    // a discovery port of its own (so rigs side by side never meet).
    ServerRig() : ServerRig(Setup{}) {}
    explicit ServerRig(const Setup& setup);
    // Stops the rig's server, then the emulator.
    ~ServerRig();
    ServerRig(const ServerRig&) = delete;
    ServerRig& operator=(const ServerRig&) = delete;

    const std::filesystem::path& root() const { return m_root.path(); }
    std::uint16_t discoveryPort() const { return m_discoveryPort; }
    // Registry DWORD of the server's product key, read at the next start.
    void setSetting(const std::string& name, std::uint32_t value);
    static std::filesystem::path serverBinary();
    std::filesystem::path authFile() const;

    struct StartOptions
    {
        std::vector<std::string> args;
        std::map<std::string, std::string> environment;
        std::vector<std::string> unsetEnvironment;
        std::uint32_t traceMask = kAllTraces; // OVERRIDE_TRACEMASK; 0 leaves it unset
        // Another copy of the server (it finds Resources/ beside itself);
        // empty runs the build's own.
        std::filesystem::path program;
    };
    // A server process in this root, not waited for; the caller owns it.
    std::unique_ptr<ChildProcess> spawnServer(StartOptions options) const;
    // Waits for the listening TCP port in the trace output of a console
    // server; throws when it does not come (or the server ends first). A
    // server that loads a long approval list on a busy machine takes seconds.
    static std::uint16_t tcpPort(ChildProcess& server, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The listening port named by the first "Accepting connections" line of
    // a text (the server's output or one of its logs).
    static std::optional<std::uint16_t> acceptingPort(const std::string& text);
    // What a server made of its clients, for a test whose client found no
    // device: its discovery and client lines (the last few thousand
    // characters of them), then its errors.
    static std::string clientTrail(ChildProcess& server);

    // The rig's own server: started in console mode, waited for until it
    // accepts clients; throws when it does not.
    std::uint16_t startServer(StartOptions options, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::uint16_t port() const { return m_port; }
    ChildProcess& server() { return *m_server; }
    pid_t serverPid() const { return m_server ? m_server->pid() : -1; }
    // Waits until the server's output holds `text` `count` times.
    bool waitForServerOutput(const std::string& text, std::size_t count, std::chrono::milliseconds timeout);
    // Stops the server with SIGINT; its exit status, or nothing when it had
    // to be killed.
    std::optional<int> stopServer();

    // Starts the emulator daemon with these "MODEL[@SERIAL]" plugged in;
    // throws when it is not ready in time.
    EmulatorDaemon& startEmulator(const std::vector<std::string>& models,
                                  const std::filesystem::path& devices = EmulatorDaemon::shippedDevices());
    EmulatorDaemon& emulator() { return *m_emulator; }
    bool hasEmulator() const { return m_emulator != nullptr; }
    void dropEmulator() { m_emulator.reset(); }

    // Stops the server, then the emulator; the server's exit status.
    std::optional<int> stop();

private:
    TempDir m_root;
    ReservedUdpPort m_discoveryReservation; // held until the rig's server has stopped
    std::uint16_t m_discoveryPort = 0;
    std::unique_ptr<EmulatorDaemon> m_emulator;
    std::unique_ptr<ChildProcess> m_server;
    std::uint16_t m_port = 0;
};

} // namespace testsupport
