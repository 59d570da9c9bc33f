#pragma once

// The model's record of one connected server: made from its connection's
// announcement, it routes the server's messages (device arrival and
// removal, value bundles, approvals), owns the approval list, and takes its
// devices out of the model when it goes. Message thread only.

#include "client/net/ServerConnection.h"

#include <cstddef>
#include <memory>
#include <string>

namespace tinyxml2 {
class XMLElement;
}

class Authorisation;
class DeviceRegistry;

class Server : public std::enable_shared_from_this<Server>
{
public:
    Server(ConnectionId id, std::string hostName, std::string version, DeviceRegistry* registry);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Empty without an element; else a server with its "hostname" and "version".
    // The most devices one server serves: three interface classes of five.
    static constexpr std::size_t kMaxDevices = 15;

    static std::shared_ptr<Server> create(ConnectionId id, const tinyxml2::XMLElement* announcement,
                                          DeviceRegistry* registry);

    // Routes one message by its root element's name. True when a device
    // registered before was replaced by a new object (a repeated arrival).
    bool dispatch(const tinyxml2::XMLElement& root);

    ConnectionId getConnectionId() const { return m_connectionId; }
    const std::string& getHostName() const { return m_hostName; }
    const std::string& getVersion() const { return m_version; }
    const std::shared_ptr<Authorisation>& getAuthorisation() const { return m_authorisation; }

private:
    bool handleDeviceArrival(const tinyxml2::XMLElement& element);
    void handleDeviceRemoval(const tinyxml2::XMLElement& element);
    void handleSet(const tinyxml2::XMLElement& element);
    void handleApproval(const tinyxml2::XMLElement& element);

    DeviceRegistry* m_registry;
    std::shared_ptr<Authorisation> m_authorisation;
    std::string m_hostName;
    std::string m_version;
    ConnectionId m_connectionId;
};
