/*
 * Turns the host's device calls into category and command requests for a transport's sendCommand.
 * init comes first: it probes the categories, then fetches the capability records and the segment
 * table that later calls read without asking the device again. Routes, gains, peaks and memory go
 * through loops that cut the host's array into chunks fitting maxTransferSize and move the start
 * position on after each one. Failed checks throw, and the memory operations also report
 * percentages to the delegate.
 */
#include "pal-impl/common/DeviceBase.h"

#include "pal-impl/common/ByteOrder.h"
#include "pal-impl/common/CommandCategory.h"
#include "pal-impl/common/Crc32.h"
#include "pal-impl/common/Trace.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace Pal {

namespace {

using Operation = DeviceDelegate::FirmwareOperation;

// findNvmSegment returns this when nothing matches. It lies beyond the segment table, so
// checkSegmentIndex refuses it if a caller passes it on.
constexpr uint32_t kNoSegment = 0xFFFFFFFF;
constexpr const char* kRoutingNotSupported = "Routing not supported by this device";
constexpr const char* kMixingNotSupported = "Mixing not supported by this device";
constexpr const char* kNvmNotSupported = "NVM not supported for this device";
constexpr const char* kSegmentIndexCheck = "segmentIndex < m_segmentInfos.size()";

// System, Peak, Mixer, Router and NVM command numbers.
enum SystemCommand : uint16_t
{
    Ping = 0,
    SupportsCategory = 1,
    GetSystemInfo = 2,
    Reset = 3
};
enum PeakCommand : uint16_t
{
    PeakCapabilitiesCommand = 0,
    ReadMeters = 1
};
enum MixerCommand : uint16_t
{
    MixerCapabilitiesCommand = 0,
    ReadGains = 1,
    WriteGains = 2
};
enum RouterCommand : uint16_t
{
    RouterCapabilitiesCommand = 0,
    ReadRoutes = 1,
    WriteRoutes = 2
};
enum NvmCommand : uint16_t
{
    NvmInformation = 0,
    SegmentInformation = 1,
    EraseSegment = 2,
    EraseProgress = 3,
    WriteSegment = 4,
    ReadSegment = 5,
    SegmentCrc = 6
};

constexpr uint16_t kSystem = toU16(CommandCategory::System);
constexpr uint16_t kPeak = toU16(CommandCategory::Peak);
constexpr uint16_t kMixer = toU16(CommandCategory::Mixer);
constexpr uint16_t kRouter = toU16(CommandCategory::Router);
constexpr uint16_t kNvm = toU16(CommandCategory::NVM);

// whole must not be 0; the callers sit in loops that do not run for an empty transfer. The product
// is 64-bit because in 32 bits part * 100 would wrap from 42,949,673 on. percentOf(1012, 2024)
// gives 50.
unsigned int percentOf(uint64_t part, uint64_t whole)
{
    return static_cast<unsigned int>(part * 100 / whole);
}

// Converts a linear gain to a signed 16-bit fixed-point value, truncated toward zero. With unity
// 8192, a gain of 0.5 gives 4096, while 10.0 gives 81920 and is held at 32767.
int16_t toDeviceGain(float gain, float unity)
{
    const double value = static_cast<double>(gain) * unity;
    // std::clamp would hand NaN through, and converting NaN to an integer is undefined, so it is
    // turned into silence first. The clamp below likewise has to come before the cast.
    if (std::isnan(value))
        return 0;
    return static_cast<int16_t>(std::trunc(std::clamp(value, -32768.0, 32767.0)));
}

// A null pointer is accepted together with a count of 0, because the transfer loops then never
// touch it.
void requirePointer(const void* pointer, uint32_t count)
{
    if (pointer == nullptr && count != 0)
        throw std::invalid_argument("Data size is non-zero, but data is null");
}

} // namespace

DeviceBase::DeviceBase() = default;
DeviceBase::~DeviceBase() = default;

void DeviceBase::setDelegate(DeviceDelegate* delegate)
{
    m_delegate = delegate;
}

