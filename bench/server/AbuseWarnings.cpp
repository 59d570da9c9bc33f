/*
 * Measures how fast malformed client details from many source addresses make a server's log files
 * grow, and whether older error lines survive it. A run starts a server that logs to files, has it
 * write a few history lines, and notes the size of the logs. Eight threads then send bad details
 * from the addresses in turn, and the logs are read again while the server is still up. The same
 * run without peers goes first, for comparison. The network namespace and its addresses must be
 * set up before either run.
 */
#include "bench/server/AbuseWarnings.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ThreadName.h"
#include "tests/support/EmulatorDaemon.h"
#include "tests/support/Ports.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/TempDir.h"

namespace serverbench {
namespace {

using Clock = std::chrono::steady_clock;

// Put into the device id of the failing commands, with a number after it, so that run can find
// these lines in the log text again.
constexpr const char* kHistory = "history-before-the-attack-";
// Numbered 0 to 4; run looks for the first and the last of them.
constexpr int kHistoryLines = 5;

struct LogFiles
{
    std::filesystem::path folder;

    // The size of both files together, so that a rotation between two calls does not look like
    // lost bytes. A file that is not there counts as 0: file_size reports it through the error
    // code and does not throw.
    std::uintmax_t bytes() const
    {
        std::uintmax_t total = 0;
        for (const char* name : {"Error.log", "Error.log.1"})
        {
            std::error_code ec;
            const auto size = std::filesystem::file_size(folder / name, ec);
            if (!ec)
                total += size;
        }
        return total;
    }
    std::string text() const
    {
        // The rotated file comes first, which keeps the lines in the order they were written.
        return testsupport::readFile(folder / "Error.log.1") + testsupport::readFile(folder / "Error.log");
    }
    bool rotated() const { return std::filesystem::exists(folder / "Error.log.1"); }
};

// A server of `rig` logging to its files, without traces; its port, from
// the discovery responder.
std::unique_ptr<testsupport::ChildProcess> startLoggingToFiles(BenchRig& rig, std::uint16_t& port)
{
    testsupport::ServerRig::StartOptions options;
    options.environment["LOGGING_MODE"] = "file";
    options.traceMask = 0;
    auto server = rig.spawnServer(options);
    std::optional<std::string> answer;
    // Asks again until the server answers, for up to 30 s; a request sent before the responder is
    // up just gets no answer within its 300 ms.
    testsupport::waitUntil(
        [&] {
            answer = testsupport::exchangeDatagram(rig.discoveryPort(), testsupport::discoveryRequest(),
                                                   std::chrono::milliseconds(300));
            return answer.has_value();
        },
        std::chrono::seconds(30));
    const auto at = answer ? answer->find("port='") : std::string::npos;
    if (at == std::string::npos)
        throw std::runtime_error("the server did not announce its port");
    // Skips the 6 characters of port=' and reads digits up to the closing quote: port='5321' gives
    // 5321.
    port = static_cast<std::uint16_t>(std::stoul(answer->substr(at + 6)));
    return server;
}

// Error lines of the server's history: a local client's commands that fail.
void writeHistory(std::uint16_t port)
{
    for (int i = 0; i < kHistoryLines; ++i)
    {
        testsupport::ProtocolClient client(port);
        client.sendDetails("bench-history", kMachineGuid);
        client.send("<device-subscribe devid=\"" + std::string(kHistory) + std::to_string(i) + "\"/>");
        // Waiting for the close keeps the commands one after another, so the history is dealt with
        // before run takes its first sizes.
        client.waitForClose(std::chrono::seconds(30));
    }
}

struct Run
{
    double seconds = 0;
    // Connections the server closed in time after bad details, not lines found in the log;
    // linesAdded has those, from whatever source.
    long warnings = 0;
    std::uintmax_t bytesAdded = 0;
    std::size_t linesAdded = 0;
    bool historyKept = false;
    bool rotated = false;
};

// With no addresses this is the quiet run: the same server and history, but no peers.
Run run(const std::vector<std::string>& addresses, double seconds)
{
    BenchRig rig("warnings");
    std::uint16_t port = 0;
    auto server = startLoggingToFiles(rig, port);
    const LogFiles logs{rig.root() / "ProgramData" / "Kestrovan" / "Sonavir" / "Server"};
    writeHistory(port);
    // Taken after the history is written, so its lines are not counted as added.
    const std::uintmax_t before = logs.bytes();
    const std::size_t linesBefore = testsupport::linesOf(logs.text()).size();

    Run result;
    // A host name of 300 characters is what makes the details malformed. The frame is built once,
    // and the threads only read it.
    const std::string malformed = testsupport::frame(testsupport::detailsOf(std::string(300, 'h'), "bench-key"));
    std::atomic<long> warnings{0};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> peers;
    const std::size_t threads = addresses.empty() ? 0 : 8;
    for (std::size_t t = 0; t < threads; ++t)
        peers.emplace_back([&, t] {
            platform::setCurrentThreadName("bench-peer");
            for (std::size_t a = t; Clock::now() < end; a = (a + threads) % addresses.size())
            {
                // A connect or send that fails throws, and an exception leaving a thread would end
                // the whole program; the attempt is dropped uncounted and the thread goes on.
                try
                {
                    testsupport::ProtocolClient peer(port, addresses[a]);
                    peer.sendRaw(malformed);
                    if (peer.waitForClose(std::chrono::seconds(10)))
                        ++warnings;
                }
                catch (const std::exception&)
                {
                }
            }
        });
    for (auto& peer : peers)
        peer.join();
    // No peer threads take up the time here, so the run sleeps to cover the same length as the
    // attacked one.
    if (peers.empty())
        std::this_thread::sleep_until(end);
    // Measured after the joins, since a peer's last wait can run past `end`; the bytes per second
    // are worked out from this time.
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.warnings = warnings.load();
    // The files can have become smaller if old text was dropped. The values are unsigned, so the
    // smaller one is subtracted: 900 bytes before and 400 now give 0 and not a huge number.
    result.bytesAdded = logs.bytes() - std::min(before, logs.bytes());
    const std::string text = logs.text();
    const std::size_t lines = testsupport::linesOf(text).size();
    result.linesAdded = lines - std::min(linesBefore, lines);
    // Searches both files' text, so history that was moved to Error.log.1 still counts as kept.
    result.historyKept = text.find(std::string(kHistory) + std::to_string(kHistoryLines - 1)) != std::string::npos &&
                         text.find(std::string(kHistory) + "0") != std::string::npos;
    result.rotated = logs.rotated();
    // Stopped after the logs were read, which keeps lines written at shutdown out of the figures.
    server->signal(SIGINT);
    server->wait(std::chrono::seconds(30));
    return result;
}

} // namespace

void warningsFromManyAddresses(const Options& options)
{
    const double seconds = std::max(1.0, options.real("warnings-seconds"));
    const auto count = static_cast<std::size_t>(std::max(1L, options.number("warnings-addresses")));
    std::string why;
    std::vector<std::string> addresses;
    // The addresses are added inside the new namespace, so it has to be entered first; whichever
    // step fails leaves its reason in `why`.
    if (!testsupport::enterOwnNetworkNamespace(why) || !testsupport::addPeerAddresses(count, addresses, why))
    {
        std::printf("warnings: skipped, no addresses of other machines can be played here: %s\n", why.c_str());
        return;
    }
    std::printf("warnings: malformed client details from %zu addresses for %.0f s, a server logging to its files\n",
                count, seconds);
    const Run quiet = run({}, seconds);
    const Run attacked = run(addresses, seconds);
    for (const auto& [name, figures] : {std::pair{"nobody attacking", quiet}, std::pair{"attacked", attacked}})
        std::printf("  %-16s %8ld warnings in %.0f s; %zu lines, %ju bytes added to Error.log (%.0f bytes/s); "
                    "rotated: %s; the lines written before it still in the log files: %s\n",
                    name, figures.warnings, figures.seconds, figures.linesAdded, figures.bytesAdded,
                    double(figures.bytesAdded) / std::max(figures.seconds, 1e-9), figures.rotated ? "yes" : "no",
                    figures.historyKept ? "yes" : "NO");
}

} // namespace serverbench
