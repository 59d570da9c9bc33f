// Peers from many addresses, for the abuse benchmark (see AbuseAddresses.h).

#include "bench/server/AbuseAddresses.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "bench/server/AbusePeers.h"
#include "platform/ThreadName.h"
#include "tests/support/AddressChurn.h"
#include "tests/support/CpuQuota.h"
#include "tests/support/FirstFrameFlood.h"
#include "tests/support/Ports.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/TempDir.h"

namespace serverbench {
namespace {

using testsupport::kOtherRemoteAddresses;
using testsupport::kRemoteAddress;

// Result of one silentRun. The admission part is filled on the calling thread as the run goes on,
// while the two counts are copied in after the attacking thread has ended. Connections still open
// at the end are in `opened` but not in `closed`, so the two normally differ.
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
    // The approval list is written before the server starts, so the approved client's row is
    // already there when the server comes up.
    testsupport::writeFile(rig.authFile(), "1\r\ntrusted-key,trusted-pc,approved\r\n");
    rig.startServer();
    const std::uint16_t port = rig.port();

    // One flag both decides whether the attacking thread is made and later stops it. With no
    // addresses it starts false, the thread object stays empty, and the run gives the undisturbed
    // figures.
    std::atomic<bool> running{!addresses.empty()};
    std::atomic<long> opened{0};
    std::atomic<long> closed{0};
    std::thread attacker;
    if (running)
    {
        attacker = std::thread([&] {
            platform::setCurrentThreadName("bench-silent");
            // Three neighbouring slots belong to each address: slots 0 to 2 to address 0, and slot
            // 7 to address 7 / 3 = 2. A slot holding -1 has no connection and is due to be opened.
            std::vector<int> fds(addresses.size() * 3, -1);
            std::vector<pollfd> polled;
            while (running)
            {
                // Built afresh on each pass, since the descriptors change as connections are
                // closed and reopened. Slots without a connection are left out.
                polled.clear();
                for (std::size_t i = 0; i < fds.size(); ++i)
                {
                    int& fd = fds[i];
                    if (fd >= 0 && closedByServer(fd))
                    {
                        ::close(fd);
                        // Marking the slot free lets the test just below reconnect it in the same
                        // pass, so a place the server has given up is asked for again at once.
                        fd = -1;
                        ++closed;
                    }
                    // A failed connect leaves the slot negative. It is not counted as opened, and
                    // the next pass tries again, after a poll of at most 10 ms.
                    if (fd < 0 && (fd = connectFrom(port, addresses[i / 3].c_str())) >= 0)
                        ++opened;
                    if (fd >= 0)
                        polled.push_back({fd, POLLIN, 0});
                }
                // Until the server closes one (or a connection could not be made).
                ::poll(polled.data(), polled.size(), 10);
            }
            // These are closed from this side, so they are not added to `closed`, which counts the
            // connections the server ended.
            for (int fd : fds)
                if (fd >= 0)
                    ::close(fd);
        });
    }

