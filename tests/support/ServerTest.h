#pragma once

// GoogleTest fixtures over the server rig: ServerTest gives each test a
// system root of its own, holding the registry values the server reads and
// the machine identifier of the server machine, with a keep-alive time-out
// longer than any test's waits (kRigKeepaliveTimeout) and a discovery port
// of its own unless a test says otherwise. EmulatorServerTest adds the
// emulator daemon beside the server.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/EmulatorDaemon.h"
#include "tests/support/Ports.h"
#include "tests/support/ServerRig.h"

namespace testsupport {

class ServerTest : public ::testing::Test
{
protected:
    ServerTest() : m_discoveryPort(m_rig.discoveryPort()) {}

    const std::filesystem::path& root() const { return m_rig.root(); }
    // Registry DWORDs of the product key, applied at the next start.
    void setSetting(const std::string& name, std::uint32_t value) { m_rig.setSetting(name, value); }

    using StartOptions = ServerRig::StartOptions;
    std::unique_ptr<ChildProcess> startServer(StartOptions options) { return m_rig.spawnServer(std::move(options)); }
    std::unique_ptr<ChildProcess> startServer() { return startServer(StartOptions{}); }

    // Waits for the listening TCP port in the trace output of a console server.
    std::uint16_t tcpPort(ChildProcess& server) { return ServerRig::tcpPort(server); }
    // For tests where the program's own client networking connects: the
    // server's shipped keep-alive time-out, which the client's own
    // keep-alives must keep within.
    void useShippedKeepaliveTimeout();
    // Starts a console server (m_server) and waits until it accepts connections.
    std::uint16_t startListening(StartOptions options = {});

    // The server's own folder under ProgramData: its logs, its approval list.
    std::filesystem::path serverFolder() const { return root() / "ProgramData" / "Kestrovan" / "Sonavir" / "Server"; }
    // A log of the server, or empty while what stands there is no file (a
    // pipe planted there would keep the test waiting).
    std::string serverLog(const std::string& name) const;
    // Starts a server that logs to its files (LOGGING_MODE file, tracing its
    // connections besides `options.traceMask`) as m_server; its port, from
    // its trace log, or 0 when none came.
    std::uint16_t listenLoggingToFiles(StartOptions options = {});

    // Stops a server with SIGINT and returns its exit status.
    std::optional<int> stop(ChildProcess& server);

    std::filesystem::path serverBinary() const { return ServerRig::serverBinary(); }
    // A copy of the server in `folder` (created), for tests that give it a
    // Resources/ of its own (the program finds it beside itself).
    std::filesystem::path copyServer(const std::filesystem::path& folder) const;
    std::filesystem::path authFile() const { return m_rig.authFile(); }

    ServerRig m_rig; // first: the processes below end before their root goes
    std::unique_ptr<ChildProcess> m_server;
    std::uint16_t m_discoveryPort = 0;
};

class EmulatorServerTest : public ServerTest
{
protected:
    static std::filesystem::path shippedDevices() { return EmulatorDaemon::shippedDevices(); }

    // Starts kestrovan-emulatord with `models` plugged in, from the
    // description files in `devices` (and the profiles in `profiles`, else
    // the shipped ones); returns once it is ready.
    void StartEmulator(std::vector<std::string> models, const std::filesystem::path& devices = shippedDevices(),
                       const std::filesystem::path& profiles = {});

    // Stops the server, then the emulator.
    void TearDown() override;

    // One request to the emulator's control tool, expected to succeed; its output.
    std::string emuctl(const std::vector<std::string>& args);

    // A value line as the server writes it.
    static std::string item(const std::string& id, const std::string& value)
    {
        return "<item id=\"" + id + "\" value=\"" + value + "\"/>";
    }

    std::unique_ptr<EmulatorDaemon> m_emulator;
};

} // namespace testsupport
