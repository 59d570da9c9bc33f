/*
 * Defines the two halves of the contract between host and library: the host calls Device, and the
 * library calls back through the DeviceDelegate given to setDelegate. Array transfers take a start
 * position, a pointer and an element count, and may be split into several device commands. The
 * optional features have a supports query to ask first, since calls to a missing feature can
 * throw.
 */
#pragma once

#include "pal-impl/common/PalExport.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Pal {

// Events of one device, implemented by the host. Every default does nothing.
class PAL_EXPORT DeviceDelegate
{
public:
    // Names the step a percentage belongs to. One call can report two of them: programming with
    // verify runs through Program and then Crc.
    enum class FirmwareOperation
    {
        Erase = 0,
        Program = 1,
        Read = 2,
        Crc = 3,
    };

    DeviceDelegate();
    DeviceDelegate(const DeviceDelegate& other);
    DeviceDelegate& operator=(const DeviceDelegate& other);
    virtual ~DeviceDelegate();

    virtual void mount();
    virtual void unmount();
    // Called from inside the running memory operation, on the thread that started it, so a slow
    // handler delays the transfer. The percentage runs from 0 to 100, and the same value may come
    // more than once.
    virtual void firmwareProgress(unsigned int percent, FirmwareOperation operation);
    virtual void sampleRateChanged();
    virtual void clockSourceChanged();
    virtual void clockLockChanged();
    virtual void bufferSizeChanged();
    virtual void userDcpReceived(unsigned int mask);
};

// One audio interface. Failures are thrown as exceptions derived from
// std::runtime_error (invalid arguments as std::invalid_argument).
class PAL_EXPORT Device
{
public:
    Device();
    Device(const Device& other);
    Device& operator=(const Device& other);
    virtual ~Device();

    // Null removes the delegate. The pointer is stored, not the object, so it has to outlive its
    // use by the device.
    virtual void setDelegate(DeviceDelegate* delegate) = 0;
    virtual bool supportsCategory(uint16_t category) = 0;
    virtual int reset() = 0;
    virtual uint16_t systemInfoWord() = 0;
    virtual uint32_t productId() = 0;
    virtual uint32_t systemInfoLong() = 0;
    virtual bool supportsSampleRate(uint32_t rate) = 0;
    virtual int setSampleRate(uint32_t rate) = 0;
    virtual uint32_t sampleRate() = 0;
    virtual int setClockSource(uint32_t source) = 0;
    virtual uint32_t clockSource() = 0;
    virtual bool isClockLocked() = 0;
    virtual bool supportsRouting() = 0;
    virtual uint16_t routeCount(uint32_t range) = 0;
    virtual void setRoutes(uint8_t range, uint16_t first, const uint32_t* routes, uint32_t count) = 0;
    virtual void getRoutes(uint8_t range, uint16_t first, uint32_t* routes, uint32_t count) = 0;
    virtual bool supportsMixing() = 0;
    virtual uint8_t mixerOutputCount() = 0;
    virtual uint8_t mixerInputCount() = 0;
    virtual uint8_t mixerCapabilityByte() = 0;
    virtual bool mixerCapabilityFlag() = 0;
    virtual uint32_t mixerGainUnity() = 0;
    // Gains are linear, with 1.0 sent as mixerGainUnity(). A count beyond the last input of a mix
    // carries on at input 0 of the next mix.
    virtual void setMixerGains(uint8_t firstInput, uint8_t mix, const float* gains, uint32_t count) = 0;
    virtual void getMixerGains(uint8_t firstInput, uint8_t mix, float* gains, uint32_t count) = 0;
    virtual bool supportsPeak() = 0;
    virtual uint16_t peakCount() = 0;
    virtual uint8_t peakBits() = 0;
    // With clear set, the request to clear goes out together with the last part of the read.
    virtual void getPeaks(uint16_t first, uint32_t* values, uint32_t count, bool clear) = 0;
    virtual bool supportsNvm() = 0;
    virtual uint32_t nvmSize() = 0;
    virtual uint32_t nvmSegmentCount() = 0;
    // Returns 0xFFFFFFFF when no segment has this name, so compare before using the result as an
    // index.
    virtual uint32_t findNvmSegment(const std::string& name) = 0;
    virtual std::string nvmSegmentName(uint32_t index) = 0;
    virtual uint32_t nvmSegmentSize(uint32_t index) = 0;
    virtual void eraseNvmSegment(uint32_t index) = 0;
    virtual void programNvmSegment(uint32_t index, const uint8_t* data, uint32_t size, bool verify) = 0;
    // Replaces the contents of out and returns the number of bytes read; a maxSize of 0 reads the
    // whole segment.
    virtual uint32_t readNvmSegment(std::vector<uint8_t>& out, uint32_t index, uint32_t maxSize) = 0;
    // Covers the first size bytes of the segment, and a size of 0 gives 0.
    virtual uint32_t nvmSegmentCrc(uint32_t index, uint32_t size) = 0;
    // Any device command; `size` and `*responseSize` are at most the largest
    // transfer of the device (1024 bytes), larger ones are invalid arguments.
    virtual int sendRawCommand(uint16_t category, uint16_t command, const void* data, size_t size, void* response,
                               size_t* responseSize) = 0;
    virtual std::string serialNumber() = 0;
    virtual uint32_t minBufferSize() = 0;
    virtual uint32_t maxBufferSize() = 0;
    virtual uint32_t bufferSize() = 0;
    virtual void setBufferSize(uint32_t size) = 0;
};

} // namespace Pal