    SilentRun run;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    // The time is checked between attempts, so an admission begun just before the end is still
    // finished and counted, and the run may last a little longer than asked.
    while (Clock::now() < end)
    {
        admitOnce(port, run.admission);
        std::this_thread::sleep_for(100ms); // the client's pace
    }
    // The order matters: the flag ends the attacker's loop, the join waits for its last pass, and
    // the counters read afterwards are final. Destroying the thread object while still joinable
    // would end the program.
    running = false;
    if (attacker.joinable())
        attacker.join();
    run.opened = opened;
    run.closed = closed;
    return run;
}

// Long form of the admission figures, for the lines about silent connections. admittedText gives
// the shorter form used where a figure stands beside its floor.
std::string admissionText(const Admission& admission)
{
    const Distribution d = distributionOf(admission.times);
    char text[256];
    std::snprintf(text, sizeof text, "admitted %d of %d times, in p50 %s, p99 %s, max %s", admission.admitted,
                  admission.attempts, durationText(d.p50).c_str(), durationText(d.p99).c_str(),
                  durationText(d.max).c_str());
    return text;
}

// Measures the approved client once with nobody attacking, then once per count in
// --silent-addresses, each time with a fresh rig and server, so no run inherits connections from
// the one before.
void silentFromManyAddresses(const Options& options, const std::vector<std::string>& addresses)
{
    const double seconds = std::max(1.0, options.real("address-seconds"));
    // The default "5,20" gives two runs. Each count is clamped to what there is: 0 becomes 1, and
    // 900 becomes 500 when there are 500 addresses. Text that is not a number makes std::stoul
    // throw, which ends the whole benchmark with an error message.
    std::vector<std::size_t> counts;
    std::istringstream list(options.text("silent-addresses"));
    for (std::string count; std::getline(list, count, ',');)
        counts.push_back(std::clamp<std::size_t>(std::stoul(count), 1, addresses.size()));

    const SilentRun quiet = silentRun({}, seconds);
    std::printf("silent connections from many addresses, %.0f s each: nobody attacking: approved remote client %s\n",
                seconds, admissionText(quiet.admission).c_str());
    for (const std::size_t count : counts)
    {
        // Takes the first `count` addresses. The clamp above keeps the end of this range inside
        // the vector.
        const SilentRun attacked =
            silentRun({addresses.begin(), addresses.begin() + static_cast<long>(count)}, seconds);
        const Distribution d = distributionOf(attacked.admission.times);
        // Times are in microseconds, so 1e6 is one second. The target needs both halves: no
        // attempt may fail, and the slowest may not reach a second.
        const bool met = attacked.admission.admitted == attacked.admission.attempts && d.max < 1e6;
        std::printf("  %zu addresses, 3 silent connections each, reopened as soon as closed (%ld opened, %ld closed "
                    "by the server): approved remote client %s (target: every time, within 1 s: %s)\n",
                    count, attacked.opened, attacked.closed, admissionText(attacked.admission).c_str(),
                    met ? "met" : "MISSED");
    }
}

// What one churnRun saw from the local client's side. `heardRequests` is kept by name, not just
// counted, so that churnFromManyAddresses can compare it with the identities that were told their
// request waits.
struct ChurnRun
{
    long identities = 0;
    long approvals = 0;                  // approval messages the local client heard about the churning identities
    long mostInASecond = 0;              // of those, the most within one second of the run
    std::set<std::string> heardRequests; // identities the local client heard a request of
    bool colleagueRemoved = false;       // its removal announced to the local client
    // True when a response about the colleague came within 30 s of the local user's answer and
    // said authorised="true". Silence counts as not approved.
    bool colleagueApproved = false;
};

// What churns identities, on a thread of the run's own while `running`:
// it counts the identities it sends.
using Churner =
    std::function<void(std::uint16_t port, const std::atomic<bool>& running, std::atomic<long>& identities)>;

// Reads a churning connection's answers as they come: the identities told
// their request waits go to `told`.
void readAnswers(testsupport::ProtocolClient& client, std::set<std::string>* told)
{
    // A zero time-out takes what has already arrived and returns when nothing more is there, so
    // reading never holds up the churn. With `told` null the answers are still read, but dropped.
    while (auto message = client.receive(0ms))
    {
        // The text up to and including the opening quote of the host name is 20 characters long,
        // hence the 20s below. For a message beginning <approval hostname="churn-42" the closing
        // quote is at 28, so 28 - 20 = 8 characters are taken: churn-42.
        if (told != nullptr && message->starts_with("<approval hostname=\"churn-") &&
            message->find("type=\"request\"") != std::string::npos)
            told->insert(message->substr(20, message->find('"', 20) - 20));
    }
}

// Sends the next identity and its subscription on the connection, connecting
// again when it was closed (`client` reset when that fails).
void churnOnce(std::unique_ptr<testsupport::ProtocolClient>& client, std::uint16_t port, const std::string& source,
               std::atomic<long>& identities, std::set<std::string>* told)
{
    // An exception must not leave here: this runs on the churning thread, where one that escapes
    // would end the program. A connection closed by the server is an expected event of a churn.
    try
    {
        // Answers are read before the connection is looked at for closing, because replacing the
        // client below would throw away those not yet read.
        if (client)
            readAnswers(*client, told);
        if (!client || client->closed())
            client = std::make_unique<testsupport::ProtocolClient>(port, source);
        // The number is taken after the connection stands, so a failed connect uses none up. It is
        // taken before the sends, so an identity whose send fails is still counted. Numbers are
        // shared by the connections of a run and do not repeat within it.
        const std::string n = std::to_string(identities++);
        client->sendDetails("churn-" + n, "churn-key-" + n);
        client->send("<device-subscribe devid=\"1\"/>");
    }
    catch (const std::exception&)
    {
        // The empty pointer makes the next call connect again from the same source. There is no
        // retry here, so one failing address does not hold up the others in a round.
        client.reset(); // closed: connects again
    }
}

// `churner` (none: nobody churning) for `seconds` while a colleague on
// another machine waits for approval; the local user approves it at the end.
ChurnRun churnRun(const char* name, double seconds, const Churner& churner)
{
    BenchRig rig(name);
    rig.startServer();
    const std::uint16_t port = rig.port();
    // The local client connects and gives this machine's key before the colleague appears, so it
    // is there to hear the colleague's request.
    testsupport::ProtocolClient local(port);
    local.sendDetails("bench-local", kMachineGuid);
    testsupport::ProtocolClient colleague(port, kOtherRemoteAddresses[0]);
    colleague.sendDetails("colleague-pc", "colleague-key");
    colleague.send("<device-subscribe devid=\"1\"/>");
    // The colleague's request, which gives the id the local user answers.
    const std::string request = local.receiveStartingWith("<approval hostname=\"colleague-pc\"", 10s).value_or("");
    // The value starts 4 characters after the start of id=" and runs to the next quote: id="7"
    // gives 7. When no request came within 10 s the text is empty, nothing is found, and the id
    // stays empty.
    const auto idAt = request.find("id=\"");
    const std::string id =
        idAt == std::string::npos ? std::string() : request.substr(idAt + 4, request.find('"', idAt + 4) - idAt - 4);

    // An empty std::function converts to false, so a run without a churner starts with the flag
    // down and no thread, and the loop below just listens for the same length of time.
    std::atomic<bool> running{static_cast<bool>(churner)};
    std::atomic<long> identities{0};
    std::thread churning;
    if (churner)
    {
        churning = std::thread([&] {
            platform::setCurrentThreadName("bench-churn");
            churner(port, running, identities);
        });
    }

    ChurnRun run;
    std::map<long, long> perSecond;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    // Starting at the run's start makes the first pass send a keep-alive at once. Later ones are
    // due at whole seconds from the start, since the due time moves on by 1 s and not from the
    // moment of sending.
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
        // The short time-out lets the loop return to the keep-alives and the end of the run even
        // when the server says nothing.
        const auto message = local.receive(50ms);
        if (!message || !message->starts_with("<approval "))
            continue;
        if (message->starts_with("<approval hostname=\"churn-"))
        {
            // Counts approval messages of any type about churning hosts, so one identity can add
            // several, for instance a request and later its removal. `heardRequests` takes the
            // requests alone, once per name.
            ++run.approvals;
            // Buckets are whole seconds from the start of the run: a message at 2.7 s goes to
            // bucket 2. A burst from 2.9 s to 3.1 s is therefore split between buckets 2 and 3.
            ++perSecond[std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()];
            if (message->find("type=\"request\"") != std::string::npos)
                run.heardRequests.insert(message->substr(20, message->find('"', 20) - 20));
        }
        else if (message->starts_with("<approval hostname=\"colleague-pc\"") &&
                 message->find("remove=") != std::string::npos)
        {
            run.colleagueRemoved = true;
        }
    }
    // The churn ends before the local user answers, and the join makes the identity count final
    // before it is read below.
    running = false;
    if (churning.joinable())
        churning.join();
    run.identities = identities;
    for (const auto& [second, count] : perSecond)
        run.mostInASecond = std::max(run.mostInASecond, count);

