/*
 * Gives driver-emulator tests a fixture that writes two model definitions to disk, finds and opens
 * a device interface, and exchanges binary commands and events with it. Handles from openRoot are
 * kept in m_files until TearDown closes them. Commands pass through command, which frames the
 * request and waits for completion, while ok adds a check for zero status. Events are read one at
 * a time by nextEvent, on which the searching and draining helpers are built. Most problems are
 * recorded as non-fatal test failures, so callers continue with an empty or partial result.
 */
#include "tests/emulator/EmulatorTest.h"

namespace emutest {

// Bytes 78 56 34 12 give 0x12345678. Access through at() makes a short buffer throw instead of
// reading past its end, and the casts before shifting keep a high top byte out of the sign bit of
// int.
uint32_t le32(const std::vector<uint8_t>& bytes, size_t at)
{
    return uint32_t(bytes.at(at)) | uint32_t(bytes.at(at + 1)) << 8 | uint32_t(bytes.at(at + 2)) << 16 |
           uint32_t(bytes.at(at + 3)) << 24;
}

uint64_t le64(const std::vector<uint8_t>& bytes, size_t at)
{
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return uint64_t(le32(bytes, at)) | uint64_t(le32(bytes, at + 4)) << 32;
}

void writeFixtureModels(const std::filesystem::path& descriptions, const std::filesystem::path& profiles)
{
    // The XML declaration follows the opening parenthesis directly, since it may only stand at the
    // very start of a document. Both models share this description, so their differences come from
    // the profiles below.
    const std::string description = R"(<?xml version="1.0" encoding="utf-8"?>
<device>
  <appspace appspace-size="8192" app-ofs="1024" appstorage-size="6532" flash-command="7"/>
  <routing num="64" num-m="32" num-h="16"/>
  <mixer>
    <inputs num="30"/>
    <mixes num="16"/>
  </mixer>
  <dante appspace-size="256"/>
  <state appspace-size="64"/>
  <firmware start-notification="9" stop-notification="10">
    <segment name="App_Firmware" version="120" file="fw.bin" nickname="Main">
      <version offset-bytes="16" offset-bits="0" bits="12"/>
      <type offset-bytes="20" offset-bits="4" bits="4"/>
    </segment>
  </firmware>
  <notifications>
    <group name="dim-mute" value="0x200000"/>
    <group name="monitor" value="0x400000"/>
  </notifications>
</device>
)";
    testsupport::writeFile(descriptions / (std::string(kUsbModel) + ".xml"), description);
    testsupport::writeFile(descriptions / (std::string(kThunderboltModel) + ".xml"), description);
    testsupport::writeFile(profiles / (std::string(kUsbModel) + ".profile"), R"(# fixture USB model
product-id = 0x8210
interface-class = 1
serial = USB0001
factory-serial = 4242
system-info-word = 0x0123
meters = 300
meter-bits = 24
gain-shift = 14
sample-rate = 48000
clock-source = 1
segment = App_Env 4096
segment = App_Settings 16384
segment = App_Firmware 8192 version=100
erase-ms = 30
hardware-type = 3
appspace = 100 a1b2c3
)");
    testsupport::writeFile(profiles / (std::string(kThunderboltModel) + ".profile"), R"(product-id = 2
identity = 1 2
interface-class = 0
serial = TB0001
meters = 16
segment = App_Env 1024
segment = App_Settings 16384
)");
}

void EmulatorTest::SetUp()
{
    EmulatorFixture::SetUp();
    // These must be the same two directories that options() passes on.
    writeFixtureModels(m_dir.path() / "Devices", m_dir.path() / "profiles");
}

void EmulatorTest::TearDown()
{
    for (auto file : m_files)
        dio::closeHandle(file);
    m_files.clear();
    EmulatorFixture::TearDown();
}

emulator::EmulatorOptions EmulatorTest::options() const
{
    return optionsFor(m_dir.path() / "Devices", m_dir.path() / "profiles", std::chrono::milliseconds(20));
}

// Returns the first matching path among at most four interfaces, or an empty string if there is
// none. The argument indexes the GUID table directly, so it must be a valid index.
std::string EmulatorTest::palPath(int interfaceClass) const
{
    const auto guid = dio::parseGuid(emulator::kInterfaceClassGuids[interfaceClass]);
    const auto set = dio::DeviceInterfaceSet::present(*guid);
    dio::DeviceInterfaceData data;
    for (uint32_t index = 0; index < 4 && set.enumInterface(index, data); ++index)
    {
        char path[256];
        if (!set.interfaceDetail(data, path, sizeof path))
            break;
        if (std::string(path).find("\\pal") != std::string::npos)
            return path;
    }
    return {};
}

dio::DeviceHandle EmulatorTest::openRoot(int interfaceClass, bool attach)
{
    const auto path = palPath(interfaceClass);
    EXPECT_FALSE(path.empty()) << "no \\pal interface in class " << interfaceClass;
    // A marker value is planted so that the zero check after the open proves that createFile
    // itself reset the last error.
    dio::setLastError(12345);
    const auto file = dio::createFile(path, dio::kGenericRead | dio::kGenericWrite, 0, dio::kOpenAlways,
                                      dio::kFileFlagOverlapped | dio::kFileAttributeNormal);
    EXPECT_NE(file, dio::kInvalidDeviceHandle) << "open failed with " << dio::lastError();
    EXPECT_EQ(dio::lastError(), 0u);
    if (file != dio::kInvalidDeviceHandle)
    {
        // Only valid handles are stored, so TearDown never closes a failed open. The caller can
        // still receive the invalid handle, as the expectations above do not stop the test.
        m_files.push_back(file);
        if (attach)
            ok(file, 0, emulator::kCategoryRoot, 1);
    }
    return file;
}

