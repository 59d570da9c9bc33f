#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct SetRequest;

namespace Pal2 {

// The device manager as the master device manager holds it. The device thread
// runs ProcessEvents and Stop; the other operations lock the device manager
// and may be called from any thread.
class Manager
{
public:
    virtual ~Manager() = default;

    // What a client's handshake tells of the devices, framed: the arrival
    // holding every device's description in mount order (empty when there is
    // no device) and every device's whole value bundle.
    struct DeviceTexts
    {
        std::string arrival;
        std::vector<std::string> bundles;
    };
    // Hands the devices' texts to `withDevices` before the device manager's
    // lock is let go. The device thread sends arrivals and removals holding
    // that lock, so what `withDevices` sends takes its place among them: a
    // client is never told of a device after it was told it went, nor left
    // untold of one that goes or comes afterwards. The texts are made once
    // and shared by every handshake until the devices change (descriptions
    // at a mount or removal, a device's values once the device thread has
    // reported changes of it), so a handshake holds the lock only for its
    // sends. Not called once the server stops.
    using DevicesHandler = std::function<void(const DeviceTexts& devices)>;
    virtual void DescribeDevices(const DevicesHandler& withDevices) = 0;
    // One device's whole value bundle; empty when no device has that id.
    // `withValues`, when given, is called with it before the device
    // manager's lock is let go: no change of the device is sent meanwhile
    // (the device thread sends them holding that lock).
    virtual std::string DeviceValues(std::uint32_t deviceId,
                                     const std::function<void(const std::string&)>& withValues = {}) = 0;
    // Queues a client's set for the device thread. A client with its bound
    // of sets queued waits here until the device thread has taken them
    // (so its socket is not read meanwhile); false when the set was not
    // queued because the server stops.
    virtual bool QueueSet(const SetRequest& request, std::uint32_t clientId) = 0;
    // Any thread: the server stops. Sets not yet applied are dropped, a
    // waiting client is let go, and a pass ends after the set in hand.
    virtual void RequestStop() = 0;
    // One pass of the device thread: device events, queued sets, then the
    // poll; waits up to timeoutMs for work when there is none.
    virtual void ProcessEvents(int timeoutMs) = 0;
    // Device thread, after the last pass; may be called again.
    virtual void Stop() = 0;
};

// What the device manager reports, on the device thread while it holds its
// own mutex. Implemented by the master device manager.
class ManagerDelegate
{
public:
    virtual ~ManagerDelegate() = default;

    virtual void OnDeviceArrival(std::uint32_t deviceId, const std::string& description) = 0;
    virtual void OnDeviceRemoval(std::uint32_t deviceId) = 0;
    virtual void OnItemsChanged(std::uint32_t deviceId, const std::string& items) = 0;
    // One poll's changes, device by device in mount order (devices without
    // changes left out). The master device manager sends each client its
    // devices' bundles of the poll in one write.
    using DeviceItems = std::pair<std::uint32_t, std::string>;
    virtual void OnDevicesPolled(const std::vector<DeviceItems>& changes)
    {
        for (const auto& [deviceId, items] : changes)
            OnItemsChanged(deviceId, items);
    }
    // The device class of a model name, or empty when the class list has none.
    virtual std::string DeviceClassFor(const std::string& modelName) = 0;
    // True while somebody listens, so the devices are worth polling.
    virtual bool ShouldPoll() = 0;
};

} // namespace Pal2
