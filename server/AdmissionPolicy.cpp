#include "server/AdmissionPolicy.h"

#include <algorithm>
#include <tuple>

namespace {

using Connection = AdmissionPolicy::Connection;

std::size_t CountPlaced(const std::vector<Connection>& held)
{
    return static_cast<std::size_t>(
        std::count_if(held.begin(), held.end(), [](const Connection& c) { return !c.waiting; }));
}

// A placed client that may be closed for a local or approved one.
bool MayGo(const Connection& c)
{
    return !c.waiting && !c.local && !c.approved;
}

} // namespace

bool AdmissionPolicy::PlacesFull(const std::vector<Connection>& held)
{
    return CountPlaced(held) >= kMaxClients && std::none_of(held.begin(), held.end(), MayGo);
}

AdmissionPolicy::Entry AdmissionPolicy::AtTheDoor(const std::vector<Connection>& held, bool local,
                                                  std::uint32_t address, Clock::time_point now)
{
    Entry entry;
    if (!local)
    {
        entry.unapprovedOfAddress =
            static_cast<std::size_t>(std::count_if(held.begin(), held.end(), [&](const Connection& c) {
                return c.address == address && !c.local && (c.waiting || !c.approved);
            }));
        if (entry.unapprovedOfAddress >= kMaxUnapprovedPerAddress)
        {
            AddStrike(address, now);
            entry.verdict = Entry::Verdict::AddressFull;
            return entry;
        }
    }
    if (PlacesFull(held))
    {
        entry.verdict = Entry::Verdict::NoPlace;
        return entry;
    }
    const auto waiting = static_cast<std::size_t>(
        std::count_if(held.begin(), held.end(), [](const Connection& c) { return c.waiting; }));
    if (waiting < kMaxPending)
        return entry;

    // Remote before local, then strikes, then the address's waiting
    // connections. The newcomer has sent nothing either: it is refused only
    // for its address's strikes, when they rank it above every one of them
    // (counted without itself, so never above connections like it).
    using Rank = std::tuple<bool, unsigned, std::size_t>;
    const auto rankOf = [&](bool isLocal, std::uint32_t from) {
        const auto ofAddress = std::count_if(held.begin(), held.end(),
                                             [from](const Connection& c) { return c.waiting && c.address == from; });
        return Rank{!isLocal, isLocal ? 0u : StrikesOf(from, now), static_cast<std::size_t>(ofAddress)};
    };
    const Connection* victim = nullptr;
    Rank victimRank;
    for (const Connection& c : held)
    {
        if (!c.waiting)
            continue;
        const Rank rank = rankOf(c.local, c.address);
        if (victim == nullptr || rank > victimRank) // on a tie the longest waiting stays the choice
        {
            victim = &c;
            victimRank = rank;
        }
    }
    if (!local && StrikesOf(address, now) != 0 && rankOf(local, address) > victimRank)
    {
        AddStrike(address, now);
        entry.verdict = Entry::Verdict::NoWaitingPlace;
        return entry;
    }
    entry.close = victim->id;
    return entry;
}

AdmissionPolicy::Placement AdmissionPolicy::PlaceFor(const std::vector<Connection>& held, const Connection& newcomer)
{
    Placement placement;
    const auto placed = static_cast<std::size_t>(std::count_if(
        held.begin(), held.end(), [&newcomer](const Connection& c) { return !c.waiting && c.id != newcomer.id; }));
    placement.free = placed < kMaxClients;
    if (placement.free || !(newcomer.local || newcomer.approved))
        return placement;
    // The longest-connected first: `held` is in accept order.
    for (const Connection& c : held)
        if (c.id != newcomer.id && MayGo(c))
            placement.mayGo.push_back(c.id);
    return placement;
}

unsigned AdmissionPolicy::StrikesOf(std::uint32_t address, Clock::time_point now) const
{
    for (const Strike& strike : m_strikes)
        if (strike.address == address)
            return now - strike.last < kStrikeLife ? strike.count : 0;
    return 0;
}

void AdmissionPolicy::AddStrike(std::uint32_t address, Clock::time_point now)
{
    auto found = std::find_if(m_strikes.begin(), m_strikes.end(),
                              [address](const Strike& strike) { return strike.address == address; });
    if (found == m_strikes.end())
    {
        if (m_strikes.size() < kAddressMemory)
        {
            m_strikes.push_back({address, 0, now});
            found = std::prev(m_strikes.end());
        }
        else
        {
            // The address struck least lately is forgotten.
            found = std::min_element(m_strikes.begin(), m_strikes.end(),
                                     [](const Strike& a, const Strike& b) { return a.last < b.last; });
            *found = {address, 0, now};
        }
    }
    if (now - found->last >= kStrikeLife)
        found->count = 0;
    ++found->count;
    found->last = now;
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
    return handshake;
}
