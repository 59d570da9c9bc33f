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
// Not locked: the audio system model holds its queue mutex around every call
// but read, which runs on the network thread before the lock is taken.

#include "client/net/ClientNetworking.h"

#include <cstddef>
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
            int devid = 0;
            std::vector<std::pair<int, std::string>> items; // control id, the item's text
            std::unordered_map<int, std::size_t> index;     // control id -> position in items
            std::size_t bytes = 0;                          // of the items' texts
            bool merged = false;                            // the text no longer holds every item
        };
        std::optional<Values> values;
    };

    // Reads the event (off the lock): a data event that is a value bundle
    // of plain values gets its items; every other event is kept as it came.
    static Entry read(ServerEvent event);
    // How many elements a text opens at most: every "<" that begins neither
    // an end tag, a comment or declaration, nor a processing instruction.
    // Markup hidden in comments or CDATA counts too, so it never counts
    // fewer than a parser builds.
    static std::size_t startTags(const std::string& text);

    // Appends the entry, or puts a value bundle's items into the one of its
    // device still waiting (replacing the values of the same controls).
    void push(Entry entry);
    // The `count` oldest events (fewer when fewer wait), each a whole text
    // again; they take no more values afterwards.
    std::vector<ServerEvent> take(std::size_t count);
    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    void clear();

private:
    // Puts `from`'s values into `into`; false (and nothing changed) when the
    // bundle would hold more than one server message may.
    static bool merge(Entry::Values& into, Entry::Values& from);

    using Key = std::pair<ConnectionId, int>; // connection, device id

    std::list<Entry> m_entries;
    // The value bundles that still take values, by connection and device.
    std::map<Key, std::list<Entry>::iterator> m_open;
};
