// The library against the in-process emulator: devices found through their
// interfaces, every operation's requests as the driver receives them, the
// callbacks and their order, errors, and devices and drivers that come and go.
#include "tests/pal/EmulatorHost.h"
#include "tests/pal/ErrorText.h"

#include "pal-impl/common/Crc32.h"
#include "pal-impl/dice/DiceDriverManager.h"
#include "pal-impl/dice/DiceRootDriverWin.h"

#include "platform/DeviceInterfaces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace paltest;
using Lines = std::vector<std::string>;
using Op = Pal::DeviceDelegate::FirmwareOperation;

namespace {

// The request part of command-log lines: "<category>/<command> [<hex>]".
Lines requestsOf(const Lines& lines)
{
    // Keeps the text after the first space through the first ']', so a line "x 1/1 [0000] y" gives
    // "1/1 [0000]". Without a ']' the sums wrap around and substr keeps the rest of the line.
    Lines requests;
    for (const auto& line : lines)
    {
        const auto start = line.find(' ') + 1;
        requests.push_back(line.substr(start, line.find(']') + 1 - start));
    }
    return requests;
}

// Runs the whole library against the emulator. Models plugged before createSystem are announced by
// the time it returns; models plugged later arrive on their own time, so those tests must use
// host.waitFor before they look at the device.
class LibraryOnEmulator : public PalEmulatorTest
{
protected:
    void SetUp() override
    {
        PalEmulatorTest::SetUp();
        startEmulator();
    }
    void TearDown() override
    {
        // The library is released before the base fixture's teardown, while host can still take
        // its last callbacks.
        system.reset();
        PalEmulatorTest::TearDown();
    }

    // Plugs the USB model and starts the library; returns its device.
    std::shared_ptr<Pal::Device> startWithUsbDevice()
    {
        // The two clears at the end drop the traffic of probing and mounting, so a test sees just
        // what its own calls cause. ADD_FAILURE does not end the test and a null device is still
        // returned, which is why callers assert on the pointer.
        m_emulator->plug(kUsbModel);
        system = Pal::System::createSystem(&host);
        auto device = host.device("d1");
        if (device == nullptr)
            ADD_FAILURE() << "no device announced";
        m_emulator->clearCommandLog();
        host.clearJournal();
        return device;
    }

