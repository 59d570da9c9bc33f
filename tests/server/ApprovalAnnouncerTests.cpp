// What the local clients are told of the approval list, through its one
// owner: each local client hears of every request listed from its handshake
// on exactly once, and of the removal of every record it was told, whatever
// comes between (requests waiting for the budget, records dropped to make
// room, other local programs saying who they are, decisions). The budget
// runs on a clock of the test's; nothing here waits for time to pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/PairId.h"
#include "server/ApprovalAnnouncer.h"
#include "server/ApprovalList.h"
#include "tests/server/RecordingClientManager.h"
#include "tests/support/ApprovalWindow.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::RecordingClientManager;
using Clock = ApprovalAnnouncer::Clock;
using namespace std::chrono_literals;

constexpr const char* kOwnKey = "own-key";
constexpr std::uint32_t kLoopback = 0x7F000001;

// The approval list of the test, with a hook that runs right after a
// handshake's records have been read.
class HookedApproval final : public Approval
{
public:
    explicit HookedApproval(const std::filesystem::path& file) : m_list(kOwnKey, file) {}

    std::function<void()> afterHandshakeRead;

    ::PairId PairId(const std::string& hostname, const std::string& clientKey) const override
    {
        return m_list.PairId(hostname, clientKey);
    }
    int Check(const std::string& clientKey, bool isLocal, const std::string& hostname,
              std::optional<ApprovalRecord>* dropped) override
    {
        return m_list.Check(clientKey, isLocal, hostname, dropped);
    }
    ApprovalAnswer Ask(const std::string& clientKey, bool isLocal, const std::string& hostname, std::uint32_t address,
                       const std::vector<ApprovalIdentity>& connected) override
    {
        return m_list.Ask(clientKey, isLocal, hostname, address, connected);
    }
    int Set(const std::string& requesterKey, bool isLocal, const std::string& hostname, ::PairId id,
            bool authorised) override
    {
        return m_list.Set(requesterKey, isLocal, hostname, id, authorised);
    }
    bool Remove(const std::string& requesterKey, bool isLocal, const std::string& hostname, ::PairId id) override
    {
        return m_list.Remove(requesterKey, isLocal, hostname, id);
    }
    std::vector<ApprovalRecord> List() const override { return m_list.List(); }
    ApprovalDecision Decide(const std::string& requesterKey, bool isLocal, const std::string& hostname, ::PairId id,
                            bool authorised, bool remove, const std::vector<ApprovalIdentity>& connected) override
    {
        return m_list.Decide(requesterKey, isLocal, hostname, id, authorised, remove, connected);
    }
    bool IsLocalClient(const std::string& clientKey, bool isLocal) const override
    {
        return m_list.IsLocalClient(clientKey, isLocal);
    }
    bool IsApproved(const std::string& clientKey, bool isLocal, const std::string& hostname) const override
    {
        return m_list.IsApproved(clientKey, isLocal, hostname);
    }
    std::vector<ApprovalRecord> HandshakeRecords() const override
    {
        std::vector<ApprovalRecord> records = m_list.HandshakeRecords();
        if (afterHandshakeRead)
            std::exchange(const_cast<HookedApproval*>(this)->afterHandshakeRead, {})();
        return records;
    }

    ApprovalImpl& list() { return m_list; }

private:
    ApprovalImpl m_list;
};

using Window = testsupport::ApprovalWindow;

class ApprovalAnnouncerTest : public ::testing::Test
{
protected:
    ApprovalAnnouncerTest()
    {
        m_approval.list().SetClock([this] { return m_now; });
        m_announcer.SetClock([this] { return m_now; });
        m_announcer.SetClientManager(&m_clients);
    }

    // A remote machine at `address` subscribes (and so asks for approval).
    void ask(const std::string& hostname, std::uint32_t address)
    {
        m_announcer.AskApproval(ClientInfo{m_nextRemote++, hostname, hostname + "-key", false, address});
    }

    // A local program connects and says who it is.
    ClientId connectLocal(const std::string& hostname = "studio-pc")
    {
        const ClientId id = m_nextLocal++;
        m_clients.add(id, {hostname, kOwnKey, true, kLoopback});
        m_windows[id];
        m_announcer.ListTo(*m_clients.Info(id));
        read(id);
        return id;
    }

    void leave(ClientId id)
    {
        m_clients.remove(id);
        m_announcer.Forget(id);
        m_windows.erase(id);
    }

    void decide(ClientId local, const std::string& hostname, bool approve)
    {
        ApprovalRequest request;
        request.hostname = hostname;
        request.id = MakePairId(hostname, hostname + "-key");
        request.authorised = approve;
        request.remove = !approve;
        m_announcer.Decide(*m_clients.Info(local), request);
    }

