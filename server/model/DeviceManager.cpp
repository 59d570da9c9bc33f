#include "server/model/DeviceManager.h"

#include "server/Singleton.h"

namespace Pal2 {

namespace {
std::atomic<void*> g_deviceManagerSlot{nullptr};
}

DeviceManager::DeviceManager(ManagerDelegate* delegate)
    : Timer(cPollPeriodMs)
    , m_delegate(delegate)
{
    ClaimSingletonSlot(g_deviceManagerSlot, this, "Pal2DeviceManager");
    try {
        Timer::Start();
    } catch (...) {
        g_deviceManagerSlot = nullptr;
        throw;
    }
}

DeviceManager::~DeviceManager()
{
    Timer::Stop();
    void* self = this;
    g_deviceManagerSlot.compare_exchange_strong(self, nullptr);
}

bool DeviceManager::WriteDeviceDescriptions(std::ostream&)
{
    std::lock_guard lock(m_mutex);
    return false; // no device is mounted
}

bool DeviceManager::CollectDeviceValues(std::vector<std::string>&)
{
    std::lock_guard lock(m_mutex);
    return false;
}

std::string DeviceManager::DeviceValues(std::uint32_t)
{
    std::lock_guard lock(m_mutex);
    return {};
}

bool DeviceManager::QueueSet(const SetRequest& request)
{
    {
        std::lock_guard lock(m_mutex);
        m_setQueue.push_back(request);
    }
    m_wake.notify_one();
    return true;
}

std::size_t DeviceManager::PendingSetCount()
{
    std::lock_guard lock(m_mutex);
    return m_setQueue.size();
}

void DeviceManager::Tick()
{
    // A poll is never queued twice: ticks while one is due do nothing.
    if (!m_pollDue.exchange(true))
        m_wake.notify_one();
}

void DeviceManager::ProcessEvents(int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    const auto hasWork = [this] { return m_pollDue.load() || !m_setQueue.empty(); };
    if (!hasWork()) {
        if (timeoutMs <= 0)
            return;
        // The tick signals without the mutex, so its wake-up can fall between
        // the test above and the wait; the work is then found one time-out
        // later at most.
        if (m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs)) == std::cv_status::timeout)
            return;
    }

    if (!m_setQueue.empty())
        ApplyQueuedSets();

    // The poll flag is cleared every pass; with no device mounted there is
    // nothing to poll, whether or not a client listens.
    m_pollDue = false;
}

void DeviceManager::ApplyQueuedSets()
{
    // Applied strictly in arrival order; a set for a device id that no
    // device has is dropped without a report.
    while (!m_setQueue.empty())
        m_setQueue.pop_front();
}

void DeviceManager::Stop()
{
    Timer::Stop();
    std::lock_guard lock(m_mutex);
    m_setQueue.clear();
}

} // namespace Pal2