    // Declared before system and so destroyed after it, because the library is handed a raw
    // pointer to this host.
    JournalHost host;
    std::shared_ptr<Pal::System> system;
};

// Nothing here waits: the journal is read right after createSystem, so a mount that finished later
// would fail the test. Tags do not follow the order of plugging; the USB model is plugged first
// and still becomes d2.
TEST_F(LibraryOnEmulator, DevicesPresentAtStartAreMountedBeforeCreateSystemReturns)
{
    m_emulator->plug(kUsbModel);
    m_emulator->plug(kTbModel);
    system = Pal::System::createSystem(&host);
    ASSERT_EQ(host.deviceCount(), 2u);

    // Each device: announced, mounted, then its own clock state (lock before
    // source), then the root driver's status as it differs from nothing.
    // The Thunderbolt model sits behind the first interface class.
    EXPECT_EQ(host.linesOf("d1"),
              (Lines{"added", "mount", "clockLock", "clockSource", "clockSource", "sampleRate", "bufferSize"}));
    EXPECT_EQ(host.linesOf("d2"), host.linesOf("d1"));
    auto tb = host.device("d1");
    auto usb = host.device("d2");
    EXPECT_EQ(tb->productId(), 2u);
    EXPECT_EQ(usb->productId(), 0x8210u);
    EXPECT_EQ(usb->systemInfoWord(), 0x0123);
    EXPECT_EQ(usb->systemInfoLong(), 0x55u);
    EXPECT_TRUE(usb->isClockLocked());
    EXPECT_EQ(usb->clockSource(), 1u);
    EXPECT_EQ(tb->clockSource(), 2u);
    EXPECT_EQ(usb->sampleRate(), 48000u);
    EXPECT_EQ(usb->bufferSize(), 256u);
    EXPECT_EQ(usb->minBufferSize(), 32u);
    EXPECT_EQ(usb->maxBufferSize(), 2048u);
    EXPECT_TRUE(usb->supportsMixing() && usb->supportsRouting() && usb->supportsPeak() && usb->supportsNvm());
    EXPECT_FALSE(tb->supportsMixing() || tb->supportsRouting());
    EXPECT_EQ(usb->mixerOutputCount(), 16);
    EXPECT_EQ(usb->mixerInputCount(), 30);
    EXPECT_EQ(usb->mixerGainUnity(), 16384u);
    EXPECT_EQ(usb->peakCount(), 300);
    EXPECT_EQ(usb->routeCount(0), 300);
    EXPECT_EQ(usb->nvmSegmentCount(), 3u);
    EXPECT_EQ(usb->findNvmSegment("App_Firmware"), 2u);

    // The probe asked for categories 1 to 8 in order before anything else.
    const auto probes = requestsOf(logLines(" 0/1 "));
    // Two devices with eight probes each give at least 16 lines. The category travels as a
    // little-endian 16-bit number, so 1 reads 0100 and 8 reads 0800.
    ASSERT_GE(probes.size(), 16u);
    EXPECT_EQ(probes[0], "0/1 [0100]");
    EXPECT_EQ(probes[7], "0/1 [0800]");
}

// The 300 meters take two requests. The first starts at 0 and asks for 0x0100 = 256 with the clear
// flag 0; the second starts at 256, asks for 0x2c = 44 and sets the flag, so clearing is asked for
// once, at the end.
TEST_F(LibraryOnEmulator, MetersAreReadIn256MeterChunksClearingOnTheLast)
{
    auto device = startWithUsbDevice();
    ASSERT_TRUE(device);
    for (int i = 0; i < 300; ++i)
        m_emulator->setMeter(kUsbModel, i, 0x100 + i);
    std::vector<uint32_t> values(300);
    device->getPeaks(0, values.data(), 300, true);
    EXPECT_EQ(requestsOf(logLines(" 1/1 ")), (Lines{"1/1 [0000000100000000]", "1/1 [00012c0001000000]"}));
    // Just the low 24 bits are compared; what the device puts in the top byte is left open.
    for (uint32_t i = 0; i < 300; ++i)
        ASSERT_EQ(values[i] & 0xFFFFFF, 0x100 + i) << i;
}

TEST_F(LibraryOnEmulator, MixerGainsAreWrittenAcrossMixesAndReadBack)
{
    auto device = startWithUsbDevice();
    ASSERT_TRUE(device);
    std::vector<float> gains(100);
    // Steps of 1/128 become exact integers at unity 16384: gain i is stored as i * 128, at most 99
    // * 128 = 12672, which fits 16 bits. That is why the values read back can be compared for
    // equality, without a tolerance.
    for (size_t i = 0; i < gains.size(); ++i)
        gains[i] = static_cast<float>(i) / 128.0f;
    // From mix 5, input 20: the gains run on into mixes 6, 7 and 8.
    device->setMixerGains(20, 5, gains.data(), 100);
    const auto writes = requestsOf(logLines(" 2/2 "));
    ASSERT_EQ(writes.size(), 1u);
    // Hex 05 and 14 are mix 5 and input 20. The read further down adds the count, 6400, which is
    // 100 in little-endian order.
    EXPECT_EQ(writes[0].substr(0, 9), "2/2 [0514");
    for (size_t i = 0; i < 100; ++i)
    {
        // Position in the table of 30 inputs per mix: i = 0 gives 170, mix 5 input 20; i = 10
        // gives 180, mix 6 input 0; i = 99 gives 269, mix 8 input 29, the last one of that mix.
        const size_t at = 5 * 30 + 20 + i;
        ASSERT_EQ(m_emulator->readGain(kUsbModel, int(at / 30), int(at % 30)), static_cast<int16_t>(gains[i] * 16384))
            << i;
    }
    std::vector<float> back(100);
    device->getMixerGains(20, 5, back.data(), 100);
    EXPECT_EQ(requestsOf(logLines(" 2/1 ")), (Lines{"2/1 [05146400]"}));
    EXPECT_EQ(back, gains);
}

TEST_F(LibraryOnEmulator, RoutesAreWrittenAndReadInChunks)
{
    auto device = startWithUsbDevice();
    ASSERT_TRUE(device);
    std::vector<uint32_t> routes(300);
    // Each value differs in both halves, so a swapped or shifted chunk shows. The lower half is at
    // most 300 and stays within its 12 bits: i = 0 gives 0x1000 | 0x12C = 0x112C.
    for (uint32_t i = 0; i < 300; ++i)
        routes[i] = ((i + 1) << 12) | (300 - i);
    device->setRoutes(0, 0, routes.data(), 300);
    const auto writes = requestsOf(logLines(" 3/2 "));
    // Writes and reads are split differently. The second write starts at 0xff = 255 and carries
    // the last 45 routes, while reads go in steps of 128: starts 0, 128 and 256 with counts 128,
    // 128 and 44.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].substr(0, 13), "3/2 [00000000");
    EXPECT_EQ(writes[1].substr(0, 13), "3/2 [ff000000");
    EXPECT_EQ(m_emulator->readRoutes(kUsbModel, 0), routes);

    std::vector<uint32_t> back(300);
    device->getRoutes(0, 0, back.data(), 300);
    EXPECT_EQ(requestsOf(logLines(" 3/1 ")), (Lines{"3/1 [00008000]", "3/1 [80008000]", "3/1 [00012c00]"}));
    EXPECT_EQ(back, routes);

    // A range beyond the table is refused by the device.
    EXPECT_EQ(errorOf([&] { device->getRoutes(0, 290, back.data(), 20); }), "Device returned an error: 3");
}

TEST_F(LibraryOnEmulator, NvmEraseProgramReadAndCrc)
{
    auto device = startWithUsbDevice();
    ASSERT_TRUE(device);
    const uint32_t firmware = device->findNvmSegment("App_Firmware");
    ASSERT_EQ(firmware, 2u);

    device->eraseNvmSegment(firmware);
    auto erase = host.linesOf("d1");
    ASSERT_GE(erase.size(), 3u);
    EXPECT_EQ(erase.front(), "progress 0 0");
    EXPECT_EQ(erase.back(), "progress 0 100");
    // substr(11) skips "progress 0 ". The reports between the first and the last may be any number
    // up to 99, so 100 is reported once, when the erase is done.
    for (size_t i = 1; i + 1 < erase.size(); ++i)
        EXPECT_LE(std::stoi(erase[i].substr(11)), 99);
    EXPECT_EQ(requestsOf(logLines(" 4/2 ")), (Lines{"4/2 [0200000000000000]"}));

    host.clearJournal();
    std::vector<uint8_t> image(2500);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 13 + 1);
    device->programNvmSegment(firmware, image.data(), 2500, true);
    const auto writes = requestsOf(logLines(" 4/4 "));
    // The offsets are 0, 0x03f4 = 1012 and 0x07e8 = 2024, so the last write holds 476 bytes. The
    // 24 hex digits compared are 12 bytes of segment, offset and more; with 1012 bytes of data
    // they make 1024.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].substr(0, 29), "4/4 [020000000000000000000000");
    EXPECT_EQ(writes[1].substr(0, 29), "4/4 [02000000f403000000000000");
    EXPECT_EQ(writes[2].substr(0, 29), "4/4 [02000000e807000000000000");
    Lines program;
    for (const auto& line : host.linesOf("d1"))
        if (line.rfind("progress 1 ", 0) == 0)
            program.push_back(line.substr(11));
    // The percentages come from the offset over 2500, rounded down: 1012 gives 40 and 2024 gives
    // 80. One 0 opens the run, the next belongs to offset 0, and 100 closes it. The filter on
    // operation 1 leaves out reports of other operations.
    EXPECT_EQ(program, (Lines{"0", "0", "40", "80", "100"}));
    const auto stored = m_emulator->readSegment(kUsbModel, "App_Firmware");
    EXPECT_TRUE(std::equal(image.begin(), image.end(), stored.begin()));

