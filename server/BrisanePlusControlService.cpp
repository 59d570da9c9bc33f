/*
 * Runs the server under the service manager and keeps the manager told of its state. RunService
 * builds the one service object and blocks in the dispatcher, which is given ServiceMain; that
 * finds the object through the singleton slot and calls Run. Run registers the control handler
 * before its first report, since SetState needs the handle. A stop control reaches the handler,
 * which asks the server to stop; Run then reports the final state.
 */
#include "server/BrisanePlusControlService.h"

#include <atomic>
#include <stdexcept>

#include "common/Logging.h"
#include "common/Singleton.h"
#include "platform/ServiceHost.h"
#include "server/SonavirServer.h"

namespace service = platform::service;

namespace {

std::atomic<void*> g_serviceSlot{nullptr};
// Shared by Run and the control handler, which both report through SetState, hence atomic.
std::atomic<std::uint32_t> g_checkPoint{0};

} // namespace

BrisanePlusControlService::BrisanePlusControlService()
{
    ClaimSingletonSlot(g_serviceSlot, this, "BrisanePlusControlService");
}

BrisanePlusControlService* BrisanePlusControlService::Instance()
{
    return static_cast<BrisanePlusControlService*>(g_serviceSlot.load());
}

bool BrisanePlusControlService::SetState(std::uint32_t state, std::int32_t exitCode, std::uint32_t waitHintMs)
{
    service::Status status;
    status.state = state;
    // The default exit code -1 goes out as 0xFFFFFFFF.
    status.exitCode = static_cast<std::uint32_t>(exitCode);
    status.waitHintMs = waitHintMs;
    switch (static_cast<service::State>(state))
    {
    case service::State::StartPending:
    case service::State::StopPending:
        // Successive pending reports carry rising numbers: START_PENDING sends 1, RUNNING resets
        // the counter, and a later STOP_PENDING sends 1 again.
        status.checkPoint = ++g_checkPoint;
        status.controlsAccepted = 0;
        break;
    case service::State::Running:
        g_checkPoint = 0;
        status.controlsAccepted = service::kAcceptStop;
        break;
    case service::State::Stopped:
        g_checkPoint = 0;
        status.controlsAccepted = 0;
        break;
    default:
        LogError("BUG: invalid service state: 0x", std::hex, state);
        return false;
    }

    std::uint32_t error = 0;
    if (!service::setStatus(m_statusHandle, status, error))
    {
        LogError("SetServiceStatus failed with 0x", std::hex, error);
        return false;
    }
    return true;
}

void BrisanePlusControlService::Run()
{
    std::uint32_t error = 0;
    m_statusHandle = service::registerControlHandler(m_serviceName, ServiceControlHandler, error);
    bool started = false;
    if (m_statusHandle == 0)
        LogError("RegisterServiceCtrlHandlerW failed with 0x", std::hex, error);
    else
        started = SetState(static_cast<std::uint32_t>(service::State::StartPending), 0, 3000);

    try
    {
        ClaimServerSingleton();
        if (started)
        {
            // Set before RUNNING is reported: a stop control that comes at
            // once must find it set.
            SetServerRunning();
            // If RUNNING cannot be reported, the server is not run and the exit code stays -1.
            if (SetState(static_cast<std::uint32_t>(service::State::Running), 0, 0))
                m_exitCode = RunServer();
        }
    }
    catch (const std::runtime_error&)
    {
        // Logged where it was raised; the exit code stays -1.
    }

    SetState(static_cast<std::uint32_t>(service::State::Stopped), m_exitCode, 0);
}

void ServiceMain()
{
    if (BrisanePlusControlService* service = BrisanePlusControlService::Instance())
        service->Run();
}

void ServiceControlHandler(std::uint32_t control)
{
    if (control != static_cast<std::uint32_t>(service::Control::Stop))
        return;
    // Reported before the stop is requested; the other way round, Run could report STOPPED first
    // and this would follow it.
    if (BrisanePlusControlService* service = BrisanePlusControlService::Instance())
        service->SetState(static_cast<std::uint32_t>(service::State::StopPending), 0, 5000);
    RequestStop(0);
}

int RunService()
{
    try
    {
        // Must outlive the dispatcher call, as ServiceMain and the handler reach it by the slot's
        // raw pointer.
        BrisanePlusControlService service;
        const std::uint32_t error = service::runDispatcher(service.ServiceName(), ServiceMain);
        if (error != 0)
        {
            LogError("StartServiceCtrlDispatcherW failed with 0x", std::hex, error);
            return static_cast<int>(error);
        }
        return service.ExitCode();
    }
    catch (const std::runtime_error&)
    {
        return -1;
    }
}
