// The device manager with devices announced the way the platform library
// announces them: mount and unmount, the queues, the poll, the flash store
// without clients, and one device's failure kept away from the others.

#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "common/FileLoader.h"
#include "common/Framing.h"
#include "server/ClientProtocol.h"
#include "server/model/DeviceManager.h"
#include "server/model/XmlDeviceClasses.h"
#include "tests/model/ModelFixture.h"
#include "tests/model/ModelTestSupport.h"
#include "tests/support/TempDir.h"

using namespace modeltest;

namespace {

// The master device manager's side, with the test class list.
class RecordingDelegate : public Pal2::ManagerDelegate
{
public:
    RecordingDelegate()
    {
        std::vector<char> text = LoadFileBytes(fixtureFolder() / "Classes.xml", true);
        EXPECT_EQ(m_classes.Parse(text.data()), nullptr);
    }

    void OnDeviceArrival(std::uint32_t id, const std::string& description) override
    {
        std::lock_guard lock(m_mutex);
        log.push_back("arrival " + std::to_string(id));
        descriptions[id] = description;
    }
    void OnDeviceRemoval(std::uint32_t id) override
    {
        std::lock_guard lock(m_mutex);
        log.push_back("removal " + std::to_string(id));
    }
    void OnItemsChanged(std::uint32_t id, const std::string& items) override
    {
        std::lock_guard lock(m_mutex);
        log.push_back("items " + std::to_string(id) + " " + items);
    }
    void OnDevicesPolled(const std::vector<DeviceItems>& changes) override
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, items] : changes)
            log.push_back("polled " + std::to_string(id));
    }
    std::string DeviceClassFor(const std::string& model) override
    {
        for (const auto& entry : m_classes.Classes())
            if (entry.Model() == model)
                return entry.Name();
        return {};
    }
    bool ShouldPoll() override { return poll; }

    std::vector<std::string> Log()
    {
        std::lock_guard lock(m_mutex);
        return log;
    }

    std::atomic<bool> poll{false};
    std::vector<std::string> log;
    std::map<uint32_t, std::string> descriptions;

private:
    std::mutex m_mutex;
    XmlDeviceClasses m_classes;
};

struct DeviceManagerTest : ::testing::Test
{
    // A library device plugged in and started, as the library reports it.
    std::shared_ptr<FakePalDevice> Plug(uint32_t product)
    {
        auto pal = std::make_shared<FakePalDevice>(product, 8192);
        manager.deviceAdded(pal);
        pal->delegate->mount();
        return pal;
    }
    void Unplug(const std::shared_ptr<FakePalDevice>& pal)
    {
        pal->delegate->unmount();
        manager.deviceRemoved(pal);
    }
    // What a handshake would be told of the devices.
    Pal2::Manager::DeviceTexts Describe()
    {
        Pal2::Manager::DeviceTexts told;
        manager.DescribeDevices([&](const Pal2::Manager::DeviceTexts& devices) { told = devices; });
        return told;
    }
    uint32_t OnlyDeviceId()
    {
        uint32_t id = 0;
        manager.ForEachDevice([&](Dice3Device& device) { id = device.DeviceId(); });
        return id;
    }
    void Queue(uint32_t deviceId, const std::vector<SetRequest::Item>& items)
    {
        SetRequest request;
        request.deviceId = deviceId;
        request.items = items;
        manager.QueueSet(request, 0);
    }

    RecordingDelegate delegate;
    Pal2::DeviceManager manager{&delegate, [](Pal::SystemDelegate*) { return nullptr; }, fixtureFolder()};
};

} // namespace

TEST_F(DeviceManagerTest, PluggedDeviceArrivesAndUnplugGivesItsRemoval)
{
    auto pal = Plug(0x8200);
    manager.ProcessEvents(0);
    const uint32_t id = OnlyDeviceId();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(delegate.Log(), (std::vector<std::string>{"arrival " + std::to_string(id)}));
    EXPECT_EQ(delegate.descriptions[id].rfind("<device id=\"" + std::to_string(id) + "\" protocol=\"USB\"", 0), 0u);

    const Pal2::Manager::DeviceTexts told = Describe();
    EXPECT_EQ(told.arrival, MakeDeviceArrivalMessage(delegate.descriptions[id]));
    EXPECT_EQ(told.bundles, std::vector<std::string>{FrameNetworkMessage(manager.DeviceValues(id))});
    EXPECT_EQ(manager.DeviceValues(id).rfind("<set devid=\"" + std::to_string(id) + "\">", 0), 0u);
    EXPECT_EQ(manager.DeviceValues(id + 100), "");

    Unplug(pal);
    manager.ProcessEvents(0);
    EXPECT_EQ(delegate.Log().back(), "removal " + std::to_string(id));
    EXPECT_EQ(manager.DeviceCount(), 0u);
    EXPECT_EQ(manager.DelegateCount(), 0u);
    EXPECT_EQ(pal->delegate, nullptr);
    EXPECT_EQ(Describe().arrival, "");
    EXPECT_TRUE(Describe().bundles.empty());

    // Plugged in again it is a new device.
    Plug(0x8200);
    manager.ProcessEvents(0);
    EXPECT_EQ(OnlyDeviceId(), id + 1);
}

