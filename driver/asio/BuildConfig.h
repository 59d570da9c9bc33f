#pragma once

// What tells the two builds of the driver apart. The build defines
// KESTROVAN_ASIO_USB for the USB interfaces; otherwise it is the Thunderbolt
// build.

#include "platform/DeviceInterfaces.h"

namespace asio {

struct BuildConfig
{
    const char* driverName;                   // also the description
    const char* moduleFileName;               // the library's file name
    platform::deviceio::Guid classId;         // also the driver interface's id
    platform::deviceio::Guid deviceInterface; // the kernel driver's streaming interface
};

#ifdef KESTROVAN_ASIO_USB
constexpr BuildConfig kBuild = {
    "Kestrovan USB ASIO",
    "KestrovanUSBAsio64.so",
    {0xAC4D0455, 0x50D7, 0x4498, {0xB3, 0xCD, 0x9A, 0x41, 0xD1, 0x30, 0xB7, 0x59}},
    {0xAC4D0455, 0x41C6, 0x66BA, {0xB3, 0xCD, 0x9A, 0x41, 0xD1, 0x30, 0xB7, 0x59}},
};
#else
constexpr BuildConfig kBuild = {
    "Kestrovan Thunderbolt ASIO",
    "KestrovanPCIeAsio64.so",
    {0x429A7462, 0xF176, 0x411E, {0x8D, 0xA9, 0xAE, 0x6C, 0x0A, 0x25, 0x80, 0x98}},
    {0x429A7462, 0xE067, 0x633C, {0x8D, 0xA9, 0xAE, 0x6C, 0x0A, 0x25, 0x80, 0x98}},
};
#endif

// Both builds, every process: period processing is serialised machine-wide.
constexpr const char* kPeriodMutexName = "343714AA-B0D8-4A51-AFBD-3BB26C8343E1";
constexpr int32_t kDriverVersion = int32_t(0x877D000Fu);

} // namespace asio
