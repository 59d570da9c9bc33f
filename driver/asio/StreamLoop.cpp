/*
 * Keeps several wait requests outstanding at the kernel driver, so that events can be answered
 * while an earlier one is being handled. run() fills the slots, sleeps until a request completes
 * or the stop event fires, and passes the oldest completed answer to handle(), which dispatches it
 * and reissues the slot. A slot's issue number gives its age, and 0 marks it idle.
 */
#include "driver/asio/StreamLoop.h"

#include "platform/RealTime.h"

#include <chrono>

namespace asio {

namespace dio = platform::deviceio;
using namespace kernel;

bool StreamLoop::issueWait(size_t slot)
{
    m_answers[slot] = AsioDriverEvent{};
    AsioWaitRequest request{m_stream, 0};
    uint32_t bytes = 0;
    // Numbers start at 1 in each run, which leaves 0 free to mean idle.
    m_issued[slot] = ++m_issueCounter;
    if (dio::deviceIoControl(m_device, requestCode(IOCTL_ASIO_WAIT_EVENT), &request, sizeof request, &m_answers[slot],
                             sizeof m_answers[slot], &bytes, &m_slots[slot]) ||
        dio::lastError() == dio::kErrorIoPending)
        return true;
    m_issued[slot] = 0; // the slot stays idle
    return false;
}

void StreamLoop::handle(size_t slot)
{
    uint32_t bytes = 0;
    if (!dio::getOverlappedResult(m_device, m_slots[slot], &bytes, false))
    {
        // A wait that failed (the device went, the request was cancelled)
        // leaves its slot idle rather than failing again at once.
        m_issued[slot] = 0;
        ++m_failedWaits;
        return;
    }
    const AsioDriverEvent& event = m_answers[slot];
    if (event.type == Retire)
    {
        m_issued[slot] = 0; // retired for good
        return;
    }
    if (event.type == Period)
        m_events.period(event);
    else
        m_events.driverEvent(event);
    // Reissue only after the callback has returned: event refers to this slot's answer, which
    // issueWait clears.
    issueWait(slot);
}

void StreamLoop::run(dio::DeviceHandle device, uint64_t stream, platform::Event& stop, bool realTime)
{
    m_device = device;
    m_stream = stream;
    m_issueCounter = 0;
    for (size_t slot = 0; slot < kSlots; ++slot)
        issueWait(slot);
    platform::RealTimeScheduling scheduling;
    if (realTime)
        scheduling.join(true); // where permitted; the thread runs on without it

    const int stopFd = stop.fd();
    std::array<dio::Overlapped*, kSlots> active{};
    std::array<size_t, kSlots> activeSlot{};
    for (;;)
    {
        size_t count = 0;
        for (size_t slot = 0; slot < kSlots; ++slot)
            if (m_issued[slot] != 0)
            {
                active[count] = &m_slots[slot];
                activeSlot[count++] = slot;
            }
        // Results 0 to count - 1 index the active slots, and count itself means the stop
        // descriptor. With every slot idle, only the stop can wake the loop.
        const int woken = dio::waitForOverlapped(active.data(), count, &stopFd, 1);
        if (stop.wait(std::chrono::milliseconds(0))) // manual reset: it stays signalled
            break;
        if (woken < 0 || woken > int(count))
            break;
        if (woken == int(count))
            continue;
        // Several requests may have completed at once, and events must be handled in issue order.
        // If slots numbered 5 and 3 are both done and the first is reported, the one numbered 3
        // goes first.
        size_t oldest = activeSlot[size_t(woken)];
        for (size_t i = 0; i < count; ++i)
        {
            const size_t slot = activeSlot[i];
            if (m_issued[slot] < m_issued[oldest] && !m_slots[slot].pending())
                oldest = slot;
        }
        handle(oldest);
    }

    scheduling.revert();
    // The slot records must outlive their requests.
    for (size_t slot = 0; slot < kSlots; ++slot)
        if (m_slots[slot].pending())
        {
            dio::cancelIoEx(m_device, &m_slots[slot]);
            uint32_t bytes = 0;
            // Blocks until the request has really ended, since its completion may still write to
            // the slot and its answer. An event that arrives this late is dropped.
            dio::getOverlappedResult(m_device, m_slots[slot], &bytes, true);
        }
    m_issued.fill(0);
}

} // namespace asio