// Handshakes share the texts they are told of the devices until the devices
// change: each is told a device's values as the reports of its changes have
// told them, and the devices there are.
TEST_F(DeviceManagerTest, HandshakesShareTheDevicesUntilAChangeIsReported)
{
    Plug(0x8200);
    manager.ProcessEvents(0);
    const uint32_t id = OnlyDeviceId();
    ASSERT_NE(id, 0u);
    const Pal2::Manager::DeviceTexts before = Describe();
    EXPECT_EQ(Describe().bundles, before.bundles); // nothing changed: the same

    Queue(id, {{2, "Renamed"}});
    manager.ProcessEvents(0);
    const Pal2::Manager::DeviceTexts after = Describe();
    EXPECT_EQ(after.arrival, before.arrival);
    ASSERT_EQ(after.bundles.size(), 1u);
    EXPECT_NE(after.bundles[0], before.bundles[0]);
    EXPECT_NE(after.bundles[0].find("value=\"Renamed\""), std::string::npos) << after.bundles[0];
    EXPECT_EQ(after.bundles[0], FrameNetworkMessage(manager.DeviceValues(id)));

    auto second = Plug(0x8202);
    manager.ProcessEvents(0);
    const Pal2::Manager::DeviceTexts both = Describe();
    EXPECT_EQ(both.bundles.size(), 2u);
    // The list holds the first device's description, then the new one's.
    EXPECT_EQ(both.arrival.find(delegate.descriptions[id]),
              kNetworkHeaderSize + std::string("<device-arrival>").size());
    Unplug(second);
    manager.ProcessEvents(0);
    EXPECT_EQ(Describe().arrival, after.arrival);
}

TEST_F(DeviceManagerTest, PlugAndUnplugBeforeTheFirstPassGiveArrivalThenRemoval)
{
    auto pal = Plug(0x8200);
    Unplug(pal);
    manager.ProcessEvents(0);
    const auto log = delegate.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].rfind("arrival ", 0), 0u);
    EXPECT_EQ(log[1].rfind("removal ", 0), 0u);
}

TEST_F(DeviceManagerTest, DevicesWithoutAUsableDescriptionStayUnmountedAndTheRestIsServed)
{
    ErrorCapture capture;
    std::vector<std::shared_ptr<FakePalDevice>> bad;
    for (const uint32_t product : {0x8201u /* invalid file */, 0x8203u /* no file */, 0x8204u /* class Bogus */,
                                   0x8205u /* no class */, 0x8209u /* no model name */})
        bad.push_back(Plug(product));
    Plug(0x8200);
    manager.ProcessEvents(0);
    const std::string errors = capture.Take();

    ASSERT_EQ(delegate.Log().size(), 1u);
    EXPECT_EQ(manager.DeviceCount(), 1u);
    EXPECT_EQ(manager.DelegateCount(), 6u);
    EXPECT_NE(errors.find("Missing num='xx' attribute in <routing>"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Error creating device: Unrecognised class name Bogus"), std::string::npos);
    EXPECT_NE(errors.find("Error creating device: Unrecognised class name \n"), std::string::npos);

    // Their unplugging reports nothing.
    for (const auto& pal : bad)
        Unplug(pal);
    manager.ProcessEvents(0);
    EXPECT_EQ(delegate.Log().size(), 1u);
    EXPECT_EQ(manager.DelegateCount(), 1u);
}

TEST_F(DeviceManagerTest, ExceptionWhileMountingLeavesOnlyThatDeviceUnmounted)
{
    ErrorCapture capture;
    auto failing = std::make_shared<FakePalDevice>(0x8200, 8192);
    failing->failClockRead = true; // the first read of the clock throws
    manager.deviceAdded(failing);
    failing->delegate->mount();
    Plug(0x8202);
    manager.ProcessEvents(0);
    EXPECT_NE(capture.Take().find("Error mounting device Moravel MC (2nd Gen): clock unreadable"), std::string::npos);
    EXPECT_EQ(manager.DeviceCount(), 1u);
    EXPECT_EQ(delegate.Log().size(), 1u);
}

TEST_F(DeviceManagerTest, ExceptionInAPassSkipsThatStepOnly)
{
    auto velk = Plug(0x8202); // the Velk fixture has an entry whose number is not one
    manager.ProcessEvents(0);
    const uint32_t velkId = OnlyDeviceId();
    auto other = Plug(0x8200);
    manager.ProcessEvents(0);
    const uint32_t otherId = velkId + 1;

    ErrorCapture capture;
    Queue(velkId, {{21, "Odd"}, {22, "true"}}); // the update pass meets the bad entry
    Queue(otherId, {{2, "Fine"}});
    manager.ProcessEvents(0);
    EXPECT_NE(capture.Take().find("Error applying a set to device " + std::to_string(velkId) +
                                  ": Enum does not evaluate to uint"),
              std::string::npos);
    EXPECT_EQ(delegate.Log().back(), "items " + std::to_string(otherId) + " " + item(2, "Fine"));
    EXPECT_EQ(manager.DeviceCount(), 2u);
}

TEST_F(DeviceManagerTest, SetsAreAppliedInArrivalOrderEachWithItsOwnReport)
{
    Plug(0x8200);
    manager.ProcessEvents(0);
    const uint32_t id = OnlyDeviceId();
    {
        ErrorCapture quiet;
        Queue(id, {{2, "One"}});
        Queue(id, {{2, "Two"}});
        Queue(id + 50, {{2, "Nobody"}});
        EXPECT_EQ(manager.PendingSetCount(), 3u);
        manager.ProcessEvents(0);
    }
    const auto log = delegate.Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].substr(log[1].find('<')).rfind(item(2, "One"), 0), 0u) << log[1];
    EXPECT_EQ(log[2], "items " + std::to_string(id) + " " + item(2, "Two"));
    EXPECT_EQ(manager.PendingSetCount(), 0u);
}

