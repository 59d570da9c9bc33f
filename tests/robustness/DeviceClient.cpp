/*
 * Speaks the server's text frames for the tests: builds set requests, recognises value reports and
 * keeps a record of arrivals and removals. Frames are read through next(), which shows each one to
 * the observer, notes it and hands it back; the waiting calls are built on it. The record grows
 * only while such a call is reading, as nothing here reads in the background. Since entries stay
 * in it, a wait can be met by a frame that an earlier call consumed.
 */
#include "tests/robustness/DeviceClient.h"

#include <algorithm>
#include <regex>

#include "tests/support/ServerTest.h"

namespace robustness {

namespace {

int leftMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already passed gives 0, not a negative timeout. Part milliseconds are cut off, so
    // 0.9 ms left counts as 0 too.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

std::string nicknameSet(std::uint32_t id, const std::string& nickname)
{
    // The nickname goes in unescaped, so it must hold no quotes or markup characters.
    return "<set devid=\"" + std::to_string(id) + "\"><item id=\"" + std::to_string(kNicknameItem) + "\" value=\"" +
           nickname + "\"/></set>";
}

bool reportsItem(const std::string& message, std::uint32_t id, std::uint32_t item, const std::string& value)
{
    // The closing quote and bracket belong to the prefix, so a report of device 12 is not taken
    // for device 1. The item may stand anywhere in the bundle.
    return message.starts_with("<set devid=\"" + std::to_string(id) + "\">") &&
           message.find("<item id=\"" + std::to_string(item) + "\" value=\"" + value + "\"/>") != std::string::npos;
}

std::optional<std::uint32_t> itemIdIn(const std::string& description, const std::string& section,
                                      const std::string& name)
{
    const auto start = description.find(section);
    if (start == std::string::npos)
        return std::nullopt;
    const std::string tag = "<" + name + " id=\"";
    // The search runs on to the end of the description, not of the section, so the item found may
    // belong to a later element.
    const auto at = description.find(tag, start);
    if (at == std::string::npos)
        return std::nullopt;
    // stoul stops at the first character that is no digit: from 17"/> it reads 17. It throws when
    // no digit follows the quote.
    return static_cast<std::uint32_t>(std::stoul(description.substr(at + tag.size())));
}

bool reportsNickname(const std::string& message, std::uint32_t id, const std::string& nickname)
{
    return message.starts_with("<set devid=\"" + std::to_string(id) + "\">") &&
           message.find("<item id=\"" + std::to_string(kNicknameItem) + "\" value=\"" + nickname + "\"/>") !=
               std::string::npos;
}

std::vector<std::uint8_t> nicknameField(const std::string& nickname)
{
    std::vector<std::uint8_t> field(kNicknameLength, 0);
    // Longer text is cut at 32 bytes, and text of exactly that size leaves no zero at the end.
    // "Kept" gives 4 bytes and 28 zeros.
    std::copy_n(nickname.begin(), std::min<std::size_t>(nickname.size(), kNicknameLength), field.begin());
    return field;
}

DeviceClient::DeviceClient(std::uint16_t port) : m_connection(port)
{
    m_connection.sendDetails("fault-test-host", testsupport::kServerMachineGuid);
}

bool DeviceClient::removed(std::uint32_t id) const
{
    return std::find(m_removals.begin(), m_removals.end(), id) != m_removals.end();
}

void DeviceClient::note(const std::string& message)
{
    // An arrival holds one device, or after the client details every
    // device present.
    static const std::regex kDevice("<device id=\"(\\d+)\"[^>]* model=\"([^\"]*)\"");
    // Anchored at both ends, so the removal must be the whole frame.
    static const std::regex kRemoval("^<device-removal id=\"(\\d+)\"/>$");
    std::smatch found;
    if (message.starts_with("<device-arrival>"))
    {
        for (std::sregex_iterator it(message.begin(), message.end(), kDevice), end; it != end; ++it)
        {
            const auto from = static_cast<std::size_t>(it->position(0));
            const auto to = message.find("</device>", from);
            // The 9 is the length of the closing tag, which is kept: a device from 16 with its
            // closing tag at 100 takes 93 characters. Without a closing tag the rest of the
            // message is taken.
            m_arrivals.push_back({static_cast<std::uint32_t>(std::stoul((*it)[1].str())), (*it)[2].str(),
                                  message.substr(from, to == std::string::npos ? std::string::npos : to + 9 - from)});
        }
    }
    else if (std::regex_search(message, found, kRemoval))
    {
        m_removals.push_back(static_cast<std::uint32_t>(std::stoul(found[1].str())));
    }
}

std::optional<std::string> DeviceClient::next(std::chrono::milliseconds timeout)
{
    auto message = m_connection.receive(timeout);
    if (message)
    {
        // The observer runs before the frame is noted, so it still sees the lists as they were.
        if (m_observer)
            m_observer(*message);
        note(*message);
    }
    return message;
}

std::vector<std::string> DeviceClient::readUntil(const std::function<bool(const std::string&)>& match, bool& matched,
                                                 std::chrono::milliseconds timeout)
{
    // One deadline covers all the frames, so a steady flow of others cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> read;
    matched = false;
    while (!matched)
    {
        auto message = next(std::chrono::milliseconds(leftMs(deadline)));
        if (!message)
            break;
        // Tested after next() has noted the frame, so `match` may ask removed() about it; it must
        // also come before the move below empties the message.
        matched = match(*message);
        read.push_back(std::move(*message));
    }
    return read;
}

std::optional<std::uint32_t> DeviceClient::waitForArrival(const std::string& model, std::uint32_t after,
                                                          std::chrono::milliseconds timeout)
{
    auto find = [&]() -> std::optional<std::uint32_t> {
        for (const auto& arrival : m_arrivals)
        {
            // The earliest noted arrival wins. With ids 3 and 8 of one model, `after` 0 gives 3
            // and `after` 3 gives 8, which is how a replugged device is told from its former self.
            if (arrival.model == model && arrival.id > after)
                return arrival.id;
        }
        return std::nullopt;
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (auto id = find())
            return id;
        if (!next(std::chrono::milliseconds(leftMs(deadline))))
            return find();
    }
}

bool DeviceClient::waitForRemoval(std::uint32_t id, std::chrono::milliseconds timeout)
{
    bool matched = false;
    // The removal may have been read by an earlier call, and waiting for another frame would then
    // run into the timeout.
    if (removed(id))
        return true;
    readUntil([&](const std::string&) { return removed(id); }, matched, timeout);
    return matched;
}

std::optional<std::string> DeviceClient::subscribe(std::uint32_t id)
{
    m_connection.send("<device-subscribe devid=\"" + std::to_string(id) + "\" subscribe=\"true\"/>");
    bool matched = false;
    const std::string bundle = "<set devid=\"" + std::to_string(id) + "\">";
    // The first value report of this device read after the request counts as the bundle, whatever
    // items it holds.
    auto read = readUntil([&](const std::string& message) { return message.starts_with(bundle); }, matched);
    if (!matched)
        return std::nullopt;
    return std::move(read.back());
}

void DeviceClient::sendNickname(std::uint32_t id, const std::string& nickname)
{
    m_connection.send(nicknameSet(id, nickname));
}

void DeviceClient::sendSet(std::uint32_t id, std::uint32_t item, const std::string& value)
{
    m_connection.send("<set devid=\"" + std::to_string(id) + "\"><item id=\"" + std::to_string(item) + "\" value=\"" +
                      value + "\"/></set>");
}

std::string DeviceClient::description(std::uint32_t id) const
{
    for (const auto& arrival : m_arrivals)
    {
        if (arrival.id == id)
            return arrival.description;
    }
    return {};
}

bool DeviceClient::setNickname(std::uint32_t id, const std::string& nickname, std::chrono::milliseconds timeout)
{
    sendNickname(id, nickname);
    bool matched = false;
    // Reports with another nickname are read past, so a refused value ends in false once the
    // timeout is over.
    readUntil([&](const std::string& message) { return reportsNickname(message, id, nickname); }, matched, timeout);
    return matched;
}

bool DeviceClient::served()
{
    m_connection.send("<keep-alive/>");
    bool matched = false;
    // An echo still unread from an earlier sendKeepAlive() would satisfy this as well.
    readUntil([](const std::string& message) { return message == "<keep-alive/>"; }, matched);
    return matched;
}

} // namespace robustness
