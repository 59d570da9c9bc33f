#include "emulator/EmulatedDevice.h"

#include "pal-impl/common/Crc32.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace emulator {

namespace fs = std::filesystem;

namespace {

uint32_t u32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

uint16_t u16(const uint8_t* at)
{
    return uint16_t(at[0] | at[1] << 8);
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t value)
{
    if (out.size() < at + 4)
        out.resize(at + 4);
    for (int i = 0; i < 4; ++i)
        out[at + size_t(i)] = uint8_t(value >> (8 * i));
}

void put16(std::vector<uint8_t>& out, size_t at, uint16_t value)
{
    if (out.size() < at + 2)
        out.resize(at + 2);
    out[at] = uint8_t(value);
    out[at + 1] = uint8_t(value >> 8);
}

CommandResult status(uint32_t value)
{
    CommandResult result;
    result.status = value;
    return result;
}

CommandResult answer(std::vector<uint8_t> bytes)
{
    CommandResult result;
    result.answer = std::move(bytes);
    return result;
}

// Reads or writes a range of an image given as (u32 offset, u32 length).
bool inImage(const std::vector<uint8_t>& image, uint32_t offset, uint32_t length)
{
    return uint64_t(offset) + length <= image.size();
}

constexpr uint32_t kFlashCopyMagic = 0x5350414B; // "KAPS"
constexpr size_t kCrcChunk = 64 * 1024;          // bytes one CRC command covers at most

bool writeBits(std::vector<uint8_t>& image, const FieldLocation& field, uint32_t value)
{
    const size_t bytes = (field.bitOffset + field.bits + 7) / 8;
    if (field.bits == 0 || field.bitOffset + field.bits > 32 || uint64_t(field.offset) + bytes > image.size())
        return false;
    uint64_t word = 0;
    for (size_t i = 0; i < bytes; ++i)
        word |= uint64_t(image[field.offset + i]) << (8 * i);
    const uint64_t mask = ((uint64_t(1) << field.bits) - 1) << field.bitOffset;
    word = (word & ~mask) | ((uint64_t(value) << field.bitOffset) & mask);
    for (size_t i = 0; i < bytes; ++i)
        image[field.offset + i] = uint8_t(word >> (8 * i));
    return true;
}

std::string fileSafe(const std::string& name)
{
    std::string safe;
    for (char c : name)
        safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
    return safe;
}

} // namespace

EmulatedDevice::EmulatedDevice(ModelDefinition definition, fs::path stateFolder)
    : m_model(std::move(definition))
    , m_stateFolder(std::move(stateFolder))
{
    std::error_code ec;
    fs::create_directories(m_stateFolder, ec);
    for (int band = 0; band < 3; ++band)
    {
        auto& table = m_routes[size_t(band)];
        table.assign(m_model.routerSizes[size_t(band)], 0);
        // A new device starts from its factory routing; a saved router replaces it.
        const auto& factory = m_model.factoryRoutes[size_t(band)];
        std::copy(factory.begin(), factory.begin() + std::min(factory.size(), table.size()), table.begin());
    }
    const size_t count = m_model.segments.size();
    m_segments.resize(count);
    m_versions.resize(count);
    m_programmed.assign(count, false);
    m_erasing.assign(count, false);
    m_eraseStarted.resize(count);
    for (size_t i = 0; i < count; ++i)
    {
        m_segments[i].assign(m_model.segments[i].size, 0xFF);
        m_versions[i] = m_model.segments[i].version;
    }
    loadState();
    powerUp();
}

int EmulatedDevice::findSegment(const std::string& name) const
{
    for (size_t i = 0; i < m_model.segments.size(); ++i)
        if (m_model.segments[i].name == name)
            return int(i);
    return -1;
}

