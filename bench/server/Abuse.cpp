// Abuse: what one client's flood, one hostile message and warnings from many
// addresses cost everybody else.
//
//   bench_server_abuse [--cases LIST] [--seconds S] [--cycle-ms M] [--hostile-mib N] [--warnings-seconds S]
//                      [--warnings-addresses N]
//
// FLOOD: two interfaces plugged; one local client sends nickname sets to
// the first, back to back, for the given time, as fast as its connection
// takes them (subscribed to nothing, so it has nothing to read); a second
// client, subscribed to that interface, sets its nickname and waits for the
// echo, again and again; meanwhile the second interface is unplugged and
// plugged again every cycle. Prints the second client's echo times (p50,
// p99, max), the removals and arrivals it saw against those made, the
// server's peak resident size, and the time from Ctrl-C (SIGINT, sent while
// the flood still runs) to the server's exit.
//
// HOSTILE: a client that is not approved sends one frame holding a
// device-subscribe whose devid is N MiB of control characters. Prints the
// bytes that added to the server's error output (the console server's log)
// and its peak resident size afterwards.
//
// WARNINGS: warnings from many source addresses (AbuseWarnings.h).
//
// CHURN, REPEAT and LIST: identities that change or repeat, and a large
// auth.csv at the start (AbuseChurn.h).
//
// Also: several clients at once (AbuseFairness.h), giant snapshot loads
// (AbuseSnapshots.h), peers that are not approved (AbusePeers.h), silent
// connections and churn from many addresses (AbuseAddresses.h) and a peer
// that reconnects (AbuseReconnect.h), and newcomers during a churn from many
// addresses (AbuseAddresses.h). --cases chooses which run.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "bench/server/AbuseAddresses.h"
#include "bench/server/AbuseChurn.h"
#include "bench/server/AbuseFairness.h"
#include "bench/server/AbusePeers.h"
#include "bench/server/AbuseReconnect.h"
#include "bench/server/AbuseSnapshots.h"
#include "bench/server/AbuseWarnings.h"
#include "bench/server/BenchSupport.h"
#include "platform/ThreadName.h"

namespace serverbench {
namespace {

using testsupport::frame;

std::string nicknameSet(std::uint32_t device, const std::string& item, const std::string& value)
{
    return "<set devid=\"" + std::to_string(device) + "\"><item id=\"" + item + "\" value=\"" + value + "\"/></set>";
}

void flood(const Options& options)
{
    const double seconds = std::max(1.0, options.real("seconds"));
    const auto cycle = std::chrono::milliseconds(std::max(100L, options.number("cycle-ms")));
    const std::string setModel = testsupport::kQuindelQAUsb.name;
    const std::string leavingModel = testsupport::kQuindelQB.name;

    BenchRig rig("abuse");
    rig.startEmulator({setModel, leavingModel});
    rig.startServer();
    const pid_t pid = rig.serverPid();

    BenchClient other(rig.port(), "bench-other");
    other.waitForDevices(2);
    const std::uint32_t device = other.deviceOf(setModel);
    const std::string nickname = other.itemId(device, "nickname");
    other.subscribe(device);

    BenchClient flooder(rig.port(), "bench-flood");
    flooder.waitForDevices(2);
    std::string batch;
    for (int i = 0; i < 64; ++i)
        batch += frame(nicknameSet(device, nickname, "Flood " + std::to_string(i % 2)));
    std::atomic<bool> flooding{true};
    std::atomic<long long> floodSets{0};
    std::thread floodThread([&] {
        platform::setCurrentThreadName("bench-flood");
        try
        {
            while (flooding)
            {
                flooder.connection().sendRaw(batch);
                floodSets += 64;
            }
        }
        catch (const std::exception&)
        {
            // the server has gone
        }
    });

    // The interface that comes and goes, every cycle.
    std::atomic<bool> cycling{true};
    std::atomic<int> unplugs{0}, plugs{0};
    std::thread plugThread([&] {
        platform::setCurrentThreadName("bench-plug");
        while (cycling)
        {
            std::this_thread::sleep_for(cycle / 2); // the plugging's pace, not a wait
            rig.control({"unplug", leavingModel});
            ++unplugs;
            std::this_thread::sleep_for(cycle / 2);
            rig.control({"plug", leavingModel});
            ++plugs;
        }
    });

    std::vector<double> echoes;
    int removalsSeen = 0, arrivalsSeen = 0, missed = 0;
    const std::string bundle = "<set devid=\"" + std::to_string(device) + "\">";
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (int i = 0; Clock::now() < end; ++i)
    {
        const std::string value = "Mine " + std::to_string(i);
        const std::string echo = "<item id=\"" + nickname + "\" value=\"" + value + "\"/>";
        const auto sent = Clock::now();
        other.connection().send(nicknameSet(device, nickname, value));
        const auto answer = other.connection().receiveMatching(
            [&](const std::string& message) {
                if (message.starts_with("<device-removal"))
                    ++removalsSeen;
                else if (message.starts_with("<device-arrival>"))
                    ++arrivalsSeen;
                return message.starts_with(bundle) && message.find(echo) != std::string::npos;
            },
            30s);
        if (!answer)
        {
            ++missed;
            continue;
        }
        echoes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    cycling = false;
    plugThread.join();
    const long peakKb = statusKb(pid, "VmHWM");

    const auto stopped = Clock::now();
    rig.server().signal(SIGINT);
    const auto status = rig.server().wait(60s);
    const double stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stopped).count();
    flooding = false;
    floodThread.join();

    const Distribution d = distributionOf(echoes);
    std::printf("flood, %.0f s: %lld sets sent by the flooding client\n", seconds, floodSets.load());
    std::printf("  second client's echo: %zu sets, p50 %s, p99 %s, max %s (target p99 < 50 ms: %s); %d not echoed "
                "within 30 s\n",
                d.count, durationText(d.p50).c_str(), durationText(d.p99).c_str(), durationText(d.max).c_str(),
                d.p99 < 50000 ? "met" : "MISSED", missed);
    std::printf("  interface cycled every %lld ms: %d unplugs, %d plugs; the second client saw %d removals, %d "
                "arrivals\n",
                static_cast<long long>(cycle.count()), unplugs.load(), plugs.load(), removalsSeen, arrivalsSeen);
    std::printf("  server peak resident size %.1f MB (target < 64 MB: %s)\n", double(peakKb) / 1024.0,
                peakKb < 64 * 1024 ? "met" : "MISSED");
    std::printf("  Ctrl-C to exit: %.0f ms, exit status %s (target < 1 s: %s)\n", stopMs,
                status ? std::to_string(*status).c_str() : "none (still running)",
                status && stopMs < 1000 ? "met" : "MISSED");
}

void hostile(const Options& options)
{
    const auto mib = static_cast<std::size_t>(std::max(1L, options.number("hostile-mib")));
    BenchRig rig("hostile");
    rig.startServer();
    const pid_t pid = rig.serverPid();
    const std::size_t before = rig.serverErrors().size();
    {
        testsupport::ProtocolClient peer(rig.port());
        peer.sendDetails("mallory", "mallory-key"); // not this machine's key: not approved
        try
        {
            peer.send("<device-subscribe devid=\"1" + std::string(mib * 1024 * 1024, '\x01') + "\"/>");
        }
        catch (const std::runtime_error&)
        {
            // Closed at the frame's header: a client that is not approved
            // may not send that much.
        }
        peer.waitForClose(60s);
    }
    // A newcomer's keep-alive is answered once the lines are written.
    BenchClient later(rig.port(), "bench-later");
    later.connection().send("<keep-alive/>");
    later.connection().receiveStartingWith("<keep-alive/>", 60s);
    const std::size_t added = rig.serverErrors().size() - before;
    std::printf("hostile: one %zu MiB value of control characters from a client that is not approved\n", mib);
    std::printf("  bytes added to the log: %zu (target < 64 KB: %s); server peak resident size %.1f MB\n", added,
                added < 64 * 1024 ? "met" : "MISSED", double(statusKb(pid, "VmHWM")) / 1024.0);
}

} // namespace
} // namespace serverbench

