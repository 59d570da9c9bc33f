// Memory: peak resident size (VmHWM) of the server with four interfaces
// whose meters move and ten subscribed clients, after a run of the given
// length; and its size once the interfaces are mounted, before any client.
//
//   bench_server_memory [--seconds S] [--clients N]

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "bench/server/MeterLoad.h"

namespace serverbench {
namespace {

std::size_t threadsOf(pid_t pid)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        ++count;
    return count;
}

// Prints the sizes now; the peak so far in kB. (The kernel's counters are
// per-thread caches folded in from time to time, so a later VmHWM can read a
// little lower.)
long printSizes(const char* when, pid_t pid)
{
    const long hwm = statusKb(pid, "VmHWM");
    std::printf("%-44s VmHWM %.1f MB  VmRSS %.1f MB  threads %zu\n", when, double(hwm) / 1024.0,
                double(statusKb(pid, "VmRSS")) / 1024.0, threadsOf(pid));
    return hwm;
}

int run(const Options& options)
{
    const double seconds = std::max(1.0, options.real("seconds"));
    const auto clients = static_cast<std::size_t>(std::max(1L, options.number("clients")));

    printMachine();
    BenchRig rig("memory");
    rig.startEmulator(kFourInterfaces);
    rig.startServer();
    if (!rig.waitForServerOutput("Initialised: ", kFourInterfaces.size(), 60s))
        throw std::runtime_error("the server did not mount the four interfaces:\n" + rig.server().output() +
                                 rig.serverErrors());
    const pid_t pid = rig.serverPid();
    std::printf("memory, %zu interfaces, %zu clients, %.0f s\n", kFourInterfaces.size(), clients, seconds);
    long peak = printSizes("  interfaces mounted, no client", pid);
    {
        ClientFleet fleet(rig.port(), clients, kFourInterfaces.size());
        MeterDriver meters(rig);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); // the measured run
        peak = std::max(peak, printSizes("  clients subscribed, meters moving", pid));
    }
    const double hwm = double(std::max(peak, statusKb(pid, "VmHWM"))) / 1024.0;
    std::printf("%-44s %.1f MB (target < 30 MB: %s)\n", "peak resident size", hwm, hwm < 30.0 ? "met" : "MISSED");
    return 0;
}

} // namespace
} // namespace serverbench

int main(int argc, char** argv)
{
    const serverbench::Options options(argc, argv,
                                       "Peak resident size of the server with four interfaces and subscribed clients.",
                                       {{"seconds", {"20", "time the clients stay subscribed while the meters move"}},
                                        {"clients", {"10", "subscribed clients"}}});
    try
    {
        return serverbench::run(options);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "bench_server_memory: %s\n", error.what());
        return 1;
    }
}
