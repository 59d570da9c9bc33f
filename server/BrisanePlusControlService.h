#pragma once

#include <cstdint>
#include <string>

// Sonavir Server as a service of the service manager (platform/ServiceHost.h):
// reports START_PENDING, RUNNING, STOP_PENDING and STOPPED, and turns the stop
// control into a stop of the server run with exit code 0.
class BrisanePlusControlService
{
public:
    // Claims the "BrisanePlusControlService" singleton slot.
    BrisanePlusControlService();
    BrisanePlusControlService(const BrisanePlusControlService&) = delete;
    BrisanePlusControlService& operator=(const BrisanePlusControlService&) = delete;

    // The service body, on the service-main thread.
    void Run();
    // Reports a state (platform::service::State) with the exit code and the
    // wait hint; false when it could not be reported.
    bool SetState(std::uint32_t state, std::int32_t exitCode, std::uint32_t waitHintMs);

    const std::string& ServiceName() const { return m_serviceName; }
    std::int32_t ExitCode() const { return m_exitCode; }

    // The object in the singleton slot, or null.
    static BrisanePlusControlService* Instance();

private:
    const std::string m_serviceName = "Sonavir Server";
    std::uintptr_t m_statusHandle = 0;
    std::int32_t m_exitCode = -1;
};

// The service procedure given to the dispatcher: runs Run on the object in
// the singleton slot.
void ServiceMain();
// The handler of the service manager's controls.
void ServiceControlHandler(std::uint32_t control);

// Service mode: runs the service under the dispatcher and returns the exit
// code (the service's, or the dispatcher's system error).
int RunService();
