/*
 * Lets waiting value bundles absorb newer ones without building an XML tree. read scans a bundle
 * and notes where its items lie; push either merges those items into the open bundle of the same
 * connection and device or appends the entry; take closes the oldest entries, writes merged ones
 * out as text again and releases their charge. The open map holds iterators into the entry list,
 * which stay valid while other entries come and go, so an entry must leave the map before it
 * leaves the list.
 */
#include "client/model/ServerEventQueue.h"

#include "client/model/AudioSystemModel.h"
#include "client/model/Control.h"
#include "common/ProtocolVocabulary.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>

std::size_t ServerEventQueue::startTags(const std::string& text)
{
    std::size_t count = 0;
    for (const char* t = text.c_str(); (t = std::strchr(t, '<')) != nullptr;)
    {
        ++t;
        // Adds 1 or 0 from the test. "<a><b/></a>" gives 2: the end tag is not counted.
        count += *t != '/' && *t != '!' && *t != '?';
    }
    return count;
}

namespace {

using Values = ServerEventQueue::Entry::Values;

// Bookkeeping of a waiting event beside its texts: the entry, its list node
// and map slot; an item's pair and index slot.
constexpr std::size_t kEntryCost = 192;
// These costs are estimates for the budget; they reserve no memory.
constexpr std::size_t kItemCost = 64;

// Puts one item's text into the values, in place of an earlier one of the
// same control.
void putItem(Values& values, int id, std::string text)
{
    // Adds the new size before taking off the old one, so the unsigned sum cannot wrap. With 100
    // bytes held, replacing a text of 30 by one of 35 gives 135, then 105. The item keeps its
    // first position.
    values.bytes += text.size();
    if (const auto at = values.index.find(id); at != values.index.end())
    {
        values.bytes -= values.items[at->second].second.size();
        values.items[at->second].second = std::move(text);
    }
    else
    {
        values.index.emplace(id, values.items.size());
        values.items.emplace_back(id, std::move(text));
    }
}

// A scan of the one form of value bundle that merges: "<set devid=...>",
// then items "<item .../>" with attributes only, then "</set>", blanks
// allowed between them. It builds nothing; whatever it does not know (an
// entity or markup where it looks, a repeated attribute, another element)
// makes the bundle wait as it came, so it never takes for values what a
// parser would read otherwise.
class BundleScan
{
public:
    // Keeps a reference, and the names and values it reads are views into the same text, so the
    // text must stay unchanged during the scan.
    explicit BundleScan(const std::string& text) : m_text(text) {}

