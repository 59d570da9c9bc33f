/*
 * Defines the binary contract with the kernel driver: one control code per request and the
 * fixed-layout records that travel with them. StreamLoop sends an AsioWaitRequest naming its
 * stream and gets an AsioDriverEvent back, whose type decides whether it goes to the period
 * processing or is passed on as another notice. The asserts check sizes and key offsets at compile
 * time, so a shifted field stops the build.
 */
#pragma once

// The requests the driver sends to the interface's kernel driver and their
// records. All fields little-endian; the layouts are fixed by the sizes
// asserted below.

#include "platform/DeviceIo.h"

#include <cstddef>
#include <cstdint>

namespace asio::kernel {

constexpr uint32_t kFileDeviceUnknown = 0x22;

// The function number is shifted left by two below the device type, so 0x200 gives 0x220000 +
// 0x800 = 0x220800, as asserted below.
constexpr uint32_t requestCode(uint32_t function)
{
    return platform::deviceio::ctlCode(kFileDeviceUnknown, function, 0 /* METHOD_BUFFERED */, 0 /* FILE_ANY_ACCESS */);
}

// The values are hexadecimal and have gaps: 0x203 is absent and 0x209 is followed by 0x210.
enum Function : uint32_t
{
    IOCTL_ASIO_GET_VERSION = 0x200,
    IOCTL_ASIO_GET_DEVICE_INFO = 0x201,
    IOCTL_ASIO_OPEN = 0x202,
    IOCTL_ASIO_CREATE_BUFFERS = 0x204,
    IOCTL_ASIO_DISPOSE_BUFFERS = 0x205,
    IOCTL_ASIO_START = 0x206,
    IOCTL_ASIO_STOP = 0x207,
    IOCTL_ASIO_GET_BUFFER_SIZE = 0x208,
    IOCTL_ASIO_SET_BUFFER_SIZE = 0x209,
    IOCTL_ASIO_CAN_SAMPLE_RATE = 0x210,
    IOCTL_ASIO_SET_SAMPLE_RATE = 0x211,
    IOCTL_ASIO_WAIT_EVENT = 0x212,
    IOCTL_ASIO_SET_REMOVAL_EVENT = 0x213,
};

static_assert(requestCode(IOCTL_ASIO_GET_VERSION) == 0x220800);
static_assert(requestCode(IOCTL_ASIO_SET_REMOVAL_EVENT) == 0x22084C);

constexpr uint32_t kInterfaceVersion = 0x6014;
constexpr int kMaxChannels = 256;
constexpr size_t kChannelNameSize = 32;

struct VersionInfo
{
    uint32_t reserved = 0;
    uint32_t version = 0;
};
static_assert(sizeof(VersionInfo) == 8);

struct AsioStreamRequest
{
    uint64_t stream = 0;
    int32_t result = -1000; // ASE_NotPresent until the kernel driver answers
    int32_t argument = 0;
};
static_assert(sizeof(AsioStreamRequest) == 16);

struct AsioOpenRequest
{
    uint64_t stream = 0;
    int32_t result = -1000;
    uint32_t privateOpen = 0;
    uint8_t reserved[8] = {};
};
static_assert(sizeof(AsioOpenRequest) == 24);

struct AsioBufferSizeInfo
{
    uint64_t stream = 0;
    int32_t result = -1000;
    int32_t minimum = 0;
    int32_t maximum = 0;
    int32_t preferred = 0;
    int32_t granularity = 0;
    // Spells out the tail padding: the fields before it end at byte 28, and the 64-bit member
    // rounds the record up to 32.
    uint8_t reserved[4] = {};
};
static_assert(sizeof(AsioBufferSizeInfo) == 32);

struct AsioRemovalRequest
{
    uint64_t stream = 0;
    uint64_t event = 0;
};
static_assert(sizeof(AsioRemovalRequest) == 16);

struct AsioWaitRequest
{
    uint64_t stream = 0;
    uint64_t reserved = 0;
};
static_assert(sizeof(AsioWaitRequest) == 16);

// A 32-byte header, then 256 names of 32 bytes per direction: the input names begin at 32 + 8192 =
// 8224 and the record ends at 16416.
struct AsioDeviceInfo
{
    uint8_t unused1[8];
    uint32_t sampleRate;
    uint8_t unused2[4];
    uint32_t outputLatency;
    uint32_t inputLatency;
    uint32_t outputChannels;
    uint32_t inputChannels;
    char outputNames[kMaxChannels][kChannelNameSize];
    char inputNames[kMaxChannels][kChannelNameSize];
};
static_assert(sizeof(AsioDeviceInfo) == 16416);
static_assert(offsetof(AsioDeviceInfo, outputNames) == 32);
static_assert(offsetof(AsioDeviceInfo, inputNames) == 8224);

enum AsioEventType : uint32_t
{
    Period = 1,
    ResetRequest = 2,
    ResyncRequest = 3,
    LatencyChange = 4,
    // StreamLoop issues no new wait on the slot that receives this.
    Retire = 5,
    ResetWithCode = 6,
};

// Playback frames come in two runs, with strides and offsets in bytes. With frames1 = 6 and
// frames2 = 2, frames 0 to 5 step by stride1 from offset1, and frames 6 and 7 step by stride2 from
// offset2.
struct AsioDriverEvent
{
    uint32_t type;
    uint32_t value;
    uint64_t timeStamp; // ns
    int16_t frames1;
    int16_t stride1;
    uint8_t reserved1[4];
    uint64_t offset1;
    int16_t frames2;
    int16_t stride2;
    uint8_t reserved2[4];
    uint64_t offset2;
    int16_t captureFrames; // 0: linear capture
    int16_t captureStride;
    uint8_t reserved3[4];
    uint64_t captureOffset;
    uint8_t reserved4[16];
    // Offsets are added to these bases; if either base is 0, processPeriod moves no frames.
    uint64_t captureBase;
    uint64_t playbackBase;
};
static_assert(sizeof(AsioDriverEvent) == 96);
static_assert(offsetof(AsioDriverEvent, frames2) == 32);
static_assert(offsetof(AsioDriverEvent, captureFrames) == 48);
static_assert(offsetof(AsioDriverEvent, captureBase) == 80);
static_assert(offsetof(AsioDriverEvent, playbackBase) == 88);

} // namespace asio::kernel