    void pass(Clock::duration time)
    {
        m_now += time;
        m_announcer.SendDue();
    }

    // Lets the budget pay for everything that waits.
    void drain()
    {
        while (m_announcer.SendDue() != Clock::time_point::max())
            m_now += 1s;
    }

    void read(ClientId id) { m_windows[id].read(m_clients.take(id)); }
    void readAll()
    {
        for (auto& [id, window] : m_windows)
            window.read(m_clients.take(id));
    }

    // The records not approved on the server's list.
    std::set<std::string> serverWaiting()
    {
        std::set<std::string> names;
        for (const ApprovalRecord& record : m_approval.List())
            if (!record.IsApproved())
                names.insert(record.hostname);
        return names;
    }

    // The promise, for every local client still connected: it never heard
    // of a waiting request twice, and holds the records that wait on the
    // server, no more (every removal of a record it held reached it).
    void expectEveryWindowIsTheServers()
    {
        drain();
        readAll();
        const std::set<std::string> server = serverWaiting();
        for (const auto& [id, window] : m_windows)
        {
            SCOPED_TRACE("local client " + std::to_string(id));
            EXPECT_TRUE(window.toldTwice.empty()) << window.toldTwice.size() << ", first " << window.toldTwice.front();
            EXPECT_EQ(window.waiting(), server);
        }
    }

    testsupport::TempDir m_dir;
    HookedApproval m_approval{m_dir.path() / "auth.csv"};
    Clock::time_point m_now = Clock::now();
    RecordingClientManager m_clients;
    ApprovalAnnouncer m_announcer{m_approval};
    std::map<ClientId, Window> m_windows;
    ClientId m_nextLocal = 1;
    ClientId m_nextRemote = 1000;
};

// A request listed while a local client's handshake list is made (right
// after its records were read) is heard by that client once: it is in the
// list or queued after the client's place, never neither.
TEST_F(ApprovalAnnouncerTest, ARequestListedDuringAHandshakeReachesThatClientOnce)
{
    const ClientId first = connectLocal();
    ask("early", 0x0a000001);
    std::thread asking;
    m_approval.afterHandshakeRead = [&] { asking = std::thread([&] { ask("meanwhile", 0x0a000002); }); };
    const ClientId second = connectLocal("studio-console");
    asking.join();
    expectEveryWindowIsTheServers();
    EXPECT_EQ(m_windows[second].requests, 1) << "\"early\" was in its list, \"meanwhile\" came after";
    EXPECT_EQ(m_windows[first].requests, 2);
}

// A second local handshake from the same host and address sends the list to
// the first connection too, but leaves it the removals it is owed: one
// waiting for the budget still reaches it.
TEST_F(ApprovalAnnouncerTest, ASecondHandshakeOfTheHostLeavesTheFirstItsRemovals)
{
    const ClientId first = connectLocal();
    // Four requests from one address are told at once; four more replace
    // them, and the budget is spent: the removals wait.
    for (int i = 0; i < 8; ++i)
        ask("pc-" + std::to_string(i), 0x0a000001 + static_cast<std::uint32_t>(i / 4));
    for (int i = 0; i < 4; ++i)
        ask("later-" + std::to_string(i), 0x0a000001);
    read(first);
    EXPECT_EQ(m_windows[first].waiting().count("pc-0"), 1u);
    const ClientId second = connectLocal();
    expectEveryWindowIsTheServers();
    EXPECT_EQ(m_windows[first].waiting().count("pc-0"), 0u);
    EXPECT_EQ(m_windows[second].requests, 0) << "all were in its list";
}

// A machine that asks once is heard while 500 addresses churn (each lists
// three identities in a row, forty listings a second) and a local window
// comes and goes every 250 ms, as a window that opens and closes does: what
// a window that went was shown costs the budget no removals, so the
// colleague's request is not kept waiting behind them for good.
TEST_F(ApprovalAnnouncerTest, AMachineThatAsksOnceIsHeardWhileWindowsComeAndGoDuringAChurn)
{
    const ClientId local = connectLocal();
    int listings = 0;
    const auto churnFor = [&](Clock::duration time) {
        for (const auto end = m_now + time; m_now < end;)
        {
            for (int i = 0; i < 10; ++i, ++listings)
                ask("churn-" + std::to_string(listings), 0x0b000000 + static_cast<std::uint32_t>(listings / 3) % 500);
            leave(connectLocal("studio-window"));
            for (int i = 0; i < 25; ++i)
                pass(10ms);
        }
    };
    churnFor(2s);
    read(local);
    const auto asked = m_now;
    ask("colleague", 0x0a000002);
    auto heard = Clock::time_point::max();
    for (int round = 0; round < 40 && heard == Clock::time_point::max(); ++round)
    {
        churnFor(250ms);
        const std::vector<std::string> messages = m_clients.take(local);
        m_windows[local].read(messages);
        for (const std::string& message : messages)
            if (message.find("hostname=\"colleague\"") != std::string::npos &&
                message.find("type=\"request\"") != std::string::npos)
                heard = m_now;
    }
    ASSERT_NE(heard, Clock::time_point::max()) << "the local client never heard of the colleague";
    EXPECT_LE(heard - asked, 5s);
    EXPECT_EQ(serverWaiting().count("colleague"), 1u);
    expectEveryWindowIsTheServers();
}

