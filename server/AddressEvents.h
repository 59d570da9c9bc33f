#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// What is remembered of the recent events of each IPv4 address (its
// listings, strikes, handshakes, when it was last told of), for at most a
// fixed number of addresses, so that whoever connects costs a bounded memory.
// An address's count is of its events in the last `life`: each event is
// counted in one of kSlots slots of a twelfth of `life` each, and a slot is
// dropped once `life` has passed since it began, so an event counts for at
// least eleven twelfths of `life` and never longer than `life`, however
// often the address comes back. With every place taken, a new address takes
// the place of the one whose last event is the oldest.
//
// `Time` is a point in time (a clock's time point) or a running count of
// events (an integer, with a `life` that never passes). Not thread-safe: its
// owner guards it.
template <typename Time>
class AddressEvents
{
public:
    using Span = decltype(Time{} - Time{});
    static constexpr std::size_t kSlots = 12;

    AddressEvents(std::size_t capacity, Span life)
        : m_capacity(capacity)
        , m_slotSpan(std::max(life / static_cast<int>(kSlots), Span{1}))
    {
    }

    // One more event of the address, at `now`.
    void Count(std::uint32_t address, Time now)
    {
        auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                  [address](const Entry& entry) { return entry.address == address; });
        if (found == m_entries.end())
        {
            if (m_entries.size() < m_capacity)
            {
                found = m_entries.insert(m_entries.end(), Entry{address});
            }
            else
            {
                found = std::min_element(m_entries.begin(), m_entries.end(),
                                         [](const Entry& a, const Entry& b) { return a.last < b.last; });
                *found = Entry{address};
            }
            found->newestSlot = SlotOf(now);
        }
        // A time before the newest slot (a caller's clock read before
        // another's) counts in that slot.
        const long long slot = std::max(SlotOf(now), found->newestSlot);
        for (long long dropped = found->newestSlot + 1; dropped <= slot && dropped <= found->newestSlot + kRing;
             ++dropped)
            found->counts[Ring(dropped)] = 0;
        found->newestSlot = slot;
        ++found->counts[Ring(slot)];
        found->last = std::max(found->last, now);
    }

    // The address's events in the last `life` (as above); 0 when it is not
    // remembered.
    unsigned CountOf(std::uint32_t address, Time now) const
    {
        const Entry* entry = Find(address);
        if (entry == nullptr)
            return 0;
        const long long slot = SlotOf(now);
        unsigned count = 0;
        for (long long counted = std::max(slot, entry->newestSlot) - kRing + 1;
             counted <= std::min(slot, entry->newestSlot); ++counted)
            count += entry->counts[Ring(counted)];
        return count;
    }

    // When the address's last event was; nothing when it is not remembered.
    std::optional<Time> LastOf(std::uint32_t address) const
    {
        const Entry* entry = Find(address);
        return entry != nullptr ? std::optional<Time>(entry->last) : std::nullopt;
    }

    std::size_t Size() const { return m_entries.size(); }

private:
    static constexpr long long kRing = static_cast<long long>(kSlots);

    struct Entry
    {
        std::uint32_t address = 0;
        Time last{};
        long long newestSlot = 0;              // the slot of the latest event
        std::array<unsigned, kSlots> counts{}; // by slot, modulo kSlots
    };

    long long SlotOf(Time now) const { return static_cast<long long>((now - Time{}) / m_slotSpan); }
    static std::size_t Ring(long long slot) { return static_cast<std::size_t>(((slot % kRing) + kRing) % kRing); }

    const Entry* Find(std::uint32_t address) const
    {
        const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                        [address](const Entry& entry) { return entry.address == address; });
        return found == m_entries.end() ? nullptr : &*found;
    }

    std::size_t m_capacity;
    Span m_slotSpan;
    std::vector<Entry> m_entries;
};