    std::vector<uint8_t> out;
    EXPECT_EQ(device->readNvmSegment(out, firmware, 2500), 2500u);
    EXPECT_EQ(out, image);
    EXPECT_EQ(requestsOf(logLines(" 4/5 ")).size(), 3u);

    const uint8_t abc[] = {'a', 'b', 'c'};
    device->eraseNvmSegment(firmware);
    device->programNvmSegment(firmware, abc, 3, false);
    // The expected CRC is a literal and not a call to the library's own routine, so a change to
    // that routine cannot move both sides together.
    EXPECT_EQ(device->nvmSegmentCrc(firmware, 3), 0xCA6598D0u);

    // A flash that keeps other bytes than were sent fails the verify.
    m_emulator->setCrcMismatch(true);
    EXPECT_EQ(errorOf([&] { device->programNvmSegment(firmware, abc, 3, true); }), "Device CRC doesn't match");
}

TEST_F(LibraryOnEmulator, SerialNumberComesFromAppEnvOrTheFactory)
{
    m_emulator->plug(kUsbModel);
    m_emulator->plug(kTbModel);
    system = Pal::System::createSystem(&host);
    m_emulator->clearCommandLog();
    EXPECT_EQ(host.device("d2")->serialNumber(), "USB0001");
    // The log was cleared after createSystem, so this read happens when the serial number is asked
    // for, not at mount. It asks segment 0 from offset 0 for 0x4b = 75 bytes.
    EXPECT_EQ(requestsOf(logLines(" 4/5 ")), (Lines{"4/5 [00000000000000004b000000]"}));
    // No App_Env segment: the factory number, and nothing read.
    m_emulator->clearCommandLog();
    EXPECT_EQ(host.device("d1")->serialNumber(), "777");
    EXPECT_TRUE(logLines(" 4/").empty());
    // No progress reports from the lookup.
    for (const auto& line : host.journal())
        EXPECT_EQ(line.find("progress"), std::string::npos) << line;
}