// A colleague asks with the list full of machines that asked once and have
// gone, and stays connected for its answer; fresh machines then ask one at
// a time. Its record is the one the list keeps: the local client is never
// told it went, and a new local program's handshake lists it.
TEST_F(ApprovalAnnouncerTest, AConnectedMachineWaitingForItsAnswerKeepsItsRecord)
{
    const ClientId local = connectLocal();
    for (std::uint32_t i = 0; i < ApprovalImpl::kMaxUnapproved; ++i)
    {
        pass(10ms);
        ask("gone-" + std::to_string(i), 0x0b000000 + i);
    }
    pass(10ms);
    const ClientId colleague = m_nextRemote++;
    m_clients.add(colleague, {"colleague", "colleague-key", false, 0x0a000002});
    m_announcer.AskApproval(*m_clients.Info(colleague));
    drain(); // the local client hears of it
    for (std::uint32_t i = 0; i < 10; ++i)
    {
        pass(1s);
        ask("fresh-" + std::to_string(i), 0x0c000000 + i);
    }
    drain();
    read(local);
    EXPECT_EQ(m_windows[local].waiting().count("colleague"), 1u) << "told it went";
    EXPECT_EQ(serverWaiting().count("colleague"), 1u);
    const ClientId later = connectLocal("studio-console");
    EXPECT_EQ(m_windows[later].waiting().count("colleague"), 1u);
    expectEveryWindowIsTheServers();
}

// The promise under a mixed day: remote machines asking (from one address,
// so each replaces its own oldest, or from many, so the full list drops one
// for each), local programs coming (of the same host and address as others,
// or not) and going, time passing, decisions. Every local client's window
// ends as the server's list, and heard of no waiting request twice.
struct Day
{
    const char* name;
    std::uint32_t addresses; // the remote machines ask from these in turn
    bool decisions;
};

void PrintTo(const Day& day, std::ostream* out)
{
    *out << day.name;
}

class ApprovalAnnouncerDay : public ApprovalAnnouncerTest, public ::testing::WithParamInterface<Day>
{};

TEST_P(ApprovalAnnouncerDay, EveryLocalClientHearsOfEachRequestOnceAndOfEachRemoval)
{
    std::mt19937 random(71);
    const auto chance = [&random](int percent) { return static_cast<int>(random() % 100) < percent; };
    std::vector<ClientId> locals{connectLocal()};
    int machines = 0;
    for (int step = 0; step < 600; ++step)
    {
        if (chance(55))
        {
            const int machine = machines++;
            ask("m-" + std::to_string(machine),
                0x0a000001 + static_cast<std::uint32_t>(machine) % GetParam().addresses);
        }
        else if (chance(15))
        {
            locals.push_back(connectLocal(chance(70) ? "studio-pc" : "studio-console"));
        }
        else if (chance(10) && locals.size() > 1)
        {
            const auto gone = locals.begin() + static_cast<long>(random() % locals.size());
            leave(*gone);
            locals.erase(gone);
        }
        else if (chance(20) && GetParam().decisions && !locals.empty())
        {
            const std::set<std::string> waiting = serverWaiting();
            if (!waiting.empty())
            {
                auto chosen = waiting.begin();
                std::advance(chosen, static_cast<long>(random() % waiting.size()));
                decide(locals.front(), *chosen, chance(50));
            }
        }
        else
        {
            pass(std::chrono::milliseconds(random() % 400));
        }
        readAll();
    }
    expectEveryWindowIsTheServers();
    EXPECT_GT(machines, 200);
}

INSTANTIATE_TEST_SUITE_P(Days, ApprovalAnnouncerDay,
                         ::testing::Values(Day{"OneAddress", 1, false}, Day{"ManyAddresses", 100, false},
                                           Day{"ManyAddressesWithDecisions", 100, true},
                                           Day{"AFewAddressesWithDecisions", 20, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
