#include "server/AdmissionPolicy.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace {

using Connection = AdmissionPolicy::Connection;

std::size_t CountPlaced(const std::vector<Connection>& held)
{
    return static_cast<std::size_t>(
        std::count_if(held.begin(), held.end(), [](const Connection& c) { return HoldsAPlace(c.state); }));
}

// A placed client that may be closed for a local or approved one (a
// leaving one too: one whose peer has only ended its stream is closed as
// before, one already closed is passed over when room is made).
bool MayGo(const Connection& c)
{
    return HoldsAPlace(c.state) && !c.local && !c.approved;
}

bool AnyFreesItsPlace(const std::vector<Connection>& held)
{
    return std::any_of(held.begin(), held.end(), [](const Connection& c) { return FreesItsPlace(c.state); });
}

} // namespace

bool AdmissionPolicy::PlacesFull(const std::vector<Connection>& held)
{
    return CountPlaced(held) >= kMaxClients && std::none_of(held.begin(), held.end(), MayGo) && !AnyFreesItsPlace(held);
}

AdmissionPolicy::Entry AdmissionPolicy::AtTheDoor(const std::vector<Connection>& held, bool local,
                                                  std::uint32_t address, Clock::time_point now)
{
    Entry entry;
    if (PlacesFull(held))
    {
        entry.verdict = Entry::Verdict::NoPlace;
        return entry;
    }
    const auto inTheRoom = static_cast<std::size_t>(
        std::count_if(held.begin(), held.end(), [](const Connection& c) { return WaitsInTheRoom(c.state); }));
    if (inTheRoom < kMaxPending)
        return entry;

    // The connection in the room that goes first loses its place (what
    // has come on each was read before this was asked). The newcomer has
    // sent nothing either: it is refused only for its address's penalty,
    // when that makes it weigh more than the one that would go.
    std::vector<ClientId> room;
    for (const Connection& c : held)
        if (WaitsInTheRoom(c.state))
            room.push_back(c.id);
    const std::optional<ClientId> victim = FirstToGo(held, room, now);
    const auto found =
        std::find_if(held.begin(), held.end(), [&victim](const Connection& c) { return c.id == *victim; });
    if (!local && PenaltyOf(address, now) != 0 &&
        WeightOf(held, address, now) + 1 > WeightOf(held, AddressOf(found->local, found->address), now))
    {
        AddPenalty(address, now);
        entry.verdict = Entry::Verdict::NoWaitingPlace;
        return entry;
    }
    entry.close = *victim;
    return entry;
}

std::size_t AdmissionPolicy::WeightOf(const std::vector<Connection>& held, std::uint32_t key,
                                      Clock::time_point now) const
{
    const auto inTheRoom = std::count_if(held.begin(), held.end(), [key](const Connection& c) {
        return WaitsInTheRoom(c.state) && AddressOf(c.local, c.address) == key;
    });
    return PenaltyOf(key, now) + static_cast<std::size_t>(inTheRoom);
}

std::optional<ClientId> AdmissionPolicy::FirstToGo(const std::vector<Connection>& held,
                                                   const std::vector<ClientId>& candidates, Clock::time_point now) const
{
    // The address that weighs most (so one whose connections keep being
    // closed goes before a fresh one, this machine's included); of equal
    // weight, remote before local; of several, the longest waiting (`held`
    // is in accept order).
    const Connection* first = nullptr;
    std::size_t firstWeight = 0;
    for (const Connection& c : held)
    {
        if (std::find(candidates.begin(), candidates.end(), c.id) == candidates.end())
            continue;
        const std::size_t weight = WeightOf(held, AddressOf(c.local, c.address), now);
        if (first == nullptr || weight > firstWeight || (weight == firstWeight && first->local && !c.local))
        {
            first = &c;
            firstWeight = weight;
        }
    }
    if (first == nullptr)
        return std::nullopt;
    return first->id;
}