// Answers from the results init stored, so it is false for everything before init. System (0) also
// gives false because it is never probed, and numbers past the array, such as Root (1024), fail
// the range check before any indexing.
bool DeviceBase::supportsCategory(uint16_t category)
{
    return category < m_categories.size() && m_categories[category].load();
}

int DeviceBase::reset()
{
    PAL_TRACE_FLOW(Trace::Level::Information, "Device reset");
    return sendCommand(kSystem, Reset, nullptr, 0, nullptr, nullptr);
}

uint16_t DeviceBase::systemInfoWord()
{
    return m_systemInfo.word();
}
uint32_t DeviceBase::productId()
{
    return m_systemInfo.productId();
}
uint32_t DeviceBase::systemInfoLong()
{
    return m_systemInfo.longValue();
}

// The sample rate and clock calls throw unless a derived class overrides them, so the host gets an
// error and not an invented value.
bool DeviceBase::supportsSampleRate(uint32_t)
{
    throw std::runtime_error("Sample rate not implemented");
}
int DeviceBase::setSampleRate(uint32_t)
{
    throw std::runtime_error("Sample rate not implemented");
}
uint32_t DeviceBase::sampleRate()
{
    throw std::runtime_error("Sample rate not implemented");
}
int DeviceBase::setClockSource(uint32_t)
{
    throw std::runtime_error("Clock source not supported");
}
uint32_t DeviceBase::clockSource()
{
    throw std::runtime_error("Clock source not supported");
}
bool DeviceBase::isClockLocked()
{
    throw std::runtime_error("Clock lock not supported");
}
uint32_t DeviceBase::minBufferSize()
{
    return 32;
}
uint32_t DeviceBase::maxBufferSize()
{
    return 2048;
}
// By default the size reads as 0 whatever setBufferSize was given, as that function ignores its
// argument. A derived class with a real buffer setting has to override both.
uint32_t DeviceBase::bufferSize()
{
    return 0;
}
void DeviceBase::setBufferSize(uint32_t) {}

bool DeviceBase::supportsRouting()
{
    return supportsCategory(kRouter);
}
bool DeviceBase::supportsMixing()
{
    return supportsCategory(kMixer);
}
bool DeviceBase::supportsPeak()
{
    return supportsCategory(kPeak);
}
bool DeviceBase::supportsNvm()
{
    return supportsCategory(kNvm);
}

void DeviceBase::requireRouting()
{
    if (!supportsRouting())
        throw std::runtime_error(kRoutingNotSupported);
}

// The zero check matters beyond the error text: setMixerGains and getMixerGains divide by
// inputsPerMix() to find the next mix, so both must call this first.
void DeviceBase::requireMixing()
{
    // A device with no inputs per mix has no gains to address.
    if (!supportsMixing() || m_mixerCapabilities.inputsPerMix() == 0)
        throw std::runtime_error(kMixingNotSupported);
}

void DeviceBase::requireNvm()
{
    if (!supportsNvm())
        throw std::runtime_error(kNvmNotSupported);
}

// If init could not read the NVM information, the table is empty and every index is refused here.
void DeviceBase::checkSegmentIndex(uint32_t index) const
{
    if (index >= m_segmentInfos.size())
        throw std::runtime_error(kSegmentIndexCheck);
}

// The delegate is loaded once into target, so the null test and the call use the same pointer even
// if setDelegate runs in between.
void DeviceBase::reportProgress(bool enabled, unsigned int percent, Operation operation)
{
    if (!enabled)
        return;
    if (auto* target = deviceDelegate())
        target->firmwareProgress(percent, operation);
}

// Ranges 1 and 2 have a table size of their own only when their flag bit is set, otherwise they
// share that of range 0. With flags 0x2, range 1 reads entry 1 and range 2 falls back to entry 0.
// Unknown ranges count 0 routes.
uint16_t DeviceBase::routeCount(uint32_t range)
{
    requireRouting();
    const uint8_t flags = m_routerCapabilities.flags();
    switch (range)
    {
    case 0:
        return m_routerCapabilities.tableSize(0);
    case 1:
        return m_routerCapabilities.tableSize((flags & 0x2) != 0 ? 1 : 0);
    case 2:
        return m_routerCapabilities.tableSize((flags & 0x4) != 0 ? 2 : 0);
    default:
        return 0;
    }
}

