#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/model/FirmwareSegment.h"

// The device model's only view of the hardware: small interfaces through
// which every feature talks to its device. The platform adapter implements
// them over the platform library's device; tests implement them in memory.
// Operations report failures by throwing std::runtime_error (logged where
// thrown) unless said otherwise.

class DeviceFirmware
{
public:
    virtual ~DeviceFirmware() = default;
    // Update progress over all erase and program steps, 0..100.
    virtual uint32_t ProgressPercent() = 0;
    virtual void UpdateFirmware(const std::vector<std::shared_ptr<FirmwareSegment>>& segments) = 0;
    // Erases the device's settings and resets it. Throws unlogged, with
    // the reason alone: the caller writes the one line about the restore.
    virtual void RestoreFactoryDefaults() = 0;
    virtual void ResetDevice() = 0;
    // Throws "Not implemented" (a standard runtime error, logged).
    [[noreturn]] virtual void Unsupported();
    virtual std::string SerialNumber() = 0;
    // The application space as the device last stored it in flash (its
    // "App_Settings" segment), at most `imageSize` bytes; empty when the
    // device holds no stored copy. Throws when the flash cannot be read.
    virtual std::vector<uint8_t> ReadStoredSettings(uint32_t /*imageSize*/) { return {}; }
};

class DeviceClock
{
public:
    virtual ~DeviceClock() = default;
    virtual bool IsLocked() = 0;
    virtual uint32_t SampleRate() = 0; // Hz
    virtual void SetSampleRate(uint32_t rate) = 0;
    virtual uint32_t ClockSource() = 0;
    virtual void SetClockSource(uint32_t sourceId) = 0;
};

class DeviceMixer
{
public:
    virtual ~DeviceMixer() = default;
    virtual void SetMixerCoefficients(uint8_t mix, uint8_t firstInput, const float* coefficients, uint32_t count) = 0;
};

class DeviceRouter
{
public:
    virtual ~DeviceRouter() = default;
    virtual bool SupportsRouting() = 0;
    // Entries of router table 0, 1 or 2 (one per sample-rate band).
    virtual uint32_t RouterSize(uint32_t table) = 0;
    virtual void SetRouter(uint32_t table, uint32_t first, const std::vector<uint32_t>& words) = 0;
    virtual std::vector<uint32_t> GetRouter(uint32_t table, uint32_t first, uint32_t count) = 0;
};

class DeviceMeters
{
public:
    virtual ~DeviceMeters() = default;
    // Fills every level (dB, -128 for silence); false on any error, which is
    // not logged.
    virtual bool ReadMeters(std::vector<float>& levels) = 0;
};

// Application space: writes are cut into requests of at most 1016 data bytes
// and followed by the notification when it is not 0; reads fill exactly the
// requested bytes or throw, leaving the buffer unchanged.
class DeviceAppSpace
{
public:
    virtual ~DeviceAppSpace() = default;
    virtual void SetAppSpaceData(uint32_t offset, uint32_t notification, const uint8_t* data, uint32_t size) = 0;
    virtual void GetAppSpaceData(uint32_t offset, uint8_t* buffer, uint32_t size) = 0;
    virtual void SetDanteAppSpaceData(uint32_t offset, uint32_t notification, const uint8_t* data, uint32_t size) = 0;
    virtual void GetDanteAppSpaceData(uint32_t offset, uint8_t* buffer, uint32_t size) = 0;
    virtual void GetTemperatureAppSpaceData(uint32_t offset, uint8_t* buffer, uint32_t size) = 0;
    virtual void SendNotification(uint32_t value) = 0;
};

class DeviceNotifications
{
public:
    virtual ~DeviceNotifications() = default;
    virtual void SendNotification(uint32_t value) = 0;
    // The user-notification words received since the last call, in arrival
    // order.
    virtual std::vector<uint32_t> TakeUserNotifications() = 0;
};

class HardwareDevice : public DeviceFirmware,
                       public DeviceClock,
                       public DeviceMixer,
                       public DeviceRouter,
                       public DeviceMeters,
                       public DeviceAppSpace,
                       public DeviceNotifications
{
public:
    // One operation for both interfaces that declare it.
    void SendNotification(uint32_t value) override = 0;
};

// Largest number of data bytes in one application-space request: the
// device's 1024-byte transfer less the offset and length words.
constexpr uint32_t kAppSpaceChunkSize = 1016;
