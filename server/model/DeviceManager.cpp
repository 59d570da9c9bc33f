#include "server/model/DeviceManager.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "common/Framing.h"
#include "common/Logging.h"
#include "common/Singleton.h"
#include "platform/Memory.h"
#include "server/ClientProtocol.h"

namespace Pal2 {

namespace {

std::atomic<void*> g_deviceManagerSlot{nullptr};

const char* eventTraceText(uint32_t code)
{
    switch (code)
    {
    case DeviceEventSampleRate:
        return "Sample rate notification from device: ";
    case DeviceEventClockSource:
        return "Clock source notification from device: ";
    case DeviceEventClockLock:
        return "Locked notification from device: ";
    case DeviceEventFirmwareProgress:
        return "Firmware progress notification from device: ";
    case DeviceEventUserNotification:
        return "User notification from device: ";
    default:
        return nullptr;
    }
}

bool IsLargeSet(const SetRequest& request)
{
    std::size_t bytes = 0;
    for (const auto& item : request.items)
        bytes += item.value.size();
    return bytes >= DeviceManager::kLargeSetText;
}

} // namespace

DeviceManager::DeviceManager(ManagerDelegate* delegate)
    : DeviceManager(delegate, [](Pal::SystemDelegate* self) { return Pal::System::createSystem(self); })
{
}

DeviceManager::DeviceManager(ManagerDelegate* delegate, const SystemFactory& systemFactory,
                             std::filesystem::path descriptionFolder)
    : m_delegate(delegate)
    , m_descriptionFolder(std::move(descriptionFolder))
    , m_pollGrid(Clock::now(), std::chrono::milliseconds(kPollPeriodMs))
    , m_nextPoll(m_pollGrid.NextAfter(m_pollGrid.Origin()))
{
    ClaimSingletonSlot(g_deviceManagerSlot, this, "Pal2DeviceManager");
    try
    {
        // Devices already present are announced during this call; their
        // events wait in the queues for the first pass.
        m_system = systemFactory(this);
    }
    catch (...)
    {
        if (m_system)
            m_system->shutdown();
        ReleaseSingleton();
        throw;
    }
}

DeviceManager::~DeviceManager()
{
    // Normally stopped already; otherwise the library must not call back
    // into what is being destroyed.
    if (m_system && !m_systemShutDown)
        m_system->shutdown();
    {
        std::lock_guard lock(m_mutex);
        m_devices.clear();
        m_delegates.clear();
    }
    ReleaseSingleton();
}

void DeviceManager::ReleaseSingleton()
{
    void* self = this;
    g_deviceManagerSlot.compare_exchange_strong(self, nullptr);
}

// ---- Library side ----

bool DeviceManager::supportsUsbDevice(unsigned int productId)
{
    static const std::set<unsigned int> kSupported = [] {
        std::set<unsigned int> ids;
        for (unsigned int id = 0x8200; id <= 0x8208; ++id)
            ids.insert(id);
        for (unsigned int id = 0x820A; id <= 0x820C; ++id)
            ids.insert(id);
        for (unsigned int id = 0x8210; id <= 0x8215; ++id)
            ids.insert(id);
        return ids;
    }();
    return kSupported.count(productId) != 0;
}

void DeviceManager::deviceAdded(std::shared_ptr<Pal::Device> device)
{
    TRACE(TraceDevices, "DeviceManager::deviceAdded(" << static_cast<const void*>(device.get()) << ")");
    const auto lock = LockAsOther();
    auto delegate = std::make_shared<DeviceDelegate>(std::move(device));
    delegate->AttachObserver(this);
    m_delegates.push_back(std::move(delegate));
}

void DeviceManager::deviceRemoved(std::shared_ptr<Pal::Device> device)
{
    TRACE(TraceDevices, "DeviceManager::deviceRemoved(" << static_cast<const void*>(device.get()) << ")");
    // Both locks together, without a fixed order between them.
    std::unique_lock events(m_eventMutex, std::defer_lock);
    std::unique_lock manager(m_mutex, std::defer_lock);
    ++m_othersWaiting;
    std::lock(events, manager);
    Entered();
    const auto found = std::find_if(m_delegates.begin(), m_delegates.end(),
                                    [&](const auto& delegate) { return delegate->Device() == device; });
    if (found == m_delegates.end())
        return;
    m_eventQueue.emplace_back(DeviceEventRemove, found->get());
    ++m_eventCount;
    events.unlock();
    manager.unlock();
    WakeDeviceThread();
}

void DeviceManager::OnDelegateEvent(uint32_t eventCode, DeviceDelegate* delegate)
{
    {
        std::lock_guard lock(m_eventMutex);
        m_eventQueue.emplace_back(eventCode, delegate);
        ++m_eventCount;
    }
    WakeDeviceThread();
}

std::unique_lock<std::mutex> DeviceManager::LockAsOther()
{
    ++m_othersWaiting;
    std::unique_lock lock(m_mutex);
    Entered();
    return lock;
}

void DeviceManager::Entered()
{
    {
        std::lock_guard turn(m_turnMutex);
        ++m_othersEntered;
    }
    m_othersTurn.notify_one();
}

void DeviceManager::LetOthersIn()
{
    const std::uint64_t waiting = m_othersWaiting.load();
    if (m_othersEntered.load() >= waiting)
        return;
    // The mutex is free: those that wait for it now get it, one after the
    // other; those that come later wait for the next pass at most.
    std::unique_lock turn(m_turnMutex);
    m_othersTurn.wait(turn, [&] { return m_othersEntered.load() >= waiting || m_stopRequested.load(); });
}

void DeviceManager::WakeDeviceThread()
{
    {
        std::lock_guard lock(m_wakeMutex);
        m_wakeRequested = true;
    }
    m_wake.notify_one();
}

// ---- Client side ----

const Manager::DeviceTexts& DeviceManager::DeviceTextsHeld()
{
    if (m_descriptionsStale)
    {
        // Descriptions say what items a device has, fixed at its mount.
        std::ostringstream descriptions;
        for (const auto& device : m_devices)
            device->WriteDescription(descriptions);
        m_deviceTexts.arrival = m_devices.empty() ? std::string() : MakeDeviceArrivalMessage(descriptions.str());
        m_deviceTexts.bundles.assign(m_devices.size(), std::string());
        m_bundleStale.assign(m_devices.size(), true);
        m_descriptionsStale = false;
    }
    for (std::size_t i = 0; i < m_devices.size(); ++i)
    {
        if (!m_bundleStale[i])
            continue;
        std::ostringstream values;
        m_devices[i]->WriteValues(values);
        m_deviceTexts.bundles[i] = FrameNetworkMessage(values.str());
        m_bundleStale[i] = false;
    }
    return m_deviceTexts;
}

void DeviceManager::ValuesChanged(std::uint32_t deviceId)
{
    if (m_descriptionsStale)
        return; // every bundle is written again anyway
    for (std::size_t i = 0; i < m_devices.size() && i < m_bundleStale.size(); ++i)
        if (m_devices[i]->DeviceId() == deviceId)
            m_bundleStale[i] = true;
}

void DeviceManager::ReportItems(std::uint32_t deviceId, const std::string& items)
{
    ValuesChanged(deviceId);
    m_delegate->OnItemsChanged(deviceId, items);
}

void DeviceManager::ReportPoll()
{
    for (const auto& [deviceId, items] : m_pollChanges)
        ValuesChanged(deviceId);
    m_delegate->OnDevicesPolled(m_pollChanges);
}

void DeviceManager::DescribeDevices(const DevicesHandler& withDevices)
{
    // A stop lets handshakes go, also those that wait for the lock.
    if (m_stopRequested.load())
        return;
    const auto lock = LockAsOther();
    if (!m_stopRequested.load())
        withDevices(DeviceTextsHeld());
}

std::string DeviceManager::DeviceValues(std::uint32_t deviceId,
                                        const std::function<void(const std::string&)>& withValues)
{
    const auto lock = LockAsOther();
    std::string bundle;
    for (const auto& device : m_devices)
    {
        if (device->DeviceId() == deviceId)
        {
            std::ostringstream values;
            device->WriteValues(values);
            bundle = values.str();
            break;
        }
    }
    if (withValues)
        withValues(bundle);
    return bundle;
}

bool DeviceManager::QueueSet(const SetRequest& request, std::uint32_t clientId)
{
    {
        std::unique_lock lock(m_setMutex);
        ClientSets& client = m_clientSets[clientId];
        if (client.sets.size() >= kSetsPerClient && !m_stopRequested.load())
        {
            // At its bound the client's thread waits here and reads nothing
            // more from its socket: the peer's own sends stall, not the server.
            ++client.waiting;
            client.room.wait(lock, [&] { return m_stopRequested.load() || client.sets.size() < kSetsPerClient; });
            --client.waiting;
        }
        if (m_stopRequested.load())
        {
            if (client.sets.empty() && client.waiting == 0)
                m_clientSets.erase(clientId);
            return false;
        }
        if (client.sets.empty())
            m_turns.push_back(clientId);
        client.sets.push_back(request);
        ++m_setCount;
    }
    WakeDeviceThread();
    return true;
}

void DeviceManager::RequestStop()
{
    {
        std::lock_guard lock(m_setMutex);
        m_stopRequested = true;
        for (auto& [clientId, client] : m_clientSets)
            client.room.notify_all();
    }
    {
        // The device thread no longer waits for others to have their turn.
        std::lock_guard turn(m_turnMutex);
    }
    m_othersTurn.notify_all();
    // The library cuts its waits for devices that do not answer short from
    // now on, also the one the pass under way may be in: the stop that
    // follows is never held by them.
    if (m_system)
        m_system->shutdown();
    WakeDeviceThread();
}

std::size_t DeviceManager::PendingSetCount()
{
    return m_setCount.load();
}

std::size_t DeviceManager::PendingSetCount(std::uint32_t clientId)
{
    std::lock_guard lock(m_setMutex);
    const auto found = m_clientSets.find(clientId);
    return found == m_clientSets.end() ? 0 : found->second.sets.size();
}

std::size_t DeviceManager::DeviceCount()
{
    const auto lock = LockAsOther();
    return m_devices.size();
}

std::size_t DeviceManager::DelegateCount()
{
    const auto lock = LockAsOther();
    return m_delegates.size();
}

void DeviceManager::ForEachDevice(const std::function<void(Dice3Device&)>& action)
{
    const auto lock = LockAsOther();
    for (const auto& device : m_devices)
        action(*device);
    // The action may have changed them.
    m_descriptionsStale = true;
}

// ---- Device thread ----

bool DeviceManager::Contain(GenericDevice& device, const char* what, const std::function<void()>& step)
{
    try
    {
        step();
        return true;
    }
    catch (const std::exception& error)
    {
        LogError("Error ", what, " device ", device.DeviceId(), ": ", error.what());
    }
    catch (...)
    {
        LogError("Error ", what, " device ", device.DeviceId(), ": unknown exception");
    }
    // A step cut short may have changed values it did not report.
    ValuesChanged(device.DeviceId());
    return false;
}

void DeviceManager::SetClockForTests(std::function<Clock::time_point()> now)
{
    std::lock_guard lock(m_mutex);
    m_now = std::move(now);
    m_pollGrid = PeriodGrid(Now(), std::chrono::milliseconds(kPollPeriodMs));
    m_nextPoll = m_pollGrid.NextAfter(m_pollGrid.Origin());
}

void DeviceManager::ProcessEvents(int timeoutMs)
{
    LetOthersIn();
    std::unique_lock lock(m_mutex);
    // Read on the device thread: the delegate is its to call. A client that
    // connects while the thread sleeps is polled for from the end of that
    // wait at the latest.
    m_pollWanted = m_delegate->ShouldPoll();
    const bool ticking = !m_stopped && (m_pollWanted || m_timedWorkWaiting);
    {
        // Signals from here on are kept until the wait below.
        std::lock_guard wakeLock(m_wakeMutex);
        m_wakeRequested = false;
    }
    auto now = Now();
    if (!ticking)
        m_nextPoll = m_pollGrid.NextAfter(now); // points without work pass unseen
    const auto pollDue = [&] { return ticking && now >= m_nextPoll; };
    const auto hasWork = [&] { return pollDue() || m_eventCount.load() != 0 || m_setCount.load() != 0; };
    if (!hasWork())
    {
        if (timeoutMs <= 0)
            return;
        if (m_beforeWait)
            m_beforeWait();
        auto deadline = now + std::chrono::milliseconds(timeoutMs);
        if (ticking)
            deadline = std::min(deadline, m_nextPoll);
        // The device-manager mutex is free while the thread waits, so the
        // library can add devices and clients can read the model.
        std::unique_lock wakeLock(m_wakeMutex);
        lock.unlock();
        const bool woken = m_wake.wait_until(wakeLock, deadline, [this] { return m_wakeRequested; });
        wakeLock.unlock();
        lock.lock();
        now = Now();
        if (!woken && !pollDue())
            return;
    }

    m_passCostLeft = kSetCostPerPass;
    if (m_eventCount.load() != 0)
        DispatchEvents();
    if (m_setCount.load() != 0)
        ApplyQueuedSets();

    now = Now();
    if (pollDue())
    {
        if (m_delegate->ShouldPoll())
            Poll();
        // The next point after the poll's end: a poll that ran past points
        // of the grid skips them instead of moving the grid.
        m_nextPoll = m_pollGrid.NextAfter(Now());
    }
    RunTimedWork();
}

void DeviceManager::Poll()
{
    m_pollChanges.clear();
    bool first = true;
    for (std::size_t i = 0; i < m_devices.size(); ++i)
    {
        if (!first)
            ApplySetsDuringPoll();
        first = false;
        Dice3Device& device = *m_devices[i];
        m_stream.Clear();
        Contain(device, "polling", [&] { device.Poll(m_stream); });
        if (!m_stream.Empty())
            m_pollChanges.emplace_back(device.DeviceId(), m_stream.Text());
    }
    if (!m_pollChanges.empty())
        ReportPoll();
    m_pollChanges.clear();
    // Sets that came during the last device or the sends.
    ApplySetsDuringPoll();
}

void DeviceManager::ApplySetsDuringPoll()
{
    if (m_setCount.load() == 0 || m_eventCount.load() != 0 || m_passCostLeft == 0)
        return;
    if (!m_pollChanges.empty())
    {
        ReportPoll();
        m_pollChanges.clear();
    }
    ApplyQueuedSets();
}

void DeviceManager::RunTimedWork()
{
    // Timed work also when nobody listens and no poll runs: refused writes
    // tried again, due flash stores, mounts tried again. The grid goes on
    // waking this thread while any waits.
    bool timedWork = false;
    for (const auto& device : m_devices)
    {
        m_stream.Clear();
        if (!Contain(*device, "retrying the writes of", [&] { timedWork |= device->RetryRefusedWrites(m_stream); }))
            timedWork = true;
        if (!m_stream.Empty())
            ReportItems(device->DeviceId(), m_stream.Text());
        if (!Contain(*device, "storing the state of", [&] { timedWork |= device->StoreStateIfDue(false); }))
            timedWork = true;
    }
    RetryDueMounts();
    m_timedWorkWaiting = timedWork || !m_mountRetries.empty();
}

void DeviceManager::DispatchEvents()
{
    std::deque<std::pair<uint32_t, DeviceDelegate*>> events;
    {
        std::lock_guard lock(m_eventMutex);
        events.swap(m_eventQueue);
        m_eventCount = 0;
    }
    for (const auto& [code, delegate] : events)
    {
        // A delegate removed earlier in this batch is gone.
        const bool known = std::any_of(m_delegates.begin(), m_delegates.end(),
                                       [&](const auto& held) { return held.get() == delegate; });
        if (!known)
            continue;
        switch (code)
        {
        case DeviceEventRemove:
            RemoveDelegate(delegate);
            break;
        case DeviceEventMounted:
            TryMount(delegate);
            break;
        case DeviceEventUnmounted:
            UnmountDevice(delegate);
            break;
        default:
            if (const char* text = eventTraceText(code))
            {
                TRACE(TraceDeviceNotifications, text << delegate->Number());
                HandleDeviceEvent(delegate, code);
            }
            break;
        }
    }
}

void DeviceManager::TryMount(DeviceDelegate* delegate)
{
    const auto now = std::chrono::steady_clock::now();
    auto found = std::find_if(m_mountRetries.begin(), m_mountRetries.end(),
                              [&](const MountRetry& retry) { return retry.delegate == delegate; });
    const bool logFailure = found == m_mountRetries.end() || now - found->lastLine >= kMountRetryLineInterval;
    if (MountDevice(delegate, logFailure) != MountResult::Failed)
    {
        if (found != m_mountRetries.end())
            m_mountRetries.erase(found);
        return;
    }
    if (found == m_mountRetries.end())
        found = m_mountRetries.insert(m_mountRetries.end(), MountRetry{delegate, 0, now, now});
    ++found->attempts;
    const auto pause = std::min(kMountRetryFirstPause * (1 << std::min(found->attempts - 1, 16)),
                                std::chrono::duration_cast<std::chrono::milliseconds>(kMountRetryLongestPause));
    found->next = now + pause;
    if (logFailure)
        found->lastLine = now;
    m_timedWorkWaiting = true;
}

void DeviceManager::RetryDueMounts()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<DeviceDelegate*> due;
    for (const MountRetry& retry : m_mountRetries)
        if (now >= retry.next)
            due.push_back(retry.delegate);
    for (DeviceDelegate* delegate : due)
    {
        TRACE(TraceDevices, "Mounting again: " << delegate->ModelName());
        TryMount(delegate);
    }
}