// Each request is a 4-byte header (first route, range, a zero byte) followed by 32-bit routes.
// With a transfer of 1024 a chunk holds (1024 - 4) / 4 = 255 routes, so 300 routes go out as 255
// and then 45.
void DeviceBase::setRoutes(uint8_t range, uint16_t first, const uint32_t* routes, uint32_t count)
{
    requireRouting();
    requirePointer(routes, count);
    const uint32_t transfer = maxTransferSize();
    std::vector<uint8_t> request((transfer + 3) / 4 * 4);
    const uint32_t chunk = (transfer - 4) / 4;
    while (count != 0)
    {
        const uint32_t n = std::min(count, chunk);
        // The header is written again on every pass because first moves on with each chunk.
        Bytes::putU16(request.data(), first);
        Bytes::putU8(request.data() + 2, range);
        Bytes::putU8(request.data() + 3, 0);
        for (uint32_t i = 0; i < n; ++i)
            Bytes::putU32(request.data() + 4 + 4 * i, routes[i]);
        sendCommand(kRouter, WriteRoutes, request.data(), 4 + 4 * size_t(n), nullptr, nullptr);
        first = static_cast<uint16_t>(first + n);
        routes += n;
        count -= n;
    }
}

// The header order differs from setRoutes: here the count comes before the range, and the routes
// arrive in the answer without a header.
void DeviceBase::getRoutes(uint8_t range, uint16_t first, uint32_t* routes, uint32_t count)
{
    requireRouting();
    requirePointer(routes, count);
    const uint32_t transfer = maxTransferSize();
    // The count travels in a single byte, so a chunk is capped at 128 routes. A transfer of 1024
    // would have room for 256, which does not fit in a byte; a transfer of 256 gives 64.
    const uint32_t chunk = (transfer / 4 * 4) > 512 ? 128 : transfer / 4;
    std::vector<uint8_t> answer(4 * size_t(chunk));
    while (count != 0)
    {
        const uint32_t n = std::min(count, chunk);
        uint8_t request[4];
        Bytes::putU16(request, first);
        Bytes::putU8(request + 2, static_cast<uint8_t>(n));
        Bytes::putU8(request + 3, range);
        size_t answerSize = 4 * size_t(n);
        sendCommand(kRouter, ReadRoutes, request, sizeof request, answer.data(), &answerSize);
        // A short answer would leave stale or zero bytes in the buffer, so nothing from this chunk
        // is copied to the host unless the length matches exactly.
        if (answerSize != 4 * size_t(n))
            throw std::runtime_error("Didn't receive correct number of routes");
        for (uint32_t i = 0; i < n; ++i)
            routes[i] = Bytes::getU32(answer.data() + 4 * i);
        first = static_cast<uint16_t>(first + n);
        routes += n;
        count -= n;
    }
}

uint8_t DeviceBase::mixerOutputCount()
{
    return m_mixerCapabilities.mixCount();
}
uint8_t DeviceBase::mixerInputCount()
{
    return m_mixerCapabilities.inputsPerMix();
}
uint8_t DeviceBase::mixerCapabilityByte()
{
    return m_mixerCapabilities.thirdCount();
}
bool DeviceBase::mixerCapabilityFlag()
{
    return (m_mixerCapabilities.flags() & 0x4) != 0;
}
// The device value that stands for a gain of 1.0: a shift of 13 gives 8192. The remainder keeps
// the shift below 32, since shifting a 32-bit value by 32 or more is undefined.
uint32_t DeviceBase::mixerGainUnity()
{
    return 1u << (m_mixerCapabilities.gainShift() % 32);
}

