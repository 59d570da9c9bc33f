#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "common/Logging.h"
#include "platform/EventLog.h"
#include "platform/MachineId.h"
#include "platform/Registry.h"
#include "server/ApprovalList.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

constexpr const char* kOwnKey = "own-machine-key";

// An approval list in its own folder, with the server's own key kOwnKey.
class ApprovalListTest : public ::testing::Test
{
protected:
    void TearDown() override { ResetLogging(); }

    fs::path File() const { return m_dir.path() / "auth.csv"; }
    std::unique_ptr<ApprovalImpl> Open() const { return std::make_unique<ApprovalImpl>(kOwnKey, File()); }

    testsupport::TempDir m_dir;
};

TEST_F(ApprovalListTest, LocalClientIsApprovedWithoutRecord)
{
    auto list = Open();
    EXPECT_EQ(list->Check(kOwnKey, true, "server-host"), 1);
    EXPECT_TRUE(list->IsLocalClient(kOwnKey, true));
    EXPECT_TRUE(list->List().empty());
    EXPECT_FALSE(fs::exists(File()));
}

TEST_F(ApprovalListTest, NewRemoteClientIsListedOnceAsNotApproved)
{
    auto list = Open();
    EXPECT_EQ(list->Check("key-b", false, "host-b"), 0);
    EXPECT_EQ(list->Check("key-b", false, "host-b"), 0);
    EXPECT_EQ(list->List(), (std::vector<ApprovalRecord>{{"key-b", "host-b", 0}}));
    list->Flush();
    EXPECT_EQ(readFile(File()), "1\r\nkey-b,host-b,not approved\r\n");
}

// A client from another machine that presents the server's own key is an
// ordinary client: listed by key and host name, and its decisions refused.
TEST_F(ApprovalListTest, OwnKeyFromAnotherMachineIsNotTheLocalClient)
{
    auto list = Open();
    EXPECT_FALSE(list->IsLocalClient(kOwnKey, false));
    EXPECT_EQ(list->Check(kOwnKey, false, "elsewhere"), 0);
    EXPECT_EQ(list->List(), (std::vector<ApprovalRecord>{{kOwnKey, "elsewhere", 0}}));

    const PairId id = list->PairId("elsewhere", kOwnKey);
    EXPECT_EQ(list->Set(kOwnKey, false, "elsewhere", id, true), 0);
    EXPECT_FALSE(list->Remove(kOwnKey, false, "elsewhere", id));
    EXPECT_EQ(list->Check(kOwnKey, false, "elsewhere"), 0);
}

TEST_F(ApprovalListTest, LocalDecisionApprovesAndSurvivesRestart)
{
    {
        auto list = Open();
        list->Check("key-b", false, "host-b");
        list->Check("key-c", false, "host-c");
        EXPECT_EQ(list->Set(kOwnKey, true, "host-c", MakePairId("host-c", "key-c"), true), 1);
        EXPECT_EQ(list->Check("key-c", false, "host-c"), 1);
    }
    EXPECT_EQ(readFile(File()), "1\r\nkey-b,host-b,not approved\r\nkey-c,host-c,approved\r\n");

    auto reopened = Open();
    EXPECT_EQ(reopened->List(), (std::vector<ApprovalRecord>{{"key-b", "host-b", 0}, {"key-c", "host-c", 1}}));
    EXPECT_EQ(reopened->Check("key-c", false, "host-c"), 1);

    // Refusing it again: the new state is 0, and so is the answer.
    EXPECT_EQ(reopened->Set(kOwnKey, true, "host-c", MakePairId("host-c", "key-c"), false), 0);
    EXPECT_EQ(reopened->Check("key-c", false, "host-c"), 0);
}

TEST_F(ApprovalListTest, DecisionMustMatchHostNameAndId)
{
    auto list = Open();
    list->Check("key-b", false, "host-b");
    // Same host name, id computed from another key; right id, other host name.
    EXPECT_EQ(list->Set(kOwnKey, true, "host-b", MakePairId("host-b", "other-key"), true), 0);
    EXPECT_EQ(list->Set(kOwnKey, true, "host-x", MakePairId("host-b", "key-b"), true), 0);
    EXPECT_FALSE(list->Remove(kOwnKey, true, "host-b", MakePairId("host-b", "other-key")));
    EXPECT_EQ(list->List(), (std::vector<ApprovalRecord>{{"key-b", "host-b", 0}}));
}

