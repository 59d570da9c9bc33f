// The Sonavir program against hostile servers, on an X server of the
// benchmark's own. First, floods of what cannot be merged from a scripted
// server found by discovery beside the real server (unknown elements,
// approval requests, approved responses, device arrivals and removals,
// large descriptions, frames of too many elements, and announcements of new
// servers), each beside the same run with nobody attacking: the program's
// peak resident memory, how soon ctrl+t reaches the real server's device
// (its echo to another client) and how soon a device plugged meanwhile is
// shown (its trace). Then a device no interface has (3,000 inputs, 3,000
// outputs, 300 mixes: a 2.4 MB description): whether it was refused and the
// program's memory.

#include "bench/gui/StartSonavir.h"
#include "bench/server/BenchSupport.h"
#include "common/Framing.h"
#include "common/Settings.h"
#include "tests/client/FakeServer.h"
#include "tests/client/HostileFloods.h"
#include "tests/gui/support/GuiRig.h"
#include "tests/support/PeakResident.h"
#include "tests/support/Ports.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerRig.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace serverbench;

namespace {

// Items as a server describes them: every one with an id of its own.
std::string hostileArrival()
{
    int id = 1000;
    auto item = [&](const std::string& name, const std::string& content = {}) {
        return "<" + name + " id=\"" + std::to_string(id++) + "\">" + content + "</" + name + ">";
    };
    const std::string modes = R"(<enum value="Mic"/><enum value="Line"/><enum value="Inst"/>)";
    std::string inputs, outputs, mixes;
    for (int i = 0; i < 3000; ++i)
        inputs += "<analogue id=\"" + std::to_string(id++) + "\" name=\"Analogue " + std::to_string(i + 1) +
                  "\" stereo-name=\"Analogue " + std::to_string(i + 1) + "-" + std::to_string(i + 2) + "\">" +
                  item("mode", modes) + item("zephra") + item("gain") + item("phantom") + item("meter") +
                  item("nickname") + item("available") + item("stereo") + "</analogue>";
    for (int i = 0; i < 3000; ++i)
        outputs += "<analogue name=\"Out " + std::to_string(i + 1) + "\" stereo-name=\"Out " + std::to_string(i + 1) +
                   "-" + std::to_string(i + 2) + "\">" + item("meter") + item("gain") + item("mute") + item("dim") +
                   item("source") + item("stereo") + item("available") + item("nickname") + "</analogue>";
    for (int i = 0; i < 300; ++i)
    {
        mixes += "<mix id=\"" + std::to_string(id++) + "\" name=\"Mix " + std::to_string(i + 1) + "\">";
        for (int input = 0; input < 30; ++input)
            mixes += "<input>" + item("gain") + item("pan") + item("mute") + item("solo") + "</input>";
        mixes += item("meter") + "</mix>";
    }
    return "<device-arrival><device id=\"1\" model=\"Quindel QA USB\" protocol=\"USB\"><nickname id=\"2\"/>"
           "<mixer><mixes>" +
           mixes + "</mixes></mixer><inputs>" + inputs + "</inputs><outputs>" + outputs +
           "</outputs></device></device-arrival>";
}

} // namespace