int main(int argc, char** argv)
{
    auto known = serverbench::peerOptions();
    known.insert(known.begin(),
                 {{"cases",
                   {"flood,hostile,warnings,fairness,snapshots,identities,list,peers,addresses,admission,reconnect",
                    "the cases to run, in this order"}},
                  {"seconds", {"10", "length of the flood"}},
                  {"cycle-ms", {"1000", "period of the second interface's unplug and plug"}},
                  {"hostile-mib", {"15", "size of the hostile value in MiB"}},
                  {"warnings-seconds", {"300", "length of the warnings from many addresses"}},
                  {"warnings-addresses", {"500", "source addresses of those warnings"}}});
    for (auto& option : serverbench::fairnessOptions())
        known.push_back(std::move(option));
    for (auto& option : serverbench::churnOptions())
        known.push_back(std::move(option));
    for (auto& option : serverbench::addressOptions())
        known.push_back(std::move(option));
    for (auto& option : serverbench::giantSnapshotOptions())
        known.push_back(std::move(option));
    for (auto& option : serverbench::reconnectOptions())
        known.push_back(std::move(option));
    const serverbench::Options options(
        argc, argv, "What one client's flood of sets and one hostile message cost the others.", known);
    try
    {
        const std::string cases = "," + options.text("cases") + ",";
        const auto runs = [&cases](const char* name) {
            return cases.find("," + std::string(name) + ",") != cases.npos;
        };
        serverbench::printMachine();
        if (runs("flood"))
            serverbench::flood(options);
        if (runs("hostile"))
            serverbench::hostile(options);
        if (runs("warnings"))
            serverbench::warningsFromManyAddresses(options);
        if (runs("fairness"))
            serverbench::fairness(options);
        if (runs("snapshots"))
            serverbench::giantSnapshotLoads(options);
        if (runs("identities"))
            serverbench::identityChurn(options);
        if (runs("list"))
            serverbench::largeApprovalList(options);
        // Last: these move into networks of their own.
        if (runs("peers"))
            serverbench::unapprovedPeers(options);
        if (runs("addresses"))
            serverbench::manyAddresses(options);
        if (runs("admission"))
            serverbench::newcomersDuringChurn(options);
        if (runs("reconnect"))
            serverbench::reconnectingPeer(options);
        return 0;
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "bench_server_abuse: %s\n", error.what());
        return 1;
    }
}
