#pragma once

#include "server/StopCallback.h"

// Answers the clients' UDP discovery requests with the server's TCP port.
class Discovery
{
public:
    virtual ~Discovery() = default;
    virtual void RequestExit() = 0;
    // The discovery thread's body; calls stop with ExitDiscoveryFailed when no
    // discovery port can be used.
    virtual void Run(StopCallback stop) = 0;
};