    std::optional<Values> values()
    {
        Values values;
        // The blank after the name keeps a longer element name that starts with "<set" from
        // matching.
        if (!literal("<set") || !blank())
            return std::nullopt;
        std::string_view name, value;
        if (!attribute(name, value) || name != protocol::kDevidAttribute)
            return std::nullopt;
        const auto devid = integer(value);
        skipBlanks();
        if (!devid || !literal(">"))
            return std::nullopt;
        values.devid = *devid;
        for (;;)
        {
            skipBlanks();
            if (literal("</set"))
            {
                skipBlanks();
                if (!literal(">"))
                    return std::nullopt;
                skipBlanks();
                // Anything but blanks after the end tag refuses the whole bundle.
                if (m_at != m_text.size())
                    return std::nullopt;
                return values;
            }
            const std::size_t begin = m_at;
            if (!literal("<item") || !blankOrEnd())
                return std::nullopt;
            std::optional<int> id;
            // Holds the names seen in this item, to find repeats; a ninth attribute refuses the
            // bundle.
            std::string_view names[8];
            std::size_t count = 0;
            for (;;)
            {
                skipBlanks();
                if (literal("/>"))
                    break;
                if (count == std::size(names) || !attribute(name, value))
                    return std::nullopt;
                for (std::size_t i = 0; i < count; ++i)
                    if (names[i] == name)
                        return std::nullopt;
                names[count++] = name;
                // The assignment inside the test stores the id and refuses the bundle when the
                // value is no integer.
                if (name == protocol::kIdAttribute && !(id = integer(value)))
                    return std::nullopt;
            }
            // The extra 1 stands for the set element itself. If the limit were 10, the ninth item
            // would pass, making 10 elements, and the tenth would be refused.
            if (!id || values.spans.size() + 1 >= AudioSystemModel::kMaxServerMessageElements)
                return std::nullopt;
            // Offsets, unlike views, stay right when the event and its text are moved into the
            // queue.
            values.spans.push_back({*id, begin, m_at - begin});
            values.bytes += m_at - begin;
        }
    }

private:
    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool isNameChar(char c)
    {
        // The cast matters: a negative char passed to isalnum is undefined behaviour.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':' || c == '.';
    }
    bool literal(std::string_view text)
    {
        // Moves on only when the text matches, so after a failure another form can be tried at the
        // same place.
        if (m_text.compare(m_at, text.size(), text) != 0)
            return false;
        m_at += text.size();
        return true;
    }
    void skipBlanks()
    {
        while (m_at < m_text.size() && isBlank(m_text[m_at]))
            ++m_at;
    }
    bool blank()
    {
        const auto before = m_at;
        skipBlanks();
        return m_at != before;
    }
    // Looks at "/>" without consuming it; the attribute loop does that.
    bool blankOrEnd() { return blank() || m_text.compare(m_at, 2, "/>") == 0; }
    // name="value" or name='value'; a value holds no "<".
    bool attribute(std::string_view& name, std::string_view& value)
    {
        const auto begin = m_at;
        if (m_at >= m_text.size() || !std::isalpha(static_cast<unsigned char>(m_text[m_at])))
            return false;
        while (m_at < m_text.size() && isNameChar(m_text[m_at]))
            ++m_at;
        name = std::string_view(m_text).substr(begin, m_at - begin);
        skipBlanks();
        if (!literal("="))
            return false;
        skipBlanks();
        if (m_at >= m_text.size() || (m_text[m_at] != '"' && m_text[m_at] != '\''))
            return false;
        const char quote = m_text[m_at++];
        const auto end = m_text.find(quote, m_at);
        if (end == std::string::npos)
            return false;
        value = std::string_view(m_text).substr(m_at, end - m_at);
        if (value.find('<') != std::string_view::npos)
            return false;
        m_at = end + 1;
        // Attributes are apart from one another and from the tag's end.
        return m_at < m_text.size() && (isBlank(m_text[m_at]) || m_text[m_at] == '/' || m_text[m_at] == '>');
    }
    // An integer as the model reads attributes; one with an entity is left
    // to the parser.
    static std::optional<int> integer(std::string_view text)
    {
        if (text.find('&') != std::string_view::npos)
            return std::nullopt;
        return parseIntegerText(std::string(text).c_str());
    }

    const std::string& m_text;
    std::size_t m_at = 0;
};

// Every item of the bundle in `items`, its text no longer needed.
void takeItems(ServerEventQueue::Entry& entry)
{
    auto& values = *entry.values;
    if (values.merged)
        return;
    // Starts from 0 because putItem adds each text again. If a control occurs twice in the bundle,
    // its later text wins.
    values.bytes = 0;
    values.items.reserve(values.spans.size());
    // Cuts the items out of the event's text, so this must run before push empties that text.
    for (const auto& span : values.spans)
        putItem(values, span.id, entry.event.text.substr(span.offset, span.length));
    values.spans = {};
    values.merged = true;
}

std::string textOf(const Values& values)
{
    std::string text = "<set devid=\"" + std::to_string(values.devid) + "\">";
    // The 6 is the length of "</set>", so the text needs no further growth.
    text.reserve(text.size() + values.bytes + 6);
    for (const auto& item : values.items)
        text += item.second;
    return text + "</set>";
}

} // namespace

ServerEventQueue::Entry ServerEventQueue::read(ServerEvent event)
{
    Entry entry{std::move(event), std::nullopt};
    // The prefix is a cheap first test; if the scan then refuses the text, the entry has no values
    // and waits as an ordinary event.
    if (entry.event.kind == ServerData && entry.event.text.starts_with(protocol::kSetCommandPrefix))
        entry.values = BundleScan(entry.event.text).values();
    return entry;
}

std::size_t ServerEventQueue::costOf(const Entry& entry)
{
    // An event of 100 bytes without values costs 192 + 100 = 292. After a merge the text is empty,
    // and the items' bytes and bookkeeping count in its place.
    std::size_t cost = kEntryCost + entry.event.text.size();
    if (entry.values)
        cost += entry.values->bytes + entry.values->items.size() * kItemCost +
                entry.values->spans.size() * sizeof(Entry::Values::Span);
    return cost;
}

