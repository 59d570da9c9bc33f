/*
 * Lets DeviceBase code run in memory, without a driver or an emulator process. FakeDevice hands
 * each command to deliver, which packs it into a Request; FakeHardware::answer logs it, applies
 * faults and passes it to the command server, whose decoded calls end in the overrides that read
 * and change the public fields. The answer then goes back through deliver into the caller's
 * buffer. Tests set those fields before sending a command, since the mutex covers the log and
 * nothing else. RecordingDelegate collects the callbacks on the host's side.
 */
#pragma once

// A small simulated interface that answers the device command protocol, and
// a DeviceBase whose transport is that simulation. Every command is logged
// with its exact request, so tests can check what went to the device. The
// protocol's device side is the emulator's; the simulation holds the state
// and lets a test change any answer or fail any command.

#include "emulator/DeviceCommandServer.h"

#include "pal-impl/common/ByteOrder.h"
#include "pal-impl/common/Crc32.h"
#include "pal-impl/common/DeviceBase.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace paltest {

using Pal::Bytes::getU16;
using Pal::Bytes::getU32;
using Pal::Bytes::putU16;
using Pal::Bytes::putU32;

// One command as it was sent, with its own copy of the data, so it stays valid in the log after
// the caller's buffer is gone.
struct Request
{
    uint64_t handle = 0;
    uint16_t category = 0;
    uint16_t command = 0;
    std::vector<uint8_t> payload;
    size_t answerCapacity = 0;

    // u16 and u32 read through a plain pointer, so the caller must know the payload is long
    // enough, as answer does for probes. u8 goes through at, which throws std::out_of_range.
    uint16_t u16(size_t at) const { return getU16(payload.data() + at); }
    uint32_t u32(size_t at) const { return getU32(payload.data() + at); }
    uint8_t u8(size_t at) const { return payload.at(at); }
};

struct Answer
{
    int status = 0;
    std::vector<uint8_t> bytes;
};

struct Segment
{
    std::string name;
    std::vector<uint8_t> data;
};

// The device's state and the faults a test injects; the requests are
// decoded and the answers encoded by the emulator's DeviceCommandServer.
struct FakeHardware : emulator::DeviceCommandServer
{
    // Capability probe: which categories answer yes, and which probes fail.
    std::set<uint16_t> categories{1, 2, 3, 4};
    std::set<uint16_t> probeThrows;
    std::map<uint16_t, int> probeStatus;

    uint32_t productId = 2;
    uint32_t factorySerial = 123456;
    uint16_t systemInfoWord = 0x0123;
    uint32_t systemInfoLong = 0xABCDEF01;
    // 0 leaves the answer's status as it is. Another value replaces the status of that one
    // command, while the bytes of the answer stay.
    int systemInfoStatus = 0;
    int routerCapabilitiesStatus = 0;
    int nvmInfoStatus = 0;

    uint16_t routerSizes[3] = {128, 96, 64};
    uint8_t routerFlags = 0x6;
    std::vector<uint32_t> routes[3]; // grow to whatever a command reaches
    bool shortRouteAnswer = false;

    uint8_t mixes = 16;
    uint8_t inputsPerMix = 30;
    uint8_t mixerThird = 7;
    uint8_t gainShift = 14;
    uint32_t mixerFlags = 0x4;
    // 480 gains for the default 16 mixes of 30 inputs and 1024 more. The size of this vector,
    // 1504, is the limit for reads and writes, not mixes times inputsPerMix.
    std::vector<int16_t> gains = std::vector<int16_t>(16 * 30 + 1024);

    uint16_t meterCount = 300;
    uint8_t meterBits = 24;
    // Reads are limited by these 600 entries, not by meterCount, which is just what the device
    // reports.
    std::vector<uint32_t> meters = std::vector<uint32_t>(600);

