// The root driver's device list, status and event handling over a simulated
// driver: what the host hears, in which order.
#include "tests/pal/FakeHardware.h"

#include "pal-impl/common/PalSystem.h"
#include "pal-impl/dice/DiceDevice.h"
#include "pal-impl/dice/DiceRootDriver.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace paltest;

namespace {

// A driver with up to five simulated devices behind it.
class FakeRootDriver : public Pal::DiceRootDriver
{
public:
    using DiceRootDriver::DiceRootDriver;

    // Handle 0 means the root driver itself; other handles go to the simulated device of that
    // number. The two report errors differently: a device error is thrown, while a root command
    // returns its status.
    int sendCommand(uint64_t handle, uint16_t category, uint16_t command, const void* data, size_t size, void* response,
                    size_t* responseSize) override
    {
        if (handle != 0)
        {
            auto it = hardware.find(handle);
            if (it == hardware.end())
                throw std::runtime_error("no such device");
            if (deliver(*it->second, handle, category, command, data, size, response, responseSize) != 0)
                throw std::runtime_error("Device returned an error");
            return 0;
        }
        Request r;
        r.category = category;
        r.command = command;
        // Copies the payload, because the caller's buffer need not outlive the call. Without a
        // payload, data may be null and is not touched.
        if (size != 0)
            r.payload.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        // Logged before it is answered, so a command that gets an error status is in the log too.
        rootLog.push_back(r);
        if (command == Pal::Dice::ReadStatus)
        {
            uint8_t* p = static_cast<uint8_t*>(response);
            // On entry *responseSize is the room in the buffer, and at the end it becomes the 88
            // bytes of the status. Zeroing first leaves unused handle slots at 0.
            std::fill_n(p, *responseSize, 0);
            putU32(p + 8, clockSource);
            putU32(p + 12, sampleRate);
            putU32(p + 20, bufferSize);
            putU32(p + 24, 32);
            putU32(p + 28, 4096);
            // Five slots of 8 bytes start at offset 40. The last one begins at 72 and ends at 80,
            // where the count is stored, so a sixth handle would have no room.
            for (size_t i = 0; i < handles.size() && i < 5; ++i)
                Pal::Bytes::putU64(p + 40 + 8 * i, handles[i]);
            // Zero means that the true number is reported; another value lets a test claim more
            // handles than there are.
            putU32(p + 80, claimedCount ? claimedCount : static_cast<uint32_t>(handles.size()));
            *responseSize = 88;
        }
        else if (command == Pal::Dice::SampleRateSupported)
        {
            putU32(static_cast<uint8_t*>(response), r.u32(0) == 96000 ? 1 : 0);
        }
        else if (command == Pal::Dice::SetSampleRate)
        {
            // Only the status is returned; sampleRate stays as it was. A test that wants the
            // driver to report another rate sets the field itself.
            return setRateStatus;
        }
        return 0;
    }

    // The device is owned through a pointer in the map, so the returned reference stays valid when
    // more are added. Use a new handle each time: a repeated one would replace the device and be
    // listed twice.
    FakeHardware& addHardware(uint64_t handle)
    {
        auto& hw = hardware[handle];
        hw = std::make_unique<FakeHardware>();
        handles.push_back(handle);
        return *hw;
    }

    std::map<uint64_t, std::unique_ptr<FakeHardware>> hardware;
    // What the status reports as present, kept apart from hardware so that a test can make a
    // device leave the list without destroying it.
    std::vector<uint64_t> handles;
    uint32_t claimedCount = 0;
    uint32_t clockSource = 1;
    uint32_t sampleRate = 48000;
    uint32_t bufferSize = 256;
    int setRateStatus = 0;
    std::vector<Request> rootLog;
};

// The host: one recording delegate per device, and one shared journal of
// every callback tagged with the device's serial number.
class Host : public Pal::SystemDelegate
{
public:
    // Writes each callback below as one journal line that starts with the tag. The tag is the
    // device's handle, so the mount of handle 7 reads "7 mount".
    struct Tagged : RecordingDelegate
    {
        Tagged(Host& host, std::string tag) : host(host), tag(std::move(tag)) {}
        void mount() override { host.note(tag + " mount"); }
        void unmount() override { host.note(tag + " unmount"); }
        void clockSourceChanged() override { host.note(tag + " clockSource"); }
        void clockLockChanged() override { host.note(tag + " clockLock"); }
        void sampleRateChanged() override { host.note(tag + " sampleRate"); }
        void bufferSizeChanged() override { host.note(tag + " bufferSize"); }
        void userDcpReceived(unsigned int mask) override
        {
            char text[32];
            std::snprintf(text, sizeof text, " user 0x%08X", mask);
            host.note(tag + text);
        }
        Host& host;
        std::string tag;
    };

