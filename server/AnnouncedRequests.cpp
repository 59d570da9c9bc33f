/*
 * Decides which approval messages the local clients still need, and when each may go. Requested
 * and Dropped append to one queue, where an identity (host name and id) has at most one message;
 * Decided cancels what waits. TakeDue spends a budget refilled by elapsed time and moves messages
 * out. A second list remembers, per identity, whether its request was told and which clients may
 * hold its record; Shown and Gone keep those clients current, and TakeDue weighs them when
 * choosing between a removal and a request.
 */
#include "server/AnnouncedRequests.h"

#include <algorithm>

AnnouncedRequests::Identity* AnnouncedRequests::Find(const std::string& hostname, PairId id)
{
    const auto found = std::find_if(m_identities.begin(), m_identities.end(), [&](const Identity& entry) {
        return entry.id == id && entry.hostname == hostname;
    });
    return found == m_identities.end() ? nullptr : &*found;
}

// A found entry keeps its place, so the one evicted at 128 is the one remembered longest, not the
// one least lately used. Its heard flag and holders go with it.
AnnouncedRequests::Identity& AnnouncedRequests::Remember(const std::string& hostname, PairId id)
{
    if (Identity* found = Find(hostname, id))
        return *found;
    if (m_identities.size() >= kCapacity)
        m_identities.pop_front();
    return m_identities.emplace_back(Identity{hostname, id, false, {}});
}

void AnnouncedRequests::Forget(const std::string& hostname, PairId id)
{
    std::erase_if(m_identities, [&](const Identity& entry) { return entry.id == id && entry.hostname == hostname; });
}

bool AnnouncedRequests::Unqueue(const std::string& hostname, PairId id)
{
    return std::erase_if(m_waiting, [&](const Announcement& waiting) {
               return waiting.id == id && waiting.hostname == hostname;
           }) != 0;
}

void AnnouncedRequests::Requested(const std::string& hostname, PairId id, std::uint32_t address)
{
    // An identity known only from a handshake list or a decision has heard unset, so its request
    // still queues.
    if (const Identity* identity = Find(hostname, id); identity != nullptr && identity->heard)
        return;
    const auto queued = std::find_if(m_waiting.begin(), m_waiting.end(), [&](const Announcement& waiting) {
        return waiting.id == id && waiting.hostname == hostname;
    });
    if (queued != m_waiting.end())
    {
        if (!queued->removal)
            return;              // waits already
        m_waiting.erase(queued); // listed again before its removal was told: the request tells it all
    }
    // Entries are only appended, with a rising number, so the queue stays sorted by `queued`.
    m_waiting.push_back({hostname, id, false, address, ++m_queued, {}});
}

void AnnouncedRequests::Dropped(const std::string& hostname, PairId id, std::uint32_t address)
{
    Unqueue(hostname, id);
    Identity* identity = Find(hostname, id);
    // The holders must be moved out before Forget destroys the entry; they decide whether a
    // removal is queued at all.
    std::vector<Holder> holders = identity != nullptr ? std::move(identity->holders) : std::vector<Holder>{};
    Forget(hostname, id);
    if (!holders.empty())
        m_waiting.push_back({hostname, id, true, address, ++m_queued, std::move(holders)});
}

void AnnouncedRequests::Decided(const std::string& hostname, PairId id, bool removed)
{
    Unqueue(hostname, id);
    if (removed)
    {
        Forget(hostname, id);
        return;
    }
    Identity& identity = Remember(hostname, id);
    identity.heard = false;
    HeldByAll(identity);
}

std::uint64_t AnnouncedRequests::Shown(const std::vector<Holder>& to,
                                       const std::vector<std::pair<std::string, PairId>>& records)
{
    // Keeps each holder once, so a repeated handshake does not grow the lists.
    const auto add = [](std::vector<Holder>& holders, Holder holder) {
        if (std::find(holders.begin(), holders.end(), holder) == holders.end())
            holders.push_back(holder);
    };
    for (const Holder holder : to)
        add(m_holders, holder);
    for (const auto& [hostname, id] : records)
    {
        Identity& identity = Remember(hostname, id);
        for (const Holder holder : to)
            add(identity.holders, holder);
    }
    // The next message gets a higher number: if 7 is returned, it gets 8, and a client whose
    // cursor is 7 hears it.
    return m_queued;
}

