#pragma once

#include "pal-impl/common/ByteOrder.h"
#include "pal-impl/common/DeviceRecords.h"

#include <cstdint>

// What the library relies on of the interfaces' kernel driver: its I/O
// control codes, the records they carry, root commands and events.
namespace Pal::Dice {

constexpr uint32_t IOCTL_PAL_DRIVER_VERSION = 0x222000;
constexpr uint32_t IOCTL_PAL_COMMAND = 0x222008;
constexpr uint32_t IOCTL_PAL_WAIT_EVENT = 0x22200C;

// This library's interface version; the driver names the lowest it accepts.
constexpr uint32_t kPalInterfaceVersion = 0x7000;

constexpr size_t kDriverVersionInfoSize = 16;
constexpr size_t kCommandHeaderSize = 16;
constexpr size_t kCommandResponseSize = 8;
constexpr size_t kDriverEventSize = 16;

// Root commands (category Root, device handle 0).
enum RootCommand : uint16_t
{
    Attach = 1,
    Detach = 2,
    ReadStatus = 4,
    SetSampleRate = 5,
    SetClockSource = 6,
    SetBufferSize = 9,
    SampleRateSupported = 11,
};

// DD2 Clock commands, sent to a device.
enum ClockCommand : uint16_t
{
    ClockState = 2,
    ClockLock = 4,
    ClockThirdValue = 5,
};

// Driver event types.
enum EventType : uint32_t
{
    EventDevicesChanged = 1,
    EventDeviceListChanged = 2,
    EventStatusChanged = 8,
    EventNotification = 32,
};

constexpr size_t kMaxRootDevices = 5;

// Answer of root command 4.
struct RootStatus : RawRecord<88>
{
    uint32_t clockSource() const { return Bytes::getU32(data() + 8); }
    uint32_t sampleRate() const { return Bytes::getU32(data() + 12); }
    uint32_t bufferSize() const { return Bytes::getU32(data() + 20); }
    uint32_t minBufferSize() const { return Bytes::getU32(data() + 24); }
    uint32_t maxBufferSize() const { return Bytes::getU32(data() + 28); }
    uint64_t deviceHandle(size_t i) const { return Bytes::getU64(data() + 40 + 8 * i); }
    // More than five claimed handles are read as five.
    uint32_t deviceCount() const
    {
        const uint32_t count = Bytes::getU32(data() + 80);
        return count > kMaxRootDevices ? static_cast<uint32_t>(kMaxRootDevices) : count;
    }
};

struct DriverEvent
{
    uint32_t type = 0;
    uint32_t value = 0;
    uint64_t handle = 0;

    static DriverEvent parse(const uint8_t* bytes)
    {
        return {Bytes::getU32(bytes), Bytes::getU32(bytes + 4), Bytes::getU64(bytes + 8)};
    }
};

} // namespace Pal::Dice