// A decision from any client but the local one changes nothing, and Decide
// reports the record as it stands so the answer cannot misstate it.
TEST_F(ApprovalListTest, DecisionOfOtherClientChangesNothing)
{
    auto list = Open();
    list->Check("key-b", false, "host-b");
    const PairId id = MakePairId("host-b", "key-b");
    ASSERT_EQ(list->Set(kOwnKey, true, "host-b", id, true), 1);
    const std::string fileBefore = readFile(File());

    struct Requester
    {
        const char* key;
        bool isLocal;
    };
    const Requester requesters[] = {{"key-b", false}, {"key-b", true}, {kOwnKey, false}, {"", true}};
    for (const Requester& r : requesters)
    {
        SCOPED_TRACE(std::string("requester ") + r.key + (r.isLocal ? " local" : " remote"));
        const ApprovalDecision refuse = list->Decide(r.key, r.isLocal, "host-b", id, false, false);
        EXPECT_FALSE(refuse.fromLocalClient);
        EXPECT_FALSE(refuse.applied);
        EXPECT_TRUE(refuse.found);
        EXPECT_TRUE(refuse.approved) << "the record is still approved";
        EXPECT_FALSE(refuse.removed);

        const ApprovalDecision remove = list->Decide(r.key, r.isLocal, "host-b", id, false, true);
        EXPECT_FALSE(remove.applied);
        EXPECT_FALSE(remove.removed);
        EXPECT_TRUE(remove.approved);

        EXPECT_EQ(list->Set(r.key, r.isLocal, "host-b", id, false), 0);
        EXPECT_FALSE(list->Remove(r.key, r.isLocal, "host-b", id));
        EXPECT_EQ(list->Check("key-b", false, "host-b"), 1);
    }
    EXPECT_EQ(readFile(File()), fileBefore);
}

TEST_F(ApprovalListTest, LocalDecisionReportsWhatItDid)
{
    auto list = Open();
    list->Check("key-b", false, "host-b");
    const PairId id = MakePairId("host-b", "key-b");

    const ApprovalDecision approve = list->Decide(kOwnKey, true, "host-b", id, true, false);
    EXPECT_TRUE(approve.fromLocalClient && approve.found && approve.applied && approve.approved);
    EXPECT_FALSE(approve.removed);

    const ApprovalDecision unknown = list->Decide(kOwnKey, true, "host-z", id, true, false);
    EXPECT_TRUE(unknown.fromLocalClient);
    EXPECT_FALSE(unknown.found || unknown.applied || unknown.approved);

    const ApprovalDecision remove = list->Decide(kOwnKey, true, "host-b", id, true, true);
    EXPECT_TRUE(remove.applied && remove.removed);
    EXPECT_FALSE(remove.approved);
}

TEST_F(ApprovalListTest, RemovalKeepsOrderAndClientIsListedAgainWhenItAsks)
{
    auto list = Open();
    list->Check("key-a", false, "host-a");
    list->Check("key-b", false, "host-b");
    list->Check("key-c", false, "host-c");
    list->Set(kOwnKey, true, "host-b", MakePairId("host-b", "key-b"), true);

    EXPECT_TRUE(list->Remove(kOwnKey, true, "host-b", MakePairId("host-b", "key-b")));
    EXPECT_FALSE(list->Remove(kOwnKey, true, "host-b", MakePairId("host-b", "key-b")));
    EXPECT_EQ(list->List(), (std::vector<ApprovalRecord>{{"key-a", "host-a", 0}, {"key-c", "host-c", 0}}));
    EXPECT_EQ(readFile(File()), "1\r\nkey-a,host-a,not approved\r\nkey-c,host-c,not approved\r\n");

    EXPECT_EQ(list->Check("key-b", false, "host-b"), 0);
    EXPECT_EQ(list->List().back(), (ApprovalRecord{"key-b", "host-b", 0}));
}

struct LoadCase
{
    const char* name;
    std::string file;
    std::vector<ApprovalRecord> expected;
};

TEST_F(ApprovalListTest, LoadsEveryLineAndOnlyWellFormedOnesCountAsApproved)
{
    const LoadCase cases[] = {
        {"as written", "1\r\nk1,h1,approved\r\nk2,h2,not approved\r\n", {{"k1", "h1", 1}, {"k2", "h2", 0}}},
        {"bare line feeds", "1\nk1,h1,approved\nk2,h2,not approved\n", {{"k1", "h1", 1}, {"k2", "h2", 0}}},
        {"no final line end", "1\r\nk1,h1,approved", {{"k1", "h1", 1}}},
        {"format number only", "1\r\n", {}},
        {"empty file", "", {}},
        {"no comma", "1\r\nnonsense\r\n", {{"", "", 0}}},
        {"one comma", "1\r\nk1,h1\r\n", {{"k1", "", 0}}},
        {"empty line", "1\r\n\r\nk1,h1,approved\r\n", {{"", "", 0}, {"k1", "h1", 1}}},
        {"state word differs", "1\r\nk1,h1,Approved\r\nk2,h2,approved \r\n", {{"k1", "h1", 0}, {"k2", "h2", 0}}},
        {"extra field", "1\r\nk1,h1,approved,x\r\nk2,h2,x,approved\r\n", {{"k1", "h1", 0}, {"k2", "h2", 0}}},
        {"stray carriage return",
         "1\r\nk1\r,h1,approved\r\nk2,h2\r,approved\r\n",
         {{"k1\r", "h1", 0}, {"k2", "h2\r", 0}}},
        {"empty key and host", "1\r\n,,approved\r\n", {{"", "", 1}}},
    };
    for (const LoadCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        writeFile(File(), c.file);
        EXPECT_EQ(Open()->List(), c.expected);
    }
}

