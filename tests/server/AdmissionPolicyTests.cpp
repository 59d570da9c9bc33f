// The admission policy through its own interface: who gets in at the door,
// who takes a place, who goes for whom, strikes, and the handshakes a remote
// address of clients that are not approved is given.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "server/AdmissionPolicy.h"

namespace {

using Connection = AdmissionPolicy::Connection;
using Verdict = AdmissionPolicy::Entry::Verdict;
using namespace std::chrono_literals;

constexpr std::uint32_t kLoopback = 0x7f000001;
constexpr std::uint32_t kRemote = 0x0a000002, kOther = 0x0a000003, kThird = 0x0a000004;

constexpr DoorState kSilent = DoorState::Silent, kPlaced = DoorState::Placed;

// `count` connections from `address` where `state` says, with ids from `firstId`.
std::vector<Connection> connections(std::size_t count, std::uint32_t address, DoorState state, bool approved = false,
                                    ClientId firstId = 0)
{
    std::vector<Connection> held;
    for (std::size_t i = 0; i < count; ++i)
        held.push_back({static_cast<ClientId>(firstId + i), address, address == kLoopback, state, approved});
    return held;
}

// `count` connections where `state` says, each from an address of its own, with ids from `firstId`.
std::vector<Connection> spread(std::size_t count, ClientId firstId = 0, DoorState state = kSilent)
{
    std::vector<Connection> held;
    for (std::size_t i = 0; i < count; ++i)
        held.push_back(
            {static_cast<ClientId>(firstId + i), 0x0a010000u + static_cast<std::uint32_t>(i), false, state, false});
    return held;
}

std::vector<Connection> operator+(std::vector<Connection> a, const std::vector<Connection>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(AdmissionPolicy, AtTheDoor)
{
    struct Case
    {
        const char* name;
        std::vector<Connection> held;
        std::uint32_t address;
        unsigned penalty; // of the newcomer's address before it comes
        Verdict verdict;
        std::optional<ClientId> close;
    };
    const auto placedRemote = connections(10, kRemote, kPlaced, false, 100);
    const Case cases[] = {
        {"an empty server", {}, kRemote, 0, Verdict::Admit, std::nullopt},
        {"a local newcomer among as many silent local connections as may wait",
         connections(AdmissionPolicy::kMaxPending, kLoopback, kSilent), kLoopback, 0, Verdict::Admit, ClientId{0}},
        {"a local newcomer among silent remote ones", connections(AdmissionPolicy::kMaxPending, kRemote, kSilent),
         kLoopback, 0, Verdict::Admit, ClientId{0}},
        {"a remote one among silent local ones", connections(AdmissionPolicy::kMaxPending, kLoopback, kSilent), kRemote,
         0, Verdict::Admit, ClientId{0}},
        {"a remote one whose address has struck, among silent local ones",
         connections(AdmissionPolicy::kMaxPending, kLoopback, kSilent), kRemote, 1, Verdict::Admit, ClientId{0}},
        {"local connections that outweigh a remote address's go first (a local flood keeps no remote newcomer out)",
         connections(3, kRemote, kSilent) + connections(13, kLoopback, kSilent, false, 3), kOther, 0, Verdict::Admit,
         ClientId{3}},
        {"a local connection goes last, though it waited longest",
         connections(1, kLoopback, kSilent) + spread(AdmissionPolicy::kMaxPending - 1, 1), kOther, 0, Verdict::Admit,
         ClientId{1}},
        {"a remote address holding most waiting loses one",
         connections(3, kLoopback, kSilent) + connections(13, kRemote, kSilent, false, 3), kOther, 0, Verdict::Admit,
         ClientId{3}},
        {"a newcomer whose address has struck weighs more than clean ones", spread(AdmissionPolicy::kMaxPending),
         kOther, 1, Verdict::NoWaitingPlace, std::nullopt},
        {"a newcomer from a clean address among them", spread(AdmissionPolicy::kMaxPending), kOther, 0, Verdict::Admit,
         ClientId{0}},
        {"an address holding its bound of clients not approved: judged once it says who it is",
         connections(3, kRemote, kPlaced), kRemote, 0, Verdict::Admit, std::nullopt},
        {"connections that have said who they are and wait for their turn are not in the room",
         spread(AdmissionPolicy::kMaxPending, 0, DoorState::WaitsForTurn), kOther, 1, Verdict::Admit, std::nullopt},
        {"one waiting for its turn is never closed for a newcomer, the silent after it are",
         spread(1, 0, DoorState::WaitsForTurn) + spread(AdmissionPolicy::kMaxPending, 1), kOther, 0, Verdict::Admit,
         ClientId{1}},
        {"a crowd that has half said who it is: part-read and kept alive ones are in the room",
         spread(8, 0, DoorState::PartRead) + spread(8, 8, DoorState::KeptAlive), kLoopback, 0, Verdict::Admit,
         ClientId{0}},
        {"every place held by clients that cannot go", connections(10, kLoopback, kPlaced), kRemote, 0,
         Verdict::NoPlace, std::nullopt},
        {"every place held, some of which may go", placedRemote, kThird, 0, Verdict::Admit, std::nullopt},
        {"every place held, one by a local client that has gone and still finishes its last message",
         connections(9, kLoopback, kPlaced) + connections(1, kLoopback, DoorState::Leaving, false, 9), kLoopback, 0,
         Verdict::Admit, std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        AdmissionPolicy policy;
        const auto now = AdmissionPolicy::Clock::now();
        for (unsigned i = 0; i < c.penalty; ++i)
            policy.AddPenalty(c.address, now);
        const AdmissionPolicy::Entry entry = policy.AtTheDoor(c.held, c.address == kLoopback, c.address, now);
        EXPECT_EQ(entry.verdict, c.verdict);
        EXPECT_EQ(entry.close, c.close);
    }
}

// An address whose connections keep being closed goes first from the waiting
// room: its penalty makes it weigh more than a fresh address, whichever
// waited longest.
TEST(AdmissionPolicy, AnAddressWithAPenaltyGoesFirstFromTheRoom)
{
    AdmissionPolicy policy;
    const auto now = AdmissionPolicy::Clock::now();
    const auto room = spread(AdmissionPolicy::kMaxPending);
    EXPECT_EQ(policy.FirstToGo(room, {0, 5, 9}, now), ClientId{0}) << "of clean ones, the longest waiting";
    policy.AddPenalty(room[9].address, now);
    EXPECT_EQ(policy.FirstToGo(room, {0, 5, 9}, now), ClientId{9});
    EXPECT_EQ(policy.AtTheDoor(room, false, kOther, now).close, ClientId{9});
    EXPECT_EQ(policy.FirstToGo(room, {}, now), std::nullopt);
}

// A remote newcomer refused at the door is a penalty for its address; a
// local one never is, and a remote one is refused among silent connections
// only for its address's strikes. Strikes are forgotten after their life.
TEST(AdmissionPolicy, RefusalsStrikeRemoteAddressesForAWhile)
{
    AdmissionPolicy policy;
    const auto now = AdmissionPolicy::Clock::now();
    policy.AddPenalty(kRemote, now); // a connection that went without a word
    EXPECT_EQ(policy.PenaltyOf(kRemote, now), 1u);
    const auto silentSpread = spread(AdmissionPolicy::kMaxPending);
    EXPECT_EQ(policy.AtTheDoor(silentSpread, false, kOther, now).verdict, Verdict::Admit) << "no strikes";
    EXPECT_EQ(policy.AtTheDoor(silentSpread, false, kRemote, now).verdict, Verdict::NoWaitingPlace);
    const auto silentLocal = connections(AdmissionPolicy::kMaxPending, kLoopback, kSilent);
    EXPECT_EQ(policy.AtTheDoor(silentLocal, false, kRemote, now).verdict, Verdict::Admit)
        << "silent local connections never keep it out";
    EXPECT_EQ(policy.PenaltyOf(kRemote, now), 2u);
    EXPECT_EQ(policy.AtTheDoor(connections(10, kLoopback, kPlaced), true, kLoopback, now).verdict, Verdict::NoPlace);
    EXPECT_EQ(policy.PenaltyOf(kLoopback, now), 0u);
    EXPECT_EQ(policy.PenaltyOf(kOther, now), 0u);
    EXPECT_EQ(policy.PenaltyOf(kRemote, now + AdmissionPolicy::kPenaltyLife), 0u);
    policy.AddPenalty(kRemote, now + AdmissionPolicy::kPenaltyLife);
    EXPECT_EQ(policy.PenaltyOf(kRemote, now + AdmissionPolicy::kPenaltyLife), 1u) << "counted anew";
}

TEST(AdmissionPolicy, APlaceForAClientThatSaidWhoItIs)
{
    const AdmissionPolicy policy;
    const auto now = AdmissionPolicy::Clock::now();
    const Connection stranger{50, kThird, false, kSilent, false};
    const Connection trusted{51, kThird, false, kSilent, true};
    const Connection local{52, kLoopback, true, kSilent, false};
    // A free place for anyone.
    const auto somePlaced = connections(9, kRemote, kPlaced) + std::vector<Connection>{stranger};
    EXPECT_TRUE(policy.PlaceFor(somePlaced, stranger, now).free);

    // Full: a local or approved client may have the place of the
    // longest-connected remote client that is not approved; nobody else.
    const auto full = connections(2, kLoopback, kPlaced) + connections(2, kOther, kPlaced, true, 2) +
                      connections(6, kRemote, kPlaced, false, 4) + connections(3, kRemote, kSilent, false, 10);
    for (const Connection& newcomer : {trusted, local})
    {
        const AdmissionPolicy::Placement placement = policy.PlaceFor(full, newcomer, now);
        EXPECT_FALSE(placement.free);
        EXPECT_EQ(placement.mayGo, (std::vector<ClientId>{4, 5, 6, 7, 8, 9})) << newcomer.id;
    }
    const AdmissionPolicy::Placement refused = policy.PlaceFor(full, stranger, now);
    EXPECT_FALSE(refused.free);
    EXPECT_TRUE(refused.mayGo.empty());
    EXPECT_FALSE(refused.freeing);

    // Full, one place held by a client that is leaving: every newcomer may
    // wait for it; the others that may go still may.
    auto leaving = full;
    leaving[4].state = DoorState::Leaving;
    for (const Connection& newcomer : {trusted, local, stranger})
    {
        const AdmissionPolicy::Placement placement = policy.PlaceFor(leaving, newcomer, now);
        EXPECT_FALSE(placement.free) << newcomer.id;
        EXPECT_TRUE(placement.freeing) << newcomer.id;
        EXPECT_EQ(placement.mayGo.size(), newcomer.id == stranger.id ? 0u : 6u) << newcomer.id;
    }
    // A local or approved newcomer: the clients of an address with a
    // penalty go first.
    AdmissionPolicy penalised;
    penalised.AddPenalty(kRemote, now);
    const auto mixed = connections(5, kOther, kPlaced) + connections(5, kRemote, kPlaced, false, 5);
    EXPECT_EQ(penalised.PlaceFor(mixed, local, now).mayGo, (std::vector<ClientId>{5, 6, 7, 8, 9, 0, 1, 2, 3, 4}));

    // Full of local clients, one of them leaving: not full at the door.
    auto localLeaving = connections(10, kLoopback, kPlaced);
    EXPECT_TRUE(AdmissionPolicy::PlacesFull(localLeaving));
    localLeaving[3].state = DoorState::Leaving;
    EXPECT_FALSE(AdmissionPolicy::PlacesFull(localLeaving));
}

// A client whose stream ended before its place (a one-shot query, or a peer
// that closed): served while its address has cost the door nothing lately;
// from an address with a penalty, closed unless it is local or approved;
// never waiting for a leaving client's place unless it is.
TEST(AdmissionPolicy, AClientWhoseStreamEndedIsServedUnlessItsAddressHasCostTheDoor)
{
    AdmissionPolicy policy;
    const auto now = AdmissionPolicy::Clock::now();
    const Connection ended{50, kThird, false, DoorState::Ended, false};
    const Connection endedTrusted{51, kThird, false, DoorState::Ended, true};
    const Connection endedLocal{52, kLoopback, true, DoorState::Ended, false};
    const auto some = connections(3, kRemote, kPlaced);
    EXPECT_TRUE(policy.PlaceFor(some, ended, now).free);
    EXPECT_FALSE(policy.PlaceFor(some, ended, now).costly);

    auto leaving = connections(10, kRemote, kPlaced, true);
    leaving[2].state = DoorState::Leaving;
    EXPECT_FALSE(policy.PlaceFor(leaving, ended, now).freeing) << "it does not wait for a place";
    EXPECT_TRUE(policy.PlaceFor(leaving, endedTrusted, now).freeing);
    EXPECT_TRUE(policy.PlaceFor(leaving, endedLocal, now).freeing);

    policy.AddPenalty(kThird, now);
    policy.AddPenalty(kLoopback, now);
    EXPECT_TRUE(policy.PlaceFor(some, ended, now).costly);
    EXPECT_FALSE(policy.PlaceFor(some, endedTrusted, now).costly);
    EXPECT_FALSE(policy.PlaceFor(some, endedLocal, now).costly);
    EXPECT_FALSE(policy.PlaceFor(some, {53, kThird, false, DoorState::WaitsForTurn, false}, now).costly)
        << "one that still sends is served in its turn";
}

// An address's bound of clients that are not approved judges a connection
// by who it says it is: its others that have not said who they are never
// count, those waiting for their turn do; an approved client or one from
// this machine is never held by it.
TEST(AdmissionPolicy, AnAddressesBoundJudgesAConnectionByWhoItSaysItIs)
{
    const AdmissionPolicy policy;
    const auto now = AdmissionPolicy::Clock::now();
    struct Case
    {
        const char* name;
        std::vector<Connection> held;
        Connection newcomer;
        bool addressFull;
    };
    const Connection stranger{50, kRemote, false, kSilent, false};
    const Connection colleague{50, kRemote, false, kSilent, true};
    const Case cases[] = {
        {"three silent connections from its address", connections(3, kRemote, kSilent), stranger, false},
        {"three silent connections from an approved colleague's address", connections(3, kRemote, kSilent), colleague,
         false},
        {"three placed clients that are not approved", connections(3, kRemote, kPlaced), stranger, true},
        {"an approved colleague behind them", connections(3, kRemote, kPlaced), colleague, false},
        {"placed and waiting for their turn",
         connections(2, kRemote, kPlaced) + connections(1, kRemote, DoorState::WaitsForTurn, false, 2), stranger, true},
        {"approved clients of its address do not count", connections(3, kRemote, kPlaced, true), stranger, false},
        {"another address's do not", connections(3, kOther, kPlaced), stranger, false},
        {"itself, waiting for its turn, does not",
         connections(2, kRemote, kPlaced) +
             std::vector<Connection>{{50, kRemote, false, DoorState::WaitsForTurn, false}},
         {50, kRemote, false, DoorState::WaitsForTurn, false},
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const AdmissionPolicy::Placement placement = policy.PlaceFor(c.held, c.newcomer, now);
        EXPECT_EQ(placement.addressFull, c.addressFull);
        EXPECT_EQ(placement.free, !c.addressFull);
    }
}

// Every place held by clients that are not approved, from addresses that
// reconnect and are given handshakes over and over: a machine that asks
// once takes the place of one of the most churning address, and one that
// churns about as much as they do takes none; nor does one take the place of
// clients whose machines asked once each, however many one address holds.
TEST(AdmissionPolicy, AMachineThatAsksOnceGoesBeforeAddressesThatChurn)
{
    AdmissionPolicy policy;
    auto now = AdmissionPolicy::Clock::now();
    const Connection once{50, kThird, false, kSilent, false};
    const auto full = connections(3, kRemote, kPlaced) + connections(3, kOther, kPlaced, false, 3) +
                      connections(4, kLoopback, kPlaced, false, 6) + std::vector<Connection>{once};
    // Handshakes given to an address, a second apart (one an interval after its first few).
    const auto handshakes = [&](std::uint32_t address, int times) {
        for (int i = 0; i < times; ++i)
        {
            now += AdmissionPolicy::kHandshakeInterval;
            ASSERT_TRUE(policy.TakeHandshake(address, now).now);
        }
    };
    handshakes(kRemote, 3);
    handshakes(kOther, 3);
    handshakes(kThird, 1);
    EXPECT_TRUE(policy.PlaceFor(full, once, now).mayGo.empty()) << "three machines behind each address, asking once";
    for (int i = 0; i < 3; ++i)
        policy.AtTheDoor({}, false, kThird, now); // refused tries cost nothing
    handshakes(kRemote, 3);
    handshakes(kOther, 9);
    EXPECT_EQ(policy.PlaceFor(full, once, now).mayGo, (std::vector<ClientId>{3, 4, 5, 0, 1, 2}));
    handshakes(kThird, 3);
    EXPECT_EQ(policy.PlaceFor(full, once, now).mayGo, (std::vector<ClientId>{3, 4, 5}))
        << "only for an address churning more than twice as much";
    const Connection churner{51, kOther, false, kSilent, false};
    EXPECT_TRUE(policy.PlaceFor(full + std::vector<Connection>{churner}, churner, now).mayGo.empty());
}

// A machine that is not approved and comes back every 50 s, as a lab
// machine whose network drops now and then, counts as having been given a
// handshake or two lately, however long it goes on: with every place taken,
// a newcomer that asks once never takes its place, nor does it lose its own
// chance of a place to an address that churns.
TEST(AdmissionPolicy, AMachineBackEveryFiftySecondsNeverCountsAsChurning)
{
    AdmissionPolicy policy;
    auto now = AdmissionPolicy::Clock::now();
    for (int visit = 0; visit <= 72; ++visit, now += 50s)
        ASSERT_TRUE(policy.TakeHandshake(kThird, now).now) << visit;
    now -= 50s;
    EXPECT_EQ(policy.AsksOf(kThird, now), 2u);

    const Connection lab{9, kThird, false, kPlaced, false};
    const Connection newcomer{50, kOther, false, kSilent, false};
    ASSERT_TRUE(policy.TakeHandshake(kOther, now).now);
    const auto full = connections(9, kRemote, kPlaced) + std::vector<Connection>{lab};
    EXPECT_TRUE(policy.PlaceFor(full + std::vector<Connection>{newcomer}, newcomer, now).mayGo.empty());

    // Another address churns: nine more handshakes, a second apart.
    for (int i = 0; i < 9; ++i)
    {
        now += AdmissionPolicy::kHandshakeInterval;
        ASSERT_TRUE(policy.TakeHandshake(kOther, now).now) << i;
    }
    const Connection labAgain{51, kThird, false, kSilent, false};
    const auto churnerHeld =
        connections(9, kRemote, kPlaced) + std::vector<Connection>{{10, kOther, false, kPlaced, false}};
    EXPECT_EQ(policy.PlaceFor(churnerHeld + std::vector<Connection>{labAgain}, labAgain, now).mayGo,
              (std::vector<ClientId>{10}));
}

// A remote address of clients that are not approved is given a few
// handshakes at once, then one an interval; asking early says when to ask
// again, and the first wait of an episode says so once. Once the address has
// been quiet long enough for its whole burst, a new episode begins.
TEST(AdmissionPolicy, HandshakesOfAnAddressComeAFewAtOnceThenOneAnInterval)
{
    AdmissionPolicy policy;
    const auto start = AdmissionPolicy::Clock::now();
    for (unsigned i = 0; i < AdmissionPolicy::kHandshakeBurst; ++i)
        EXPECT_TRUE(policy.TakeHandshake(kRemote, start).now) << i;
    const AdmissionPolicy::Handshake early = policy.TakeHandshake(kRemote, start);
    EXPECT_FALSE(early.now);
    EXPECT_TRUE(early.episodeBegins);
    EXPECT_EQ(early.retryAt, start + AdmissionPolicy::kHandshakeInterval);
    const AdmissionPolicy::Handshake again = policy.TakeHandshake(kRemote, start + 500ms);
    EXPECT_FALSE(again.now);
    EXPECT_FALSE(again.episodeBegins);
    EXPECT_TRUE(policy.TakeHandshake(kOther, start).now) << "another address has a budget of its own";

    // One an interval while it keeps asking.
    auto now = start;
    for (int second = 1; second <= 5; ++second)
    {
        now = start + AdmissionPolicy::kHandshakeInterval * second;
        EXPECT_TRUE(policy.TakeHandshake(kRemote, now).now) << second;
        const AdmissionPolicy::Handshake next = policy.TakeHandshake(kRemote, now);
        EXPECT_FALSE(next.now) << second;
        EXPECT_FALSE(next.episodeBegins) << second;
    }

    // Quiet for its burst's time: a burst again, then a new episode.
    now += AdmissionPolicy::kHandshakeInterval * (AdmissionPolicy::kHandshakeBurst + 1);
    for (unsigned i = 0; i < AdmissionPolicy::kHandshakeBurst; ++i)
        EXPECT_TRUE(policy.TakeHandshake(kRemote, now).now) << i;
    EXPECT_TRUE(policy.TakeHandshake(kRemote, now).episodeBegins);
}

} // namespace