    uint32_t nvmTotalSize = 0x100000;
    std::vector<Segment> segments;
    // With 2, the first poll answers 100 and the second finishes the erase with 255.
    int erasePollsNeeded = 2;
    int erasePolls = 0;
    uint32_t crcChunk = 4096; // bytes one CRC command covers
    bool crcAnswerShort = false;
    bool crcCoversNothing = false;
    uint32_t readAnswerShortBy = 0;

    // DD2 Clock state.
    bool clockLocked = true;
    uint16_t clockSource = 3;
    uint32_t clockWord = 0x11;
    uint32_t clockThird = 0x33;

    // Throws from sendCommand for the matching request.
    std::function<void(const Request&)> fault;

    std::mutex mutex;
    std::vector<Request> log;

    // Returns copies in the order sent, so a test can look at them without holding the lock.
    std::vector<Request> requests(uint16_t category, uint16_t command)
    {
        std::lock_guard lock(mutex);
        std::vector<Request> found;
        for (const auto& r : log)
            if (r.category == category && r.command == command)
                found.push_back(r);
        return found;
    }

    void clearLog()
    {
        std::lock_guard lock(mutex);
        log.clear();
    }

    Answer answer(const Request& r)
    {
        {
            // Logged before anything can fail, so a command that throws is still found by
            // requests. The block ends the lock early: a fault function may then call requests or
            // clearLog without locking the mutex twice.
            std::lock_guard lock(mutex);
            log.push_back(r);
        }
        if (fault)
            fault(r);
        // The size check comes first because u16 does not check for itself; a shorter payload is
        // not treated as a probe.
        const bool probe = r.category == 0 && r.command == 1 && r.payload.size() >= 2;
        if (probe && probeThrows.count(r.u16(0)))
            throw std::runtime_error("probe failed");
        emulator::CommandResult result = serve(r.category, r.command, r.payload.data(), r.payload.size());
        Answer a;
        // What the simulation does not model answers success, with nothing.
        a.status = result.status == emulator::kStatusUnsupported ? 0 : static_cast<int>(result.status);
        a.bytes = std::move(result.answer);
        // Injected statuses are applied after the command was served, so its effects on the state
        // remain and just the reported result changes. An injected 0 counts as none.
        int injected = 0;
        if (probe)
            if (auto it = probeStatus.find(r.u16(0)); it != probeStatus.end())
                injected = it->second;
        if (r.category == 0 && r.command == 2)
            injected = systemInfoStatus;
        if (r.category == 3 && r.command == 0)
            injected = routerCapabilitiesStatus;
        if (r.category == 4 && r.command == 0)
            injected = nvmInfoStatus;
        if (injected != 0)
            a.status = injected;
        // Leaves exactly four bytes: a longer answer is cut, a shorter one is filled with zeros.
        if (r.category == 4 && r.command == 6 && crcAnswerShort)
            a.bytes.resize(4);
        return a;
    }

protected:
    bool supportsCategory(uint16_t category) const override { return categories.count(category) != 0; }
    // Commands are answered whatever the probe said.
    bool servesCategory(uint16_t) const override { return true; }

    SystemInformation systemInformation() const override
    {
        return {systemInfoWord, systemInfoLong, productId, factorySerial};
    }

    MeterCapabilities meterCapabilities() const override { return {meterCount, meterBits}; }
    // The request to clear is ignored, so the meters keep their values. A range past the end is
    // refused as a whole, not shortened.
    std::optional<std::vector<uint32_t>> readPeaks(size_t first, size_t count, bool) override
    {
        if (first + count > meters.size())
            return std::nullopt;
        return std::vector<uint32_t>(meters.begin() + first, meters.begin() + first + count);
    }

