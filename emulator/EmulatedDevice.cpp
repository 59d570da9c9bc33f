/*
 * Keeps the state of one emulated audio interface in memory and mirrors its flash segments, router
 * tables and firmware versions to files in a state folder. Construction fills in defaults, reads
 * the saved files and then runs powerUp, which rebuilds the volatile state from the model
 * description and the flash copy. A device command enters through command, which stores the clock
 * and the faults before serve answers it with the help of the overrides here. Programmed firmware
 * counts as running from the next powerUp, not from the moment it is written. A change to
 * m_versions shows in the application space once applyReportedFields has run.
 */
#include "emulator/EmulatedDevice.h"

#include "emulator/Text.h"

#include "pal-impl/common/ByteOrder.h"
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

using Pal::Bytes::getU32;
using Pal::Bytes::putU32;

namespace {

constexpr uint32_t kFlashCopyMagic = 0x5350414B; // "KAPS"
constexpr size_t kCrcChunk = 64 * 1024;          // bytes one CRC command covers at most

// Replaces one bit field inside a little-endian byte image and leaves the neighbouring bits as
// they were. Returns false with the image unchanged when the field is empty, ends beyond bit 32 or
// does not fit in the image.
bool writeBits(std::vector<uint8_t>& image, const FieldLocation& field, uint32_t value)
{
    // Counts the bytes the field touches, not just its width: 8 bits at bit offset 4 give (4 + 8 +
    // 7) / 8 = 2 bytes.
    const size_t bytes = (field.bitOffset + field.bits + 7) / 8;
    if (field.bits == 0 || field.bitOffset + field.bits > 32 || uint64_t(field.offset) + bytes > image.size())
        return false;
    uint64_t word = 0;
    for (size_t i = 0; i < bytes; ++i)
        word |= uint64_t(image[field.offset + i]) << (8 * i);
    // The 64-bit arithmetic keeps the shift defined for a full 32-bit field. With 8 bits at offset
    // 4 the mask is 0xFF0, and value bits beyond the field's width are dropped by it.
    const uint64_t mask = ((uint64_t(1) << field.bits) - 1) << field.bitOffset;
    word = (word & ~mask) | ((uint64_t(value) << field.bitOffset) & mask);
    for (size_t i = 0; i < bytes; ++i)
        image[field.offset + i] = uint8_t(word >> (8 * i));
    return true;
}

} // namespace

// The order matters: defaults first, then loadState over them, then powerUp, which needs the
// loaded segments and versions.
EmulatedDevice::EmulatedDevice(ModelDefinition definition, fs::path stateFolder)
    : m_model(std::move(definition))
    , m_stateFolder(std::move(stateFolder))
{
    std::error_code ec;
    // The error code overload keeps a folder that cannot be created from throwing out of the
    // constructor.
    fs::create_directories(m_stateFolder, ec);
    for (int band = 0; band < 3; ++band)
    {
        auto& table = m_routes[size_t(band)];
        table.assign(m_model.routerSizes[size_t(band)], 0);
        // A new device starts from its factory routing; a saved router replaces it.
        const auto& factory = m_model.factoryRoutes[size_t(band)];
        // Copies no more than the table holds. A factory list shorter than the table leaves the
        // remaining routes at 0.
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
        // 0xFF is the erased state of flash, in which programSegment can still clear any bit.
        m_segments[i].assign(m_model.segments[i].size, 0xFF);
        m_versions[i] = m_model.segments[i].version;
    }
    loadState();
    powerUp();
}

// Copies the memory state as it stands without calling loadState, so files already in the new
// folder are not read. The new folder receives no files here either; saveSegment creates a
// complete one the first time a segment changes.
EmulatedDevice EmulatedDevice::twin(fs::path stateFolder) const
{
    EmulatedDevice copy(*this);
    copy.m_stateFolder = std::move(stateFolder);
    std::error_code ec;
    fs::create_directories(copy.m_stateFolder, ec);
    return copy;
}

// Returns the index of the first segment with exactly this name, or -1, which callers must check
// before indexing.
int EmulatedDevice::findSegment(const std::string& name) const
{
    for (size_t i = 0; i < m_model.segments.size(); ++i)
        if (m_model.segments[i].name == name)
            return int(i);
    return -1;
}

