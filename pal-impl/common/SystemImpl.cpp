#include "pal-impl/common/SystemImpl.h"

#include <stdexcept>

#include "pal-impl/common/Assert.h"
#include "pal-impl/common/Trace.h"

#include <mutex>

namespace Pal {

namespace {

// The instance lives exactly as long as the host holds a reference; the slot
// only remembers it.
struct InstanceSlot
{
    std::mutex mutex;
    std::weak_ptr<System> instance;
};

InstanceSlot& instanceSlot()
{
    static InstanceSlot slot;
    return slot;
}

} // namespace

SystemImpl::SystemImpl(SystemDelegate* delegate, TransportFactory factory) : m_delegate(delegate)
{
    PAL_ASSERT(m_runningStatus == RunningStatus::NotInitialised);
    PAL_ASSERT(m_delegate != nullptr);
    PAL_TRACE_FLOW(Trace::Level::Information, "System starting");

    // A manager that fails to start throws out of here, after the ones
    // already started were stopped again.
    auto stopStarted = [this] {
        for (auto& manager : m_transportManagers)
            manager->stop();
        m_transportManagers.clear();
    };
    try
    {
        if (auto manager = factory(TransportType::Dice, m_delegate))
            m_transportManagers.push_back(std::move(manager));
        if (m_delegate->supportsUsb())
        {
            if (auto manager = factory(TransportType::Usb, m_delegate))
                m_transportManagers.push_back(std::move(manager));
        }
    }
    catch (const std::exception& e)
    {
        PAL_TRACE_ERROR("System start failed: " << e.what());
        stopStarted();
        throw;
    }
    m_runningStatus = RunningStatus::Running;
}

SystemImpl::~SystemImpl()
{
    PAL_TRACE_FLOW(Trace::Level::Information, "System stopping");
    for (auto& manager : m_transportManagers)
        manager->stop();
    m_transportManagers.clear();
    m_runningStatus = RunningStatus::Stopped;
}

void SystemImpl::shutdown()
{
    PAL_TRACE_FLOW(Trace::Level::Information, "System shutdown requested");
    // The teardown itself comes with the last reference; from now on no
    // device that does not answer holds the host up for long.
    for (auto& manager : m_transportManagers)
        manager->endOfUse();
}

std::shared_ptr<System> SystemImpl::create(SystemDelegate* delegate, const TransportFactory& factory)
{
    // A host's mistake must not end the host.
    if (delegate == nullptr)
        throw std::invalid_argument("delegate");
    auto& slot = instanceSlot();
    std::lock_guard lock(slot.mutex);
    if (auto live = slot.instance.lock())
        return live;
    auto created = std::make_shared<SystemImpl>(delegate, factory);
    slot.instance = created;
    return created;
}

} // namespace Pal