TEST_F(ApprovalListTest, MissingFileGivesEmptyList)
{
    auto list = Open();
    EXPECT_TRUE(list->List().empty());
    EXPECT_EQ(list->Check("k", false, "h"), 0);
}

// A host name or key with a comma, CR or LF written into auth.csv would add
// fields or whole lines of the client's choosing (here: an "approved" line for
// another identity, which would count after a restart). Such details are
// never listed, so they can neither be approved nor plant a record.
TEST_F(ApprovalListTest, DetailsWithCommaOrLineBreakAreNeverStored)
{
    struct Details
    {
        std::string key;
        std::string host;
    };
    const Details forged[] = {
        {"k", "h\r\nevil-key,evil-host,approved"},
        {"k", "h\nevil-key,evil-host,approved"},
        {"k", "h\revil"},
        {"k", "evil-host,approved"},
        {"evil-key,evil-host,approved\r\nk", "h"},
        {"k,x", "h"},
        {"k\n", "h"},
    };

    {
        auto list = Open();
        list->Check("good-key", false, "good-host");
        for (const Details& d : forged)
        {
            SCOPED_TRACE(::testing::PrintToString(d.key) + " / " + ::testing::PrintToString(d.host));
            EXPECT_EQ(list->Check(d.key, false, d.host), 0);
            EXPECT_EQ(list->Set(kOwnKey, true, d.host, MakePairId(d.host, d.key), true), 0);
        }
        EXPECT_EQ(list->List(), (std::vector<ApprovalRecord>{{"good-key", "good-host", 0}}));
    }
    EXPECT_EQ(readFile(File()), "1\r\ngood-key,good-host,not approved\r\n");

    auto reopened = Open();
    EXPECT_EQ(reopened->Check("evil-key", false, "evil-host"), 0);
    EXPECT_EQ(reopened->Check("evil-key", false, "evil-host,approved"), 0);
}

// Saving writes a temporary file and renames it: when the write fails, the
// previous list stays whole on disk, the failure is logged and reported to
// the event log, and a decision that could not be saved is undone and
// reported as not taken.
TEST_F(ApprovalListTest, FailedSaveKeepsOldFileUndoesTheDecisionAndIsReported)
{
    auto list = Open();
    list->Check("key-b", false, "host-b");
    list->Check("key-e", false, "host-e");
    list->Set(kOwnKey, true, "host-b", MakePairId("host-b", "key-b"), true);
    const std::string saved = readFile(File());
    ASSERT_EQ(saved, "1\r\nkey-b,host-b,approved\r\nkey-e,host-e,not approved\r\n");
    EXPECT_FALSE(fs::exists(File().string() + ".tmp")) << "a successful save leaves no temporary file";

    // The temporary file cannot be created where a folder of that name
    // stands that cannot be set aside either.
    testsupport::blockFileReplacement(File());
    const fs::path events = m_dir.path() / "events.txt";
    ::setenv(platform::kEventLogFileVariable, events.c_str(), 1);
    LoggingMode = LoggingConsole;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(list->Check("key-c", false, "host-c"), 0);
    const ApprovalDecision removal = list->Decide(kOwnKey, true, "host-b", MakePairId("host-b", "key-b"), false, true);
    const ApprovalDecision approval = list->Decide(kOwnKey, true, "host-e", MakePairId("host-e", "key-e"), true, false);
    list->Flush(); // the newcomer's save has failed too
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ::unsetenv(platform::kEventLogFileVariable);

    EXPECT_EQ(readFile(File()), saved);
    EXPECT_NE(errors.find(" -ERROR- Failed to save the approval list " + File().string()), std::string::npos) << errors;
    EXPECT_NE(readFile(events).find("error Sonavir: Server: Failed to save the approval list " + File().string()),
              std::string::npos)
        << readFile(events);
    // Neither decision was taken: the records stand as they were saved.
    EXPECT_TRUE(removal.saveFailed && !removal.applied && !removal.removed && removal.approved);
    EXPECT_TRUE(approval.saveFailed && !approval.applied && !approval.approved);
    EXPECT_EQ(list->Check("key-b", false, "host-b"), 1);
    EXPECT_EQ(list->Check("key-e", false, "host-e"), 0);

    // Once the obstacle is gone the next change saves the whole list again.
    testsupport::unblockFileReplacement(File());
    list->Check("key-d", false, "host-d");
    list->Flush();
    EXPECT_EQ(readFile(File()), "1\r\nkey-b,host-b,approved\r\nkey-e,host-e,not approved\r\n"
                                "key-c,host-c,not approved\r\nkey-d,host-d,not approved\r\n");
}

