/*
 * Turns a category, a command number and raw request bytes into a CommandResult. serve picks a
 * handler by category; the handler checks the payload's size and fields, calls the deriving
 * class's virtual operations and packs what they return into a fixed byte layout. Small helpers
 * build the results, either a bare status or a success with bytes, and convert between words and
 * bytes. No state is kept here between commands, so anything that lasts, such as memory, gains or
 * a running erase, lives behind the virtual calls.
 */
#include "emulator/DeviceCommandServer.h"

#include "pal-impl/common/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace emulator {

using Pal::Bytes::getU16;
using Pal::Bytes::getU32;
using Pal::Bytes::putU16;
using Pal::Bytes::putU32;

namespace {

// Leaves the answer bytes empty, so a failed command carries only its status.
CommandResult status(uint32_t value)
{
    CommandResult result;
    result.status = value;
    return result;
}

// The status keeps its default, kStatusSuccess, so bytes are sent only with a success.
CommandResult answer(std::vector<uint8_t> bytes)
{
    CommandResult result;
    result.answer = std::move(bytes);
    return result;
}

// Values as little-endian words of their own size.
template <typename Word>
CommandResult answerWords(const std::vector<Word>& words)
{
    std::vector<uint8_t> bytes(words.size() * sizeof(Word));
    for (size_t i = 0; i < words.size(); ++i)
    {
        // Word must be 2 or 4 bytes wide: any other size takes the four-byte branch while the
        // buffer is sized by sizeof(Word). A signed gain goes out as its two's complement bits, so
        // -2 becomes FE FF.
        if constexpr (sizeof(Word) == 2)
            putU16(bytes.data() + 2 * i, uint16_t(words[i]));
        else
            putU32(bytes.data() + 4 * i, words[i]);
    }
    return answer(std::move(bytes));
}

// No values means the request reached outside what the device holds.
template <typename Word>
CommandResult answerWords(const std::optional<std::vector<Word>>& words)
{
    // An empty vector is still a value: it gives success with no bytes, unlike nullopt.
    return words ? answerWords(*words) : status(kStatusBadArgument);
}

// `count` little-endian words from `data`.
template <typename Word>
std::vector<Word> wordsFrom(const uint8_t* data, size_t count)
{
    // Nothing here knows how long the data is; callers derive count from the request size they
    // have already checked.
    std::vector<Word> words(count);
    for (size_t i = 0; i < count; ++i)
    {
        if constexpr (sizeof(Word) == 2)
            words[i] = Word(getU16(data + 2 * i));
        else
            words[i] = Word(getU32(data + 4 * i));
    }
    return words;
}

} // namespace

// The request pointer is read only after a handler has compared size with the fields it needs, so
// a new command must make that check first.
CommandResult DeviceCommandServer::serve(uint16_t category, uint16_t command, const uint8_t* request, size_t size)
{
    // This gate also covers System and Application, so a deriving class must accept 0 and 2048
    // here for ping or the image commands to be reached. Passing it is not enough for categories
    // without a case below, such as kCategoryDd2Name, which still end as unsupported.
    if (!servesCategory(category))
        return status(kStatusUnsupported);
    switch (category)
    {
    case kCategorySystem:
        return system(command, request, size);
    case kCategoryPeak:
        return peak(command, request, size);
    case kCategoryMixer:
        return mixer(command, request, size);
    case kCategoryRouter:
        return router(command, request, size);
    case kCategoryNvm:
        return nvm(command, request, size);
    case kCategoryDd2Clock:
        return clock(command);
    case kCategoryApplication:
        return application(command, request, size);
    default:
        return status(kStatusUnsupported);
    }
}

CommandResult DeviceCommandServer::system(uint16_t command, const uint8_t* request, size_t size)
{
    switch (command)
    {
    case 0: // ping
        return status(kStatusSuccess);
    case 1: // supports category
    {
        if (size < 2)
            return status(kStatusBadArgument);
        const uint16_t category = getU16(request);
        // Categories outside 1 to 8 answer 0 without asking the device, so a probe for 2048 says
        // no even where serve accepts application commands.
        const bool probed = category >= kCategoryPeak && category <= kCategoryDd2Midi;
        return answer({uint8_t(probed && supportsCategory(category) ? 1 : 0)});
    }
    case 2: // system information
    {
        const SystemInformation information = systemInformation();
        // Fixed 88-byte record: the fields sit at offsets 8, 48, 52 and 72, and the bytes between
        // them stay zero.
        std::vector<uint8_t> info(88, 0);
        putU16(info.data() + 8, information.word);
        putU32(info.data() + 48, information.longValue);
        putU32(info.data() + 52, information.productId);
        putU32(info.data() + 72, information.factorySerial);
        return answer(std::move(info));
    }
    case 3: // reset
    {
        // The reset is only flagged; the status stays success and carrying it out is left to
        // whoever receives the result.
        CommandResult result;
        result.resetRequested = true;
        return result;
    }
    default:
        return status(kStatusUnsupported);
    }
}

