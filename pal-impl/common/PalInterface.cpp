// The exported classes: their special members and the delegates' defaults.
#include "pal-impl/common/Pal.h"

#include "pal-impl/common/SystemImpl.h"
#include "pal-impl/common/UsbProductIds.h"

namespace Pal {

// The returned reference stays valid for the rest of the program's normal run, so callers need no
// copy of the set.
const std::set<unsigned int>& defaultUsbProductIds()
{
    // Filled by a lambda so that the set itself can be const. The language runs the initialisation
    // of a local static once, even when several threads make the first call together.
    static const std::set<unsigned int> kIds = [] {
        std::set<unsigned int> set{0x8002, 0x8004, 0x8006, 0x8008, 0x800A, 0x800C,
                                   0x800E, 0x8012, 0x8014, 0x8016, 0x801C};
        for (unsigned int id = 0x8200; id <= 0x8209; ++id)
            set.insert(id);
        for (unsigned int id = 0x8210; id <= 0x8215; ++id)
            set.insert(id);
        return set;
    }();
    return kIds;
}

SystemDelegate::SystemDelegate() = default;
// The class has no data members, so copying and assigning have nothing to carry over.
SystemDelegate::SystemDelegate(const SystemDelegate&) {}
SystemDelegate& SystemDelegate::operator=(const SystemDelegate&)
{
    return *this;
}
SystemDelegate::~SystemDelegate() {}

void SystemDelegate::deviceAdded(std::shared_ptr<Device> device)
{
    // Drops just the reference held by this parameter. An override that wants to keep the device
    // stores the pointer instead.
    device.reset();
}
void SystemDelegate::deviceRemoved(std::shared_ptr<Device> device)
{
    device.reset();
}
bool SystemDelegate::supportsUsb()
{
    return true;
}

bool SystemDelegate::supportsUsbDevice(unsigned int productId)
{
    if (defaultUsbProductIds().count(productId) != 0)
        return true;
    // Takes the 0x82xx ids that the set lacks: 0x820A lies between the two ranges above, but
    // 0x820A >> 8 is 0x82, so it is accepted. 0x8018 fails both tests and is refused.
    return ((productId >> 8) & 0xFF) == 0x82;
}

DeviceDelegate::DeviceDelegate() = default;
DeviceDelegate::DeviceDelegate(const DeviceDelegate&) {}
DeviceDelegate& DeviceDelegate::operator=(const DeviceDelegate&)
{
    return *this;
}
DeviceDelegate::~DeviceDelegate() {}

void DeviceDelegate::mount() {}
void DeviceDelegate::unmount() {}
void DeviceDelegate::firmwareProgress(unsigned int, FirmwareOperation) {}
void DeviceDelegate::sampleRateChanged() {}
void DeviceDelegate::clockSourceChanged() {}
void DeviceDelegate::clockLockChanged() {}
void DeviceDelegate::bufferSizeChanged() {}
void DeviceDelegate::userDcpReceived(unsigned int) {}

Device::Device() = default;
Device::Device(const Device&) {}
Device& Device::operator=(const Device&)
{
    return *this;
}
Device::~Device() {}

System::System() = default;
System::System(const System&) {}
System& System::operator=(const System&)
{
    return *this;
}
System::~System() {}

std::shared_ptr<System> System::createSystem(SystemDelegate* delegate)
{
    // While an earlier instance is alive, create returns that one and the delegate given here goes
    // unused.
    return SystemImpl::create(delegate, createTransportManager);
}

} // namespace Pal
