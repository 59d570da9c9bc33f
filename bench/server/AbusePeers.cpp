// Peers that are not approved, for the abuse benchmark (see AbusePeers.h).

#include "bench/server/AbusePeers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/ThreadName.h"
#include "tests/support/Ports.h"
#include "tests/support/TempDir.h"

namespace serverbench {

using testsupport::detailsOf;
using testsupport::frame;
using testsupport::kOtherRemoteAddresses;
using testsupport::kRemoteAddress;

namespace {
constexpr std::size_t kMiB = 1024 * 1024;
} // namespace

// A connection from `source` to the server on loopback; -1 when it failed.
int connectFrom(std::uint16_t port, const char* source)
{
    // The socket stays blocking, which sendAll relies on, and SOCK_CLOEXEC keeps it out of any
    // program started later by exec.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    // The source port is left at zero, so the bind below lets the kernel pick a free one; only the
    // address is fixed, because that is what tells one peer's machine from another's.
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The order matters: the descriptor is tested first, so bind never sees -1, and bind comes
    // before connect because the source address can't be chosen once the connection is made.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Sends everything, going on from where a partial send stopped. False means the connection failed
// partway, so some of the bytes may have gone out. MSG_NOSIGNAL makes a connection closed by the
// server an error here; without it SIGPIPE could end the whole benchmark.
bool sendAll(int fd, const std::string& bytes)
{
    for (std::size_t at = 0; at < bytes.size();)
    {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether the server has closed the connection (what it sent is dropped).
bool closedByServer(int fd)
{
    char buffer[4096];
    for (;;)
    {
        // A zero timeout makes this a mere look: with nothing pending the connection counts as
        // open, and the caller's round over its other connections isn't held up.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Zero is an orderly close and an error other than EAGAIN a broken connection. Received
        // bytes send the loop round again, since a close can only be seen once the data ahead of
        // it has been read.
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return true;
    }
}

namespace {

// A local client's keep-alive echoes, one every 100 ms, for `seconds`.
std::vector<double> echoesFor(testsupport::ProtocolClient& client, double seconds)
{
    std::vector<double> echoes;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    // The deadline is checked between echoes only, so an echo that is slow to come can stretch the
    // run past `seconds` by up to its 30 s limit.
    while (Clock::now() < end)
    {
        const auto sent = Clock::now();
        client.send("<keep-alive/>");
        // An echo that doesn't come in time adds no sample, so the distribution describes answered
        // keep-alives only.
        if (client.receiveStartingWith("<keep-alive/>", 30s))
            echoes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        std::this_thread::sleep_for(100ms); // the client's pace, not a wait
    }
    return echoes;
}

// What one run yields: memory of the server process in kB, the number of large frames begun, and
// the local client's echo times in microseconds.
struct FramesRun
{
    long peakKb = 0;
    long residentKb = 0;
    long frames = 0;
    Distribution echo;
};

// Ten peers (three per address, as many as one address may hold) sending
// large frames over and over, or nobody.
FramesRun framesRun(bool attack, double seconds, std::size_t mib, int peers)
{
    BenchRig rig(attack ? "peer-frames" : "peer-frames-quiet");
    rig.startServer();
    const pid_t pid = rig.serverPid();
    testsupport::ProtocolClient local(rig.port());
    local.sendDetails("bench-local", kMachineGuid);

    const char* addresses[] = {kRemoteAddress, kOtherRemoteAddresses[0], kOtherRemoteAddresses[1],
                               kOtherRemoteAddresses[2]};
    // Built once and only read by the peers' threads, which share it by reference. With the
    // default of 15 MiB the filler alone is 15 * 1,048,576 = 15,728,640 bytes.
    const std::string hostile = frame("<device-subscribe devid=\"1" + std::string(mib * kMiB, '\x01') + "\"/>");
    std::atomic<bool> running{attack};
    std::atomic<long> frames{0};
    std::vector<std::thread> attackers;
    for (int i = 0; attack && i < peers; ++i)
    {
        // `i` is captured by value because the loop goes on changing it; the rest is captured by
        // reference, which holds because the threads are joined before this function returns.
        attackers.emplace_back([&, i] {
            platform::setCurrentThreadName("bench-peer");
            const std::string details = frame(detailsOf("mallory-" + std::to_string(i), "mallory-key"));
            while (running)
            {
                // Three peers in a row share an address: with 10 peers, 0 to 2 use the first, 3 to
                // 5 the second, 6 to 8 the third and 9 the fourth.
                const int fd = connectFrom(rig.port(), addresses[(i / 3) % 4]);
                if (fd < 0)
                {
                    std::this_thread::sleep_for(1ms); // no port free yet: the attack's pace
                    continue;
                }
                if (sendAll(fd, details))
                {
                    // The result is ignored because the server may close the connection partway
                    // through the frame. The frame is counted either way, which is why the report
                    // says "begun".
                    sendAll(fd, hostile);
                    ++frames;
                }
                ::close(fd);
            }
        });
    }
    FramesRun run;
    // Runs on this thread and so sets the length of the run; the peers keep sending until it
    // returns.
    run.echo = distributionOf(echoesFor(local, seconds));
    running = false;
    for (auto& attacker : attackers)
        attacker.join();
    run.frames = frames;
    // Read while the rig, and with it the server, still exists. VmHWM is the highest resident size
    // the process has had, so a short spike counts even if the memory has been given back since.
    run.peakKb = statusKb(pid, "VmHWM");
    run.residentKb = statusKb(pid, "VmRSS");
    return run;
}

void unapprovedFrames(const Options& options)
{
    const double seconds = std::max(1.0, options.real("peer-seconds"));
    const auto mib = static_cast<std::size_t>(std::max(1L, options.number("frame-mib")));
    // Twelve is three peers on each of the four addresses; more would wrap round and put a fourth
    // on the first one.
    const int peers = static_cast<int>(std::clamp(options.number("peers"), 1L, 12L));
    // Each run starts a server of its own, so the peak of one can't show up in the figures of the
    // other.
    const FramesRun quiet = framesRun(false, seconds, mib, peers);
    const FramesRun attacked = framesRun(true, seconds, mib, peers);
    std::printf("unapproved frames, %.0f s: %d peers that are not approved sending %zu MiB frames, %ld begun\n",
                seconds, peers, mib, attacked.frames);
    std::printf("  server peak resident size %.1f MB (target < 128 MB: %s), resident at the end %.1f MB; nobody "
                "attacking: %.1f MB, %.1f MB\n",
                double(attacked.peakKb) / 1024.0, attacked.peakKb < 128 * 1024 ? "met" : "MISSED",
                double(attacked.residentKb) / 1024.0, double(quiet.peakKb) / 1024.0, double(quiet.residentKb) / 1024.0);
    std::printf("  local client's keep-alive echo: p50 %s, p99 %s, max %s; nobody attacking: p50 %s, p99 %s, max %s\n",
                durationText(attacked.echo.p50).c_str(), durationText(attacked.echo.p99).c_str(),
                durationText(attacked.echo.max).c_str(), durationText(quiet.echo.p50).c_str(),
                durationText(quiet.echo.p99).c_str(), durationText(quiet.echo.max).c_str());
}

} // namespace

// Uses the name and key that silentConnections puts in the approval file, from an address that
// neither the silent connections nor the filling clients use, so it doesn't compete with them for
// the places of one address.
bool admitOnce(std::uint16_t port, Admission& admission)
{
    return admitOnce(port, kOtherRemoteAddresses[2], "trusted-pc", "trusted-key", admission);
}

namespace {

void silentConnections(const Options& options)
{
    const double seconds = std::max(1.0, options.real("peer-seconds"));
    for (const bool attack : {false, true})
    {
        BenchRig rig(attack ? "peer-silent" : "peer-silent-quiet");
        // Written before the server starts, so the approval is there from the beginning. The key
        // and name must match those admitOnce presents.
        testsupport::writeFile(rig.authFile(), "1\r\ntrusted-key,trusted-pc,approved\r\n");
        rig.startServer();
        const std::uint16_t port = rig.port();

        // Twelve silent connections, each reopened as soon as it is closed.
        std::atomic<bool> running{attack};
        std::atomic<int> mostHeld{0};
        std::atomic<long> opened{0};
        std::thread attacker;
        if (attack)
        {
            attacker = std::thread([&] {
                platform::setCurrentThreadName("bench-silent");
                // -1 marks a free slot, and openedAt[i] means something only while fds[i] is open.
                std::vector<int> fds(12, -1);
                std::vector<Clock::time_point> openedAt(fds.size());
                while (running)
                {
                    // Held: open for more than a second. One the server
                    // refuses is closed within milliseconds; one it holds
                    // lasts until its time for client details is up.
                    int held = 0;
                    for (std::size_t i = 0; i < fds.size(); ++i)
                    {
                        // A reference, so closing and reopening below update the slot itself.
                        int& fd = fds[i];
                        if (fd >= 0 && closedByServer(fd))
                        {
                            ::close(fd);
                            fd = -1;
                        }
                        // A slot freed just above is refilled in the same pass; if connecting
                        // fails it stays -1 and is tried again in the next one.
                        if (fd < 0 && (fd = connectFrom(port, kRemoteAddress)) >= 0)
                        {
                            ++opened;
                            openedAt[i] = Clock::now();
                        }
                        // A connection opened 1.5 s ago adds 1, one opened 3 ms ago adds 0.
                        held += fd >= 0 && Clock::now() - openedAt[i] > 1s ? 1 : 0;
                    }
                    // A plain load and store is enough, as this thread is the only writer; the
                    // value is printed after the join.
                    mostHeld = std::max(mostHeld.load(), held);
                    std::this_thread::sleep_for(1ms); // the attack's pace
                }
                for (int fd : fds)
                    if (fd >= 0)
                        ::close(fd);
            });
        }

        Admission admission;
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end)
        {
            // The result isn't needed here: the attempts, admissions and times add up in
            // `admission`.
            admitOnce(port, admission);
            std::this_thread::sleep_for(100ms); // the client's pace
        }

        // Every place taken: the local client, what the attack holds and
        // clients that are not approved from two more machines.
        std::vector<std::unique_ptr<testsupport::ProtocolClient>> others;
        testsupport::ProtocolClient local(port);
        local.sendDetails("bench-local", kMachineGuid);
        const char* fillers[] = {kOtherRemoteAddresses[0], kOtherRemoteAddresses[1], kRemoteAddress};
        // Three clients per address. In the quiet run 9 take all three addresses; under load 6
        // take the first two, and the third, kRemoteAddress, is left to the silent connections,
        // which are still running.
        for (int i = 0; i < (attack ? 6 : 9); ++i)
        {
            auto other = std::make_unique<testsupport::ProtocolClient>(port, fillers[i / 3]);
            other->sendDetails("stranger-" + std::to_string(i), "stranger-key");
            // Kept until the end of the run, because destroying a client here would give up its
            // place before the last admission is tried.
            others.push_back(std::move(other));
        }
        Admission full;
        // Comes before `running` is cleared, so the silent connections still hold their places
        // during this attempt.
        admitOnce(port, full);
        running = false;
        if (attacker.joinable())
            attacker.join();

        const Distribution d = distributionOf(admission.times);
        if (attack)
            std::printf("silent connections, %.0f s: 12 from one address that is not approved, reopened as soon as "
                        "closed (%ld opened, at most %d held open for over a second at once)\n",
                        seconds, opened.load(), mostHeld.load());
        else
            std::printf("silent connections, %.0f s: nobody attacking\n", seconds);
        // The time is read only when the single attempt succeeded, so front() isn't called for a
        // client that wasn't admitted.
        std::printf("  approved remote client admitted %d of %d times (target: every time: %s), in p50 %s, p99 %s, "
                    "max %s; with every place taken: %s%s\n",
                    admission.admitted, admission.attempts, admission.admitted == admission.attempts ? "met" : "MISSED",
                    durationText(d.p50).c_str(), durationText(d.p99).c_str(), durationText(d.max).c_str(),
                    full.admitted == 1 ? "admitted in " : "",
                    full.admitted == 1 ? durationText(full.times.front()).c_str() : "NOT admitted");
    }
}

} // namespace

std::vector<std::pair<std::string, std::pair<std::string, std::string>>> peerOptions()
{
    return {{"peer-seconds", {"60", "length of each run of the cases of peers that are not approved"}},
            {"frame-mib", {"15", "size of the frames those peers send, in MiB"}},
            {"peers", {"10", "how many peers send those frames (at most 12)"}}};
}

// The network must be entered before anything else, since both cases connect from addresses other
// than the local one; when that fails, the reason is printed and neither case runs.
void unapprovedPeers(const Options& options)
{
    std::string why;
    if (!testsupport::enterNetworkWithRemotePeer(why))
    {
        std::printf("peers that are not approved: skipped, no network of the benchmark's own: %s\n", why.c_str());
        return;
    }
    // Thousands of short connections a second: more ports than the default.
    testsupport::setEphemeralPortRange(10000, 65000);
    unapprovedFrames(options);
    silentConnections(options);
}

} // namespace serverbench