    // The local user answers the colleague's request now.
    local.send("<approval hostname=\"colleague-pc\" id=\"" + id + "\" authorised=\"true\"/>");
    // Messages left over from the churn may still come first, so the wait passes over them until a
    // response that names the colleague.
    const auto answer = local.receiveMatching(
        [](const std::string& m) {
            return m.starts_with("<approval hostname=\"colleague-pc\"") &&
                   m.find("type=\"response\"") != std::string::npos;
        },
        30s);
    run.colleagueApproved = answer && answer->find("authorised=\"true\"") != std::string::npos;
    return run;
}

// Two runs of the same length, one without a churner and one with a single address. The first
// shows what the local client hears and whether the colleague is approved when nothing disturbs
// the server.
void churn(const Options& options)
{
    const double seconds = std::max(1.0, options.real("address-seconds"));
    const double rate = std::max(1.0, options.real("churn-rate"));
    const ChurnRun quiet = churnRun("churn-quiet", seconds, {});
    // One address, `rate` identities a second on one connection at a time.
    const ChurnRun attacked = churnRun(
        "churn", seconds, [rate](std::uint16_t port, const std::atomic<bool>& running, std::atomic<long>& identities) {
            std::unique_ptr<testsupport::ProtocolClient> client;
            // The time between two identities: a rate of 100 gives 10 ms.
            const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
            // The due time moves by a fixed period, so the time spent in churnOnce does not lower
            // the rate, and a late pass catches up because sleeping until a past moment returns at
            // once. The first due time is the start itself, so at 100 a second identities go out
            // at about 0, 0, 10 and 20 ms.
            for (auto next = Clock::now(); running; next += period)
            {
                // No set of told identities is passed, as this case judges how often the local
                // client is disturbed and not which requests it heard.
                churnOnce(client, port, kRemoteAddress, identities, nullptr);
                std::this_thread::sleep_until(next); // the churn's pace
            }
        });
    std::printf("identity churn from one address at %.0f/s, %.0f s: %ld identities sent\n", rate, seconds,
                attacked.identities);
    // The target is judged on the busiest whole second, so a burst fails it even when the average
    // over the run is low.
    std::printf("  approval messages the local client heard about them: %ld (%.1f/s, at most %ld in one second; "
                "target: at most 6 in a second: %s); nobody churning: %ld\n",
                attacked.approvals, double(attacked.approvals) / seconds, attacked.mostInASecond,
                attacked.mostInASecond <= 6 ? "met" : "MISSED", quiet.approvals);
    std::printf("  colleague's request answered \"approved\" at the end: %s (target: yes: %s); nobody churning: %s\n",
                attacked.colleagueApproved ? "yes" : "no", attacked.colleagueApproved ? "met" : "MISSED",
                quiet.colleagueApproved ? "yes" : "no");
}

