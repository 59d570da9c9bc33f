// Rest: the server with four interfaces and no client connected. Prints its
// CPU use (its process CPU clock) and the device commands it sent meanwhile
// (from the emulator's command log), once after the start and once after a
// client has come, changed a setting and gone.
//
//   bench_server_rest [--seconds S] [--settle S]

#include <cstdio>
#include <map>
#include <thread>

#include "bench/server/BenchSupport.h"

namespace serverbench {
namespace {

// Waits until the emulator's log has not grown for `quiet` (at most 60 s):
// what the start or a client set off is over.
void settle(BenchRig& rig, std::chrono::milliseconds quiet)
{
    unsigned long last = lastSequence(rig);
    auto since = Clock::now();
    testsupport::waitUntil(
        [&] {
            const unsigned long now = lastSequence(rig);
            if (now != last)
            {
                last = now;
                since = Clock::now();
            }
            return Clock::now() - since >= quiet;
        },
        60s);
}

void measure(BenchRig& rig, const char* phase, double seconds)
{
    const unsigned long from = lastSequence(rig);
    const pid_t pid = rig.serverPid();
    const double cpuBefore = cpuSeconds(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); // the measured window
    const double cpu = cpuSeconds(pid) - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();

    const auto entries = readLog(rig);
    std::size_t commands = 0;
    std::map<std::string, std::size_t> byCommand;
    for (const auto& entry : entries)
        if (entry.sequence > from && !entry.command.empty())
        {
            ++commands;
            ++byCommand[entry.command];
        }
    // The log keeps its last 10,000 entries: an older first entry than the
    // window's start means some were dropped.
    const bool overflowed = !entries.empty() && entries.front().sequence > from + 1;

    const double cpuPercent = 100.0 * cpu / wall;
    std::printf("rest, %s, %.0f s\n", phase, wall);
    std::printf("%-44s %.3f %% of one core (target < 0.05 %%: %s)\n", "  server CPU", cpuPercent,
                cpuPercent < 0.05 ? "met" : "MISSED");
    std::printf("%-44s %s%zu (target 0: %s)", "  device commands", overflowed ? "at least " : "", commands,
                commands == 0 ? "met" : "MISSED");
    for (const auto& [command, count] : byCommand)
        std::printf("  %s x%zu", command.c_str(), count);
    std::printf("\n");
}

int run(const Options& options)
{
    const double seconds = std::max(1.0, options.real("seconds"));
    const auto quiet = std::chrono::milliseconds(static_cast<long>(1000 * std::max(0.0, options.real("settle"))));

    printMachine();
    BenchRig rig("rest");
    rig.startEmulator(kFourInterfaces);
    rig.startServer();
    if (!rig.waitForServerOutput("Initialised: ", kFourInterfaces.size(), 60s))
        throw std::runtime_error("the server did not mount the four interfaces:\n" + rig.server().output() +
                                 rig.serverErrors());
    settle(rig, quiet);
    measure(rig, "after the start, no client yet", seconds);

    {
        BenchClient client(rig.port(), "bench-rest");
        client.waitForDevices(kFourInterfaces.size());
        const std::uint32_t device = client.deviceIds().front();
        const std::string devid = std::to_string(device);
        const std::string item = client.itemId(device, "nickname");
        client.subscribe(device);
        const std::string changed = "<item id=\"" + item + "\" value=\"Rest\"/>";
        client.connection().send("<set devid=\"" + devid + "\">" + changed + "</set>");
        if (!client.connection().receiveMatching(
                [&](const std::string& message) { return message.find(changed) != std::string::npos; }, 10s))
            throw std::runtime_error("the set was not echoed");
    }
    settle(rig, quiet);
    measure(rig, "after a client set a value and left", seconds);
    return 0;
}

} // namespace
} // namespace serverbench

int main(int argc, char** argv)
{
    const serverbench::Options options(argc, argv,
                                       "Server CPU and device commands with four interfaces and no client connected.",
                                       {{"seconds", {"60", "measured time of each phase"}},
                                        {"settle", {"5", "quiet time of the emulator's log before each phase"}}});
    try
    {
        return serverbench::run(options);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "bench_server_rest: %s\n", error.what());
        return 1;
    }
}
