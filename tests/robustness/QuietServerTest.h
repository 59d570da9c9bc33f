#pragma once

#include <cstdint>

#include "common/Logging.h"
#include "tests/support/ServerTest.h"

namespace robustness {

// Floods against a server that traces lifecycle, connections and devices
// only: a trace of every set would cost it more than the sets.
class QuietServerTest : public testsupport::EmulatorServerTest
{
protected:
    std::uint16_t startQuietServer()
    {
        StartOptions options;
        options.traceMask = TraceLifecycle | TraceConnections | TraceDevices;
        return startListening(options);
    }
};

} // namespace robustness