// Treats the gains as one run over all inputs of a mix, then on into the next mix. A request is
// the mix, the first input and up to (transfer - 2) / 2 gains, which is 511 for a transfer of
// 1024.
void DeviceBase::setMixerGains(uint8_t firstInput, uint8_t mix, const float* gains, uint32_t count)
{
    requireMixing();
    requirePointer(gains, count);
    const float unity = static_cast<float>(mixerGainUnity());
    const uint32_t inputs = m_mixerCapabilities.inputsPerMix();
    const uint32_t chunk = (maxTransferSize() - 2) / 2;
    std::vector<uint8_t> request(2 + 2 * size_t(chunk));
    while (count != 0)
    {
        const uint32_t n = std::min(count, chunk);
        Bytes::putU8(request.data(), mix);
        Bytes::putU8(request.data() + 1, firstInput);
        for (uint32_t i = 0; i < n; ++i)
            Bytes::putU16(request.data() + 2 + 2 * i, static_cast<uint16_t>(toDeviceGain(gains[i], unity)));
        sendCommand(kMixer, WriteGains, request.data(), 2 + 2 * size_t(n), nullptr, nullptr);
        // Moves the start past the chunk, carrying into the mix number. With 24 inputs per mix,
        // starting at input 4 and sending 50 gains gives t = 54, so the next chunk starts at input
        // 6, two mixes further on.
        const uint32_t t = firstInput + n;
        firstInput = static_cast<uint8_t>(t % inputs);
        mix = static_cast<uint8_t>(mix + t / inputs);
        gains += n;
        count -= n;
    }
}

// Walks inputs and mixes in the same order as setMixerGains. Only the answer carries gains here,
// so a chunk may fill the whole transfer, 512 gains for 1024 bytes.
void DeviceBase::getMixerGains(uint8_t firstInput, uint8_t mix, float* gains, uint32_t count)
{
    requireMixing();
    requirePointer(gains, count);
    const float scale = 1.0f / static_cast<float>(mixerGainUnity());
    const uint32_t inputs = m_mixerCapabilities.inputsPerMix();
    const uint32_t chunk = maxTransferSize() / 2;
    std::vector<uint8_t> answer(2 * size_t(chunk));
    while (count != 0)
    {
        const uint32_t n = std::min(count, chunk);
        uint8_t request[4];
        Bytes::putU8(request, mix);
        Bytes::putU8(request + 1, firstInput);
        Bytes::putU16(request + 2, static_cast<uint16_t>(n));
        size_t answerSize = 2 * size_t(n);
        sendCommand(kMixer, ReadGains, request, sizeof request, answer.data(), &answerSize);
        // The cast to int16_t restores the sign before scaling: with unity 8192, 0xF000 is -4096
        // and becomes -0.5. Without it the same bytes would read as 7.5.
        for (uint32_t i = 0; i < n; ++i)
            gains[i] = static_cast<float>(static_cast<int16_t>(Bytes::getU16(answer.data() + 2 * i))) * scale;
        const uint32_t t = firstInput + n;
        firstInput = static_cast<uint8_t>(t % inputs);
        mix = static_cast<uint8_t>(mix + t / inputs);
        gains += n;
        count -= n;
    }
}

uint16_t DeviceBase::peakCount()
{
    return m_peakCapabilities.meterCount();
}
uint8_t DeviceBase::peakBits()
{
    return m_peakCapabilities.significantBits();
}

// Reads 32-bit values in chunks of a quarter of the transfer size, each request naming its first
// meter, its count and the clear flag.
void DeviceBase::getPeaks(uint16_t first, uint32_t* values, uint32_t count, bool clear)
{
    requirePointer(values, count);
    const uint32_t chunk = maxTransferSize() / 4;
    std::vector<uint8_t> answer(4 * size_t(chunk));
    while (count != 0)
    {
        const uint32_t n = std::min(count, chunk);
        uint8_t request[8];
        Bytes::putU16(request, first);
        Bytes::putU16(request + 2, static_cast<uint16_t>(n));
        // The flag goes out only with the last chunk, after the earlier ones have been read. For
        // 300 values and chunks of 256, the first request carries 0 and the second, for 44 values,
        // carries 1.
        Bytes::putU32(request + 4, (clear && n == count) ? 1 : 0);
        size_t answerSize = 4 * size_t(n);
        sendCommand(kPeak, ReadMeters, request, sizeof request, answer.data(), &answerSize);
        for (uint32_t i = 0; i < n; ++i)
            values[i] = Bytes::getU32(answer.data() + 4 * i);
        first = static_cast<uint16_t>(first + n);
        values += n;
        count -= n;
    }
}