// Compares what the churning side is told with what the local client hears. An identity told that
// its request waits, but never announced to the local client, would wait for an answer nobody
// knows to give.
void churnFromManyAddresses(const Options& options, const std::vector<std::string>& addresses)
{
    const double seconds = std::max(1.0, options.real("address-seconds"));
    std::vector<std::size_t> counts;
    std::istringstream list(options.text("churn-addresses-list"));
    for (std::string count; std::getline(list, count, ',');)
        counts.push_back(std::clamp<std::size_t>(std::stoul(count), 1, addresses.size()));

    const ChurnRun quiet = churnRun("many-churn-quiet", seconds, {});
    std::printf("identity churn from many addresses, %.0f s each, beside nobody churning (%ld approval messages; "
                "colleague approved: %s)\n",
                seconds, quiet.approvals, quiet.colleagueApproved ? "yes" : "no");
    for (const std::size_t count : counts)
    {
        // Every address in turn, each on one connection, as fast as they take it.
        std::set<std::string> told;
        // The churning thread alone writes `told`. churnRun joins that thread before it returns,
        // so the set can be read below without a lock.
        const ChurnRun run =
            churnRun("many-churn", seconds,
                     [&](std::uint16_t port, const std::atomic<bool>& running, std::atomic<long>& identities) {
                         // One slot per address, empty at first. churnOnce connects a slot on its
                         // first turn and reuses that connection until it is closed.
                         std::vector<std::unique_ptr<testsupport::ProtocolClient>> clients(count);
                         while (running)
                             for (std::size_t a = 0; a < count && running; ++a)
                                 churnOnce(clients[a], port, addresses[a], identities, &told);
                         // churnOnce reads before it sends, so the answers to each connection's
                         // last identity are still unread here. This final pass collects those
                         // that have arrived.
                         for (auto& client : clients)
                             if (client)
                                 readAnswers(*client, &told);
                     });
        // Counts the identities in `told` that are missing from the heard requests: with churn-1
        // and churn-2 told and churn-1 heard, the result is 1.
        const auto unheard = std::count_if(told.begin(), told.end(),
                                           [&run](const std::string& host) { return !run.heardRequests.count(host); });
        // An average over the whole run, unlike the single-address case, which is judged on its
        // busiest second.
        const double rate = double(run.approvals) / seconds;
        std::printf("  %zu addresses, %ld identities written (the server reads a client's next once it is through "
                    "with the last): the local client heard %ld approval messages (%.1f/s, at "
                    "most %ld in one second; target: at most 10/s on average: %s); %zu identities told their request "
                    "waits, %ld of them unheard of by the local client (target 0: %s); colleague's request removed: "
                    "%s, approved at the end: %s (target: kept and approved: %s)\n",
                    count, run.identities, run.approvals, rate, run.mostInASecond, rate <= 10 ? "met" : "MISSED",
                    told.size(), static_cast<long>(unheard), unheard == 0 ? "met" : "MISSED",
                    run.colleagueRemoved ? "yes" : "no", run.colleagueApproved ? "yes" : "no",
                    !run.colleagueRemoved && run.colleagueApproved ? "met" : "MISSED");
    }
}

// The figures of one run of newcomers during a churn, or of the same run
// with nobody churning (its floor).
struct AdmissionRun
{
    // Microseconds from the colleague's first try to the local client hearing the request. The
    // negative start value remains when that never happens, and heardText turns it into words.
    double colleagueHeardUs = -1; // never
    Admission approved;
    Admission window;             // the local window's handshake
    std::vector<double> echoes;   // us
    std::vector<double> arrivals; // us
    int plugs = 0;
    long connections = 0;
    double connectionRate = 0;
    long closed = 0;
    // Stays at -1 without a quota, so that the printing can tell "not held" from "held but
    // throttled for 0 ms".
    long long throttledMs = -1; // no quota
    double acceptCpu = 0;       // the accept thread's share of a core over the run
    double serverCpu = 0;       // the server's share of a core over the run
    double serverSeconds = 0;   // the server's CPU time over the run
    double caughtUpMs = -1;     // after a stall: until the listen queue was taken (-1: no stall)
    std::size_t queuedAtStallEnd = 0;
};

