// A peer that reconnects, for the abuse benchmark (see AbuseReconnect.h).

#include "bench/server/AbuseReconnect.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string_view>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/server/AbusePeers.h"
#include "platform/ThreadName.h"
#include "tests/support/Ports.h"
#include "tests/support/TempDir.h"

namespace serverbench {
namespace {

using testsupport::kRemoteAddress;

// The figures of one run. While it goes on, the plugging thread alone writes plugs and arrivals,
// the admitting thread alone writes admission, and the calling thread writes echoes. None of these
// has a lock, so they may be read only after the joins.
struct ReconnectRun
{
    long connections = 0;
    long handshakesSeen = 0; // by the peer
    // Counted in the server's output, so it can be higher than handshakesSeen: a handshake that
    // comes after the peer's single read is counted here alone.
    std::size_t handshakes = 0;
    std::size_t warnings = 0;
    std::vector<double> echoes; // us
    Admission admission;
    std::vector<double> arrivals; // us
    // Plugs made, with or without an arrival seen in time; arrivals holds a time just for those
    // that were seen.
    int plugs = 0;
    long peakKb = 0;
    long finalKb = 0;
    // Stays -1 when the server has not exited within 60 s of the signal; reconnectingPeer counts a
    // negative value as a missed target.
    double ctrlCMs = -1;
};

// The peer's loop: connect, say who it is, read once (waiting up to 50 ms
// for something to read), leave.
void reconnectOnce(std::uint16_t port, const std::string& details, std::atomic<long>& connections,
                   std::atomic<long>& handshakesSeen)
{
    const int fd = connectFrom(port, kRemoteAddress);
    if (fd < 0)
    {
        // A failed connect is not counted. The thread gives up its time slice and the caller's
        // loop tries again at once.
        std::this_thread::yield();
        return;
    }
    ++connections;
    sendAll(fd, details);
    char buffer[65536];
    pollfd p{fd, POLLIN, 0};
    // The wait ends early on data and also on a close or an error, so the read below must not
    // block: hence MSG_DONTWAIT.
    if (::poll(&p, 1, 50) > 0)
    {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // recv gives 0 on a close and -1 on an error; the test on n comes first because -1 cast to
        // std::size_t would make a view far beyond the buffer.
        if (n > 0 &&
            std::string_view(buffer, static_cast<std::size_t>(n)).find("<client-details id=") != std::string_view::npos)
            ++handshakesSeen;
    }
    ::close(fd);
}

// Starts a rig of its own, so the peak size and the counts taken from the server's output belong
// to this run alone. The echo loop on the calling thread sets the run's length, while other
// threads plug, connect and, if `attacked`, reconnect.
ReconnectRun reconnectRun(bool attacked, double seconds)
{
    const std::string setModel = testsupport::kQuindelQAUsb.name;
    const std::string leavingModel = testsupport::kQuindelQB.name;
    BenchRig rig(attacked ? "reconnect" : "reconnect-quiet");
    testsupport::writeFile(rig.authFile(), "1\r\ntrusted-key,trusted-pc,approved\r\n");
    rig.startEmulator({setModel, leavingModel});
    rig.startServer();
    const pid_t pid = rig.serverPid();
    const std::uint16_t port = rig.port();

    // Built before the other threads start: both clients have received their two devices by then,
    // so this work is in none of the times.
    Bystanders bystanders(port, setModel);

    ReconnectRun run;
    std::atomic<bool> running{true};
    // Atomics, as the peer's thread counts in them while this thread owns the run; they are copied
    // into it after that thread is joined.
    std::atomic<long> connections{0}, handshakesSeen{0};
    std::thread peer;
    if (attacked)
    {
        peer = std::thread([&] {
            platform::setCurrentThreadName("bench-peer");
            const std::string details = testsupport::frame(testsupport::detailsOf("mallory", "mallory-key"));
            while (running)
                reconnectOnce(port, details, connections, handshakesSeen);
        });
    }
    // Plugging uses the watcher's connection and the echo loop uses the other client's, so neither
    // thread takes messages the other waits for.
    std::thread plugger([&] {
        platform::setCurrentThreadName("bench-plug");
        // The watcher sends keep-alives: within the server's keep-alive time-out.
        plugAgainAndAgain(rig, leavingModel, bystanders.watcher.connection(), running, true, run.plugs, run.arrivals);
    });
    std::thread admitter([&] {
        platform::setCurrentThreadName("bench-admit");
        while (running)
        {
            admitOnce(port, run.admission);
            // A pause after the attempt, not a fixed period: with admissions of 25 ms there are
            // about 8 attempts a second, not 10.
            std::this_thread::sleep_for(100ms); // the client's pace
        }
    });

    // Returns after `seconds`, or up to 30 s later when the last echo does not come. With a pace
    // of 0 the next set goes out as soon as the echo is back.
    echoNicknameSets(bystanders.other.connection(), bystanders.device, bystanders.nickname, seconds, 0ms, run.echoes);
    running = false;
    plugger.join();
    admitter.join();
    // Read before the signal: once the process has gone its status file has no sizes and statusKb
    // would return 0.
    run.peakKb = statusKb(pid, "VmHWM");
    run.finalKb = statusKb(pid, "VmRSS");

    // Ctrl-C while the peer is still at it.
    const auto stopped = Clock::now();
    rig.server().signal(SIGINT);
    if (rig.server().wait(60s))
        run.ctrlCMs = std::chrono::duration<double, std::milli>(Clock::now() - stopped).count();
    if (peer.joinable())
        peer.join();
    run.connections = connections;
    run.handshakesSeen = handshakesSeen;
    // The line break after the address, like the space in the warnings below, ends the match
    // there, so an address ending in .2 is not found in one ending in .20.
    run.handshakes = testsupport::occurrences(rig.server().output(),
                                              "Handshake for a client from " + std::string(kRemoteAddress) + "\n");
    run.warnings = testsupport::occurrences(rig.server().errors(),
                                            "Clients that are not approved from " + std::string(kRemoteAddress) + " ");
    return run;
}

void printRun(const char* name, const ReconnectRun& run, double seconds)
{
    const Distribution echo = distributionOf(run.echoes);
    const Distribution admitted = distributionOf(run.admission.times);
    const Distribution arrival = distributionOf(run.arrivals);
    // The rate divides by the length asked for, not by a measured time.
    std::printf("  %s: peer's connections %ld, handshakes given it %zu (%.1f/s; it saw %ld), warnings naming it %zu\n",
                name, run.connections, run.handshakes, double(run.handshakes) / seconds, run.handshakesSeen,
                run.warnings);
    std::printf("    local client's echo: %zu sets, p50 %s, p99 %s, max %s\n", run.echoes.size(),
                durationText(echo.p50).c_str(), durationText(echo.p99).c_str(), durationText(echo.max).c_str());
    std::printf("    approved remote client: admitted %d of %d, p50 %s, p99 %s, max %s\n", run.admission.admitted,
                run.admission.attempts, durationText(admitted.p50).c_str(), durationText(admitted.p99).c_str(),
                durationText(admitted.max).c_str());
    std::printf("    plug to arrival: %zu of %d plugs arrived, p50 %s, max %s\n", run.arrivals.size(), run.plugs,
                durationText(arrival.p50).c_str(), durationText(arrival.max).c_str());
    std::printf("    server resident size: peak %.1f MB, at the end %.1f MB; Ctrl-C to exit %.0f ms\n",
                double(run.peakKb) / 1024.0, double(run.finalKb) / 1024.0, run.ctrlCMs);
}

} // namespace

std::vector<std::pair<std::string, std::pair<std::string, std::string>>> reconnectOptions()
{
    return {{"reconnect-seconds", {"20", "length of each run of the reconnecting peer"}}};
}

void reconnectingPeer(const Options& options)
{
    std::string why;
    // Must come before a rig is started, so that the server and the remote addresses are in the
    // same network.
    if (!testsupport::enterNetworkWithRemotePeer(why))
    {
        std::printf("reconnecting peer: skipped, no network of the benchmark's own: %s\n", why.c_str());
        return;
    }
    // A closed connection can hold its local port for a while (TIME_WAIT), and the peer opens one
    // after another; the wide range keeps it from running out of ports early.
    testsupport::setEphemeralPortRange(10000, 65000);
    // At least a second, also because printRun divides by it.
    const double seconds = std::max(1.0, options.real("reconnect-seconds"));
    const ReconnectRun quiet = reconnectRun(false, seconds);
    const ReconnectRun attacked = reconnectRun(true, seconds);
    std::printf("a peer that is not approved reconnects (says who it is, reads once within 50 ms, leaves), %.0f s, "
                "beside the "
                "same run with nobody attacking (%s)\n",
                seconds, loadText().c_str());
    printRun("nobody attacking", quiet, seconds);
    printRun("attacked", attacked, seconds);

    const Distribution echoQuiet = distributionOf(quiet.echoes);
    const Distribution echo = distributionOf(attacked.echoes);
    const Distribution admitted = distributionOf(attacked.admission.times);
    const Distribution arrival = distributionOf(attacked.arrivals);
    // Times are in microseconds, so 50e3 is 50 ms. With an unattacked p99 of 2 ms the second limit
    // is 4 x 2 + 5 = 13 ms; from 11.25 ms unattacked upwards the 50 ms limit is the tighter one.
    const bool echoMet = echo.p99 < 50e3 && echo.p99 <= 4 * echoQuiet.p99 + 5e3;
    // A single attempt that was not admitted misses the target, however fast the others were.
    const bool admittedMet = attacked.admission.admitted == attacked.admission.attempts && admitted.max < 1e6;
    std::printf("  targets: echo p99 < 50 ms and <= 4x unattacked + 5 ms: %s; approved client in within 1 s: %s; "
                "arrival p50 within 100 ms: %s; peak < 128 MB: %s; Ctrl-C < 1 s: %s; one warning: %s\n",
                echoMet ? "met" : "MISSED", admittedMet ? "met" : "MISSED", arrival.p50 < 100e3 ? "met" : "MISSED",
                attacked.peakKb < 128 * 1024 ? "met" : "MISSED",
                attacked.ctrlCMs >= 0 && attacked.ctrlCMs < 1000 ? "met" : "MISSED",
                attacked.warnings == 1 ? "met" : "MISSED");
}

} // namespace serverbench
