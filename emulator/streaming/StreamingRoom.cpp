/*
 * Emulates the streaming side of audio devices: it publishes an interface per device, answers the
 * ioctls sent on opened files and runs the clock that produces periods. A client opens a stream,
 * sets a buffer size, creates buffers and starts; its wait requests stay pending until an event
 * answers them. A period writes the device's shared areas, then goes through post, which bounds
 * the queue, to deliver, which pairs events with waits. Streams, areas and timelines are shared
 * with the clock thread under the emulator's mutex, which callers must hold, as just the
 * destructor and the clock thread lock it here.
 */
#include "emulator/streaming/StreamingRoom.h"

#include "emulator/EmulatorInternals.h"
#include "emulator/Text.h"

#include "platform/DeviceInterfaces.h"
#include "platform/DeviceIo.h"
#include "platform/DeviceIoProtocol.h"
#include "platform/Event.h"
#include "platform/ProcessInfo.h"
#include "platform/RealTime.h"
#include "platform/SystemRoot.h"
#include "platform/ThreadName.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>

#include <optional>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace emulator {

namespace dio = platform::deviceio;
namespace proto = platform::deviceio::protocol;
using namespace streaming;

// Indexed by interface class, 0 or 1. The same index picks the emulator's root and the channel
// counts, so the orders must agree.
const char* const streaming::kStreamingGuids[2] = {
    "{429A7462-E067-633C-8DA9-AE6C0A258098}",
    "{AC4D0455-41C6-66BA-B3CD-9A41D130B759}",
};

namespace {

// Results a client finds inside the stream record while the ioctl itself succeeds. The dio error
// codes fail the ioctl instead.
constexpr int32_t kAseOk = 0;
constexpr int32_t kAseNotPresent = -1000;
constexpr int32_t kAseInvalidMode = -997;
constexpr int32_t kAseNoClock = -995;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr int32_t kMinBufferSize = 32;
constexpr int32_t kMaxBufferSize = 2048;

// Reads the same 32 bits as a signed number, so 0xFFFFFC18 comes back as -1000.
int32_t i32(const uint8_t* at)
{
    return int32_t(u32(at));
}

// Result codes are negative, such as -997, and parseNumber refuses a minus sign. Base 0 takes
// decimal, 0x hex and 0 octal; stol itself throws when there are no digits, and the length check
// catches trailing text.
int32_t signedNumber(const std::string& text)
{
    size_t used = 0;
    const long value = std::stol(text, &used, 0);
    if (used != text.size())
        throw std::runtime_error("not a number: " + text);
    return int32_t(value);
}

// The steady clock never runs backwards, so the times stamped into events stay in order even when
// the wall clock is set.
uint64_t nowNs()
{
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Taking one away flips the lowest set bit and all below it, so a single set bit leaves nothing in
// common: 64 & 63 is 0, but 96 & 95 is 64. Zero and negative values are refused first.
bool isPowerOfTwo(int32_t value)
{
    return value > 0 && (value & (value - 1)) == 0;
}

bool isPeriod(const std::array<uint8_t, kEventSize>& event)
{
    return u32(event.data()) == kPeriod;
}

// The notices a later one of the same kind joins while the stream has not
// taken it: a reset request (with a code or without), a resync, a latency
// change. A retirement retires one wait each and is never joined.
int noticeKind(uint32_t type)
{
    switch (type)
    {
    case kResetRequest:
    case kResetWithCode:
        return 1;
    case kResyncRequest:
        return 2;
    case kLatencyChange:
        return 3;
    // Zero tells post to queue the event without looking for an earlier one to join.
    default:
        return 0;
    }
}

// The frames a period event describes: its two playback segments.
uint32_t periodEventFrames(const std::array<uint8_t, kEventSize>& event)
{
    // The low 16 bits of each segment word are frames and the high 16 the stride in bytes, as
    // period() packs them. The mask drops the stride: 0x00080100 counts as 256 frames.
    return (u32(event.data() + 16) & 0xFFFF) + (u32(event.data() + 32) & 0xFFFF);
}

} // namespace

// The shared playback and capture areas of one device.
struct StreamingRoom::DeviceAreas
{
    int interfaceClass = 0;
    // The channel counts at the time the areas were made. Sizes and strides follow from these, not
    // from the room's current counts, which a control request can change later.
    uint32_t inputs = 0;
    uint32_t outputs = 0;
    std::string playbackPath;
    std::string capturePath;
    uint8_t* playback = nullptr;
    uint8_t* capture = nullptr;
    size_t playbackSize = 0;
    size_t captureSize = 0;
    uint32_t ringFrame = 0; // the first frame of the next period
    uint64_t periods = 0;

    // Also runs for a half-made object when areas() fails, hence the null checks. The files keep
    // their names until here because deliver() hands the paths to clients.
    ~DeviceAreas()
    {
        if (playback != nullptr)
            ::munmap(playback, playbackSize);
        if (capture != nullptr)
            ::munmap(capture, captureSize);
        ::unlink(playbackPath.c_str());
        ::unlink(capturePath.c_str());
    }

    // Makes a shared, zero-filled file mapping of the given size, or returns null on failure. The
    // caller owns the mapping and must unmap it with the same size.
    static uint8_t* makeArea(const std::string& path, size_t size)
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return nullptr;
        // The file is empty after O_TRUNC, so it must be grown before it is mapped: touching a
        // page beyond the end of a file raises SIGBUS. The mapping outlives the descriptor, which
        // can be closed at once.
        void* address = ::ftruncate(fd, off_t(size)) == 0
                            ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                            : MAP_FAILED;
        ::close(fd);
        return address == MAP_FAILED ? nullptr : static_cast<uint8_t*>(address);
    }
};

