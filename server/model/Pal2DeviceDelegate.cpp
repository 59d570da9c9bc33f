/*
 * Carries out the hardware interfaces of the device model over a Pal::Device and turns that
 * library's callbacks into observer events. Calls go down to the device, and most failures there
 * come back as logged errors that say which operation failed. Callbacks go the other way: they
 * record what changed, such as the model name, the meter scale or the update progress, and then
 * notify. The firmware part joins both directions, since UpdateFirmware lays out the progress
 * ranges that firmwareProgress reads while the device erases and programs. Application-space
 * traffic goes through one write helper and one read helper, told apart by command number.
 */
#include "server/model/Pal2DeviceDelegate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "common/FileLoader.h"
#include "common/Logging.h"
#include "common/Settings.h"
#include "server/model/AppSpaceTransfer.h"

namespace Pal2 {

namespace {

// Source of the delegates' numbers: the first one built gets 1. It is atomic because delegates may
// be built on different threads.
std::atomic<int32_t> g_delegateCounter{0};

// Raw commands are addressed by a category and a command number within it, so the zero of the ping
// and the zero of the application-space read do not clash.
constexpr uint16_t kCategorySystem = 0;
constexpr uint16_t kCommandPing = 0;
constexpr uint16_t kCategoryApplication = 0x800;
constexpr uint16_t kCommandReadAppSpace = 0;
constexpr uint16_t kCommandWriteAppSpace = 1;
constexpr uint16_t kCommandNotification = 2;
constexpr uint16_t kCommandIdentity = 5;
constexpr uint16_t kCommandReadDanteAppSpace = 7;
constexpr uint16_t kCommandWriteDanteAppSpace = 8;
constexpr uint16_t kCommandReadTemperatureAppSpace = 11;

// Devices with this product ID are not told apart by it, so mount() asks them for their identity;
// for other IDs the ID alone gives the name.
constexpr uint32_t kThunderboltProductId = 2;
// Counts all tries of one step, the first included, not the repeats after it.
constexpr int kFirmwareAttempts = 10;
constexpr const char* kAppSettingsSegment = "App_Settings";

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of the
// pointer matters: 01 02 00 00 gives 0x201. At least four bytes must be readable.
uint32_t readLe32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// Router tables are numbered 0 to 2, one per sample-rate band. Callers check before they enter
// their try block, so this error is not wrapped and logged a second time.
void checkTable(uint32_t table)
{
    if (table > 2)
        ThrowError(BeginError() << "Unsupported router buffer");
}

// Whether a failed command says that the device is no longer there: the
// driver's status "no device with that handle", or a request the driver did
// not carry at all (its file or the device went). The library tells
// failures apart by their text only. Any other status is the device's own
// answer: it is still there.
constexpr std::string_view kNoDeviceStatus = "Device returned an error: 4";
// Only the start of this text is compared, because the details of the failure follow it.
constexpr std::string_view kDriverFailure = "ioctl error: ";

// The status has to match as a whole: a prefix test would also accept other codes that begin with
// the same digit, such as 42.
bool saysDeviceIsGone(const std::exception& error)
{
    const std::string_view text = error.what();
    return text == kNoDeviceStatus || text.starts_with(kDriverFailure);
}

} // namespace

// Registers itself with the device as the receiver of its callbacks, once the members are set up.
// The device is used at once, so the pointer must not be null.
DeviceDelegate::DeviceDelegate(std::shared_ptr<Pal::Device> device)
    : m_device(std::move(device))
    , m_number(++g_delegateCounter)
{
    m_device->setDelegate(this);
}

// The device is shared and may outlive this object, so it must let go of the delegate pointer
// here; otherwise a later callback would reach a destroyed object.
DeviceDelegate::~DeviceDelegate()
{
    m_device->setDelegate(nullptr);
}

// Returns a copy made under the lock, because mount() may replace the name on a library thread.
// The name is empty when the last mount did not recognise the device.
std::string DeviceDelegate::ModelName() const
{
    std::lock_guard lock(m_modelNameMutex);
    return m_modelName;
}

std::filesystem::path DeviceDelegate::FirmwareFolder()
{
    return GetCurrentProcessDirectory() / "Resources" / "Firmware";
}

// Gives a mask of the lowest `bits` bits: 24 gives 0xFFFFFF, 0 gives 0. The shift is done in 64
// bits because 32 is a permitted width, and shifting a 32-bit value by 32 is undefined; in 64 bits
// it gives 0xFFFFFFFF.
uint32_t DeviceDelegate::MeterMaskForBits(uint32_t bits)
{
    // A reading is 32 bits wide; a wider claim would shift past the type.
    bits = std::min<uint32_t>(bits, 32);
    return static_cast<uint32_t>((uint64_t(1) << bits) - 1);
}

// ---- Library callbacks ----

void DeviceDelegate::mount()
{
    // The name is worked out before the lock is taken, since the Thunderbolt path waits for an
    // answer from the device and ModelName() should not be held up meanwhile.
    std::string name;
    if (m_device->productId() == kThunderboltProductId)
        name = ThunderboltModelName(*m_device);
    else
        name = UsbModelName(m_device->productId());
    {
        // The lock ends with this block, before the observers are notified, so an observer may
        // call ModelName() from its notification.
        std::lock_guard lock(m_modelNameMutex);
        m_modelName = name;
    }

    // Prepares what ReadMeters needs. The scale maps the largest reading to 1.0: with 24 bits the
    // mask is 16777215 and the scale 1/16777215. A width of 0 gives a scale of 0 instead of a
    // division by zero, and each level then reads as silence.
    if (m_device->supportsPeak())
    {
        const uint32_t mask = MeterMaskForBits(m_device->peakBits() & 0xFFu);
        m_meterMask = mask;
        m_meterScale = mask != 0 ? 1.0f / static_cast<float>(mask) : 0.0f;
    }
    // Comes last, so that observers find the model name and the meter scale already set.
    NotifyObservers(DeviceEventMounted);
}

void DeviceDelegate::unmount()
{
    NotifyObservers(DeviceEventUnmounted);
}
void DeviceDelegate::sampleRateChanged()
{
    NotifyObservers(DeviceEventSampleRate);
}
void DeviceDelegate::clockSourceChanged()
{
    NotifyObservers(DeviceEventClockSource);
}
void DeviceDelegate::clockLockChanged()
{
    NotifyObservers(DeviceEventClockLock);
}

// Turns the percentage of one step into a position within the whole update. For a single image of
// 1000 bytes, erasing covers 0 to 1000 and programming 1000 to 2000, so programming at 50 percent
// gives 500 + 1000 = 1500 of 2000, which ProgressPercent reports as 75.
void DeviceDelegate::firmwareProgress(unsigned int percent, FirmwareOperation operation)
{
    // The check that follows programming reads the segment back; it is part
    // of the programming step, not progress of its own.
    if (operation != FirmwareOperation::Erase && operation != FirmwareOperation::Program)
        return;
    // The value is -1 outside an update and equals the number of ranges after the last step; both
    // are turned away by the next test. The sign is tested first because the cast would make -1 a
    // huge index.
    const int64_t current = m_currentRange.load();
    if (current < 0 || static_cast<uint64_t>(current) >= m_progressRanges.size())
        return; // not part of an update (a factory restore's erase)
    const auto& [start, size] = m_progressRanges[static_cast<size_t>(current)];
    // Never backwards (a retried step starts again at 0), and short of the
    // end until every segment has been programmed and checked.
    const uint64_t total = m_progressTotal.load();
    // The percentage is capped at 100 and multiplied in 64 bits, so a large image cannot overflow
    // the product. The cap of total - 1 keeps the reported figure at 99 or less until
    // UpdateFirmware sets the end itself.
    const uint64_t done = std::min<uint64_t>(uint64_t(std::min(percent, 100u)) * size / 100 + start, total - 1);
    if (done > m_progressDone.load())
        m_progressDone = done;
    NotifyObservers(DeviceEventFirmwareProgress);
}

void DeviceDelegate::userDcpReceived(unsigned int mask)
{
    TRACE(TraceDeviceNotifications, "DCP notification: 0x" << std::hex << mask << std::dec);
    std::lock_guard lock(m_notificationMutex);
    m_userNotifications.push_back(mask);
    NotifyObservers(DeviceEventUserNotification);
}

// Empties the queue in the same locked step that reads it, so each word is handed out once and one
// arriving meanwhile waits for the next call. Empty when nothing has come in.
std::vector<uint32_t> DeviceDelegate::TakeUserNotifications()
{
    std::lock_guard lock(m_notificationMutex);
    return std::exchange(m_userNotifications, {});
}

// ---- Model detection ----

std::string DeviceDelegate::ThunderboltModelName(Pal::Device& device)
{
    const uint32_t request[2] = {0, 8};
    // Zeroed so that an answer shorter than eight bytes reads as zeros, which match no known range
    // or ID, rather than as leftover stack contents.
    uint8_t answer[8] = {};
    size_t answerSize = sizeof answer;
    try
    {
        device.sendRawCommand(kCategoryApplication, kCommandIdentity, request, sizeof request, answer, &answerSize);
    }
    catch (const std::exception& error)
    {
        // A failed command yields a fixed default model, whereas an answer that arrives but is not
        // recognised yields an empty name below.
        LogError("Error detecting device name, assumming Quindel QC - ", error.what());
        return "Quindel QC";
    }

    // The answer holds two little-endian words: the range first, then the model's ID within it.
    // The ID is only looked at for range 1.
    const uint32_t range = readLe32(answer);
    const uint32_t id = readLe32(answer + 4);
    if (range == 1)
    {
        switch (id)
        {
        case 1:
            return "Quindel QC";
        case 2:
            return "Quindel QD";
        case 3:
            return "Quindel QB";
        case 4:
            return "Quindel QA";
        default:
            LogError("Unrecognised Quindel ID: ", id);
            break;
        }
    }
    else if (range != 2) // range 2 names no model
        LogError("Unrecognised device range: ", range);
    LogError("Error detecting Thunderbolt device name");
    return {};
}

// IDs without an entry, including the gaps such as 0x8209 and 0x820D to 0x820F, are logged and
// give an empty name. A new model needs its own case here.
std::string DeviceDelegate::UsbModelName(uint32_t productId)
{
    switch (productId)
    {
    case 0x8200:
        return "Moravel MC (2nd Gen)";
    case 0x8201:
        return "Moravel MH (2nd Gen)";
    case 0x8202:
        return "Moravel MB (2nd Gen)";
    case 0x8203:
        return "Moravel ME (2nd Gen)";
    case 0x8204:
        return "Moravel MG (2nd Gen)";
    case 0x8205:
        return "Moravel MA (2nd Gen)";
    case 0x8206:
        return "Quindel QA USB";
    case 0x8207:
        return "Quindel QB USB";
    case 0x8208:
        return "Quindel QC USB";
    case 0x820A:
        return "Quindel+ QA";
    case 0x820B:
        return "Quindel+ QB";
    case 0x820C:
        return "Quindel+ QC";
    case 0x8210:
        return "Moravel MB (3rd Gen)";
    case 0x8211:
        return "Moravel MA (3rd Gen)";
    case 0x8212:
        return "Moravel MD (3rd Gen)";
    case 0x8213:
        return "Moravel MF (3rd Gen)";
    case 0x8214:
        return "Moravel MG (3rd Gen)";
    case 0x8215:
        return "Moravel MH (3rd Gen)";
    default:
        break;
    }
    LogError("Error detecting USB device name");
    return {};
}

// ---- Firmware ----

uint32_t DeviceDelegate::ProgressPercent()
{
    const uint64_t total = m_progressTotal.load();
    if (total == 0)
        return 0;
    return static_cast<uint32_t>(m_progressDone.load() * 100 / total);
}

// The range index goes back to -1 before the ranges are cleared, because firmwareProgress uses it
// to decide whether to look at them. Also called on the failure paths of an update, so that no
// stale percentage stays visible.
void DeviceDelegate::ResetProgress()
{
    m_currentRange = -1;
    m_progressDone = 0;
    m_progressTotal = 0;
    m_progressRanges.clear();
}

// Runs the operation until it succeeds or has failed kFirmwareAttempts times, with no pause
// between tries. Earlier failures are dropped without a trace and the last one goes to the caller.
// The operation must bear being repeated from its start.
void DeviceDelegate::RetryOperation(const Operation& operation)
{
    for (int attempt = 1;; ++attempt)
    {
        try
        {
            operation();
            return;
        }
        catch (...)
        {
            if (attempt >= kFirmwareAttempts)
                throw;
        }
    }
}

// The completion line is traced only on success; when the tries are used up, the exception leaves
// before it.
void DeviceDelegate::RunStep(const char* label, const std::string& name, const Operation& operation)
{
    TRACE(TraceFirmware, label << " " << name << " started");
    RetryOperation(operation);
    TRACE(TraceFirmware, "..." << label << " " << name << " complete");
}

// Searches the device's segments by exact name and returns the first match, or -1. The result is
// 64 bits wide so that -1 stays distinct from each 32-bit index; callers test the sign before
// casting.
int64_t DeviceDelegate::FindSegment(const std::string& name)
{
    const uint32_t count = m_device->nvmSegmentCount();
    for (uint32_t index = 0; index < count; ++index)
    {
        if (m_device->nvmSegmentName(index) == name)
            return index;
    }
    return -1;
}

// The name is later appended to the firmware folder with the path operator, where ".." would climb
// out of the folder and an absolute path would replace it. Separators and the colon of a drive
// prefix are therefore refused. "." and ".." contain neither, so they are tested by themselves.
bool DeviceDelegate::IsPlainFileName(const std::wstring& file)
{
    const std::filesystem::path path(file);
    return !file.empty() && file.find_first_of(L"/\\:") == std::wstring::npos && path.filename() == path &&
           file != L"." && file != L"..";
}

// Works in two passes. The first loads every image and checks its name, size and target segment;
// the second erases and programs. A bad file or an unknown segment anywhere in the list thus stops
// the update before anything is erased. The device is reset only after all segments have
// succeeded.
void DeviceDelegate::UpdateFirmware(const std::vector<std::shared_ptr<FirmwareSegment>>& segments)
{
    ResetProgress();

    struct Prepared
    {
        // Holds the image in memory between the passes, so that no file has to be read once
        // erasing has begun.
        std::string name;
        uint32_t index;
        std::vector<char> image;
    };
    std::vector<Prepared> prepared;
    uint64_t total = 0;
    for (const auto& segment : segments)
    {
        // Only files of the firmware folder itself.
        if (!IsPlainFileName(segment->file))
        {
            // Cleared before throwing, because ThrowError does not return and earlier segments may
            // already have added their ranges.
            ResetProgress();
            LogLine text = BeginError();
            text << "Invalid " << segment->nickname << " firmware file name: ";
            text.AppendWideText(segment->file);
            ThrowError(text);
        }
        std::vector<char> image = LoadFileBytes(FirmwareFolder() / segment->file, false);
        if (image.empty())
        {
            ResetProgress();
            LogLine text = BeginError();
            text << "Couldn't load " << segment->nickname << " firmware file: ";
            text.AppendWideText(segment->file);
            ThrowError(text);
        }
        // Each image gets two ranges of equal length, one for erasing and one for programming.
        // Images of 100 and 300 bytes give the starts 0, 100, 200 and 500 and a total of 800. The
        // order must match the order of the steps below, since m_currentRange simply counts
        // through them.
        m_progressRanges.emplace_back(total, image.size());
        m_progressRanges.emplace_back(total + image.size(), image.size());
        total += 2 * uint64_t(image.size());
        m_progressTotal = total;

        const int64_t index = FindSegment(segment->name);
        if (index < 0)
        {
            ResetProgress();
            ThrowError(BeginError() << "Couldn't find the segment " << segment->name);
        }
        // An image that does not fit would be cut off by the device.
        const uint32_t capacity = m_device->nvmSegmentSize(static_cast<uint32_t>(index));
        if (image.size() > capacity)
        {
            ResetProgress();
            LogLine text = BeginError();
            text << "Firmware file ";
            text.AppendWideText(segment->file);
            text << " (" << image.size() << " bytes) does not fit the segment " << segment->name << " (" << capacity
                 << " bytes)";
            ThrowError(text);
        }
        prepared.push_back({segment->name, static_cast<uint32_t>(index), std::move(image)});
    }

    // Opens the first range. From here on firmwareProgress counts the device's reports.
    m_currentRange = 0;
    for (const Prepared& segment : prepared)
    {
        try
        {
            RunStep("Erasing", segment.name, [&] {
                TRACE(TraceFirmware, "Calling eraseNvmSegment with index: " << segment.index);
                m_device->eraseNvmSegment(segment.index);
            });
            // Moves on to the programming range of the same segment, and the increment after
            // programming to the erasing range of the next. Both steps have their own tries, so a
            // retry stays within its range.
            ++m_currentRange;
            // Programmed with the device's CRC check: a segment that does not
            // read back as the image fails the step and the device is not
            // reset onto it.
            RunStep("Programming", segment.name, [&] {
                TRACE(TraceFirmware, "Calling programNvmSegment with index: " << segment.index);
                m_device->programNvmSegment(segment.index, reinterpret_cast<const uint8_t*>(segment.image.data()),
                                            static_cast<uint32_t>(segment.image.size()), true);
            });
            ++m_currentRange;
        }
        catch (const std::exception& error)
        {
            // Earlier segments keep their new contents after a failure, and the device is not
            // reset.
            ResetProgress();
            ThrowError(BeginError() << "Error updating " << segment.name << " segment: " << error.what());
        }
    }

    // Everything is written and checked.
    m_progressDone = m_progressTotal.load();
    if (!prepared.empty())
        NotifyObservers(DeviceEventFirmwareProgress);
    ResetDevice();
}

// Wraps SendReset for callers that want the failure logged. The progress is cleared on failure
// only, so after a successful update it stays at 100 percent.
void DeviceDelegate::ResetDevice()
{
    TRACE(TraceFirmware, "Resetting device... brb!");
    try
    {
        SendReset();
    }
    catch (const std::exception& error)
    {
        ResetProgress();
        ThrowError(BeginError() << "Error resetting device: " << error.what());
    }
}

void DeviceDelegate::SendReset()
{
    try
    {
        m_device->reset();
    }
    catch (const std::exception& error)
    {
        // An interface may restart before its answer is out, and the driver
        // then fails the command for want of a device. The reset took when
        // the driver answers that the device is gone; a device that answers
        // at all, even with an error, refused it.
        bool gone = false;
        // The ping carries no data and asks for none; all that counts is whether and how it fails.
        // If it succeeds, `gone` stays false and the reset is reported as failed.
        try
        {
            m_device->sendRawCommand(kCategorySystem, kCommandPing, nullptr, 0, nullptr, nullptr);
        }
        catch (const std::exception& ping)
        {
            gone = saysDeviceIsGone(ping);
            if (gone)
            {
                TRACE(TraceFirmware, "Reset answered \"" << error.what() << "\"; the device is gone (" << ping.what()
                                                         << "), so it restarted");
            }
        }
        if (gone)
            return;
        // The ping's handler has ended by now, so this rethrows the error of the reset and not
        // that of the ping.
        throw;
    }
}

void DeviceDelegate::RestoreFactoryDefaults()
{
    TRACE(TraceFirmware, "RestoreFactoryDefaults()");
    // Failures go to the caller as they are, unlogged: it writes the one
    // line that names the restore.
    const int64_t index = FindSegment(kAppSettingsSegment);
    if (index < 0)
        throw std::runtime_error(std::string("Couldn't find ") + kAppSettingsSegment + " segment");
    RunStep("Erasing", kAppSettingsSegment, [&] {
        TRACE(TraceFirmware, "Calling eraseNvmSegment with index: " << index);
        m_device->eraseNvmSegment(static_cast<uint32_t>(index));
    });
    // SendReset is used instead of ResetDevice because the latter would log the failure and put
    // its own text in front.
    SendReset();
}

std::string DeviceDelegate::SerialNumber()
{
    return m_device->serialNumber();
}

// Returns empty for a device without such memory, a missing segment, too short a read or a wrong
// mark, so the caller sees "no stored copy" in each case. Only a failed read throws.
std::vector<uint8_t> DeviceDelegate::ReadStoredSettings(uint32_t imageSize)
{
    // The interfaces keep the copy that the flash command stores at the
    // start of their settings segment: the mark "KAPS", the image's length
    // (u32, little-endian), then the image.
    constexpr uint32_t kStoredMark = 0x5350414B;
    constexpr uint32_t kHeaderSize = 8;
    if (!m_device->supportsNvm())
        return {};
    const int64_t index = FindSegment(kAppSettingsSegment);
    if (index < 0)
        return {};
    std::vector<uint8_t> segment;
    try
    {
        m_device->readNvmSegment(segment, static_cast<uint32_t>(index), kHeaderSize + imageSize);
    }
    catch (const std::exception& error)
    {
        ThrowError(BeginError() << "Error reading the " << kAppSettingsSegment << " segment: " << error.what());
    }
    // Reads a little-endian word at a byte offset without checking the length, so it may only be
    // called once the header is known to be there.
    const auto word = [&](size_t at) {
        return uint32_t(segment[at]) | uint32_t(segment[at + 1]) << 8 | uint32_t(segment[at + 2]) << 16 |
               uint32_t(segment[at + 3]) << 24;
    };
    // The size test must stand first: it keeps word(0) from reading past the end of a short
    // segment.
    if (segment.size() < kHeaderSize || word(0) != kStoredMark)
        return {};
    // The stored length is not taken at its word. If it says 5000 but 4096 bytes follow the header
    // and 4096 were asked for, 4096 are returned; a shorter stored length gives a shorter result.
    const size_t length = std::min<size_t>({word(4), segment.size() - kHeaderSize, imageSize});
    return std::vector<uint8_t>(segment.begin() + kHeaderSize, segment.begin() + kHeaderSize + length);
}

// ---- Clock ----

bool DeviceDelegate::IsLocked()
{
    return m_device->isClockLocked();
}
uint32_t DeviceDelegate::SampleRate()
{
    return m_device->sampleRate();
}
uint32_t DeviceDelegate::ClockSource()
{
    return m_device->clockSource();
}

// The rate is added to the library's message, so that the log shows which request was refused.
void DeviceDelegate::SetSampleRate(uint32_t rate)
{
    try
    {
        m_device->setSampleRate(rate);
    }
    catch (const std::exception& error)
    {
        ThrowError(BeginError() << "Error setting sample rate to " << rate << " - " << error.what());
    }
}

void DeviceDelegate::SetClockSource(uint32_t sourceId)
{
    TRACE(TracePlatformCalls, "SetClockSource(" << sourceId << ")");
    try
    {
        m_device->setClockSource(sourceId);
    }
    catch (const std::exception& error)
    {
        ThrowError(BeginError() << "Error setting clock source to ID " << sourceId << " - " << error.what());
    }
}

// ---- Mixer, router, meters ----

void DeviceDelegate::SetMixerCoefficients(uint8_t mix, uint8_t firstInput, const float* coefficients, uint32_t count)
{
    // The two byte-sized arguments are widened because a stream would print a uint8_t as a
    // character.
    TRACE(TracePlatformCalls, "SetMixerCoefficients(" << unsigned(mix) << ", " << unsigned(firstInput) << ", "
                                                      << static_cast<const void*>(coefficients) << ", " << count
                                                      << ")");
    try
    {
        // The library takes the input before the mix, the reverse of this method's order. Both are
        // small integers, so the compiler would not notice a swap.
        m_device->setMixerGains(firstInput, mix, coefficients, count);
    }
    catch (const std::exception& error)
    {
        ThrowError(BeginError() << "Error setting mixer coefficients: " << error.what());
    }
}

bool DeviceDelegate::SupportsRouting()
{
    return m_device->supportsRouting();
}

uint32_t DeviceDelegate::RouterSize(uint32_t table)
{
    // Tested before the table number, so a device without routing answers 0 for any table instead
    // of throwing.
    if (!SupportsRouting())
        return 0;
    checkTable(table);
    return m_device->routeCount(table);
}

void DeviceDelegate::SetRouter(uint32_t table, uint32_t first, const std::vector<uint32_t>& words)
{
    TRACE(TracePlatformCalls,
          "SetRouter(" << table << ", " << first << ", " << static_cast<const void*>(words.data()) << ")");
    checkTable(table);
    try
    {
        m_device->setRoutes(static_cast<uint8_t>(table), static_cast<uint16_t>(first), words.data(),
                            static_cast<uint32_t>(words.size()));
    }
    catch (const std::exception& error)
    {
        ThrowError(BeginError() << "Error setting router - " << error.what());
    }
}

std::vector<uint32_t> DeviceDelegate::GetRouter(uint32_t table, uint32_t first, uint32_t count)
{
    TRACE(TracePlatformCalls, "GetRouter(" << table << ", " << first << ", " << count << ")");
    checkTable(table);
    // Sized in advance because the library writes straight into the buffer.
    std::vector<uint32_t> words(count, 0);
    try
    {
        m_device->getRoutes(static_cast<uint8_t>(table), static_cast<uint16_t>(first), words.data(), count);
    }
    catch (const std::exception& error)
    {
        ThrowError(BeginError() << "Error getting router - " << error.what());
    }
    return words;
}

// The number of levels asked for is the size of the caller's vector. They are written only after
// the read has succeeded, so a failed read leaves the old values in place.
bool DeviceDelegate::ReadMeters(std::vector<float>& levels)
{
    try
    {
        std::vector<uint32_t> raw(levels.size(), 0);
        m_device->getPeaks(0, raw.data(), static_cast<uint32_t>(raw.size()), true);
        // Set in mount().
        const uint32_t mask = m_meterMask;
        const float scale = m_meterScale;
        for (size_t i = 0; i < raw.size(); ++i)
        {
            // Bits above the meter's width are masked off before scaling, which keeps the result
            // between 0 and about 1.
            const float x = static_cast<float>(raw[i] & mask) * scale;
            // Full scale gives 0 dB and half of it about -6 dB. Anything under 0.000001, that is
            // -120 dB, becomes -128, which also keeps zero away from the logarithm.
            levels[i] = x < 0.000001f ? -128.0f : 20.0f * std::log10(x);
        }
        return true;
    }
    catch (...)
    {
        return false;
    }
}

// ---- Application space ----

void DeviceDelegate::WriteAppSpace(uint16_t command, const char* what, uint32_t offset, uint32_t notification,
                                   const uint8_t* data, uint32_t size)
{
    // Requests go out one by one, so if a later one fails, the earlier ones have already been
    // sent. The notification is then skipped, because ThrowError leaves the method.
    try
    {
        writeAppSpaceInChunks(offset, data, size, [&](uint32_t chunkOffset, const uint8_t* bytes, uint32_t n) {
            const std::vector<uint8_t> request = appSpaceRequest(chunkOffset, n, bytes);
            m_device->sendRawCommand(kCategoryApplication, command, request.data(), request.size(), nullptr, nullptr);
        });
    }
    catch (const std::exception& error)
    {
        ThrowError(BeginError() << "Error setting " << what << "AppSpace data: " << error.what());
    }
    // Sent after the last request, so that the device is told of the change once the data is
    // there. It stands outside the try block because SendNotification words and logs its own
    // failure.
    if (notification != 0)
        SendNotification(notification);
}

void DeviceDelegate::ReadAppSpace(uint16_t command, const char* what, uint32_t offset, uint8_t* buffer, uint32_t size)
{
    try
    {
        readAppSpaceInChunks(offset, buffer, size, [&](uint32_t chunkOffset, uint8_t* out, uint32_t n) {
            const std::vector<uint8_t> request = appSpaceRequest(chunkOffset, n);
            // Goes in as the room in the buffer and comes back as the size of the answer. The
            // result is limited to `n`, so the chunk reader is never told of more bytes than it
            // asked for.
            size_t answerSize = n;
            m_device->sendRawCommand(kCategoryApplication, command, request.data(), request.size(), out, &answerSize);
            return static_cast<uint32_t>(std::min<size_t>(answerSize, n));
        });
    }
    catch (const std::exception& error)
    {
        ThrowError(BeginError() << "Error getting " << what << "AppSpace data: " << error.what());
    }
}

void DeviceDelegate::SetAppSpaceData(uint32_t offset, uint32_t notification, const uint8_t* data, uint32_t size)
{
    // The pointer is cast because a stream would treat a uint8_t pointer as text and read on until
    // a zero byte.
    TRACE(TracePlatformCalls, "SetAppSpaceData(" << offset << ", " << notification << ", "
                                                 << static_cast<const void*>(data) << ", " << size << ")");
    WriteAppSpace(kCommandWriteAppSpace, "", offset, notification, data, size);
}

void DeviceDelegate::GetAppSpaceData(uint32_t offset, uint8_t* buffer, uint32_t size)
{
    TRACE(TracePlatformCalls,
          "GetAppSpaceData(" << offset << ", " << static_cast<const void*>(buffer) << ", " << size << ")");
    ReadAppSpace(kCommandReadAppSpace, "", offset, buffer, size);
}

void DeviceDelegate::SetDanteAppSpaceData(uint32_t offset, uint32_t notification, const uint8_t* data, uint32_t size)
{
    TRACE(TracePlatformCalls, "SetDanteAppSpaceData(" << offset << ", " << notification << ", "
                                                      << static_cast<const void*>(data) << ", " << size << ")");
    // The label ends in a space because WriteAppSpace joins it directly to the next word; the
    // plain application space passes an empty one.
    WriteAppSpace(kCommandWriteDanteAppSpace, "Dante ", offset, notification, data, size);
}

void DeviceDelegate::GetDanteAppSpaceData(uint32_t offset, uint8_t* buffer, uint32_t size)
{
    TRACE(TracePlatformCalls,
          "GetDanteAppSpaceData(" << offset << ", " << static_cast<const void*>(buffer) << ", " << size << ")");
    ReadAppSpace(kCommandReadDanteAppSpace, "Dante ", offset, buffer, size);
}

void DeviceDelegate::GetTemperatureAppSpaceData(uint32_t offset, uint8_t* buffer, uint32_t size)
{
    ReadAppSpace(kCommandReadTemperatureAppSpace, "temperature ", offset, buffer, size);
}

// Serves both interfaces that declare it and the notification after a write. The value is sent low
// byte first: 0x01020304 goes out as 04 03 02 01.
void DeviceDelegate::SendNotification(uint32_t value)
{
    TRACE(TracePlatformCalls, "SendNotification(" << value << ")");
    uint8_t request[4];
    request[0] = uint8_t(value);
    request[1] = uint8_t(value >> 8);
    request[2] = uint8_t(value >> 16);
    request[3] = uint8_t(value >> 24);
    try
    {
        m_device->sendRawCommand(kCategoryApplication, kCommandNotification, request, sizeof request, nullptr, nullptr);
    }
    catch (const std::runtime_error& error)
    {
        ThrowError(BeginError() << "Error sending notification: " << error.what());
    }
}

} // namespace Pal2