void AnnouncedRequests::Gone(Holder holder)
{
    // A holder enters m_holders before any record's list, so one missing here is in none of them.
    if (std::erase(m_holders, holder) == 0)
        return;
    for (Identity& identity : m_identities)
        std::erase(identity.holders, holder);
    // A removal that no connected local client needs is not told.
    std::erase_if(m_waiting, [holder](Announcement& waiting) {
        return waiting.removal && std::erase(waiting.holders, holder) != 0 && waiting.holders.empty();
    });
}

// Waiting removals count too: Dropped moved their holders out of the identity, but those clients
// keep the record until told.
std::size_t AnnouncedRequests::MostHeld() const
{
    std::size_t most = 0;
    for (const Holder holder : m_holders)
    {
        const auto holds = [holder](const std::vector<Holder>& holders) {
            return std::find(holders.begin(), holders.end(), holder) != holders.end();
        };
        const auto held = static_cast<std::size_t>(
            std::count_if(m_identities.begin(), m_identities.end(),
                          [&holds](const Identity& entry) { return holds(entry.holders); }) +
            std::count_if(m_waiting.begin(), m_waiting.end(),
                          [&holds](const Announcement& entry) { return entry.removal && holds(entry.holders); }));
        most = std::max(most, held);
    }
    return most;
}

std::vector<AnnouncedRequests::Announcement> AnnouncedRequests::TakeDue(Clock::time_point now,
                                                                        Clock::time_point& nextDue)
{
    const std::chrono::duration<double> since = now - m_budgetAt;
    // A first call, counted from the clock's epoch, is capped at kBurst. With 0.5 left, half a
    // second adds 3: three messages go and 0.5 remains.
    m_budget = std::min(kBurst, m_budget + std::max(0.0, since.count()) * kMessagesPerSecond);
    m_budgetAt = now;
    std::vector<Announcement> due;
    while (!m_waiting.empty() && m_budget >= 1)
    {
        m_budget -= 1;
        // The first request of the address told of least lately; but a
        // removal first (the local clients drop a record before they hear of
        // another, so they never hold more records than the list keeps)
        // unless that request is of an address never told of and they hold
        // fewer than kMaxHeld: a machine that asks once goes before the
        // churn's removals.
        auto chosen = m_waiting.end();
        std::uint64_t chosenAt = 0;
        for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it)
        {
            if (it->removal)
                continue;
            const std::uint64_t at = ToldAt(it->address);
            // Strictly less, so the earlier queued request wins among those of one address.
            if (chosen == m_waiting.end() || at < chosenAt)
            {
                chosen = it;
                chosenAt = at;
            }
            if (at == 0)
                break;
        }
        const auto removal = std::find_if(m_waiting.begin(), m_waiting.end(),
                                          [](const Announcement& waiting) { return waiting.removal; });
        // For a never-told address, 63 records held lets the request go first, 64 the removal.
        // Asked anew for each message, as the one before changes what is held.
        if (removal != m_waiting.end() && (chosen == m_waiting.end() || chosenAt != 0 || MostHeld() >= kMaxHeld))
            chosen = removal;
        Announcement& next = *chosen;
        // Counted from 1, so a recorded turn is never mistaken for the 0 of an address never told
        // of.
        m_toldAt.Count(next.address, ++m_told);
        if (next.removal)
        {
            Forget(next.hostname, next.id);
        }
        else
        {
            Identity& identity = Remember(next.hostname, next.id);
            identity.heard = true;
            HeldByAll(identity);
        }
        due.push_back(std::move(next));
        // Last, because `next` refers to this element.
        m_waiting.erase(chosen);
    }
    // Rounded up: at that point the budget holds a whole message.
    nextDue = m_waiting.empty() ? Clock::time_point::max()
                                : now +
                                      std::chrono::ceil<Clock::duration>(
                                          std::chrono::duration<double>((1 - m_budget) / kMessagesPerSecond)) +
                                      std::chrono::microseconds(1);
    return due;
}

std::uint64_t AnnouncedRequests::ToldAt(std::uint32_t address) const
{
    return m_toldAt.LastOf(address).value_or(0);
}

bool AnnouncedRequests::Waiting() const
{
    // True also while the budget cannot yet pay for what waits.
    return !m_waiting.empty();
}