// Replaces the constructor's defaults with what the state folder holds. Anything without a saved
// value keeps its default, and a segment without a file gets one written at once.
void EmulatedDevice::loadState()
{
    for (size_t i = 0; i < m_segments.size(); ++i)
    {
        // The index in the file name keeps two segments apart even if their names turn into the
        // same text. saveSegment builds the same path, so the two must change together.
        const auto path =
            m_stateFolder / ("nvm-" + std::to_string(i) + "-" + fileSafe(m_model.segments[i].name) + ".bin");
        std::ifstream in(path, std::ios::binary);
        // A file shorter than the segment fills only the front; the rest stays 0xFF.
        if (in)
            in.read(reinterpret_cast<char*>(m_segments[i].data()), std::streamsize(m_segments[i].size()));
        else
        {
            // A new device: its environment segment carries the serial number.
            if (m_model.segments[i].name == "App_Env" && !m_model.serial.empty())
            {
                const std::string text = "serial_str=" + m_model.serial + "\n";
                // Cut to the segment's size so that a tiny segment is not overrun. The bytes after
                // the text stay 0xFF.
                std::memcpy(m_segments[i].data(), text.data(), std::min(text.size(), m_segments[i].size()));
            }
            saveSegment(i, 0, m_segments[i].size());
        }
    }
    for (int band = 0; band < 3; ++band)
    {
        std::ifstream in(m_stateFolder / ("router-" + std::to_string(band) + ".bin"), std::ios::binary);
        auto& table = m_routes[size_t(band)];
        // Stops at the first entry that cannot be read in full, so a missing or short file leaves
        // the factory routes in the remaining entries.
        for (size_t i = 0; in && i < table.size(); ++i)
        {
            uint8_t bytes[4];
            if (in.read(reinterpret_cast<char*>(bytes), 4))
                table[i] = getU32(bytes);
        }
    }
    std::ifstream versions(m_stateFolder / "versions.txt");
    std::string name;
    uint32_t version = 0;
    // Matches versions by segment name, not by position. Names the model no longer has are
    // skipped, and segments not listed keep the version from the description.
    while (versions >> name >> version)
    {
        const int index = findSegment(name);
        if (index >= 0)
            m_versions[size_t(index)] = version;
    }
}

// Writes one changed range of a segment into its file, in place. The range must lie inside the
// segment, which the callers make sure of.
void EmulatedDevice::saveSegment(size_t index, size_t offset, size_t length)
{
    const auto path =
        m_stateFolder / ("nvm-" + std::to_string(index) + "-" + fileSafe(m_model.segments[index].name) + ".bin");
    // Opening for both reading and writing keeps the existing contents, but fails when the file
    // does not exist; that failure leads to the creation below.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!out)
    {
        // A new file receives the whole segment, not just the range, so that offsets in the file
        // match offsets in memory for later partial writes.
        std::ofstream create(path, std::ios::binary);
        create.write(reinterpret_cast<const char*>(m_segments[index].data()),
                     std::streamsize(m_segments[index].size()));
        return;
    }
    out.seekp(std::streamoff(offset));
    out.write(reinterpret_cast<const char*>(m_segments[index].data() + offset), std::streamsize(length));
}

// Writes the full table of one band to a temporary file and then renames it over the old one, so
// an interruption during the write leaves the previous table in place for loadState.
void EmulatedDevice::saveRoutes(int band)
{
    const auto& table = m_routes[size_t(band)];
    std::vector<uint8_t> bytes(table.size() * 4);
    for (size_t i = 0; i < table.size(); ++i)
        putU32(bytes.data() + i * 4, table[i]);
    const auto path = m_stateFolder / ("router-" + std::to_string(band) + ".bin");
    const auto temporary = m_stateFolder / (".router-" + std::to_string(band) + ".new");
    {
        // The enclosing block closes the stream, and so flushes it, before the rename below.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
}

// Rewrites the whole file, one line of name and version per segment, in the form loadState reads
// back.
void EmulatedDevice::saveVersions()
{
    std::ofstream out(m_stateFolder / "versions.txt", std::ios::trunc);
    for (size_t i = 0; i < m_versions.size(); ++i)
        out << m_model.segments[i].name << ' ' << m_versions[i] << '\n';
}

// Reads the version from the first line of an image, looking at no more than 256 bytes. A line
// with the expected start and " version=12" gives 12; text after the digits is ignored. An erased
// or empty image gives nothing, because the start does not match.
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
    // Nine digits reach at most 999999999, which fits in 32 bits, so the cast below loses nothing.
    // Longer numbers are refused as a whole.
    if (digits == 0 || digits > 9)
        return std::nullopt;
    return uint32_t(version);
}