TEST_F(DeviceManagerTest, DeviceEventsReachTheirDeviceAndUnmountedWordsAreDropped)
{
    auto pal = Plug(0x8200);
    auto unmounted = Plug(0x8205); // no class: never mounted
    {
        ErrorCapture quiet;
        manager.ProcessEvents(0);
    }
    const uint32_t id = OnlyDeviceId();
    pal->rate = 96000;
    pal->delegate->sampleRateChanged();
    unmounted->delegate->userDcpReceived(0x1);
    unmounted->delegate->userDcpReceived(0x2);
    manager.ProcessEvents(0);
    EXPECT_EQ(delegate.Log().back(), "items " + std::to_string(id) + " " + item(21, "96000"));
    auto* adapter = static_cast<Pal2::DeviceDelegate*>(unmounted->delegate);
    EXPECT_TRUE(adapter->TakeUserNotifications().empty());
}

TEST_F(DeviceManagerTest, DueFlashStoreRunsWithoutClientsAndPendingOnesAtStop)
{
    auto pal = Plug(0x8200);
    manager.ProcessEvents(0);
    std::time_t now = 5000;
    manager.ForEachDevice(
        [&](Dice3Device& device) { static_cast<Dice3DeviceImpl&>(device).Model().SetClock([&now] { return now; }); });
    const uint32_t id = OnlyDeviceId();
    const auto stores = [&] { return std::count(pal->notifications.begin(), pal->notifications.end(), 7u); };
    const auto before = stores();

    Queue(id, {{2, "Later"}});
    manager.ProcessEvents(0);
    now += 3;
    // Nobody listens: no poll, yet the next tick's pass stores the change.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        manager.ProcessEvents(100);
        return stores() == before + 1;
    }));

    Queue(id, {{2, "AtStop"}});
    manager.ProcessEvents(0);
    manager.Stop();
    EXPECT_EQ(stores(), before + 2);
    EXPECT_EQ(manager.DeviceCount(), 0u);
}

TEST(DeviceManagerUsb, OnlyTheServersProductIdsAreAccepted)
{
    RecordingDelegate delegate;
    Pal2::DeviceManager manager(&delegate, [](Pal::SystemDelegate*) { return nullptr; });
    for (uint32_t id = 0x8200; id <= 0x8216; ++id)
    {
        const bool expected = id != 0x8209 && id != 0x820D && id != 0x820E && id != 0x820F && id != 0x8216;
        EXPECT_EQ(manager.supportsUsbDevice(id), expected) << std::hex << id;
    }
    EXPECT_FALSE(manager.supportsUsbDevice(0x9001));
    EXPECT_TRUE(manager.supportsUsb());
}

TEST_F(DeviceManagerTest, RemovalWithoutUnmountStillRemovesTheMountedDevice)
{
    auto pal = Plug(0x8200);
    manager.ProcessEvents(0);
    const uint32_t id = OnlyDeviceId();
    // The device object refers to its delegate: it must go with it.
    manager.deviceRemoved(pal);
    manager.ProcessEvents(0);
    EXPECT_EQ(delegate.Log().back(), "removal " + std::to_string(id));
    EXPECT_EQ(manager.DeviceCount(), 0u);
    EXPECT_EQ(manager.DelegateCount(), 0u);
    // Events the library still makes for it are ignored.
    manager.OnDelegateEvent(4, nullptr);
    manager.ProcessEvents(0);
    manager.Stop();
    manager.Stop();
}