// Two interfaces; `addresses` churn (none: nobody churning), or, with
// `flood`, flood the server with connections that open that way and never
// say who they are; the server held to `share` of a core when above 0.
// After two seconds of churn, for
// `seconds`: a colleague on another machine asks to be approved (timed from
// its first try to the local client hearing of it), an approved remote client and a new local window
// come in turn every 250 ms, another local client sets a nickname and waits
// for its echo, and one interface is unplugged and plugged again every
// second (timed to its arrival). With `stallSeconds`, the server is
// stopped (SIGSTOP) for that long a second into the run, and the time the
// door takes the listen queue after it is measured.
AdmissionRun admissionRun(const std::vector<std::string>& addresses, double seconds, std::size_t perAddress, double cap,
                          double share, std::optional<testsupport::FirstFrame> flood = std::nullopt,
                          double stallSeconds = 0)
{
    const std::string setModel = testsupport::kQuindelQAUsb.name;
    const std::string leavingModel = testsupport::kQuindelQB.name;
    BenchRig rig(addresses.empty() ? "admission-quiet" : "admission");
    testsupport::writeFile(rig.authFile(), "1\r\ntrusted-key,trusted-pc,approved\r\n");
    rig.startEmulator({setModel, leavingModel});
    std::unique_ptr<testsupport::CpuQuota> quota;
    // A share of 0 means the whole machine, and no quota is made. When one cannot be made, the run
    // goes on unheld and says so, so its figures must be read with that note.
    if (share > 0)
    {
        std::string why;
        quota = testsupport::CpuQuota::make(share, why);
        if (!quota)
            std::printf("NOTE: the server is not held to a share of a core: %s\n", why.c_str());
    }
    rig.startServer();
    // The quota takes a process id, so the server can be put under it only once it is running.
    if (quota)
    {
        std::string why;
        if (!quota->add(rig.serverPid(), why))
            std::printf("NOTE: the server is not held to a share of a core: %s\n", why.c_str());
    }
    const std::uint16_t port = rig.port();

    // The bystanders and the local client connect before the churn begins, so their figures show
    // how existing connections fare. The newcomers are measured separately, by the threads below.
    Bystanders bystanders(port, setModel);
    testsupport::ProtocolClient local(port);
    local.sendDetails("bench-local", kMachineGuid);

    // At most one of the two load makers is created: the flood when a kind of first frame is
    // given, otherwise the churn. With no addresses both stay null, and that run is the floor.
    std::unique_ptr<testsupport::AddressChurn> churn;
    std::unique_ptr<testsupport::FirstFrameFlood> flooding;
    if (!addresses.empty() && flood)
        flooding =
            std::make_unique<testsupport::FirstFrameFlood>(port, addresses, *flood, perAddress, cap, "bench-flood");
    else if (!addresses.empty())
        churn = std::make_unique<testsupport::AddressChurn>(port, addresses, cap, perAddress, "bench-churn");
    std::this_thread::sleep_for(2s); // the churn in full swing: every place taken

    // Several threads write into this one result without a lock. That holds because each field has
    // a single writer: the staller its stall figures, the plugger the plugs and arrivals, the
    // asking thread the colleague's time, the admitter both admissions, and this thread the rest.
    // A new field needs the same care, and must be read after its writer is joined.
    AdmissionRun run;
    // Finds the server's accept thread by its name. Were the thread renamed in the server, this
    // would give 0 without any error, and the share of a core printed from it would be 0 as well.
    const auto acceptSeconds = [&rig] {
        const auto threads = threadCpuSeconds(rig.serverPid());
        const auto found = threads.find("sv-accept");
        return found == threads.end() ? 0.0 : found->second;
    };
    // The CPU times add up over the life of the server, so these readings are subtracted later to
    // leave out its start and the two seconds of warm-up.
    const double acceptBefore = acceptSeconds();
    const double serverBefore = cpuSeconds(rig.serverPid());
    const auto started = Clock::now();
    std::atomic<bool> running{true};
    std::thread staller;
    if (stallSeconds > 0)
        staller = std::thread([&] {
            platform::setCurrentThreadName("bench-stall");
            std::this_thread::sleep_for(1s);
            ::kill(rig.serverPid(), SIGSTOP);
            std::this_thread::sleep_for(std::chrono::duration<double>(stallSeconds));
            // Read while the server is still stopped, so nothing is being accepted. The kernel
            // goes on completing connections for a stopped process, which is what fills the queue.
            run.queuedAtStallEnd = testsupport::listenQueueLength(port).value_or(0);
            ::kill(rig.serverPid(), SIGCONT);
            const auto resumed = Clock::now();
            // The backlog counts as taken once fewer than 64 connections wait, since under a
            // steady load the queue need not become empty. The wait gives up after 30 s, and a
            // length that cannot be read counts as 0.
            while (testsupport::listenQueueLength(port).value_or(0) >= 64 && Clock::now() - resumed < 30s)
                std::this_thread::sleep_for(1ms);
            run.caughtUpMs = std::chrono::duration<double, std::milli>(Clock::now() - resumed).count();
        });
    std::thread plugger([&] {
        platform::setCurrentThreadName("bench-plug");
        // This thread reads the watcher's connection while the echo loop below uses the other
        // bystander's, so the two do not take each other's messages.
        plugAgainAndAgain(rig, leavingModel, bystanders.watcher.connection(), running, false, run.plugs, run.arrivals);
    });
    std::thread colleagueAsking([&] {
        platform::setCurrentThreadName("bench-colleague");
        // A colleague's machine asks to be approved, connecting again while
        // it finds no place (up to 10 s), and the local client hears of it
        // (within 30 s of its first try), or never.
        const auto asked = Clock::now();
        // Declared outside the loop so that the successful connection stays open while the local
        // client is waited for. A new try replaces the connection before it.
        std::unique_ptr<testsupport::ProtocolClient> colleague;
        bool told = false;
        while (!told && Clock::now() - asked < 10s)
        {
            try
            {
                colleague = std::make_unique<testsupport::ProtocolClient>(port, kOtherRemoteAddresses[0]);
                colleague->sendDetails("colleague-pc", "colleague-key");
                colleague->send("<device-subscribe devid=\"1\"/>");
                // The colleague's own connection is told about its request first. That shows it
                // found a place; without word within 2 s the loop connects again.
                told = colleague->receiveStartingWith("<approval hostname=\"colleague-pc\"", 2s).has_value();
            }
            catch (const std::exception&)
            {
                // closed: tried again
            }
        }
        // Waits for the rest of the 30 s, counted from the first try: if the colleague was told
        // after 4 s, 26 s remain. During the run this thread is the one that reads `local`.
        if (told && local.receiveMatching(
                        [](const std::string& m) {
                            return m.starts_with("<approval hostname=\"colleague-pc\"") &&
                                   m.find("type=\"request\"") != std::string::npos;
                        },
                        std::chrono::duration_cast<std::chrono::milliseconds>(asked + 30s - Clock::now())))
            run.colleagueHeardUs = std::chrono::duration<double, std::micro>(Clock::now() - asked).count();
    });
    std::thread admitter([&] {
        platform::setCurrentThreadName("bench-admit");
        // The two kinds of newcomer take turns, with 125 ms after each. The time an admission
        // takes comes on top, so a slow server is also asked less often.
        while (running)
        {
            admitOnce(port, run.approved);
            std::this_thread::sleep_for(125ms);                            // the newcomers' pace
            admitOnce(port, "", "bench-window", kMachineGuid, run.window); // a new local window
            std::this_thread::sleep_for(125ms);
        }
    });

    // Runs on this thread for `seconds` and so sets the length of the measurement. The other
    // threads work beside it until it returns.
    echoNicknameSets(bystanders.other.connection(), bystanders.device, bystanders.nickname, seconds, 10ms, run.echoes);
    // Joined before the closing readings, so that a stall and the catching up after it lie inside
    // the measured time. That can make the run longer than `seconds`, which is why the time passed
    // is measured.
    if (staller.joinable())
        staller.join();
    const double runSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    // CPU seconds divided by seconds passed: 5 s of CPU over a 20 s run is 0.25 of a core. For the
    // whole server the figure can exceed 1, as its threads may run on several cores.
    run.acceptCpu = (acceptSeconds() - acceptBefore) / runSeconds;
    run.serverSeconds = cpuSeconds(rig.serverPid()) - serverBefore;
    run.serverCpu = run.serverSeconds / runSeconds;
    // Ends the plugger and the admitter. The colleague's thread has its own time limits, and the
    // load is stopped only after all three are joined, so a colleague still waiting is measured
    // under load to the end.
    running = false;
    plugger.join();
    admitter.join();
    colleagueAsking.join();
    if (churn)
    {
        // Stopped before its counts are read, so they no longer change.
        churn->stop();
        run.connections = churn->connections();
        run.connectionRate = churn->connectionRate();
        run.closed = churn->closedByServer();
    }
    // Only the churn reports a connection rate. After a flood that field keeps its 0, and the
    // flood's printout leaves it out.
    if (flooding)
    {
        flooding->stop();
        run.connections = flooding->connections();
        run.closed = flooding->closedByServer();
    }
    if (quota)
        run.throttledMs = quota->throttledMicroseconds() / 1000;
    return run;
}