void DeviceManager::ForgetMountRetry(DeviceDelegate* delegate)
{
    std::erase_if(m_mountRetries, [&](const MountRetry& retry) { return retry.delegate == delegate; });
}

DeviceManager::MountResult DeviceManager::MountDevice(DeviceDelegate* delegate, bool logFailure)
{
    const std::string modelName = delegate->ModelName();
    TRACE(TraceDevices, "Creating delegate: " << static_cast<const void*>(delegate));
    TRACE(TraceDevices, "Mounted: " << modelName);

    std::unique_ptr<Dice3Device> device;
    std::string description;
    bool failed = false;
    // A device that fails its mount is tried again; its steps' lines are
    // held, so each attempt costs one line at most (written below).
    HeldErrorLines held;
    const auto heldText = [&held] {
        if (held.Count() == 0)
            return std::string();
        return " (" + std::to_string(held.Count()) +
               " error lines of the attempt held back, the first: " + held.First() + ")";
    };
    try
    {
        device = createDevice(m_delegate->DeviceClassFor(modelName), *delegate, m_descriptionFolder);
        if (device && device->Load())
        {
            TRACE(TraceDevices, "Initialised: " << modelName);
            std::ostringstream stream;
            device->Initialise(stream);
            stream.str(std::string());
            device->WriteDescription(stream);
            description = stream.str();
        }
        else
            device.reset();
    }
    catch (const std::exception& error)
    {
        held.Drop();
        device.reset();
        failed = true;
        if (logFailure)
            LogError("Error mounting device ", modelName, ": ", error.what(), heldText());
    }
    catch (...)
    {
        held.Drop();
        device.reset();
        failed = true;
        if (logFailure)
            LogError("Error mounting device ", modelName, ": unknown exception", heldText());
    }
    // A mount that worked, or that will not be tried again, says all it had to.
    if (!failed)
        held.WriteHeld();

    if (!device)
    {
        // Ignored until the library removes it, or mounted again later when
        // the device itself failed.
        TRACE(TraceDevices, "Unrecognised device: " << modelName);
        return failed ? MountResult::Failed : MountResult::Ignored;
    }
    m_delegate->OnDeviceArrival(device->DeviceId(), description);
    m_devices.push_back(std::move(device));
    m_descriptionsStale = true;
    return MountResult::Mounted;
}