CommandResult DeviceCommandServer::peak(uint16_t command, const uint8_t* request, size_t size)
{
    if (command == 0)
    {
        const MeterCapabilities capabilities = meterCapabilities();
        std::vector<uint8_t> caps(4, 0);
        putU16(caps.data(), capabilities.count);
        caps[2] = capabilities.bits;
        return answer(std::move(caps));
    }
    if (command != 1)
        return status(kStatusUnsupported);
    // u16 first, u16 count, u32 clear
    if (size < 8)
        return status(kStatusBadArgument);
    // Only the exact value 1 clears the peaks; 0, 2 or any other value just reads them.
    return answerWords(readPeaks(getU16(request), getU16(request + 2), getU32(request + 4) == 1));
}

CommandResult DeviceCommandServer::mixer(uint16_t command, const uint8_t* request, size_t size)
{
    // Fetched before the switch because reads and writes also need the input count, both to check
    // the first input and to compute the table index.
    const MixerCapabilities capabilities = mixerCapabilities();
    const size_t inputs = capabilities.inputs;
    switch (command)
    {
    case 0:
    {
        std::vector<uint8_t> caps(8, 0);
        caps[0] = capabilities.mixes;
        caps[1] = capabilities.inputs;
        caps[2] = capabilities.third;
        caps[3] = capabilities.gainShift;
        putU32(caps.data() + 4, capabilities.flags);
        return answer(std::move(caps));
    }
    case 1: // read gains: u8 mix, u8 first input, u16 count; streams across mixes
    {
        // The input is checked here because a too large one would silently land in the next mix.
        // The mix itself is not checked; a bad one gives a start beyond the table, which the
        // device reports.
        if (size < 4 || request[1] >= inputs)
            return status(kStatusBadArgument);
        // With 18 inputs, mix 2 and first input 3 start at 2 * 18 + 3 = 39. A count of 20 then
        // covers 39 to 58 and so runs into mix 3, which begins at 54.
        return answerWords(readGains(size_t(request[0]) * inputs + request[1], getU16(request + 2)));
    }
    case 2: // write gains: u8 mix, u8 first input, i16 gains[n]
    {
        // The size < 2 test must come first, since size - 2 is unsigned and would wrap. An 8-byte
        // request holds (8 - 2) / 2 = 3 gains; a 2-byte one is accepted and passes an empty list
        // on.
        if (size < 2 || (size - 2) % 2 != 0 || request[1] >= inputs)
            return status(kStatusBadArgument);
        const auto gains = wordsFrom<int16_t>(request + 2, (size - 2) / 2);
        return status(writeGains(size_t(request[0]) * inputs + request[1], gains) ? kStatusSuccess
                                                                                  : kStatusBadArgument);
    }
    default:
        return status(kStatusUnsupported);
    }
}

CommandResult DeviceCommandServer::router(uint16_t command, const uint8_t* request, size_t size)
{
    switch (command)
    {
    case 0:
    {
        const RouterCapabilities capabilities = routerCapabilities();
        // The three sizes fill bytes 0 to 5 and the flags go to byte 8; the rest stay zero.
        std::vector<uint8_t> caps(12, 0);
        for (size_t band = 0; band < 3; ++band)
            putU16(caps.data() + 2 * band, capabilities.sizes[band]);
        caps[8] = capabilities.flags;
        return answer(std::move(caps));
    }
    case 1: // read: u16 first, u8 count, u8 band
    {
        // The band is byte 3 in a read but byte 2 in a write, so the two checks are not
        // interchangeable.
        if (size < 4 || request[3] > 2)
            return status(kStatusBadArgument);
        return answerWords(readRoutes(request[3], getU16(request), request[2]));
    }
    case 2: // write: u16 first, u8 band, u8 0, u32 routes[n]
    {
        // Routes must be whole four-byte words: a 16-byte request holds (16 - 4) / 4 = 3 of them.
        if (size < 4 || (size - 4) % 4 != 0 || request[2] > 2)
            return status(kStatusBadArgument);
        const auto routes = wordsFrom<uint32_t>(request + 4, (size - 4) / 4);
        return status(writeRoutes(request[2], getU16(request), routes) ? kStatusSuccess : kStatusBadArgument);
    }
    default:
        return status(kStatusUnsupported);
    }
}