uint32_t DeviceBase::nvmSize()
{
    requireNvm();
    return m_nvmInfo.totalSize();
}

uint32_t DeviceBase::nvmSegmentCount()
{
    requireNvm();
    return m_nvmInfo.segmentCount();
}

// The comparison is exact, and the first of several equal names wins. Without NVM support this
// throws, through nvmSegmentCount, and does not return kNoSegment.
uint32_t DeviceBase::findNvmSegment(const std::string& name)
{
    if (nvmSegmentCount() == 0)
        return kNoSegment;
    for (size_t i = 0; i < m_segmentInfos.size(); ++i)
    {
        if (m_segmentInfos[i].name() == name)
            return static_cast<uint32_t>(i);
    }
    return kNoSegment;
}

std::string DeviceBase::nvmSegmentName(uint32_t index)
{
    requireNvm();
    checkSegmentIndex(index);
    return m_segmentInfos[index].name();
}

uint32_t DeviceBase::nvmSegmentSize(uint32_t index)
{
    requireNvm();
    checkSegmentIndex(index);
    return m_segmentInfos[index].size();
}

// Starts the erase with one command, then polls until the device reports the end, so the call
// blocks the caller's thread for the whole erase. The same 8 request bytes, the index and a zero,
// serve both commands.
void DeviceBase::eraseNvmSegment(uint32_t index)
{
    requireNvm();
    checkSegmentIndex(index);
    PAL_TRACE_FLOW(Trace::Level::Information, "Erasing NVM segment " << index);
    reportProgress(true, 0, Operation::Erase);

    uint8_t request[8];
    Bytes::putU32(request, index);
    Bytes::putU32(request + 4, 0);
    sendCommand(kNvm, EraseSegment, request, sizeof request, nullptr, nullptr);

    // The device reports its progress as 0..254 and 255 once the erase ended.
    const auto deadline = std::chrono::steady_clock::now() + m_eraseTimeout;
    for (;;)
    {
        // Starts at 0 on each pass, so a poll that stores no answer counts as not finished and
        // cannot repeat an earlier value.
        uint8_t progress = 0;
        size_t answerSize = 1;
        sendCommand(kNvm, EraseProgress, request, sizeof request, &progress, &answerSize);
        // Scaled to 0..99, so 100 is reported only after the loop has seen the end: a progress of
        // 128 gives 49 and 255 gives 99.
        reportProgress(true, progress * 99u / 255u, Operation::Erase);
        if (progress == 255)
            break;
        // Tested after the completion check, so an erase that has ended is accepted even past the
        // deadline, and at least one poll is made however short the timeout is.
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("Timed out waiting for the NVM segment erase");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    reportProgress(true, 100, Operation::Erase);
}

// Writes the data in chunks behind a 12-byte header of index, offset and a zero word. A transfer
// of 1024 leaves 1012 data bytes per command. It sends no erase of its own; that is the separate
// eraseNvmSegment.
void DeviceBase::programNvmSegment(uint32_t index, const uint8_t* data, uint32_t size, bool verify)
{
    requireNvm();
    checkSegmentIndex(index);
    requirePointer(data, size);
    PAL_TRACE_FLOW(Trace::Level::Information, "Programming NVM segment " << index << ", " << size << " bytes");

    uint32_t expected = 0;
    // With size 0 the expected value stays 0, which is also what segmentCrc returns for an empty
    // range, so verifying nothing succeeds.
    if (verify && size != 0)
        expected = crc32(data, size);

    const uint32_t transfer = maxTransferSize();
    const uint32_t chunk = transfer - 12;
    std::vector<uint8_t> request(transfer);
    // The index and the zero word are the same for every chunk and are written once; only the
    // offset and the data change in the loop.
    Bytes::putU32(request.data(), index);
    Bytes::putU32(request.data() + 8, 0);

    reportProgress(true, 0, Operation::Program);
    uint32_t offset = 0;
    while (offset < size)
    {
        const uint32_t n = std::min(size - offset, chunk);
        Bytes::putU32(request.data() + 4, offset);
        std::copy_n(data + offset, n, request.data() + 12);
        sendCommand(kNvm, WriteSegment, request.data(), 12 + size_t(n), nullptr, nullptr);
        // The percentage counts the bytes before this chunk: 2024 bytes in two chunks report 0 and
        // 50, and the 100 follows after the loop.
        reportProgress(true, percentOf(offset, size), Operation::Program);
        offset += n;
    }
    reportProgress(true, 100, Operation::Program);

    // The check runs on the device over the same number of bytes, and the host sees it as a second
    // run of progress, for the Crc operation, after Program has reached 100.
    if (verify && nvmSegmentCrc(index, size) != expected)
        throw std::runtime_error("Device CRC doesn't match");
}

uint32_t DeviceBase::readNvmSegment(std::vector<uint8_t>& out, uint32_t index, uint32_t maxSize)
{
    return readSegment(out, index, maxSize, true);
}

// Shared by the public read and the serial number lookup, which passes false for progress to stay
// silent towards the host.
uint32_t DeviceBase::readSegment(std::vector<uint8_t>& out, uint32_t index, uint32_t maxSize, bool progress)
{
    requireNvm();
    // An index that names no segment is refused like every other segment
    // operation, rather than reading the whole memory.
    checkSegmentIndex(index);
    // A maxSize of 0 means the whole segment, and one above the segment's size is cut down to it.
    uint32_t length = m_segmentInfos[index].size();
    if (maxSize != 0 && maxSize < length)
        length = maxSize;

    // Sized up front because each answer is written straight to its place in out. What out held
    // before is lost, and after a failed transfer the part not yet read is zero.
    out.assign(length, 0);
    reportProgress(progress, 0, Operation::Read);
    const uint32_t transfer = maxTransferSize();
    uint32_t offset = 0;
    while (offset < length)
    {
        const uint32_t n = std::min(length - offset, transfer);
        uint8_t request[12];
        Bytes::putU32(request, index);
        Bytes::putU32(request + 4, offset);
        Bytes::putU32(request + 8, n);
        size_t answerSize = n;
        sendCommand(kNvm, ReadSegment, request, sizeof request, out.data() + offset, &answerSize);
        if (answerSize != n)
            throw std::runtime_error("Received incorrect amount of data");
        offset += n;
        reportProgress(progress, percentOf(offset, length), Operation::Read);
    }
    reportProgress(progress, 100, Operation::Read);
    return length;
}

uint32_t DeviceBase::nvmSegmentCrc(uint32_t index, uint32_t size)
{
    return segmentCrc(index, size, true);
}

// The device may cover only part of the range per command. Each answer holds the CRC so far and
// the bytes covered, and both feed the next request. For 10000 bytes covered as 4096, 4096 and
// 1808, the reports are 40, 81 and 100 percent.
uint32_t DeviceBase::segmentCrc(uint32_t index, uint32_t size, bool progress)
{
    requireNvm();
    checkSegmentIndex(index);
    reportProgress(progress, 0, Operation::Crc);
    uint32_t offset = 0;
    uint32_t crc = 0;
    uint32_t remaining = size;
    while (remaining != 0)
    {
        uint8_t request[16];
        Bytes::putU32(request, index);
        Bytes::putU32(request + 4, offset);
        Bytes::putU32(request + 8, crc);
        Bytes::putU32(request + 12, remaining);
        // Zeroed so that a short answer reads as 0 bytes covered and not as leftover stack
        // contents.
        uint8_t answer[8] = {};
        size_t answerSize = sizeof answer;
        sendCommand(kNvm, SegmentCrc, request, sizeof request, answer, &answerSize);
        const uint32_t covered = Bytes::getU32(answer + 4);
        // A coverage of 0 would repeat the same request forever, and one above remaining would
        // wrap the unsigned subtraction below.
        if (answerSize < sizeof answer || covered > remaining || covered == 0)
            throw std::runtime_error("Device returned invalid CRC32 size");
        remaining -= covered;
        offset += covered;
        // Sent back as the start value of the next request, which works because this CRC has no
        // final inversion to undo.
        crc = Bytes::getU32(answer);
        reportProgress(progress, percentOf(offset, size), Operation::Crc);
    }
    reportProgress(progress, 100, Operation::Crc);
    return crc;
}

int DeviceBase::sendRawCommand(uint16_t category, uint16_t command, const void* data, size_t size, void* response,
                               size_t* responseSize)
{
    // The host's sizes are checked before any buffer is sized from them: no
    // command carries more than the largest transfer either way.
    const size_t largest = maxTransferSize();
    if (size > largest)
        throw std::invalid_argument("Data size is larger than the largest transfer");
    // A null responseSize means the caller expects no answer, so there is no size to check.
    if (responseSize != nullptr && *responseSize > largest)
        throw std::invalid_argument("Response size is larger than the largest transfer");
    return sendCommand(category, command, data, size, response, responseSize);
}

// Worked out on the first call and kept. The lock is held during the device reads, so a second
// thread waits for the result and does not repeat the lookup.
std::string DeviceBase::serialNumber()
{
    std::lock_guard lock(m_serialMutex);
    if (!m_serial.empty())
        return m_serial;
    // The fallback when no text is stored. It is never empty, since even 0 becomes "0", so an
    // empty m_serial means that no call has got this far.
    m_serial = std::to_string(m_systemInfo.factorySerial());
    if (supportsNvm())
    {
        std::string stored = lookUpStoredSerial();
        if (!stored.empty())
            m_serial = std::move(stored);
    }
    return m_serial;
}

// The serial text kept in the "App_Env" segment, or empty when there is
// none. The read goes out without progress reports: the host asked for a
// serial number, not for a memory operation.
std::string DeviceBase::lookUpStoredSerial()
{
    static constexpr std::string_view kKeys[] = {"serial_str=", "SERIAL_NO="};
    const uint32_t index = findNvmSegment("App_Env");
    if (index == kNoSegment)
        return {};

    std::vector<uint8_t> bytes;
    // Reads 11 + 64 = 75 bytes at most. The length is based on the first key, which is the longer
    // one; a longer key added later needs this adjusted.
    const uint32_t length = readSegment(bytes, index, static_cast<uint32_t>(kKeys[0].size()) + 64, false);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), length);
    for (const auto key : kKeys)
    {
        // The key has to stand at the very start of the segment; a match further in is not looked
        // for.
        if (text.substr(0, key.size()) == key)
        {
            const auto value = text.substr(key.size());
            // The value ends at the first NUL, CR or LF, or at the end of what was read:
            // "serial_str=AB12\r\n" gives "AB12". The explicit length 3 is needed because the set
            // begins with a NUL, which would otherwise end it at once.
            return std::string(value.substr(0, value.find_first_of(std::string_view("\0\r\n", 3))));
        }
    }
    return {};
}