// The state of one open file. It exists from fileOpened(), before an open request gives it a
// handle, and remains, marked removed, after its device went, until the file closes or
// withdrawAll() runs.
struct StreamingRoom::Stream
{
    int fileFd = -1;
    uint64_t device = 0;
    int interfaceClass = 0;
    uint64_t handle = 0; // 0 until opened
    bool privateOpen = false;
    // Zero until a size was accepted; creating buffers is refused before that.
    int32_t bufferSize = 0;
    bool buffers = false;
    bool started = false;
    bool removed = false;
    // Zero when the client registered no event to be signalled on removal.
    uint64_t removalEvent = 0;
    // Periods posted since the last start, including those later dropped unread.
    uint64_t periods = 0;
    // Periods dropped unread: the ring had gone past them.
    uint64_t missed = 0;
    // Answered in order of arrival. Since post() delivers at once, waits and events are not both
    // left non-empty when deliver() returns.
    std::deque<std::pair<int, uint32_t>> waits; // channel, request id
    std::deque<std::array<uint8_t, kEventSize>> events;
    // Must change together with the period entries in the queue: post() adds, deliver() subtracts
    // and dropPeriods() resets it.
    uint32_t queuedFrames = 0; // frames of the periods in `events`
    size_t notices = 0;        // events in `events` other than periods
};

// The thread starts in the body, once the room's members are built. It locks the emulator's mutex
// straight away, so that mutex must already exist.
StreamingRoom::StreamingRoom(Emulator& emulator) : m_emulator(emulator)
{
    m_clockThread = std::thread([this] { clockThread(); });
}

// Must not be called with the emulator's mutex held: it locks the mutex itself, and the clock
// thread needs it to leave its loop.
StreamingRoom::~StreamingRoom()
{
    {
        // Setting the flag under the lock keeps the wake-up from falling between the clock
        // thread's test of the flag and its wait, which would leave join() hanging.
        std::lock_guard lock(m_emulator.m_mutex);
        m_clockStop = true;
    }
    m_clockChanged.notify_all();
    m_clockThread.join();
}

