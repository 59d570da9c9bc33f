// The Sonavir program under a flood of remote identities: one machine on
// the network changes its client key thousands of times and subscribes
// under each, so the real server lists each one for approval (keeping 64)
// and tells the program of each request and each record it drops. Prints
// the program's memory before and after, the length of the flood and how
// long after its last message the program had taken it (its trace of the
// last request).

#include "bench/gui/StartSonavir.h"
#include "bench/server/BenchSupport.h"
#include "tests/gui/support/GuiRig.h"
#include "tests/support/Ports.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

using namespace serverbench;

int main(int argc, char** argv)
{
    Options options(argc, argv, "The Sonavir program under a flood of remote identities asking for approval.",
                    {{"identities", {"11000", "remote identities, each subscribing once"}}});
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long identities = options.number("identities");
    std::string why;
    if (!testsupport::enterNetworkWithRemotePeer(why))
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
    // One connection may change its identity four times: a new one then.
    std::unique_ptr<testsupport::ProtocolClient> connection;
    for (long i = 0; i < identities; ++i)
    {
        if (i % 5 == 0)
        {
            connection.reset();
            connection = std::make_unique<testsupport::ProtocolClient>(rig.port(), testsupport::kRemoteAddress);
        }
        testsupport::ProtocolClient& remote = *connection;
        remote.sendDetails("host-" + std::to_string(i), "key-" + std::to_string(i));
        if (!remote.receiveStartingWith("<client-details"))
        {
            std::cerr << "the server stopped answering at identity " << i << "\n";
            return 1;
        }
        remote.send("<device-subscribe devid=\"1\" subscribe=\"true\"/>");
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