// Takes effect at once, without a power-up: an expected version of 12 becomes 11 unless a version
// is given. The flash contents are not touched, so the old version remains until the segment is
// programmed and the device powered up again.
void EmulatedDevice::installOutdatedFirmware(std::optional<uint32_t> version)
{
    for (size_t i = 0; i < m_versions.size(); ++i)
    {
        const uint32_t expected = m_model.segments[i].expectedVersion;
        // 0 means the description gives no version; subtracting one from it would wrap to the
        // largest 32-bit number.
        if (expected != 0)
            m_versions[i] = version.value_or(expected - 1);
    }
    saveVersions();
    applyReportedFields();
}

// Rebuilds everything volatile in a fixed order: versions, application space defaults, flash copy,
// reported fields, then the other images, gains and meters. Router tables and segments are not
// reset here.
void EmulatedDevice::powerUp()
{
    // Firmware written since the last start is now what runs: the version its
    // image carries, else the version the description gives for the segment.
    bool versionsChanged = false;
    for (size_t i = 0; i < m_segments.size(); ++i)
    {
        // Only segments programmed since their last erase are examined. A segment that was erased
        // and not written again therefore keeps its earlier version number.
        const auto carried = m_programmed[i] ? imageVersion(m_segments[i]) : std::nullopt;
        if (m_programmed[i] && (carried || m_model.segments[i].expectedVersion != 0))
        {
            m_versions[i] = carried.value_or(m_model.segments[i].expectedVersion);
            versionsChanged = true;
        }
        // Clearing the flags makes a programmed image count once, and ends an erase that was still
        // in progress.
        m_programmed[i] = false;
        m_erasing[i] = false;
    }
    if (versionsChanged)
        saveVersions();

    m_appSpace.assign(m_model.appSpaceSize, 0);
    // Initial bytes that run past the end of the application space are clipped, with the part that
    // fits still written.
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
    // An erased segment fails this test because its first four bytes are 0xFF, and so does a
    // missing file because it yields no bytes. The defaults then stand.
    if (copy.size() >= 8 && getU32(copy.data()) == kFlashCopyMagic)
    {
        // The length in the header is limited by the bytes really present and by the application
        // space, so neither side is overrun. A copy shorter than the application space leaves the
        // defaults behind it.
        const size_t length = std::min<size_t>({getU32(copy.data() + 4), copy.size() - 8, m_appSpace.size()});
        std::memcpy(m_appSpace.data(), copy.data() + 8, length);
    }
    // Must come after the flash copy, which carries the version fields as they were when it was
    // stored and would otherwise show old firmware versions.
    applyReportedFields();

    m_dante.assign(m_model.danteSize, 0);
    // Unlike the application space defaults above, an initial block that does not fit in its image
    // is left out whole.
    for (const auto& [offset, bytes] : m_model.initialDante)
        writeDante(offset, bytes);
    m_temperature.assign(m_model.temperatureSize, 0);
    for (const auto& [offset, bytes] : m_model.initialTemperature)
        writeTemperature(offset, bytes);
    m_gains.assign(size_t(m_model.mixes) * m_model.mixerInputs, 0);
    // Current levels and held peaks must have the same length, since setMeter checks the index
    // against the levels alone and then uses it for both.
    m_meters.assign(m_model.meterCount, 0);
    m_heldPeaks.assign(m_model.meterCount, 0);
    m_locked = m_model.locked;
}

// Copies versions, encryption flags and the hardware type into the application space, where
// clients read them. It has to run after a change to m_versions and after the application space is
// reloaded. A field outside the image is skipped, and a value too wide for its field loses its
// upper bits.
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

