// GIANT: "Quindel QA USB" plugged; one local client sends N snapshot loads
// (8) of a text of about 14 MB, Base64 of a document of a million unknown
// elements (a saved snapshot is a few kB), back to back; a second client
// sets the nickname and waits for the echo, again and again, until every
// load has been answered (the server's "Unable to load snapshot" line for
// each) and at least the case's time has passed. Prints the second client's
// echo times (p50, p99, max), the server's peak resident size during the
// case and its resident size before and after. The same run with nobody
// attacking goes first.

#include "bench/server/AbuseSnapshots.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "common/Base64.h"
#include "platform/ThreadName.h"
#include "tests/support/TempDir.h"

namespace serverbench {
namespace {

const std::string kModel = testsupport::kQuindelQAUsb.name;

std::string setOf(std::uint32_t device, const std::string& item, const std::string& value)
{
    return "<set devid=\"" + std::to_string(device) + "\"><item id=\"" + item + "\" value=\"" + value + "\"/></set>";
}

// Base64 of a "device" document holding `elements` unknown elements.
std::string giantSnapshot(int elements)
{
    std::string document = "<device timestamp=\"1\">\n";
    for (int i = 0; i < elements; ++i)
        document += "<e a=\"1\"/>\n";
    document += "</device>";
    document.push_back('\0');
    return Base64Encode(document.data(), document.size());
}

void giantCase(double seconds, int loads, int elements)
{
    BenchRig rig("giant");
    rig.startEmulator({kModel});
    rig.startServer();
    const pid_t pid = rig.serverPid();

    BenchClient second(rig.port(), "bench-second");
    second.waitForDevices(1);
    const std::uint32_t device = second.deviceOf(kModel);
    const std::string nickname = second.itemId(device, "nickname");
    second.subscribe(device);
    const long residentBefore = statusKb(pid, "VmRSS");
    const std::size_t errorsBefore = rig.serverErrors().size();

    std::atomic<bool> sent{loads == 0};
    std::size_t textBytes = 0;
    std::thread attacker;
    std::unique_ptr<BenchClient> loader;
    if (loads > 0)
    {
        loader = std::make_unique<BenchClient>(rig.port(), "bench-loader");
        loader->waitForDevices(1);
        const std::string text = giantSnapshot(elements);
        textBytes = text.size();
        const std::string load = testsupport::frame(setOf(device, loader->itemId(device, "snapshot"), text));
        attacker = std::thread([&, load] {
            platform::setCurrentThreadName("bench-giant");
            try
            {
                for (int i = 0; i < loads; ++i)
                    loader->connection().sendRaw(load);
            }
            catch (const std::exception&)
            {
                // the server let this client go
            }
            sent = true;
        });
    }
    const auto answered = [&] {
        return testsupport::occurrences(rig.serverErrors().substr(errorsBefore), "Unable to load snapshot") >=
               static_cast<std::size_t>(loads);
    };

    std::vector<double> echoes;
    int missed = 0;
    long long count = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end || !sent || !answered())
    {
        if (Clock::now() - start > std::chrono::minutes(10))
            break;
        const std::string value = "Mine " + std::to_string(count++);
        const std::string echo = "<item id=\"" + nickname + "\" value=\"" + value + "\"/>";
        const auto at = Clock::now();
        second.connection().send(setOf(device, nickname, value));
        if (!second.connection().receiveMatching(
                [&](const std::string& message) { return message.find(echo) != std::string::npos; }, 30s))
        {
            ++missed;
            continue;
        }
        echoes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - at).count());
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (attacker.joinable())
        attacker.join();
    const long peakKb = statusKb(pid, "VmHWM");
    // What is still held once the loads are over (the loader has gone).
    loader.reset();
    const long residentAfter = statusKb(pid, "VmRSS");

    const Distribution d = distributionOf(echoes);
    if (loads > 0)
        std::printf("giant, %.1f s: one local client sending %d snapshot loads of %zu bytes (a document of %d unknown "
                    "elements)\n",
                    elapsed, loads, textBytes, elements);
    else
        std::printf("giant, %.1f s: nobody attacking\n", elapsed);
    std::printf("  second client's echo: %zu sets, p50 %s, p99 %s, max %s (target p99 < 50 ms: %s); %d not echoed "
                "within 30 s\n",
                d.count, durationText(d.p50).c_str(), durationText(d.p99).c_str(), durationText(d.max).c_str(),
                d.p99 < 50000 ? "met" : "MISSED", missed);
    std::printf("  server resident size before %.1f MB, peak %.1f MB (target < 128 MB: %s), after %.1f MB   [%s]\n",
                double(residentBefore) / 1024.0, double(peakKb) / 1024.0, peakKb < 128 * 1024 ? "met" : "MISSED",
                double(residentAfter) / 1024.0, loadText().c_str());
}

} // namespace

std::vector<std::pair<std::string, std::pair<std::string, std::string>>> giantSnapshotOptions()
{
    return {{"giant-loads", {"8", "snapshot loads of the giant case (0: skip the case)"}},
            {"giant-elements", {"1000000", "unknown elements in the document of each giant load"}},
            {"giant-seconds", {"10", "least length of each run of the giant case"}}};
}

void giantSnapshotLoads(const Options& options)
{
    const int loads = static_cast<int>(std::max(0L, options.number("giant-loads")));
    if (loads == 0)
        return;
    const int elements = static_cast<int>(std::max(1L, options.number("giant-elements")));
    const double seconds = std::max(1.0, options.real("giant-seconds"));
    giantCase(seconds, 0, elements);
    giantCase(seconds, loads, elements);
}

} // namespace serverbench
