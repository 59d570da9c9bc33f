#pragma once

// A client device built from a description without a network, as a server's
// arrival message makes it, with a log of everything it sends: the fixture
// of the client model's tests and of the GUI's headless tests.

#include "client/model/Device.h"
#include "client/model/DeviceRegistry.h"
#include "client/model/Server.h"
#include "client/net/EventDispatcher.h"

#include <tinyxml2.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace clienttest {

// An item of a set: (id, value).
using Item = std::pair<int, std::string>;

// Collects what devices and approval lists send, and to which server.
class SentLog : public EventDispatcher
{
public:
    void dispatchToServer(const Server& server, const std::string& text) override
    {
        messages.push_back(text);
        servers.push_back(server.getConnectionId());
    }
    void dispatchForDevice(const Device& device, const std::string& text) override
    {
        if (auto server = device.getServer())
            dispatchToServer(*server, text);
    }
    // The one message sent since the last look (a note of how many there
    // were otherwise); clears the log.
    std::string takeOne()
    {
        if (messages.size() != 1)
            return "<" + std::to_string(messages.size()) + " messages>";
        return take().front();
    }
    // Every message sent since the last look; clears the log.
    std::vector<std::string> take()
    {
        auto all = std::move(messages);
        clear();
        return all;
    }
    // Every item of every set sent since the last look, in order; clears
    // the log.
    std::vector<Item> takeItems()
    {
        std::vector<Item> items;
        for (const auto& text : take())
        {
            tinyxml2::XMLDocument document;
            if (document.Parse(text.c_str()) != tinyxml2::XML_SUCCESS || !document.RootElement() ||
                std::string(document.RootElement()->Name()) != "set")
                continue;
            for (auto* item = document.RootElement()->FirstChildElement("item"); item;
                 item = item->NextSiblingElement("item"))
                items.emplace_back(item->IntAttribute("id"), item->Attribute("value") ? item->Attribute("value") : "");
        }
        return items;
    }
    void clear()
    {
        messages.clear();
        servers.clear();
    }
    std::vector<std::string> messages;
    std::vector<ConnectionId> servers;
};

// The exact text of a set request with one item, as the client writes it.
inline std::string oneItemSet(int devid, int id, const std::string& value)
{
    return "<set devid=\"" + std::to_string(devid) + "\">\n    <item id=\"" + std::to_string(id) + "\" value=\"" +
           value + "\"/>\n</set>\n";
}

inline std::string setItem(int id, const std::string& value)
{
    return "<item id=\"" + std::to_string(id) + "\" value=\"" + value + "\"/>";
}

// A server (connection 7, "studio") with one device (id 3) registered from
// its description.
class DescribedDevice
{
public:
    static constexpr int kDeviceId = 3;

    // `description` is the whole "device" element, with id="3".
    explicit DescribedDevice(const std::string& description)
    {
        server = std::make_shared<Server>(7, "studio", "", &registry);
        dispatch("<device-arrival>" + description + "</device-arrival>");
        device = registry.find({7, kDeviceId});
    }
    // The "device" element of a USB device of `model` with these elements.
    static std::string deviceElement(const std::string& elements, const std::string& model = "Quindel QB")
    {
        return "<device id=\"" + std::to_string(kDeviceId) + "\" model=\"" + model + "\" protocol=\"USB\">" + elements +
               "</device>";
    }

    // Applies a bundle of items as the server's echo does; false when the
    // text does not parse.
    bool applySet(const std::string& items)
    {
        tinyxml2::XMLDocument document;
        const std::string text = "<set devid=\"" + std::to_string(kDeviceId) + "\">" + items + "</set>";
        if (document.Parse(text.c_str()) != tinyxml2::XML_SUCCESS)
            return false;
        server->dispatch(*document.RootElement());
        return true;
    }
    // The server's echo of (id, value) items.
    void echo(const std::vector<Item>& items)
    {
        std::string text;
        for (const auto& [id, value] : items)
            text += setItem(id, value);
        if (!applySet(text))
            throw std::runtime_error("bad set: " + text);
    }
    // Any message of the server's, as it arrives.
    void dispatch(const std::string& text)
    {
        tinyxml2::XMLDocument document;
        if (document.Parse(text.c_str()) != tinyxml2::XML_SUCCESS)
            throw std::runtime_error("bad message: " + text);
        server->dispatch(*document.RootElement());
    }

    SentLog sent;
    DeviceRegistry registry{&sent};
    std::shared_ptr<Server> server;
    std::shared_ptr<Device> device;
};

} // namespace clienttest
