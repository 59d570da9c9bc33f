#pragma once

#include "pal-impl/dice/DiceProtocol.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Pal {

class DiceDevice;
class SystemDelegate;

// One instance of the interfaces' kernel driver: its status, the devices
// behind it and how driver events become device changes. How commands reach
// the driver is the derived class's business.
class DiceRootDriver : public std::enable_shared_from_this<DiceRootDriver>
{
public:
    explicit DiceRootDriver(SystemDelegate* delegate);
    virtual ~DiceRootDriver();
    DiceRootDriver(const DiceRootDriver&) = delete;
    DiceRootDriver& operator=(const DiceRootDriver&) = delete;

    // Attaches to the driver and announces the devices behind it.
    virtual void open();
    virtual void close();
    // One device command; `handle` 0 addresses the root driver itself.
    // Failures are thrown; returns 0.
    virtual int sendCommand(uint64_t handle, uint16_t category, uint16_t command, const void* data, size_t size,
                            void* response, size_t* responseSize) = 0;

    // Handles one driver event (the derived class holds the root mutex).
    void handleEvent(const Dice::DriverEvent& event);

    void readStatus();
    void updateDevices();
    void updateStatus();
    void dispatchDeviceChanges();

    // Shuts down every listed device, reports it removed and empties the
    // list: the driver has gone and its devices with it.
    void removeAllDevices();
    // Empties the list without telling anyone (the library is stopping).
    void releaseDevices();

    std::vector<std::shared_ptr<DiceDevice>> devices() const;

    // Published fields of the current status, readable from any thread.
    uint32_t sampleRate() const { return m_sampleRate.load(); }
    // A rate the device accepted is the rate from then on: the status read
    // that its change event brings comes later, and a caller comparing with
    // the old rate until then would skip a change back to it.
    void noteSampleRateSet(uint32_t rate) { m_sampleRate.store(rate); }
    uint32_t bufferSize() const { return m_bufferSize.load(); }
    uint32_t minBufferSize() const { return m_minBufferSize.load(); }
    uint32_t maxBufferSize() const { return m_maxBufferSize.load(); }

protected:
    SystemDelegate* systemDelegate() const { return m_delegate; }

private:
    void removeDevice(const std::shared_ptr<DiceDevice>& device);

    SystemDelegate* m_delegate;
    Dice::RootStatus m_status;
    Dice::RootStatus m_previousStatus;
    std::atomic<uint32_t> m_sampleRate{0};
    std::atomic<uint32_t> m_bufferSize{0};
    std::atomic<uint32_t> m_minBufferSize{0};
    std::atomic<uint32_t> m_maxBufferSize{0};
    // Guards the list itself only; never held across a callback.
    mutable std::mutex m_listMutex;
    std::vector<std::shared_ptr<DiceDevice>> m_devices;
};

} // namespace Pal