// A newcomer beyond the bound of unapproved records makes the oldest of them
// go, and Check says which; approved records never go.
TEST_F(ApprovalListTest, TheRecordDroppedForANewcomerIsReported)
{
    auto list = Open();
    list->Check("key-a", false, "host-a");
    list->Set(kOwnKey, true, "host-a", MakePairId("host-a", "key-a"), true);
    std::optional<ApprovalRecord> dropped;
    for (std::size_t i = 0; i < ApprovalImpl::kMaxUnapproved; ++i)
    {
        list->Check("key-" + std::to_string(i), false, "host-" + std::to_string(i), &dropped);
        EXPECT_FALSE(dropped) << i;
    }
    list->Check("key-new", false, "host-new", &dropped);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(*dropped, (ApprovalRecord{"key-0", "host-0", 0}));
    dropped.reset();
    list->Check("key-new", false, "host-new", &dropped); // listed already: nothing goes
    EXPECT_FALSE(dropped);
}

// Withdrawing an approval adds a record that is not approved: with the
// bound reached, the oldest other one goes and is reported, on disk too;
// approving again, or withdrawing below the bound, drops nothing.
TEST_F(ApprovalListTest, AWithdrawnApprovalKeepsTheBoundAndReportsTheRecordDropped)
{
    auto list = Open();
    const auto decide = [&](const std::string& host, const std::string& key, bool authorised) {
        return list->Decide(kOwnKey, true, host, MakePairId(host, key), authorised, false);
    };
    list->Check("key-a", false, "host-a");
    list->Check("key-b", false, "host-b");
    decide("host-a", "key-a", true);
    decide("host-b", "key-b", true);
    EXPECT_FALSE(decide("host-a", "key-a", false).dropped); // one of the bound's 64
    decide("host-a", "key-a", true);
    for (std::size_t i = 0; i < ApprovalImpl::kMaxUnapproved; ++i)
        list->Check("key-" + std::to_string(i), false, "host-" + std::to_string(i));

    // host-a is older than every record not approved; it stays, host-0 goes.
    auto decision = decide("host-a", "key-a", false);
    EXPECT_TRUE(decision.applied);
    EXPECT_FALSE(decision.approved);
    ASSERT_TRUE(decision.dropped);
    EXPECT_EQ(*decision.dropped, (ApprovalRecord{"key-0", "host-0", 0}));
    const auto unapprovedIn = [](const std::vector<ApprovalRecord>& records) {
        return std::count_if(records.begin(), records.end(), [](const auto& r) { return !r.IsApproved(); });
    };
    for (const auto& records : {list->List(), Open()->List()})
    {
        EXPECT_EQ(unapprovedIn(records), static_cast<long>(ApprovalImpl::kMaxUnapproved));
        EXPECT_EQ(records.front(), (ApprovalRecord{"key-a", "host-a", 0}));
        EXPECT_EQ(std::count(records.begin(), records.end(), ApprovalRecord{"key-0", "host-0", 0}), 0);
    }
    EXPECT_FALSE(decide("host-a", "key-a", false).dropped); // not approved already
    EXPECT_FALSE(decide("host-a", "key-a", true).dropped);
    // 63 not approved now: host-b's withdrawal makes 64, and nothing goes.
    EXPECT_FALSE(decide("host-b", "key-b", false).dropped);
    EXPECT_EQ(unapprovedIn(list->List()), static_cast<long>(ApprovalImpl::kMaxUnapproved));
    EXPECT_EQ(list->List().size(), ApprovalImpl::kMaxUnapproved + 1);
}

// A load given up (the server was asked to stop during it) holds part of
// the list only: nothing asked of it afterwards writes the file.
TEST_F(ApprovalListTest, ALoadGivenUpNeverWritesTheFile)
{
    std::string text = "1\r\n";
    for (int i = 0; i < 10000; ++i)
        text += "key-" + std::to_string(i) + ",host-" + std::to_string(i) + ",not approved\r\n";
    writeFile(File(), text);
    {
        ApprovalImpl list(kOwnKey, File(), [] { return false; });
        EXPECT_FALSE(list.LoadedWhole());
        EXPECT_EQ(list.Check("key-new", false, "host-new"), 0);
        const ApprovalDecision decision =
            list.Decide(kOwnKey, true, "host-new", MakePairId("host-new", "key-new"), true, false);
        EXPECT_TRUE(decision.saveFailed && !decision.applied);
        list.Flush();
    }
    EXPECT_EQ(readFile(File()), text);
    EXPECT_TRUE(Open()->LoadedWhole());
}

