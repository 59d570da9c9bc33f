/*
 * Keeps the device list in step with the driver's status record and turns driver events into
 * delegate callbacks. readStatus fetches the record through the derived class's sendCommand;
 * updateDevices compares its handles with the list, and updateStatus compares its clock source,
 * sample rate and buffer size with the previous record, so a fresh read has to come first. The two
 * records have no lock here and rely on callers to serialise these calls. The list has its own
 * mutex and is copied out before callbacks run.
 */
#include "pal-impl/dice/DiceRootDriver.h"

#include "pal-impl/common/CommandCategory.h"
#include "pal-impl/common/PalSystem.h"
#include "pal-impl/common/Trace.h"
#include "pal-impl/dice/DiceDevice.h"

#include <algorithm>

namespace Pal {

namespace {

constexpr uint16_t kRoot = toU16(CommandCategory::Root);
constexpr uint16_t kSystem = toU16(CommandCategory::System);
constexpr uint16_t kGetSystemInfo = 2;
constexpr uint32_t kThunderboltProductId = 2;

} // namespace

DiceRootDriver::DiceRootDriver(SystemDelegate* delegate) : m_delegate(delegate) {}

DiceRootDriver::~DiceRootDriver() = default;

// Attach or status failures go to the caller, while a device that fails to answer or start is
// dealt with inside updateDevices. updateStatus comes after updateDevices so that devices just
// listed hear of status changes too.
void DiceRootDriver::open()
{
    sendCommand(0, kRoot, Dice::Attach, nullptr, 0, nullptr, nullptr);
    readStatus();
    updateDevices();
    updateStatus();
    dispatchDeviceChanges();
}

void DiceRootDriver::close() {}

void DiceRootDriver::handleEvent(const Dice::DriverEvent& event)
{
    PAL_TRACE_FLOW(Trace::Level::Verbose, "Driver event " << event.type << ", value 0x" << std::hex << event.value
                                                          << ", handle 0x" << event.handle);
    switch (event.type)
    {
    case Dice::EventDevicesChanged:
        readStatus();
        updateDevices();
        updateStatus();
        dispatchDeviceChanges();
        break;
    case Dice::EventDeviceListChanged:
        readStatus();
        updateDevices();
        updateStatus();
        break;
    case Dice::EventStatusChanged:
        readStatus();
        updateStatus();
        break;
    case Dice::EventNotification:
    {
        for (auto& device : devices())
        {
            if (device->handle() == event.handle)
            {
                device->handleNotification(event.value);
                break;
            }
        }
        updateStatus();
        dispatchDeviceChanges();
        break;
    }
    default:
        PAL_TRACE_FLOW(Trace::Level::Information, "Unhandled driver event " << event.type);
        break;
    }
}

void DiceRootDriver::readStatus()
{
    // Read into a local record first: if the command throws, m_status and the published fields
    // keep their old values. The fields are stored one by one, so another thread may briefly see a
    // new rate beside an old buffer size.
    Dice::RootStatus status;
    size_t answerSize = status.kSize;
    sendCommand(0, kRoot, Dice::ReadStatus, nullptr, 0, status.data(), &answerSize);
    m_status = status;
    m_sampleRate = status.sampleRate();
    m_bufferSize = status.bufferSize();
    m_minBufferSize = status.minBufferSize();
    m_maxBufferSize = status.maxBufferSize();
}

std::vector<std::shared_ptr<DiceDevice>> DiceRootDriver::devices() const
{
    std::lock_guard lock(m_listMutex);
    return m_devices;
}

void DiceRootDriver::removeDevice(const std::shared_ptr<DiceDevice>& device)
{
    {
        std::lock_guard lock(m_listMutex);
        m_devices.erase(std::remove(m_devices.begin(), m_devices.end(), device), m_devices.end());
    }
}

// With A and B listed and a status naming B and C, A is shut down and removed first, then C is
// created, queried and added; B is left alone.
void DiceRootDriver::updateDevices()
{
    const uint32_t count = m_status.deviceCount();
    auto present = [&](uint64_t handle) {
        for (uint32_t i = 0; i < count; ++i)
        {
            if (m_status.deviceHandle(i) == handle)
                return true;
        }
        return false;
    };

    for (auto& device : devices())
    {
        if (present(device->handle()))
            continue;
        PAL_TRACE_FLOW(Trace::Level::Information, "Device 0x" << std::hex << device->handle() << " removed");
        device->shutdown();
        if (m_delegate != nullptr)
            m_delegate->deviceRemoved(device);
        removeDevice(device);
    }

    for (uint32_t i = 0; i < count; ++i)
    {
        const uint64_t handle = m_status.deviceHandle(i);
        const auto listed = devices();
        if (std::any_of(listed.begin(), listed.end(), [&](const auto& d) { return d->handle() == handle; }))
            continue;

        // Handle 0 addresses the root driver itself, never a device.
        if (handle == 0)
            continue;
        // shared_from_this needs this object to be owned by a shared_ptr already; otherwise it
        // throws, outside the try blocks below.
        auto device = std::make_shared<DiceDevice>(shared_from_this(), handle);
        if (m_delegate == nullptr)
            continue;
        SystemInfo info;
        size_t answerSize = info.kSize;
        try
        {
            device->sendCommand(kSystem, kGetSystemInfo, nullptr, 0, info.data(), &answerSize);
        }
        catch (const std::exception& e)
        {
            // One device that cannot answer does not keep the others from
            // arriving; it is tried again at the next update.
            PAL_TRACE_ERROR("Device 0x" << std::hex << handle << " system information failed: " << e.what());
            continue;
        }
        const uint32_t productId = info.productId();
        // Product id 2 passes without asking the delegate. Another id, say 5, passes only if
        // supportsUsb() and supportsUsbDevice(5) are both true; a refused device is not listed, so
        // it is queried again at the next update.
        if (productId != kThunderboltProductId &&
            !(m_delegate->supportsUsb() && m_delegate->supportsUsbDevice(productId)))
        {
            PAL_TRACE_FLOW(Trace::Level::Information,
                           "Device product id 0x" << std::hex << productId << " not accepted");
            continue;
        }

        PAL_TRACE_FLOW(Trace::Level::Information,
                       "Device 0x" << std::hex << handle << " arrived, product id 0x" << productId);
        try
        {
            // Listed only after deviceAdded and init succeed, so until then devices() lacks it and
            // a failure needs no unlisting. The lock is taken after both calls, leaving them free
            // to use the list.
            m_delegate->deviceAdded(device);
            device->init();
            std::lock_guard lock(m_listMutex);
            m_devices.push_back(device);
        }
        catch (const std::exception& e)
        {
            PAL_TRACE_ERROR("Device 0x" << std::hex << handle << " failed to start: " << e.what());
            // A host that heard mount must hear unmount before the removal.
            device->shutdown();
            m_delegate->deviceRemoved(device);
        }
    }
}

void DiceRootDriver::updateStatus()
{
    const bool sourceChanged = m_status.clockSource() != m_previousStatus.clockSource();
    const bool rateChanged = m_status.sampleRate() != m_previousStatus.sampleRate();
    const bool bufferChanged = m_status.bufferSize() != m_previousStatus.bufferSize();
    if (sourceChanged || rateChanged || bufferChanged)
    {
        const auto listed = devices();
        auto notify = [&](void (DeviceDelegate::*callback)()) {
            for (auto& device : listed)
            {
                if (auto* target = device->deviceDelegate())
                    (target->*callback)();
            }
        };
        if (sourceChanged)
            notify(&DeviceDelegate::clockSourceChanged);
        if (rateChanged)
            notify(&DeviceDelegate::sampleRateChanged);
        if (bufferChanged)
            notify(&DeviceDelegate::bufferSizeChanged);
    }
    // Stored last: if a callback throws, the old record stays and the next updateStatus reports
    // the same change again.
    m_previousStatus = m_status;
}

void DiceRootDriver::dispatchDeviceChanges()
{
    for (auto& device : devices())
        device->dispatchChanges();
}

void DiceRootDriver::removeAllDevices()
{
    std::vector<std::shared_ptr<DiceDevice>> listed;
    {
        std::lock_guard lock(m_listMutex);
        // Emptied before the callbacks, so devices() called from one of them does not return
        // devices whose driver has gone.
        listed.swap(m_devices);
    }
    for (auto& device : listed)
    {
        PAL_TRACE_FLOW(Trace::Level::Information,
                       "Device 0x" << std::hex << device->handle() << " removed with its driver");
        device->shutdown();
        if (m_delegate != nullptr)
            m_delegate->deviceRemoved(device);
    }
}

void DiceRootDriver::releaseDevices()
{
    std::lock_guard lock(m_listMutex);
    // A device whose last reference is in the list is destroyed under m_listMutex, so its
    // destructor must not call devices(), which would lock the same mutex again.
    m_devices.clear();
}

} // namespace Pal
