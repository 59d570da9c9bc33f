// The emulated root driver: version record, root commands and status,
// driver events, arrival and removal of devices, and the faults of opening
// and waiting.

#include "tests/emulator/EmulatorTest.h"

using namespace emutest;
using namespace emulator;

namespace {

std::vector<uint64_t> handlesOf(const std::vector<uint8_t>& status)
{
    std::vector<uint64_t> handles;
    const uint32_t count = std::min<uint32_t>(le32(status, 80), 5);
    for (uint32_t i = 0; i < count; ++i)
        handles.push_back(le64(status, 40 + 8 * i));
    return handles;
}

std::vector<uint8_t> u32Request(uint32_t value)
{
    return Payload().u32(value).bytes;
}

} // namespace

class RootDriverTest : public EmulatorTest
{
protected:
    void SetUp() override
    {
        EmulatorTest::SetUp();
        startEmulator();
        m_device = m_emulator->plug(kUsbModel);
        m_file = openRoot(1);
        // The arrival may or may not be queued (it came before the attach).
        drainEvents(m_file);
    }

    uint64_t m_device = 0;
    dio::DeviceHandle m_file = dio::kInvalidDeviceHandle;
};

TEST_F(RootDriverTest, VersionRecordAndAWrongDriverMinimum)
{
    uint8_t version[16] = {};
    uint32_t bytes = 0;
    ASSERT_TRUE(dio::deviceIoControl(m_file, kIoctlDriverVersion, nullptr, 0, version, 16, &bytes, nullptr));
    EXPECT_EQ(le32(std::vector<uint8_t>(version, version + 16), 4), 0x7000u);

    m_emulator->setDriverMinimum(0x7001);
    ASSERT_TRUE(dio::deviceIoControl(m_file, kIoctlDriverVersion, nullptr, 0, version, 16, &bytes, nullptr));
    EXPECT_EQ(le32(std::vector<uint8_t>(version, version + 16), 4), 0x7001u);
}

TEST_F(RootDriverTest, StatusRecordHoldsClockBuffersAndHandles)
{
    const auto status = rootStatus(m_file);
    EXPECT_EQ(le32(status, 8), 1u);      // clock source of the profile
    EXPECT_EQ(le32(status, 12), 48000u); // sample rate
    EXPECT_EQ(le32(status, 20), 256u);   // buffer size
    EXPECT_EQ(le32(status, 24), 32u);
    EXPECT_EQ(le32(status, 28), 2048u);
    EXPECT_EQ(le32(status, 80), 1u);
    EXPECT_EQ(le64(status, 40), m_device);
    EXPECT_GT(m_device, 0xFFFFFFFFull) << "handles use all 64 bits";
}

TEST_F(RootDriverTest, RootCommandsChangeTheStatusAndPostTheirEvents)
{
    // Sample rate: status event, then the clock notification of every device.
    EXPECT_EQ(le32(ok(m_file, 0, kCategoryRoot, 11, u32Request(96000), 4), 0), 1u);
    EXPECT_EQ(le32(ok(m_file, 0, kCategoryRoot, 11, u32Request(12345), 4), 0), 0u);
    ok(m_file, 0, kCategoryRoot, 5, u32Request(96000));
    auto event = nextEvent(m_file);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, kEventStatusChanged);
    event = nextEvent(m_file);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, kEventNotification);
    EXPECT_EQ(event->value, kNotifyClockChanged);
    EXPECT_EQ(event->handle, m_device);
    EXPECT_EQ(le32(rootStatus(m_file), 12), 96000u);

    // An unsupported rate is refused and changes nothing.
    EXPECT_NE(command(m_file, 0, kCategoryRoot, 5, u32Request(12345)).status, 0u);
    EXPECT_EQ(le32(rootStatus(m_file), 12), 96000u);

    ok(m_file, 0, kCategoryRoot, 6, u32Request(3));
    ASSERT_TRUE(eventOfType(m_file, kEventStatusChanged));
    EXPECT_EQ(le32(rootStatus(m_file), 8), 3u);

    ok(m_file, 0, kCategoryRoot, 9, u32Request(512));
    ASSERT_TRUE(eventOfType(m_file, kEventStatusChanged));
    EXPECT_EQ(le32(rootStatus(m_file), 20), 512u);
    EXPECT_NE(command(m_file, 0, kCategoryRoot, 9, u32Request(4096)).status, 0u);

    // The DD2 clock answers follow the root's clock.
    const auto clock = ok(m_file, m_device, kCategoryDd2Clock, 2, {}, 8);
    ASSERT_EQ(clock.size(), 8u);
    EXPECT_EQ(clock[4] | clock[5] << 8, 3);
    EXPECT_EQ(le32(ok(m_file, m_device, kCategoryDd2Clock, 5, {}, 4), 0), 96000u);

    EXPECT_EQ(command(m_file, 0, kCategoryRoot, 3).status, uint32_t(kStatusUnsupported));
    EXPECT_EQ(command(m_file, 0, kCategorySystem, 0).status, uint32_t(kStatusUnsupported));
}