TEST_F(LibraryOnEmulator, ClockRateAndBufferSizeGoThroughTheRootDriver)
{
    auto device = startWithUsbDevice();
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->supportsSampleRate(96000));
    EXPECT_FALSE(device->supportsSampleRate(12345));
    EXPECT_EQ(device->setSampleRate(96000), 0);
    // Each change is awaited before the next is made. This keeps its status read, 1024/4, between
    // its own command and the following one, as the exact list at the end of the test demands.
    ASSERT_TRUE(host.waitFor("d1 sampleRate"));
    EXPECT_EQ(device->sampleRate(), 96000u);

    EXPECT_EQ(device->setClockSource(4), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return device->clockSource() == 4; }));
    EXPECT_TRUE(host.waitFor("d1 clockSource"));

    device->setBufferSize(512);
    ASSERT_TRUE(host.waitFor("d1 bufferSize"));
    EXPECT_EQ(device->bufferSize(), 512u);
    // Arguments are little-endian 32-bit numbers: 00770100 is 96000, 39300000 is 12345 and
    // 00020000 is 512. The two supportsSampleRate questions cause no status read; each of the
    // three changes causes one.
    EXPECT_EQ(requestsOf(logLines(" 1024/")),
              (Lines{"1024/11 [00770100]", "1024/11 [39300000]", "1024/5 [00770100]", "1024/4 []", "1024/6 [04000000]",
                     "1024/4 []", "1024/9 [00020000]", "1024/4 []"}));
}

TEST_F(LibraryOnEmulator, NotificationsReportLockAndUserBitsOnly)
{
    auto device = startWithUsbDevice();
    ASSERT_TRUE(device);
    m_emulator->setLock(kUsbModel, false);
    ASSERT_TRUE(host.waitFor("d1 clockLock"));
    EXPECT_FALSE(device->isClockLocked());

    host.clearJournal();
    // The user bits are 21 to 31: bit 0 is stripped from 0x00600001, and a full mask arrives as
    // 0xFFE00000.
    m_emulator->notify(kUsbModel, 0x00600001);
    ASSERT_TRUE(host.waitFor("d1 user 0x00600000"));
    m_emulator->notify(kUsbModel, 0xFFFFFFFF);
    ASSERT_TRUE(host.waitFor("d1 user 0xFFE00000"));
    // Driver bits alone are not the host's business.
    m_emulator->notify(kUsbModel, 0x1);
    m_emulator->notify(kUsbModel, 0x00800000);
    ASSERT_TRUE(host.waitFor("d1 user 0x00800000"));
    EXPECT_EQ(host.journal(), (Lines{"d1 user 0x00600000", "d1 user 0xFFE00000", "d1 user 0x00800000"}));
}

TEST_F(LibraryOnEmulator, AMalformedEventIsIgnored)
{
    auto device = startWithUsbDevice();
    ASSERT_TRUE(device);
    // Just the second notification is awaited, since the first may be the one lost with the
    // malformed event. Its arrival shows that the library went on listening.
    m_emulator->malformNextWaits(1);
    m_emulator->notify(kUsbModel, 0x00200000);
    m_emulator->notify(kUsbModel, 0x00400000);
    EXPECT_TRUE(host.waitFor("d1 user 0x00400000"));
}

