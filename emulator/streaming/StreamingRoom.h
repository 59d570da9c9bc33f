#pragma once

// The audio streaming side of the emulated kernel driver: the interface an
// ASIO driver opens. For every device of the Thunderbolt and the USB root
// driver it publishes one streaming interface under the streaming GUID of
// that class, and serves the streaming requests on files opened on it:
// version, device information, open, buffers, start and stop, buffer sizes,
// sample rates, the wait for driver events and the removal event.
//
// Each device has one playback and one capture area (a file under
// <system root>/run/asio/, mapped into the client by the reply that names
// it). Every stream on the device sees the same areas: the kernel side
// clears the playback frames of a period before it announces them, so the
// clients' additions mix. Capture frames hold a pattern the tests can check:
// the sample of channel c at ring frame f is (f << 8) | c.
//
// Periods come in real time or one by one through the control request
// "stream step"; other driver events (reset, resync, latency change, retire,
// reset with code) through "stream event". In real time each device keeps a
// timeline of its own: its next period is due one period (at the rate and
// period size of that moment) after the previous one, on absolute deadlines
// of the monotonic clock, and a thread of its own ("emu-clock") waits for
// the earliest one. A second stream on a device joins its timeline; a rate
// or period change takes effect from the next period. A rate change of the
// device (the root driver's clock, or another client's request) asks every
// other stream on it for a reset, a buffer-size change tells them the
// latencies changed. Everything here runs under the emulator's mutex.

#include "driver/asio/KernelInterface.h"
#include "platform/RealTime.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace emulator {

class Emulator;

namespace streaming {

// The request set and its records are the driver's own declarations: one
// header for both sides of the interface, as a kernel driver shares its
// request header with the programs that call it.
namespace k = asio::kernel;
constexpr uint32_t kGetVersion = k::requestCode(k::IOCTL_ASIO_GET_VERSION);
constexpr uint32_t kGetDeviceInfo = k::requestCode(k::IOCTL_ASIO_GET_DEVICE_INFO);
constexpr uint32_t kOpen = k::requestCode(k::IOCTL_ASIO_OPEN);
constexpr uint32_t kCreateBuffers = k::requestCode(k::IOCTL_ASIO_CREATE_BUFFERS);
constexpr uint32_t kDisposeBuffers = k::requestCode(k::IOCTL_ASIO_DISPOSE_BUFFERS);
constexpr uint32_t kStart = k::requestCode(k::IOCTL_ASIO_START);
constexpr uint32_t kStop = k::requestCode(k::IOCTL_ASIO_STOP);
constexpr uint32_t kGetBufferSize = k::requestCode(k::IOCTL_ASIO_GET_BUFFER_SIZE);
constexpr uint32_t kSetBufferSize = k::requestCode(k::IOCTL_ASIO_SET_BUFFER_SIZE);
constexpr uint32_t kCanSampleRate = k::requestCode(k::IOCTL_ASIO_CAN_SAMPLE_RATE);
constexpr uint32_t kSetSampleRate = k::requestCode(k::IOCTL_ASIO_SET_SAMPLE_RATE);
constexpr uint32_t kWaitEvent = k::requestCode(k::IOCTL_ASIO_WAIT_EVENT);
constexpr uint32_t kSetRemovalEvent = k::requestCode(k::IOCTL_ASIO_SET_REMOVAL_EVENT);

constexpr uint32_t kInterfaceVersion = k::kInterfaceVersion;
constexpr size_t kDeviceInfoSize = sizeof(k::AsioDeviceInfo);
constexpr size_t kEventSize = sizeof(k::AsioDriverEvent);
constexpr uint32_t kRingFrames = 8192;
constexpr int kMaxChannels = k::kMaxChannels;

constexpr uint32_t kPeriod = k::Period;
constexpr uint32_t kResetRequest = k::ResetRequest;
constexpr uint32_t kResyncRequest = k::ResyncRequest;
constexpr uint32_t kLatencyChange = k::LatencyChange;
constexpr uint32_t kRetire = k::Retire;
constexpr uint32_t kResetWithCode = k::ResetWithCode;

// The streaming interface class GUIDs of the Thunderbolt (class 0) and USB
// (class 1) root drivers.
extern const char* const kStreamingGuids[2];

} // namespace streaming

class StreamingRoom
{
public:
    explicit StreamingRoom(Emulator& emulator);
    ~StreamingRoom();