TEST_F(RootDriverTest, DevicesArriveAndLeaveWithEventsAndFreshHandles)
{
    m_emulator->plug(kUsbModel, "USB0002");
    auto event = eventOfType(m_file, kEventDevicesChanged);
    ASSERT_TRUE(event);
    auto handles = handlesOf(rootStatus(m_file));
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_EQ(handles[0], m_device);
    EXPECT_EQ(handles[1], event->handle);

    m_emulator->unplug(kUsbModel); // the first of the model
    ASSERT_TRUE(eventOfType(m_file, kEventDevicesChanged, m_device));
    handles = handlesOf(rootStatus(m_file));
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_NE(handles[0], m_device);
    // Commands to a handle that left fail with a device status.
    EXPECT_EQ(command(m_file, m_device, kCategorySystem, 0).status, uint32_t(kStatusNoDevice));

    // Plugged again, the same device comes back under a new handle.
    const uint64_t again = m_emulator->plug(kUsbModel);
    EXPECT_NE(again, m_device);
    ASSERT_TRUE(eventOfType(m_file, kEventDevicesChanged, again));
}

TEST_F(RootDriverTest, AtMostFiveDevicesPerRootDriverAndAStatusThatClaimsMore)
{
    for (int i = 2; i <= 5; ++i)
        m_emulator->plug(kUsbModel, "USB000" + std::to_string(i));
    EXPECT_EQ(handlesOf(rootStatus(m_file)).size(), 5u);

    // A sixth device of the class comes behind a second root driver of that
    // class, with an interface of its own; the first keeps its five.
    const uint64_t sixth = m_emulator->plug(kUsbModel, "USB0006");
    const std::string second = Emulator::devicePath(1, 1);
    EXPECT_NE(second, Emulator::devicePath(1));
    const auto file = dio::createFile(second, dio::kGenericRead | dio::kGenericWrite, 0, dio::kOpenAlways,
                                      dio::kFileFlagOverlapped | dio::kFileAttributeNormal);
    ASSERT_NE(file, dio::kInvalidDeviceHandle) << "open failed with " << dio::lastError();
    ok(file, 0, emulator::kCategoryRoot, 1);
    EXPECT_EQ(handlesOf(rootStatus(file)), std::vector<uint64_t>{sixth});
    EXPECT_EQ(handlesOf(rootStatus(m_file)).size(), 5u);
    ok(file, sixth, 0, 0); // its commands reach it through its own root driver
    dio::closeHandle(file);

    m_emulator->setExtraHandles(3);
    const auto status = rootStatus(m_file);
    EXPECT_EQ(le32(status, 80), 8u);
    EXPECT_EQ(status.size(), 88u);
    EXPECT_EQ(handlesOf(status).size(), 5u);
}

TEST_F(RootDriverTest, DeviceOfAnotherClassAppearsBehindItsOwnRootDriver)
{
    EXPECT_TRUE(palPath(0).empty());
    const uint64_t thunderbolt = m_emulator->plug(kThunderboltModel);
    const auto other = openRoot(0);
    EXPECT_EQ(handlesOf(rootStatus(other)), std::vector<uint64_t>{thunderbolt});
    EXPECT_EQ(handlesOf(rootStatus(m_file)), std::vector<uint64_t>{m_device});
    EXPECT_EQ(Emulator::devicePath(0).find("\\pal"), Emulator::devicePath(0).size() - 4);
}