TEST_F(LibraryOnEmulator, DeviceAndArgumentErrorsHaveTheirTexts)
{
    auto device = startWithUsbDevice();
    ASSERT_TRUE(device);
    // Command 1 of category 1 answers with status 9 one time, so the same call succeeds right
    // afterwards.
    m_emulator->addCommandFault({emulator::CommandFault::Kind::Status, 1, 1, 9, 1});
    uint32_t meters[4];
    EXPECT_EQ(errorOf([&] { device->getPeaks(0, meters, 4, false); }), "Device returned an error: 9");
    EXPECT_NO_THROW(device->getPeaks(0, meters, 4, false));

    const uint8_t data[4] = {};
    uint8_t answer[4];
    size_t answerSize = sizeof answer;
    // Each of these calls breaks one rule between a pointer and its size. A null size pointer
    // counts as size zero, so a response buffer without one is refused as well.
    EXPECT_EQ(errorOf([&] { device->sendRawCommand(2048, 0, nullptr, 4, answer, &answerSize); }),
              "Data size is non-zero, but data is null");
    EXPECT_EQ(errorOf([&] { device->sendRawCommand(2048, 0, data, 4, nullptr, &answerSize); }),
              "Response size is non-zero, but response is null");
    EXPECT_EQ(errorOf([&] { device->sendRawCommand(2048, 0, data, 4, answer, nullptr); }),
              "Response size is zero, but response is non-null");
    EXPECT_THROW(device->sendRawCommand(2048, 0, nullptr, 4, nullptr, nullptr), std::invalid_argument);
    // The device has three segments, so index 3 is the first one out of range; the text is the
    // failed condition itself.
    EXPECT_EQ(errorOf([&] { device->nvmSegmentSize(3); }), "segmentIndex < m_segmentInfos.size()");
}

// Sizes a raw command cannot carry are refused before any buffer is sized
// from them (a size near SIZE_MAX once wrapped the allocation), and nothing
// reaches the device.
TEST_F(LibraryOnEmulator, RawCommandSizesBeyondTheLargestTransferAreInvalidArguments)
{
    auto device = startWithUsbDevice();
    ASSERT_TRUE(device);
    const uint8_t data[4] = {};
    uint8_t answer[4];
    struct Case
    {
        const char* name;
        size_t size;
        size_t responseSize;
        const char* text;
    };
    // The buffers hold four bytes, so a refusal has to come before any data is read. SIZE_MAX - 15
    // plus 16 and SIZE_MAX - 7 plus 8 both wrap to 0, which a check made after the addition would
    // let pass; 1025 tests the limit itself.
    const Case cases[] = {
        {"data size SIZE_MAX", SIZE_MAX, 4, "Data size is larger than the largest transfer"},
        {"data size that wraps with the header", SIZE_MAX - 15, 4, "Data size is larger than the largest transfer"},
        {"one byte past the largest transfer", 1025, 4, "Data size is larger than the largest transfer"},
        {"response size SIZE_MAX", 4, SIZE_MAX, "Response size is larger than the largest transfer"},
        {"response size that wraps", 4, SIZE_MAX - 7, "Response size is larger than the largest transfer"},
    };
    const std::size_t commandsBefore = m_emulator->commandLog().size();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The call takes this size by pointer and the table is const, so each case works on its
        // own copy.
        size_t responseSize = c.responseSize;
        const auto send = [&] { device->sendRawCommand(2048, 0, data, c.size, answer, &responseSize); };
        EXPECT_THROW(send(), std::invalid_argument);
        EXPECT_EQ(errorOf(send), c.text);
    }
    EXPECT_EQ(m_emulator->commandLog().size(), commandsBefore);
    EXPECT_EQ(device->sendRawCommand(0, 0, nullptr, 0, nullptr, nullptr), 0); // a ping still goes
}

TEST_F(LibraryOnEmulator, AShortAnswerIsSentAgain)
{
    auto device = startWithUsbDevice();
    ASSERT_TRUE(device);
    // The count of 1 lets the second attempt succeed. AnswersShortUntilTheDeadlineFail uses -1 to
    // keep the answers short until the library gives up.
    m_emulator->addCommandFault({emulator::CommandFault::Kind::IoctlBytes, 1, 1, 4, 1});
    uint32_t meters[4];
    EXPECT_NO_THROW(device->getPeaks(0, meters, 4, false));
    EXPECT_EQ(logLines(" 1/1 ").size(), 2u); // the same request twice
}

