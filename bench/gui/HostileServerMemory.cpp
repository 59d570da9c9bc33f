// The Sonavir program's memory when a hostile or broken server describes a
// device no interface has (3,000 inputs, 3,000 outputs, 300 mixes: a
// 2.4 MB description), on an X server of the benchmark's own and against a
// scripted server. Prints the program's resident memory once its window has
// connected, and its resident and peak memory after the description came.

#include "bench/gui/StartSonavir.h"
#include "bench/server/BenchSupport.h"
#include "common/Settings.h"
#include "tests/client/FakeServer.h"
#include "tests/gui/support/GuiRig.h"
#include "tests/support/Ports.h"
#include "tests/support/ServerRig.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

using namespace std::chrono_literals;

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

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string why;
    if (!testsupport::enterOwnNetworkNamespace(why))
        std::printf("(no network of its own: %s; another server on this machine may be found too)\n", why.c_str());
    guitest::XvfbDisplay display(1280, 900);
    testsupport::TempDir root("bench-hostile");
    clienttest::FakeServer server;
    clienttest::FakeResponder responder;
    responder.setAnnouncement("<server-announcement app=\"BRISANE-CONTROL\" version=\"4\" hostname=\"hostile\" "
                              "port=\"" +
                              std::to_string(server.port()) + "\"/>");
    testsupport::setRegistryValue(root.path(), testsupport::kProductKey, "DiscoveryPort", "dword",
                                  std::to_string(responder.port()));
    auto program = benchgui::startSonavir(display, root.path(), {"-console"});
    const auto window = display.waitForWindow("^Sonavir$", 30s);
    auto peer = server.accept(30s);
    if (!window || !peer)
    {
        std::cerr << "the program did not open its window or connect; it wrote:\n" << program->errors() << "\n";
        return 1;
    }
    peer->nextNonKeepAlive(); // its client details
    std::this_thread::sleep_for(3s);
    const pid_t pid = program->pid();
    std::printf("connected: resident %.1f MB, peak %.1f MB\n", serverbench::statusKb(pid, "VmRSS") / 1024.0,
                serverbench::statusKb(pid, "VmHWM") / 1024.0);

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
                serverbench::statusKb(pid, "VmRSS") / 1024.0, serverbench::statusKb(pid, "VmHWM") / 1024.0);
    return program->running() ? 0 : 1;
}