TEST_F(RootDriverTest, UnloadingTheDriverWithdrawsItsInterfaceAndEndsItsFiles)
{
    dio::DeviceChangeNotifier notifier;
    ASSERT_NE(notifier.registerClass(*dio::parseGuid(kInterfaceClassGuids[1])), 0u);
    m_emulator->unloadDriver(1);
    auto message = notifier.waitMessage(std::chrono::seconds(5));
    ASSERT_EQ(message.kind, dio::DeviceChangeMessage::Kind::DeviceChange);
    EXPECT_EQ(message.event, dio::kDbtDeviceRemoveComplete);
    EXPECT_EQ(message.devicePath, Emulator::devicePath(1));
    EXPECT_FALSE(nextEvent(m_file));

    m_emulator->loadDriver(1);
    message = notifier.waitMessage(std::chrono::seconds(5));
    ASSERT_EQ(message.kind, dio::DeviceChangeMessage::Kind::DeviceChange);
    EXPECT_EQ(message.event, dio::kDbtDeviceArrival);
    EXPECT_EQ(palPath(1), Emulator::devicePath(1));
}

TEST_F(RootDriverTest, FailedAndMalformedWaitsLeaveTheEventQueued)
{
    m_emulator->failNextWaits(1);
    m_emulator->malformNextWaits(1);
    m_emulator->notify(kUsbModel, 0x200000);

    uint8_t out[16];
    uint32_t bytes = 0;
    dio::Overlapped first;
    bool done = dio::deviceIoControl(m_file, kIoctlWaitEvent, nullptr, 0, out, 16, &bytes, &first);
    if (!done && dio::lastError() == dio::kErrorIoPending)
        done = dio::getOverlappedResult(m_file, first, &bytes, true);
    EXPECT_FALSE(done);
    EXPECT_EQ(dio::lastError(), dio::kErrorGenFailure);

    dio::Overlapped second;
    done = dio::deviceIoControl(m_file, kIoctlWaitEvent, nullptr, 0, out, 16, &bytes, &second);
    if (!done && dio::lastError() == dio::kErrorIoPending)
        done = dio::getOverlappedResult(m_file, second, &bytes, true);
    EXPECT_TRUE(done);
    EXPECT_EQ(bytes, 8u) << "a malformed event is not 16 bytes";

    auto event = nextEvent(m_file);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, kEventNotification);
    EXPECT_EQ(event->value, 0x200000u);
}

TEST_F(RootDriverTest, BusyOpenFaultLastsItsTime)
{
    m_emulator->setBusyOpen(std::chrono::milliseconds(200));
    const auto path = palPath(1);
    dio::closeHandle(m_file);
    m_files.clear();
    EXPECT_EQ(
        dio::createFile(path, dio::kGenericRead | dio::kGenericWrite, 0, dio::kOpenAlways, dio::kFileFlagOverlapped),
        dio::kInvalidDeviceHandle);
    EXPECT_EQ(dio::lastError(), dio::kErrorBusy);
    dio::DeviceHandle file = dio::kInvalidDeviceHandle;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        file = dio::createFile(path, dio::kGenericRead | dio::kGenericWrite, 0, dio::kOpenAlways,
                               dio::kFileFlagOverlapped);
        return file != dio::kInvalidDeviceHandle;
    }));
    m_files.push_back(file);
}

TEST_F(RootDriverTest, EventsGoOnlyToAttachedFiles)
{
    ok(m_file, 0, kCategoryRoot, 2); // detach
    m_emulator->notify(kUsbModel, 0x200000);
    // Attached again, the next event is the one raised since: nothing was
    // kept for the file while it was detached.
    ok(m_file, 0, kCategoryRoot, 1);
    m_emulator->notify(kUsbModel, 0x400000);
    auto event = nextEvent(m_file);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->value, 0x400000u);
}

// A file that does not wait for a while (its server busy) loses no event:
// once its queue is full, a device's further notifications join its queued
// one, so an arrival queued before them still comes, and the last masks too.
TEST_F(RootDriverTest, AFileThatWaitsLateLosesNoEvent)
{
    const uint64_t second = m_emulator->plug(kUsbModel, "USB0002");
    constexpr int kNotifications = 300; // more than the queue holds
    for (int i = 0; i < kNotifications; ++i)
        m_emulator->notify("USB0002", i + 1 < kNotifications ? 0x200000 : 0x400000);

    auto event = nextEvent(m_file);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, kEventDevicesChanged);
    EXPECT_EQ(event->handle, second);
    uint32_t masks = 0;
    for (int i = 1; i < kNotifications; ++i)
    {
        event = nextEvent(m_file);
        ASSERT_TRUE(event) << "after " << i << " notifications";
        ASSERT_EQ(event->type, kEventNotification);
        masks |= event->value;
        if (masks & 0x400000)
            break;
    }
    EXPECT_EQ(masks, 0x600000u);
    // Nothing more: the next event is the one raised now.
    m_emulator->notify("USB0002", 0x800000);
    event = nextEvent(m_file);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->value, 0x800000u);
}
