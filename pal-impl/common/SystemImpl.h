#pragma once

#include "pal-impl/common/PalSystem.h"
#include "pal-impl/common/TransportManager.h"

#include <functional>
#include <memory>
#include <vector>

namespace Pal {

class SystemImpl : public System
{
public:
    using TransportFactory = std::function<std::shared_ptr<TransportManager>(TransportType, SystemDelegate*)>;

    explicit SystemImpl(SystemDelegate* delegate, TransportFactory factory = createTransportManager);
    ~SystemImpl() override;

    void shutdown() override;

    RunningStatus runningStatus() const { return m_runningStatus; }
    size_t transportCount() const { return m_transportManagers.size(); }

    // The process-wide slot behind createSystem, with the factory it uses
    // for a new instance (tests give their own).
    static std::shared_ptr<System> create(SystemDelegate* delegate, const TransportFactory& factory);

private:
    SystemDelegate* m_delegate;
    RunningStatus m_runningStatus = RunningStatus::NotInitialised;
    std::vector<std::shared_ptr<TransportManager>> m_transportManagers;
};

} // namespace Pal
