#pragma once

// The switch thread's loop on one stream of the kernel driver: four waits
// for driver events kept in flight, every completion handed on in the order
// the waits were issued (so capture and playback never swap after an
// overload), and each wait issued again right after its event was handled,
// except after a Retire. The four slot records (request state, answer) are
// made with the loop and used again for every wait, so the loop allocates
// nothing and takes no process-wide lock per period.

#include "driver/asio/KernelInterface.h"

#include "platform/DeviceIo.h"
#include "platform/Event.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace asio {

class StreamLoop
{
public:
    class Events
    {
    public:
        virtual void period(const kernel::AsioDriverEvent& event) = 0;
        // Any event but a period or a retirement.
        virtual void driverEvent(const kernel::AsioDriverEvent& event) = 0;

    protected:
        ~Events() = default;
    };

    explicit StreamLoop(Events& events) : m_events(events) {}
    StreamLoop(const StreamLoop&) = delete;
    StreamLoop& operator=(const StreamLoop&) = delete;

    // Runs until `stop` is signalled or waiting fails, joining real-time
    // scheduling where permitted when `realTime`; cancels the waits still
    // in flight before it returns.
    void run(platform::deviceio::DeviceHandle device, uint64_t stream, platform::Event& stop, bool realTime);

    // Waits that completed with an error (their slots stay idle).
    uint64_t failedWaits() const { return m_failedWaits.load(); }

private:
    static constexpr size_t kSlots = 4;

    bool issueWait(size_t slot);
    void handle(size_t slot);

    Events& m_events;
    platform::deviceio::DeviceHandle m_device = platform::deviceio::kInvalidDeviceHandle;
    uint64_t m_stream = 0;
    std::array<platform::deviceio::Overlapped, kSlots> m_slots;
    std::array<kernel::AsioDriverEvent, kSlots> m_answers{};
    std::array<uint64_t, kSlots> m_issued{}; // issue order; 0: idle
    uint64_t m_issueCounter = 0;
    std::atomic<uint64_t> m_failedWaits{0};
};

} // namespace asio
