// Meter fan-out: emulated interfaces whose meters move all the time and
// clients subscribed to every interface, at 1, 4, 10 and 15 interfaces. For
// each count, prints the server's CPU use over the window (its process CPU
// clock) beside its floor, the meter bundles per second per
// interface and client, and the gaps between consecutive bundles of one
// interface at one client.
//
// The floor is the bare fan-out in the same window: a thread of this program
// writes as many bytes as each client got per poll to as many loopback
// connections, 25 times a second, each read by a thread that waits in recv;
// the window's seconds go in turn to the server alone and to the floor.
// On a virtual machine most of a send's cost is the wake-up of the reader,
// which no server can save; the floor shows how much of the figure that is.
//
//   bench_server_meters [--seconds S] [--clients N] [--interfaces 1,4,10,15]

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "bench/common/BenchFloor.h"
#include "bench/server/MeterLoad.h"

namespace serverbench {
namespace {

// The platform library opens the first "\pal" interface of each of the
// three interface classes, five devices behind each.
constexpr std::size_t kClasses = 3;
constexpr std::size_t kDevicesPerRootDriver = 5;

struct Plugs
{
    std::vector<std::string> names; // for the emulator's --plug
    std::size_t reachable = 0;      // how many the library can announce
};

// `count` interfaces: the four of the other benchmarks first (two of class
// 0, two of class 1), then further units with serials of their own, one
// class after the other while a class has room: "Quindel QB" behind class 0
// and class 2, the USB models behind class 1. Past fifteen, a class is
// given a second root driver, which the library does not open.
Plugs interfacesFor(std::size_t count)
{
    Plugs plugs;
    std::size_t inClass[kClasses] = {0, 0, 0};
    std::size_t nextUsb = 1;
    for (std::size_t i = 0; i < count; ++i)
    {
        std::size_t klass = 0;
        std::string name;
        if (i < kFourInterfaces.size())
        {
            name = kFourInterfaces[i];
            klass = i == 0 || i == 3 ? 0 : 1;
        }
        else
        {
            klass = (i - kFourInterfaces.size()) % kClasses;
            for (std::size_t tried = 0; tried < kClasses && inClass[klass] >= kDevicesPerRootDriver; ++tried)
                klass = (klass + 1) % kClasses;
            const std::string model = klass == 1 ? kReferenceModels[nextUsb] : kReferenceModels[0];
            if (klass == 1)
                nextUsb = nextUsb == 1 ? 2 : 1;
            name = model + "@BENCH-" + std::to_string(i + 1) + "#" + std::to_string(klass);
        }
        if (inClass[klass]++ < kDevicesPerRootDriver)
            ++plugs.reachable;
        plugs.names.push_back(name);
    }
    return plugs;
}

// The target of a count: < 1 % of a core up to four interfaces, < 3 % at 16
// (a straight line between them).
double cpuTarget(std::size_t interfaces)
{
    if (interfaces <= 4)
        return 1.0;
    return 1.0 + 2.0 * double(interfaces - 4) / 12.0;
}

void measureCount(std::size_t plugged, std::size_t clients, double seconds)
{
    BenchRig rig("meters");
    const Plugs plugs = interfacesFor(plugged);
    rig.startEmulator(plugs.names);
    rig.startServer();
    // The figures are those of the interfaces that reached the server, and
    // the run says so whenever that is fewer than were plugged.
    std::size_t devices = plugs.reachable;
    {
        BenchClient probe(rig.port(), "bench-probe");
        try
        {
            probe.waitForDevices(plugs.reachable, 20s);
        }
        catch (const std::runtime_error&)
        {
            devices = probe.deviceIds().size();
        }
    }
    if (devices != plugged)
        std::printf("NOTE: %zu interfaces plugged into the emulator, %zu reached the server (the library opens "
                    "one root driver per interface class, three classes, five devices each)\n",
                    plugged, devices);
    ClientFleet fleet(rig.port(), clients, devices);
    MeterDriver meters(rig);

    // The meters have started moving once a bundle with meter values
    // arrives; a run without any still measures the CPU.
    fleet.startRecording();
    if (fleet.meterItems() != 0)
        testsupport::waitUntil([&] { return fleet.meterBundles() != 0; }, 5s);

    // A second of the clients' bytes sizes the floor's messages: what one
    // client gets per poll.
    fleet.startRecording();
    const auto sizing = Clock::now();
    std::this_thread::sleep_for(1s);
    const double sizingSeconds = std::chrono::duration<double>(Clock::now() - sizing).count();
    const auto floorBytes =
        static_cast<std::size_t>(std::max(1.0, double(fleet.bytes()) / double(clients) / (sizingSeconds * 25.0)));
    benchfloor::FanOutFloor floor(clients, floorBytes, 40ms);
    std::this_thread::sleep_for(200ms); // its connections settled

    // The window in slices of a second, taken in turn: the server alone
    // (its CPU and each thread's part), then the floor beside it (the
    // floor's CPU), so the floor's sends never count against the server.
    fleet.startRecording();
    const pid_t pid = rig.serverPid();
    double cpu = 0, serverWall = 0, floorCpu = 0, floorWall = 0;
    std::map<std::string, double> threadParts;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (bool floorSlice = false; Clock::now() < end; floorSlice = !floorSlice)
    {
        const auto slice = std::min<Clock::duration>(1s, end - Clock::now());
        const auto sliceStart = Clock::now();
        if (floorSlice)
        {
            floor.setSending(true);
            const double before = floor.senderCpuSeconds();
            std::this_thread::sleep_for(slice);
            floor.setSending(false);
            std::this_thread::sleep_for(50ms); // its last sends counted
            floorCpu += floor.senderCpuSeconds() - before;
            floorWall += std::chrono::duration<double>(slice).count();
            continue;
        }
        const double before = cpuSeconds(pid);
        const auto threadsBefore = threadCpuSeconds(pid);
        std::this_thread::sleep_for(slice);
        cpu += cpuSeconds(pid) - before;
        for (const auto& [name, after] : threadCpuSeconds(pid))
        {
            const auto found = threadsBefore.find(name);
            threadParts[name] += after - (found == threadsBefore.end() ? 0.0 : found->second);
        }
        serverWall += std::chrono::duration<double>(Clock::now() - sliceStart).count();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    fleet.stopRecording();

    const double cpuPercent = 100.0 * cpu / serverWall;
    const double floorPercent = floorWall > 0 ? 100.0 * floorCpu / floorWall : 0.0;
    const double target = cpuTarget(devices);
    const std::size_t meterBundles = fleet.meterBundles();
    std::printf("meter fan-out, %zu interfaces, %zu clients, %.0f s  [%s]\n", devices, clients, wall,
                loadText().c_str());
    std::printf("  %-44s %.2f %% of one core (target < %.1f %%: %s)\n", "server CPU", cpuPercent, target,
                cpuPercent < target ? "met" : "MISSED");
    std::printf("  %-44s %.2f %% of one core, %zu bytes to each of %zu connections every 40 ms%s\n",
                "bare fan-out (floor, slices in turn)", floorPercent, floorBytes, clients,
                floor.shortSends() != 0 ? " (some sends short: a reader fell behind)" : "");
    if (floorPercent > 0)
        std::printf("  %-44s %.1fx  [%s]\n", "server against the floor", cpuPercent / floorPercent, loadText().c_str());
    // Where it goes: each thread name's part (the senders of all clients
    // together), from the server's slices.
    std::string byThread;
    for (const auto& [name, seconds] : threadParts)
    {
        const double part = 100.0 * seconds / serverWall;
        if (part < 0.005)
            continue;
        char text[96];
        std::snprintf(text, sizeof text, "%s%s %.2f", byThread.empty() ? "" : ", ", name.c_str(), part);
        byThread += text;
    }
    std::printf("  %-44s %s\n", "the same by thread, % of one core", byThread.empty() ? "none" : byThread.c_str());
    std::printf("  %-44s %zu (%zu with meter values)\n", "value bundles at the clients", fleet.bundles(), meterBundles);
    if (fleet.meterItems() == 0)
        std::printf("  %-44s none: the interfaces' descriptions hold no meter controls\n", "meter value bundles");
    else if (meterBundles == 0)
        std::printf("  %-44s none arrived: the %zu meter controls never changed at the clients\n",
                    "meter value bundles", fleet.meterItems());
    else
    {
        const auto d = distributionOf(fleet.gaps());
        const double perPair = double(meterBundles) / wall / double(clients * devices);
        std::printf("  %-44s %.2f per second per client and interface (target 25)\n", "meter value bundles", perPair);
        std::printf("  %-44s n=%zu  p50 %s  p99 %s  max %s (target p99 <= 45 ms: %s)\n",
                    "gap between meter bundles of an interface", d.count, durationText(d.p50).c_str(),
                    durationText(d.p99).c_str(), durationText(d.max).c_str(), d.p99 <= 45000 ? "met" : "MISSED");
        std::size_t late = 0;
        for (const double gap : fleet.gaps())
            late += gap > 60000 ? 1 : 0;
        std::printf("  %-44s %zu of %zu\n", "gaps over 60 ms (a poll's bundle held back)", late, d.count);
    }
    if (const auto closed = fleet.closedClients(); closed != 0)
        std::printf("  %-44s %zu\n", "clients the server disconnected", closed);
    if (const auto late = meters.lateSteps(); late != 0)
        std::printf("  %-44s %zu (the meters stood still > 30 ms)\n", "late meter steps of the load", late);
    if (const auto failures = meters.failures(); failures != 0)
        std::printf("  %-44s %zu\n", "meter changes the emulator refused", failures);
}

int run(const Options& options)
{
    const double seconds = std::max(1.0, options.real("seconds"));
    const auto clients = static_cast<std::size_t>(std::max(1L, options.number("clients")));
    std::vector<std::size_t> counts;
    std::istringstream list(options.text("interfaces"));
    for (std::string item; std::getline(list, item, ',');)
        counts.push_back(static_cast<std::size_t>(std::max(1L, std::stol(item))));

    printMachine();
    for (const std::size_t devices : counts)
        measureCount(devices, clients, seconds);
    return 0;
}

} // namespace
} // namespace serverbench

int main(int argc, char** argv)
{
    const serverbench::Options options(
        argc, argv, "Server CPU and value-bundle gaps with interfaces whose meters move and subscribed clients.",
        {{"seconds", {"60", "measured time per interface count"}},
         {"clients", {"10", "subscribed clients"}},
         {"interfaces", {"1,4,10,15", "interface counts, one run each (at most 15 reach the server)"}}});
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