std::string admittedText(const Admission& admission)
{
    const Distribution d = distributionOf(admission.times);
    char text[160];
    std::snprintf(text, sizeof text, "%d/%d in, p50 %s, p99 %s, max %s", admission.admitted, admission.attempts,
                  durationText(d.p50).c_str(), durationText(d.p99).c_str(), durationText(d.max).c_str());
    return text;
}

// Turns the negative "not heard" value of colleagueHeardUs into words, so it is not printed as a
// duration.
std::string heardText(double us)
{
    return us < 0 ? std::string("never (30 s)") : durationText(us);
}

// Takes a fraction of one core and prints a percentage: 0.333 becomes "33.3 %".
std::string coreText(double share)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", 100 * share);
    return text;
}

// Newcomers while the first-frame floods of --admission-floods come from
// --admission-flood-addresses addresses, three connections each: the
// newcomers' time to their handshake and the accept thread's share of a
// core, each beside `floor` (the same run with nobody attacking).
void floodAdmission(const Options& options, const std::vector<std::string>& addresses, double share,
                    const std::string& held, const AdmissionRun& floor)
{
    const double seconds = std::max(1.0, options.real("address-seconds"));
    const double cap = std::max(1.0, options.real("admission-cap"));
    // The number is clamped to between 1 and the addresses available, so the range copied below
    // stays inside the vector.
    const std::size_t count = std::clamp<std::size_t>(
        static_cast<std::size_t>(options.number("admission-flood-addresses")), 1, addresses.size());
    const std::vector<std::string> flooding(addresses.begin(), addresses.begin() + static_cast<long>(count));
    std::istringstream list(options.text("admission-floods"));
    std::printf(
        "newcomers during floods of first frames from %zu addresses (3 connections each, reconnecting when closed, "
        "at most %.0f new connections a second), %.0f s each, %s; the accept thread's floor %s of "
        "a core\n",
        count, cap, seconds, held.c_str(), coreText(floor.acceptCpu).c_str());
    for (std::string name; std::getline(list, name, ',');)
    {
        // Looks the name up in the shared table of first frames, which also gives the kind that
        // admissionRun needs.
        const auto found = std::find_if(std::begin(testsupport::kFirstFrames), std::end(testsupport::kFirstFrames),
                                        [&name](const auto& entry) { return name == entry.name; });
        if (found == std::end(testsupport::kFirstFrames))
        {
            // An unknown name is reported and passed over, so a slip in the list does not cost the
            // other floods their runs.
            std::printf("  %s: no such flood\n", name.c_str());
            continue;
        }
        const AdmissionRun run = admissionRun(flooding, seconds, 3, cap, share, found->kind);
        const Distribution approved = distributionOf(run.approved.times);
        const Distribution window = distributionOf(run.window.times);
        // One verdict for both kinds of newcomer: each attempt of the approved client and of the
        // local window must get in, and the slowest of each must take less than one second.
        const bool met = run.approved.admitted == run.approved.attempts && approved.max < 1e6 &&
                         run.window.admitted == run.window.attempts && window.max < 1e6;
        // The text about throttling is a temporary string. Its c_str() is valid because
        // temporaries live until the end of the whole printf statement; moving the pointer into a
        // variable first would leave it dangling.
        std::printf("  %s: %ld connections, %ld closed by the server%s; accept thread %s of a core (floor %s)\n",
                    found->name, run.connections, run.closed,
                    run.throttledMs >= 0 ? (", throttled " + std::to_string(run.throttledMs) + " ms").c_str() : "",
                    coreText(run.acceptCpu).c_str(), coreText(floor.acceptCpu).c_str());
        std::printf("    approved remote client: %s (floor %s)\n", admittedText(run.approved).c_str(),
                    admittedText(floor.approved).c_str());
        std::printf("    local window: %s (floor %s; target every newcomer within 1 s: %s)\n",
                    admittedText(run.window).c_str(), admittedText(floor.window).c_str(), met ? "met" : "MISSED");
    }
}

