#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// What is remembered of the recent events of each IPv4 address (its
// listings, strikes, handshakes, when it was last told of), for at most a
// fixed number of addresses, so that whoever connects costs a bounded memory.
// An address's count is forgotten once `life` has passed since its last
// event; with every place taken, a new address takes the place of the one
// whose last event is the oldest.
//
// `Time` is a point in time (a clock's time point) or a running count of
// events (an integer, with a `life` that never passes). Not thread-safe: its
// owner guards it.
template <typename Time>
class AddressEvents
{
public:
    using Span = decltype(Time{} - Time{});

    AddressEvents(std::size_t capacity, Span life) : m_capacity(capacity), m_life(life) {}

    // One more event of the address, at `now`.
    void Count(std::uint32_t address, Time now)
    {
        auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                  [address](const Entry& entry) { return entry.address == address; });
        if (found == m_entries.end())
        {
            if (m_entries.size() < m_capacity)
            {
                found = m_entries.insert(m_entries.end(), Entry{address, 0, now});
            }
            else
            {
                found = std::min_element(m_entries.begin(), m_entries.end(),
                                         [](const Entry& a, const Entry& b) { return a.last < b.last; });
                *found = Entry{address, 0, now};
            }
        }
        if (now - found->last >= m_life)
            found->count = 0;
        ++found->count;
        found->last = now;
    }

    // The address's events counted lately: 0 once `life` has passed since
    // its last one, or when it is not remembered.
    unsigned CountOf(std::uint32_t address, Time now) const
    {
        const Entry* entry = Find(address);
        return entry != nullptr && now - entry->last < m_life ? entry->count : 0;
    }

    // When the address's last event was; nothing when it is not remembered.
    std::optional<Time> LastOf(std::uint32_t address) const
    {
        const Entry* entry = Find(address);
        return entry != nullptr ? std::optional<Time>(entry->last) : std::nullopt;
    }

    std::size_t Size() const { return m_entries.size(); }

private:
    struct Entry
    {
        std::uint32_t address = 0;
        unsigned count = 0;
        Time last{};
    };

    const Entry* Find(std::uint32_t address) const
    {
        const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                        [address](const Entry& entry) { return entry.address == address; });
        return found == m_entries.end() ? nullptr : &*found;
    }

    std::size_t m_capacity;
    Span m_life;
    std::vector<Entry> m_entries;
};