// Builds the path from the lower-cased GUID and the device handle padded to 16 hex digits, so
// handle 0x1a becomes 000000000000001a. The result depends on nothing else, which lets
// findInterface() rebuild and compare it.
std::string StreamingRoom::interfacePath(int interfaceClass, uint64_t device) const
{
    std::string guid = kStreamingGuids[interfaceClass];
    std::transform(guid.begin(), guid.end(), guid.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    char number[24];
    std::snprintf(number, sizeof number, "%016llx", static_cast<unsigned long long>(device));
    return "\\\\?\\ROOT#KESTROVAN_ASIO#" + std::string(number) + "#" + guid + "\\asio";
}

// Compares whole strings exactly, upper and lower case included. The two outputs are written on a
// match and left alone otherwise.
bool StreamingRoom::findInterface(const std::string& path, uint64_t& device, int& interfaceClass) const
{
    for (const auto& [handle, cls] : m_published)
        if (interfacePath(cls, handle) == path)
        {
            device = handle;
            interfaceClass = cls;
            return true;
        }
    return false;
}

// In exclusive mode a device counts as busy as soon as one file is open on it, even if that stream
// never got a handle or started. Streams of a removed device do not count.
bool StreamingRoom::busy(uint64_t device) const
{
    if (!m_exclusive)
        return false;
    return std::any_of(m_streams.begin(), m_streams.end(),
                       [&](const auto& entry) { return entry.second->device == device && !entry.second->removed; });
}

// Brings the published interfaces in line with the emulator's roots: collects the devices present
// now, withdraws those that went, then publishes the new ones. Devices in both sets are left
// untouched, so their streams run on. When the emulator is not running the present set is empty
// and everything is withdrawn.
void StreamingRoom::devicesChanged()
{
    std::map<uint64_t, int> present;
    if (m_emulator.m_running)
        for (int cls = 0; cls < 2; ++cls)
        {
            const auto& root = *m_emulator.m_roots[size_t(cls)];
            if (root.published)
                for (const auto& device : root.devices)
                    present.emplace(device->handle, cls);
        }
    for (auto it = m_published.begin(); it != m_published.end();)
    {
        if (present.count(it->first) != 0)
        {
            ++it;
            continue;
        }
        const auto guid = dio::parseGuid(kStreamingGuids[it->second]);
        // The name must be built exactly as at publication below, since it identifies the entry to
        // withdraw.
        dio::withdrawDeviceInterface(*guid, "asio-" + handleText(it->first));
        m_emulator.log("asio interface withdrawn " + handleText(it->first));
        // The streams stay in the map, marked as removed, so that later requests on their files
        // get a "not connected" error rather than an invalid handle.
        for (auto& [fd, stream] : m_streams)
            if (stream->device == it->first)
                endStream(*stream, true);
        m_areas.erase(it->first);
        it = m_published.erase(it);
    }
    for (const auto& [device, cls] : present)
    {
        if (m_published.count(device) != 0)
            continue;
        const auto guid = dio::parseGuid(kStreamingGuids[cls]);
        dio::publishDeviceInterface(*guid, "asio-" + handleText(device), interfacePath(cls, device),
                                    m_emulator.m_socketPath);
        m_published.emplace(device, cls);
        m_emulator.log("asio interface published " + handleText(device));
    }
}

// Drops everything at once, without answering pending waits or signalling removal events.
// Timelines are left to the clock thread, which erases those whose device no longer streams.
void StreamingRoom::withdrawAll()
{
    for (const auto& [device, cls] : m_published)
        dio::withdrawDeviceInterface(*dio::parseGuid(kStreamingGuids[cls]), "asio-" + handleText(device));
    m_published.clear();
    m_streams.clear();
    m_areas.clear();
    // The serving thread ends with the emulator; a new one starts as it was.
    m_serveScheduling = platform::RealTimeScheduling{};
}

// A device that went: the removal event is signalled, waits end with the
// device, and every later request fails.
void StreamingRoom::endStream(Stream& stream, bool removed)
{
    // The flag makes this happen once per stream, so the client's event is not signalled again by
    // a second call.
    if (removed && !stream.removed)
    {
        stream.removed = true;
        stream.started = false;
        if (stream.removalEvent != 0)
            platform::Event::signalByHandle(stream.removalEvent);
    }
    // A wait whose connection has already gone has nobody to answer and is just discarded.
    for (const auto& [channel, id] : stream.waits)
        if (auto it = m_emulator.m_connections.find(channel); it != m_emulator.m_connections.end())
            m_emulator.reply(*it->second, id, dio::kErrorDeviceNotConnected, {}, 0);
    stream.waits.clear();
}

StreamingRoom::Stream* StreamingRoom::streamOf(int fileFd)
{
    auto it = m_streams.find(fileFd);
    return it != m_streams.end() ? it->second.get() : nullptr;
}

// Returns the device's areas, making them on first use; the streams of one device share them. They
// outlive the streams and keep the channel counts of the moment they were made. Returns null when
// a file or mapping cannot be made.
StreamingRoom::DeviceAreas* StreamingRoom::areas(uint64_t device, int interfaceClass)
{
    if (auto it = m_areas.find(device); it != m_areas.end())
        return it->second.get();
    auto made = std::make_unique<DeviceAreas>();
    made->interfaceClass = interfaceClass;
    made->inputs = m_inputs[interfaceClass];
    made->outputs = m_outputs[interfaceClass];
    const auto folder = platform::systemPath("run/asio");
    // The process id keeps two emulators that use the same folder from truncating each other's
    // files.
    const std::string stem =
        (folder / (std::to_string(platform::currentProcessId()) + "-" + handleText(device))).string();
    made->playbackPath = stem + ".playback";
    made->capturePath = stem + ".capture";
    // Four bytes a sample: two outputs take 8 bytes per ring frame. At least one channel is
    // counted, because mapping a length of zero fails and a device without inputs would then get
    // no areas at all.
    made->playbackSize = size_t(kRingFrames) * std::max<uint32_t>(made->outputs, 1) * 4;
    made->captureSize = size_t(kRingFrames) * std::max<uint32_t>(made->inputs, 1) * 4;
    made->playback = DeviceAreas::makeArea(made->playbackPath, made->playbackSize);
    made->capture = DeviceAreas::makeArea(made->capturePath, made->captureSize);
    // Leaving here destroys the half-made object, which unmaps whichever area succeeded and
    // removes both files.
    if (made->playback == nullptr || made->capture == nullptr)
        return nullptr;
    return m_areas.emplace(device, std::move(made)).first->second.get();
}

// Keeps real-time scheduling joined just while some stream is started on a device still present.
// Testing joined() first makes repeated calls harmless, so it can run after every request.
void StreamingRoom::updateServeScheduling()
{
    const bool any = std::any_of(m_streams.begin(), m_streams.end(),
                                 [](const auto& entry) { return entry.second->started && !entry.second->removed; });
    if (any && !m_serveScheduling.joined())
        m_serveScheduling.join(false);
    else if (!any && m_serveScheduling.joined())
        m_serveScheduling.revert();
}

// The scheduling is brought up to date after the request because start, stop and dispose change
// the started flags it reads.
void StreamingRoom::handleIoctl(int fileFd, int channelFd, uint32_t id, uint32_t code, uint32_t outputSize,
                                const uint8_t* input, size_t inputSize)
{
    serveRequest(fileFd, channelFd, id, code, outputSize, input, inputSize);
    updateServeScheduling();
}

// Checks the stream, the sizes and the handle, then acts on the code. Failures of the request
// itself are sent as ioctl errors; refusals by the device go into the record as a result of a
// successful ioctl. A wait is the one request that may return without a reply.
void StreamingRoom::serveRequest(int fileFd, int channelFd, uint32_t id, uint32_t code, uint32_t outputSize,
                                 const uint8_t* input, size_t inputSize)
{
    auto channelIt = m_emulator.m_connections.find(channelFd);
    if (channelIt == m_emulator.m_connections.end())
        return;
    auto& channel = *channelIt->second;
    Stream* stream = streamOf(fileFd);
    if (stream == nullptr)
        return m_emulator.reply(channel, id, dio::kErrorInvalidHandle, {}, 0);
    if (stream->removed)
        return m_emulator.reply(channel, id, dio::kErrorDeviceNotConnected, {}, 0);
    Emulator::Root& root = *m_emulator.m_roots[size_t(stream->interfaceClass)];
    const auto answer = [&](std::vector<uint8_t> output) {
        const uint32_t size = uint32_t(output.size());
        m_emulator.reply(channel, id, dio::kErrorSuccess, output, size);
    };
    // The in/out stream record: its result written, the rest echoed.
    const auto streamAnswer = [&](int32_t result) {
        std::vector<uint8_t> out(16, 0);
        std::memcpy(out.data(), input, std::min<size_t>(inputSize, 16));
        put32(out.data() + 8, uint32_t(result));
        answer(std::move(out));
    };
    const bool needsStream = code != kGetVersion && code != kGetDeviceInfo && code != kOpen;
    if (needsStream)
    {
        // Each of these records begins with the stream handle. Setting the removal event returns
        // no data, so its output size is not tested; a wait's output is tested in its own case
        // against the larger event size.
        const size_t needed = code == kSetRemovalEvent || code == kWaitEvent ? 16 : code == kGetBufferSize ? 32 : 16;
        if (inputSize < needed || (code != kSetRemovalEvent && outputSize < needed && code != kWaitEvent))
            return m_emulator.reply(channel, id, dio::kErrorInvalidParameter, {}, 0);
        // An open must have come first, and the handle in the record must be the one it gave to
        // this very file.
        if (stream->handle == 0 || u64(input) != stream->handle)
            return m_emulator.reply(channel, id, dio::kErrorInvalidHandle, {}, 0);
    }
    m_emulator.log("asio request " + handleText(code) + " stream=" + handleText(stream->handle));
    switch (code)
    {
    case kGetVersion:
    {
        if (outputSize < 8)
            return m_emulator.reply(channel, id, dio::kErrorInsufficientBuffer, {}, 0);
        std::vector<uint8_t> out(8, 0);
        put32(out.data() + 4, m_version);
        return answer(std::move(out));
    }
    case kGetDeviceInfo:
    {
        if (outputSize < kDeviceInfoSize)
            return m_emulator.reply(channel, id, dio::kErrorInsufficientBuffer, {}, 0);
        std::vector<uint8_t> out(kDeviceInfoSize, 0);
        // Clamped to the name tables of the record, so the loops below stay inside the buffer.
        const uint32_t inputs = std::min<uint32_t>(m_inputs[stream->interfaceClass], kMaxChannels);
        const uint32_t outputs = std::min<uint32_t>(m_outputs[stream->interfaceClass], kMaxChannels);
        put32(out.data() + 8, root.clock.sampleRate);
        // With a device buffer of 512 frames the client sees 544 frames of output and 528 of input
        // latency.
        put32(out.data() + 16, root.bufferSize + 32); // output latency
        put32(out.data() + 20, root.bufferSize + 16); // input latency
        put32(out.data() + 24, outputs);
        put32(out.data() + 28, inputs);
        // Names take 32 bytes each and are numbered from 1: "Output 3" lies at 32 + 64 = 96. The
        // input names start at 8224, which is 32 + 256 * 32, behind room for 256 outputs.
        for (uint32_t n = 0; n < outputs; ++n)
            std::snprintf(reinterpret_cast<char*>(out.data() + 32 + 32 * n), 32, "Output %u", n + 1);
        for (uint32_t n = 0; n < inputs; ++n)
            std::snprintf(reinterpret_cast<char*>(out.data() + 8224 + 32 * n), 32, "Input %u", n + 1);
        return answer(std::move(out));
    }
    case kOpen:
    {
        if (inputSize < 24 || outputSize < 24)
            return m_emulator.reply(channel, id, dio::kErrorInvalidParameter, {}, 0);
        std::vector<uint8_t> out(input, input + 24);
        // A refused open still succeeds as an ioctl: the code goes into the result field and the
        // stream gains no handle.
        if (m_refuseOpen != 0)
            put32(out.data() + 8, uint32_t(m_refuseOpen));
        else
        {
            // Opening the same file again keeps its handle, so requests that carry the old one
            // stay valid.
            if (stream->handle == 0)
                stream->handle = m_nextStream++;
            stream->privateOpen = u32(input + 12) != 0;
            put64(out.data(), stream->handle);
            put32(out.data() + 8, 0);
        }
        return answer(std::move(out));
    }
    case kSetBufferSize:
    {
        const int32_t size = i32(input + 12);
        // Takes 32, 64, 128 and so on up to 2048. A refused size leaves the earlier one in place.
        // The size permits buffer creation but does not set the pace: the clock's period comes
        // from periodFrames().
        const bool fits = isPowerOfTwo(size) && size >= kMinBufferSize && size <= kMaxBufferSize;
        if (fits)
            stream->bufferSize = size;
        return streamAnswer(fits ? kAseOk : kAseInvalidMode);
    }
    case kGetBufferSize:
    {
        std::vector<uint8_t> out(input, input + 32);
        put32(out.data() + 8, 0);
        put32(out.data() + 12, uint32_t(kMinBufferSize));
        put32(out.data() + 16, uint32_t(kMaxBufferSize));
        put32(out.data() + 20, root.bufferSize);
        put32(out.data() + 24, uint32_t(-1)); // powers of two
        return answer(std::move(out));
    }
    case kCreateBuffers:
    {
        if (m_refuseCreate != 0)
            return streamAnswer(m_refuseCreate);
        // The client must have set an accepted size before it creates buffers.
        if (stream->bufferSize == 0)
            return streamAnswer(kAseInvalidMode);
        const DeviceAreas* made = areas(stream->device, stream->interfaceClass);
        if (made == nullptr)
            return streamAnswer(-994); // no memory
        // Every channel the device reports must lie within a frame of the areas.
        if (made->inputs < m_inputs[stream->interfaceClass] || made->outputs < m_outputs[stream->interfaceClass])
            return streamAnswer(kAseInvalidMode);
        stream->buffers = true;
        return streamAnswer(kAseOk);
    }
    case kDisposeBuffers:
        stream->buffers = false;
        stream->started = false;
        // Periods already queued describe frames of a run that is over. Notices stay queued and
        // pending waits stay open, so the client can still learn of a reset.
        dropPeriods(*stream);
        return streamAnswer(kAseOk);
    case kStart:
        if (m_refuseStart != 0)
            return streamAnswer(m_refuseStart);
        // Without buffers there are no areas for a period to describe.
        if (!stream->buffers)
            return streamAnswer(kAseInvalidMode);
        stream->started = true;
        // The counters describe the current run, so each accepted start clears them.
        stream->periods = 0;
        stream->missed = 0;
        streamAnswer(kAseOk);
        // Does nothing in step mode, or when another stream already has the device's clock
        // running.
        startTimeline(stream->device);
        return;
    case kStop:
        stream->started = false;
        dropPeriods(*stream);
        return streamAnswer(kAseOk);
    case kCanSampleRate:
    case kSetSampleRate:
    {
        const uint32_t rate = u32(input + 12);
        // Asking and setting share the same test, so a rate reported as possible is also accepted.
        // Setting the current rate again succeeds without sending notices.
        const bool known = std::find(root.sampleRates.begin(), root.sampleRates.end(), rate) != root.sampleRates.end();
        if (known && code == kSetSampleRate && root.clock.sampleRate != rate)
        {
            // The rate belongs to the root, so it changes for all devices of the class. Running
            // timelines pick it up after their next period.
            root.clock.sampleRate = rate;
            m_emulator.postEvent(root, kEventStatusChanged, 0, 0);
            clockChanged(stream->interfaceClass, true, fileFd); // the asking stream knows
        }
        return streamAnswer(known ? kAseOk : kAseNoClock);
    }
    case kWaitEvent:
        if (outputSize < kEventSize)
            return m_emulator.reply(channel, id, dio::kErrorInsufficientBuffer, {}, 0);
        // The request is now pending. It is answered here if an event is already queued, otherwise
        // by a later post() or, when the device goes, by endStream().
        stream->waits.emplace_back(channelFd, id);
        return deliver(*stream);
    case kSetRemovalEvent:
        stream->removalEvent = u64(input + 8);
        return m_emulator.reply(channel, id, dio::kErrorSuccess, {}, 0);
    default:
        return m_emulator.reply(channel, id, kErrorInvalidFunction, {}, 0);
    }
}

// Registers a stream without a handle; version and device information can be asked for before an
// open request gives it one.
void StreamingRoom::fileOpened(int fileFd, uint64_t device, int interfaceClass)
{
    auto stream = std::make_unique<Stream>();
    stream->fileFd = fileFd;
    stream->device = device;
    stream->interfaceClass = interfaceClass;
    m_streams[fileFd] = std::move(stream);
}

// Takes one pending wait back without replying to it. Returns false when the wait is not there,
// for instance because an event has already answered it.
bool StreamingRoom::cancelWait(int fileFd, int channelFd, uint32_t id)
{
    Stream* stream = streamOf(fileFd);
    if (stream == nullptr)
        return false;
    auto it = std::find(stream->waits.begin(), stream->waits.end(), std::pair(channelFd, id));
    if (it == stream->waits.end())
        return false;
    stream->waits.erase(it);
    return true;
}

void StreamingRoom::channelClosed(int fileFd, int channelFd)
{
    // Waits remember the descriptor number alone. Left behind, they could be answered on a later
    // connection that was given the same number.
    if (Stream* stream = streamOf(fileFd))
        std::erase_if(stream->waits, [&](const auto& wait) { return wait.first == channelFd; });
}

void StreamingRoom::fileClosed(int fileFd)
{
    // Waits of the stream go with it, unanswered. The device's areas stay for other streams and
    // for the next one to open.
    m_streams.erase(fileFd);
    updateServeScheduling();
}

void StreamingRoom::dropPeriods(Stream& stream)
{
    std::erase_if(stream.events, [](const auto& event) { return isPeriod(event); });
    stream.queuedFrames = 0;
}

// Queues one event and tries to deliver it at once. Periods are bounded by the ring's length and
// most notices by their kind.
void StreamingRoom::post(Stream& stream, const std::array<uint8_t, kEventSize>& event)
{
    if (isPeriod(event))
    {
        // The queued periods never hold more frames than the ring: one the
        // device has gone past is dropped unread (counted as missed), the
        // oldest first. A notice is never dropped, whatever waits behind it.
        const uint32_t frames = periodEventFrames(event);
        // With periods of a quarter ring, four fit and a fifth pushes out the first. A non-zero
        // frame count means a period is queued, so the search below finds one and the iterator can
        // be used.
        while (stream.queuedFrames != 0 && stream.queuedFrames + frames > kRingFrames)
        {
            auto oldest = std::find_if(stream.events.begin(), stream.events.end(),
                                       [](const auto& queued) { return isPeriod(queued); });
            stream.queuedFrames -= periodEventFrames(*oldest);
            stream.events.erase(oldest);
            ++stream.missed;
        }
        stream.queuedFrames += frames;
    }
    else
    {
        // A client that has not taken its notices hears of each kind once,
        // however often the device changed meanwhile (an application left
        // idle while the rate changes thousands of times), and the queue
        // stays bounded.
        const int kind = noticeKind(u32(event.data()));
        // The queued notice stands as it is: the later one's code and time are lost, and a reset
        // with a code joins a plain one.
        if (kind != 0 && std::any_of(stream.events.begin(), stream.events.end(),
                                     [&](const auto& queued) { return noticeKind(u32(queued.data())) == kind; }))
            return;
        ++stream.notices;
    }
    stream.events.push_back(event);
    deliver(stream);
}

// Answers waits with queued events; a period's answer maps the device's
// areas into the client.
void StreamingRoom::deliver(Stream& stream)
{
    while (!stream.waits.empty() && !stream.events.empty())
    {
        const auto [channelFd, id] = stream.waits.front();
        stream.waits.pop_front();
        auto channel = m_emulator.m_connections.find(channelFd);
        // The wait is used up but the event is still queued, so the next wait with a live
        // connection receives it.
        if (channel == m_emulator.m_connections.end())
            continue;
        const auto event = stream.events.front();
        stream.events.pop_front();
        if (isPeriod(event))
            stream.queuedFrames -= periodEventFrames(event);
        else
            --stream.notices;
        // The packet is the header, a count of mappings, the mappings themselves and then the
        // event. Header and count are filled in last, once the count is known.
        std::vector<uint8_t> packet(proto::kHeaderSize + 4);
        uint32_t maps = 0;
        const DeviceAreas* area = nullptr;
        if (isPeriod(event))
            if (auto it = m_areas.find(stream.device); it != m_areas.end())
                area = it->second.get();
        if (area != nullptr)
            for (const auto& [offset, path, size] : {std::tuple(80u, &area->capturePath, area->captureSize),
                                                     std::tuple(88u, &area->playbackPath, area->playbackSize)})
            {
                // An index rather than a pointer, since resize may move the packet. Each entry is
                // 16 bytes, namely the event offset to patch, the path length and the area size,
                // followed by the path without a terminator.
                const size_t at = packet.size();
                packet.resize(at + 16 + path->size());
                put32(packet.data() + at, offset);
                put32(packet.data() + at + 4, uint32_t(path->size()));
                put64(packet.data() + at + 8, size);
                std::memcpy(packet.data() + at + 16, path->data(), path->size());
                ++maps;
            }
        put32(packet.data() + proto::kHeaderSize, maps);
        packet.insert(packet.end(), event.begin(), event.end());
        proto::writeHeader(packet.data(), {proto::kMappedReply, id, dio::kErrorSuccess, uint32_t(kEventSize)});
        // The event has left the queue by now and is not sent again. A failed send marks the
        // connection as closing.
        if (::send(channel->second->fd, packet.data(), packet.size(), MSG_NOSIGNAL) < 0)
            channel->second->closing = true;
    }
}

// Gives the length of the device's next period: the size set by control, or the root's buffer size
// when that is 0. The lower limit of 1 makes a timeline always move forward; the upper keeps a
// period within the ring. Returns 0 for a device that is not published.
uint32_t StreamingRoom::periodFrames(uint64_t device) const
{
    auto it = m_published.find(device);
    if (it == m_published.end())
        return 0;
    const uint32_t frames = m_periodFrames != 0 ? m_periodFrames : m_emulator.m_roots[size_t(it->second)]->bufferSize;
    return std::clamp<uint32_t>(frames, 1, kRingFrames);
}

uint32_t StreamingRoom::sampleRate(uint64_t device) const
{
    auto it = m_published.find(device);
    if (it == m_published.end())
        return 0;
    return m_emulator.m_roots[size_t(it->second)]->clock.sampleRate;
}

// A device streams while at least one of its streams is started, so stopping one of two leaves its
// clock running.
bool StreamingRoom::streaming(uint64_t device) const
{
    return std::any_of(m_streams.begin(), m_streams.end(), [&](const auto& entry) {
        return entry.second->device == device && entry.second->started && !entry.second->removed;
    });
}

void StreamingRoom::startTimeline(uint64_t device)
{
    const uint32_t rate = sampleRate(device);
    // A timeline that exists is kept, so a second stream joins the running clock without shifting
    // its phase. The test for a zero rate guards the division below.
    if (!m_realTime || rate == 0 || m_timelines.count(device) != 0)
        return;
    Timeline& timeline = m_timelines[device];
    timeline.anchor = Clock::now();
    timeline.anchorRate = rate;
    // The first period falls due one full length after the start: 480 frames at 48000 Hz give 10
    // ms.
    timeline.framesSinceAnchor = periodFrames(device);
    timeline.due = timeline.anchor + std::chrono::nanoseconds(timeline.framesSinceAnchor * 1000000000ull / rate);
    // The clock thread may be sleeping without a deadline, or until a later one, and has to look
    // again.
    m_clockChanged.notify_all();
}

// The devices' clock: sleeps until the earliest period that is due, on the
// monotonic clock's absolute time, and runs it.
void StreamingRoom::clockThread()
{
    platform::setCurrentThreadName("emu-clock");
    // Woken at the deadline rather than within the default 50 us slack.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    platform::RealTimeScheduling scheduling;
    scheduling.join(true); // where permitted; the clock runs on without it
    std::unique_lock lock(m_emulator.m_mutex);
    while (!m_clockStop)
    {
        std::optional<Clock::time_point> earliest;
        // Timelines of devices that stopped are erased here rather than at the stop. A stream
        // restarted before this pass goes on with the old timeline.
        for (auto it = m_timelines.begin(); it != m_timelines.end();)
        {
            if (!m_realTime || !streaming(it->first) || sampleRate(it->first) == 0)
            {
                it = m_timelines.erase(it);
                continue;
            }
            if (!earliest || it->second.due < *earliest)
                earliest = it->second.due;
            ++it;
        }
        if (!earliest)
        {
            // With nothing to run there is no deadline; startTimeline(), a mode change or the
            // destructor wakes it.
            m_clockChanged.wait(lock);
            continue;
        }
        if (Clock::now() < *earliest)
        {
            // The wait releases the mutex, so timelines may have changed by the time it returns.
            // Going round again finds the earliest deadline afresh and also absorbs spurious
            // wake-ups.
            m_clockChanged.wait_until(lock, *earliest);
            continue;
        }
        const auto now = Clock::now();
        for (auto& [device, timeline] : m_timelines)
        {
            if (timeline.due > now)
                continue;
            period(device);
            ++timeline.periods;
            // The next period at the rate and size of now: a change counts
            // from here, never from the timeline's start.
            const uint32_t rate = sampleRate(device);
            if (rate != timeline.anchorRate)
            {
                // Without a new anchor the frames already played would be counted at the new rate:
                // 480000 frames are 10 s at 48000 Hz but 5 s at 96000, which would put the
                // deadline far in the past.
                timeline.anchor = timeline.due;
                timeline.framesSinceAnchor = 0;
                timeline.anchorRate = rate;
            }
            timeline.framesSinceAnchor += periodFrames(device);
            // Worked out from the total since the anchor, so that rounding does not add up. Three
            // periods of 64 frames at 48000 Hz end at exactly 4000000 ns, where adding 1333333
            // three times would give 3999999.
            timeline.due =
                timeline.anchor + std::chrono::nanoseconds(timeline.framesSinceAnchor * 1000000000ull / rate);
            // A clock held up for more than a period (the machine stalled)
            // goes on from now rather than firing the missed periods at once.
            const auto length = std::chrono::nanoseconds(uint64_t(periodFrames(device)) * 1000000000ull / rate);
            // Being late by up to one length is made good by running the next period early; beyond
            // that the timeline restarts at now and counts one skip.
            if (timeline.due + length < now)
            {
                ++timeline.skipped;
                timeline.anchor = now;
                timeline.framesSinceAnchor = periodFrames(device);
                timeline.due = now + length;
            }
        }
    }
    scheduling.revert();
}

// Tells the opened streams of a class about a change, started or not: a reset request for a new
// rate, a latency change otherwise. The stream that asked can be left out by its file descriptor.
void StreamingRoom::clockChanged(int interfaceClass, bool rate, int exceptFileFd)
{
    std::array<uint8_t, kEventSize> event{};
    put32(event.data(), rate ? kResetRequest : kLatencyChange);
    put64(event.data() + 8, nowNs());
    for (auto& [fd, stream] : m_streams)
        if (fd != exceptFileFd && stream->interfaceClass == interfaceClass && stream->handle != 0 && !stream->removed)
            post(*stream, event);
}

// One period of the device: clears the playback frames, fills the capture
// frames with the pattern and tells every started stream.
void StreamingRoom::period(uint64_t device)
{
    // The device may have gone, or never had buffers made; then there is nothing to write or
    // report.
    auto publishedIt = m_published.find(device);
    auto areaIt = m_areas.find(device);
    if (publishedIt == m_published.end() || areaIt == m_areas.end())
        return;
    DeviceAreas& area = *areaIt->second;
    const auto& root = *m_emulator.m_roots[size_t(publishedIt->second)];
    uint32_t frames = m_periodFrames != 0 ? m_periodFrames : root.bufferSize;
    frames = std::clamp<uint32_t>(frames, 1, kRingFrames);
    // The strides must follow the same rule as the sizes in areas(), at least one channel of 4
    // bytes, or the offsets would run past the mapping.
    const uint32_t playStride = std::max<uint32_t>(area.outputs, 1) * 4;
    const uint32_t captureStride = std::max<uint32_t>(area.inputs, 1) * 4;
    uint32_t first = area.ringFrame;
    // A period is never split across the end of the ring. If it does not fit in what is left, as
    // can happen after a change of length, it starts again at frame 0.
    if (first + frames > kRingFrames)
        first = 0;
    const uint32_t split = std::min(frames, kRingFrames - first);
    // Clears what the client wrote there on the previous lap, so samples not written anew read as
    // silence.
    std::memset(area.playback + size_t(first) * playStride, 0, size_t(split) * playStride);
    for (uint32_t f = 0; f < split; ++f)
        for (uint32_t c = 0; c < area.inputs; ++c)
            put32(area.capture + size_t(first + f) * captureStride + 4 * c, ((first + f) << 8) | c);
    area.ringFrame = first + split == kRingFrames ? 0 : first + split;
    ++area.periods;

    std::array<uint8_t, kEventSize> event{};
    put32(event.data(), kPeriod);
    put64(event.data() + 8, nowNs());
    // Two playback segments: the first half of the period, then the rest.
    const uint32_t half = split / 2;
    // With two outputs the stride is 8 bytes, so a period of 512 frames gives the word 0x00080100
    // in both segments. Starting at frame 512, their offsets are 4096 and 512 * 8 + 256 * 8 =
    // 6144.
    put32(event.data() + 16, (half & 0xFFFF) | (playStride << 16));
    put64(event.data() + 24, uint64_t(first) * playStride);
    put32(event.data() + 32, ((split - half) & 0xFFFF) | (playStride << 16));
    put64(event.data() + 40, uint64_t(first + half) * playStride);
    // In linear mode the segment reports zero frames, while its stride and offset are still filled
    // in.
    if (m_captureSegments)
        put32(event.data() + 48, (split & 0xFFFF) | (captureStride << 16));
    else
        put32(event.data() + 48, 0 | (captureStride << 16));
    put64(event.data() + 56, uint64_t(first) * captureStride);
    // Base addresses: offsets into the areas, made addresses by the mapping.
    put64(event.data() + 80, 0);
    // Bytes 80 and 88 are the places deliver() names in its mapping entries, for capture and
    // playback in that order; the two must be changed together.
    put64(event.data() + 88, 0);
    // A removed stream needs no test of its own, because endStream() clears its started flag.
    for (auto& [fd, stream] : m_streams)
        if (stream->device == device && stream->started)
        {
            ++stream->periods;
            post(*stream, event);
        }
}

// Runs one text request, with its arguments in a and its answer written to out. Unknown requests
// and bad values throw std::runtime_error.
void StreamingRoom::control(const std::string& request, const std::vector<std::string>& a, std::ostream& out)
{
    if (request == "mode")
    {
        if (a[0] != "real" && a[0] != "step")
            throw std::runtime_error("mode is real or step");
        m_realTime = a[0] == "real";
        // Step mode forgets the deadlines, so a return to real time starts each streaming device
        // on a new anchor. In step mode the loop below starts nothing.
        if (!m_realTime)
            m_timelines.clear();
        for (const auto& [device, cls] : m_published)
            if (streaming(device))
                startTimeline(device);
        m_clockChanged.notify_all();
    }
    else if (request == "step")
    {
        // Each step runs one period on all devices that have areas, whether or not a stream is
        // started; a missing or empty count means one.
        const uint32_t count = a.empty() || a[0].empty() ? 1 : parseNumber(a[0]);
        for (uint32_t i = 0; i < count; ++i)
            for (const auto& [device, area] : m_areas)
                period(device);
    }
    else if (request == "event")
    {
        static const std::map<std::string, uint32_t> kKinds = {{"reset", kResetRequest},
                                                               {"resync", kResyncRequest},
                                                               {"latency", kLatencyChange},
                                                               {"retire", kRetire},
                                                               {"reset-code", kResetWithCode}};
        auto kind = kKinds.find(a[0]);
        if (kind == kKinds.end())
            throw std::runtime_error("event is reset, resync, latency, retire or reset-code");
        std::array<uint8_t, kEventSize> event{};
        put32(event.data(), kind->second);
        // The optional second argument travels in the event's second word; without it the word is
        // 0.
        put32(event.data() + 4, a.size() > 1 && !a[1].empty() ? parseNumber(a[1]) : 0);
        put64(event.data() + 8, nowNs());
        for (auto& [fd, stream] : m_streams)
            if (stream->handle != 0 && !stream->removed)
                post(*stream, event);
    }
    else if (request == "removal")
    {
        // Signals the events and nothing more: the streams are not marked as removed and go on
        // serving requests.
        for (auto& [fd, stream] : m_streams)
            if (stream->removalEvent != 0 && !stream->removed)
                platform::Event::signalByHandle(stream->removalEvent);
    }
    else if (request == "channels")
    {
        const int cls = int(parseNumber(a[0]));
        if (cls < 0 || cls > 1)
            throw std::runtime_error("class is 0 or 1");
        // The areas hold frames of the channel counts they were made for: a
        // device never reports more than they hold. Areas no stream uses are
        // made anew at the next buffer creation; areas in use keep fewer
        // channels (as a device at a higher rate does) and refuse more.
        const uint32_t inputs = parseNumber(a[1]);
        const uint32_t outputs = parseNumber(a[2]);
        const auto inUse = [&](uint64_t device) {
            return std::any_of(m_streams.begin(), m_streams.end(), [&](const auto& entry) {
                return entry.second->device == device && entry.second->buffers && !entry.second->removed;
            });
        };
        // Every area is checked before anything changes, so a refused request leaves counts and
        // areas as they were.
        for (const auto& [device, area] : m_areas)
            if (area->interfaceClass == cls && inUse(device) && (inputs > area->inputs || outputs > area->outputs))
                throw std::runtime_error("the streaming buffers of class " + a[0] + " hold " +
                                         std::to_string(area->inputs) + " inputs and " + std::to_string(area->outputs) +
                                         " outputs while in use");
        std::erase_if(m_areas,
                      [&](const auto& entry) { return entry.second->interfaceClass == cls && !inUse(entry.first); });
        m_inputs[cls] = inputs;
        m_outputs[cls] = outputs;
    }
    else if (request == "period")
    {
        const uint32_t frames = parseNumber(a[0]);
        // A divisor of the ring fills it exactly, with no frames left over at the end. Zero is let
        // through and returns to the root's own buffer size.
        if (frames > kRingFrames || (frames != 0 && kRingFrames % frames != 0))
            throw std::runtime_error("the period must divide " + std::to_string(kRingFrames) + " frames");
        m_periodFrames = frames;
    }
    else if (request == "capture")
    {
        if (a[0] != "linear" && a[0] != "segments")
            throw std::runtime_error("capture is linear or segments");
        m_captureSegments = a[0] == "segments";
    }
    else if (request == "exclusive")
        m_exclusive = parseNumber(a[0]) != 0;
    else if (request == "refuse")
    {
        // A code of 0 lifts the refusal of start, create or open. For version the number is no
        // refusal but the version the device reports.
        const int32_t code = signedNumber(a[1]);
        if (a[0] == "start")
            m_refuseStart = code;
        else if (a[0] == "create")
            m_refuseCreate = code;
        else if (a[0] == "open")
            m_refuseOpen = code;
        else if (a[0] == "version")
            m_version = uint32_t(code);
        else
            throw std::runtime_error("refuse start, create, open or version");
    }
    else if (request == "status")
    {
        // One line for each device with areas, then one for each open file. The clock figures
        // appear just while the device has a timeline.
        for (const auto& [device, area] : m_areas)
        {
            out << "device " << handleText(device) << "\tclass=" << area->interfaceClass
                << "\tnext-frame=" << area->ringFrame << "\tperiods=" << area->periods;
            if (auto it = m_timelines.find(device); it != m_timelines.end())
                out << "\tclock-periods=" << it->second.periods << "\tskipped=" << it->second.skipped;
            out << "\n";
        }
        for (const auto& [fd, stream] : m_streams)
            out << handleText(stream->handle) << "\tdevice=" << handleText(stream->device)
                << "\tbuffer=" << stream->bufferSize << "\tbuffers=" << stream->buffers
                << "\tstarted=" << stream->started << "\tremoved=" << stream->removed
                << "\tprivate=" << stream->privateOpen << "\tperiods=" << stream->periods
                << "\twaits=" << stream->waits.size() << "\tremoval-event=" << (stream->removalEvent != 0)
                << "\tmissed=" << stream->missed << "\tnotices=" << stream->notices
                << "\tqueued=" << stream->events.size() << "\n";
    }
    else if (request == "playback")
    {
        // DEVICE-CLASS FRAME CHANNEL [COUNT]: samples of the first device's
        // playback area, one a line.
        const int cls = int(parseNumber(a[0]));
        const DeviceAreas* area = nullptr;
        for (const auto& [device, made] : m_areas)
            if (made->interfaceClass == cls)
            {
                area = made.get();
                break;
            }
        if (area == nullptr)
            throw std::runtime_error("no streaming buffers on class " + a[0]);
        const uint32_t frame = parseNumber(a[1]);
        const uint32_t channel = parseNumber(a[2]);
        const uint32_t count = a.size() > 3 && !a[3].empty() ? parseNumber(a[3]) : 1;
        // Comparing count with the frames left avoids the 32-bit overflow that frame + count could
        // have, and the read does not wrap round the ring. The channel test also ensures at least
        // one output, so the stride below agrees with the one period() used.
        if (channel >= area->outputs || frame >= kRingFrames || count > kRingFrames - frame)
            throw std::runtime_error("frame or channel out of range");
        for (uint32_t f = 0; f < count; ++f)
            out << i32(area->playback + size_t(frame + f) * area->outputs * 4 + 4 * channel) << "\n";
    }
    else
        throw std::runtime_error("unknown stream request " + request);
}

} // namespace emulator
