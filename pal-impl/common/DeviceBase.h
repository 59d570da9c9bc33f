/*
 * Declares the layer between the public Device interface and a concrete transport. A derived class
 * supplies sendCommand and maxTransferSize; the protocol code here builds on these two alone. init
 * has to succeed before the capability queries give useful answers, because it fills the records
 * that they read. shutdown ends the life of the object for good, as nothing leads back from
 * ShutDown.
 */
#pragma once

#include "pal-impl/common/DeviceRecords.h"
#include "pal-impl/common/PalDevice.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace Pal {

// init moves from Uninitialised through Initialising to Mounted; shutdown jumps to ShutDown from
// any state. init refuses every state but the first.
enum class DeviceState
{
    Uninitialised = 0,
    Initialising = 1,
    Mounted = 2,
    ShutDown = 3,
};

// The device command protocol on top of a transport's sendCommand and
// maxTransferSize. Commands are serialised by the transport; this class has
// no lock around them.
class DeviceBase : public Device
{
public:
    DeviceBase();
    ~DeviceBase() override;

    // Pal::Device
    void setDelegate(DeviceDelegate* delegate) override;
    bool supportsCategory(uint16_t category) override;
    int reset() override;
    uint16_t systemInfoWord() override;
    uint32_t productId() override;
    uint32_t systemInfoLong() override;
    bool supportsSampleRate(uint32_t rate) override;
    int setSampleRate(uint32_t rate) override;
    uint32_t sampleRate() override;
    int setClockSource(uint32_t source) override;
    uint32_t clockSource() override;
    bool isClockLocked() override;
    bool supportsRouting() override;
    uint16_t routeCount(uint32_t range) override;
    void setRoutes(uint8_t range, uint16_t first, const uint32_t* routes, uint32_t count) override;
    void getRoutes(uint8_t range, uint16_t first, uint32_t* routes, uint32_t count) override;
    bool supportsMixing() override;
    uint8_t mixerOutputCount() override;
    uint8_t mixerInputCount() override;
    uint8_t mixerCapabilityByte() override;
    bool mixerCapabilityFlag() override;
    uint32_t mixerGainUnity() override;
    void setMixerGains(uint8_t firstInput, uint8_t mix, const float* gains, uint32_t count) override;
    void getMixerGains(uint8_t firstInput, uint8_t mix, float* gains, uint32_t count) override;
    bool supportsPeak() override;
    uint16_t peakCount() override;
    uint8_t peakBits() override;
    void getPeaks(uint16_t first, uint32_t* values, uint32_t count, bool clear) override;
    bool supportsNvm() override;
    uint32_t nvmSize() override;
    uint32_t nvmSegmentCount() override;
    uint32_t findNvmSegment(const std::string& name) override;
    std::string nvmSegmentName(uint32_t index) override;
    uint32_t nvmSegmentSize(uint32_t index) override;
    void eraseNvmSegment(uint32_t index) override;
    void programNvmSegment(uint32_t index, const uint8_t* data, uint32_t size, bool verify) override;
    uint32_t readNvmSegment(std::vector<uint8_t>& out, uint32_t index, uint32_t maxSize) override;
    uint32_t nvmSegmentCrc(uint32_t index, uint32_t size) override;
    int sendRawCommand(uint16_t category, uint16_t command, const void* data, size_t size, void* response,
                       size_t* responseSize) override;
    std::string serialNumber() override;
    uint32_t minBufferSize() override;
    uint32_t maxBufferSize() override;
    uint32_t bufferSize() override;
    void setBufferSize(uint32_t size) override;

    // Added by the common implementation.
    virtual void init();
    // The destructor defined here does not call this, so unmount is sent only if the owner or a
    // derived class calls shutdown.
    virtual void shutdown();
    virtual int ping();
    virtual bool dispatchChanges();
    virtual void handleNotification(uint32_t mask);
    // Sends one command; on entry *responseSize holds the answer buffer's
    // size, on return the answer's length. Returns the device status.
    virtual int sendCommand(uint16_t category, uint16_t command, const void* data, size_t size, void* response,
                            size_t* responseSize) = 0;
    // Has to be greater than 12: programNvmSegment takes 12 header bytes off it for each chunk,
    // and with exactly 12 left no data would fit and its loop would not advance.
    virtual uint32_t maxTransferSize() = 0;

    DeviceState state() const { return m_state.load(); }

    // An erase that never reports completion fails after this long.
    void setEraseTimeout(std::chrono::milliseconds timeout) { m_eraseTimeout = timeout; }

    // May be null. Load it once into a local before testing and calling it, as another thread can
    // replace it between two loads.
    DeviceDelegate* deviceDelegate() const { return m_delegate.load(); }

private:
    void requireRouting();
    void requireMixing();
    void requireNvm();
    void checkSegmentIndex(uint32_t index) const;
    void reportProgress(bool enabled, unsigned int percent, DeviceDelegate::FirmwareOperation operation);
    uint32_t readSegment(std::vector<uint8_t>& out, uint32_t index, uint32_t maxSize, bool reportProgress);
    uint32_t segmentCrc(uint32_t index, uint32_t size, bool reportProgress);
    std::string lookUpStoredSerial();

    // Atomic so that state() can be read from any thread and shutdown can swap it in one step.
    std::atomic<DeviceState> m_state{DeviceState::Uninitialised};
    // Not owned: nothing here deletes it, so the host has to keep the delegate alive for as long
    // as it is set.
    std::atomic<DeviceDelegate*> m_delegate{nullptr};
    // Probe results of categories 1 to 8 (index 0 is never probed).
    std::array<std::atomic<bool>, 9> m_categories{};
    // These records and the segment table are written by init and only read afterwards. They have
    // no lock, so other threads should not query them until init has returned.
    SystemInfo m_systemInfo;
    RouterCapabilities m_routerCapabilities;
    MixerCapabilities m_mixerCapabilities;
    PeakCapabilities m_peakCapabilities;
    NvmInfo m_nvmInfo;
    // The position in this vector is the segment index used in the NVM commands.
    std::vector<NvmSegmentInfo> m_segmentInfos;
    // Guards m_serial, and is held during the whole first lookup.
    std::mutex m_serialMutex;
    std::string m_serial;
    std::chrono::milliseconds m_eraseTimeout{std::chrono::seconds(60)};
};

} // namespace Pal