void EmulatedDevice::loadState()
{
    for (size_t i = 0; i < m_segments.size(); ++i)
    {
        const auto path =
            m_stateFolder / ("nvm-" + std::to_string(i) + "-" + fileSafe(m_model.segments[i].name) + ".bin");
        std::ifstream in(path, std::ios::binary);
        if (in)
            in.read(reinterpret_cast<char*>(m_segments[i].data()), std::streamsize(m_segments[i].size()));
        else
        {
            // A new device: its environment segment carries the serial number.
            if (m_model.segments[i].name == "App_Env" && !m_model.serial.empty())
            {
                const std::string text = "serial_str=" + m_model.serial + "\n";
                std::memcpy(m_segments[i].data(), text.data(), std::min(text.size(), m_segments[i].size()));
            }
            saveSegment(i, 0, m_segments[i].size());
        }
    }
    for (int band = 0; band < 3; ++band)
    {
        std::ifstream in(m_stateFolder / ("router-" + std::to_string(band) + ".bin"), std::ios::binary);
        auto& table = m_routes[size_t(band)];
        for (size_t i = 0; in && i < table.size(); ++i)
        {
            uint8_t bytes[4];
            if (in.read(reinterpret_cast<char*>(bytes), 4))
                table[i] = u32(bytes);
        }
    }
    std::ifstream versions(m_stateFolder / "versions.txt");
    std::string name;
    uint32_t version = 0;
    while (versions >> name >> version)
    {
        const int index = findSegment(name);
        if (index >= 0)
            m_versions[size_t(index)] = version;
    }
}

void EmulatedDevice::saveSegment(size_t index, size_t offset, size_t length)
{
    const auto path =
        m_stateFolder / ("nvm-" + std::to_string(index) + "-" + fileSafe(m_model.segments[index].name) + ".bin");
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!out)
    {
        std::ofstream create(path, std::ios::binary);
        create.write(reinterpret_cast<const char*>(m_segments[index].data()),
                     std::streamsize(m_segments[index].size()));
        return;
    }
    out.seekp(std::streamoff(offset));
    out.write(reinterpret_cast<const char*>(m_segments[index].data() + offset), std::streamsize(length));
}

void EmulatedDevice::saveRoutes(int band)
{
    const auto& table = m_routes[size_t(band)];
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < table.size(); ++i)
        put32(bytes, i * 4, table[i]);
    const auto path = m_stateFolder / ("router-" + std::to_string(band) + ".bin");
    const auto temporary = m_stateFolder / (".router-" + std::to_string(band) + ".new");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
}

void EmulatedDevice::saveVersions()
{
    std::ofstream out(m_stateFolder / "versions.txt", std::ios::trunc);
    for (size_t i = 0; i < m_versions.size(); ++i)
        out << m_model.segments[i].name << ' ' << m_versions[i] << '\n';
}

std::optional<uint32_t> EmulatedDevice::imageVersion(const std::vector<uint8_t>& image)
{
    static constexpr std::string_view kMagic = "KESTROVAN-FIRMWARE ";
    static constexpr std::string_view kKey = " version=";
    const size_t lineEnd = std::find(image.begin(), image.end(), uint8_t('\n')) - image.begin();
    const std::string_view line(reinterpret_cast<const char*>(image.data()), std::min<size_t>(lineEnd, 256));
    if (!line.starts_with(kMagic))
        return std::nullopt;
    const size_t at = line.find(kKey);
    if (at == std::string_view::npos)
        return std::nullopt;
    uint64_t version = 0;
    size_t digits = 0;
    for (size_t i = at + kKey.size(); i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
         ++i, ++digits)
        version = version * 10 + uint64_t(line[i] - '0');
    if (digits == 0 || digits > 9)
        return std::nullopt;
    return uint32_t(version);
}

void EmulatedDevice::installOutdatedFirmware(std::optional<uint32_t> version)
{
    for (size_t i = 0; i < m_versions.size(); ++i)
    {
        const uint32_t expected = m_model.segments[i].expectedVersion;
        if (expected != 0)
            m_versions[i] = version.value_or(expected - 1);
    }
    saveVersions();
    applyReportedFields();
}