    MixerCapabilities mixerCapabilities() const override
    {
        return {mixes, inputsPerMix, mixerThird, gainShift, mixerFlags};
    }
    std::optional<std::vector<int16_t>> readGains(size_t start, size_t count) override
    {
        if (start + count > gains.size())
            return std::nullopt;
        return std::vector<int16_t>(gains.begin() + start, gains.begin() + start + count);
    }
    bool writeGains(size_t start, const std::vector<int16_t>& values) override
    {
        if (start + values.size() > gains.size())
            return false;
        std::copy(values.begin(), values.end(), gains.begin() + start);
        return true;
    }

    RouterCapabilities routerCapabilities() const override
    {
        return {{routerSizes[0], routerSizes[1], routerSizes[2]}, routerFlags};
    }
    std::optional<std::vector<uint32_t>> readRoutes(uint8_t band, size_t first, size_t count) override
    {
        auto& table = routes[band];
        // Reading makes the table grow as well, with zeros, so no range is refused: 5 routes from
        // 10 in an empty table give five zeros and leave 15 entries. With shortRouteAnswer the
        // last route asked for is left out.
        table.resize(std::max(table.size(), first + count));
        const size_t n = shortRouteAnswer ? count - 1 : count;
        return std::vector<uint32_t>(table.begin() + first, table.begin() + first + n);
    }
    bool writeRoutes(uint8_t band, size_t first, const std::vector<uint32_t>& values) override
    {
        auto& table = routes[band];
        table.resize(std::max(table.size(), first + values.size()));
        std::copy(values.begin(), values.end(), table.begin() + first);
        return true;
    }

    uint32_t nvmSize() const override { return nvmTotalSize; }
    uint32_t segmentCount() const override { return static_cast<uint32_t>(segments.size()); }
    SegmentInformation segmentInformation(uint32_t index) const override
    {
        const auto& s = segments[index];
        std::string field(16, 'X'); // names fill the field; byte 23 must be cut
        // Copies the name with its terminating zero if that fits in 16 bytes: "App" becomes "App",
        // a zero and twelve X. A reader that does not stop at the zero would pick up the X; a name
        // of 16 or more characters has no zero at all.
        std::memcpy(field.data(), s.name.data(), std::min<size_t>(s.name.size() + 1, 16));
        return {static_cast<uint32_t>(s.data.size()), field};
    }
    // Polls answer 100, 200 and so on until the erase is done.
    void eraseSegment(uint32_t) override { erasePolls = 0; }
    uint8_t eraseProgress(uint32_t index) override
    {
        ++erasePolls;
        if (erasePolls < erasePollsNeeded)
            return static_cast<uint8_t>(erasePolls * 100);
        std::fill(segments[index].data.begin(), segments[index].data.end(), 0xFF);
        return 255;
    }
    uint32_t programSegment(uint32_t index, uint32_t offset, const uint8_t* data, size_t size) override
    {
        auto& bytes = segments[index].data;
        // The sum is made in 64 bits, so a large offset cannot wrap around and pass the check. A
        // range that does not fit writes nothing.
        if (uint64_t(offset) + size > bytes.size())
            return emulator::kStatusBadArgument;
        std::copy_n(data, size, bytes.begin() + offset);
        return emulator::kStatusSuccess;
    }
    std::optional<std::vector<uint8_t>> readSegment(uint32_t index, uint32_t offset, uint32_t length) override
    {
        // Shortens the answer without an error. A value above the length wraps to a huge number,
        // which the check below refuses.
        length -= readAnswerShortBy;
        if (index >= segments.size() || uint64_t(offset) + length > segments[index].data.size())
            return std::nullopt;
        const auto& bytes = segments[index].data;
        return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + length);
    }
    std::optional<SegmentCrc> segmentCrc(uint32_t index, uint32_t offset, uint32_t crc, uint32_t remaining) override
    {
        const auto& bytes = segments[index].data;
        // Covers one chunk and reports its size, so the caller has to continue with the returned
        // CRC: 10000 bytes at the default 4096 take 4096, 4096 and 1808. With crcCoversNothing the
        // reported size is 0 and the caller gets no further.
        const uint32_t n = crcCoversNothing ? 0 : std::min(remaining, crcChunk);
        if (uint64_t(offset) + n > bytes.size())
            return std::nullopt;
        return SegmentCrc{Pal::crc32(bytes.data() + offset, n, crc), n};
    }

    ClockStatus clockStatus() const override { return {clockWord, clockSource, 0x22, clockLocked, clockThird}; }
};

