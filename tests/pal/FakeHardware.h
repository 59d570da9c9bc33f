#pragma once

// A small simulated interface that answers the device command protocol, and
// a DeviceBase whose transport is that simulation. Every command is logged
// with its exact request, so tests can check what went to the device.

#include "pal-impl/common/ByteOrder.h"
#include "pal-impl/common/Crc32.h"
#include "pal-impl/common/DeviceBase.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace paltest {

using Pal::Bytes::getU16;
using Pal::Bytes::getU32;
using Pal::Bytes::putU16;
using Pal::Bytes::putU32;

struct Request
{
    uint64_t handle = 0;
    uint16_t category = 0;
    uint16_t command = 0;
    std::vector<uint8_t> payload;
    size_t answerCapacity = 0;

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

struct FakeHardware
{
    // Capability probe: which categories answer yes, and which probes fail.
    std::set<uint16_t> categories{1, 2, 3, 4};
    std::set<uint16_t> probeThrows;
    std::map<uint16_t, int> probeStatus;

    uint32_t productId = 2;
    uint32_t factorySerial = 123456;
    uint16_t systemInfoWord = 0x0123;
    uint32_t systemInfoLong = 0xABCDEF01;
    int systemInfoStatus = 0;
    int routerCapabilitiesStatus = 0;
    int nvmInfoStatus = 0;

    uint16_t routerSizes[3] = {128, 96, 64};
    uint8_t routerFlags = 0x6;
    std::vector<uint32_t> routes[3];
    bool shortRouteAnswer = false;

    uint8_t mixes = 16;
    uint8_t inputsPerMix = 30;
    uint8_t mixerThird = 7;
    uint8_t gainShift = 14;
    uint32_t mixerFlags = 0x4;
    std::vector<int16_t> gains = std::vector<int16_t>(16 * 30 + 1024);

    uint16_t meterCount = 300;
    uint8_t meterBits = 24;
    std::vector<uint32_t> meters = std::vector<uint32_t>(600);

