#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "common/Timer.h"
#include "server/ClientProtocol.h"
#include "server/model/Pal2Manager.h"

namespace Pal2 {

// The server's device manager. It runs the device thread's passes: queued
// client sets, then the 40 ms poll while clients listen. The platform access
// library and the device objects are not attached yet, so no device is ever
// mounted: descriptions and value bundles are empty, and a set finds no
// device with its id and is dropped, as a set for an unknown device is.
class DeviceManager final : public Manager, private Timer
{
public:
    static constexpr int cPollPeriodMs = 40;

    // Claims the process-wide slot ("Pal2DeviceManager singleton violation")
    // and starts the poll timer.
    explicit DeviceManager(ManagerDelegate* delegate);
    ~DeviceManager() override;

    bool WriteDeviceDescriptions(std::ostream& out) override;
    bool CollectDeviceValues(std::vector<std::string>& bundles) override;
    std::string DeviceValues(std::uint32_t deviceId) override;
    bool QueueSet(const SetRequest& request) override;
    void ProcessEvents(int timeoutMs) override;
    void Stop() override;

    // Sets waiting for the device thread.
    std::size_t PendingSetCount();

private:
    void Tick() override;
    void ApplyQueuedSets(); // device-manager mutex held

    ManagerDelegate* m_delegate;
    std::mutex m_mutex; // the device-manager mutex
    std::condition_variable m_wake;
    std::deque<SetRequest> m_setQueue;
    std::atomic<bool> m_pollDue{false};
};

} // namespace Pal2
