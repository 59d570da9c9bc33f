#pragma once

// What the server benchmarks share: the test rig's server and emulator daemon
// in a system root of their own, protocol clients that know the mounted
// devices, and readings of a process from /proc.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "bench/common/BenchFloor.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerRig.h"
#include "tests/support/ThreadCpu.h"

namespace serverbench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The three reference interfaces, and a second unit of the first for the
// four-interface runs.
inline const std::vector<std::string> kReferenceModels = testsupport::referenceModelNames();
inline const std::vector<std::string> kFourInterfaces = [] {
    auto plugs = testsupport::referenceModelNames();
    plugs.push_back(std::string(testsupport::kQuindelQB.name) + "@BENCH-QB-2");
    return plugs;
}();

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

using benchfloor::Distribution;
using benchfloor::distributionOf;
using benchfloor::durationText;
using benchfloor::loadText;
using benchfloor::printMachine;

// CPU time (user + system) a process has used so far, in seconds, to the
// nanosecond.
double cpuSeconds(pid_t pid);
// CPU time of a process's threads so far, by name.
using testsupport::threadCpuSeconds;
// A "Vm..." line of /proc/<pid>/status in kB; 0 when absent.
long statusKb(pid_t pid, const std::string& field);

// A set of one item: "<set devid=...><item id=... value=.../></set>".
std::string setCommand(std::uint32_t device, const std::string& item, const std::string& value);

// The client key that makes a loopback client the server machine's own
// (approved) client.
extern const char* const kMachineGuid;

// The test rig as the benchmarks run it: the server machine's identifier of
// the benchmarks, the server's own keep-alive default, and traces of
// lifecycle, connections and devices only (a trace per sent bundle would be
// measured too). The emulator is reached through its control socket.
class BenchRig : public testsupport::ServerRig
{
public:
    explicit BenchRig(const std::string& name);

    // Starts the server and waits until it accepts clients.
    void startServer();
    // One request to the emulator's control socket; its answer.
    std::string control(const std::vector<std::string>& args) { return emulator().request(args); }
    std::vector<std::string> commandLog() { return emulator().commandLog(); }
    std::vector<std::string> deviceHandles() { return emulator().deviceHandles(); }
    std::string serverErrors() { return server().errors(); }
};

// One entry of the emulator's command log.
struct LogEntry
{
    unsigned long sequence = 0;
    std::string command; // "category/command" of a device command, else empty
};
// The emulator's command log as it stands (its last 10,000 entries).
std::vector<LogEntry> readLog(BenchRig& rig);
// The sequence number of the log's last entry; 0 while it is empty.
unsigned long lastSequence(BenchRig& rig);

// A protocol client that has sent its details and knows the mounted devices
// by model ("model" -> device ids in arrival order).
class BenchClient
{
public:
    BenchClient(std::uint16_t port, const std::string& hostname);
    testsupport::ProtocolClient& connection() { return m_client; }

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
    testsupport::ProtocolClient m_client;
    std::vector<std::uint32_t> m_ids;
    std::map<std::uint32_t, std::string> m_models;
    std::map<std::uint32_t, std::string> m_descriptions;
};

// How often a newcomer got in, and in how long (us, from connecting to the
// echo of its keep-alive).
struct Admission
{
    int attempts = 0;
    int admitted = 0;
    std::vector<double> times;
};

// One connection of a newcomer from `source` (empty: loopback's own address)
// that sends its details (`hostname`, `key`) and a keep-alive: admitted when
// the keep-alive is echoed within 10 s; it leaves then.
bool admitOnce(std::uint16_t port, const std::string& source, const std::string& hostname, const std::string& key,
               Admission& admission);

// Unplugs `model` and plugs it again while `running`, half a second after
// each, waiting (up to 10 s) for `watch` to hear the removal and the arrival:
// counts the plugs and adds each plug's time to its arrival (us) to
// `arrivals`. With `keepAlive`, `watch` sends a keep-alive each turn, for
// runs longer than the server's keep-alive time-out.
void plugAgainAndAgain(BenchRig& rig, const std::string& model, testsupport::ProtocolClient& watch,
                       const std::atomic<bool>& running, bool keepAlive, int& plugs, std::vector<double>& arrivals);

// Sets the device's `nickname` item to "Mine 0" and "Mine 1" in turn on
// `connection` for `seconds`, waiting for each echo (30 s at most) and
// `pace` after it; adds each set's time to its echo (us) to `echoes`.
void echoNicknameSets(testsupport::ProtocolClient& connection, std::uint32_t device, const std::string& nickname,
                      double seconds, std::chrono::milliseconds pace, std::vector<double>& echoes);

// The well-behaved clients beside an attack, both waiting for the rig's two
// devices: `other` subscribes to the device of `setModel`, whose `nickname`
// item it sets (echoNicknameSets), and `watcher` hears the arrivals
// (plugAgainAndAgain).
struct Bystanders
{
    Bystanders(std::uint16_t port, const std::string& setModel);

    BenchClient other;
    std::uint32_t device;
    std::string nickname;
    BenchClient watcher;
};

} // namespace serverbench
