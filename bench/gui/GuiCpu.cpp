// The GUI's CPU use while it shows one interface, first with every meter
// silent, then with its meters changing every 40 ms: the Sonavir program
// itself, on an X server of the benchmark's own (Xvfb), against the real
// server and the emulated interface. Prints the CPU of the Sonavir process
// alone (all its threads: the message thread, which also paints, and the
// client core's) as a share of one core, for each window and their median;
// the targets are below 1 % silent and below 5 % moving. The X server's own
// work (it only copies the finished pictures) is not counted. Last, an empty
// window of the same JUCE is measured the same way on the same display: the
// toolkit's own floor (its frame timer runs at the display's refresh for as
// long as a window is open, 100 Hz where the display does not tell it).

#include "bench/gui/StartSonavir.h"
#include "bench/server/BenchSupport.h"
#include "bench/server/MeterLoad.h"
#include "tests/gui/support/GuiRig.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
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

// The program's CPU over `runs` windows of `seconds`, each printed with its
// threads' parts; the median, or nothing when the program ended meanwhile.
std::optional<double> measure(pid_t pid, testsupport::ChildProcess& program, long runs, long seconds)
{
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
        if (!program.running())
        {
            std::cerr << "the program ended during the measurement; it wrote:\n" << program.errors() << "\n";
            return std::nullopt;
        }
        shares.push_back(100.0 * (after - before) / wall);
        std::printf("  window %ld: %.2f %% of one core over %.1f s (%s)\n", run, shares.back(), wall,
                    loadText().c_str());
        printThreads(threadsBefore, threadsAfter, wall);
    }
    std::sort(shares.begin(), shares.end());
    return shares[shares.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    Options options(argc, argv,
                    "The Sonavir program's CPU use with one interface, its meters silent, then changing every 40 ms.",
                    {{"seconds", {"30", "length of each measurement window"}},
                     {"runs", {"3", "measurement windows of each case; the median is printed"}},
                     {"settle", {"5", "seconds before the first measurement of each case"}}});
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

    // Silent first: the emulated interface's meters stay at silence until the
    // driver moves them. Then every 40 ms.
    std::this_thread::sleep_for(std::chrono::seconds(options.number("settle")));
    const auto still = guitest::screenshotPath("bench-gui-cpu-silent");
    display.screenshot(*window, still);
    std::printf("Sonavir (pid %d) showing one %s, every meter silent; window: %s\n", int(pid),
                testsupport::kQuindelQB.name, still.c_str());
    const auto silent = measure(pid, *program, runs, seconds);
    if (!silent)
        return 1;

    std::optional<double> moving;
    std::size_t meterFailures = 0, lateSteps = 0;
    std::string last;
    {
        MeterDriver meters(rig, 40ms);
        std::this_thread::sleep_for(std::chrono::seconds(options.number("settle")));
        const auto first = guitest::screenshotPath("bench-gui-cpu-first");
        display.screenshot(*window, first);
        std::printf("Sonavir (pid %d) showing one %s, meters every 40 ms; window at start: %s\n", int(pid),
                    testsupport::kQuindelQB.name, first.c_str());
        moving = measure(pid, *program, runs, seconds);
        if (!moving)
            return 1;
        last = guitest::screenshotPath("bench-gui-cpu-last");
        display.screenshot(*window, last);
        meterFailures = meters.failures();
        lateSteps = meters.lateSteps();
    }
    // The program leaves the display to the empty window.
    program->signal(SIGTERM);
    program->wait(10s);

    auto empty = display.start(testsupport::binDir() / "bench_gui_empty_window");
    std::optional<std::string> emptyWindow;
    testsupport::waitUntil(
        [&] { return (emptyWindow = display.findWindow("^Empty JUCE window")).has_value() || !empty->running(); }, 30s);
    if (!emptyWindow)
    {
        std::cerr << "the empty window did not open; it wrote:\n" << empty->errors() << "\n";
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(options.number("settle")));
    std::printf("an empty JUCE window of the same size (pid %d), the toolkit's floor\n", int(empty->pid()));
    const auto floor = measure(empty->pid(), *empty, runs, seconds);
    if (!floor)
        return 1;

    std::printf("GUI CPU with one interface, every meter silent: %.2f %% of one core, median of %ld windows of "
                "%ld s (target below 1 %%; an empty JUCE window: %.2f %%)\n",
                *silent, runs, seconds, *floor);
    std::printf("GUI CPU with one interface, meters every 40 ms: %.2f %% of one core, median of %ld windows of "
                "%ld s (target below 5 %%; %s)\n",
                *moving, runs, seconds, loadText().c_str());
    std::printf("meter driver: %zu failed steps, %zu late steps; window at end: %s\n", meterFailures, lateSteps,
                last.c_str());
    return 0;
}