void DeviceManager::UnmountDevice(DeviceDelegate* delegate)
{
    TRACE(TraceDevices, "Unmounted device number: " << delegate->Number());
    ForgetMountRetry(delegate);
    const auto found = std::find_if(m_devices.begin(), m_devices.end(),
                                    [&](const auto& device) { return device->IsDevice(delegate); });
    if (found == m_devices.end())
        return;
    m_delegate->OnDeviceRemoval((*found)->DeviceId());
    m_devices.erase(found);
    m_descriptionsStale = true;
}

void DeviceManager::HandleDeviceEvent(DeviceDelegate* delegate, uint32_t eventCode)
{
    bool handled = false;
    for (const auto& device : m_devices)
    {
        if (!device->IsDevice(delegate))
            continue;
        handled = true;
        m_stream.Clear();
        Contain(*device, "handling an event of", [&] { device->HandleDeviceEvent(m_stream, eventCode); });
        if (!m_stream.Empty())
            ReportItems(device->DeviceId(), m_stream.Text());
    }
    // Words of a device nobody mounted would otherwise pile up.
    if (!handled && eventCode == DeviceEventUserNotification)
        delegate->TakeUserNotifications();
}

void DeviceManager::RemoveDelegate(DeviceDelegate* delegate)
{
    const auto found =
        std::find_if(m_delegates.begin(), m_delegates.end(), [&](const auto& held) { return held.get() == delegate; });
    if (found == m_delegates.end())
        return;
    TRACE(TraceDevices, "Removing delegate " << static_cast<const void*>(delegate));
    ForgetMountRetry(delegate);
    // A device object still mounted on it goes first: it refers to it.
    const auto mounted = std::find_if(m_devices.begin(), m_devices.end(),
                                      [&](const auto& device) { return device->IsDevice(delegate); });
    if (mounted != m_devices.end())
    {
        m_delegate->OnDeviceRemoval((*mounted)->DeviceId());
        m_devices.erase(mounted);
        m_descriptionsStale = true;
    }
    m_delegates.erase(found);
}