    // The device an open of `path` reaches: its handle and class, or false.
    bool findInterface(const std::string& path, uint64_t& device, int& interfaceClass) const;
    // Whether an open must be answered busy (exclusive mode and another
    // client holds the device).
    bool busy(uint64_t device) const;
    // A file was opened on a streaming interface: a stream of its own.
    void fileOpened(int fileFd, uint64_t device, int interfaceClass);
    // A request on a file opened on a streaming interface.
    void handleIoctl(int fileFd, int channelFd, uint32_t id, uint32_t code, uint32_t outputSize, const uint8_t* input,
                     size_t inputSize);
    // A wait request was cancelled: true when it was one of ours.
    bool cancelWait(int fileFd, int channelFd, uint32_t id);
    // A channel or a file closed.
    void channelClosed(int fileFd, int channelFd);
    void fileClosed(int fileFd);
    // The devices of a root driver changed, or it was loaded or unloaded:
    // publishes and withdraws the streaming interfaces; streams of a device
    // that went get their removal event.
    void devicesChanged();
    // Withdraws every interface (the emulator stops).
    void withdrawAll();
    // The root driver of `interfaceClass` changed its sample rate (`rate`)
    // or its buffer size: every stream on its devices but `except` is told.
    void clockChanged(int interfaceClass, bool rate, int exceptFileFd = -1);

    // The control requests "stream ...".
    void control(const std::string& request, const std::vector<std::string>& arguments, std::ostream& out);

private:
    struct DeviceAreas;
    struct Stream;

    void serveRequest(int fileFd, int channelFd, uint32_t id, uint32_t code, uint32_t outputSize, const uint8_t* input,
                      size_t inputSize);
    // Queues an event for the stream's next wait. A client held up (its
    // switch thread busy in the host) loses periods as the device does: the
    // queue keeps only the periods whose frames the ring still holds, and
    // counts the others as missed. A notice (reset, resync, latency change,
    // retirement) always waits for the client; one of a kind that waits
    // already (a reset request with or without a code, a resync, a latency
    // change, never a retirement) is joined into the waiting one.
    void post(Stream& stream, const std::array<uint8_t, streaming::kEventSize>& event);
    // A stream that stops (or loses its buffers) drops the periods it has
    // not handed out yet: they belong to the run that ended, and a restart
    // must not play them. The device's notices (reset, resync, latency
    // change, retirement) stay queued for the next wait.
    void dropPeriods(Stream& stream);
    void deliver(Stream& stream);
    void period(uint64_t device);
    // Puts a device on the real-time clock, its first period one period
    // from now; a device on it already keeps its timeline.
    void startTimeline(uint64_t device);
    uint32_t periodFrames(uint64_t device) const;
    uint32_t sampleRate(uint64_t device) const;
    bool streaming(uint64_t device) const;
    void clockThread();
    // On the serving thread after each request: it runs real-time (where
    // permitted) while a stream is started, so the waits that streams issue
    // again each period are answered in time.
    void updateServeScheduling();
    void endStream(Stream& stream, bool removed);
    DeviceAreas* areas(uint64_t device, int interfaceClass);
    Stream* streamOf(int fileFd);
    std::string interfacePath(int interfaceClass, uint64_t device) const;

    Emulator& m_emulator;
    bool m_realTime = true;
    bool m_exclusive = false;
    bool m_captureSegments = false;
    uint32_t m_periodFrames = 0; // 0: the root driver's buffer size
    uint32_t m_inputs[2] = {8, 8};
    uint32_t m_outputs[2] = {8, 8};
    int32_t m_refuseStart = 0;
    int32_t m_refuseCreate = 0;
    int32_t m_refuseOpen = 0;
    uint32_t m_version = streaming::kInterfaceVersion;
    uint64_t m_nextStream = 0x5100;

    // The real-time clock: one timeline per device that streams.
    using Clock = std::chrono::steady_clock;
    struct Timeline
    {
        Clock::time_point anchor; // where the frame count below starts
        uint64_t framesSinceAnchor = 0;
        uint32_t anchorRate = 0; // the rate the count is in; a change re-anchors
        Clock::time_point due;
        uint64_t periods = 0;
        uint64_t skipped = 0; // periods the clock was too late for
    };
    std::map<uint64_t, Timeline> m_timelines;
    std::condition_variable m_clockChanged; // with the emulator's mutex
    bool m_clockStop = false;
    std::thread m_clockThread;
    platform::RealTimeScheduling m_serveScheduling; // the serving thread's
    std::map<uint64_t, int> m_published;            // device handle -> interface class
    std::map<uint64_t, std::unique_ptr<DeviceAreas>> m_areas;
    std::map<int, std::unique_ptr<Stream>> m_streams; // by the open file's socket
};

} // namespace emulator