// One address holds a few records not approved: a further identity from it
// takes the place of its own oldest, however soon it comes, and never pushes
// out another address's records. With the list full, a newcomer from another
// address makes the oldest record of the address holding most go.
TEST_F(ApprovalListTest, OneAddressCannotPushOutTheOthersRequests)
{
    auto list = Open();
    auto now = ApprovalImpl::Clock::now();
    list->SetClock([&now] { return now; });
    constexpr std::uint32_t kColleague = 0x0a000002, kFlood = 0x0a000003;
    EXPECT_TRUE(list->Ask("colleague-key", false, "colleague", kColleague).listed);
    for (std::size_t i = 0; i < ApprovalImpl::kMaxRequestsPerAddress; ++i)
    {
        const ApprovalAnswer answer = list->Ask("flood-key-" + std::to_string(i), false, "flood", kFlood);
        EXPECT_TRUE(answer.listed && !answer.dropped) << i;
    }
    for (int i = 0; i < 20; ++i)
    {
        const ApprovalAnswer answer = list->Ask("more-key-" + std::to_string(i), false, "flood", kFlood);
        EXPECT_EQ(answer.state, 0);
        EXPECT_TRUE(answer.listed) << i;
        ASSERT_TRUE(answer.dropped) << i;
        EXPECT_EQ(answer.dropped->hostname, "flood") << i;
    }
    const auto records = list->List();
    ASSERT_EQ(records.size(), 1 + ApprovalImpl::kMaxRequestsPerAddress);
    EXPECT_EQ(records.front(), (ApprovalRecord{"colleague-key", "colleague", 0}));
    EXPECT_EQ(records.back(), (ApprovalRecord{"more-key-19", "flood", 0}));

    now += std::chrono::seconds(1);
    // Full: sixty-four records, the flood's four and fifty-nine other
    // addresses' one each (one address's read from the file counts as one).
    for (std::uint32_t a = 0; a < ApprovalImpl::kMaxUnapproved - 1 - ApprovalImpl::kMaxRequestsPerAddress; ++a)
        ASSERT_TRUE(list->Ask("key-" + std::to_string(a), false, "host", 0x0b000000 + a).listed);
    const ApprovalAnswer newcomer = list->Ask("new-key", false, "new", 0x0c000001);
    EXPECT_TRUE(newcomer.listed);
    ASSERT_TRUE(newcomer.dropped);
    EXPECT_EQ(*newcomer.dropped, (ApprovalRecord{"more-key-16", "flood", 0}));
    EXPECT_EQ(list->List().front(), (ApprovalRecord{"colleague-key", "colleague", 0}));
}

// Many addresses asking at once are all listed (what the local clients hear
// of them is bounded where they are told). With the list full, a record of
// the address that listed last goes before an older request of another (one
// each): a colleague who asked before a churn from many addresses stays
// listed however long it lasts.
TEST_F(ApprovalListTest, ManyAddressesAreListedAndAnOldRequestStays)
{
    auto list = Open();
    auto now = ApprovalImpl::Clock::now();
    list->SetClock([&now] { return now; });
    const auto ask = [&](std::uint32_t address) {
        return list->Ask("key-" + std::to_string(address), false, "host-" + std::to_string(address), address);
    };
    constexpr std::uint32_t kColleague = 0x0a000002, kChurn = 0x0b000000;
    ASSERT_TRUE(ask(kColleague).listed);
    std::uint32_t next = kChurn;
    while (list->List().size() < ApprovalImpl::kMaxUnapproved)
    {
        now += std::chrono::milliseconds(1);
        const ApprovalAnswer answer = ask(next++);
        ASSERT_TRUE(answer.listed && !answer.dropped);
    }
    for (int i = 0; i < 200; ++i)
    {
        now += std::chrono::milliseconds(1);
        const ApprovalAnswer answer = ask(next++);
        ASSERT_TRUE(answer.listed) << i;
        ASSERT_TRUE(answer.dropped) << i;
        EXPECT_NE(answer.dropped->hostname, "host-" + std::to_string(kColleague)) << i;
    }
    EXPECT_EQ(list->List().front(),
              (ApprovalRecord{"key-" + std::to_string(kColleague), "host-" + std::to_string(kColleague), 0}));
}

// A machine that asks once while many addresses churn identities, one
// after the other and round again, keeps its record however many they are:
// with more of them than the list holds records each holds one, as the
// machine does, and what tells them apart is how often they list. What goes
// to make room is a churner's record.
class ApprovalListChurn : public ApprovalListTest, public ::testing::WithParamInterface<std::uint32_t>
{};

