// What the local clients are told of approval requests, through the record
// of what they have heard: every request listed is told once, in order, as
// the budget of messages allows; a record that goes is told of as removed
// only when the local clients may hold it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/AnnouncedRequests.h"

namespace {

using namespace std::chrono_literals;
using Clock = AnnouncedRequests::Clock;

// The messages due at `now`, as "+host" (a request) and "-host" (a removal).
std::vector<std::string> due(AnnouncedRequests& announced, Clock::time_point now, Clock::time_point* nextDue = nullptr)
{
    Clock::time_point next;
    std::vector<std::string> texts;
    for (const auto& announcement : announced.TakeDue(now, next))
        texts.push_back((announcement.removal ? "-" : "+") + announcement.hostname);
    if (nextDue != nullptr)
        *nextDue = next;
    return texts;
}

TEST(AnnouncedRequests, EveryRequestIsToldOnceAsTheBudgetAllows)
{
    AnnouncedRequests announced;
    const auto start = Clock::now();
    const int burst = static_cast<int>(AnnouncedRequests::kBurst);
    std::vector<std::string> expected;
    for (int i = 0; i < burst + 4; ++i)
    {
        announced.Requested("pc-" + std::to_string(i), PairId(i));
        announced.Requested("pc-" + std::to_string(i), PairId(i)); // asked again: still one
        if (i < burst)
            expected.push_back("+pc-" + std::to_string(i));
    }
    Clock::time_point next;
    EXPECT_EQ(due(announced, start, &next), expected);
    EXPECT_GT(next, start);
    EXPECT_LE(next, start + 1s);
    EXPECT_TRUE(due(announced, start).empty()) << "nothing left until time passes";
    EXPECT_EQ(due(announced, next), std::vector<std::string>{"+pc-" + std::to_string(burst)});
    EXPECT_EQ(due(announced, start + 10s),
              (std::vector<std::string>{"+pc-" + std::to_string(burst + 1), "+pc-" + std::to_string(burst + 2),
                                        "+pc-" + std::to_string(burst + 3)}));
    EXPECT_FALSE(announced.Waiting());

    // Heard: asked again it is not told again, until a decision on it.
    announced.Requested("pc-0", 0);
    EXPECT_TRUE(due(announced, start + 20s).empty());
    announced.Decided("pc-0", 0, false);
    announced.Requested("pc-0", 0);
    EXPECT_EQ(due(announced, start + 30s), std::vector<std::string>{"+pc-0"});
}

// An address churning requests waits its turn: a machine that asks once is
// told right after the message under way, not behind the churn.
TEST(AnnouncedRequests, AddressesAreToldInTurn)
{
    AnnouncedRequests announced;
    for (int i = 0; i < 20; ++i)
        announced.Requested("churn-" + std::to_string(i), PairId(i), 1);
    announced.Requested("once", 100, 2);
    std::vector<std::string> expected = {"+churn-0", "+once"};
    for (int i = 1; i < static_cast<int>(AnnouncedRequests::kBurst) - 1; ++i)
        expected.push_back("+churn-" + std::to_string(i));
    EXPECT_EQ(due(announced, Clock::now()), expected);
}

TEST(AnnouncedRequests, ARecordThatGoesIsToldOfOnlyWhenTheLocalClientsMayHoldIt)
{
    AnnouncedRequests announced;
    const auto start = Clock::now();
    announced.Shown({1}, {}); // a local client got its (empty) list
    announced.Requested("told", 1);
    EXPECT_EQ(due(announced, start), std::vector<std::string>{"+told"});
    announced.Shown({2}, {{"shown", 2}});
    announced.Requested("waiting", 3);
    announced.Dropped("told", 1);
    announced.Dropped("shown", 2);
    announced.Dropped("waiting", 3); // never told: nothing is
    announced.Dropped("unknown", 4);
    announced.Requested("after", 7);
    EXPECT_EQ(due(announced, start + 10s), (std::vector<std::string>{"-told", "-shown", "+after"})) << "removals first";

    // Listed again before its removal was told: the request says it all.
    announced.Requested("again", 5);
    EXPECT_EQ(due(announced, start + 20s), std::vector<std::string>{"+again"});
    announced.Dropped("again", 5);
    announced.Requested("again", 5);
    EXPECT_EQ(due(announced, start + 30s), std::vector<std::string>{"+again"});

    // A decision told to the local clients replaces what waited.
    announced.Requested("decided", 6);
    announced.Decided("decided", 6, true);
    EXPECT_TRUE(due(announced, start + 40s).empty());
}

// What a local client that went was shown or told is nobody's any more: its
// record's going is told only to the clients still there that may hold it,
// and not at all once none is.
TEST(AnnouncedRequests, ARecordOnlyAClientThatWentHeldGoesUntold)
{
    AnnouncedRequests announced;
    const auto start = Clock::now();
    announced.Shown({1}, {});
    announced.Shown({2}, {{"window", 1}, {"both", 2}});
    announced.Shown({1}, {{"both", 2}});
    announced.Dropped("window", 1); // waits for the budget, then its client goes
    announced.Gone(2);
    announced.Dropped("both", 2);
    EXPECT_EQ(due(announced, start), std::vector<std::string>{"-both"});
    announced.Requested("told", 3);
    EXPECT_EQ(due(announced, start + 10s), std::vector<std::string>{"+told"});
    announced.Gone(1);
    announced.Dropped("told", 3);
    EXPECT_FALSE(announced.Waiting());
}

} // namespace