    void deviceAdded(std::shared_ptr<Pal::Device> device) override
    {
        // The cast relies on the devices here being DiceDevice objects, which alone offer the
        // handle.
        const auto tag = std::to_string(static_cast<Pal::DiceDevice&>(*device).handle());
        auto delegate = std::make_unique<Tagged>(*this, tag);
        // The device gets a plain pointer. Ownership moves into delegates on the next line, which
        // leaves the object at the same address.
        device->setDelegate(delegate.get());
        delegates.push_back(std::move(delegate));
        devices.push_back(device);
        note(tag + " added");
    }
    void deviceRemoved(std::shared_ptr<Pal::Device> device) override
    {
        // Only takes a note. The delegate and the device stay in their lists, so a test can still
        // use a device after its removal.
        note(std::to_string(static_cast<Pal::DiceDevice&>(*device).handle()) + " removed");
    }
    bool supportsUsb() override { return usb; }

    void note(const std::string& line) { journal.push_back(line); }

    bool usb = true;
    std::vector<std::string> journal;
    // Declared before devices and therefore destroyed after them: no device held here outlives the
    // delegate it points to.
    std::vector<std::unique_ptr<Tagged>> delegates;
    std::vector<std::shared_ptr<Pal::Device>> devices;
};

using Lines = std::vector<std::string>;

class RootDriver : public ::testing::Test
{
protected:
    // Runs while the host still exists. Some tests never open root or have already emptied it, so
    // the call must work then too.
    void TearDown() override { root->releaseDevices(); }

