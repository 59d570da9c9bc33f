#pragma once

// The model's live devices, keyed by server connection and device id. A
// device taken in gets the registry's sender; the devices of a server that
// goes, and a device replaced by a repeated arrival, lose it, so a device
// still held by a controller sends nothing more.

#include "client/net/ServerConnection.h"

#include <map>
#include <memory>
#include <utility>

class Device;
class EventDispatcher;

struct DeviceKey
{
    ConnectionId connectionId = 0;
    int deviceId = -1;
    auto operator<=>(const DeviceKey&) const = default;
};

class DeviceRegistry
{
public:
    explicit DeviceRegistry(EventDispatcher* sender);
    ~DeviceRegistry();
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    // Stores the device (replacing one under the key, which loses its
    // sender) and gives it the sender. True when a device was replaced.
    bool add(const DeviceKey& key, const std::shared_ptr<Device>& device);
    // The device under the key; (0, -1) gives the first in key order.
    std::shared_ptr<Device> find(const DeviceKey& key) const;
    bool contains(const std::shared_ptr<Device>& device) const;
    std::size_t erase(const DeviceKey& key);
    void removeServerDevices(ConnectionId connectionId);

    std::size_t size() const { return m_devices.size(); }
    std::size_t countServerDevices(ConnectionId connectionId) const;
    EventDispatcher* getSender() const { return m_sender; }
    const std::map<DeviceKey, std::shared_ptr<Device>>& getDevices() const { return m_devices; }

private:
    EventDispatcher* m_sender;
    std::map<DeviceKey, std::shared_ptr<Device>> m_devices;
};
