#pragma once

// What waits for the message thread: the server events, oldest first, where
// a newer value of a control replaces the one still waiting. A flood of value
// changes from a server then holds one waiting bundle per device, whatever
// its rate, and the last value of every control is kept.
//
// A value bundle ("set") takes the newer values of its device until the next
// event of its connection that is not a value bundle (an arrival, a removal,
// an approval, a disconnect): values never pass such an event; what they
// may pass (other devices' values, other connections' events) does not
// depend on them. A bundle never grows beyond what one server message may
// hold: newer values then start a bundle of their own behind it.
//
// Every entry is charged to its connection's ReceiveBudget while it waits
// (its text and bookkeeping; a merge charges what the bundle grew by) and
// released when it is taken, so the connection reads on only while what it
// has waiting is under its limit.
//
// Not locked: the audio system model holds its queue mutex around every call
// but read, which runs on the network thread before the lock is taken. The
// budgets' mutexes are taken under it.

#include "client/net/ClientNetworking.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class ServerEventQueue
{
public:
    // One event as it waits: a value bundle also in its items.
    struct Entry
    {
        ServerEvent event;
        // Only for a value bundle of one device whose items are plain values.
        struct Values
        {
            // One item where the event's own text holds it.
            struct Span
            {
                int id;
                std::size_t offset, length;
            };
            int devid = 0;
            std::vector<Span> spans; // until the bundle first takes values: its items in its text
            std::vector<std::pair<int, std::string>> items; // after: control id, the item's text
            std::unordered_map<int, std::size_t> index;     // control id -> position in items
            std::size_t bytes = 0;                          // of the items' texts
            bool merged = false;                            // the items are in `items`, not the text
        };
        std::optional<Values> values;
        std::size_t charged = 0; // to the event's budget while it waits
    };

    // Reads the event (off the lock): a data event that is a value bundle
    // of plain values gets its items, found by a scan of the text that
    // builds nothing (the message thread parses it); every other event is
    // kept as it came.
    static Entry read(ServerEvent event);
    // How many elements a text opens at most: every "<" that begins neither
    // an end tag, a comment or declaration, nor a processing instruction.
    // Markup hidden in comments or CDATA counts too, so it never counts
    // fewer than a parser builds.
    static std::size_t startTags(const std::string& text);

    // Appends the entry, or puts a value bundle's items into the one of its
    // device still waiting (replacing the values of the same controls).
    void push(Entry entry);
    // The `count` oldest events (fewer when fewer wait, or once their texts
    // reach `bytes`: the first is taken whatever its size), each a whole
    // text again; they take no more values afterwards.
    std::vector<ServerEvent> take(std::size_t count, std::size_t bytes = SIZE_MAX);
    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    void clear();

private:
    // Puts `from`'s values into `into`; false (and no value changed) when
    // the bundle would hold more than one server message may.
    static bool merge(Entry& into, const Entry& from);
    // What a waiting entry costs: its texts and bookkeeping.
    static std::size_t costOf(const Entry& entry);
    // Charges (or releases) the difference to the entry's budget.
    static void charge(Entry& entry, std::size_t cost);

    using Key = std::pair<ConnectionId, int>; // connection, device id

    std::list<Entry> m_entries;
    // The value bundles that still take values, by connection and device.
    std::map<Key, std::list<Entry>::iterator> m_open;
};
