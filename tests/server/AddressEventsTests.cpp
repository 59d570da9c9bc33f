// The bounded memory of addresses' recent events that the approval list
// (listings), the admission policy (strikes, handshakes) and the announced
// requests (when an address was last told of) share.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "server/AddressEvents.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One step of a case: an event of `address` at `at` seconds, or (when
// `count` is false) a look at what is remembered of it then.
struct Step
{
    std::uint32_t address = 0;
    int at = 0;
    bool count = true;
    unsigned expected = 0; // CountOf after the step
};

struct EventsCase
{
    const char* name;
    std::size_t capacity;
    std::vector<Step> steps;
};

void PrintTo(const EventsCase& c, std::ostream* out)
{
    *out << c.name;
}

class AddressEventsCases : public ::testing::TestWithParam<EventsCase>
{};

// Life 60 s throughout. An event counts for at least 55 s and less than
// 60 s after it (the memory counts by twelfths of its life): the steps look
// outside that edge.
TEST_P(AddressEventsCases, CountsWhatCameLatelyForABoundedNumberOfAddresses)
{
    const EventsCase& c = GetParam();
    const auto start = Clock::now();
    AddressEvents<Clock::time_point> events(c.capacity, 60s);
    for (std::size_t i = 0; i < c.steps.size(); ++i)
    {
        const Step& step = c.steps[i];
        const auto now = start + std::chrono::seconds(step.at);
        if (step.count)
            events.Count(step.address, now);
        EXPECT_EQ(events.CountOf(step.address, now), step.expected) << "step " << i;
        EXPECT_LE(events.Size(), c.capacity) << "step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressEventsCases,
    ::testing::Values(
        EventsCase{"EventsOfTheLastMinuteAddUp", 4, {{1, 0, true, 1}, {1, 30, true, 2}, {1, 50, true, 3}}},
        // Each event counts for the life after it, however soon the next
        // comes: one at 0 is gone by 80, one at 30 by 95.
        EventsCase{"AnEventOlderThanTheLifeNoLongerCounts",
                   4,
                   {{1, 0, true, 1}, {1, 30, true, 2}, {1, 80, true, 2}, {1, 95, false, 1}, {1, 140, false, 0}}},
        // Back every 50 s for an hour: never more than two in a minute.
        EventsCase{"AnAddressBackEveryFiftySecondsCountsTheLastMinuteOnly", 4,
                   [] {
                       std::vector<Step> steps{{1, 0, true, 1}};
                       for (int at = 50; at <= 3600; at += 50)
                           steps.push_back({1, at, true, 2});
                       return steps;
                   }()},
        EventsCase{"AQuietAddressIsForgottenOnceTheLifeHasPassed",
                   4,
                   {{1, 0, true, 1}, {1, 1, true, 2}, {1, 54, false, 2}, {1, 61, false, 0}, {1, 62, true, 1}}},
        EventsCase{"AnUnknownAddressHasNone", 4, {{1, 0, true, 1}, {2, 0, false, 0}}},
        EventsCase{"AddressesAreCountedApart", 4, {{1, 0, true, 1}, {2, 1, true, 1}, {1, 2, true, 2}, {2, 3, true, 2}}},
        // Full: a new address takes the place of the one counted least
        // lately (3, not 1, which came again).
        EventsCase{"ANewAddressTakesThePlaceOfTheOneCountedLeastLately",
                   3,
                   {{1, 0, true, 1},
                    {3, 1, true, 1},
                    {4, 2, true, 1},
                    {1, 3, true, 2},
                    {5, 4, true, 1},
                    {3, 4, false, 0},
                    {1, 4, false, 2},
                    {4, 4, false, 1}}},
        // Taking the place of another starts from nothing.
        EventsCase{"AnAddressThatTakesAPlaceStartsFromOne",
                   1,
                   {{1, 0, true, 1}, {1, 1, true, 2}, {2, 2, true, 1}, {1, 3, true, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A running count of messages as the time: the addresses are ordered by
// when they were last told of, and nothing is forgotten for age, only for
// room.
TEST(AddressEvents, ARunningCountAsTheTimeOrdersAddressesAndForgetsOnlyForRoom)
{
    AddressEvents<std::uint64_t> told(2, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(told.LastOf(7), std::nullopt);
    told.Count(7, 1);
    told.Count(8, 2);
    told.Count(7, 3);
    EXPECT_EQ(told.LastOf(7), 3u);
    EXPECT_EQ(told.LastOf(8), 2u);
    EXPECT_EQ(told.CountOf(7, 1000000), 2u);
    told.Count(9, 4); // 8 was told of least lately
    EXPECT_EQ(told.LastOf(8), std::nullopt);
    EXPECT_EQ(told.LastOf(9), 4u);
    EXPECT_EQ(told.LastOf(7), 3u);
}

} // namespace