TEST_F(LibraryOnEmulator, DevicesComeAndGoWhileTheLibraryRuns)
{
    system = Pal::System::createSystem(&host);
    EXPECT_EQ(host.deviceCount(), 0u);

    m_emulator->plug(kUsbModel);
    ASSERT_TRUE(host.waitFor("d1 mount"));
    m_emulator->plug(kUsbModel, "USB0002");
    ASSERT_TRUE(host.waitFor("d2 mount"));
    EXPECT_EQ(host.device("d2")->serialNumber(), "USB0002");

    m_emulator->unplug("USB0001");
    ASSERT_TRUE(host.waitFor("d1 removed"));
    EXPECT_EQ(host.linesOf("d1").back(), "removed");
    // The line before last: the host hears unmount first and removal after it. Both are still
    // found because the journal host keeps the lines of devices that left.
    EXPECT_EQ(*(host.linesOf("d1").end() - 2), "unmount");
    EXPECT_FALSE(host.has("d2 removed"));

    // A reset device leaves and comes back with a new handle.
    EXPECT_EQ(host.device("d2")->reset(), 0);
    ASSERT_TRUE(host.waitFor("d2 removed"));
    ASSERT_TRUE(host.waitFor("d3 mount"));
    EXPECT_EQ(host.device("d3")->serialNumber(), "USB0002");
}

TEST_F(LibraryOnEmulator, ARootDriverThatVanishesTakesItsDevicesAlong)
{
    m_emulator->plug(kUsbModel);
    m_emulator->plug(kTbModel);
    system = Pal::System::createSystem(&host);
    auto usb = host.device("d2");
    ASSERT_TRUE(usb);
    // This first call has to come before the driver goes. It fetches the number from the device,
    // and the same call after the unload relies on the value kept from here.
    EXPECT_EQ(usb->serialNumber(), "USB0001");

    // 1 is the interface class of the USB model. The Thunderbolt model is served by class 0, so d1
    // must stay.
    m_emulator->unloadDriver(1);
    ASSERT_TRUE(host.waitFor("d2 removed"));
    EXPECT_EQ(host.linesOf("d2").back(), "removed");
    EXPECT_EQ(*(host.linesOf("d2").end() - 2), "unmount");
    EXPECT_FALSE(host.has("d1 removed"));

    // What the host kept is still readable; commands fail.
    EXPECT_EQ(usb->serialNumber(), "USB0001");
    EXPECT_EQ(usb->productId(), 0x8210u);
    uint32_t meters[4];
    EXPECT_EQ(errorOf([&] { usb->getPeaks(0, meters, 4, false); }),
              "ioctl error: Pal::DiceRootDriverWin::ioctl() Trying to send ioctl with invalid file handle");

    m_emulator->loadDriver(1);
    // The returning device is a new object with a new tag; the old pointer stays with the driver
    // that went away.
    ASSERT_TRUE(host.waitFor("d3 mount"));
    EXPECT_EQ(host.device("d3")->serialNumber(), "USB0001");
}

TEST_F(LibraryOnEmulator, HostChoosesWhichUsbDevicesItTakes)
{
    m_emulator->plug(kOtherModel);
    m_emulator->plug(kTbModel);
    m_emulator->plug(kUsbModel);
    host.usb = false;
    system = Pal::System::createSystem(&host);
    ASSERT_EQ(host.deviceCount(), 1u);
    EXPECT_EQ(host.device("d1")->productId(), 2u);
    // Needed before the second createSystem: the assignment alone would release the first library
    // only after the second had started.
    system.reset();

    JournalHost usbHost;
    system = Pal::System::createSystem(&usbHost);
    ASSERT_EQ(usbHost.deviceCount(), 2u); // 0x9001 is not a default id
    EXPECT_EQ(usbHost.device("d2")->productId(), 0x8210u);
}

TEST_F(LibraryOnEmulator, ExtraHandlesInTheStatusAreNoDevices)
{
    m_emulator->plug(kUsbModel);
    m_emulator->setExtraHandles(3); // the status claims handles it does not hold
    system = Pal::System::createSystem(&host);
    EXPECT_EQ(host.deviceCount(), 1u);
    EXPECT_EQ(host.linesOf("d1").back(), "bufferSize"); // kept, not dropped with its driver
    m_emulator->plug(kUsbModel, "USB0002");
    EXPECT_TRUE(host.waitFor("d2 mount"));
}

TEST_F(LibraryOnEmulator, TheSamePathUnderTwoClassesIsOneRootDriver)
{
    m_emulator->plug(kUsbModel);
    const auto socket = m_emulator->socketPath();
    // Publishes the path of class 1 once more under the entry at index 2, so the search meets the
    // same path twice. The manager is used directly here to count its root drivers.
    ASSERT_TRUE(platform::deviceio::publishDeviceInterface(Pal::kDiceInterfaceGuids[2], "copy",
                                                           emulator::Emulator::devicePath(1), socket));
    Pal::DiceDriverManagerWin manager(&host);
    manager.start();
    EXPECT_EQ(manager.rootDrivers().size(), 1u);
    EXPECT_EQ(host.deviceCount(), 1u);
    manager.stop();
}

