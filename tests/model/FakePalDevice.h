/*
 * Implements the platform library's device over public fields that a test sets beforehand and
 * inspects afterwards. Raw commands are the main path: sendRawCommand logs the request, lets the
 * failure hook act, then picks a memory space or list by command number. Clock, peak and segment
 * calls work on fields of their own and do not pass through that log. Failures are thrown as
 * exceptions, and the counted ones run out by themselves so that retries can succeed. One mutex
 * covers the command path only.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pal-impl/common/PalDevice.h"

// A platform-library device held in memory: an application space, a clock,
// NVM segments and peaks, with a log of the raw commands and hooks that make
// operations fail. The delegate it is given receives nothing unless a test
// calls its callbacks.
class FakePalDevice : public Pal::Device
{
public:
    struct RawCommand
    {
        uint16_t category;
        uint16_t command;
        std::vector<uint8_t> request;
    };

    explicit FakePalDevice(uint32_t product = 0x8200, size_t appSpaceSize = 4096)
        : product(product)
        , appSpace(appSpaceSize, 0)
    {
    }

    // The pointer is not owned. Erasing and programming a segment report progress through it, so
    // it must stay valid until it is replaced or set to null.
    void setDelegate(Pal::DeviceDelegate* newDelegate) override { delegate = newDelegate; }
    bool supportsCategory(uint16_t) override { return true; }
    int reset() override
    {
        // Counted before the failure, so resets is the number of attempts.
        ++resets;
        if (failReset)
            throw std::runtime_error("reset refused");
        return 0;
    }
    uint16_t systemInfoWord() override { return infoWord; }
    uint32_t productId() override { return product; }
    uint32_t systemInfoLong() override { return 0; }
    bool supportsSampleRate(uint32_t) override { return true; }
    int setSampleRate(uint32_t newRate) override
    {
        // A refused change leaves the old rate in place.
        if (failSetSampleRate)
            throw std::runtime_error("rate refused");
        rate = newRate;
        return 0;
    }
    uint32_t sampleRate() override
    {
        if (failClockRead)
            throw std::runtime_error("clock unreadable");
        return rate;
    }
    int setClockSource(uint32_t source) override
    {
        clock = source;
        return 0;
    }
    uint32_t clockSource() override { return clock; }
    bool isClockLocked() override { return locked; }
    bool supportsRouting() override { return routing; }
    uint16_t routeCount(uint32_t range) override
    {
        // Ranges past the table continue the pattern of its defaults: range 3 gives 67.
        return range < routeCounts.size() ? routeCounts[range] : static_cast<uint16_t>(64 + range);
    }
    void setRoutes(uint8_t, uint16_t, const uint32_t*, uint32_t) override {}
    void getRoutes(uint8_t, uint16_t first, uint32_t* routes, uint32_t count) override
    {
        // Each route is its own index, so first 10 and count 3 give 10, 11, 12. Nothing passed to
        // setRoutes is kept, so it cannot be read back here.
        for (uint32_t i = 0; i < count; ++i)
            routes[i] = first + i;
    }
    bool supportsMixing() override { return true; }
    uint8_t mixerOutputCount() override { return 16; }
    uint8_t mixerInputCount() override { return 30; }
    uint8_t mixerCapabilityByte() override { return 0; }
    bool mixerCapabilityFlag() override { return false; }
    uint32_t mixerGainUnity() override { return 0x10000; }
    void setMixerGains(uint8_t firstInput, uint8_t mix, const float*, uint32_t count) override
    {
        // Only the position and count of the call are kept, not the gains.
        mixerCalls.push_back({firstInput, mix, count});
    }
    void getMixerGains(uint8_t, uint8_t, float*, uint32_t) override {}
    bool supportsPeak() override { return peak; }
    uint16_t peakCount() override { return static_cast<uint16_t>(peaks.size()); }
    uint8_t peakBits() override { return bits; }
    void getPeaks(uint16_t first, uint32_t* values, uint32_t count, bool) override
    {
        // The hook runs before failPeaks and peaks are looked at, so what it changes in either
        // already applies to this read.
        if (onPeaks)
            onPeaks();
        if (failPeaks)
            throw std::runtime_error("peaks unreadable");
        // Indexes past the end of peaks read as 0.
        for (uint32_t i = 0; i < count; ++i)
            values[i] = first + i < peaks.size() ? peaks[first + i] : 0;
    }
    bool supportsNvm() override { return true; }
    uint32_t nvmSize() override { return 0; }
    uint32_t nvmSegmentCount() override { return static_cast<uint32_t>(segments.size()); }
    uint32_t findNvmSegment(const std::string&) override { return 0; }
    std::string nvmSegmentName(uint32_t index) override { return segments.at(index); }
    uint32_t nvmSegmentSize(uint32_t) override { return segmentSize; }
    void eraseNvmSegment(uint32_t index) override
    {
        // Logged before the failure check, so nvmLog shows failed attempts as well as the one that
        // succeeds.
        nvmLog.push_back("erase " + std::to_string(index));
        if (eraseFailures > 0)
        {
            // The count is lowered before the message is made: with eraseFailures at 2 the calls
            // throw "erase failed 1", then "erase failed 0", and the third succeeds.
            --eraseFailures;
            throw std::runtime_error("erase failed " + std::to_string(eraseFailures));
        }
        if (delegate != nullptr)
            delegate->firmwareProgress(50, Pal::DeviceDelegate::FirmwareOperation::Erase);
    }
    void programNvmSegment(uint32_t index, const uint8_t*, uint32_t size, bool verify) override
    {
        nvmLog.push_back("program " + std::to_string(index) + " " + std::to_string(size) + (verify ? " checked" : ""));
        if (programFailures > 0)
        {
            --programFailures;
            throw std::runtime_error("program failed " + std::to_string(programFailures));
        }
        if (delegate != nullptr)
            delegate->firmwareProgress(50, Pal::DeviceDelegate::FirmwareOperation::Program);
        // The probe runs between the reports of 50 and 100, so it catches what an observer sees in
        // the middle of programming. Without a probe a 0 is stored, which keeps one entry for each
        // program call that gets this far.
        progressSeen.push_back(progressProbe ? progressProbe() : 0);
        if (delegate != nullptr)
        {
            delegate->firmwareProgress(100, Pal::DeviceDelegate::FirmwareOperation::Program);
            // The read-back check reports progress of its own.
            delegate->firmwareProgress(0, Pal::DeviceDelegate::FirmwareOperation::Crc);
        }
        // Thrown after 100 has been reported, so the caller meets a failure on a segment that
        // looked complete. Without verify, crcMismatch has no effect.
        if (verify && crcMismatch)
            throw std::runtime_error("Device CRC doesn't match");
    }
    // Only the settings segment holds anything: `storedSettings`.
    uint32_t readNvmSegment(std::vector<uint8_t>& out, uint32_t index, uint32_t maxSize) override
    {
        // Thrown before the output is cleared, so the caller's vector keeps its old contents.
        if (failNvmRead)
            throw std::runtime_error("NVM read failed");
        out.clear();
        // The segment is found by its name, not its index; another segment gives 0 bytes and no
        // error. A maxSize of 0 means the whole content, while 10 gives at most the first 10
        // bytes.
        if (index < segments.size() && segments[index] == "App_Settings")
            out.assign(storedSettings.begin(),
                       storedSettings.begin() +
                           std::min<size_t>(storedSettings.size(), maxSize == 0 ? SIZE_MAX : maxSize));
        return static_cast<uint32_t>(out.size());
    }
    uint32_t nvmSegmentCrc(uint32_t, uint32_t) override { return 0; }

    int sendRawCommand(uint16_t category, uint16_t command, const void* data, size_t size, void* response,
                       size_t* responseSize) override
    {
        // Held for the whole call, including failCommand. That hook must not call commandsNumbered
        // or send another command, because the mutex is not recursive.
        std::lock_guard lock(mutex);
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Logged first, so commands that fail afterwards are in the list too.
        commands.push_back({category, command, std::vector<uint8_t>(bytes, bytes + size)});
        if (failCommand && failCommand(command))
            throw std::runtime_error(commandFailure.empty() ? "command " + std::to_string(command) + " failed"
                                                            : commandFailure);
        if (category == 0) // system: only the ping, which carries nothing
        {
            if (command != 0 || size != 0 || response != nullptr)
                throw std::runtime_error("unexpected system command " + std::to_string(command));
            return 0;
        }
        // Requests for memory start with an offset and a length, four bytes each, low byte first:
        // 16, 0, 0, 0, 4, 0, 0, 0 means 4 bytes at offset 16. Fields that a shorter request lacks
        // count as 0.
        const uint32_t offset = size >= 4 ? le32(bytes) : 0;
        const uint32_t length = size >= 8 ? le32(bytes + 4) : 0;
        // Past the system category the command number alone decides; the category is logged but
        // not compared.
        switch (command)
        {
        case 0:
        case 11:
        {
            // emptyAnswers wins over maxAnswer. With maxAnswer 16, a length of 64 gives 16 bytes
            // and a length of 8 gives all 8.
            const uint32_t given = emptyAnswers ? 0 : maxAnswer != 0 ? std::min(length, maxAnswer) : length;
            const auto& space = command == 0 ? appSpace : temperatureSpace;
            // The check uses the shortened length: in a 64-byte space, 8 bytes at offset 60 are
            // refused, but with maxAnswer 4 the same request is answered.
            if (offset + given > space.size())
                throw std::runtime_error("read outside the space");
            // Both response pointers must be set, and the buffer must have room for the bytes
            // given; the incoming *responseSize is not consulted.
            std::memcpy(response, space.data() + offset, given);
            *responseSize = given;
            break;
        }
        case 7:
        {
            // Reads of this space ignore maxAnswer and emptyAnswers, and only those that succeed
            // are counted in danteReads.
            if (offset + length > danteSpace.size())
                throw std::runtime_error("Dante read outside the card's space");
            std::memcpy(response, danteSpace.data() + offset, length);
            *responseSize = length;
            ++danteReads;
            break;
        }
        case 8:
            if (offset + length > danteSpace.size())
                throw std::runtime_error("Dante write outside the card's space");
            // The data follows the 8-byte header, so the request must carry 8 + length bytes.
            std::memcpy(danteSpace.data() + offset, bytes + 8, length);
            break;
        case 1:
            if (offset + length > appSpace.size())
                throw std::runtime_error("write outside the space");
            std::memcpy(appSpace.data() + offset, bytes + 8, length);
            break;
        case 2:
            notifications.push_back(le32(bytes));
            break;
        case 5:
            if (identity.empty())
                throw std::runtime_error("no identity");
            // Here the incoming *responseSize limits the copy and is left unchanged: a 20-byte
            // identity and a 16-byte buffer give the first 16 bytes.
            std::memcpy(response, identity.data(), std::min<size_t>(identity.size(), *responseSize));
            break;
        default:
            // Other numbers succeed with no effect beyond their log entry.
            break;
        }
        return 0;
    }
    std::string serialNumber() override
    {
        if (failSerial)
            throw std::runtime_error("serial unreadable");
        return serial;
    }
    uint32_t minBufferSize() override { return 32; }
    uint32_t maxBufferSize() override { return 2048; }
    uint32_t bufferSize() override { return 256; }
    void setBufferSize(uint32_t) override {}

    // The last byte is widened before its shift because a plain int could not hold a set top bit.
    // The bytes 0, 130, 0, 0 give 0x8200.
    static uint32_t le32(const uint8_t* b) { return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24; }
    // The reverse of two le32 calls, low byte first, which makes the offset and length header that
    // sendRawCommand reads.
    static std::vector<uint8_t> words(uint32_t a, uint32_t b)
    {
        return {uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24),
                uint8_t(b), uint8_t(b >> 8), uint8_t(b >> 16), uint8_t(b >> 24)};
    }
    // Returns copies taken under the lock, so the result does not change when another thread sends
    // more. Categories are not told apart: number 0 finds system pings as well as memory reads.
    std::vector<RawCommand> commandsNumbered(uint16_t number)
    {
        std::lock_guard lock(mutex);
        std::vector<RawCommand> found;
        for (const auto& c : commands)
            if (c.command == number)
                found.push_back(c);
        return found;
    }

    struct MixerCall
    {
        uint8_t firstInput, mix;
        uint32_t count;
    };

    // Guards what sendRawCommand touches. The other methods use their fields without it, so a test
    // that changes those while a second thread runs must order the two itself.
    std::mutex mutex;
    Pal::DeviceDelegate* delegate = nullptr;
    uint32_t product;
    std::vector<uint8_t> appSpace;
    std::vector<uint8_t> temperatureSpace = std::vector<uint8_t>(64, 0);
    std::vector<uint8_t> danteSpace = std::vector<uint8_t>(64, 0); // the Dante card's memory
    int danteReads = 0;
    std::vector<uint8_t> identity; // answer of the identity command; empty: it fails
    std::vector<RawCommand> commands;
    std::vector<uint32_t> notifications;
    std::function<bool(uint16_t)> failCommand;
    std::string commandFailure; // the text a failed command throws; empty: "command N failed"
    uint32_t maxAnswer = 0;    // when not 0, reads answer at most this many bytes
    bool emptyAnswers = false; // reads answer no bytes at all
    uint32_t rate = 48000;
    uint32_t clock = 0;
    bool locked = true;
    bool failSetSampleRate = false;
    bool failClockRead = false;
    bool routing = true;
    std::array<uint16_t, 3> routeCounts{64, 65, 66}; // router table sizes per sample-rate band
    bool peak = true;
    std::function<void()> onPeaks; // runs at every meter read
    uint8_t bits = 24;
    bool failPeaks = false;
    std::vector<uint32_t> peaks;
    // The position in this list is the segment index, so the settings are at 2 by default.
    std::vector<std::string> segments{"App_Boot", "App_Main", "App_Settings"};
    std::vector<std::string> nvmLog;
    std::vector<uint8_t> storedSettings; // what the "App_Settings" segment holds
    bool failNvmRead = false;
    int eraseFailures = 0;
    int programFailures = 0;
    bool crcMismatch = false;
    uint32_t segmentSize = 1 << 20;
    std::function<uint32_t()> progressProbe;
    std::vector<uint32_t> progressSeen;
    std::vector<MixerCall> mixerCalls;
    int resets = 0;
    uint16_t infoWord = 0; // the system information word
    bool failReset = false;
    bool failSerial = false;
    std::string serial = "SER123";
};
