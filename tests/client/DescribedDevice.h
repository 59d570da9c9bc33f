#pragma once

// A client device built from a description without a network, as a server's
// arrival message makes it, with a log of the set requests it sends.

#include "client/Device.h"
#include "client/DeviceRegistry.h"
#include "client/EventDispatcher.h"
#include "client/Server.h"

#include <tinyxml2.h>

#include <memory>
#include <string>
#include <vector>

namespace clienttest {

// Collects what devices and approval lists send.
class SentLog : public EventDispatcher
{
public:
    void dispatchToServer(const Server& server, const std::string& text) override
    {
        sent.push_back(text);
        servers.push_back(server.getConnectionId());
    }
    void dispatchForDevice(const Device& device, const std::string& text) override
    {
        if (auto server = device.getServer())
            dispatchToServer(*server, text);
    }
    std::string takeOne()
    {
        if (sent.size() != 1)
            return "<" + std::to_string(sent.size()) + " messages>";
        auto text = sent.front();
        sent.clear();
        servers.clear();
        return text;
    }
    void clear()
    {
        sent.clear();
        servers.clear();
    }
    std::vector<std::string> sent;
    std::vector<ConnectionId> servers;
};

// The exact text of a set request with one item.
inline std::string oneItemSet(int devid, int id, const std::string& value)
{
    return "<set devid=\"" + std::to_string(devid) + "\">\n    <item id=\"" + std::to_string(id) + "\" value=\"" +
           value + "\"/>\n</set>\n";
}

inline std::string setItem(int id, const std::string& value)
{
    return "<item id=\"" + std::to_string(id) + "\" value=\"" + value + "\"/>";
}

// A server (connection 7) with one device registered from `description`,
// whose "device" element must carry id="3".
class DescribedDevice
{
public:
    explicit DescribedDevice(const std::string& description)
    {
        server = std::make_shared<Server>(7, "studio", "", &registry);
        tinyxml2::XMLDocument document;
        document.Parse(("<device-arrival>" + description + "</device-arrival>").c_str());
        server->dispatch(*document.RootElement());
        device = registry.find({7, 3});
    }
    // Applies a bundle of items as the server's echo does; false when the
    // text does not parse.
    bool applySet(const std::string& items)
    {
        tinyxml2::XMLDocument document;
        const std::string text = "<set devid=\"3\">" + items + "</set>";
        if (document.Parse(text.c_str()) != tinyxml2::XML_SUCCESS)
            return false;
        server->dispatch(*document.RootElement());
        return true;
    }

    SentLog sent;
    DeviceRegistry registry{&sent};
    std::shared_ptr<Server> server;
    std::shared_ptr<Device> device;
};

} // namespace clienttest