void EmulatedDevice::powerUp()
{
    // Firmware written since the last start is now what runs: the version its
    // image carries, else the version the description gives for the segment.
    bool versionsChanged = false;
    for (size_t i = 0; i < m_segments.size(); ++i)
    {
        const auto carried = m_programmed[i] ? imageVersion(m_segments[i]) : std::nullopt;
        if (m_programmed[i] && (carried || m_model.segments[i].expectedVersion != 0))
        {
            m_versions[i] = carried.value_or(m_model.segments[i].expectedVersion);
            versionsChanged = true;
        }
        m_programmed[i] = false;
        m_erasing[i] = false;
    }
    if (versionsChanged)
        saveVersions();

    m_appSpace.assign(m_model.appSpaceSize, 0);
    for (const auto& [offset, bytes] : m_model.initialAppSpace)
        for (size_t i = 0; i < bytes.size() && offset + i < m_appSpace.size(); ++i)
            m_appSpace[offset + i] = bytes[i];

    // The flash copy, when there is a valid one, replaces the defaults.
    const int settings = findSegment("App_Settings");
    std::vector<uint8_t> copy;
    if (settings >= 0)
        copy = m_segments[size_t(settings)];
    else
    {
        std::ifstream in(m_stateFolder / "appspace-flash.bin", std::ios::binary);
        copy.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (copy.size() >= 8 && u32(copy.data()) == kFlashCopyMagic)
    {
        const size_t length = std::min<size_t>({u32(copy.data() + 4), copy.size() - 8, m_appSpace.size()});
        std::memcpy(m_appSpace.data(), copy.data() + 8, length);
    }
    applyReportedFields();

    m_dante.assign(m_model.danteSize, 0);
    for (const auto& [offset, bytes] : m_model.initialDante)
        writeDante(offset, bytes);
    m_temperature.assign(m_model.temperatureSize, 0);
    for (const auto& [offset, bytes] : m_model.initialTemperature)
        writeTemperature(offset, bytes);
    m_gains.assign(size_t(m_model.mixes) * m_model.mixerInputs, 0);
    m_meters.assign(m_model.meterCount, 0);
    m_heldPeaks.assign(m_model.meterCount, 0);
    m_locked = m_model.locked;
}

void EmulatedDevice::applyReportedFields()
{
    for (size_t i = 0; i < m_model.segments.size(); ++i)
    {
        const auto& segment = m_model.segments[i];
        if (segment.versionField)
            writeBits(m_appSpace, *segment.versionField, m_versions[i]);
        if (segment.encryptedField)
            writeBits(m_appSpace, *segment.encryptedField, segment.encrypted ? 1 : 0);
    }
    if (m_model.hardwareTypeField)
        writeBits(m_appSpace, *m_model.hardwareTypeField, m_model.hardwareType);
}

void EmulatedDevice::storeFlashCopy()
{
    std::vector<uint8_t> copy(8);
    put32(copy, 0, kFlashCopyMagic);
    put32(copy, 4, uint32_t(m_appSpace.size()));
    copy.insert(copy.end(), m_appSpace.begin(), m_appSpace.end());
    const int settings = findSegment("App_Settings");
    if (settings >= 0 && m_segments[size_t(settings)].size() >= copy.size())
    {
        auto& segment = m_segments[size_t(settings)];
        std::copy(copy.begin(), copy.end(), segment.begin());
        saveSegment(size_t(settings), 0, copy.size());
        return;
    }
    std::ofstream out(m_stateFolder / "appspace-flash.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(copy.data()), std::streamsize(copy.size()));
}

bool EmulatedDevice::writeField(const FieldLocation& field, uint32_t value)
{
    return writeBits(m_appSpace, field, value);
}

bool EmulatedDevice::writeAppSpace(uint32_t offset, const std::vector<uint8_t>& bytes)
{
    if (!inImage(m_appSpace, offset, uint32_t(bytes.size())))
        return false;
    std::copy(bytes.begin(), bytes.end(), m_appSpace.begin() + offset);
    return true;
}

namespace {
bool writeImageBytes(std::vector<uint8_t>& image, uint32_t offset, const std::vector<uint8_t>& bytes)
{
    if (!inImage(image, offset, uint32_t(bytes.size())))
        return false;
    std::copy(bytes.begin(), bytes.end(), image.begin() + offset);
    return true;
}
} // namespace

bool EmulatedDevice::writeTemperature(uint32_t offset, const std::vector<uint8_t>& bytes)
{
    return writeImageBytes(m_temperature, offset, bytes);
}

bool EmulatedDevice::writeDante(uint32_t offset, const std::vector<uint8_t>& bytes)
{
    return writeImageBytes(m_dante, offset, bytes);
}

void EmulatedDevice::setMeter(size_t index, uint32_t value)
{
    if (index >= m_meters.size())
        return;
    m_meters[index] = value;
    m_heldPeaks[index] = std::max(m_heldPeaks[index], value);
}

void EmulatedDevice::setAllMeters(uint32_t value)
{
    for (size_t i = 0; i < m_meters.size(); ++i)
        setMeter(i, value);
}

int16_t EmulatedDevice::gain(size_t mix, size_t input) const
{
    return m_gains.at(mix * m_model.mixerInputs + input);
}

bool EmulatedDevice::supportsCategory(uint16_t category) const
{
    switch (category)
    {
    case kCategorySystem:
        return true;
    case kCategoryPeak:
        return m_model.meterCount != 0;
    case kCategoryMixer:
        return m_model.mixes != 0 && m_model.mixerInputs != 0;
    case kCategoryRouter:
        return m_model.routerSizes[0] != 0;
    case kCategoryNvm:
        return !m_model.segments.empty();
    case kCategoryDd2Clock:
        return true;
    case kCategoryApplication:
        return true;
    default:
        return false;
    }
}

CommandResult EmulatedDevice::command(uint16_t category, uint16_t command, const uint8_t* request, size_t size,
                                      size_t answerCapacity, const ClockContext& clockContext,
                                      const DeviceFaults& faults)
{
    CommandResult result;
    if (!supportsCategory(category))
        result = status(kStatusUnsupported);
    else
    {
        switch (category)
        {
        case kCategorySystem:
            result = system(command, request, size);
            break;
        case kCategoryPeak:
            result = peak(command, request, size);
            break;
        case kCategoryMixer:
            result = mixer(command, request, size);
            break;
        case kCategoryRouter:
            result = router(command, request, size);
            break;
        case kCategoryNvm:
            result = nvm(command, request, size, faults);
            break;
        case kCategoryDd2Clock:
            result = clock(command, clockContext);
            break;
        case kCategoryApplication:
            result = application(command, request, size);
            break;
        default:
            result = status(kStatusUnsupported);
            break;
        }
    }
    if (result.answer.size() > answerCapacity)
        result.answer.resize(answerCapacity);
    return result;
}

CommandResult EmulatedDevice::system(uint16_t command, const uint8_t* request, size_t size)
{
    switch (command)
    {
    case 0: // ping
        return status(kStatusSuccess);
    case 1: // supports category
    {
        if (size < 2)
            return status(kStatusBadArgument);
        const uint16_t category = u16(request);
        const bool probed = category >= kCategoryPeak && category <= kCategoryDd2Midi;
        return answer({uint8_t(probed && supportsCategory(category) ? 1 : 0)});
    }
    case 2: // system information
    {
        std::vector<uint8_t> info(88, 0);
        // A device without a version field for its firmware (the description
        // lists a segment without one) reports it in this word.
        uint16_t word = m_model.systemInfoWord;
        for (size_t i = 0; i < m_model.segments.size(); ++i)
            if (m_model.segments[i].expectedVersion != 0 && !m_model.segments[i].versionField)
            {
                word = uint16_t(m_versions[i]);
                break;
            }
        put16(info, 8, word);
        put32(info, 48, m_model.systemInfoLong);
        put32(info, 52, m_model.productId);
        put32(info, 72, m_model.factorySerial);
        return answer(std::move(info));
    }
    case 3: // reset
    {
        CommandResult result;
        result.resetRequested = true;
        return result;
    }
    default:
        return status(kStatusUnsupported);
    }
}

CommandResult EmulatedDevice::peak(uint16_t command, const uint8_t* request, size_t size)
{
    if (command == 0)
    {
        std::vector<uint8_t> caps(4, 0);
        put16(caps, 0, m_model.meterCount);
        caps[2] = m_model.meterBits;
        return answer(std::move(caps));
    }
    if (command != 1)
        return status(kStatusUnsupported);
    if (size < 8)
        return status(kStatusBadArgument);
    const uint32_t first = u16(request);
    const uint32_t count = u16(request + 2);
    const bool clear = u32(request + 4) == 1;
    if (first + count > m_meters.size())
        return status(kStatusBadArgument);
    std::vector<uint8_t> values(size_t(count) * 4);
    for (uint32_t i = 0; i < count; ++i)
        put32(values, size_t(i) * 4, m_heldPeaks[first + i]);
    if (clear)
        for (size_t i = 0; i < m_heldPeaks.size(); ++i)
            m_heldPeaks[i] = m_meters[i];
    return answer(std::move(values));
}

CommandResult EmulatedDevice::mixer(uint16_t command, const uint8_t* request, size_t size)
{
    const size_t inputs = m_model.mixerInputs;
    switch (command)
    {
    case 0:
    {
        std::vector<uint8_t> caps(8, 0);
        caps[0] = m_model.mixes;
        caps[1] = m_model.mixerInputs;
        caps[2] = m_model.mixerThird;
        caps[3] = m_model.gainShift;
        put32(caps, 4, m_model.mixerFlags);
        return answer(std::move(caps));
    }
    case 1: // read gains: u8 mix, u8 first input, u16 count; streams across mixes
    {
        if (size < 4)
            return status(kStatusBadArgument);
        const size_t start = size_t(request[0]) * inputs + request[1];
        const size_t count = u16(request + 2);
        if (request[1] >= inputs || start + count > m_gains.size())
            return status(kStatusBadArgument);
        std::vector<uint8_t> values(count * 2);
        for (size_t i = 0; i < count; ++i)
            put16(values, i * 2, uint16_t(m_gains[start + i]));
        return answer(std::move(values));
    }
    case 2: // write gains: u8 mix, u8 first input, i16 gains[n]
    {
        if (size < 2 || (size - 2) % 2 != 0)
            return status(kStatusBadArgument);
        const size_t start = size_t(request[0]) * inputs + request[1];
        const size_t count = (size - 2) / 2;
        if (request[1] >= inputs || start + count > m_gains.size())
            return status(kStatusBadArgument);
        for (size_t i = 0; i < count; ++i)
            m_gains[start + i] = int16_t(u16(request + 2 + 2 * i));
        return status(kStatusSuccess);
    }
    default:
        return status(kStatusUnsupported);
    }
}

CommandResult EmulatedDevice::router(uint16_t command, const uint8_t* request, size_t size)
{
    switch (command)
    {
    case 0:
    {
        std::vector<uint8_t> caps(12, 0);
        put16(caps, 0, uint16_t(m_model.routerSizes[0]));
        put16(caps, 2, uint16_t(m_model.routerSizes[1]));
        put16(caps, 4, uint16_t(m_model.routerSizes[2]));
        caps[8] = 0x6; // the medium and high bands have tables of their own
        return answer(std::move(caps));
    }
    case 1: // read: u16 first, u8 count, u8 range
    {
        if (size < 4)
            return status(kStatusBadArgument);
        const size_t first = u16(request);
        const size_t count = request[2];
        const uint8_t band = request[3];
        if (band > 2 || first + count > m_routes[band].size())
            return status(kStatusBadArgument);
        std::vector<uint8_t> words(count * 4);
        for (size_t i = 0; i < count; ++i)
            put32(words, i * 4, m_routes[band][first + i]);
        return answer(std::move(words));
    }
    case 2: // write: u16 first, u8 range, u8 0, u32 routes[n]
    {
        if (size < 4 || (size - 4) % 4 != 0)
            return status(kStatusBadArgument);
        const size_t first = u16(request);
        const uint8_t band = request[2];
        const size_t count = (size - 4) / 4;
        if (band > 2 || first + count > m_routes[band].size())
            return status(kStatusBadArgument);
        for (size_t i = 0; i < count; ++i)
            m_routes[band][first + i] = u32(request + 4 + 4 * i);
        saveRoutes(band);
        return status(kStatusSuccess);
    }
    default:
        return status(kStatusUnsupported);
    }
}

CommandResult EmulatedDevice::nvm(uint16_t command, const uint8_t* request, size_t size, const DeviceFaults& faults)
{
    const uint32_t index = size >= 4 ? u32(request) : 0xFFFFFFFFu;
    const bool validIndex = index < m_segments.size();
    switch (command)
    {
    case 0: // information
    {
        uint32_t total = 0;
        for (const auto& segment : m_segments)
            total += uint32_t(segment.size());
        std::vector<uint8_t> info(16, 0);
        put32(info, 0, total);
        put32(info, 4, uint32_t(m_segments.size()));
        return answer(std::move(info));
    }
    case 1: // segment information
    {
        if (!validIndex)
            return status(kStatusBadArgument);
        std::vector<uint8_t> info(24, 0);
        put32(info, 0, uint32_t(m_segments[index].size()));
        const auto& name = m_model.segments[index].name;
        std::memcpy(info.data() + 8, name.data(), std::min<size_t>(name.size(), 15));
        return answer(std::move(info));
    }
    case 2: // erase
    {
        if (!validIndex || size < 8)
            return status(kStatusBadArgument);
        std::fill(m_segments[index].begin(), m_segments[index].end(), 0xFF);
        saveSegment(index, 0, m_segments[index].size());
        m_erasing[index] = true;
        m_programmed[index] = false;
        m_eraseStarted[index] = std::chrono::steady_clock::now();
        return status(kStatusSuccess);
    }
    case 3: // erase progress
    {
        if (!validIndex || size < 8)
            return status(kStatusBadArgument);
        uint8_t progress = 255;
        if (m_erasing[index])
        {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - m_eraseStarted[index])
                                     .count();
            if (faults.eraseNeverCompletes)
                progress = uint8_t(std::min<int64_t>(254, 128));
            else if (m_model.eraseMillis == 0 || elapsed >= int64_t(m_model.eraseMillis))
                m_erasing[index] = false;
            else
                progress = uint8_t(std::min<int64_t>(254, elapsed * 255 / m_model.eraseMillis));
        }
        return answer({progress});
    }
    case 4: // write: u32 index, u32 offset, u32 0, data
    {
        if (!validIndex || size < 12)
            return status(kStatusBadArgument);
        const uint32_t offset = u32(request + 4);
        const size_t length = size - 12;
        auto& segment = m_segments[index];
        if (uint64_t(offset) + length > segment.size() || m_erasing[index])
            return status(m_erasing[index] ? kStatusFailure : kStatusBadArgument);
        // Programming flash clears bits only; erasing sets them again.
        for (size_t i = 0; i < length; ++i)
            segment[offset + i] &= request[12 + i];
        saveSegment(index, offset, length);
        m_programmed[index] = true;
        return status(kStatusSuccess);
    }
    case 5: // read: u32 index, u32 offset, u32 length; an index of no segment reads the whole memory
    {
        if (size < 12)
            return status(kStatusBadArgument);
        const uint32_t offset = u32(request + 4);
        const uint32_t length = u32(request + 8);
        std::vector<uint8_t> bytes;
        if (validIndex)
        {
            if (!inImage(m_segments[index], offset, length))
                return status(kStatusBadArgument);
            bytes.assign(m_segments[index].begin() + offset, m_segments[index].begin() + offset + length);
        }
        else
        {
            std::vector<uint8_t> whole;
            for (const auto& segment : m_segments)
                whole.insert(whole.end(), segment.begin(), segment.end());
            if (!inImage(whole, offset, length))
                return status(kStatusBadArgument);
            bytes.assign(whole.begin() + offset, whole.begin() + offset + length);
        }
        return answer(std::move(bytes));
    }
    case 6: // CRC: u32 index, u32 offset, u32 CRC so far, u32 remaining
    {
        if (!validIndex || size < 16)
            return status(kStatusBadArgument);
        const uint32_t offset = u32(request + 4);
        const uint32_t crcSoFar = u32(request + 8);
        const uint32_t remaining = u32(request + 12);
        const auto& segment = m_segments[index];
        if (offset > segment.size() || uint64_t(offset) + remaining > segment.size())
            return status(kStatusBadArgument);
        const uint32_t covered = uint32_t(std::min<size_t>(remaining, kCrcChunk));
        uint32_t crc = Pal::crc32(segment.data() + offset, covered, crcSoFar);
        if (faults.crcMismatch)
            crc ^= 0x1;
        std::vector<uint8_t> out(8, 0);
        put32(out, 0, crc);
        put32(out, 4, covered);
        return answer(std::move(out));
    }
    default:
        return status(kStatusUnsupported);
    }
}

CommandResult EmulatedDevice::clock(uint16_t command, const ClockContext& context)
{
    uint32_t rateIndex = 0;
    for (uint32_t rate : {32000u, 44100u, 48000u, 88200u, 96000u, 176400u, 192000u})
    {
        if (rate == context.sampleRate)
            break;
        ++rateIndex;
    }
    std::vector<uint8_t> out;
    switch (command)
    {
    case 2: // clock word (rate index and source), clock source, second value (lock status bits)
        put32(out, 0, (rateIndex << 8) | (context.clockSource & 0xFF));
        put16(out, 4, uint16_t(context.clockSource));
        put16(out, 6, uint16_t(m_locked ? 1 : 0));
        return answer(std::move(out));
    case 4: // lock: bit 0
        put32(out, 0, m_locked ? 1 : 0);
        return answer(std::move(out));
    case 5: // measured rate
        put32(out, 0, m_locked ? context.sampleRate : 0);
        return answer(std::move(out));
    default:
        return status(kStatusUnsupported);
    }
}

CommandResult EmulatedDevice::application(uint16_t command, const uint8_t* request, size_t size)
{
    auto readImage = [&](const std::vector<uint8_t>& image) {
        if (size < 8)
            return status(kStatusBadArgument);
        const uint32_t offset = u32(request);
        const uint32_t length = u32(request + 4);
        if (!inImage(image, offset, length))
            return status(kStatusBadArgument);
        return answer(std::vector<uint8_t>(image.begin() + offset, image.begin() + offset + length));
    };
    auto writeImage = [&](std::vector<uint8_t>& image) {
        if (size < 8)
            return status(kStatusBadArgument);
        const uint32_t offset = u32(request);
        const uint32_t length = u32(request + 4);
        if (size - 8 < length || !inImage(image, offset, length))
            return status(kStatusBadArgument);
        std::copy(request + 8, request + 8 + length, image.begin() + offset);
        return status(kStatusSuccess);
    };

    switch (command)
    {
    case 0:
        return readImage(m_appSpace);
    case 1:
        return writeImage(m_appSpace);
    case 2: // notification
    {
        if (size < 4)
            return status(kStatusBadArgument);
        const uint32_t value = u32(request);
        if (m_model.flashCommand != 0 && value == m_model.flashCommand)
            storeFlashCopy();
        CommandResult result = status(kStatusSuccess);
        const auto& beats = m_model.heartbeatNotifications;
        if (std::find(beats.begin(), beats.end(), value) != beats.end())
            result.heartbeat = value;
        return result;
    }
    case 5: // identity
    {
        if (!m_model.thunderbolt())
            return status(kStatusUnsupported);
        std::vector<uint8_t> out;
        put32(out, 0, m_model.identityRange);
        put32(out, 4, m_model.identityId);
        return answer(std::move(out));
    }
    case 7:
        return m_dante.empty() ? status(kStatusUnsupported) : readImage(m_dante);
    case 8:
        return m_dante.empty() ? status(kStatusUnsupported) : writeImage(m_dante);
    case 11:
        return m_temperature.empty() ? status(kStatusUnsupported) : readImage(m_temperature);
    default:
        return status(kStatusUnsupported);
    }
}

} // namespace emulator