// Builds an eight-byte header, the magic number and then the application space's length, followed
// by the bytes themselves. powerUp checks and reads this same layout.
void EmulatedDevice::storeFlashCopy()
{
    std::vector<uint8_t> copy(8);
    putU32(copy.data(), kFlashCopyMagic);
    putU32(copy.data() + 4, uint32_t(m_appSpace.size()));
    copy.insert(copy.end(), m_appSpace.begin(), m_appSpace.end());
    const int settings = findSegment("App_Settings");
    if (settings >= 0 && m_segments[size_t(settings)].size() >= copy.size())
    {
        auto& segment = m_segments[size_t(settings)];
        // Overwrites the bytes directly instead of going through programSegment, so no erase is
        // needed first. m_programmed stays as it is, and storing settings does not count as new
        // firmware.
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

// A block that does not lie wholly inside the application space is refused, with nothing written.
bool EmulatedDevice::writeAppSpace(uint32_t offset, const std::vector<uint8_t>& bytes)
{
    if (!inImage(m_appSpace, offset, uint32_t(bytes.size())))
        return false;
    std::copy(bytes.begin(), bytes.end(), m_appSpace.begin() + offset);
    return true;
}

namespace {
// Shared by the Dante and temperature images: either the whole block is written or none of it.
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

// Sets the current level and raises the held peak if needed. After 50 and then 20, the level is 20
// and the held peak 50. An index past the last meter is ignored.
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
    // With 8 inputs per mix, mix 2 and input 3 give index 2 * 8 + 3 = 19. An index beyond the
    // table throws std::out_of_range.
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

// Keeps the clock and the faults in members because the overrides that need them, such as
// clockStatus, eraseProgress and segmentCrc, take no such parameters. They must be set before
// serve runs. Cutting a long answer happens afterwards and leaves the rest of the result alone.
CommandResult EmulatedDevice::command(uint16_t category, uint16_t command, const uint8_t* request, size_t size,
                                      size_t answerCapacity, const ClockContext& clockContext,
                                      const DeviceFaults& faults)
{
    m_commandClock = clockContext;
    m_commandFaults = faults;
    CommandResult result = serve(category, command, request, size);
    if (result.answer.size() > answerCapacity)
        result.answer.resize(answerCapacity);
    return result;
}

EmulatedDevice::SystemInformation EmulatedDevice::systemInformation() const
{
    SystemInformation information;
    // A device without a version field for its firmware (the description
    // lists a segment without one) reports it in this word.
    information.word = m_model.systemInfoWord;
    for (size_t i = 0; i < m_model.segments.size(); ++i)
        if (m_model.segments[i].expectedVersion != 0 && !m_model.segments[i].versionField)
        {
            // The first segment that has an expected version but no version field decides the
            // word. The cast keeps the low 16 bits.
            information.word = uint16_t(m_versions[i]);
            break;
        }
    information.longValue = m_model.systemInfoLong;
    information.productId = m_model.productId;
    information.factorySerial = m_model.factorySerial;
    return information;
}

EmulatedDevice::MeterCapabilities EmulatedDevice::meterCapabilities() const
{
    return {m_model.meterCount, m_model.meterBits};
}

std::optional<std::vector<uint32_t>> EmulatedDevice::readPeaks(size_t first, size_t count, bool clear)
{
    if (first + count > m_meters.size())
        return std::nullopt;
    // The copy is taken before the clear, so the caller still gets the old peaks.
    std::vector<uint32_t> values(m_heldPeaks.begin() + first, m_heldPeaks.begin() + first + count);
    if (clear)
        m_heldPeaks = m_meters;
    return values;
}

EmulatedDevice::MixerCapabilities EmulatedDevice::mixerCapabilities() const
{
    return {m_model.mixes, m_model.mixerInputs, m_model.mixerThird, m_model.gainShift, m_model.mixerFlags};
}

// The start is an index into the flat gain table, so one read may run from the end of one mix into
// the next.
std::optional<std::vector<int16_t>> EmulatedDevice::readGains(size_t start, size_t count)
{
    if (start + count > m_gains.size())
        return std::nullopt;
    return std::vector<int16_t>(m_gains.begin() + start, m_gains.begin() + start + count);
}

bool EmulatedDevice::writeGains(size_t start, const std::vector<int16_t>& gains)
{
    if (start + gains.size() > m_gains.size())
        return false;
    std::copy(gains.begin(), gains.end(), m_gains.begin() + start);
    return true;
}

EmulatedDevice::RouterCapabilities EmulatedDevice::routerCapabilities() const
{
    RouterCapabilities capabilities;
    for (size_t band = 0; band < 3; ++band)
        capabilities.sizes[band] = uint16_t(m_model.routerSizes[band]);
    capabilities.flags = 0x6; // the medium and high bands have tables of their own
    return capabilities;
}

// The band indexes m_routes directly and must be 0, 1 or 2. A range that does not fit in that
// band's table gives no value.
std::optional<std::vector<uint32_t>> EmulatedDevice::readRoutes(uint8_t band, size_t first, size_t count)
{
    const auto& table = m_routes[band];
    if (first + count > table.size())
        return std::nullopt;
    return std::vector<uint32_t>(table.begin() + first, table.begin() + first + count);
}

bool EmulatedDevice::writeRoutes(uint8_t band, size_t first, const std::vector<uint32_t>& routes)
{
    auto& table = m_routes[band];
    if (first + routes.size() > table.size())
        return false;
    std::copy(routes.begin(), routes.end(), table.begin() + first);
    // Saved with each accepted write, so that the new routes are there when loadState next runs.
    saveRoutes(band);
    return true;
}

// The total equals the length of the joined memory that readSegment builds for an index past the
// last segment.
uint32_t EmulatedDevice::nvmSize() const
{
    uint32_t total = 0;
    for (const auto& segment : m_segments)
        total += uint32_t(segment.size());
    return total;
}

uint32_t EmulatedDevice::segmentCount() const
{
    return uint32_t(m_segments.size());
}

EmulatedDevice::SegmentInformation EmulatedDevice::segmentInformation(uint32_t index) const
{
    // At most 15 characters: the name field always ends in a zero.
    return {uint32_t(m_segments[index].size()), m_model.segments[index].name.substr(0, 15)};
}

// The contents become 0xFF in memory and in the file at once; what takes time is the progress
// reported. Until m_erasing is cleared, by a finished eraseProgress or by powerUp, programSegment
// refuses the segment.
void EmulatedDevice::eraseSegment(uint32_t index)
{
    std::fill(m_segments[index].begin(), m_segments[index].end(), 0xFF);
    saveSegment(index, 0, m_segments[index].size());
    m_erasing[index] = true;
    // Forgets earlier programming, so that a power-up straight after the erase does not install a
    // version for an empty segment.
    m_programmed[index] = false;
    m_eraseStarted[index] = std::chrono::steady_clock::now();
}

// Returns 255 when no erase is running or it has just finished, and at most 254 before that. The
// call that sees the time has passed also clears m_erasing, which lets programming begin.
uint8_t EmulatedDevice::eraseProgress(uint32_t index)
{
    if (!m_erasing[index])
        return 255;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_eraseStarted[index])
            .count();
    // With this fault the progress stays at 128 and m_erasing remains set, so programming the
    // segment goes on failing.
    if (m_commandFaults.eraseNeverCompletes)
        return uint8_t(std::min<int64_t>(254, 128));
    // An erase time of 0 finishes on the first query, which also keeps the division below from
    // dividing by zero.
    if (m_model.eraseMillis == 0 || elapsed >= int64_t(m_model.eraseMillis))
    {
        m_erasing[index] = false;
        return 255;
    }
    // With an erase time of 2000 ms, 500 ms give 500 * 255 / 2000 = 63.
    return uint8_t(std::min<int64_t>(254, elapsed * 255 / m_model.eraseMillis));
}

uint32_t EmulatedDevice::programSegment(uint32_t index, uint32_t offset, const uint8_t* data, size_t size)
{
    auto& segment = m_segments[index];
    // The sum is made in 64 bits so that a large offset cannot wrap past the check. A running
    // erase takes precedence over a bad range in the status returned.
    if (uint64_t(offset) + size > segment.size() || m_erasing[index])
        return m_erasing[index] ? kStatusFailure : kStatusBadArgument;
    // Programming flash clears bits only; erasing sets them again.
    for (size_t i = 0; i < size; ++i)
        segment[offset + i] &= data[i];
    saveSegment(index, offset, size);
    m_programmed[index] = true;
    return kStatusSuccess;
}

std::optional<std::vector<uint8_t>> EmulatedDevice::readSegment(uint32_t index, uint32_t offset, uint32_t length)
{
    // An index of no segment reads the whole memory.
    if (index < m_segments.size())
    {
        if (!inImage(m_segments[index], offset, length))
            return std::nullopt;
        return std::vector<uint8_t>(m_segments[index].begin() + offset, m_segments[index].begin() + offset + length);
    }
    std::vector<uint8_t> whole;
    for (const auto& segment : m_segments)
        whole.insert(whole.end(), segment.begin(), segment.end());
    // Offsets here run through the segments in description order: with sizes 0x1000 and 0x2000,
    // offset 0x1800 is byte 0x800 of the second segment.
    if (!inImage(whole, offset, length))
        return std::nullopt;
    return std::vector<uint8_t>(whole.begin() + offset, whole.begin() + offset + length);
}

// Computes one step of a running CRC and reports how many bytes it covered. A range of 150000
// bytes takes three steps, of 65536, 65536 and 18928 bytes, with the offset advanced and the last
// CRC passed in again. The index must name an existing segment.
std::optional<EmulatedDevice::SegmentCrc> EmulatedDevice::segmentCrc(uint32_t index, uint32_t offset, uint32_t crcSoFar,
                                                                     uint32_t remaining)
{
    const auto& segment = m_segments[index];
    if (offset > segment.size() || uint64_t(offset) + remaining > segment.size())
        return std::nullopt;
    SegmentCrc result;
    result.covered = uint32_t(std::min<size_t>(remaining, kCrcChunk));
    result.crc = Pal::crc32(segment.data() + offset, result.covered, crcSoFar);
    if (m_commandFaults.crcMismatch)
        result.crc ^= 0x1;
    return result;
}

// Reports the clock passed with the current command along with the device's own lock state. When
// unlocked, the measured rate is 0 while the clock word still carries the set rate.
EmulatedDevice::ClockStatus EmulatedDevice::clockStatus() const
{
    uint32_t rateIndex = 0;
    // The position in this list is the rate index: 48000 gives 2, and a rate not listed gives 7.
    // With clock source 1, 48000 makes the clock word 0x201.
    for (uint32_t rate : {32000u, 44100u, 48000u, 88200u, 96000u, 176400u, 192000u})
    {
        if (rate == m_commandClock.sampleRate)
            break;
        ++rateIndex;
    }
    ClockStatus status;
    status.clockWord = (rateIndex << 8) | (m_commandClock.clockSource & 0xFF);
    status.source = uint16_t(m_commandClock.clockSource);
    status.secondValue = uint16_t(m_locked ? 1 : 0);
    status.locked = m_locked;
    status.measuredRate = m_locked ? m_commandClock.sampleRate : 0;
    return status;
}

// Hands out the live image, so writes through the pointer change the device directly. A null
// pointer means the model has no Dante or temperature image.
std::vector<uint8_t>* EmulatedDevice::image(Image which)
{
    switch (which)
    {
    case Image::AppSpace:
        return &m_appSpace;
    case Image::Dante:
        return m_dante.empty() ? nullptr : &m_dante;
    case Image::Temperature:
        return m_temperature.empty() ? nullptr : &m_temperature;
    }
    return nullptr;
}

// A flash command of 0 means the model has none, so a notification of 0 does not store anything.
// Values listed as heartbeats are returned to the caller; others give no value, even when they
// triggered the flash copy.
std::optional<uint32_t> EmulatedDevice::notification(uint32_t value)
{
    if (m_model.flashCommand != 0 && value == m_model.flashCommand)
        storeFlashCopy();
    const auto& beats = m_model.heartbeatNotifications;
    if (std::find(beats.begin(), beats.end(), value) != beats.end())
        return value;
    return std::nullopt;
}

std::optional<std::pair<uint32_t, uint32_t>> EmulatedDevice::identity() const
{
    if (!m_model.thunderbolt())
        return std::nullopt;
    return std::make_pair(m_model.identityRange, m_model.identityId);
}

} // namespace emulator