bool EmulatorTest::waitedIoctl(dio::DeviceHandle file, uint32_t code, const std::vector<uint8_t>& in,
                               std::vector<uint8_t>& out, uint32_t* bytes)
{
    dio::Overlapped overlapped;
    bool done = dio::deviceIoControl(file, code, in.data(), uint32_t(in.size()), out.data(), uint32_t(out.size()),
                                     bytes, &overlapped);
    // A pending request must finish before returning, because the overlapped structure is on this
    // stack frame and the buffers belong to the caller. On false, the last error is left for the
    // caller to report.
    if (!done && dio::lastError() == dio::kErrorIoPending)
        done = dio::getOverlappedResult(file, overlapped, bytes, true);
    return done;
}

CommandAnswer EmulatorTest::command(dio::DeviceHandle file, uint64_t device, uint16_t category, uint16_t number,
                                    const std::vector<uint8_t>& request, uint32_t answerSize)
{
    Payload in;
    // The request header takes 16 bytes: the device handle as low then high word, two 16-bit
    // command fields and a zero word. The payload follows.
    in.u32(uint32_t(device)).u32(uint32_t(device >> 32)).u16(category).u16(number).u32(0).data(request);
    std::vector<uint8_t> out(answerSize + 8, 0);
    out[0] = 1; // status preset as the library does
    uint32_t bytes = 0;
    CommandAnswer result;
    if (!waitedIoctl(file, emulator::kIoctlCommand, in.bytes, out, &bytes))
    {
        ADD_FAILURE() << "command " << category << "/" << number << " failed: " << dio::lastError();
        return result;
    }
    // The transfer count covers the whole buffer, not just the useful answer: with answerSize 88
    // it must be 96, even if the length word says less.
    EXPECT_EQ(bytes, out.size()) << "the command request returns exactly its output size";
    result.status = le32(out, 0);
    const uint32_t length = le32(out, 4);
    EXPECT_LE(length, answerSize);
    // The length is clamped because the expectation above does not stop execution; a reported 100
    // with answerSize 88 copies 88 bytes and stays inside the buffer.
    result.answer.assign(out.begin() + 8, out.begin() + 8 + std::min(length, answerSize));
    return result;
}

std::vector<uint8_t> EmulatorTest::ok(dio::DeviceHandle file, uint64_t device, uint16_t category, uint16_t number,
                                      const std::vector<uint8_t>& request, uint32_t answerSize)
{
    auto result = command(file, device, category, number, request, answerSize);
    EXPECT_EQ(result.status, 0u) << "command " << category << "/" << number;
    return result.answer;
}

std::vector<uint8_t> EmulatorTest::rootStatus(dio::DeviceHandle file)
{
    auto status = ok(file, 0, emulator::kCategoryRoot, 4, {}, 88);
    EXPECT_EQ(status.size(), 88u);
    // Pads a short answer with zeros so that callers can read fixed offsets after a failed size
    // check.
    status.resize(88);
    return status;
}

std::optional<DriverEvent> EmulatorTest::nextEvent(dio::DeviceHandle file, std::chrono::milliseconds timeout)
{
    uint8_t out[16] = {};
    dio::Overlapped overlapped;
    uint32_t bytes = 0;
    bool done = dio::deviceIoControl(file, emulator::kIoctlWaitEvent, nullptr, 0, out, sizeof out, &bytes, &overlapped);
    if (!done && dio::lastError() == dio::kErrorIoPending)
    {
        done = dio::getOverlappedResultEx(file, overlapped, &bytes, timeout);
        if (!done && dio::lastError() == dio::kErrorWaitTimeout)
        {
            dio::cancelIoEx(file, &overlapped);
            // Cancelling does not end the request at once, so this waits until the driver is done
            // with the local buffer and overlapped structure. If an event completed the request
            // before the cancel took effect, done becomes true and that event is returned rather
            // than lost.
            done = dio::getOverlappedResult(file, overlapped, &bytes, true);
        }
    }
    if (!done || bytes != 16)
        return std::nullopt;
    const std::vector<uint8_t> record(out, out + 16);
    return DriverEvent{le32(record, 0), le32(record, 4), le64(record, 8)};
}

// Events that do not match are consumed and dropped, so a test cannot look for them afterwards. A
// handle of 0 matches any handle. The search ends at the first missing event or after 64 events.
std::optional<DriverEvent> EmulatorTest::eventOfType(dio::DeviceHandle file, uint32_t type, uint64_t handle)
{
    for (int i = 0; i < 64; ++i)
    {
        auto event = nextEvent(file);
        if (!event)
            return std::nullopt;
        if (event->type == type && (handle == 0 || event->handle == handle))
            return event;
    }
    return std::nullopt;
}

// Raises a known notification and discards events until it comes back, which leaves earlier queued
// events consumed. The marker must be among the first 64 events read, otherwise a test failure is
// recorded.
void EmulatorTest::drainEvents(dio::DeviceHandle file, const std::function<void()>& raiseMarker)
{
    raiseMarker();
    for (int i = 0; i < 64; ++i)
    {
        const auto event = nextEvent(file);
        if (!event)
            break;
        if (event->type == emulator::kEventNotification && event->value == kDrainMarker)
            return;
    }
    ADD_FAILURE() << "the marker notification did not arrive";
}

void EmulatorTest::drainEvents(dio::DeviceHandle file, const std::string& device)
{
    // Capturing by reference is fine here, as the callback runs before this call returns.
    drainEvents(file, [&] { m_emulator->notify(device, kDrainMarker); });
}

} // namespace emutest
