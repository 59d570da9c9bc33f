#pragma once

// The device side of the device command protocol: decodes a command's
// request, checks its size and fields, asks the device through the
// operations below and encodes the answer. What a device holds and does
// (memory, meters, erase timing, faults) is the deriving class's; the bytes
// on the wire are this class's, so every device that derives from it (the
// emulated interfaces, and the simulated interface of the platform access
// library's tests) answers in the same format.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emulator {

// Status numbers a device command answers with (0 is success).
enum DeviceStatus : uint32_t
{
    kStatusSuccess = 0,
    kStatusFailure = 1,     // the device could not do it
    kStatusUnsupported = 2, // unknown category or command
    kStatusBadArgument = 3, // payload too short, index or range out of bounds
    kStatusNoDevice = 4,    // no device with that handle
};

// The command categories of the device command protocol.
enum Category : uint16_t
{
    kCategorySystem = 0,
    kCategoryPeak = 1,
    kCategoryMixer = 2,
    kCategoryRouter = 3,
    kCategoryNvm = 4,
    kCategoryDd2Name = 5,
    kCategoryDd2Clock = 6,
    kCategoryDd2Audio = 7,
    kCategoryDd2Midi = 8,
    kCategoryRoot = 1024,
    kCategoryApplication = 2048,
};

struct CommandResult
{
    uint32_t status = kStatusSuccess;
    std::vector<uint8_t> answer;
    bool resetRequested = false;       // System command 3: the device leaves and comes back
    std::optional<uint32_t> heartbeat; // a pairable device's heartbeat notification arrived
};

// Whether `length` bytes from `offset` lie inside `image`.
inline bool inImage(const std::vector<uint8_t>& image, uint32_t offset, uint32_t length)
{
    return uint64_t(offset) + length <= image.size();
}

class DeviceCommandServer
{
public:
    virtual ~DeviceCommandServer() = default;

    // One device command and its whole answer; cutting it to what the
    // caller takes is the transport's business.
    CommandResult serve(uint16_t category, uint16_t command, const uint8_t* request, size_t size);

protected:
    struct SystemInformation
    {
        uint16_t word = 0;
        uint32_t longValue = 0;
        uint32_t productId = 0;
        uint32_t factorySerial = 0;
    };
    struct MeterCapabilities
    {
        uint16_t count = 0;
        uint8_t bits = 0;
    };
    struct MixerCapabilities
    {
        uint8_t mixes = 0;
        uint8_t inputs = 0; // per mix
        uint8_t third = 0;
        uint8_t gainShift = 0;
        uint32_t flags = 0;
    };
    struct RouterCapabilities
    {
        std::array<uint16_t, 3> sizes{0, 0, 0}; // per sample-rate band
        uint8_t flags = 0;
    };
    struct SegmentInformation
    {
        uint32_t size = 0;
        std::string nameField; // the name's bytes as sent, at most 16 (the rest is zero)
    };
    struct SegmentCrc
    {
        uint32_t crc = 0;
        uint32_t covered = 0; // bytes this answer covers
    };
    struct ClockStatus
    {
        uint32_t clockWord = 0;
        uint16_t source = 0;
        uint16_t secondValue = 0; // the clock answer's last field (lock status bits)
        bool locked = false;
        uint32_t measuredRate = 0;
    };
    enum class Image
    {
        AppSpace,
        Dante,
        Temperature,
    };

    // What the capability probe answers for categories 1 to 8.
    virtual bool supportsCategory(uint16_t category) const = 0;
    // Commands of other categories fail as unsupported; by default those the
    // probe answers no for.
    virtual bool servesCategory(uint16_t category) const { return supportsCategory(category); }

    virtual SystemInformation systemInformation() const = 0;

    virtual MeterCapabilities meterCapabilities() const = 0;
    // The held peaks of `count` meters from `first`, cleared afterwards when
    // `clear`; nothing when they lie outside the meters.
    virtual std::optional<std::vector<uint32_t>> readPeaks(size_t first, size_t count, bool clear) = 0;

    virtual MixerCapabilities mixerCapabilities() const = 0;
    // `count` gains from `start` of the mix-major table (mix * inputs +
    // input); nothing, or false, when they lie outside it.
    virtual std::optional<std::vector<int16_t>> readGains(size_t start, size_t count) = 0;
    virtual bool writeGains(size_t start, const std::vector<int16_t>& gains) = 0;

    virtual RouterCapabilities routerCapabilities() const = 0;
    // Routes of a band (0 to 2); nothing, or false, outside its table.
    virtual std::optional<std::vector<uint32_t>> readRoutes(uint8_t band, size_t first, size_t count) = 0;
    virtual bool writeRoutes(uint8_t band, size_t first, const std::vector<uint32_t>& routes) = 0;

    virtual uint32_t nvmSize() const = 0;
    virtual uint32_t segmentCount() const = 0;
    // The operations on one segment get an index below segmentCount(), but
    // readSegment, which takes any index.
    virtual SegmentInformation segmentInformation(uint32_t index) const = 0;
    virtual void eraseSegment(uint32_t index) = 0;
    // 0 to 254 while an erase runs, 255 when it is done.
    virtual uint8_t eraseProgress(uint32_t index) = 0;
    // A status: programs `size` bytes at `offset`.
    virtual uint32_t programSegment(uint32_t index, uint32_t offset, const uint8_t* data, size_t size) = 0;
    // Nothing when the bytes lie outside what the index names.
    virtual std::optional<std::vector<uint8_t>> readSegment(uint32_t index, uint32_t offset, uint32_t length) = 0;
    // The CRC continued from `crcSoFar` over the next bytes from `offset`, at
    // most `remaining`; nothing when they lie outside the segment.
    virtual std::optional<SegmentCrc> segmentCrc(uint32_t index, uint32_t offset, uint32_t crcSoFar,
                                                 uint32_t remaining) = 0;

    virtual ClockStatus clockStatus() const = 0;

    // The application commands. A device without them keeps these: no
    // images, no identity, notifications change nothing.
    // The image the commands read and write; null when the device has none.
    virtual std::vector<uint8_t>* image(Image) { return nullptr; }
    // A notification arrived; returns it when it is a heartbeat.
    virtual std::optional<uint32_t> notification(uint32_t) { return std::nullopt; }
    // A Thunderbolt device's identity: range and id.
    virtual std::optional<std::pair<uint32_t, uint32_t>> identity() const { return std::nullopt; }

private:
    CommandResult system(uint16_t command, const uint8_t* request, size_t size);
    CommandResult peak(uint16_t command, const uint8_t* request, size_t size);
    CommandResult mixer(uint16_t command, const uint8_t* request, size_t size);
    CommandResult router(uint16_t command, const uint8_t* request, size_t size);
    CommandResult nvm(uint16_t command, const uint8_t* request, size_t size);
    CommandResult clock(uint16_t command);
    CommandResult application(uint16_t command, const uint8_t* request, size_t size);
};

} // namespace emulator