CommandResult DeviceCommandServer::nvm(uint16_t command, const uint8_t* request, size_t size)
{
    // A request too short for an index gets the largest 32-bit value, which can never be below
    // segmentCount(). validIndex is then false, so commands that test it reject short requests
    // too.
    const uint32_t index = size >= 4 ? getU32(request) : 0xFFFFFFFFu;
    const bool validIndex = index < segmentCount();
    switch (command)
    {
    case 0: // information
    {
        std::vector<uint8_t> info(16, 0);
        putU32(info.data(), nvmSize());
        putU32(info.data() + 4, segmentCount());
        return answer(std::move(info));
    }
    case 1: // segment information
    {
        if (!validIndex)
            return status(kStatusBadArgument);
        const SegmentInformation information = segmentInformation(index);
        std::vector<uint8_t> info(24, 0);
        putU32(info.data(), information.size);
        // The name starts at byte 8 and is cut to 16 bytes; a full-length name has no terminating
        // zero.
        std::memcpy(info.data() + 8, information.nameField.data(), std::min<size_t>(information.nameField.size(), 16));
        return answer(std::move(info));
    }
    case 2: // erase: u32 index, u32 0
        if (!validIndex || size < 8)
            return status(kStatusBadArgument);
        // Success is answered as soon as this call returns; whether the erase has finished is
        // learned from command 3.
        eraseSegment(index);
        return status(kStatusSuccess);
    case 3: // erase progress: u32 index, u32 0
        if (!validIndex || size < 8)
            return status(kStatusBadArgument);
        return answer({eraseProgress(index)});
    case 4: // write: u32 index, u32 offset, u32 0, data
        if (!validIndex || size < 12)
            return status(kStatusBadArgument);
        // The device's own status is passed through, so failures other than a bad argument reach
        // the caller. A request of exactly 12 bytes programs zero bytes.
        return status(programSegment(index, getU32(request + 4), request + 12, size - 12));
    case 5: // read: u32 index, u32 offset, u32 length
    {
        // validIndex is deliberately not tested, because readSegment accepts indexes beyond the
        // segments and decides itself what they name.
        if (size < 12)
            return status(kStatusBadArgument);
        auto bytes = readSegment(index, getU32(request + 4), getU32(request + 8));
        if (!bytes)
            return status(kStatusBadArgument);
        return answer(std::move(*bytes));
    }
    case 6: // CRC: u32 index, u32 offset, u32 CRC so far, u32 remaining
    {
        if (!validIndex || size < 16)
            return status(kStatusBadArgument);
        const auto crc = segmentCrc(index, getU32(request + 4), getU32(request + 8), getU32(request + 12));
        if (!crc)
            return status(kStatusBadArgument);
        // The covered count may be smaller than the remaining count, so a caller can go on by
        // adding it to the offset and sending the returned CRC back as the CRC so far.
        return answerWords(std::vector<uint32_t>{crc->crc, crc->covered});
    }
    default:
        return status(kStatusUnsupported);
    }
}

CommandResult DeviceCommandServer::clock(uint16_t command)
{
    const ClockStatus state = clockStatus();
    switch (command)
    {
    case 2: // clock word, clock source, lock status bits
    {
        std::vector<uint8_t> out(8, 0);
        putU32(out.data(), state.clockWord);
        putU16(out.data() + 4, state.source);
        putU16(out.data() + 6, state.secondValue);
        return answer(std::move(out));
    }
    case 4: // lock: bit 0
        return answerWords(std::vector<uint32_t>{state.locked ? 1u : 0u});
    case 5: // measured rate
        return answerWords(std::vector<uint32_t>{state.measuredRate});
    default:
        return status(kStatusUnsupported);
    }
}

CommandResult DeviceCommandServer::application(uint16_t command, const uint8_t* request, size_t size)
{
    // u32 offset, u32 length, and the data of a write
    auto imageCommand = [&](Image which, bool write) {
        // This points at the device's own bytes, so a write below changes them directly.
        std::vector<uint8_t>* bytes = image(which);
        if (bytes == nullptr)
            return status(kStatusUnsupported);
        if (size < 8)
            return status(kStatusBadArgument);
        const uint32_t offset = getU32(request);
        const uint32_t length = getU32(request + 4);
        // size is at least 8 here, so size - 8 cannot wrap. A write needs at least length data
        // bytes and ignores extra ones; inImage adds in 64 bits, so offset 0xFFFFFFFF with length
        // 2 is refused instead of wrapping to 1.
        if ((write && size - 8 < length) || !inImage(*bytes, offset, length))
            return status(kStatusBadArgument);
        if (!write)
            return answer(std::vector<uint8_t>(bytes->begin() + offset, bytes->begin() + offset + length));
        std::copy(request + 8, request + 8 + length, bytes->begin() + offset);
        return status(kStatusSuccess);
    };

    switch (command)
    {
    case 0:
        return imageCommand(Image::AppSpace, false);
    case 1:
        return imageCommand(Image::AppSpace, true);
    case 2: // notification
    {
        if (size < 4)
            return status(kStatusBadArgument);
        CommandResult result = status(kStatusSuccess);
        // Stays empty for notifications that are not heartbeats; the status is success either way.
        result.heartbeat = notification(getU32(request));
        return result;
    }
    case 5: // identity
    {
        const auto id = identity();
        if (!id)
            return status(kStatusUnsupported);
        return answerWords(std::vector<uint32_t>{id->first, id->second});
    }
    case 7:
        return imageCommand(Image::Dante, false);
    case 8:
        return imageCommand(Image::Dante, true);
    case 11:
        return imageCommand(Image::Temperature, false);
    default:
        return status(kStatusUnsupported);
    }
}

} // namespace emulator
