// Identities that change or repeat, and a large approval list, for the abuse
// benchmark (see AbuseChurn.h).

#include "bench/server/AbuseChurn.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/ThreadName.h"
#include "tests/support/TempDir.h"

namespace serverbench {
namespace {

enum class Attack
{
    None,
    Churn,  // a new identity, and a subscribe, after another
    Repeat, // the same client details over and over
};

struct EchoRun
{
    Distribution echo;
    long presented = 0;   // client details the attackers had answered
    long connections = 0; // connections they opened
    double seconds = 0;
};

// One attacker: connects from `address` (none: 127.0.0.1) and presents
// client details as fast as they are answered, a new identity each time
// (and a subscribe) or the same one; reconnects when it is closed.
void attack(Attack kind, std::uint16_t port, const std::string& address, int index, std::atomic<bool>& running,
            std::atomic<long>& presented, std::atomic<long>& connections)
{
    platform::setCurrentThreadName("bench-churn");
    long identity = 0;
    while (running)
    {
        try
        {
            testsupport::ProtocolClient client(port, address);
            ++connections;
            while (running)
            {
                const std::string name = kind == Attack::Churn
                                             ? "churn-" + std::to_string(index) + "-" + std::to_string(identity++)
                                             : "repeat-" + std::to_string(index);
                client.sendDetails(name, name + "-key");
                if (!client.receiveStartingWith("<client-details", 5s))
                    break; // closed: the next connection
                ++presented;
                if (kind == Attack::Churn)
                    client.send("<device-subscribe devid=\"1\"/>");
            }
        }
        catch (const std::exception&)
        {
            // refused or closed while sending: again
        }
    }
}

EchoRun echoRun(Attack kind, double seconds, int attackers)
{
    const std::string model = testsupport::kQuindelQAUsb.name;
    BenchRig rig(kind == Attack::None ? "churn-quiet" : kind == Attack::Churn ? "churn" : "repeat");
    rig.startEmulator({model});
    rig.startServer();

    // The measuring client comes first: the attackers, on this machine too,
    // cannot take its place.
    BenchClient local(rig.port(), "bench-local");
    local.waitForDevices(1);
    const std::uint32_t device = local.deviceOf(model);
    const std::string nickname = local.itemId(device, "nickname");
    local.subscribe(device);

    std::atomic<bool> running{true};
    std::atomic<long> presented{0}, connections{0};
    std::vector<std::thread> threads;
    for (int i = 0; kind != Attack::None && i < attackers; ++i)
    {
        // Churn from one address each (127.0.0.2 on); the repeaters from
        // the machine's own.
        const std::string address = kind == Attack::Churn ? "127.0.0." + std::to_string(2 + i) : std::string();
        threads.emplace_back(attack, kind, rig.port(), address, i, std::ref(running), std::ref(presented),
                             std::ref(connections));
    }

    std::vector<double> echoes;
    const std::string bundle = "<set devid=\"" + std::to_string(device) + "\">";
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    for (int i = 0; Clock::now() < end; ++i)
    {
        const std::string value = "Mine " + std::to_string(i);
        const std::string echo = "<item id=\"" + nickname + "\" value=\"" + value + "\"/>";
        const auto sent = Clock::now();
        local.connection().send(setCommand(device, nickname, value));
        if (local.connection().receiveMatching(
                [&](const std::string& m) { return m.starts_with(bundle) && m.find(echo) != std::string::npos; }, 30s))
            echoes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        std::this_thread::sleep_for(10ms); // the client's pace, not a wait
    }
    EchoRun run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    running = false;
    for (auto& thread : threads)
        thread.join();
    run.echo = distributionOf(echoes);
    run.presented = presented;
    run.connections = connections;
    return run;
}

void printEchoes(const char* what, const EchoRun& attacked, const EchoRun& quiet)
{
    // The goal: within four times the unattacked tail plus 5 ms, and under 50 ms.
    const double bound = std::min(4 * quiet.echo.p99 + 5000, 50000.0);
    std::printf("%s, %.0f s: %ld client details answered (%.0f a second) over %ld connections; %s\n", what,
                attacked.seconds, attacked.presented, attacked.presented / std::max(attacked.seconds, 1.0),
                attacked.connections, loadText().c_str());
    std::printf("  local client's echo: %zu sets, p50 %s, p99 %s, max %s; nobody attacking: %zu sets, p50 %s, p99 %s, "
                "max %s (target p99 <= 4x %s + 5 ms and < 50 ms: %s)\n",
                attacked.echo.count, durationText(attacked.echo.p50).c_str(), durationText(attacked.echo.p99).c_str(),
                durationText(attacked.echo.max).c_str(), quiet.echo.count, durationText(quiet.echo.p50).c_str(),
                durationText(quiet.echo.p99).c_str(), durationText(quiet.echo.max).c_str(),
                durationText(quiet.echo.p99).c_str(), attacked.echo.p99 <= bound ? "met" : "MISSED");
}

// auth.csv of `unapproved` records not approved, with an approved one
// first, one in the middle and one last.
std::string bigList(long unapproved)
{
    std::ostringstream text;
    text << "1\r\nkeep-key-0,keep-0,approved\r\n";
    for (long i = 0; i < unapproved; ++i)
    {
        if (i == unapproved / 2)
            text << "keep-key-1,keep-1,approved\r\n";
        text << "key-" << i << ",host-" << i << ",not approved\r\n";
    }
    text << "keep-key-2,keep-2,approved\r\n";
    return text.str();
}

struct ListRun
{
    std::optional<double> listenMs; // nothing: not within the time
    std::optional<double> stopMs;   // Ctrl-C during the load to the exit
    bool givenUp = false;           // the load was given up for it
};

ListRun listRun(long records)
{
    ListRun run;
    testsupport::ServerRig::StartOptions options;
    options.traceMask = 0x25;
    {
        BenchRig rig("list");
        if (records > 0)
        {
            std::filesystem::create_directories(rig.authFile().parent_path());
            testsupport::writeFile(rig.authFile(), bigList(records));
        }
        const auto started = Clock::now();
        try
        {
            rig.ServerRig::startServer(options, 120s);
            run.listenMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        }
        catch (const std::exception&)
        {
            // not listening within the time
        }
    }
    {
        BenchRig rig("list-stop");
        if (records > 0)
        {
            std::filesystem::create_directories(rig.authFile().parent_path());
            testsupport::writeFile(rig.authFile(), bigList(records));
        }
        auto server = rig.spawnServer(options);
        // The load's first line, or (no list) the start's.
        server->waitForOutput(records > 0 ? "Loading the approval list " : "press Ctrl-C to close", 60s);
        const auto sent = Clock::now();
        server->signal(SIGINT);
        if (server->wait(120s))
            run.stopMs = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        run.givenUp = server->output().find("Loading the approval list given up") != std::string::npos;
    }
    return run;
}

std::string msText(const std::optional<double>& ms)
{
    char text[64];
    if (!ms)
        return "never (within the time)";
    std::snprintf(text, sizeof text, "%.0f ms", *ms);
    return text;
}

} // namespace

std::vector<std::pair<std::string, std::pair<std::string, std::string>>> churnOptions()
{
    return {{"churn-seconds", {"20", "length of each run of the identity churn and repeat cases"}},
            {"churn-addresses", {"10", "loopback addresses the identity churn comes from"}},
            {"repeaters", {"12", "connections repeating their client details"}},
            {"list-records", {"50000,200000", "records not approved in each large auth.csv"}}};
}

void identityChurn(const Options& options)
{
    const double seconds = std::max(1.0, options.real("churn-seconds"));
    const int addresses = static_cast<int>(std::clamp(options.number("churn-addresses"), 1L, 200L));
    const int repeaters = static_cast<int>(std::clamp(options.number("repeaters"), 1L, 200L));
    const EchoRun quiet = echoRun(Attack::None, seconds, 0);
    const EchoRun churn = echoRun(Attack::Churn, seconds, addresses);
    printEchoes(("identity churn from " + std::to_string(addresses) + " addresses").c_str(), churn, quiet);
    const EchoRun repeat = echoRun(Attack::Repeat, seconds, repeaters);
    printEchoes((std::to_string(repeaters) + " connections repeating their client details").c_str(), repeat, quiet);
}

void largeApprovalList(const Options& options)
{
    const ListRun none = listRun(0);
    std::stringstream sizes(options.text("list-records"));
    for (std::string size; std::getline(sizes, size, ',');)
    {
        const long records = std::stol(size);
        const ListRun run = listRun(records);
        std::printf("auth.csv of %ld records not approved: listening after %s, Ctrl-C during the load to exit %s%s "
                    "(target < 1 s: %s); no auth.csv: listening after %s, Ctrl-C to exit %s; load %s\n",
                    records, msText(run.listenMs).c_str(), msText(run.stopMs).c_str(),
                    run.givenUp ? " (load given up)" : " (load over first)",
                    run.stopMs && *run.stopMs < 1000 ? "met" : "MISSED", msText(none.listenMs).c_str(),
                    msText(none.stopMs).c_str(), loadText().c_str());
    }
}

} // namespace serverbench