    uint32_t nvmTotalSize = 0x100000;
    std::vector<Segment> segments;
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
            std::lock_guard lock(mutex);
            log.push_back(r);
        }
        if (fault)
            fault(r);
        Answer a;
        auto bytes = [&](size_t n) {
            a.bytes.assign(n, 0);
            return a.bytes.data();
        };
        switch (r.category)
        {
        case 0:
            if (r.command == 1)
            {
                const uint16_t category = r.u16(0);
                if (probeThrows.count(category))
                    throw std::runtime_error("probe failed");
                if (auto it = probeStatus.find(category); it != probeStatus.end())
                    a.status = it->second;
                bytes(1)[0] = categories.count(category) ? 1 : 0;
            }
            else if (r.command == 2)
            {
                a.status = systemInfoStatus;
                uint8_t* p = bytes(88);
                putU16(p + 8, systemInfoWord);
                putU32(p + 48, systemInfoLong);
                putU32(p + 52, productId);
                putU32(p + 72, factorySerial);
            }
            break;
        case 1:
            if (r.command == 0)
            {
                uint8_t* p = bytes(4);
                putU16(p, meterCount);
                p[2] = meterBits;
            }
            else if (r.command == 1)
            {
                const uint16_t first = r.u16(0), count = r.u16(2);
                uint8_t* p = bytes(4 * size_t(count));
                for (uint16_t i = 0; i < count; ++i)
                    putU32(p + 4 * i, meters.at(first + i));
            }
            break;
        case 2:
            if (r.command == 0)
            {
                uint8_t* p = bytes(8);
                p[0] = mixes;
                p[1] = inputsPerMix;
                p[2] = mixerThird;
                p[3] = gainShift;
                putU32(p + 4, mixerFlags);
            }
            else if (r.command == 1)
            {
                const size_t at = size_t(r.u8(0)) * inputsPerMix + r.u8(1);
                const uint16_t count = r.u16(2);
                uint8_t* p = bytes(2 * size_t(count));
                for (uint16_t i = 0; i < count; ++i)
                    putU16(p + 2 * i, static_cast<uint16_t>(gains.at(at + i)));
            }
            else if (r.command == 2)
            {
                const size_t at = size_t(r.u8(0)) * inputsPerMix + r.u8(1);
                for (size_t i = 0; i + 2 < r.payload.size(); i += 2)
                    gains.at(at + i / 2) = static_cast<int16_t>(r.u16(2 + i));
            }
            break;
        case 3:
            if (r.command == 0)
            {
                a.status = routerCapabilitiesStatus;
                uint8_t* p = bytes(12);
                for (int i = 0; i < 3; ++i)
                    putU16(p + 2 * i, routerSizes[i]);
                p[8] = routerFlags;
            }
            else if (r.command == 1)
            {
                const uint16_t first = r.u16(0);
                const uint8_t count = r.u8(2), range = r.u8(3);
                auto& table = routes[range];
                table.resize(std::max<size_t>(table.size(), first + count));
                const size_t n = shortRouteAnswer ? count - 1 : count;
                uint8_t* p = bytes(4 * n);
                for (size_t i = 0; i < n; ++i)
                    putU32(p + 4 * i, table[first + i]);
            }
            else if (r.command == 2)
            {
                const uint16_t first = r.u16(0);
                const uint8_t range = r.u8(2);
                auto& table = routes[range];
                const size_t n = (r.payload.size() - 4) / 4;
                table.resize(std::max<size_t>(table.size(), first + n));
                for (size_t i = 0; i < n; ++i)
                    table[first + i] = r.u32(4 + 4 * i);
            }
            break;
        case 4:
            nvm(r, a, bytes);
            break;
        case 6:
            if (r.command == 4)
            {
                putU32(bytes(4), clockLocked ? 1 : 0);
            }
            else if (r.command == 2)
            {
                uint8_t* p = bytes(8);
                putU32(p, clockWord);
                putU16(p + 4, clockSource);
                putU16(p + 6, 0x22);
            }
            else if (r.command == 5)
            {
                putU32(bytes(4), clockThird);
            }
            break;
        default:
            break;
        }
        return a;
    }

    template <typename Bytes>
    void nvm(const Request& r, Answer& a, Bytes bytes)
    {
        switch (r.command)
        {
        case 0:
        {
            a.status = nvmInfoStatus;
            uint8_t* p = bytes(16);
            putU32(p, nvmTotalSize);
            putU32(p + 4, static_cast<uint32_t>(segments.size()));
            break;
        }
        case 1:
        {
            uint8_t* p = bytes(24);
            const auto& s = segments.at(r.u32(0));
            putU32(p, static_cast<uint32_t>(s.data.size()));
            std::memset(p + 8, 'X', 16); // names fill the field; byte 23 must be cut
            std::memcpy(p + 8, s.name.data(), std::min<size_t>(s.name.size() + 1, 16));
            break;
        }
        case 2:
            erasePolls = 0;
            break;
        case 3:
            ++erasePolls;
            bytes(1)[0] = erasePolls >= erasePollsNeeded ? 255 : static_cast<uint8_t>(erasePolls * 100);
            if (erasePolls >= erasePollsNeeded)
                std::fill(segments.at(r.u32(0)).data.begin(), segments.at(r.u32(0)).data.end(), 0xFF);
            break;
        case 4:
        {
            auto& data = segments.at(r.u32(0)).data;
            const uint32_t offset = r.u32(4);
            std::copy(r.payload.begin() + 12, r.payload.end(), data.begin() + offset);
            break;
        }
        case 5:
        {
            const auto& data = segments.at(r.u32(0)).data;
            const uint32_t offset = r.u32(4), length = r.u32(8) - readAnswerShortBy;
            uint8_t* p = bytes(length);
            std::copy_n(data.begin() + offset, length, p);
            break;
        }
        case 6:
        {
            const auto& data = segments.at(r.u32(0)).data;
            const uint32_t offset = r.u32(4), crc = r.u32(8), remaining = r.u32(12);
            const uint32_t n = crcCoversNothing ? 0 : std::min(remaining, crcChunk);
            uint8_t* p = bytes(crcAnswerShort ? 4 : 8);
            putU32(p, Pal::crc32(data.data() + offset, n, crc));
            if (!crcAnswerShort)
                putU32(p + 4, n);
            break;
        }
        default:
            break;
        }
    }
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
    if (size != 0)
        r.payload.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    r.answerCapacity = responseSize != nullptr ? *responseSize : 0;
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