TEST_F(LibraryOnEmulator, StoppingWhileDevicesChangeEndsCleanly)
{
    m_emulator->plug(kUsbModel);
    Pal::DiceDriverManagerWin manager(&host);
    manager.start();
    ASSERT_TRUE(host.has("d1 mount"));
    std::atomic<bool> done{false};
    // The driver is loaded at this point, so even rounds unload and odd rounds load it again. The
    // flag is set only after stop returns, which keeps interfaces changing through the whole of
    // it; the join then ends the changes before the results are read.
    std::thread churn([&] {
        // Driver interfaces come and go while the manager stops.
        for (int i = 0; !done; ++i)
        {
            if (i % 2 == 0)
                m_emulator->unloadDriver(1);
            else
                m_emulator->loadDriver(1);
        }
    });
    manager.stop();
    done = true;
    churn.join();
    EXPECT_EQ(manager.status(), Pal::RunningStatus::Stopped);
    EXPECT_TRUE(manager.rootDrivers().empty());
    const auto journal = host.journal();
    manager.stop(); // a second stop changes nothing
    EXPECT_EQ(host.journal(), journal);
}

// Opening a root driver directly, with the waits shortened.
class RootDriverOnEmulator : public PalEmulatorTest
{
protected:
    // Builds the root driver without opening it, so a test can plug models and set faults first.
    // The path is that of interface class 1, the USB model's.
    std::shared_ptr<Pal::DiceRootDriverWin> makeRoot(Pal::DiceTiming timing = {})
    {
        return std::make_shared<Pal::DiceRootDriverWin>(&host, emulator::Emulator::devicePath(1), timing);
    }

    JournalHost host;
};

TEST_F(RootDriverOnEmulator, ABusyDriverIsOpenedOnceItIsReady)
{
    auto o = options();
    o.busyAtStart = std::chrono::milliseconds(500);
    startEmulator(o);
    m_emulator->plug(kUsbModel);
    auto root = makeRoot();
    root->open();
    EXPECT_EQ(root->devices().size(), 1u);
    const auto opens = logLines("open ");
    ASSERT_GE(opens.size(), 2u);
    // 170 is ERROR_BUSY. The first attempt meets it and the last one succeeds, so open keeps
    // trying and does not pass the error on.
    EXPECT_NE(opens.front().find("error=170"), std::string::npos);
    EXPECT_NE(opens.back().find("error=0"), std::string::npos);
    root->close();
    root->releaseDevices();
}

TEST_F(RootDriverOnEmulator, ADriverBusyTooLongTimesOut)
{
    auto o = options();
    // Busy for 30 seconds against a timeout of 300 milliseconds: the driver cannot become ready in
    // time, and retries every 50 milliseconds still leave room for several attempts.
    o.busyAtStart = std::chrono::seconds(30);
    startEmulator(o);
    m_emulator->plug(kUsbModel);
    Pal::DiceTiming timing;
    timing.openTimeout = std::chrono::milliseconds(300);
    timing.openRetryDelay = std::chrono::milliseconds(50);
    auto root = makeRoot(timing);
    EXPECT_EQ(errorOf([&] { root->open(); }), "Driver opening timed out");
    EXPECT_FALSE(root->isOpen());
}

TEST_F(RootDriverOnEmulator, AnOlderLibraryIsRefusedByTheDriver)
{
    startEmulator();
    m_emulator->plug(kUsbModel);
    // 0x7001 is 28673, one more than the 28672 (0x7000) the library reports for itself.
    m_emulator->setDriverMinimum(0x7001);
    auto root = makeRoot();
    EXPECT_EQ(errorOf([&] { root->open(); }), "Driver API mismatch. PAL 28672 != Driver minimum 28673");
    EXPECT_FALSE(root->isOpen());
    EXPECT_TRUE(logLines(" 1024/1 ").empty()); // never attached

    // Through the library: the driver is left alone, no device announced.
    auto system = Pal::System::createSystem(&host);
    // Getting here shows that createSystem passes over the refusal, where a direct open throws it.
    EXPECT_EQ(host.deviceCount(), 0u);
}

