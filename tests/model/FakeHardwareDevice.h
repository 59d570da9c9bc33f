/*
 * Stands in for a hardware device with a byte vector as its application space. Reads and writes go
 * through the chunk helpers of the real transfer code, whose callbacks copy to or from the vector
 * and check its bounds. The record has two levels: one entry in chunks for each request the helper
 * makes, and one in writes or reads for each whole call that succeeded. Most of the remaining
 * interface gives fixed answers or does nothing.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server/model/AppSpaceTransfer.h"
#include "server/model/HardwareDevice.h"

// An in-memory device for model tests: an application space of its own that
// the image reads and writes, with a record of every write and a hook that
// can make a write fail.
class FakeHardwareDevice : public HardwareDevice
{
public:
    struct Write
    {
        uint32_t offset;
        uint32_t notification;
        std::vector<uint8_t> data;
    };

    // The space starts zeroed. With the default size of 0 there is no room for data, so a test
    // that transfers bytes must give a size or fill memory itself.
    explicit FakeHardwareDevice(size_t appSpaceSize = 0) : memory(appSpaceSize, 0) {}

    // DeviceAppSpace
    void SetAppSpaceData(uint32_t offset, uint32_t notification, const uint8_t* data, uint32_t size) override
    {
        // The hook sees the whole write before it is split, so a refused write changes no memory
        // and appears in none of the records.
        if (failWrite && failWrite(offset, size))
            throw std::runtime_error("Error setting AppSpace data: device refused the write");
        writeAppSpaceInChunks(offset, data, size, [this](uint32_t chunkOffset, const uint8_t* bytes, uint32_t n) {
            // Recorded before the bounds check, so a chunk that falls outside the space is still
            // listed. Chunks copied before it stay in memory, though the call then throws and
            // writes gets no entry.
            chunks.push_back({chunkOffset, n});
            if (chunkOffset + n > memory.size())
                throw std::runtime_error("Error setting AppSpace data: outside the device's space");
            std::copy(bytes, bytes + n, memory.begin() + chunkOffset);
        });
        writes.push_back({offset, notification, std::vector<uint8_t>(data, data + size)});
        if (notification != 0)
            notifications.push_back(notification);
    }
    void GetAppSpaceData(uint32_t offset, uint8_t* buffer, uint32_t size) override
    {
        // failRead fails reads until it is cleared, while failReads counts down once a call: set
        // to 2, two calls throw and the third answers. The count goes down even while failRead is
        // set.
        if (failRead || failReads > 0)
        {
            if (failReads > 0)
                --failReads;
            throw std::runtime_error("Error getting AppSpace data: device did not answer");
        }
        readAppSpaceInChunks(offset, buffer, size, [this](uint32_t chunkOffset, uint8_t* out, uint32_t n) {
            if (chunkOffset + n > memory.size())
                throw std::runtime_error("Error getting AppSpace data: outside the device's space");
            // A shortened answer returns the number of bytes really copied, which tells the helper
            // how far it got: with maxAnswer 16, a request for 64 bytes returns 16. The bounds
            // check above still uses the full 64.
            const uint32_t given = maxAnswer != 0 ? std::min(n, maxAnswer) : n;
            std::copy(memory.begin() + chunkOffset, memory.begin() + chunkOffset + given, out);
            return given;
        });
        reads.push_back({offset, size});
    }
    // These transfers succeed without touching anything, so a reader's buffer keeps what it held
    // before the call.
    void SetDanteAppSpaceData(uint32_t, uint32_t, const uint8_t*, uint32_t) override {}
    void GetDanteAppSpaceData(uint32_t, uint8_t*, uint32_t) override {}
    void GetTemperatureAppSpaceData(uint32_t, uint8_t*, uint32_t) override {}
    void SendNotification(uint32_t value) override { notifications.push_back(value); }
    // Hands over the waiting words and leaves the list empty, so each word is delivered once.
    std::vector<uint32_t> TakeUserNotifications() override { return std::exchange(userWords, {}); }

    // The rest of the device is not used by these tests.
    uint32_t ProgressPercent() override { return 0; }
    void UpdateFirmware(const std::vector<std::shared_ptr<FirmwareSegment>>&) override {}
    void RestoreFactoryDefaults() override {}
    void ResetDevice() override {}
    std::string SerialNumber() override { return "TEST0001"; }
    bool IsLocked() override { return true; }
    uint32_t SampleRate() override { return 48000; }
    void SetSampleRate(uint32_t) override {}
    uint32_t ClockSource() override { return 0; }
    void SetClockSource(uint32_t) override {}
    void SetMixerCoefficients(uint8_t, uint8_t, const float*, uint32_t) override {}
    bool SupportsRouting() override { return true; }
    uint32_t RouterSize(uint32_t) override { return 128; }
    void SetRouter(uint32_t, uint32_t, const std::vector<uint32_t>&) override {}
    std::vector<uint32_t> GetRouter(uint32_t, uint32_t, uint32_t count) override
    {
        return std::vector<uint32_t>(count, 0);
    }
    bool ReadMeters(std::vector<float>&) override { return true; }

    std::vector<uint8_t> memory;
    std::vector<Write> writes;
    std::vector<std::pair<uint32_t, uint32_t>> chunks; // offset, size of each write request
    std::vector<std::pair<uint32_t, uint32_t>> reads;
    std::vector<uint32_t> notifications;
    std::vector<uint32_t> userWords;
    std::function<bool(uint32_t offset, uint32_t size)> failWrite;
    bool failRead = false;
    int failReads = 0;      // the next reads that fail, one each
    uint32_t maxAnswer = 0; // when not 0, each read request answers at most this many bytes
};