TEST_P(ApprovalListChurn, AMachineThatAsksOnceDuringTheChurnStaysListed)
{
    const std::uint32_t churners = GetParam();
    auto list = Open();
    auto now = ApprovalImpl::Clock::now();
    list->SetClock([&now] { return now; });
    int identities = 0;
    const auto churn = [&](int listings) {
        for (int i = 0; i < listings; ++i, ++identities)
        {
            now += std::chrono::milliseconds(3);
            const std::uint32_t address = 0x0b000000 + static_cast<std::uint32_t>(identities) % churners;
            const ApprovalAnswer answer = list->Ask("churn-key-" + std::to_string(identities), false, "churn", address);
            ASSERT_TRUE(answer.listed);
            if (answer.dropped)
            {
                ASSERT_EQ(answer.dropped->hostname, "churn") << identities;
            }
        }
    };
    // Well under way: every churner has listed twice, the list is full.
    ASSERT_NO_FATAL_FAILURE(churn(static_cast<int>(2 * std::max<std::uint32_t>(churners, 64))));
    now += std::chrono::milliseconds(1);
    const ApprovalAnswer colleague = list->Ask("colleague-key", false, "colleague", 0x0a000002);
    ASSERT_TRUE(colleague.listed);
    ASSERT_TRUE(colleague.dropped);
    EXPECT_EQ(colleague.dropped->hostname, "churn");
    ASSERT_NO_FATAL_FAILURE(churn(static_cast<int>(3 * std::max<std::uint32_t>(churners, 64))));
    const auto records = list->List();
    EXPECT_EQ(std::count(records.begin(), records.end(), ApprovalRecord{"colleague-key", "colleague", 0}), 1);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ApprovalListChurn, ::testing::Values(20u, 64u, 100u, 500u),
                         [](const auto& info) { return std::to_string(info.param) + "Churning"; });

// What goes to make room is never the record of a machine still connected,
// which waits for its answer; among the records of machines that have gone
// the rule decides as ever: the address holding most, then the one that
// listed most lately, then the one that listed last.
namespace dropcase {

// One request: the host name (key: host name and "-key") from an address,
// its client still connected when the newcomer comes or gone.
struct Listing
{
    std::string host;
    std::uint32_t address = 0;
    bool connected = false;
};

enum class Fill
{
    None,      // the listings alone
    Gone,      // first, machines that have gone ("filler-N", an address each), up to the bound
    Connected, // the same, each still connected
};

struct DropCase
{
    const char* name;
    Fill fill;
    std::vector<Listing> listings; // in order, after the fillers
    Listing newcomer;
    std::string dropped; // the host name of the record that goes; empty for none
    bool slowly = false; // the fillers listed over a minute before the listings (a slow rotation)
};

void PrintTo(const DropCase& c, std::ostream* out)
{
    *out << c.name;
}

constexpr std::uint32_t kX = 0x0a000010, kY = 0x0a000020, kColleague = 0x0a000030, kNew = 0x0a000040;

} // namespace dropcase

class ApprovalListDrop : public ApprovalListTest, public ::testing::WithParamInterface<dropcase::DropCase>
{};

TEST_P(ApprovalListDrop, WhatGoesToMakeRoomIsARecordOfAMachineThatHasGone)
{
    using namespace dropcase;
    const DropCase& c = GetParam();
    auto list = Open();
    auto now = ApprovalImpl::Clock::now();
    list->SetClock([&now] { return now; });

    std::vector<Listing> listings;
    if (c.fill != Fill::None)
        for (std::size_t i = 0; i + c.listings.size() < ApprovalImpl::kMaxUnapproved; ++i)
            listings.push_back(
                {"filler-" + std::to_string(i), 0x0b000000 + static_cast<std::uint32_t>(i), c.fill == Fill::Connected});
    listings.insert(listings.end(), c.listings.begin(), c.listings.end());
    std::vector<ApprovalIdentity> connected;
    for (const Listing& listing : listings)
        if (listing.connected)
            connected.push_back({listing.host + "-key", listing.host});
    for (std::size_t i = 0; i < listings.size(); ++i)
    {
        const Listing& listing = listings[i];
        now += c.slowly && i + c.listings.size() == listings.size() ? ApprovalImpl::kAskingMemory
                                                                    : std::chrono::milliseconds(1);
        const ApprovalAnswer answer = list->Ask(listing.host + "-key", false, listing.host, listing.address, connected);
        ASSERT_TRUE(answer.listed && !answer.dropped) << listing.host;
    }

    now += std::chrono::milliseconds(1);
    connected.push_back({c.newcomer.host + "-key", c.newcomer.host});
    const ApprovalAnswer answer =
        list->Ask(c.newcomer.host + "-key", false, c.newcomer.host, c.newcomer.address, connected);
    EXPECT_TRUE(answer.listed);
    EXPECT_EQ(answer.dropped ? answer.dropped->hostname : std::string(), c.dropped);
    const auto records = list->List();
    EXPECT_EQ(records.size(), listings.size() + (c.dropped.empty() ? 1 : 0));
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.hostname == c.dropped; }), 0);
}

