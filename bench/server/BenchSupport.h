#pragma once

// What the server benchmarks share: a system root of their own holding the
// emulator daemon and the real server (both from the folder the benchmark was
// built into), the emulator's control socket, protocol clients that know the
// mounted devices, and readings of a process from /proc.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/server/ProtocolClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace serverbench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The three reference interfaces, and a second unit of the first for the
// four-interface runs.
inline const std::vector<std::string> kReferenceModels = {"Quindel QB", "Quindel QA USB", "Moravel MD (3rd Gen)"};
inline const std::vector<std::string> kFourInterfaces = {"Quindel QB", "Quindel QA USB", "Moravel MD (3rd Gen)",
                                                         "Quindel QB@BENCH-QB-2"};

// --name value options with defaults; --help prints them.
class Options
{
public:
    // `known`: name -> (default, what it sets).
    Options(int argc, char** argv, const char* summary,
            const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& known);
    long number(const std::string& name) const;
    double real(const std::string& name) const;
    std::string text(const std::string& name) const { return m_values.at(name); }

private:
    std::map<std::string, std::string> m_values;
};

// Distribution of a set of durations (microseconds).
struct Distribution
{
    std::size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;
};
Distribution distributionOf(std::vector<double> samples);
// "312 us" or "4.21 ms".
std::string durationText(double microseconds);

// CPU time (user + system) a process has used so far, in seconds.
double cpuSeconds(pid_t pid);
// A "Vm..." line of /proc/<pid>/status in kB; 0 when absent.
long statusKb(pid_t pid, const std::string& field);
// One line on the machine the figures come from: CPUs, model, load.
void printMachine();

// The emulator daemon and the server in a temporary system root, loopback
// only. Destruction stops both.
class ServerRig
{
public:
    explicit ServerRig(const std::string& name);
    ~ServerRig();
    ServerRig(const ServerRig&) = delete;
    ServerRig& operator=(const ServerRig&) = delete;

    const std::filesystem::path& root() const { return m_root.path(); }
    static std::filesystem::path binDir();

    // Registry DWORD of the server's product key (before startServer).
    void setSetting(const std::string& name, std::uint32_t value);

    // Starts kestrovan-emulatord with these "MODEL[@SERIAL]" plugged in and
    // waits until it serves.
    void startEmulator(const std::vector<std::string>& plugs);
    // Starts the server (console mode) and waits until it accepts clients.
    void startServer();
    std::uint16_t port() const { return m_port; }
    pid_t serverPid() const { return m_server ? m_server->pid() : -1; }
    testsupport::ChildProcess& server() { return *m_server; }
    // Waits until the server's output holds `text` `count` times.
    bool waitForServerOutput(const std::string& text, std::size_t count, std::chrono::milliseconds timeout);

    // One request to the emulator's control socket (as kestrovan-emuctl
    // sends it); its answer without the closing "ok". Throws when the
    // emulator refuses it.
    std::string control(const std::vector<std::string>& args);
    // The emulator's command log, one entry per line, as kestrovan-emuctl
    // reads it.
    std::vector<std::string> commandLog();
    static std::vector<std::string> lines(const std::string& text);
    // Emulator handles of the plugged devices ("0x..."), in plug order.
    std::vector<std::string> deviceHandles();

    // Stops the server (SIGINT) and then the emulator; the server's exit
    // status, or nothing when it had to be killed.
    std::optional<int> stop();
    // The server's standard error so far (its error lines).
    std::string serverErrors() const { return m_server ? m_server->errors() : std::string(); }

private:
    testsupport::TempDir m_root;
    std::unique_ptr<testsupport::ChildProcess> m_emulator;
    std::unique_ptr<testsupport::ChildProcess> m_server;
    std::uint16_t m_port = 0;
};

// The client key that makes a loopback client the server machine's own
// (approved) client.
extern const char* const kMachineGuid;

// A protocol client that has sent its details and knows the mounted devices
// by model ("model" -> device ids in arrival order).
class BenchClient
{
public:
    BenchClient(std::uint16_t port, const std::string& hostname);
    servertest::ProtocolClient& connection() { return m_client; }

    // Reads until `count` devices have arrived (handshake or later arrivals).
    void waitForDevices(std::size_t count, std::chrono::milliseconds timeout = 60s);
    const std::vector<std::uint32_t>& deviceIds() const { return m_ids; }
    std::uint32_t deviceOf(const std::string& model) const;
    // The item id of a control named `element` ("nickname" ...) in a
    // device's description, from the arrival.
    std::string itemId(std::uint32_t device, const std::string& element) const;
    // The ids of every control named `element` in a device's description.
    std::set<std::string> itemIds(std::uint32_t device, const std::string& element) const;

    // Subscribes to a device and reads its whole bundle.
    void subscribe(std::uint32_t device);
    // Records the devices in an arrival message; their models.
    std::vector<std::string> noteArrival(const std::string& message);

private:
    servertest::ProtocolClient m_client;
    std::vector<std::uint32_t> m_ids;
    std::map<std::uint32_t, std::string> m_models;
    std::map<std::uint32_t, std::string> m_descriptions;
};

} // namespace serverbench