AdmissionPolicy::Placement AdmissionPolicy::PlaceFor(const std::vector<Connection>& held, const Connection& newcomer,
                                                     Clock::time_point now) const
{
    Placement placement;
    if (!newcomer.local && !newcomer.approved)
    {
        placement.unapprovedOfAddress =
            static_cast<std::size_t>(std::count_if(held.begin(), held.end(), [&newcomer](const Connection& c) {
                return c.id != newcomer.id && !c.local && c.address == newcomer.address &&
                       CountsTowardItsAddress(c.state, c.approved);
            }));
        if (placement.unapprovedOfAddress >= kMaxUnapprovedPerAddress)
        {
            placement.addressFull = true;
            return placement;
        }
    }
    // Its stream has ended before its place, and its address has cost the
    // door lately: most likely a peer that closed and never reads what it
    // is sent, so it goes as one that reset does.
    if (newcomer.state == DoorState::Ended && !newcomer.local && !newcomer.approved &&
        PenaltyOf(newcomer.address, now) != 0)
    {
        placement.costly = true;
        return placement;
    }
    const auto placed =
        static_cast<std::size_t>(std::count_if(held.begin(), held.end(), [&newcomer](const Connection& c) {
            return HoldsAPlace(c.state) && c.id != newcomer.id;
        }));
    placement.free = placed < kMaxClients;
    if (placement.free)
        return placement;
    // One that is not approved and has ended its stream never waits at
    // the door for a place: it would hold a descriptor and a look every
    // few milliseconds for a peer that may never read.
    placement.freeing =
        AnyFreesItsPlace(held) && (newcomer.state != DoorState::Ended || newcomer.local || newcomer.approved);
    if (newcomer.local || newcomer.approved)
    {
        // Those of addresses with the highest penalty first; of several,
        // the longest connected (`held` is in accept order).
        std::vector<std::pair<unsigned, ClientId>> mayGo;
        for (const Connection& c : held)
            if (c.id != newcomer.id && MayGo(c))
                mayGo.emplace_back(PenaltyOf(c.address, now), c.id);
        std::stable_sort(mayGo.begin(), mayGo.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [penalty, id] : mayGo)
            placement.mayGo.push_back(id);
        return placement;
    }
    // A client that is not approved goes only for one whose address churns
    // far more than its own: the most churning first.
    const unsigned churn = ChurnOf(held, newcomer.address, now);
    std::vector<std::pair<unsigned, ClientId>> churning;
    for (const Connection& c : held)
    {
        if (c.id == newcomer.id || !MayGo(c))
            continue;
        const unsigned theirs = ChurnOf(held, c.address, now);
        if (theirs > 2 * churn + kHandshakeBurst - 1)
            churning.emplace_back(theirs, c.id);
    }
    std::stable_sort(churning.begin(), churning.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [theirs, id] : churning)
        placement.mayGo.push_back(id);
    return placement;
}

unsigned AdmissionPolicy::ChurnOf(const std::vector<Connection>& held, std::uint32_t address,
                                  Clock::time_point now) const
{
    // Each connection it holds accounts for one handshake.
    const auto connections = static_cast<unsigned>(std::count_if(
        held.begin(), held.end(), [address](const Connection& c) { return !c.local && c.address == address; }));
    const unsigned asks = AsksOf(address, now);
    return asks > connections ? asks - connections : 0;
}

unsigned AdmissionPolicy::PenaltyOf(std::uint32_t address, Clock::time_point now) const
{
    return m_penalties.CountOf(address, now);
}

void AdmissionPolicy::AddPenalty(std::uint32_t address, Clock::time_point now)
{
    m_penalties.Count(address, now);
}

unsigned AdmissionPolicy::AsksOf(std::uint32_t address, Clock::time_point now) const
{
    return m_asks.CountOf(address, now);
}

AdmissionPolicy::Handshake AdmissionPolicy::TakeHandshake(std::uint32_t address, Clock::time_point now)
{
    auto found = std::find_if(m_handshakes.begin(), m_handshakes.end(),
                              [address](const Handshakes& entry) { return entry.address == address; });
    if (found == m_handshakes.end())
    {
        // An address whose burst has come back whole is as good as unknown:
        // it is the one forgotten first.
        if (m_handshakes.size() >= kAddressMemory)
            m_handshakes.erase(
                std::min_element(m_handshakes.begin(), m_handshakes.end(),
                                 [](const Handshakes& a, const Handshakes& b) { return a.due < b.due; }));
        m_handshakes.push_back({address, now, false});
        found = std::prev(m_handshakes.end());
    }
    if (found->due <= now)
    {
        found->due = now; // its burst is whole again: an episode of waiting is over
        found->limited = false;
    }
    const auto allowance = kHandshakeInterval * (kHandshakeBurst - 1);
    Handshake handshake;
    if (found->due - allowance > now)
    {
        handshake.now = false;
        handshake.retryAt = found->due - allowance;
        handshake.episodeBegins = !found->limited;
        found->limited = true;
        return handshake;
    }
    found->due += kHandshakeInterval;
    m_asks.Count(address, now);
    return handshake;
}
