#pragma once

#include "pal-impl/common/DeviceBase.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace Pal {

class DiceRootDriver;

// A device behind a root driver. Its clock, sample-rate and buffer-size
// operations go to the root driver; its clock state and the notification
// bits it has signalled are kept here until dispatched.
class DiceDevice : public DeviceBase
{
public:
    DiceDevice(std::shared_ptr<DiceRootDriver> root, uint64_t handle);
    ~DiceDevice() override;

    bool supportsSampleRate(uint32_t rate) override;
    int setSampleRate(uint32_t rate) override;
    uint32_t sampleRate() override;
    int setClockSource(uint32_t source) override;
    uint32_t clockSource() override;
    bool isClockLocked() override;
    uint32_t minBufferSize() override;
    uint32_t maxBufferSize() override;
    uint32_t bufferSize() override;
    void setBufferSize(uint32_t size) override;

    void init() override;
    bool dispatchChanges() override;
    void handleNotification(uint32_t mask) override;
    int sendCommand(uint16_t category, uint16_t command, const void* data, size_t size, void* response,
                    size_t* responseSize) override;
    uint32_t maxTransferSize() override;

    uint64_t handle() const { return m_handle; }

    // Notification bits at creation: every change counts as pending.
    static constexpr uint32_t kInitialPendingMask = 0x1FFFFF;

private:
    struct ClockState
    {
        uint32_t clockWord = 0;
        uint32_t thirdValue = 0;
        uint16_t source = 0;
        uint16_t secondValue = 0;
        bool locked = false;
    };

    int rootCommand(uint16_t command, uint32_t value, void* response, size_t* responseSize);

    // The root driver outlives every device that refers to it.
    std::shared_ptr<DiceRootDriver> m_root;
    uint64_t m_handle;
    // Guards the clock state and the pending notification bits between the
    // root driver's event thread (handleNotification) and whoever dispatches
    // the changes. Delegates are called with it held (dispatchChanges);
    // recursive, so a delegate that calls back into the device on the same
    // thread does not deadlock.
    std::recursive_mutex m_mutex;
    ClockState m_clock;
    ClockState m_previousClock;
    uint32_t m_pendingMask = kInitialPendingMask;
    // What host threads read of the clock state.
    std::atomic<uint32_t> m_publishedSource{0};
    std::atomic<bool> m_publishedLocked{false};
};

} // namespace Pal
