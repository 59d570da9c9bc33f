#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform::service {

// The service control manager's side of a service, played by systemd.
//
// A service is started by the manager with a notify socket (NOTIFY_SOCKET,
// a datagram socket, as for Type=notify units). The states the service
// reports become notify messages (READY=1, STOPPING=1, STATUS=...), and the
// manager's stop control arrives as SIGTERM. Started any other way, the
// dispatcher fails with kErrorFailedServiceControllerConnect, as a service
// started from a console does.
//
// Error results are the system error numbers services report, because they
// appear in the service's messages.

constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
constexpr uint32_t kErrorServiceNotInExe = 1083;

enum class State : uint32_t
{
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
};

enum class Control : uint32_t
{
    Stop = 1,
};

struct Status
{
    uint32_t state = 0;            // a State
    uint32_t controlsAccepted = 0; // kAcceptStop or 0
    uint32_t exitCode = 0;         // the service's exit code, shown when stopped
    uint32_t checkPoint = 0;
    uint32_t waitHintMs = 0; // how long the next state may take
};

constexpr uint32_t kAcceptStop = 1;

using ServiceMain = std::function<void()>;
using ControlHandler = std::function<void(uint32_t control)>;

// Runs serviceMain on a thread of its own and serves the manager's controls
// until it returns. Returns 0 when the service ran, else the system error.
uint32_t runDispatcher(std::string_view serviceName, ServiceMain serviceMain);

// Registers the handler of the manager's controls for the running service.
// Returns a non-zero handle, or 0 with the system error in `error`.
uintptr_t registerControlHandler(std::string_view serviceName, ControlHandler handler, uint32_t& error);

// Reports a state to the manager. False with the system error in `error`.
bool setStatus(uintptr_t handle, const Status& status, uint32_t& error);

} // namespace platform::service