    Host host;
    std::shared_ptr<FakeRootDriver> root = std::make_shared<FakeRootDriver>(&host);
};

TEST_F(RootDriver, OpenAnnouncesDevicesMountFirstThenClockAndStatus)
{
    root->addHardware(7);
    auto& second = root->addHardware(9);
    // Without a lock and with source 0, device 9 has nothing to report after its mount, while
    // device 7 adds a clockLock and a clockSource line.
    second.clockLocked = false;
    second.clockSource = 0;
    root->open();

    // Two phases: each device is announced, mounted and asked for its clock, and then the root's
    // status is reported property by property to both devices. This is why 7 clockSource appears
    // twice.
    EXPECT_EQ(host.journal,
              (Lines{"7 added", "7 mount", "7 clockLock", "7 clockSource", "9 added", "9 mount", "7 clockSource",
                     "9 clockSource", "7 sampleRate", "9 sampleRate", "7 bufferSize", "9 bufferSize"}));
    ASSERT_FALSE(root->rootLog.empty());
    EXPECT_EQ(root->rootLog[0].command, Pal::Dice::Attach);
    ASSERT_EQ(root->devices().size(), 2u);

    auto& device = *root->devices()[0];
    EXPECT_TRUE(device.isClockLocked());
    // Not the 1 in the root's status: the status triggers the callback, but the value is the one
    // read from the device.
    EXPECT_EQ(device.clockSource(), 3u);
    EXPECT_EQ(device.sampleRate(), 48000u);
    EXPECT_EQ(device.bufferSize(), 256u);
    EXPECT_EQ(device.minBufferSize(), 32u);
    EXPECT_EQ(device.maxBufferSize(), 4096u);
    EXPECT_EQ(device.maxTransferSize(), 1024u);
}

TEST_F(RootDriver, NotificationsReadTheClockAndPassUserBitsMasked)
{
    auto& hw = root->addHardware(7);
    root->open();
    host.journal.clear();
    hw.clearLog();

    hw.clockLocked = false;
    // 0x00200008 has bit 21 set and one low bit. User notifications keep bits 21 and up:
    // 0x00200008 & 0xFFE00000 is 0x00200000, which is what the host hears.
    root->handleEvent({Pal::Dice::EventNotification, 0x00200008, 7});
    std::vector<std::pair<uint16_t, uint16_t>> sent;
    for (const auto& r : hw.log)
        sent.emplace_back(r.category, r.command);
    EXPECT_EQ(sent, (std::vector<std::pair<uint16_t, uint16_t>>{{6, 4}, {6, 2}, {6, 5}}));
    // The clock was read, but only the lock differs from what was known, so there is no
    // clockSource line.
    EXPECT_EQ(host.journal, (Lines{"7 clockLock", "7 user 0x00200000"}));

    host.journal.clear();
    hw.clockSource = 5;
    root->handleEvent({Pal::Dice::EventNotification, 0xFFFFFFFF, 7});
    // Now the source has changed and the lock is still off, so it is the other way round. With all
    // bits set, the mask itself comes through.
    EXPECT_EQ(host.journal, (Lines{"7 clockSource", "7 user 0xFFE00000"}));
    EXPECT_EQ(root->devices()[0]->clockSource(), 5u);

    // Bits below 21 alone are no user notification; an unknown handle
    // touches no device.
    host.journal.clear();
    hw.clearLog();
    root->handleEvent({Pal::Dice::EventNotification, 0x1, 7});
    root->handleEvent({Pal::Dice::EventNotification, 0x00400000, 99});
    EXPECT_TRUE(host.journal.empty());
    EXPECT_TRUE(hw.log.empty());
}

TEST_F(RootDriver, StatusEventsReportOnlyWhatChanged)
{
    root->addHardware(7);
    root->addHardware(8);
    root->open();
    host.journal.clear();

    root->sampleRate = 96000;
    // The status belongs to the root, so one changed rate is reported to both devices.
    root->handleEvent({Pal::Dice::EventStatusChanged, 0, 0});
    EXPECT_EQ(host.journal, (Lines{"7 sampleRate", "8 sampleRate"}));
    EXPECT_EQ(root->devices()[0]->sampleRate(), 96000u);

    host.journal.clear();
    root->clockSource = 4;
    root->bufferSize = 512;
    root->handleEvent({Pal::Dice::EventStatusChanged, 0, 0});
    EXPECT_EQ(host.journal, (Lines{"7 clockSource", "8 clockSource", "7 bufferSize", "8 bufferSize"}));

    host.journal.clear();
    // The same status read again equals what is known and causes no callback.
    root->handleEvent({Pal::Dice::EventStatusChanged, 0, 0});
    root->handleEvent({77, 0, 0}); // unknown event type: nothing
    EXPECT_TRUE(host.journal.empty());
}

TEST_F(RootDriver, DevicesArriveAndLeave)
{
    root->addHardware(7);
    root->open();
    host.journal.clear();

    root->addHardware(8).clockLocked = false;
    root->handleEvent({Pal::Dice::EventDeviceListChanged, 0, 0});
    // The newcomer gets no sampleRate or bufferSize line, because the root's status has not
    // changed since the open.
    EXPECT_EQ(host.journal, (Lines{"8 added", "8 mount", "8 clockSource"}));

    host.journal.clear();
    // The simulated device 7 still exists; being absent from the list is enough for it to be
    // removed.
    root->handles = {8};
    root->handleEvent({Pal::Dice::EventDevicesChanged, 0, 0});
    EXPECT_EQ(host.journal, (Lines{"7 unmount", "7 removed"}));
    ASSERT_EQ(root->devices().size(), 1u);

    // The host may keep a removed device and read what was cached.
    auto& kept = *host.devices[0];
    EXPECT_EQ(kept.productId(), 2u);
    EXPECT_EQ(kept.serialNumber(), "123456");
}

TEST_F(RootDriver, ProductIdsAreFilteredByTheHost)
{
    root->addHardware(1).productId = 0x8006;
    root->addHardware(2).productId = 0x9999;
    root->open();
    EXPECT_EQ(root->devices().size(), 1u);

    // A refused device is considered again at the next update.
    host.journal.clear();
    // 0x8210 belongs to the accepted 0x82 family, unlike 0x9999 before.
    root->hardware[2]->productId = 0x8210;
    root->handleEvent({Pal::Dice::EventDeviceListChanged, 0, 0});
    EXPECT_EQ(root->devices().size(), 2u);

    Host noUsb;
    noUsb.usb = false;
    auto other = std::make_shared<FakeRootDriver>(&noUsb);
    other->addHardware(1).productId = 0x8006;
    // Product id 2 is no USB id for the delegate, yet the device is listed whether or not the host
    // supports USB. Only 0x8006 is refused here.
    other->addHardware(2).productId = 2;
    other->open();
    ASSERT_EQ(other->devices().size(), 1u);
    EXPECT_EQ(other->devices()[0]->handle(), 2u);
    // TearDown looks after root only, so this driver is released by hand while its host still
    // exists.
    other->releaseDevices();
}

TEST_F(RootDriver, AFailureAfterMountUnmountsBeforeTheRemoval)
{
    auto& hw = root->addHardware(7);
    // Category 6 holds the clock reads, which come after the mount, so the device fails when the
    // host has already heard of it.
    hw.fault = [](const Request& r) {
        if (r.category == 6)
            throw std::runtime_error("clock read failed");
    };
    // Does not throw: one failing device is taken back and the open itself succeeds.
    root->open();
    EXPECT_EQ(host.journal, (Lines{"7 added", "7 mount", "7 unmount", "7 removed"}));
    EXPECT_TRUE(root->devices().empty());
}

TEST_F(RootDriver, AFailureBeforeMountIsRemovedWithoutUnmount)
{
    root->addHardware(7).systemInfoStatus = 0; // the scratch read succeeds
    root->hardware[7]->fault = [](const Request& r) {
        // This request is sent before the mount, so the host hears of a removal but of no unmount.
        if (r.category == 3 && r.command == 0)
            throw std::runtime_error("router gone");
    };
    root->open();
    EXPECT_EQ(host.journal, (Lines{"7 added", "7 removed"}));
    EXPECT_TRUE(root->devices().empty());
}

TEST_F(RootDriver, RemovingAllDevicesUnmountsAndReportsEach)
{
    root->addHardware(7);
    root->addHardware(8);
    root->open();
    host.journal.clear();
    root->removeAllDevices();
    // Each device is unmounted and reported before the next one is touched.
    EXPECT_EQ(host.journal, (Lines{"7 unmount", "7 removed", "8 unmount", "8 removed"}));
    EXPECT_TRUE(root->devices().empty());
}

TEST_F(RootDriver, MoreThanFiveHandlesAreReadAsFive)
{
    for (uint64_t h = 1; h <= 5; ++h)
        root->addHardware(h);
    // Nine are claimed but only five slots exist. A sixth slot would begin at 40 + 8 * 5 = 80,
    // which is the count itself, so the driver must stop at five.
    root->claimedCount = 9;
    root->open();
    EXPECT_EQ(root->devices().size(), 5u);
}

TEST_F(RootDriver, ClockAndBufferOperationsGoToTheRoot)
{
    root->addHardware(7);
    root->open();
    auto& device = *root->devices()[0];
    root->rootLog.clear();
    EXPECT_TRUE(device.supportsSampleRate(96000));
    EXPECT_FALSE(device.supportsSampleRate(44100));
    EXPECT_EQ(device.setSampleRate(88200), 0);
    EXPECT_EQ(device.setClockSource(2), 0);
    device.setBufferSize(128);
    std::vector<std::pair<uint16_t, uint32_t>> sent;
    for (const auto& r : root->rootLog)
    {
        EXPECT_EQ(r.category, 1024);
        sent.emplace_back(r.command, r.u32(0));
    }
    // Pairs of command and first payload word. The rate 88200 is sent at once, with no support
    // query (command 11) before it.
    EXPECT_EQ(sent,
              (std::vector<std::pair<uint16_t, uint32_t>>{{11, 96000}, {11, 44100}, {5, 88200}, {6, 2}, {9, 128}}));
}

// The status event of a rate change comes after the change: until it is
// read, the device's rate is the one it accepted, so a change back to the
// old rate made before the event is not mistaken for no change at all.
TEST_F(RootDriver, AnAcceptedRateIsTheRateBeforeItsStatusEventArrives)
{
    root->addHardware(7);
    root->open();
    auto& device = *root->devices()[0];
    host.journal.clear();

    // The simulated status still says 48000, so the 192000 read next can only come from the
    // accepted call.
    ASSERT_EQ(device.setSampleRate(192000), 0);
    EXPECT_EQ(device.sampleRate(), 192000u);
    ASSERT_EQ(device.setSampleRate(48000), 0);
    EXPECT_EQ(device.sampleRate(), 48000u);
    // The late event reads the rate the device runs now.
    root->handleEvent({Pal::Dice::EventStatusChanged, 0, 0});
    EXPECT_EQ(device.sampleRate(), 48000u);
    // The status and the known rate are both 48000 by now, so the late event has nothing to
    // report.
    EXPECT_TRUE(host.journal.empty());

    // A refused rate changes nothing.
    root->setRateStatus = 3;
    // The root's status reaches the caller unchanged, and the rate known before stays in force.
    EXPECT_EQ(device.setSampleRate(96000), 3);
    EXPECT_EQ(device.sampleRate(), 48000u);

    // The event of a change made on the device itself still wins.
    root->sampleRate = 96000;
    root->handleEvent({Pal::Dice::EventStatusChanged, 0, 0});
    EXPECT_EQ(device.sampleRate(), 96000u);
    EXPECT_EQ(host.journal, (Lines{"7 sampleRate"}));
}

TEST_F(RootDriver, WithoutSystemDelegateNothingIsListed)
{
    auto orphan = std::make_shared<FakeRootDriver>(nullptr);
    orphan->addHardware(7);
    // Without a delegate there is nobody to announce a device to, but the open must still succeed.
    orphan->open();
    EXPECT_TRUE(orphan->devices().empty());
}

} // namespace