// Answers a request the way the root-driver transport does: exactly the
// caller's answer size is filled (zero beyond what the device sent), the
// answer's own length is reported, and a device error becomes its status.
inline int deliver(FakeHardware& hw, uint64_t handle, uint16_t category, uint16_t command, const void* data,
                   size_t size, void* response, size_t* responseSize)
{
    Request r;
    r.handle = handle;
    r.category = category;
    r.command = command;
    // With size 0 the data pointer may be null, so it is not touched.
    if (size != 0)
        r.payload.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    // The size pointer works both ways: the room in the buffer on entry, the full length of the
    // answer on return, even if that is larger. A buffer of 8 and an answer of 4 bytes give four
    // bytes, four zeros and a size of 4.
    r.answerCapacity = responseSize != nullptr ? *responseSize : 0;
    // An exception from the simulation leaves here, before the caller's buffer or size is changed.
    Answer a = hw.answer(r);
    if (response != nullptr)
    {
        auto* out = static_cast<uint8_t*>(response);
        std::fill_n(out, r.answerCapacity, 0);
        std::copy_n(a.bytes.begin(), std::min(a.bytes.size(), r.answerCapacity), out);
    }
    if (responseSize != nullptr)
        *responseSize = a.bytes.size();
    return a.status;
}

// Keeps a reference to the simulation, which must outlive the device. The transfer size can be set
// per device, so a test can try others than 1024.
class FakeDevice : public Pal::DeviceBase
{
public:
    explicit FakeDevice(FakeHardware& hw, uint32_t transferSize = 1024) : m_hw(hw), m_transferSize(transferSize) {}

    int sendCommand(uint16_t category, uint16_t command, const void* data, size_t size, void* response,
                    size_t* responseSize) override
    {
        return deliver(m_hw, 0, category, command, data, size, response, responseSize);
    }
    uint32_t maxTransferSize() override { return m_transferSize; }

private:
    FakeHardware& m_hw;
    uint32_t m_transferSize;
};

// Records every delegate callback as a line of text, in order.
class RecordingDelegate : public Pal::DeviceDelegate
{
public:
    void mount() override { add("mount"); }
    void unmount() override { add("unmount"); }
    void firmwareProgress(unsigned int percent, FirmwareOperation operation) override
    {
        // Progress goes into its own list of operation and percent, so events does not show it.
        // The lock is taken here because add is not used.
        std::lock_guard lock(m_mutex);
        progress.emplace_back(static_cast<int>(operation), percent);
    }
    void sampleRateChanged() override { add("sampleRate"); }
    void clockSourceChanged() override { add("clockSource"); }
    void clockLockChanged() override { add("clockLock"); }
    void bufferSizeChanged() override { add("bufferSize"); }
    void userDcpReceived(unsigned int mask) override
    {
        char text[32];
        std::snprintf(text, sizeof text, "user 0x%08X", mask);
        add(text);
    }

    std::vector<std::string> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
        progress.clear();
    }
    std::vector<unsigned int> progressOf(FirmwareOperation operation)
    {
        std::lock_guard lock(m_mutex);
        std::vector<unsigned int> values;
        for (auto& [op, percent] : progress)
            if (op == static_cast<int>(operation))
                values.push_back(percent);
        return values;
    }

    // Reading this list directly bypasses the lock; progressOf takes it and returns the
    // percentages of one operation in order.
    std::vector<std::pair<int, unsigned int>> progress;

private:
    void add(const std::string& event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

} // namespace paltest
