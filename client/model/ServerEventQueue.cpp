#include "client/model/ServerEventQueue.h"

#include "client/model/AudioSystemModel.h"
#include "client/model/Control.h"
#include "common/ProtocolVocabulary.h"
#include "common/XmlNesting.h"

#include <tinyxml2.h>

#include <climits>
#include <cstring>

std::size_t ServerEventQueue::startTags(const std::string& text)
{
    std::size_t count = 0;
    for (const char* t = text.c_str(); (t = std::strchr(t, '<')) != nullptr;)
    {
        ++t;
        count += *t != '/' && *t != '!' && *t != '?';
    }
    return count;
}

namespace {

using Values = ServerEventQueue::Entry::Values;

// Puts one item's text into the values, in place of an earlier one of the
// same control.
void putItem(Values& values, int id, std::string text)
{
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

// The items of a value bundle whose every child is an item of a control with
// a value and nothing else: what one newer item of the same control replaces
// whole. Anything else (a bundle the message thread refuses or cannot read,
// further attributes or children) waits as it came.
std::optional<Values> valuesOf(const std::string& text)
{
    if (!text.starts_with(protocol::kSetCommandPrefix) ||
        ServerEventQueue::startTags(text) > AudioSystemModel::kMaxServerMessageElements ||
        NestsDeeperThan(text.c_str(), 2))
        return std::nullopt;
    tinyxml2::XMLDocument document;
    if (document.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS)
        return std::nullopt;
    const auto* root = document.RootElement();
    if (!root || root->NextSiblingElement() || root->Name() != protocol::kSetElement)
        return std::nullopt;
    const auto* attribute = root->FirstAttribute();
    if (!attribute || attribute->Next() || attribute->Name() != protocol::kDevidAttribute)
        return std::nullopt;
    Values values;
    const auto devid = intAttribute(*root, protocol::kDevidAttribute.data());
    if (!devid)
        return std::nullopt;
    values.devid = *devid;
    for (const auto* node = root->FirstChild(); node; node = node->NextSibling())
    {
        const auto* item = node->ToElement();
        if (!item || item->Name() != protocol::kItemElement || item->FirstChild())
            return std::nullopt;
        const auto id = intAttribute(*item, protocol::kIdAttribute.data());
        if (!id)
            return std::nullopt;
        tinyxml2::XMLPrinter printer(nullptr, true);
        item->Accept(&printer);
        putItem(values, *id, printer.CStr());
    }
    return values;
}

std::string textOf(const Values& values)
{
    std::string text = "<set devid=\"" + std::to_string(values.devid) + "\">";
    text.reserve(text.size() + values.bytes + 6);
    for (const auto& item : values.items)
        text += item.second;
    return text + "</set>";
}

} // namespace

ServerEventQueue::Entry ServerEventQueue::read(ServerEvent event)
{
    Entry entry{std::move(event), std::nullopt};
    if (entry.event.kind == ServerData)
        entry.values = valuesOf(entry.event.text);
    return entry;
}

bool ServerEventQueue::merge(Entry::Values& into, Entry::Values& from)
{
    // A bundle never grows beyond what one server message may hold.
    std::size_t items = into.items.size(), bytes = into.bytes;
    for (const auto& [id, text] : from.items)
    {
        if (const auto at = into.index.find(id); at != into.index.end())
            bytes = bytes - into.items[at->second].second.size() + text.size();
        else
        {
            ++items;
            bytes += text.size();
        }
    }
    if (items + 1 > AudioSystemModel::kMaxServerMessageElements || bytes + 64 > kMaxServerFrame)
        return false;
    for (auto& [id, text] : from.items)
        putItem(into, id, std::move(text));
    into.merged = true;
    return true;
}

void ServerEventQueue::push(Entry entry)
{
    const auto connection = entry.event.connectionId;
    if (entry.values)
    {
        const Key key{connection, entry.values->devid};
        if (const auto open = m_open.find(key); open != m_open.end())
        {
            auto& waiting = open->second;
            if (merge(*waiting->values, *entry.values))
            {
                waiting->event.text.clear(); // made again from the items when taken
                return;
            }
            m_open.erase(open); // full: the newer values wait behind it
        }
        m_entries.push_back(std::move(entry));
        m_open.emplace(key, std::prev(m_entries.end()));
        return;
    }
    // Values never pass another event of their connection.
    m_open.erase(m_open.lower_bound({connection, INT_MIN}), m_open.upper_bound({connection, INT_MAX}));
    m_entries.push_back(std::move(entry));
}

std::vector<ServerEvent> ServerEventQueue::take(std::size_t count)
{
    std::vector<ServerEvent> events;
    events.reserve(std::min(count, m_entries.size()));
    while (events.size() < count && !m_entries.empty())
    {
        auto& entry = m_entries.front();
        if (entry.values)
        {
            const auto open = m_open.find({entry.event.connectionId, entry.values->devid});
            if (open != m_open.end() && open->second == m_entries.begin())
                m_open.erase(open);
            if (entry.values->merged)
                entry.event.text = textOf(*entry.values);
        }
        events.push_back(std::move(entry.event));
        m_entries.pop_front();
    }
    return events;
}

void ServerEventQueue::clear()
{
    m_open.clear();
    m_entries.clear();
}
