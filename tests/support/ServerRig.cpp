/*
 * Runs a real server and an emulator daemon as child processes that share one temporary system
 * root. Settings go into that root's registry store before a server is spawned, through one short
 * kvreg process per value. The server reports back through its output: the listening port, the
 * client lines and the awaited texts are all searched for there. Shutdown takes the server down
 * before the emulator, both on request and from the destructor.
 */
#include "tests/support/ServerRig.h"

#include <csignal>
#include <regex>
#include <stdexcept>

#include "tests/support/Ports.h"

namespace testsupport {

void setRegistryValue(const std::filesystem::path& root, const std::string& key, const std::string& name,
                      const std::string& type, const std::string& data)
{
    ChildProcess::Options options;
    options.args = {"--root", root.string(), "set", key, name, type, data};
    ChildProcess kvreg(binDir() / "kvreg", options);
    const auto status = kvreg.wait(std::chrono::seconds(30));
    // An empty status compares unequal to 0 too, so a run without an exit status throws just like
    // a failing one.
    if (status != 0)
        throw std::runtime_error("kvreg set " + name + " failed: " + kvreg.errors());
}

ServerRig::ServerRig(const Setup& setup) : m_root(setup.prefix)
{
    setRegistryValue(root(), "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", "sz", setup.machineGuid);
    if (setup.keepaliveTimeout)
        setSetting("KeepaliveTimeout", *setup.keepaliveTimeout);
    m_discoveryPort = m_discoveryReservation.port();
    setSetting("DiscoveryPort", m_discoveryPort);
}

ServerRig::~ServerRig()
{
    stop();
}

void ServerRig::setSetting(const std::string& name, std::uint32_t value)
{
    // kvreg takes its data as text, so the number is passed in decimal: 300 becomes "300".
    setRegistryValue(root(), kProductKey, name, "dword", std::to_string(value));
}

std::filesystem::path ServerRig::serverBinary()
{
    return binDir() / "SonavirServer";
}

std::filesystem::path ServerRig::authFile() const
{
    return root() / "ProgramData" / "Kestrovan" / "Sonavir" / "Server" / "Authorisation" / "auth.csv";
}

std::unique_ptr<ChildProcess> ServerRig::spawnServer(StartOptions options) const
{
    ChildProcess::Options child;
    child.args = options.args;
    child.environment = options.environment;
    // Set after the caller's variables are copied, so the server runs in this rig's root even if
    // they name another.
    child.environment["KESTROVAN_SYSROOT"] = root().string();
    // A mask given directly in the environment wins over traceMask.
    if (options.traceMask != 0 && !child.environment.contains("OVERRIDE_TRACEMASK"))
        child.environment["OVERRIDE_TRACEMASK"] = std::to_string(options.traceMask);
    child.unsetEnvironment = options.unsetEnvironment;
    // Values the test process happens to have for these variables must not reach the server; they
    // stay only when the caller set them.
    for (const char* inherited : {"LOGGING_MODE", "DISABLE_KEEPALIVE", "NOTIFY_SOCKET"})
        if (!child.environment.contains(inherited))
            child.unsetEnvironment.push_back(inherited);
    // setpriv ends the server with the test process, even when that dies
    // without running destructors (killed at a time-out); the server
    // replaces it in the same process, so its pid is the server's.
    const auto program = options.program.empty() ? serverBinary() : options.program;
    // Goes in front of the server's own arguments: {"-x"} becomes --pdeathsig TERM, the server's
    // path, then -x.
    child.args.insert(child.args.begin(), {"--pdeathsig", "TERM", program.string()});
    return std::make_unique<ChildProcess>("setpriv", child);
}

std::optional<std::uint16_t> ServerRig::acceptingPort(const std::string& text)
{
    static const std::regex kAccepting("Accepting connections on port (\\d+)");
    std::smatch match;
    if (!std::regex_search(text, match, kAccepting))
        return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(match[1].str()));
}

std::string ServerRig::clientTrail(ChildProcess& server)
{
    constexpr std::size_t kKept = 6000;
    const auto aboutClients = [](const std::string& line) {
        for (const char* word : {"Discovery", "Client", "client"})
            if (line.find(word) != std::string::npos)
                return true;
        return false;
    };
    std::string seen;
    for (const auto& line : linesOf(server.output()))
        if (aboutClients(line))
            seen += line + "\n";
    // Cuts from the front to keep the newest text, so the first line shown may be incomplete.
    if (seen.size() > kKept)
        seen.erase(0, seen.size() - kKept);
    return "the server's discovery and client lines:\n" + seen + "its errors:\n" + server.errors();
}

std::uint16_t ServerRig::tcpPort(ChildProcess& server, std::chrono::milliseconds timeout)
{
    std::optional<std::uint16_t> port;
    // A server that exits ends the wait at once instead of using up the time-out. The port is
    // looked for first, so one already printed still counts.
    waitUntil([&] { return (port = acceptingPort(server.output())).has_value() || !server.running(); }, timeout);
    if (!port)
        throw std::runtime_error("the server did not start listening:\n" + server.output() + server.errors());
    return *port;
}

std::uint16_t ServerRig::startServer(StartOptions options, std::chrono::milliseconds timeout)
{
    // The rig owns the process before the wait begins, so when tcpPort throws, stop() can still
    // end it.
    m_server = spawnServer(std::move(options));
    m_port = tcpPort(*m_server, timeout);
    return m_port;
}

bool ServerRig::waitForServerOutput(const std::string& text, std::size_t count, std::chrono::milliseconds timeout)
{
    // Text printed before the call counts as well. To wait for one more occurrence, pass the
    // number already seen plus one. The rig's server must have been started.
    return waitUntil([&] { return occurrences(m_server->output(), text) >= count; }, timeout);
}

std::optional<int> ServerRig::stopServer()
{
    // Nothing is also the answer when no server was started or it was stopped before, which makes
    // repeated calls harmless.
    if (!m_server)
        return std::nullopt;
    m_server->signal(SIGINT);
    const auto status = m_server->wait(std::chrono::seconds(30));
    m_server.reset();
    return status;
}

EmulatorDaemon& ServerRig::startEmulator(const std::vector<std::string>& models, const std::filesystem::path& devices)
{
    // The returned reference holds until the emulator is dropped, stopped or started anew.
    m_emulator = std::make_unique<EmulatorDaemon>(root(), models, devices);
    std::string why;
    if (!m_emulator->start(why))
        throw std::runtime_error("the emulator did not start:\n" + why);
    return *m_emulator;
}

std::optional<int> ServerRig::stop()
{
    // The status is taken first because the server is gone afterwards; the destructor's later call
    // then finds nothing left to stop.
    const auto status = stopServer();
    m_emulator.reset();
    return status;
}

} // namespace testsupport
