#pragma once

// What the emulated kernel driver shows its clients: request codes, the root
// status record, event types and the interface class GUIDs.

#include <cstddef>
#include <cstdint>

namespace emulator {

// The driver's request codes and records.
constexpr uint32_t kIoctlDriverVersion = 0x222000;
constexpr uint32_t kIoctlCommand = 0x222008;
constexpr uint32_t kIoctlWaitEvent = 0x22200C;
constexpr uint32_t kDriverInterfaceVersion = 0x7000;
constexpr size_t kRootStatusSize = 88;
constexpr size_t kMaxDevicesPerRoot = 5;

// Driver event types.
constexpr uint32_t kEventDevicesChanged = 1; // devices came or went: status, devices, dispatch
constexpr uint32_t kEventStatusDevices = 2;  // status and devices
constexpr uint32_t kEventStatusChanged = 8;  // status only (rate, source, buffer size)
constexpr uint32_t kEventNotification = 32;  // device notification with its mask

// Notification bits of the device (the low 21 are the driver's own).
constexpr uint32_t kNotifyClockChanged = 0x4;
constexpr uint32_t kNotifyLockChanged = 0x8;

// The three interface class GUIDs, in the order the library searches them.
extern const char* const kInterfaceClassGuids[3];

} // namespace emulator