// Newcomers while peers end their connections before a place and connect
// again at once: a subscription then the end of the sending side from one
// address, a subscription then a close from 30, and details then a close
// from 100 with a 2 s stall of the server; beside `floor` and a flood of
// details then a reset from as many addresses (what a resetting peer costs).
void endedAdmission(const Options& options, const std::vector<std::string>& addresses, double share,
                    const std::string& held, const AdmissionRun& floor)
{
    const double seconds = std::max(1.0, options.real("address-seconds"));
    const double cap = std::max(1.0, options.real("admission-cap"));
    // One case: the text for the printout, the way the peers end their connections, how many
    // addresses they use, and for how many seconds the server is stopped (0: not at all).
    struct Ended
    {
        const char* name;
        testsupport::FirstFrame kind;
        std::size_t count;
        double stall;
    };
    const Ended cases[] = {
        {"a subscription, then the end of the sending side, from 1 address",
         testsupport::FirstFrame::SubscriptionHalfClose, 1, 0},
        {"a subscription, then a close, from 30 addresses", testsupport::FirstFrame::SubscriptionClose, 30, 0},
        {"details, a moment's read, then a close, from 100 addresses, the server stalled 2 s",
         testsupport::FirstFrame::DetailsClose, 100, 2},
    };
    std::printf("newcomers while peers end their connections before a place (3 connections each, connecting again "
                "at once, at most %.0f a second), %.0f s each, %s; floor: the server %s of a core\n",
                cap, seconds, held.c_str(), coreText(floor.serverCpu).c_str());
    for (const Ended& c : cases)
    {
        // Takes fewer addresses when the list is shorter than the case asks for, so the range
        // never passes its end.
        const std::vector<std::string> from(addresses.begin(),
                                            addresses.begin() + static_cast<long>(std::min(c.count, addresses.size())));
        // The comparison run uses the same addresses, quota and stall, and differs in how the
        // peers leave. The difference between the two is then the cost of that way of ending,
        // apart from the noise between runs.
        const AdmissionRun resetting =
            admissionRun(from, seconds, 3, cap, share, testsupport::FirstFrame::DetailsReset, c.stall);
        const AdmissionRun run = admissionRun(from, seconds, 3, cap, share, c.kind, c.stall);
        const auto costText = [](const AdmissionRun& r) {
            char text[160];
            // The cost is the server's CPU time shared out over the connections: 2 s for 50000
            // connections is 40 us each. It also holds the work for the bystanders and newcomers.
            // Without connections 0 is printed, which avoids a division by zero.
            std::snprintf(text, sizeof text, "%ld connections, the server %s of a core (%.0f us a connection)",
                          r.connections, coreText(r.serverCpu).c_str(),
                          r.connections > 0 ? 1e6 * r.serverSeconds / static_cast<double>(r.connections) : 0.0);
            return std::string(text);
        };
        std::printf("  %s: %s; details then a reset: %s\n", c.name, costText(run).c_str(), costText(resetting).c_str());
        if (c.stall > 0)
            std::printf("    after the stall: %zu queued, taken in %.0f ms (details then a reset: %zu, %.0f ms)\n",
                        run.queuedAtStallEnd, run.caughtUpMs, resetting.queuedAtStallEnd, resetting.caughtUpMs);
        std::printf("    approved remote client: %s (floor %s; with resets %s)\n", admittedText(run.approved).c_str(),
                    admittedText(floor.approved).c_str(), admittedText(resetting.approved).c_str());
        std::printf("    local window: %s (floor %s; with resets %s)\n", admittedText(run.window).c_str(),
                    admittedText(floor.window).c_str(), admittedText(resetting.window).c_str());
    }
}