bool DeviceManager::TakeNextSet(SetRequest& request)
{
    std::lock_guard lock(m_setMutex);
    if (m_turns.empty())
        return false;
    const std::uint32_t clientId = m_turns.front();
    m_turns.pop_front();
    const auto found = m_clientSets.find(clientId);
    ClientSets& client = found->second;
    request = std::move(client.sets.front());
    client.sets.pop_front();
    --m_setCount;
    if (!client.sets.empty())
        m_turns.push_back(clientId); // its next set after every other client's
    if (client.waiting != 0)
    {
        if (client.sets.size() == kSetsResumeAt)
            client.room.notify_all();
    }
    else if (client.sets.empty())
        m_clientSets.erase(found);
    return true;
}

void DeviceManager::ApplyQueuedSets()
{
    // The clients take turns, one set each, so however many of them flood,
    // another client's set waits one turn of each at most. The pass's budget
    // ends the turns: device events, mounts and the poll come between them.
    SetRequest request;
    bool large = false;
    while (m_passCostLeft != 0 && !m_stopRequested.load() && TakeNextSet(request))
    {
        large = large || IsLargeSet(request);
        const auto found = std::find_if(m_devices.begin(), m_devices.end(),
                                        [&](const auto& device) { return device->DeviceId() == request.deviceId; });
        if (found == m_devices.end())
        {
            --m_passCostLeft; // no such device: dropped, for the price of a look-up
            continue;
        }
        Dice3Device& device = **found;
        std::size_t cost = 0;
        for (const auto& item : request.items)
            cost += device.ItemCost(item.id);
        // A set dearer than what is left is still applied, as the pass's last.
        m_passCostLeft -= std::min(std::max<std::size_t>(cost, 1), m_passCostLeft);
        m_stream.Clear();
        Contain(device, "applying a set to", [&] {
            device.BeginSet();
            for (const auto& item : request.items)
                device.SetItemValue(item.id, item.value);
            device.ApplyChanges(m_stream);
        });
        if (!m_stream.Empty())
            ReportItems(device.DeviceId(), m_stream.Text());
    }
    if (large)
    {
        // The large texts of those sets, and their copies in the items, are
        // freed: the pages they took go back (freed memory of that size would
        // otherwise stay with the process).
        request = SetRequest();
        platform::returnFreedMemory();
    }
}

void DeviceManager::Stop()
{
    m_stopped = true; // no more polls
    {
        std::lock_guard lock(m_mutex);
        // Changes clients made shortly before the stop are stored now.
        for (const auto& device : m_devices)
        {
            bool waits = true;
            Contain(*device, "storing the state of", [&] { waits = device->StoreStateIfDue(true); });
            if (waits)
                LogError("The settings of device ", device->DeviceId(),
                         " could not be stored in its flash before the stop: its latest changes are lost when it "
                         "is switched off");
        }
        m_devices.clear();
        m_delegates.clear();
        m_descriptionsStale = true;
    }
    if (m_system)
    {
        m_system->shutdown();
        m_systemShutDown = true;
    }
}

} // namespace Pal2
