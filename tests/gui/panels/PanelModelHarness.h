#pragma once

// A device of the client model built from a description, as a server's
// arrival builds it, with every set request and approval answer collected
// as (item id, value) pairs or as text. No network.

#include "client/Authorisation.h"
#include "client/Device.h"
#include "client/DeviceRegistry.h"
#include "client/EventDispatcher.h"
#include "client/Server.h"

#include <tinyxml2.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace paneltest {

using Item = std::pair<int, std::string>;

class SentLog : public EventDispatcher
{
public:
    void dispatchToServer(const Server&, const std::string& text) override { messages.push_back(text); }
    void dispatchForDevice(const Device& device, const std::string& text) override
    {
        if (auto server = device.getServer())
            dispatchToServer(*server, text);
    }
    // Every item of every set sent, in order; clears the log.
    std::vector<Item> takeItems()
    {
        std::vector<Item> items;
        for (const auto& text : messages)
        {
            tinyxml2::XMLDocument document;
            if (document.Parse(text.c_str()) != tinyxml2::XML_SUCCESS || !document.RootElement() ||
                std::string(document.RootElement()->Name()) != "set")
                continue;
            for (auto* item = document.RootElement()->FirstChildElement("item"); item;
                 item = item->NextSiblingElement("item"))
                items.emplace_back(item->IntAttribute("id"), item->Attribute("value") ? item->Attribute("value") : "");
        }
        messages.clear();
        return items;
    }
    std::vector<std::string> take()
    {
        auto all = std::move(messages);
        messages.clear();
        return all;
    }
    std::vector<std::string> messages;
};

struct DeviceHarness
{
    static constexpr int kDeviceId = 3;

    explicit DeviceHarness(const std::string& deviceElements, const std::string& model = "Quindel QB")
    {
        server = std::make_shared<Server>(7, "studio", "", &registry);
        const std::string text = "<device-arrival><device id=\"" + std::to_string(kDeviceId) + "\" model=\"" + model +
                                 "\" protocol=\"USB\">" + deviceElements + "</device></device-arrival>";
        tinyxml2::XMLDocument document;
        if (document.Parse(text.c_str()) != tinyxml2::XML_SUCCESS)
            throw std::runtime_error("bad description: " + text);
        server->dispatch(*document.RootElement());
        device = registry.find({7, kDeviceId});
    }

    // The server's echo: a set of (id, value) items for the device.
    void echo(const std::vector<Item>& items)
    {
        std::string text = "<set devid=\"" + std::to_string(kDeviceId) + "\">";
        for (const auto& [id, value] : items)
            text += "<item id=\"" + std::to_string(id) + "\" value=\"" + value + "\"/>";
        text += "</set>";
        dispatch(text);
    }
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

} // namespace paneltest