TEST_F(RootDriverOnEmulator, AFailedStartReportsTheDevicesAlreadyAnnounced)
{
    startEmulator();
    m_emulator->plug(kUsbModel);
    // The count of -1 keeps the fault in place until clearFaults; without that call the second
    // half would fail on status 7 before it reached the host's exception.
    m_emulator->addCommandFault({emulator::CommandFault::Kind::Status, 1024, 4, 7, -1});
    auto root = makeRoot();
    // The first status read fails before any device is announced.
    EXPECT_EQ(errorOf([&] { root->open(); }), "Device returned an error: 7");
    EXPECT_FALSE(root->isOpen());
    EXPECT_TRUE(host.journal().empty());
    m_emulator->clearFaults();

    // A host callback that throws after the announcement: the driver is
    // closed and the host hears unmount and removal of what it was given.
    struct ThrowingHost : JournalHost
    {
        void deviceAdded(std::shared_ptr<Pal::Device> device) override
        {
            JournalHost::deviceAdded(device);
            // Replaces the delegate the base class has just installed. The journal still records
            // arrival and removal, while the callbacks of the device go to thrower.
            // bufferSizeChanged is the last callback of a normal start, so the exception comes
            // after the mount.
            device->setDelegate(&thrower);
        }
        struct : Pal::DeviceDelegate
        {
            bool unmounted = false;
            void unmount() override { unmounted = true; }
            void bufferSizeChanged() override { throw std::runtime_error("host failure"); }
        } thrower;
    } throwing;
    auto second = std::make_shared<Pal::DiceRootDriverWin>(&throwing, emulator::Emulator::devicePath(1));
    EXPECT_EQ(errorOf([&] { second->open(); }), "host failure");
    EXPECT_FALSE(second->isOpen());
    EXPECT_TRUE(throwing.thrower.unmounted);
    EXPECT_TRUE(throwing.has("d1 removed"));
    EXPECT_TRUE(second->devices().empty());
    // thrower is destroyed before the base class destructor detaches its devices, so the device
    // must let go of it here. The lookup works after the removal because the host keeps its
    // entries.
    throwing.device("d1")->setDelegate(nullptr);
}

TEST_F(RootDriverOnEmulator, AnUnknownPathIsACreateFileError)
{
    startEmulator();
    auto root = std::make_shared<Pal::DiceRootDriverWin>(&host, "\\\\?\\ROOT#NONE#0000\\pal");
    // 2 is ERROR_FILE_NOT_FOUND: the emulator is running, but nothing answers under this path.
    EXPECT_EQ(errorOf([&] { root->open(); }), "CreateFile error opening driver: 2");
}

TEST_F(RootDriverOnEmulator, AnswersShortUntilTheDeadlineFail)
{
    startEmulator();
    m_emulator->plug(kUsbModel);
    Pal::DiceTiming timing;
    timing.commandDeadline = std::chrono::milliseconds(200);
    auto root = makeRoot(timing);
    root->open();
    auto device = host.device("d1");
    ASSERT_TRUE(device);
    m_emulator->addCommandFault({emulator::CommandFault::Kind::IoctlBytes, 1, 1, 4, -1});
    uint32_t meters[4];
    EXPECT_EQ(errorOf([&] { device->getPeaks(0, meters, 4, false); }),
              "ioctl error: DiceRootDriverWin::ioctl() Driver answered short until the deadline");
    // At least two requests show that the command was repeated until the 200 milliseconds had
    // passed, and not given up after one short answer.
    EXPECT_GE(logLines(" 1/1 ").size(), 2u);
    root->close();
    root->releaseDevices();
}

TEST_F(RootDriverOnEmulator, ADeviceVanishingMidCommandFailsTheCommand)
{
    startEmulator();
    m_emulator->plug(kUsbModel);
    auto root = makeRoot();
    root->open();
    auto device = host.device("d1");
    ASSERT_TRUE(device);
    m_emulator->addCommandFault({emulator::CommandFault::Kind::Vanish, 1, 1, 0, 1});
    uint32_t meters[4];
    // Just the start of the text is fixed; "(no exception)" would not match it. The removal is
    // awaited before close, so it comes from the vanished device and not from the cleanup below.
    EXPECT_EQ(errorOf([&] { device->getPeaks(0, meters, 4, false); }).rfind("ioctl error: ", 0), 0u);
    EXPECT_TRUE(host.waitFor("d1 removed"));
    root->close();
    root->releaseDevices();
}

} // namespace