// The poll runs at exact multiples of 40 ms from the manager's start, on the
// manager's own clock: a pass that runs past points of the grid skips them,
// and the polls after it are back on the grid.
TEST_F(DeviceManagerTest, PollsStayOnTheGridOfThePeriodWhenAPassOverruns)
{
    using namespace std::chrono;
    auto now = steady_clock::time_point() + hours(1);
    manager.SetClockForTests([&now] { return now; });
    const auto start = now;
    auto pal = Plug(0x8200);
    manager.ProcessEvents(0); // mounts
    delegate.poll = true;

    std::vector<long> polls; // milliseconds from the start at each poll
    bool readThisPass = false;
    milliseconds overrun{0};
    pal->onPeaks = [&] {
        if (readThisPass)
            return; // one poll may read the meters in several requests
        readThisPass = true;
        polls.push_back(duration_cast<milliseconds>(now - start).count());
        now += overrun; // the pass takes this long
        overrun = milliseconds(0);
    };
    // Step the clock a millisecond at a time through 200 periods, with a poll
    // that takes 100 ms every 25 periods: the two points it covers are
    // skipped, and the grid stays where it was.
    for (long ms = 1; ms <= 8000; ++ms)
    {
        if (start + milliseconds(ms) < now)
            continue; // the clock ran on during an overrun
        now = start + milliseconds(ms);
        if (ms % 1000 == 0)
            overrun = milliseconds(100);
        readThisPass = false;
        manager.ProcessEvents(0);
    }
    ASSERT_FALSE(polls.empty());
    for (std::size_t i = 0; i < polls.size(); ++i)
        ASSERT_EQ(polls[i] % 40, 0) << "poll " << i << " at " << polls[i] << " ms is off the grid";
    EXPECT_EQ(polls.front(), 40);
    // One poll per point, except the two points each of the first seven
    // overruns covered (the eighth ends the run).
    EXPECT_EQ(polls.size(), 200u - 7u * 2u);
    for (std::size_t i = 1; i < polls.size(); ++i)
    {
        const long gap = polls[i] - polls[i - 1];
        EXPECT_TRUE(gap == 40 || (gap == 120 && polls[i - 1] % 1000 == 0))
            << "gap " << gap << " after " << polls[i - 1];
    }
}

// A set queued while the poll reads the first of two devices reaches its
// device between the two devices, before the pass ends, rather than waiting
// for the next pass.
TEST_F(DeviceManagerTest, ASetQueuedDuringThePollIsAppliedBeforeThePassEnds)
{
    using namespace std::chrono;
    auto now = steady_clock::time_point() + hours(1);
    manager.SetClockForTests([&now] { return now; });
    auto first = Plug(0x8200);
    auto second = Plug(0x8200);
    manager.ProcessEvents(0);
    ASSERT_EQ(manager.DeviceCount(), 2u);
    std::vector<uint32_t> ids;
    manager.ForEachDevice([&](Dice3Device& device) { ids.push_back(device.DeviceId()); });
    const std::string echo = "items " + std::to_string(ids[1]) + " " + item(2, "MidPoll");
    delegate.poll = true;

    bool queued = false;
    first->onPeaks = [&] {
        if (!queued)
            Queue(ids[1], {{2, "MidPoll"}}); // as a client thread would, during the pass
        queued = true;
    };
    std::optional<bool> appliedBeforeSecondDevice;
    second->onPeaks = [&] {
        const auto log = delegate.Log();
        if (!appliedBeforeSecondDevice)
            appliedBeforeSecondDevice = std::find(log.begin(), log.end(), echo) != log.end();
    };
    now += milliseconds(40);
    manager.ProcessEvents(0);
    ASSERT_TRUE(queued) << "the first device's meters were not read";
    EXPECT_EQ(manager.PendingSetCount(), 0u) << "the set waited for the next pass";
    const auto log = delegate.Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), echo), 1) << ::testing::PrintToString(log);
    ASSERT_TRUE(appliedBeforeSecondDevice.has_value()) << "the second device's meters were not read";
    EXPECT_TRUE(*appliedBeforeSecondDevice) << "the set waited for the rest of the poll";

    // One queued during the last device is applied before the pass ends too.
    queued = true;
    second->onPeaks = [&] {
        if (!queued)
            return;
        queued = false;
        Queue(ids[0], {{2, "Last"}});
    };
    now += milliseconds(40);
    manager.ProcessEvents(0);
    EXPECT_EQ(manager.PendingSetCount(), 0u);
    EXPECT_EQ(delegate.Log().back(), "items " + std::to_string(ids[0]) + " " + item(2, "Last"));
}
