/*
 * Gives test fixtures their ways to start a server, learn its port, read its logs and stop it,
 * with or without an emulator beside it. The port comes from the server's output or, when it logs
 * to files, from Trace.log.
 */
#include "tests/support/ServerTest.h"

#include <csignal>
#include <optional>

#include "common/Logging.h"
#include "common/Settings.h"

namespace testsupport {

std::uint16_t ServerTest::startListening(StartOptions options)
{
    m_server = startServer(std::move(options));
    return tcpPort(*m_server);
}

std::string ServerTest::serverLog(const std::string& name) const
{
    const std::filesystem::path path = serverFolder() / name;
    // The link itself is examined, not its target, so a symbolic link reads as empty, like a
    // missing log.
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(path)) ? readFile(path) : std::string();
}

std::uint16_t ServerTest::listenLoggingToFiles(StartOptions options)
{
    options.environment["LOGGING_MODE"] = "file";
    // Added to the caller's categories, since the port is read from the trace log.
    options.traceMask |= TraceConnections;
    m_server = startServer(std::move(options));
    std::optional<std::uint16_t> port;
    EXPECT_TRUE(waitUntil(
        [&] { return (port = ServerRig::acceptingPort(serverLog("Trace.log"))).has_value() || !m_server->running(); },
        std::chrono::seconds(30)))
        << m_server->errors();
    // 0 means that no port was read.
    return port.value_or(0);
}

void ServerTest::useShippedKeepaliveTimeout()
{
    setSetting("KeepaliveTimeout", kDefaultKeepaliveTimeout);
}

std::filesystem::path ServerTest::copyServer(const std::filesystem::path& folder) const
{
    std::filesystem::create_directories(folder);
    const std::filesystem::path program = folder / serverBinary().filename();
    // Copies the executable alone, and throws if the folder already holds one of that name.
    std::filesystem::copy_file(serverBinary(), program);
    return program;
}

std::optional<int> ServerTest::stop(ChildProcess& server)
{
    server.signal(SIGINT);
    return server.wait();
}

void EmulatorServerTest::StartEmulator(std::vector<std::string> models, const std::filesystem::path& devices,
                                       const std::filesystem::path& profiles)
{
    m_emulator = std::make_unique<EmulatorDaemon>(root(), std::move(models), devices, profiles);
    std::string why;
    // A failed assertion leaves only this function; the calling test goes on unless it checks for
    // fatal failures.
    ASSERT_TRUE(m_emulator->start(why)) << why;
}

void EmulatorServerTest::TearDown()
{
    // A test may end without having started a server.
    if (m_server)
        stop(*m_server);
    m_emulator.reset();
}

std::string EmulatorServerTest::emuctl(const std::vector<std::string>& args)
{
    const auto answer = m_emulator->control(args);
    EXPECT_TRUE(answer.ok()) << answer.output << answer.errors;
    return answer.output;
}

} // namespace testsupport