void ServerEventQueue::charge(Entry& entry, std::size_t cost)
{
    // The budget gets only the change, signed because a cost can fall: going from 292 to 0 adjusts
    // it by -292.
    if (entry.event.budget && cost != entry.charged)
        entry.event.budget->adjust(static_cast<std::ptrdiff_t>(cost) - static_cast<std::ptrdiff_t>(entry.charged));
    entry.charged = cost;
}

bool ServerEventQueue::merge(Entry& into, const Entry& from)
{
    // Happens even if the merge is then refused, so the caller must treat the waiting text as
    // replaced by the items either way.
    takeItems(into);
    auto& waiting = *into.values;
    // A bundle never grows beyond what one server message may hold.
    std::size_t items = waiting.items.size(), bytes = waiting.bytes;
    // Works out the new size before changing a value. From 100 bytes, replacing 30 by 35 gives 105
    // with the item count unchanged; a new item of 40 gives 145 and one item more.
    for (const auto& span : from.values->spans)
    {
        if (const auto at = waiting.index.find(span.id); at != waiting.index.end())
            bytes = bytes - waiting.items[at->second].second.size() + span.length;
        else
        {
            ++items;
            bytes += span.length;
        }
    }
    // One element is added for the set, and 64 bytes leave room for its tags, which need at most
    // 31 with an 11-character device id.
    if (items + 1 > AudioSystemModel::kMaxServerMessageElements || bytes + 64 > kMaxServerFrame)
        return false;
    for (const auto& span : from.values->spans)
        putItem(waiting, span.id, from.event.text.substr(span.offset, span.length));
    return true;
}

// A bundle looks for the open one under its key. An event without values closes each open bundle
// of its connection, using the key range from INT_MIN to INT_MAX, and leaves other connections'
// bundles open.
void ServerEventQueue::push(Entry entry)
{
    const auto connection = entry.event.connectionId;
    if (entry.values)
    {
        const Key key{connection, entry.values->devid};
        if (const auto open = m_open.find(key); open != m_open.end())
        {
            auto& waiting = *open->second;
            const bool merged = merge(waiting, entry);
            // Made again from the items when taken.
            std::string().swap(waiting.event.text);
            // Charged after a refused merge too, since the waiting entry has changed from text to
            // items.
            charge(waiting, costOf(waiting));
            if (merged)
                return;
            // Only the map slot goes; the full bundle keeps its place in the list. The slot must
            // be free, as emplace below would not overwrite it.
            m_open.erase(open); // full: the newer values wait behind it
        }
        charge(entry, costOf(entry));
        m_entries.push_back(std::move(entry));
        m_open.emplace(key, std::prev(m_entries.end()));
        return;
    }
    // Values never pass another event of their connection.
    m_open.erase(m_open.lower_bound({connection, INT_MIN}), m_open.upper_bound({connection, INT_MAX}));
    charge(entry, costOf(entry));
    m_entries.push_back(std::move(entry));
}

std::vector<ServerEvent> ServerEventQueue::take(std::size_t count, std::size_t bytes)
{
    std::vector<ServerEvent> events;
    events.reserve(std::min(count, m_entries.size()));
    std::size_t taken = 0;
    // The byte limit is tested before each event, so the last one may pass it: with a limit of 100
    // and texts of 60, two are taken.
    while (events.size() < count && !m_entries.empty() && taken < bytes)
    {
        auto& entry = m_entries.front();
        if (entry.values)
        {
            const auto open = m_open.find({entry.event.connectionId, entry.values->devid});
            // The open bundle of this device may be a later one, which must stay open; only the
            // entry being taken is closed.
            if (open != m_open.end() && open->second == m_entries.begin())
                m_open.erase(open);
            if (entry.values->merged)
                entry.event.text = textOf(*entry.values);
        }
        // Must come before the event is moved out, because the charge is released through the
        // event's own budget.
        charge(entry, 0);
        taken += entry.event.text.size();
        events.push_back(std::move(entry.event));
        m_entries.pop_front();
    }
    return events;
}

void ServerEventQueue::clear()
{
    m_open.clear();
    // Entries do not release their charge when destroyed, so it is given back before the list is
    // emptied.
    for (auto& entry : m_entries)
        charge(entry, 0);
    m_entries.clear();
}
