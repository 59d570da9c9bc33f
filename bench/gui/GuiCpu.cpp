// The GUI's CPU use while it shows one interface whose meters change every
// 40 ms: the Sonavir program itself, on an X server of the benchmark's own
// (Xvfb), against the real server and the emulated interface. Prints the CPU
// of the Sonavir process alone (all its threads: the message thread, which
// also paints, and the client core's) as a share of one core, for each
// window and their median; the target is below 5 %. The X server's own
// work (it only copies the finished pictures) is not counted.

#include "bench/gui/StartSonavir.h"
#include "bench/server/BenchSupport.h"
#include "bench/server/MeterLoad.h"
#include "tests/gui/support/GuiRig.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

using namespace serverbench;

namespace {

// The program's main window showing the interface: the program connected
// and sent its details, its window is mapped, and the full bundle has had
// time to arrive and be painted.
std::optional<std::string> waitForDeviceWindow(BenchRig& rig, const guitest::XvfbDisplay& display,
                                               testsupport::ChildProcess& program)
{
    if (!rig.waitForServerOutput("Client details received from", 1, 60s))
        return std::nullopt;
    std::optional<std::string> window;
    testsupport::waitUntil([&] { return (window = display.findWindow("^Sonavir")).has_value() || !program.running(); },
                           30s);
    return window;
}

void printThreads(const std::map<std::string, double>& before, const std::map<std::string, double>& after, double wall)
{
    for (const auto& [name, seconds] : after)
    {
        const auto was = before.count(name) ? before.at(name) : 0.0;
        if (seconds - was > 0.0)
            std::printf("    %-16s %.2f %%\n", name.c_str(), 100.0 * (seconds - was) / wall);
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options options(argc, argv, "The Sonavir program's CPU use with one interface whose meters change every 40 ms.",
                    {{"seconds", {"30", "length of each measurement window"}},
                     {"runs", {"3", "measurement windows; the median is printed"}},
                     {"settle", {"5", "seconds between the window opening and the first measurement"}}});
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each line as it comes, also into a file
    printMachine();
    const auto seconds = options.number("seconds");
    const auto runs = std::max(1L, options.number("runs"));

    guitest::XvfbDisplay display(1280, 900);
    BenchRig rig("bench-gui-cpu");
    rig.startEmulator({testsupport::kQuindelQB.name});
    rig.startServer();
    auto program = benchgui::startSonavir(display, rig.root());
    const auto window = waitForDeviceWindow(rig, display, *program);
    if (!window || !program->running())
    {
        std::cerr << "the program's window did not open (another Sonavir on this machine holds the "
                     "single-instance lock?); it wrote:\n"
                  << program->errors() << "\n";
        return 1;
    }
    const pid_t pid = program->pid();

    MeterDriver meters(rig, 40ms);
    std::this_thread::sleep_for(std::chrono::seconds(options.number("settle")));
    const auto first = guitest::screenshotPath("bench-gui-cpu-first");
    display.screenshot(*window, first);
    std::printf("Sonavir (pid %d) showing one %s, meters every 40 ms; window at start: %s\n", int(pid),
                testsupport::kQuindelQB.name, first.c_str());

    std::vector<double> shares;
    for (long run = 1; run <= runs; ++run)
    {
        const auto threadsBefore = threadCpuSeconds(pid);
        const double before = cpuSeconds(pid);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double after = cpuSeconds(pid);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const auto threadsAfter = threadCpuSeconds(pid);
        if (!program->running())
        {
            std::cerr << "the program ended during the measurement; it wrote:\n" << program->errors() << "\n";
            return 1;
        }
        shares.push_back(100.0 * (after - before) / wall);
        std::printf("  window %ld: %.2f %% of one core over %.1f s (%s)\n", run, shares.back(), wall,
                    loadText().c_str());
        printThreads(threadsBefore, threadsAfter, wall);
    }
    const auto last = guitest::screenshotPath("bench-gui-cpu-last");
    display.screenshot(*window, last);

    std::sort(shares.begin(), shares.end());
    std::printf("GUI CPU with one interface, meters every 40 ms: %.2f %% of one core, median of %zu windows of "
                "%ld s (target below 5 %%; %s)\n",
                shares[shares.size() / 2], shares.size(), seconds, loadText().c_str());
    std::printf("meter driver: %zu failed steps, %zu late steps; window at end: %s\n", meters.failures(),
                meters.lateSteps(), last.c_str());
    return 0;
}
