/*
 * Follows one device through a ProtocolClient. The latest arrival message is kept whole and item
 * ids are looked up in it on demand, so an arrival has to be read before a snapshot is asked for.
 * Subscribing fixes the device id that outgoing sets carry and incoming sets must match. The waits
 * pass predicates to receiveMatching that also store values as they look at each message, so the
 * kept values move on only while a wait reads or Take is called.
 */
#include "tests/support/SubscribedClient.h"

#include <algorithm>
#include <regex>

#include "tests/support/ServerRig.h"

namespace testsupport {

std::string matchFirst(const std::string& text, const std::string& pattern, std::size_t from)
{
    std::smatch found;
    // The limit keeps substr from throwing when `from` lies past the end. The copy has a name
    // because the match refers into it and must not outlive it.
    const std::string rest = text.substr(std::min(from, text.size()));
    return std::regex_search(rest, found, std::regex(pattern)) ? found[1].str() : std::string();
}

namespace {

std::string deviceId(const std::string& arrival)
{
    return matchFirst(arrival, "<device id=\"(\\d+)\"");
}

} // namespace

SubscribedClient::SubscribedClient(std::uint16_t port, const std::string& host) : m_client(port)
{
    m_client.sendDetails(host, kServerMachineGuid);
}

std::string SubscribedClient::Arrival(std::chrono::milliseconds timeout)
{
    const auto arrival = m_client.receiveStartingWith("<device-arrival>", timeout);
    // A time-out replaces the kept arrival with an empty text, so later id lookups in it find
    // nothing.
    m_arrival = arrival.value_or("");
    return m_arrival;
}

void SubscribedClient::Subscribe(const std::string& devid)
{
    m_devid = devid;
    m_client.send("<device-subscribe devid=\"" + devid + "\" subscribe=\"true\"/>");
}

bool SubscribedClient::SubscribeAndTakeBundle(const std::string& devid)
{
    Subscribe(devid);
    // The bundle that answers the subscription carries the sample rate, as
    // every full bundle does. A set the device reported meanwhile (a pass
    // right after it arrived) may come first; it is taken too.
    const std::string rate = matchFirst(m_arrival, "<sample-rate id=\"(\\d+)\"");
    const std::string start = "<set devid=\"" + devid + "\">";
    const auto bundle = m_client.receiveMatching(
        [&](const std::string& message) {
            if (!message.starts_with(start))
                return false;
            // Taken before the test below, so values of sets that come ahead of the bundle are
            // kept as well.
            Take(message);
            // When the arrival names no sample rate, the first set of the device ends the wait.
            // The quote after the id keeps rate 12 from matching item 123.
            return rate.empty() || message.find("<item id=\"" + rate + "\" ") != std::string::npos;
        },
        20s);
    return bundle.has_value();
}

bool SubscribedClient::Connect()
{
    return !Arrival().empty() && SubscribeAndTakeBundle(deviceId(m_arrival));
}

bool SubscribedClient::Rearrives()
{
    const std::string old = m_devid;
    const auto arrival = m_client.receiveMatching(
        [&](const std::string& message) {
            // A repeat of the arrival under the old id is passed over; only a changed id counts.
            return message.rfind("<device-arrival>", 0) == 0 && deviceId(message) != old;
        },
        30s);
    if (!arrival)
        return false;
    m_arrival = *arrival;
    // Cleared before subscribing, as the new bundle fills the map again. The list of echoed ids is
    // not cleared and runs on across arrivals.
    m_values.clear();
    return SubscribeAndTakeBundle(deviceId(m_arrival));
}

void SubscribedClient::Set(const std::string& id, const std::string& value)
{
    Set({{id, value}});
}

void SubscribedClient::Set(const std::vector<std::pair<std::string, std::string>>& items)
{
    std::string message = "<set devid=\"" + m_devid + "\">";
    // Ids and values go in as given, so a value holding a quote or an ampersand must come already
    // escaped.
    for (const auto& [id, value] : items)
        message += "<item id=\"" + id + "\" value=\"" + value + "\"/>";
    m_client.send(message + "</set>");
}

bool SubscribedClient::Sees(const std::string& id, const std::string& value, std::chrono::milliseconds timeout)
{
    // The value may have come in a message already taken, in which case nothing more is read.
    if (Value(id) == value)
        return true;
    return m_client
        .receiveMatching(
            [&](const std::string& message) {
                Take(message);
                return Value(id) == value;
            },
            timeout)
        .has_value();
}

void SubscribedClient::Take(const std::string& message)
{
    // The closing quote is part of the prefix, so a subscription to device 1 does not take sets of
    // device 10.
    if (message.rfind("<set devid=\"" + m_devid + "\">", 0) != 0)
        return;
    // Found without a regex: std::regex recurses per character, and a value
    // as long as a snapshot overflows the stack.
    static const std::string kHead = "<item id=\"";
    for (size_t at = message.find(kHead); at != std::string::npos; at = message.find(kHead, at))
    {
        at += kHead.size();
        const size_t idEnd = message.find("\" value=\"", at);
        // Nine is the length of the text between id and value. For an item at offset 0 with id 7
        // and value on, `at` is 10, idEnd 11, the value starts at 20 and valueEnd is 22, which
        // gives a length of 22 - 11 - 9 = 2.
        const size_t valueEnd = idEnd == std::string::npos ? idEnd : message.find("\"/>", idEnd + 9);
        if (valueEnd == std::string::npos)
            return;
        const std::string id = message.substr(at, idEnd - at);
        // Stored as it stands in the message, with entities unresolved; a later line for the same
        // id replaces it.
        m_values[id] = message.substr(idEnd + 9, valueEnd - idEnd - 9);
        m_echoed.push_back(id);
        at = valueEnd;
    }
}

std::string SubscribedClient::SaveSnapshot(std::chrono::milliseconds timeout)
{
    const std::string snapshotId = matchFirst(m_arrival, "<snapshot id=\"(\\d+)\"");
    const std::string saveId = matchFirst(m_arrival, "<save-snapshot id=\"(\\d+)\"");
    if (snapshotId.empty() || saveId.empty())
        return {};
    Set(saveId, "true");
    std::string snapshot;
    m_client.receiveMatching(
        [&](const std::string& message) {
            // Found without a regex: std::regex recurses per character and
            // a whole snapshot overflows the stack.
            const std::string head = "<item id=\"" + snapshotId + "\" value=\"";
            const size_t begin = message.find(head);
            if (begin == std::string::npos)
            {
                Take(message);
                return false;
            }
            const size_t from = begin + head.size();
            snapshot = message.substr(from, message.find('"', from) - from);
            // An empty snapshot value does not end the wait; reading goes on until one with text
            // comes or the time runs out.
            return !snapshot.empty();
        },
        timeout);
    return snapshot;
}

std::string SubscribedClient::Value(const std::string& id) const
{
    const auto found = m_values.find(id);
    return found != m_values.end() ? found->second : std::string();
}

std::string SubscribedClient::IdAfter(const std::string& anchor, const std::string& name) const
{
    const std::size_t at = m_arrival.find(anchor);
    return at == std::string::npos ? std::string() : matchFirst(m_arrival, "<" + name + " id=\"(\\d+)\"", at);
}

} // namespace testsupport
