// The GUI's CPU use while it shows one interface whose meters change every
// 40 ms: the real main controller, main window and device window on an X
// server of the benchmark's own (Xvfb), against the real server and the
// emulated interface. Prints the CPU of the GUI's threads (the message
// thread, which also paints, and the client core's "kvx-" threads) as a
// share of one core; the target is below 5 %.

#include "bench/server/BenchSupport.h"
#include "bench/server/MeterLoad.h"
#include "client/AudioSystemModel.h"
#include "client/MainController.h"
#include "client/ui/JuceViewFactory.h"
#include "client/ui/QuindelLookAndFeel.h"
#include "common/Settings.h"
#include "tests/gui/device/DeviceTestSupport.h"
#include "tests/gui/support/GuiRig.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>

using namespace serverbench;
using Clock = std::chrono::steady_clock;

namespace {

// The GUI's part: the main (message and painting) thread and the client
// core's threads.
double guiCpu(const std::map<std::string, double>& byName)
{
    double total = 0;
    for (const auto& [name, seconds] : byName)
        if (name == "main" || name.rfind("kvx-", 0) == 0)
            total += seconds;
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    Options options(argc, argv, "The GUI's CPU use with one interface whose meters change every 40 ms.",
                    {{"seconds", {"10", "length of the measurement"}}});
    printMachine();
    guitest::XvfbDisplay display(1280, 800);
    if (!devicetest::useDisplay(display))
    {
        std::cerr << "the X server is not usable\n";
        return 1;
    }
    BenchRig rig("bench-gui-cpu");
    rig.startEmulator({testsupport::kQuindelQB.name});
    rig.startServer();
    ::setenv("KESTROVAN_SYSROOT", rig.root().c_str(), 1);
    DiscoveryPorts = {rig.discoveryPort(), 0};

    juce::ScopedJuceInitialiser_GUI juce;
    auto* messages = juce::MessageManager::getInstance();
    int status = 0;
    {
        // Painted as the program paints.
        QuindelLookAndFeel lookAndFeel;
        juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
        auto model = createAudioSystemModel();
        JuceViewFactory views;
        auto controller = std::make_unique<MainController>(model, views);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!controller->getDeviceController() && Clock::now() < deadline)
            messages->runDispatchLoopUntil(10);
        if (!controller->getDeviceController() || !display.waitForWindow("Sonavir"))
        {
            std::cerr << "the device window did not open\n";
            status = 1;
        }
        else
        {
            MeterDriver meters(rig, std::chrono::milliseconds(40));
            messages->runDispatchLoopUntil(2000); // settle: full bundles in, window painted
            const auto before = threadCpuSeconds();
            const auto start = Clock::now();
            // The program's own loop blocks between messages, as the
            // application's does.
            juce::Timer::callAfterDelay(static_cast<int>(options.number("seconds") * 1000),
                                        [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
            messages->runDispatchLoop();
            const double wall = std::chrono::duration<double>(Clock::now() - start).count();
            const auto after = threadCpuSeconds();
            const double cpu = guiCpu(after) - guiCpu(before);
            std::printf("GUI CPU with one interface, meters every 40 ms: %.2f %% of one core over %.1f s "
                        "(target below 5 %%)\n",
                        100.0 * cpu / wall, wall);
            for (const auto& [name, seconds] : after)
            {
                const auto was = before.count(name) ? before.at(name) : 0.0;
                if (seconds - was > 0.0)
                    std::printf("  %-16s %.2f %%\n", name.c_str(), 100.0 * (seconds - was) / wall);
            }
            std::printf("meter driver: %zu failed steps, %zu late steps\n", meters.failures(), meters.lateSteps());
        }
        controller.reset();
        model.reset();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    }
    ::unsetenv("KESTROVAN_SYSROOT");
    return status;
}
