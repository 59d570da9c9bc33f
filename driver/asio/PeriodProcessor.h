#pragma once

// The period processing: moves each period's frames between the kernel
// driver's mapped frame memory and the host's double buffers, keeps the
// capture-segment queue, and decides when a buffer half is complete; it then
// hands the switch to its Switcher (the driver object, which calls the host).
// It knows nothing of the kernel driver's requests or of the host.
//
// Runs on the switch thread; allocates nothing per period (the buffers exist
// before streaming, capture segments come from a pool of 16). The running
// flag, the two counters the host reads and the timing constants (set from
// a host thread while streaming, when the rate changes) are atomic. The
// buffers and the buffer size are made, freed and read by control calls
// under the driver's buffer mutex, and change only while no stream runs or
// on the switch thread itself.

#include "driver/asio/AsioInterface.h"
#include "driver/asio/KernelInterface.h"

#include "platform/SharedMutex.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace asio {

class PeriodProcessor
{
public:
    class Switcher
    {
    public:
        // A buffer half is complete: `timeOffsetNs` after the period's time
        // stamp. Called without the period mutex held.
        virtual void switchBuffers(int32_t half, int64_t timeOffsetNs) = 0;
        // Something worth a trace line (the first failure of a kind only).
        virtual void note(const char* text) = 0;

    protected:
        ~Switcher() = default;
    };

    struct Figures
    {
        uint64_t emptyCaptureQueue = 0;  // the capture queue ran dry within a period
        uint64_t droppedSegments = 0;    // no free capture segment for an event
        uint64_t unfittingEvents = 0;    // events whose frames hold fewer channels than the device reports
        uint64_t periodLockFailures = 0; // periods processed without the machine-wide mutex
        uint64_t periodOwnerDied = 0;    // the mutex came from a holder that ended holding it
        uint64_t stalePeriods = 0;       // periods stamped before the start, dropped
    };

    // `periodMutexName`: the machine-wide mutex every instance shares.
    PeriodProcessor(std::string_view periodMutexName, Switcher& switcher);
    PeriodProcessor(const PeriodProcessor&) = delete;
    PeriodProcessor& operator=(const PeriodProcessor&) = delete;

    // Zero-filled double buffers of `bufferSize` samples for every channel of
    // the device, in channel order; false (nothing made) when memory ran out.
    bool makeBuffers(size_t inputs, size_t outputs, int32_t bufferSize);
    void freeBuffers();
    bool hasBuffers() const { return !m_inputMap.empty() || !m_outputMap.empty(); }
    const std::vector<AsioBufferInfo>& buffers(bool input) const { return input ? m_inputMap : m_outputMap; }
    int32_t bufferSize() const { return m_bufferSize; }

    // The channels the device reports now: buffers beyond them are left out
    // (the rate changed while streaming) until the host makes new ones.
    void setDeviceChannels(uint32_t inputs, uint32_t outputs);
    // The timing constants: nanoseconds per sample and microseconds per
    // sample, each rounded down before it is multiplied.
    void setTiming(uint32_t rate, uint32_t outputLatencyFrames);
    int32_t periodLengthNs() const { return m_periodLengthNs.load(std::memory_order_relaxed); }
    int32_t outputLatencyUs() const { return m_outputLatencyUs.load(std::memory_order_relaxed); }

    // At a start made at `startNs` (the clock of the periods' time stamps):
    // the whole buffer ahead, half 1 first, position 0, and only periods
    // stamped from then on. Called before the switch thread starts.
    void rewind(uint64_t startNs);
    // Every queued capture segment back to the pool, then the default one.
    void resetCaptureQueue();
    void setRunning(bool running) { m_running.store(running ? 1 : 0); }
    // Clears the running flag; whether it was set.
    bool stopRunning() { return m_running.exchange(0) != 0; }
    bool running() const { return m_running.load(std::memory_order_relaxed) != 0; }

    // One period event of the kernel driver.
    void processPeriod(const kernel::AsioDriverEvent& event);

    uint64_t samplePosition() const { return m_samplePosition.load(); }
    uint64_t lastPeriodTime() const { return m_lastPeriodTime.load(); }
    Figures figures() const;
    const platform::SharedMutex& periodMutex() const { return m_periodMutex; }

private:
    struct CaptureSegment
    {
        int16_t frames = 0;
        int16_t stride = 0;
        uint64_t offset = 0;
    };
    static constexpr size_t kCaptureSegments = 16;

    int takeFreeSegment();
    void queueSegment(int16_t frames, int16_t stride, uint64_t offset);
    bool lockPeriodMutex();

    Switcher& m_switcher;
    platform::SharedMutex m_periodMutex;
    std::atomic<int32_t> m_running{0};
    int32_t m_bufferSize = 0;
    int16_t m_halfIndex = 1;
    int16_t m_framesLeft = 0;
    std::atomic<uint64_t> m_samplePosition{0};
    std::atomic<uint64_t> m_lastPeriodTime{0};
    uint64_t m_startNs = 0;
    std::atomic<int32_t> m_periodLengthNs{0};
    std::atomic<int32_t> m_outputLatencyUs{0};
    std::atomic<uint32_t> m_deviceInputs{0};
    std::atomic<uint32_t> m_deviceOutputs{0};
    std::vector<AsioBufferInfo> m_inputMap;
    std::vector<AsioBufferInfo> m_outputMap;
    std::vector<int32_t*> m_inputHalves[2]; // the same buffers by half, then channel
    std::vector<int32_t*> m_outputHalves[2];
    std::vector<std::unique_ptr<int32_t[]>> m_bufferStorage;

    std::array<CaptureSegment, kCaptureSegments> m_segments{};
    std::array<int8_t, kCaptureSegments> m_freeList{};
    size_t m_freeCount = 0;
    std::array<int8_t, kCaptureSegments> m_queue{};
    size_t m_queueHead = 0;
    size_t m_queueTail = 0;
    size_t m_queueCount = 0;

    std::atomic<uint64_t> m_emptyCaptureQueue{0};
    std::atomic<uint64_t> m_droppedSegments{0};
    std::atomic<uint64_t> m_unfittingEvents{0};
    std::atomic<uint64_t> m_periodLockFailures{0};
    std::atomic<uint64_t> m_periodOwnerDied{0};
    std::atomic<uint64_t> m_stalePeriods{0};
};

} // namespace asio
