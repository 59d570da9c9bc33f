#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pal-impl/common/PalDevice.h"
#include "server/model/HardwareDevice.h"
#include "server/model/Observable.h"

namespace Pal2 {

// The device events a delegate reports to its observers (and that the
// device manager's event queue carries).
enum DeviceEvent : uint32_t
{
    DeviceEventRemove = 1,
    DeviceEventMounted = 2,
    DeviceEventUnmounted = 3,
    DeviceEventSampleRate = 4,
    DeviceEventClockSource = 5,
    DeviceEventClockLock = 6,
    DeviceEventFirmwareProgress = 7,
    DeviceEventUserNotification = 8,
};

// Wraps one device of the platform access library. Towards the library it is
// the device's delegate: every callback becomes a DeviceEvent for the
// observers (the device manager). Towards the device model it is the
// HardwareDevice: thin, traced, error-wrapping calls of the library device.
class DeviceDelegate : public Pal::DeviceDelegate, public HardwareDevice, public Observable<DeviceDelegate>
{
public:
    // Registers itself with the device at once.
    explicit DeviceDelegate(std::shared_ptr<Pal::Device> device);
    ~DeviceDelegate() override;
    DeviceDelegate(const DeviceDelegate&) = delete;
    DeviceDelegate& operator=(const DeviceDelegate&) = delete;

    // Pal::DeviceDelegate, on the library's threads.
    void mount() override;
    void unmount() override;
    void firmwareProgress(unsigned int percent, FirmwareOperation operation) override;
    void sampleRateChanged() override;
    void clockSourceChanged() override;
    void clockLockChanged() override;
    void userDcpReceived(unsigned int mask) override;

    // DeviceFirmware
    uint32_t ProgressPercent() override;
    void UpdateFirmware(const std::vector<std::shared_ptr<FirmwareSegment>>& segments) override;
    void RestoreFactoryDefaults() override;
    void ResetDevice() override;
    std::string SerialNumber() override;
    std::vector<uint8_t> ReadStoredSettings(uint32_t imageSize) override;

    // DeviceClock
    bool IsLocked() override;
    uint32_t SampleRate() override;
    void SetSampleRate(uint32_t rate) override;
    uint32_t ClockSource() override;
    void SetClockSource(uint32_t sourceId) override;

    // DeviceMixer
    void SetMixerCoefficients(uint8_t mix, uint8_t firstInput, const float* coefficients, uint32_t count) override;

    // DeviceRouter
    bool SupportsRouting() override;
    uint32_t RouterSize(uint32_t table) override;
    void SetRouter(uint32_t table, uint32_t first, const std::vector<uint32_t>& words) override;
    std::vector<uint32_t> GetRouter(uint32_t table, uint32_t first, uint32_t count) override;

    // DeviceMeters
    bool ReadMeters(std::vector<float>& levels) override;

    // DeviceAppSpace and DeviceNotifications
    void SetAppSpaceData(uint32_t offset, uint32_t notification, const uint8_t* data, uint32_t size) override;
    void GetAppSpaceData(uint32_t offset, uint8_t* buffer, uint32_t size) override;
    void SetDanteAppSpaceData(uint32_t offset, uint32_t notification, const uint8_t* data, uint32_t size) override;
    void GetDanteAppSpaceData(uint32_t offset, uint8_t* buffer, uint32_t size) override;
    void GetTemperatureAppSpaceData(uint32_t offset, uint8_t* buffer, uint32_t size) override;
    void SendNotification(uint32_t value) override;
    std::vector<uint32_t> TakeUserNotifications() override;

    const std::shared_ptr<Pal::Device>& Device() const { return m_device; }
    int32_t Number() const { return m_number; }
    // Set at mount; empty when detection found no model.
    std::string ModelName() const;
    uint32_t MeterMask() const { return m_meterMask; }

    // Resources/Firmware beside the program.
    static std::filesystem::path FirmwareFolder();
    // A file name without any folder part, so it names a file of that folder.
    static bool IsPlainFileName(const std::wstring& file);

    // Model names by the device's identity.
    static std::string ThunderboltModelName(Pal::Device& device);
    static std::string UsbModelName(uint32_t productId);

    // Mask of a peak reading `bits` wide: 2^bits - 1, computed in 64 bits and
    // with the width clamped to the 32 bits a reading has.
    static uint32_t MeterMaskForBits(uint32_t bits);

private:
    using Operation = std::function<void()>;

    void ResetProgress();
    // Resets the device; a reset the device left unanswered because it
    // restarted at once counts as done.
    void SendReset();
    void RunStep(const char* label, const std::string& name, const Operation& operation);
    static void RetryOperation(const Operation& operation);
    // Index of the NVM segment with that name, or -1.
    int64_t FindSegment(const std::string& name);
    void WriteAppSpace(uint16_t command, const char* what, uint32_t offset, uint32_t notification, const uint8_t* data,
                       uint32_t size);
    void ReadAppSpace(uint16_t command, const char* what, uint32_t offset, uint8_t* buffer, uint32_t size);

    std::shared_ptr<Pal::Device> m_device;
    int32_t m_number;

    std::vector<std::pair<uint64_t, uint64_t>> m_progressRanges; // start, size
    std::atomic<uint64_t> m_progressTotal{0};
    std::atomic<uint64_t> m_progressDone{0};
    std::atomic<int64_t> m_currentRange{-1};

    mutable std::mutex m_modelNameMutex;
    std::string m_modelName;

    std::mutex m_notificationMutex; // guards m_userNotifications
    std::vector<uint32_t> m_userNotifications;

    std::atomic<uint32_t> m_meterMask{1};
    std::atomic<float> m_meterScale{0.0f};
};

} // namespace Pal2
