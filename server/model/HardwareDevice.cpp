#include "server/model/HardwareDevice.h"

#include "common/Logging.h"

void DeviceFirmware::Unsupported()
{
    // Thrown as a standard error so that the usual boundaries catch it.
    ThrowError(BeginError() << "Not implemented");
}