// For each share of a core this measures one floor, then each number of churning addresses, then
// the first-frame floods and the ended connections. With the default lists that is a long series
// of runs, each with a server of its own.
void churnAdmission(const Options& options, const std::vector<std::string>& addresses)
{
    const double seconds = std::max(1.0, options.real("address-seconds"));
    const std::size_t perAddress =
        static_cast<std::size_t>(std::clamp(options.number("admission-per-address"), 1L, 16L));
    const double cap = std::max(1.0, options.real("admission-cap"));
    // Each share gives a full set of runs: the default "0,0.333" measures first on the whole
    // machine and then with a third of a core.
    std::vector<double> shares;
    std::istringstream shareList(options.text("admission-shares"));
    for (std::string share; std::getline(shareList, share, ',');)
        shares.push_back(std::stod(share));
    std::vector<std::size_t> counts;
    std::istringstream list(options.text("admission-addresses"));
    for (std::string count; std::getline(list, count, ',');)
        counts.push_back(std::clamp<std::size_t>(std::stoul(count), 1, addresses.size()));

    for (const double share : shares)
    {
        // std::to_string writes six decimals, so 0.333 becomes "0.333000" and the first four
        // characters leave "0.33".
        const std::string held = share > 0 ? "the server held to " + std::to_string(share).substr(0, 4) + " of a core"
                                           : "the server on the whole machine";
        // Measured anew for each share, because a server held to part of a core is slower even
        // with nobody churning. The same floor then serves the churns, floods and ended
        // connections of that share.
        const AdmissionRun floor = admissionRun({}, seconds, perAddress, cap, share);
        std::printf("newcomers during a churn from many addresses (%zu connections each, at most %.0f a second), "
                    "%.0f s each, %s, beside the same run with nobody churning (%s)\n",
                    perAddress, cap, seconds, held.c_str(), loadText().c_str());
        for (const std::size_t count : counts)
        {
            const AdmissionRun run = admissionRun({addresses.begin(), addresses.begin() + static_cast<long>(count)},
                                                  seconds, perAddress, cap, share);
            const Distribution echo = distributionOf(run.echoes);
            const Distribution echoFloor = distributionOf(floor.echoes);
            const Distribution arrival = distributionOf(run.arrivals);
            const Distribution arrivalFloor = distributionOf(floor.arrivals);
            const Distribution approved = distributionOf(run.approved.times);
            const Distribution window = distributionOf(run.window.times);
            std::printf("  %zu addresses: %ld connections (%.0f a second), %ld closed by the server%s\n", count,
                        run.connections, run.connectionRate, run.closed,
                        run.throttledMs >= 0 ? (", throttled " + std::to_string(run.throttledMs) + " ms").c_str() : "");
            std::printf("    colleague heard by the local client in %s (floor %s)\n",
                        heardText(run.colleagueHeardUs).c_str(), heardText(floor.colleagueHeardUs).c_str());
            std::printf("    approved remote client: %s (floor %s; target every time within 1 s: %s)\n",
                        admittedText(run.approved).c_str(), admittedText(floor.approved).c_str(),
                        run.approved.admitted == run.approved.attempts && approved.max < 1e6 ? "met" : "MISSED");
            std::printf("    local window: %s (floor %s; target every time within 1 s: %s)\n",
                        admittedText(run.window).c_str(), admittedText(floor.window).c_str(),
                        run.window.admitted == run.window.attempts && window.max < 1e6 ? "met" : "MISSED");
            // The number of sets is printed beside the p99, as each set waits for its echo: a
            // slower server also gets through fewer of them in the same time.
            std::printf("    others' echo: %zu sets, p99 %s (floor %zu sets, p99 %s)\n", run.echoes.size(),
                        durationText(echo.p99).c_str(), floor.echoes.size(), durationText(echoFloor.p99).c_str());
            // Arrivals are set against the plugs made, so an arrival the watcher did not see shows
            // as a smaller first number and not just as a missing time.
            std::printf("    device arrivals: %zu of %d, p50 %s, max %s (floor %zu of %d, p50 %s, max %s)\n",
                        run.arrivals.size(), run.plugs, durationText(arrival.p50).c_str(),
                        durationText(arrival.max).c_str(), floor.arrivals.size(), floor.plugs,
                        durationText(arrivalFloor.p50).c_str(), durationText(arrivalFloor.max).c_str());
        }
        floodAdmission(options, addresses, share, held, floor);
        endedAdmission(options, addresses, share, held, floor);
    }
}

} // namespace

// Each entry is an option's name with its default text and its description. The lists are plain
// text here; the cases split them at the commas and clamp the address counts when they run.
std::vector<std::pair<std::string, std::pair<std::string, std::string>>> addressOptions()
{
    return {{"address-seconds", {"20", "length of each run of the cases from many addresses"}},
            {"silent-addresses", {"5,20", "addresses of the silent connections, one run per count (at most 500)"}},
            {"churn-rate", {"100", "identities a second the churning address sends"}},
            {"churn-addresses-list", {"20,100", "addresses churning identities, one run per count (at most 500)"}},
            {"admission-addresses", {"20,100,500", "churning addresses while newcomers come, one run per count"}},
            {"admission-per-address", {"2", "connections each churning address keeps open"}},
            {"admission-cap", {"2000", "new connections a second the churn makes at most"}},
            {"admission-shares", {"0,0.333", "share of a core the server gets (0: the whole machine), one set each"}},
            {"admission-floods",
             {"keep-alives,trickled,split,oversized,garbage,half-closed,reset,command,subscription,details-reset,"
              "details-leave,details-half-close,details-close,subscription-half-close,subscription-close,silent",
              "first-frame floods while newcomers come, one run each"}},
            {"admission-flood-addresses", {"20", "addresses the first-frame floods come from"}}};
}

// Runs the silent connections, the churn from one address and the churn from many, one after
// another in the same network. The address list made here is shared by the first and the last of
// them.
void manyAddresses(const Options& options)
{
    std::string why;
    std::vector<std::string> addresses;
    // The order matters: the peer addresses are added to the network entered just before, and are
    // not tried when entering failed. `why` then tells the reason. A skipped case returns
    // normally, so the remaining cases still run.
    if (!testsupport::enterNetworkWithRemotePeer(why) || !testsupport::addPeerAddresses(500, addresses, why))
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

// A case of its own beside manyAddresses, so --cases can choose either one. For that reason it
// prepares the network, the addresses and the port range itself and relies on nothing an earlier
// case has set up.
void newcomersDuringChurn(const Options& options)
{
    std::string why;
    std::vector<std::string> addresses;
    if (!testsupport::enterNetworkWithRemotePeer(why) || !testsupport::addPeerAddresses(500, addresses, why))
    {
        std::printf("newcomers during a churn: skipped, no network of the benchmark's own: %s\n", why.c_str());
        return;
    }
    // Set here too, since the churns and floods open up to --admission-cap new connections a
    // second, and each takes a local port.
    testsupport::setEphemeralPortRange(10000, 65000);
    churnAdmission(options, addresses);
}

} // namespace serverbench
