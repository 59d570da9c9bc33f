#pragma once

#include <memory>

namespace Pal {

class SystemDelegate;

enum class RunningStatus
{
    NotInitialised = 0,
    Running = 1,
    Stopped = 2,
};

// One way of reaching devices: type 0 the DICE root drivers, type 1 USB.
class TransportManager
{
public:
    virtual ~TransportManager() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // The host announced the end of its use (System::shutdown): waits for
    // devices that do not answer are cut short from now on.
    virtual void endOfUse() {}
};

enum class TransportType
{
    Dice = 0,
    Usb = 1,
};

// Makes the manager of `type` and starts it; a failure to start is thrown as
// std::runtime_error "Error creating transport manager: " + cause.
std::shared_ptr<TransportManager> createTransportManager(TransportType type, SystemDelegate* delegate);

} // namespace Pal
