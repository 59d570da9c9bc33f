// Peers from many addresses, for the abuse benchmark (see AbuseAddresses.h).

#include "bench/server/AbuseAddresses.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "bench/server/AbusePeers.h"
#include "platform/ThreadName.h"
#include "tests/support/Ports.h"
#include "tests/support/TempDir.h"

namespace serverbench {
namespace {

using testsupport::kOtherRemoteAddresses;
using testsupport::kRemoteAddress;

struct SilentRun
{
    Admission admission;
    long opened = 0;
    long closed = 0;
};

// Three silent connections from each of `addresses` (none: nobody
// attacking), each reopened as soon as the server closes it, while the
// approved remote client connects every 100 ms.
SilentRun silentRun(const std::vector<std::string>& addresses, double seconds)
{
    BenchRig rig(addresses.empty() ? "many-silent-quiet" : "many-silent");
    testsupport::writeFile(rig.authFile(), "1\r\ntrusted-key,trusted-pc,approved\r\n");
    rig.startServer();
    const std::uint16_t port = rig.port();

    std::atomic<bool> running{!addresses.empty()};
    std::atomic<long> opened{0};
    std::atomic<long> closed{0};
    std::thread attacker;
    if (running)
    {
        attacker = std::thread([&] {
            platform::setCurrentThreadName("bench-silent");
            std::vector<int> fds(addresses.size() * 3, -1);
            std::vector<pollfd> polled;
            while (running)
            {
                polled.clear();
                for (std::size_t i = 0; i < fds.size(); ++i)
                {
                    int& fd = fds[i];
                    if (fd >= 0 && closedByServer(fd))
                    {
                        ::close(fd);
                        fd = -1;
                        ++closed;
                    }
                    if (fd < 0 && (fd = connectFrom(port, addresses[i / 3].c_str())) >= 0)
                        ++opened;
                    if (fd >= 0)
                        polled.push_back({fd, POLLIN, 0});
                }
                // Until the server closes one (or a connection could not be made).
                ::poll(polled.data(), polled.size(), 10);
            }
            for (int fd : fds)
                if (fd >= 0)
                    ::close(fd);
        });
    }

    SilentRun run;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end)
    {
        admitOnce(port, run.admission);
        std::this_thread::sleep_for(100ms); // the client's pace
    }
    running = false;
    if (attacker.joinable())
        attacker.join();
    run.opened = opened;
    run.closed = closed;
    return run;
}

std::string admissionText(const Admission& admission)
{
    const Distribution d = distributionOf(admission.times);
    char text[256];
    std::snprintf(text, sizeof text, "admitted %d of %d times, in p50 %s, p99 %s, max %s", admission.admitted,
                  admission.attempts, durationText(d.p50).c_str(), durationText(d.p99).c_str(),
                  durationText(d.max).c_str());
    return text;
}

void silentFromManyAddresses(const Options& options, const std::vector<std::string>& addresses)
{
    const double seconds = std::max(1.0, options.real("address-seconds"));
    std::vector<std::size_t> counts;
    std::istringstream list(options.text("silent-addresses"));
    for (std::string count; std::getline(list, count, ',');)
        counts.push_back(std::clamp<std::size_t>(std::stoul(count), 1, addresses.size()));

    const SilentRun quiet = silentRun({}, seconds);
    std::printf("silent connections from many addresses, %.0f s each: nobody attacking: approved remote client %s\n",
                seconds, admissionText(quiet.admission).c_str());
    for (const std::size_t count : counts)
    {
        const SilentRun attacked =
            silentRun({addresses.begin(), addresses.begin() + static_cast<long>(count)}, seconds);
        const Distribution d = distributionOf(attacked.admission.times);
        const bool met = attacked.admission.admitted == attacked.admission.attempts && d.max < 1e6;
        std::printf("  %zu addresses, 3 silent connections each, reopened as soon as closed (%ld opened, %ld closed "
                    "by the server): approved remote client %s (target: every time, within 1 s: %s)\n",
                    count, attacked.opened, attacked.closed, admissionText(attacked.admission).c_str(),
                    met ? "met" : "MISSED");
    }
}

struct ChurnRun
{
    long identities = 0;
    long approvals = 0;         // approval messages the local client heard about the churning identities
    long mostInASecond = 0;     // of those, the most within one second of the run
    long colleagueMessages = 0; // approval messages about the colleague
    bool colleagueApproved = false;
};

// One address sending fresh client details and a subscription `rate` times
// a second (0: nobody churning) while a colleague waits for approval.
ChurnRun churnRun(double rate, double seconds)
{
    BenchRig rig(rate > 0 ? "churn" : "churn-quiet");
    rig.startServer();
    const std::uint16_t port = rig.port();
    testsupport::ProtocolClient local(port);
    local.sendDetails("bench-local", kMachineGuid);
    testsupport::ProtocolClient colleague(port, kOtherRemoteAddresses[0]);
    colleague.sendDetails("colleague-pc", "colleague-key");
    colleague.send("<device-subscribe devid=\"1\"/>");
    // The colleague's request, which gives the id the local user answers.
    const std::string request = local.receiveStartingWith("<approval hostname=\"colleague-pc\"", 10s).value_or("");
    const auto idAt = request.find("id=\"");
    const std::string id =
        idAt == std::string::npos ? std::string() : request.substr(idAt + 4, request.find('"', idAt + 4) - idAt - 4);

    std::atomic<bool> running{rate > 0};
    std::atomic<long> identities{0};
    std::thread churner;
    if (running)
    {
        churner = std::thread([&] {
            platform::setCurrentThreadName("bench-churn");
            std::unique_ptr<testsupport::ProtocolClient> churn;
            const auto period = std::chrono::duration<double>(1.0 / rate);
            auto next = Clock::now();
            for (long i = 0; running; ++i)
            {
                try
                {
                    if (!churn || churn->closed())
                        churn = std::make_unique<testsupport::ProtocolClient>(port, kRemoteAddress);
                    churn->sendDetails("churn-" + std::to_string(i), "churn-key-" + std::to_string(i));
                    churn->send("<device-subscribe devid=\"1\"/>");
                    ++identities;
                    while (churn->receive(0ms)) // what it is answered is read and dropped
                    {
                    }
                }
                catch (const std::exception&)
                {
                    churn.reset(); // closed: connects again
                }
                next += std::chrono::duration_cast<Clock::duration>(period);
                std::this_thread::sleep_until(next); // the churn's pace
            }
        });
    }

    ChurnRun run;
    std::map<long, long> perSecond;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    auto keepAlive = start;
    while (Clock::now() < end)
    {
        // Both stay within the server's keep-alive time-out.
        if (Clock::now() >= keepAlive)
        {
            local.send("<keep-alive/>");
            colleague.send("<keep-alive/>");
            keepAlive += 1s;
        }
        const auto message = local.receive(50ms);
        if (!message || !message->starts_with("<approval "))
            continue;
        if (message->starts_with("<approval hostname=\"churn-"))
        {
            ++run.approvals;
            ++perSecond[std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()];
        }
        else if (message->starts_with("<approval hostname=\"colleague-pc\""))
        {
            ++run.colleagueMessages;
        }
    }
    running = false;
    if (churner.joinable())
        churner.join();
    run.identities = identities;
    for (const auto& [second, count] : perSecond)
        run.mostInASecond = std::max(run.mostInASecond, count);

    // The local user answers the colleague's request now.
    local.send("<approval hostname=\"colleague-pc\" id=\"" + id + "\" authorised=\"true\"/>");
    const auto answer = local.receiveMatching(
        [](const std::string& m) {
            return m.starts_with("<approval hostname=\"colleague-pc\"") &&
                   m.find("type=\"response\"") != std::string::npos;
        },
        30s);
    run.colleagueApproved = answer && answer->find("authorised=\"true\"") != std::string::npos;
    return run;
}

void churn(const Options& options)
{
    const double seconds = std::max(1.0, options.real("address-seconds"));
    const double rate = std::max(1.0, options.real("churn-rate"));
    const ChurnRun quiet = churnRun(0, seconds);
    const ChurnRun attacked = churnRun(rate, seconds);
    std::printf("identity churn from one address at %.0f/s, %.0f s: %ld identities sent\n", rate, seconds,
                attacked.identities);
    std::printf("  approval messages the local client heard about them: %ld (%.1f/s, at most %ld in one second; "
                "target: at most 6 in a second: %s); nobody churning: %ld\n",
                attacked.approvals, double(attacked.approvals) / seconds, attacked.mostInASecond,
                attacked.mostInASecond <= 6 ? "met" : "MISSED", quiet.approvals);
    std::printf("  colleague's request answered \"approved\" at the end: %s (target: yes: %s); nobody churning: %s\n",
                attacked.colleagueApproved ? "yes" : "no", attacked.colleagueApproved ? "met" : "MISSED",
                quiet.colleagueApproved ? "yes" : "no");
}

struct ManyChurnRun
{
    long identities = 0;
    long approvals = 0;     // approval messages the local client heard about the churning identities
    long mostInASecond = 0; // of those, the most within one second of the run
    long toldRequest = 0;   // identities told their request waits
    long unheard = 0;       // of those, identities the local client never heard of
    bool colleagueRemoved = false;
    bool colleagueApproved = false;
};

// Peers on `count` addresses (0: nobody churning) each sending fresh client
// details and a subscription as fast as their connections take them, while
// a colleague on another machine waits for approval.
ManyChurnRun manyChurnRun(const std::vector<std::string>& addresses, double seconds)
{
    BenchRig rig(addresses.empty() ? "many-churn-quiet" : "many-churn");
    rig.startServer();
    const std::uint16_t port = rig.port();
    testsupport::ProtocolClient local(port);
    local.sendDetails("bench-local", kMachineGuid);
    testsupport::ProtocolClient colleague(port, kOtherRemoteAddresses[0]);
    colleague.sendDetails("colleague-pc", "colleague-key");
    colleague.send("<device-subscribe devid=\"1\"/>");
    const std::string request = local.receiveStartingWith("<approval hostname=\"colleague-pc\"", 10s).value_or("");
    const auto idAt = request.find("id=\"");
    const std::string id =
        idAt == std::string::npos ? std::string() : request.substr(idAt + 4, request.find('"', idAt + 4) - idAt - 4);

    std::atomic<bool> running{!addresses.empty()};
    std::atomic<long> identities{0};
    std::mutex toldMutex;
    std::set<std::string> told;
    std::thread churner;
    if (running)
    {
        churner = std::thread([&] {
            platform::setCurrentThreadName("bench-churn");
            std::vector<std::unique_ptr<testsupport::ProtocolClient>> churn(addresses.size());
            const auto readAnswers = [&](testsupport::ProtocolClient& client) {
                while (auto message = client.receive(0ms))
                {
                    if (message->starts_with("<approval hostname=\"churn-") &&
                        message->find("type=\"request\"") != std::string::npos)
                    {
                        std::lock_guard lock(toldMutex);
                        told.insert(message->substr(20, message->find('"', 20) - 20));
                    }
                }
            };
            while (running)
            {
                for (std::size_t a = 0; a < addresses.size() && running; ++a)
                {
                    auto& client = churn[a];
                    try
                    {
                        if (client)
                            readAnswers(*client);
                        if (!client || client->closed())
                            client = std::make_unique<testsupport::ProtocolClient>(port, addresses[a]);
                        const std::string n = std::to_string(identities++);
                        client->sendDetails("churn-" + n, "churn-key-" + n);
                        client->send("<device-subscribe devid=\"1\"/>");
                    }
                    catch (const std::exception&)
                    {
                        client.reset(); // closed: connects again
                    }
                }
            }
        });
    }

    ManyChurnRun run;
    std::set<std::string> heard;
    std::map<long, long> perSecond;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    auto keepAlive = start;
    while (Clock::now() < end)
    {
        if (Clock::now() >= keepAlive)
        {
            local.send("<keep-alive/>");
            colleague.send("<keep-alive/>");
            keepAlive += 1s;
        }
        const auto message = local.receive(50ms);
        if (!message || !message->starts_with("<approval "))
            continue;
        if (message->starts_with("<approval hostname=\"churn-"))
        {
            ++run.approvals;
            ++perSecond[std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()];
            if (message->find("type=\"request\"") != std::string::npos)
                heard.insert(message->substr(20, message->find('"', 20) - 20));
        }
        else if (message->starts_with("<approval hostname=\"colleague-pc\"") &&
                 message->find("remove=") != std::string::npos)
        {
            run.colleagueRemoved = true;
        }
    }
    running = false;
    if (churner.joinable())
        churner.join();
    run.identities = identities;
    for (const auto& [second, count] : perSecond)
        run.mostInASecond = std::max(run.mostInASecond, count);
    run.toldRequest = static_cast<long>(told.size());
    run.unheard = static_cast<long>(
        std::count_if(told.begin(), told.end(), [&heard](const std::string& host) { return !heard.count(host); }));

    local.send("<approval hostname=\"colleague-pc\" id=\"" + id + "\" authorised=\"true\"/>");
    const auto answer = local.receiveMatching(
        [](const std::string& m) {
            return m.starts_with("<approval hostname=\"colleague-pc\"") &&
                   m.find("type=\"response\"") != std::string::npos;
        },
        30s);
    run.colleagueApproved = answer && answer->find("authorised=\"true\"") != std::string::npos;
    return run;
}

void churnFromManyAddresses(const Options& options, const std::vector<std::string>& addresses)
{
    const double seconds = std::max(1.0, options.real("address-seconds"));
    std::vector<std::size_t> counts;
    std::istringstream list(options.text("churn-addresses-list"));
    for (std::string count; std::getline(list, count, ',');)
        counts.push_back(std::clamp<std::size_t>(std::stoul(count), 1, addresses.size()));

    const ManyChurnRun quiet = manyChurnRun({}, seconds);
    std::printf("identity churn from many addresses, %.0f s each, beside nobody churning (%ld approval messages; "
                "colleague approved: %s)\n",
                seconds, quiet.approvals, quiet.colleagueApproved ? "yes" : "no");
    for (const std::size_t count : counts)
    {
        const ManyChurnRun run =
            manyChurnRun({addresses.begin(), addresses.begin() + static_cast<long>(count)}, seconds);
        const double rate = double(run.approvals) / seconds;
        std::printf("  %zu addresses, %ld identities sent: the local client heard %ld approval messages (%.1f/s, at "
                    "most %ld in one second; target: at most 10/s on average: %s); %ld identities told their request "
                    "waits, %ld of them unheard of by the local client (target 0: %s); colleague's request removed: "
                    "%s, approved at the end: %s (target: kept and approved: %s)\n",
                    count, run.identities, run.approvals, rate, run.mostInASecond, rate <= 10 ? "met" : "MISSED",
                    run.toldRequest, run.unheard, run.unheard == 0 ? "met" : "MISSED",
                    run.colleagueRemoved ? "yes" : "no", run.colleagueApproved ? "yes" : "no",
                    !run.colleagueRemoved && run.colleagueApproved ? "met" : "MISSED");
    }
}

} // namespace

std::vector<std::pair<std::string, std::pair<std::string, std::string>>> addressOptions()
{
    return {{"address-seconds", {"20", "length of each run of the cases from many addresses"}},
            {"silent-addresses", {"5,20", "addresses of the silent connections, one run per count (at most 100)"}},
            {"churn-rate", {"100", "identities a second the churning address sends"}},
            {"churn-addresses-list", {"20,100", "addresses churning identities, one run per count (at most 100)"}}};
}

void manyAddresses(const Options& options)
{
    std::string why;
    std::vector<std::string> addresses;
    if (!testsupport::enterNetworkWithRemotePeer(why) || !testsupport::addPeerAddresses(100, addresses, why))
    {
        std::printf("peers from many addresses: skipped, no network of the benchmark's own: %s\n", why.c_str());
        return;
    }
    // Thousands of short connections a second: more ports than the default.
    testsupport::setEphemeralPortRange(10000, 65000);
    silentFromManyAddresses(options, addresses);
    churn(options);
    churnFromManyAddresses(options, addresses);
}

} // namespace serverbench
