#pragma once

#include "pal-impl/common/PalDevice.h"
#include "pal-impl/common/PalExport.h"

#include <memory>

namespace Pal {

// Devices coming and going, implemented by the host.
class PAL_EXPORT SystemDelegate
{
public:
    SystemDelegate();
    SystemDelegate(const SystemDelegate& other);
    SystemDelegate& operator=(const SystemDelegate& other);
    virtual ~SystemDelegate();

    virtual void deviceAdded(std::shared_ptr<Device> device);
    virtual void deviceRemoved(std::shared_ptr<Device> device);
    virtual bool supportsUsb();
    // Accepts the default USB product ids and every id of the form 0x82xx.
    virtual bool supportsUsbDevice(unsigned int productId);
};

// The library instance: one per process, alive while the host holds it.
class PAL_EXPORT System
{
public:
    System();
    System(const System& other);
    System& operator=(const System& other);
    virtual ~System();

    virtual void shutdown() = 0;

    // Returns the live instance, or starts a new one with `delegate`; the
    // devices present at start have been announced and mounted on return.
    // Throws std::runtime_error when a transport cannot start, and
    // std::invalid_argument for a null delegate.
    static std::shared_ptr<System> createSystem(SystemDelegate* delegate);
};

} // namespace Pal
