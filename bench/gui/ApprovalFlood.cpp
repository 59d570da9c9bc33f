// The Sonavir program under a flood of remote identities: a hundred machines
// on the network change their client keys thousands of times in all and
// subscribe under each, so the real server lists a few of each machine's
// for approval (keeping 64) and tells the program of each request and each
// record it drops; a last identity then asks from a machine of its own.
// Prints the program's memory before and after, the length of the flood and
// how long after that last request the program had taken it (its trace of
// it).

#include "bench/gui/StartSonavir.h"
#include "bench/server/BenchSupport.h"
#include "tests/gui/support/GuiRig.h"
#include "tests/support/Ports.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

using namespace serverbench;

int main(int argc, char** argv)
{
    Options options(argc, argv, "The Sonavir program under a flood of remote identities asking for approval.",
                    {{"identities", {"11000", "remote identities, each subscribing once"}}});
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long identities = options.number("identities");
    std::string why;
    constexpr std::size_t kMachines = 100;
    std::vector<std::string> machines;
    if (!testsupport::enterNetworkWithRemotePeer(why) || !testsupport::addPeerAddresses(kMachines + 1, machines, why))
    {
        std::cerr << "no remote peer can be played here: " << why << "\n";
        return 1;
    }
    printMachine();
    guitest::XvfbDisplay display(1280, 900);
    BenchRig rig("bench-gui-flood");
    rig.startEmulator({testsupport::kQuindelQB.name});
    rig.startServer();
    auto program = benchgui::startSonavir(display, rig.root(), {"-console"},
                                          {{"OVERRIDE_TRACEMASK", "0x10000"}}); // approval messages
    if (!rig.waitForServerOutput("Client details received from", 1, 60s) || !display.waitForWindow("^Sonavir$", 30s) ||
        !program->running())
    {
        std::cerr << "the program's window did not open; it wrote:\n" << program->errors() << "\n";
        return 1;
    }
    std::this_thread::sleep_for(5s); // the device window built and painted
    const pid_t pid = program->pid();
    const long before = statusKb(pid, "VmRSS");

    const auto start = Clock::now();
    for (long i = 0; i < identities;)
    {
        // Each machine in turn sends its share over a connection of its own
        // (at most five identities: one connection may change its identity
        // four times); the last identity comes alone from the last machine.
        const std::size_t machine = i + 1 == identities ? kMachines : static_cast<std::size_t>(i) % kMachines;
        testsupport::ProtocolClient remote(rig.port(), machines[machine]);
        const long share =
            i + 1 == identities ? 1 : std::clamp((identities - 1) / static_cast<long>(kMachines), 1L, 5L);
        for (long end = std::min(identities - 1 == i ? identities : identities - 1, i + share); i < end; ++i)
        {
            remote.sendDetails("host-" + std::to_string(i), "key-" + std::to_string(i));
            if (!remote.receiveStartingWith("<client-details"))
            {
                std::cerr << "the server stopped answering at identity " << i << "\n";
                return 1;
            }
            remote.send("<device-subscribe devid=\"1\" subscribe=\"true\"/>");
        }
        remote.send("<keep-alive/>");
        remote.receiveStartingWith("<keep-alive/>"); // everything it sent was handled
    }
    const auto flooded = Clock::now();
    const std::string last = "Hostname = host-" + std::to_string(identities - 1) + ",";
    if (!program->waitForError(last, 600s))
    {
        std::cerr << "the program never took the last request\n";
        return 1;
    }
    const auto taken = Clock::now();
    std::this_thread::sleep_for(3s);
    std::printf("%ld identities in %.1f s; the program took the last request %.2f s after it was sent\n", identities,
                std::chrono::duration<double>(flooded - start).count(),
                std::chrono::duration<double>(taken - flooded).count());
    std::printf("Sonavir resident memory: %.1f MB before, %.1f MB after, peak %.1f MB\n", before / 1024.0,
                statusKb(pid, "VmRSS") / 1024.0, statusKb(pid, "VmHWM") / 1024.0);
    return program->running() ? 0 : 1;
}