// Runs once per object. The order matters: the category probes decide which capability records are
// requested afterwards. If a step throws, the state stays Initialising, so a second attempt is
// refused.
void DeviceBase::init()
{
    if (m_state != DeviceState::Uninitialised)
        throw std::runtime_error("Trying to re-initialise a device");
    m_state = DeviceState::Initialising;

    for (uint16_t category = 1; category <= 8; ++category)
    {
        bool supported = false;
        // A probe that throws only marks its own category as unsupported; the others are still
        // asked and the device can still mount.
        try
        {
            uint8_t request[2];
            Bytes::putU16(request, category);
            uint8_t answer = 0;
            size_t answerSize = 1;
            const int status = sendCommand(kSystem, SupportsCategory, request, sizeof request, &answer, &answerSize);
            supported = status == 0 && answer != 0;
        }
        catch (const std::exception& e)
        {
            std::cerr << "Error requesting whether device supports " << categoryName(category) << ": " << e.what()
                      << "\n";
            PAL_TRACE_ERROR("Category probe " << categoryName(category) << " failed: " << e.what());
        }
        m_categories[category] = supported;
    }

    // Required for every device, whatever its categories, so a non-zero status ends the
    // initialisation.
    size_t answerSize = SystemInfo::kSize;
    if (const int status = sendCommand(kSystem, GetSystemInfo, nullptr, 0, m_systemInfo.data(), &answerSize);
        status != 0)
        throw std::runtime_error("Error getting system info: " + std::to_string(status));

    if (supportsRouting())
    {
        answerSize = RouterCapabilities::kSize;
        if (const int status =
                sendCommand(kRouter, RouterCapabilitiesCommand, nullptr, 0, m_routerCapabilities.data(), &answerSize);
            status != 0)
            throw std::runtime_error("Error getting router capabilities: " + std::to_string(status));
    }
    // A mixer record left at its initial zeros reports no inputs per mix, and requireMixing then
    // refuses gain access.
    if (supportsMixing())
    {
        answerSize = MixerCapabilities::kSize;
        sendCommand(kMixer, MixerCapabilitiesCommand, nullptr, 0, m_mixerCapabilities.data(), &answerSize);
    }
    if (supportsPeak())
    {
        answerSize = PeakCapabilities::kSize;
        sendCommand(kPeak, PeakCapabilitiesCommand, nullptr, 0, m_peakCapabilities.data(), &answerSize);
    }

    m_nvmInfo.clear();
    m_segmentInfos.clear();
    if (supportsNvm())
    {
        answerSize = NvmInfo::kSize;
        if (sendCommand(kNvm, NvmInformation, nullptr, 0, m_nvmInfo.data(), &answerSize) != 0)
        {
            // Drops whatever a failed command may have left in the record, so the segment count is
            // 0 and agrees with the empty table.
            m_nvmInfo.clear();
        }
        else
        {
            m_segmentInfos.resize(m_nvmInfo.segmentCount());
            for (uint32_t i = 0; i < m_segmentInfos.size(); ++i)
            {
                uint8_t request[4];
                Bytes::putU32(request, i);
                answerSize = NvmSegmentInfo::kSize;
                sendCommand(kNvm, SegmentInformation, request, sizeof request, m_segmentInfos[i].data(), &answerSize);
                // Forces an end into the name, which starts at byte 8 and so has at most 15
                // characters. name() builds its string up to the first NUL and would otherwise run
                // past the record.
                m_segmentInfos[i].bytes[23] = 0;
            }
        }
    }

    PAL_TRACE_FLOW(Trace::Level::Information, "Device mounted, product id 0x" << std::hex << productId());
    // mount is called before the state changes, so a callback that reads state() still sees
    // Initialising, with all records already filled.
    if (auto* target = deviceDelegate())
        target->mount();
    m_state = DeviceState::Mounted;
}

// May be called repeatedly and in any state. The exchange reads and replaces the state in one
// step, so of several concurrent callers just one sees Mounted and sends unmount.
void DeviceBase::shutdown()
{
    const DeviceState previous = m_state.exchange(DeviceState::ShutDown);
    if (previous == DeviceState::ShutDown)
        return;
    // Only a device the host was told about with mount hears unmount.
    if (previous == DeviceState::Mounted)
    {
        if (auto* target = deviceDelegate())
            target->unmount();
    }
}

int DeviceBase::ping()
{
    return sendCommand(kSystem, Ping, nullptr, 0, nullptr, nullptr);
}

// This and handleNotification are empty defaults for derived classes that have changes to pass on.
bool DeviceBase::dispatchChanges()
{
    return false;
}

void DeviceBase::handleNotification(uint32_t) {}

} // namespace Pal