namespace {

std::string announcementOf(const std::string& host, std::uint16_t port)
{
    return "<server-announcement app=\"BRISANE-CONTROL\" version=\"4\" hostname=\"" + host + "\" port=\"" +
           std::to_string(port) + "\"/>";
}

// The floods of the client's tests, beside the same run with nobody
// attacking and announcements of new servers (200 a second).
std::vector<clienttest::Flood> floods()
{
    auto all = clienttest::hostileFloods();
    all.insert(all.begin(), {"NobodyAttacking", nullptr});
    all.push_back({"Announcements", nullptr});
    return all;
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    Options options(argc, argv, "The Sonavir program against hostile servers.",
                    {{"seconds", {"10", "length of each flood"}}});
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto seconds = std::chrono::seconds(options.number("seconds"));
    std::string why;
    if (!testsupport::enterOwnNetworkNamespace(why))
    {
        // The scripted server answers on the second discovery port.
        std::cerr << "a network of its own is needed: " << why << "\n";
        return 1;
    }
    printMachine();
    guitest::XvfbDisplay display(1280, 900);
    BenchRig rig("bench-hostile");
    rig.startEmulator({testsupport::kQuindelQB.name});
    rig.startServer();
    clienttest::FakeServer hostile;
    // The program asks the rig's discovery port and the second default one.
    clienttest::FakeResponder responder(kDefaultDiscoveryPorts[1]);
    responder.setAnnouncement(announcementOf("hostile", hostile.port()));
    auto program =
        benchgui::startSonavir(display, rig.root(), {"-console"}, {{"OVERRIDE_TRACEMASK", "0x20"}}); // devices created
    const auto window = display.waitForWindow("^Sonavir$", 30s);
    auto peer = hostile.accept(30s);
    if (!window || !peer || !rig.waitForServerOutput("Client details received from", 1, 60s))
    {
        std::cerr << "the program did not open its window or connect; it wrote:\n" << program->errors() << "\n";
        return 1;
    }
    peer->nextNonKeepAlive(); // its client details
    BenchClient observer(rig.port(), "bench-observer");
    observer.waitForDevices(1);
    const auto device = observer.deviceIds().front();
    const auto talkback = observer.itemId(device, "talkback");
    observer.subscribe(device);
    std::this_thread::sleep_for(5s); // the device window built and painted
    const pid_t pid = program->pid();
    std::printf("connected: resident %.1f MB\n", statusKb(pid, "VmRSS") / 1024.0);
    const std::string model = testsupport::kQuindelQB.name;
    const std::string created = "created: " + std::string(testsupport::kQuindelQB.name);

    const std::string title = "flood (each " + std::to_string(seconds.count()) + " s)";
    std::printf("%-28s %12s %14s %14s %10s\n", title.c_str(), "peak MB", "ctrl+t ms", "plugged ms", "connections");
    for (const auto& flood : floods())
    {
        const std::string name = flood.name;
        const bool announcements = name == "Announcements";
        testsupport::PeakResident peak(pid, 20ms);
        std::atomic<bool> flooding{true};
        std::thread flooder([&] {
            for (long i = 0; flooding && program->running(); ++i)
            {
                if (flood.message)
                    peer->send(flood.message(i));
                else if (announcements)
                {
                    responder.sendToLastSender(
                        clienttest::frame(announcementOf("new-" + std::to_string(i), hostile.port())));
                    std::this_thread::sleep_for(5ms);
                }
                else
                    std::this_thread::sleep_for(10ms);
            }
        });
        const auto start = Clock::now();
        std::this_thread::sleep_for(seconds / 3);
        // A key on the real server's device: its echo to another client.
        const auto keyed = Clock::now();
        display.key(*window, "ctrl+t");
        const bool echoed = observer.connection()
                                .receiveMatching(
                                    [&](const std::string& message) {
                                        return message.find("<item id=\"" + talkback + "\"") != std::string::npos;
                                    },
                                    20s)
                                .has_value();
        const double keyMs = msSince(keyed);
        display.screenshot(*window, guitest::screenshotPath("bench-hostile-" + name));
        // A device plugged on the real server: the program's trace of it.
        const auto before = testsupport::occurrences(program->errors(), created);
        const auto plugTime = Clock::now();
        auto handle = rig.control({"plug", model, "BENCH-QB-2"});
        handle.erase(handle.find_last_not_of(" \n") + 1);
        const bool shown =
            testsupport::waitUntil([&] { return testsupport::occurrences(program->errors(), created) > before; }, 30s);
        const double plugMs = msSince(plugTime);
        std::this_thread::sleep_until(start + seconds);
        flooding = false;
        const std::size_t connections = hostile.accepted();
        if (flood.message)
            peer->close(); // a sender waiting on its socket goes
        flooder.join();
        const long peakKb = peak.stop();
        std::printf("%-28s %12.1f %14s %14s %10zu\n", name.c_str(), peakKb / 1024.0,
                    echoed ? std::to_string(static_cast<long>(keyMs)).c_str() : "none",
                    shown ? std::to_string(static_cast<long>(plugMs)).c_str() : "none", connections);
        rig.control({"unplug", handle});
        std::this_thread::sleep_for(3s); // the program quiet again
        if (flood.message)
        {
            // The program finds the scripted server again.
            peer = hostile.accept(30s);
            if (!peer)
            {
                std::cerr << "the program did not connect to the scripted server again\n";
                return 1;
            }
            peer->nextNonKeepAlive();
        }
        if (!program->running())
        {
            std::cerr << "the program ended under " << name << "; it wrote:\n" << program->errors() << "\n";
            return 1;
        }
    }

    const auto arrival = hostileArrival();
    const auto sent = std::chrono::steady_clock::now();
    peer->send(arrival);
    // The model refuses it (an error line); a program that builds it instead
    // says so with its subscription once the device window is up.
    const bool refused = program->waitForError("Device description refused", 60s);
    if (!refused)
        peer->nextNonKeepAlive(120s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    std::this_thread::sleep_for(3s);
    std::printf("description of %.2f MB (3000 inputs, 3000 outputs, 300 mixes): %s after %.1f s; resident %.1f MB, "
                "peak %.1f MB\n",
                static_cast<double>(arrival.size()) / (1024.0 * 1024.0), refused ? "refused" : "built", took,
                statusKb(pid, "VmRSS") / 1024.0, statusKb(pid, "VmHWM") / 1024.0);
    return program->running() ? 0 : 1;
}
