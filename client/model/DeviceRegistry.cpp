/*
 * Keeps the live devices in an ordered map and decides which of them may send. Taking a device in
 * gives it the registry's sender; replacing it, dropping its server or destroying the registry
 * takes the sender away again, because others may hold the same shared pointer for longer. Keys
 * sort by connection first and device id second, so one server's devices lie side by side.
 */
#include "client/model/DeviceRegistry.h"

#include "client/model/Device.h"

#include <limits>

DeviceRegistry::DeviceRegistry(EventDispatcher* sender) : m_sender(sender) {}

DeviceRegistry::~DeviceRegistry()
{
    for (auto& [key, device] : m_devices)
        device->setSender(nullptr);
}

bool DeviceRegistry::add(const DeviceKey& key, const std::shared_ptr<Device>& device)
{
    if (!device)
        return false;
    // A new key creates an empty slot here, so a null slot means nothing was replaced. Adding the
    // same object again does not count as a replacement either, and it keeps its sender.
    auto& slot = m_devices[key];
    const bool replaced = slot != nullptr && slot != device;
    // The object a repeated arrival replaces stands for the same device on
    // the server: what its holders still send (the old window's
    // unsubscription above all) would undo what the new object asks for.
    if (replaced)
        slot->setSender(nullptr);
    slot = device;
    device->setSender(m_sender);
    return replaced;
}

std::shared_ptr<Device> DeviceRegistry::find(const DeviceKey& key) const
{
    if (key.connectionId == 0 && key.deviceId == -1)
        return m_devices.empty() ? nullptr : m_devices.begin()->second;
    const auto it = m_devices.find(key);
    return it == m_devices.end() ? nullptr : it->second;
}

bool DeviceRegistry::contains(const std::shared_ptr<Device>& device) const
{
    if (!device)
        return false;
    for (const auto& [key, held] : m_devices)
    {
        if (held == device)
            return true;
    }
    return false;
}

std::size_t DeviceRegistry::erase(const DeviceKey& key)
{
    return m_devices.erase(key);
}

std::size_t DeviceRegistry::countServerDevices(ConnectionId connectionId) const
{
    // The smallest possible id starts the search before the server's first device. With keys
    // (1,4), (2,0), (2,7) and (3,1), connection 2 starts at (2,0) and counts 2.
    const auto first = m_devices.lower_bound({connectionId, std::numeric_limits<int>::min()});
    std::size_t count = 0;
    for (auto it = first; it != m_devices.end() && it->first.connectionId == connectionId; ++it)
        ++count;
    return count;
}

void DeviceRegistry::removeServerDevices(ConnectionId connectionId)
{
    for (auto it = m_devices.begin(); it != m_devices.end();)
    {
        if (it->first.connectionId == connectionId)
        {
            it->second->setSender(nullptr);
            // The iterator returned by erase is the next entry; the erased one must not be
            // advanced.
            it = m_devices.erase(it);
        }
        else
        {
            ++it;
        }
    }
}