namespace dropcase {

const std::vector<DropCase> kDropCases = {
    // The list full of machines that asked once, each from an address of
    // its own: the connected colleague asked last, and stays.
    DropCase{"AConnectedMachineThatAskedLastStays",
             Fill::Gone,
             {{"colleague", kColleague, true}},
             {"new", kNew},
             "filler-62"},
    DropCase{"AMachineThatHasGoneIsChosenAsBefore",
             Fill::Gone,
             {{"colleague", kColleague, false}},
             {"new", kNew},
             "colleague"},
    // The same after a slow rotation: the others' listings are over a
    // minute old, the colleague's is not.
    DropCase{"AConnectedMachineStaysAfterASlowRotation",
             Fill::Gone,
             {{"colleague", kColleague, true}},
             {"new", kNew},
             "filler-62",
             true},
    DropCase{"AMachineThatHasGoneAfterASlowRotationIsChosenAsBefore",
             Fill::Gone,
             {{"colleague", kColleague, false}},
             {"new", kNew},
             "colleague",
             true},
    // Of the records that may go, X holds as many as the others, but
    // listed most lately.
    DropCase{"OfTheAddressThatListedMostOnlyAGoneMachinesRecordGoes",
             Fill::Gone,
             {{"x-1", kX, true}, {"x-2", kX, false}, {"x-3", kX, true}},
             {"new", kNew},
             "x-2"},
    // X holds most records, but its machines are connected: of those that
    // have gone, Y holds most.
    DropCase{"TheAddressHoldingMostRecordsOfGoneMachinesLosesItsOldest",
             Fill::Gone,
             {{"y-1", kY, false}, {"y-2", kY, false}, {"x-1", kX, true}, {"x-2", kX, true}, {"x-3", kX, true}},
             {"new", kNew},
             "y-1"},
    DropCase{"AnAddressAtItsBoundReplacesItsOldestGoneMachinesRecord",
             Fill::None,
             {{"x-1", kX, true}, {"x-2", kX, false}, {"x-3", kX, false}, {"x-4", kX, false}},
             {"x-5", kX},
             "x-2"},
    // Its machines all wait (no more than the client manager's places):
    // the list is not full, and nothing goes.
    DropCase{"AnAddressWhoseMachinesAllWaitMakesRoomAsANewcomer",
             Fill::None,
             {{"x-1", kX, true}, {"x-2", kX, true}, {"x-3", kX, true}, {"x-4", kX, true}},
             {"x-5", kX},
             ""},
    // Never so in the server, which holds ten clients: the bound holds,
    // the rule deciding among them all.
    DropCase{"WithEveryMachineConnectedTheRuleDecidesAmongAll",
             Fill::Connected,
             {{"colleague", kColleague, true}},
             {"new", kNew},
             "colleague"}};

} // namespace dropcase

