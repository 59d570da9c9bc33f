// A machine that asks to be approved and stays connected for the local
// user's answer, against the real server with the approval list full of
// machines that asked once and went: its record is never the one that goes
// to make room, whether fresh machines come one at a time or a churn makes
// its first round. The machines are other programs of this machine as far
// as the server knows (loopback addresses other than the local client's:
// each is an address of its own on the approval list, and is given its
// handshakes at once).

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/PairId.h"
#include "tests/robustness/ServedClient.h"
#include "tests/support/AddressChurn.h"
#include "tests/support/ApprovalWindow.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ServerTest.h"
#include "tests/support/TempDir.h"

namespace robustness {
namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr const char* kLocalHost = "studio-pc";
// As many records not approved as the approval list keeps.
constexpr int kListBound = 64;

std::string loopback(int host)
{
    return "127.0.0." + std::to_string(host);
}

class WaitingMachine : public ServerTest
{
protected:
    void SetUp() override { m_port = startListening(); }

    void TearDown() override
    {
        if (m_server && m_server->running())
        {
            EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
        }
    }

    // A machine at `address` says who it is (key: its host name and "-key")
    // and subscribes; it is told its request waits. Nothing when it is not.
    std::unique_ptr<ProtocolClient> ask(const std::string& address, const std::string& host)
    {
        auto machine = std::make_unique<ProtocolClient>(m_port, address);
        machine->sendDetails(host, host + "-key");
        machine->send("<device-subscribe devid=\"1\"/>");
        const auto answer = machine->receiveStartingWith("<approval hostname=\"" + host + "\"");
        if (!answer || answer->find("type=\"request\"") == std::string::npos)
        {
            ADD_FAILURE() << host << ": " << answer.value_or("no answer");
            return nullptr;
        }
        return machine;
    }

    void askAndLeave(const std::string& address, const std::string& host)
    {
        auto machine = ask(address, host);
        ASSERT_TRUE(machine);
        EXPECT_TRUE(machine->leave()) << host;
    }

    // The list full: a machine from each of as many addresses asks and
    // leaves. Then the local client says who it is, and its window holds them.
    void fillTheListAndOpenTheWindow()
    {
        for (int i = 0; i < kListBound; ++i)
            ASSERT_NO_FATAL_FAILURE(askAndLeave(loopback(10 + i), "gone-" + std::to_string(i)));
        m_local = std::make_unique<ProtocolClient>(m_port);
        m_window = handshakeOf(*m_local, kLocalHost);
        ASSERT_EQ(m_window.waiting().size(), static_cast<std::size_t>(kListBound));
    }

    // The colleague asks and stays connected; the local client hears of it.
    std::unique_ptr<ProtocolClient> colleagueAsks()
    {
        auto colleague = ask(loopback(2), "colleague-pc");
        if (!colleague)
            return nullptr;
        const auto heard = m_local->receiveMatching([this](const std::string& m) {
            m_window.read(m);
            return m_window.waiting().count("colleague-pc") != 0;
        });
        EXPECT_TRUE(heard) << "the local client never heard of the colleague";
        return heard ? std::move(colleague) : nullptr;
    }

    // A local program's handshake: the window it starts from.
    static ApprovalWindow handshakeOf(ProtocolClient& local, const std::string& host)
    {
        local.sendDetails(host, kServerMachineGuid);
        ApprovalWindow window;
        window.read(framesBeforeEcho(local));
        return window;
    }

    // The colleague's record is listed, and stays so: a new local program's
    // handshake lists it, the local client is never told it went, and the
    // local user's approval reaches the colleague. When the list has settled
    // (`settled`), the local client's window comes to hold what that
    // handshake does; else (a churn's last subscriptions may still be
    // handled after the handshake) it is read up to now.
    void expectTheColleagueListed(ProtocolClient& colleague, bool settled)
    {
        ProtocolClient later(m_port);
        const ApprovalWindow listed = handshakeOf(later, "studio-console");
        EXPECT_EQ(listed.waiting().count("colleague-pc"), 1u) << "not in a new handshake";
        EXPECT_EQ(listed.waiting().size(), static_cast<std::size_t>(kListBound));

        if (settled)
        {
            // What waited for the announcement budget comes a few a second.
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            while (m_window.waiting() != listed.waiting())
            {
                const auto message = m_local->receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::max(Clock::duration::zero(), deadline - Clock::now())));
                if (!message)
                    break;
                m_window.read(*message);
            }
            EXPECT_EQ(m_window.waiting(), listed.waiting()) << "the local client's window is not the server's list";
        }
        else
        {
            m_window.read(framesBeforeEcho(*m_local));
        }
        EXPECT_EQ(m_window.waiting().count("colleague-pc"), 1u);
        EXPECT_EQ(std::count(m_window.removed.begin(), m_window.removed.end(), "colleague-pc"), 0)
            << "the local client was told the colleague's record went";
        EXPECT_TRUE(m_window.toldTwice.empty());

        const std::string id = PairIdText(MakePairId("colleague-pc", "colleague-pc-key"));
        m_local->send("<approval hostname=\"colleague-pc\" id=\"" + id + "\" authorised=\"true\"/>");
        EXPECT_TRUE(colleague.receiveMatching([](const std::string& m) {
            return m.starts_with("<approval hostname=\"colleague-pc\"") &&
                   m.find("authorised=\"true\"") != std::string::npos;
        })) << "the colleague never heard of its approval";
    }

    std::uint16_t m_port = 0;
    std::unique_ptr<ProtocolClient> m_local; // the local client
    ApprovalWindow m_window;                 // what it holds of the list
};

// The list full of machines that asked once, each from an address of its
// own, and went; the colleague asks and stays connected, then fresh
// machines ask one at a time, each from an address of its own (as many
// ties as there are: each of them holds one record and asked once, as the
// colleague did).
TEST_F(WaitingMachine, KeepsItsRecordWhileFreshMachinesAskOneAtATime)
{
    ASSERT_NO_FATAL_FAILURE(fillTheListAndOpenTheWindow());
    auto colleague = colleagueAsks();
    ASSERT_TRUE(colleague);
    for (int i = 0; i < 10; ++i)
        ASSERT_NO_FATAL_FAILURE(askAndLeave(loopback(100 + i), "fresh-" + std::to_string(i)));
    expectTheColleagueListed(*colleague, true);
}

// The same list and colleague, then forty addresses start churning
// identities at once: in the churn's first round each address has listed
// once, as the colleague has.
TEST_F(WaitingMachine, KeepsItsRecordThroughAChurnsFirstRound)
{
    ASSERT_NO_FATAL_FAILURE(fillTheListAndOpenTheWindow());
    auto colleague = colleagueAsks();
    ASSERT_TRUE(colleague);
    {
        std::vector<std::string> addresses;
        for (int i = 0; i < 40; ++i)
            addresses.push_back(loopback(150 + i));
        AddressChurn churn(m_port, addresses, 200);
        // Forty requests listed by the churn (its addresses' first, and
        // more from those that came round again).
        const auto listed = [this] { return occurrences(m_server->output(), "requesting approval"); };
        EXPECT_TRUE(waitUntil([&] { return listed() >= static_cast<std::size_t>(kListBound) + 1 + 40; },
                              std::chrono::seconds(30)))
            << listed() << " listed";
    }
    expectTheColleagueListed(*colleague, false);
}

} // namespace
} // namespace robustness
