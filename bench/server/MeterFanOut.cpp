// Meter fan-out: four emulated interfaces whose meters move all the time and
// ten clients subscribed to every interface. Prints the server's CPU use over
// the run (from /proc/<pid>/stat) and the gaps between consecutive value
// bundles of one interface at one client.
//
//   bench_server_meters [--seconds S] [--clients N]

#include <cstdio>
#include <thread>

#include "bench/server/MeterLoad.h"

namespace serverbench {
namespace {

int run(const Options& options)
{
    const double seconds = std::max(1.0, options.real("seconds"));
    const auto clients = static_cast<std::size_t>(std::max(1L, options.number("clients")));
    const std::size_t devices = kFourInterfaces.size();

    printMachine();
    BenchRig rig("meters");
    rig.startEmulator(kFourInterfaces);
    rig.startServer();
    ClientFleet fleet(rig.port(), clients, devices);
    MeterDriver meters(rig);

    // The meters have started moving once a bundle with meter values
    // arrives; a run without any still measures the CPU.
    fleet.startRecording();
    if (fleet.meterItems() != 0)
        testsupport::waitUntil([&] { return fleet.meterBundles() != 0; }, 5s);

    fleet.startRecording();
    const pid_t pid = rig.serverPid();
    const double cpuBefore = cpuSeconds(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); // the measured window
    const double cpu = cpuSeconds(pid) - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    fleet.stopRecording();

    const double cpuPercent = 100.0 * cpu / wall;
    const std::size_t meterBundles = fleet.meterBundles();
    std::printf("meter fan-out, %zu interfaces, %zu clients, %.0f s\n", devices, clients, wall);
    std::printf("%-44s %.2f %% of one core (target < 2 %%: %s)\n", "server CPU", cpuPercent,
                cpuPercent < 2.0 ? "met" : "MISSED");
    std::printf("%-44s %zu (%zu with meter values)\n", "value bundles at the clients", fleet.bundles(), meterBundles);
    if (fleet.meterItems() == 0)
        std::printf("%-44s none: the interfaces' descriptions hold no meter controls yet, so no meter values "
                    "can reach the clients\n",
                    "meter value bundles");
    else if (meterBundles == 0)
        std::printf("%-44s none arrived: the %zu meter controls never changed at the clients\n", "meter value bundles",
                    fleet.meterItems());
    else
    {
        const auto d = distributionOf(fleet.gaps());
        const double perPair = double(meterBundles) / wall / double(clients * devices);
        std::printf("%-44s %.1f per second per client and interface (a poll every 40 ms gives 25)\n",
                    "meter value bundles", perPair);
        std::printf("%-44s n=%zu  p50 %s  p99 %s  max %s (target p99 <= 45 ms: %s)\n",
                    "gap between meter bundles of an interface", d.count, durationText(d.p50).c_str(),
                    durationText(d.p99).c_str(), durationText(d.max).c_str(), d.p99 <= 45000 ? "met" : "MISSED");
        // A poll's bundle that comes late leaves a gap of about two periods
        // before it and a short one after it.
        std::size_t late = 0;
        for (const double gap : fleet.gaps())
            late += gap > 60000 ? 1 : 0;
        std::printf("%-44s %zu of %zu\n", "gaps over 60 ms (a poll's bundle held back)", late, d.count);
    }
    if (const auto closed = fleet.closedClients(); closed != 0)
        std::printf("%-44s %zu\n", "clients the server disconnected", closed);
    if (const auto late = meters.lateSteps(); late != 0)
        std::printf("%-44s %zu (the meters stood still > 30 ms)\n", "late meter steps of the load", late);
    if (const auto failures = meters.failures(); failures != 0)
        std::printf("%-44s %zu\n", "meter changes the emulator refused", failures);
    return 0;
}

} // namespace
} // namespace serverbench

int main(int argc, char** argv)
{
    const serverbench::Options options(
        argc, argv, "Server CPU and value-bundle gaps with four interfaces whose meters move and subscribed clients.",
        {{"seconds", {"60", "measured time"}}, {"clients", {"10", "subscribed clients"}}});
    try
    {
        return serverbench::run(options);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "bench_server_meters: %s\n", error.what());
        return 1;
    }
}
