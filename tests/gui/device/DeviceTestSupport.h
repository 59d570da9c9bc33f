#pragma once

// A device of the client model without a network: built from a description
// as a server's arrival makes it, with every set it writes recorded, and
// echoes applied as the server's "set" bundles.

#include "client/Device.h"
#include "client/DeviceRegistry.h"
#include "client/EventDispatcher.h"
#include "client/Server.h"

#include <tinyxml2.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace devicetest {

class SentLog : public EventDispatcher
{
public:
    void dispatchToServer(const Server&, const std::string& text) override { sent.push_back(text); }
    void dispatchForDevice(const Device& device, const std::string& text) override
    {
        if (auto server = device.getServer())
            dispatchToServer(*server, text);
    }
    // Everything sent since the last take, then forgotten.
    std::vector<std::string> take()
    {
        auto all = std::move(sent);
        sent.clear();
        return all;
    }
    std::vector<std::string> sent;
};

inline std::string item(int id, const std::string& value)
{
    return "<item id=\"" + std::to_string(id) + "\" value=\"" + value + "\"/>";
}

// The set a device writes for these items (one "item" line each).
inline std::string setText(int devid, const std::vector<std::pair<int, std::string>>& items)
{
    std::string text = "<set devid=\"" + std::to_string(devid) + "\">\n";
    for (const auto& [id, value] : items)
        text += "    <item id=\"" + std::to_string(id) + "\" value=\"" + value + "\"/>\n";
    return text + "</set>\n";
}

class ModelDevice
{
public:
    explicit ModelDevice(const std::string& description, int devid = 3) : m_devid(devid)
    {
        server = std::make_shared<Server>(7, "studio", "", &registry);
        tinyxml2::XMLDocument document;
        document.Parse(("<device-arrival>" + description + "</device-arrival>").c_str());
        server->dispatch(*document.RootElement());
        device = registry.find({7, devid});
        if (!device)
            throw std::runtime_error("the description made no device");
    }
    // A "set" bundle from the server.
    void echo(const std::string& items)
    {
        tinyxml2::XMLDocument document;
        const std::string text = "<set devid=\"" + std::to_string(m_devid) + "\">" + items + "</set>";
        if (document.Parse(text.c_str()) != tinyxml2::XML_SUCCESS)
            throw std::runtime_error("bad set: " + text);
        server->dispatch(*document.RootElement());
    }

    SentLog sent;
    DeviceRegistry registry{&sent};
    std::shared_ptr<Server> server;
    std::shared_ptr<Device> device;

private:
    int m_devid;
};

} // namespace devicetest