INSTANTIATE_TEST_SUITE_P(Cases, ApprovalListDrop, ::testing::ValuesIn(dropcase::kDropCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An approval withdrawn with the list full makes the oldest other record go
// whose machine has gone, never a connected one's.
TEST_F(ApprovalListTest, AWithdrawnApprovalMakesRoomWithARecordOfAMachineThatHasGone)
{
    auto list = Open();
    const auto decide = [&](const std::string& host, bool authorised, const std::vector<ApprovalIdentity>& connected) {
        return list->Decide(kOwnKey, true, host, MakePairId(host, "key-" + host), authorised, false, connected);
    };
    list->Check("key-approved", false, "approved");
    decide("approved", true, {});
    for (std::size_t i = 0; i < ApprovalImpl::kMaxUnapproved; ++i)
        list->Check("key-host-" + std::to_string(i), false, "host-" + std::to_string(i));

    const ApprovalDecision decision =
        decide("approved", false, {{"key-host-0", "host-0"}, {"key-approved", "approved"}});
    EXPECT_TRUE(decision.applied);
    ASSERT_TRUE(decision.dropped);
    EXPECT_EQ(decision.dropped->hostname, "host-1");
}

TEST_F(ApprovalListTest, ConcurrentChecksListEveryClientOnce)
{
    auto list = Open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&list, t] {
            for (int round = 0; round < 3; ++round)
                for (int i = 0; i < 10; ++i)
                    list->Check("key-" + std::to_string(t * 10 + i), false, "host");
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(list->List().size(), 40u);
    list->Flush();
    EXPECT_EQ(Open()->List().size(), 40u);
}

// The server's own list: this machine's identifier as the own key, auth.csv
// under the server's Authorisation folder in ProgramData.
TEST_F(ApprovalListTest, DefaultListUsesMachineIdentifierAndProgramData)
{
    const char* previous = std::getenv("KESTROVAN_SYSROOT");
    const std::string previousRoot = previous != nullptr ? previous : "";
    struct RestoreRoot
    {
        const char* before;
        std::string root;
        ~RestoreRoot()
        {
            if (before != nullptr)
                setenv("KESTROVAN_SYSROOT", root.c_str(), 1);
            else
                unsetenv("KESTROVAN_SYSROOT");
        }
    } restore{previous, previousRoot};
    ASSERT_EQ(setenv("KESTROVAN_SYSROOT", m_dir.str().c_str(), 1), 0);
    ASSERT_TRUE(platform::registry::setValue(platform::registry::Hive::LocalMachine, platform::kCryptographyKey,
                                             platform::kMachineGuidValue,
                                             platform::registry::Value::string("0f1e2d3c-guid")));
    ApprovalImpl list;
    EXPECT_EQ(list.FilePath(), m_dir.path() / "ProgramData/Kestrovan/Sonavir/Server/Authorisation/auth.csv");
    EXPECT_TRUE(list.IsLocalClient("0f1e2d3c-guid", true));
    EXPECT_EQ(list.Check("0f1e2d3c-guid", true, "any"), 1);

    EXPECT_EQ(list.Check("remote", false, "far"), 0);
    list.Flush();
    EXPECT_EQ(readFile(list.FilePath()), "1\r\nremote,far,not approved\r\n");
}

// Records longer than a client may be listed with were never written by the
// server: each is dropped at the load with a warning, whatever its length,
// and the list without them is saved back.
TEST_F(ApprovalListTest, RecordsLongerThanTheServerAcceptsAreDroppedAtTheLoad)
{
    const std::string longestHost(ApprovalImpl::kMaxHostnameLength, 'h');
    const std::string longestKey(ApprovalImpl::kMaxClientKeyLength, 'k');
    const std::string file = "1\r\n"
                             "k1,h1,approved\r\n" +
                             longestKey + "," + longestHost + ",not approved\r\n" + "k2," + longestHost +
                             "h,approved\r\n" + longestKey + "k,h3,approved\r\n" + "k4," +
                             std::string(17 * 1024 * 1024, 'x') + ",approved\r\n" + "k5,h5,approved";
    writeFile(File(), file);
    LoggingMode = LoggingConsole;
    ::testing::internal::CaptureStderr();
    auto list = Open();
    list->Flush();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(list->List(),
              (std::vector<ApprovalRecord>{{"k1", "h1", 1}, {longestKey, longestHost, 0}, {"k5", "h5", 1}}));
    EXPECT_NE(errors.find(" -WARNING- The approval list " + File().string() +
                          " held 3 records longer than the server accepts (host name 255, client key 128 bytes): "
                          "dropped"),
              std::string::npos)
        << errors;
    EXPECT_EQ(readFile(File()),
              "1\r\nk1,h1,approved\r\n" + longestKey + "," + longestHost + ",not approved\r\nk5,h5,approved\r\n");
}

// Only a file is read as the list: a link (to an endless device too), a
// named pipe or a folder there is set aside with an error line, the list
// starts empty, and its first save makes a file in its place.
TEST_F(ApprovalListTest, WhatIsNotAFileIsSetAsideAndNeverRead)
{
    testsupport::TempDir outside;
    const fs::path victim = outside.path() / "victim.csv";
    struct Case
    {
        const char* name;
        const char* described;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a link to a list elsewhere", "a symbolic link", [&] { fs::create_symlink(victim, File()); }},
        {"a link to an endless device", "a symbolic link", [&] { fs::create_symlink("/dev/zero", File()); }},
        {"a named pipe", "a named pipe", [&] { ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0); }},
        {"a folder", "a folder", [&] { fs::create_directory(File()); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(File());
        fs::remove_all(File().string() + ".set-aside");
        writeFile(victim, "1\r\nk1,h1,approved\r\n");
        c.plant();
        LoggingMode = LoggingConsole;
        ::testing::internal::CaptureStderr();
        auto list = Open();
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(list->List().empty());
        EXPECT_NE(errors.find(" -ERROR- The approval list " + File().string() + " was " + c.described +
                              ", not a file: not read, set aside as " + File().string() + ".set-aside"),
                  std::string::npos)
            << errors;
        list->Check("k2", false, "h2");
        list->Flush();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(File())));
        EXPECT_EQ(readFile(File()), "1\r\nk2,h2,not approved\r\n");
        EXPECT_EQ(readFile(victim), "1\r\nk1,h1,approved\r\n");
    }
}

// A local client is told of every record not approved and of the newest
// approved ones, in list order, however long the list.
TEST_F(ApprovalListTest, TheHandshakeTellsOfEveryRequestAndTheNewestApprovals)
{
    const std::size_t approved = ApprovalImpl::kMaxApprovedAtHandshake + 500;
    std::string file = "1\r\nwaiting-key,first,not approved\r\n";
    for (std::size_t i = 0; i < approved; ++i)
        file += "key" + std::to_string(i) + ",host" + std::to_string(i) + ",approved\r\n";
    file += "waiting-key,last,not approved\r\n";
    writeFile(File(), file);
    const auto records = Open()->HandshakeRecords();
    ASSERT_EQ(records.size(), ApprovalImpl::kMaxApprovedAtHandshake + 2);
    EXPECT_EQ(records.front(), (ApprovalRecord{"waiting-key", "first", 0}));
    EXPECT_EQ(records[1], (ApprovalRecord{"key500", "host500", 1}));
    EXPECT_EQ(records[records.size() - 2],
              (ApprovalRecord{"key" + std::to_string(approved - 1), "host" + std::to_string(approved - 1), 1}));
    EXPECT_EQ(records.back(), (ApprovalRecord{"waiting-key", "last", 0}));
}

} // namespace
