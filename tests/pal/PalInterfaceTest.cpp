// The exported interface: delegate defaults, the process-wide instance and
// how transport managers are started and stopped.
#include "pal-impl/common/Pal.h"
#include "pal-impl/common/SystemImpl.h"
#include "pal-impl/common/UsbProductIds.h"
#include "pal-impl/dice/DiceDriverManager.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

TEST(SystemDelegateDefaults, AcceptTheDefaultUsbIdsAndTheirFamily)
{
    Pal::SystemDelegate delegate;
    EXPECT_TRUE(delegate.supportsUsb());
    // The size is pinned as well: adding or removing a default id means changing this number.
    EXPECT_EQ(Pal::defaultUsbProductIds().size(), 27u);
    for (unsigned int id : Pal::defaultUsbProductIds())
        EXPECT_TRUE(delegate.supportsUsbDevice(id)) << std::hex << id;
    struct Case
    {
        unsigned int id;
        bool accepted;
    };
    // Ids outside the plain list walk. 0x8200 and 0x82FF pass while 0x8302 does not, so the family
    // is the ids whose second byte is 0x82. 0x18200 passes as well: bits above the low 16 do not
    // count, and 0x18200 & 0xFF00 is 0x8200.
    for (const auto c : std::vector<Case>{{0x8006, true},
                                          {0x82FF, true},
                                          {0x8200, true},
                                          {0x801C, true},
                                          {0x8010, false},
                                          {0x8302, false},
                                          {0x2, false},
                                          {0x18200, true}})
        EXPECT_EQ(delegate.supportsUsbDevice(c.id), c.accepted) << std::hex << c.id;
}

TEST(SystemDelegateDefaults, ReleaseTheirCopyOfTheDevice)
{
    struct NullDevice : Pal::DeviceDelegate
    {};
    Pal::SystemDelegate delegate;
    // Any Device will do; the defaults must only drop their copy.
    class Dummy : public Pal::Device
    {
    public:
        // The overrides do nothing or return zero, false or empty values. They exist so that Dummy
        // can be instantiated; a new pure virtual function in Pal::Device needs one here as well.
        void setDelegate(Pal::DeviceDelegate*) override {}
        bool supportsCategory(uint16_t) override { return false; }
        int reset() override { return 0; }
        uint16_t systemInfoWord() override { return 0; }
        uint32_t productId() override { return 0; }
        uint32_t systemInfoLong() override { return 0; }
        bool supportsSampleRate(uint32_t) override { return false; }
        int setSampleRate(uint32_t) override { return 0; }
        uint32_t sampleRate() override { return 0; }
        int setClockSource(uint32_t) override { return 0; }
        uint32_t clockSource() override { return 0; }
        bool isClockLocked() override { return false; }
        bool supportsRouting() override { return false; }
        uint16_t routeCount(uint32_t) override { return 0; }
        void setRoutes(uint8_t, uint16_t, const uint32_t*, uint32_t) override {}
        void getRoutes(uint8_t, uint16_t, uint32_t*, uint32_t) override {}
        bool supportsMixing() override { return false; }
        uint8_t mixerOutputCount() override { return 0; }
        uint8_t mixerInputCount() override { return 0; }
        uint8_t mixerCapabilityByte() override { return 0; }
        bool mixerCapabilityFlag() override { return false; }
        uint32_t mixerGainUnity() override { return 0; }
        void setMixerGains(uint8_t, uint8_t, const float*, uint32_t) override {}
        void getMixerGains(uint8_t, uint8_t, float*, uint32_t) override {}
        bool supportsPeak() override { return false; }
        uint16_t peakCount() override { return 0; }
        uint8_t peakBits() override { return 0; }
        void getPeaks(uint16_t, uint32_t*, uint32_t, bool) override {}
        bool supportsNvm() override { return false; }
        uint32_t nvmSize() override { return 0; }
        uint32_t nvmSegmentCount() override { return 0; }
        uint32_t findNvmSegment(const std::string&) override { return 0; }
        std::string nvmSegmentName(uint32_t) override { return {}; }
        uint32_t nvmSegmentSize(uint32_t) override { return 0; }
        void eraseNvmSegment(uint32_t) override {}
        void programNvmSegment(uint32_t, const uint8_t*, uint32_t, bool) override {}
        uint32_t readNvmSegment(std::vector<uint8_t>&, uint32_t, uint32_t) override { return 0; }
        uint32_t nvmSegmentCrc(uint32_t, uint32_t) override { return 0; }
        int sendRawCommand(uint16_t, uint16_t, const void*, size_t, void*, size_t*) override { return 0; }
        std::string serialNumber() override { return {}; }
        uint32_t minBufferSize() override { return 0; }
        uint32_t maxBufferSize() override { return 0; }
        uint32_t bufferSize() override { return 0; }
        void setBufferSize(uint32_t) override {}
    };
    auto device = std::make_shared<Dummy>();
    delegate.deviceAdded(device);
    delegate.deviceRemoved(device);
    // The count is 1 when only the local variable still owns the device. A default that stored its
    // argument would leave it at 2 or more.
    EXPECT_EQ(device.use_count(), 1);
}

// A transport manager that records its life in a shared journal.
struct Journal
{
    // Only add() takes the lock. The tests read and clear lines directly, which is correct only
    // while no other thread is adding, for example after the threads are joined.
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& line)
    {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
};

// Keeps a reference to the journal and writes to it in stop(), so the journal must outlive the
// manager. The tests declare the journal before the system that owns the managers.
class RecordingManager : public Pal::TransportManager
{
public:
    RecordingManager(Journal& journal, std::string name) : m_journal(journal), m_name(std::move(name)) {}
    void start() override { m_journal.add(m_name + " start"); }
    void stop() override { m_journal.add(m_name + " stop"); }

private:
    Journal& m_journal;
    std::string m_name;
};

// Changes one answer of the default delegate: whether the system should have a USB manager besides
// the DICE one.
class UsbChoice : public Pal::SystemDelegate
{
public:
    explicit UsbChoice(bool usb) : m_usb(usb) {}
    bool supportsUsb() override { return m_usb; }

private:
    bool m_usb;
};

// The returned factory refers to the journal and the counter without owning them, so both must
// live as long as the factory is used. The counter is optional and is raised once per manager
// made.
Pal::SystemImpl::TransportFactory recordingFactory(Journal& journal, std::atomic<int>* created = nullptr)
{
    return [&journal, created](Pal::TransportType type,
                               Pal::SystemDelegate*) -> std::shared_ptr<Pal::TransportManager> {
        if (created != nullptr)
            ++*created;
        auto manager = std::make_shared<RecordingManager>(journal, type == Pal::TransportType::Dice ? "dice" : "usb");
        // Starting is the factory's task. The journals expected below hold one start line per
        // manager, so SystemImpl::create must not start it a second time.
        manager->start();
        return manager;
    };
}

TEST(SystemInstance, IsSharedWhileHeldAndRebuiltAfterRelease)
{
    Journal journal;
    UsbChoice first(true), second(false);
    auto system = Pal::SystemImpl::create(&first, recordingFactory(journal));
    // While an instance is held, the second call returns it and uses neither its own delegate nor
    // its own factory: the journal still shows the USB manager that the second delegate would
    // refuse.
    auto again = Pal::SystemImpl::create(&second, recordingFactory(journal));
    EXPECT_EQ(system, again);
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"dice start", "usb start"}));
    EXPECT_EQ(static_cast<Pal::SystemImpl&>(*system).runningStatus(), Pal::RunningStatus::Running);
    system->shutdown(); // only announced: nothing stops
    EXPECT_EQ(journal.lines.size(), 2u);

    // Both pointers have to go before anything stops, and then everything stops, so the
    // process-wide record of the instance does not keep it alive. The managers stop in the order
    // in which they were started.
    system.reset();
    again.reset();
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"dice start", "usb start", "dice stop", "usb stop"}));

    journal.lines.clear();
    // With the old instance gone, this call's delegate counts: it refuses USB, so one transport is
    // left.
    auto rebuilt = Pal::SystemImpl::create(&second, recordingFactory(journal));
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"dice start"})); // no USB manager
    EXPECT_EQ(static_cast<Pal::SystemImpl&>(*rebuilt).transportCount(), 1u);
}

TEST(SystemInstance, ConcurrentFirstCallsMakeOneInstance)
{
    Journal journal;
    std::atomic<int> created{0};
    UsbChoice delegate(false);
    // One slot per thread, so the threads write to different elements without a lock. The slots
    // also hold the instance until the end; if a thread dropped its pointer early, a later call
    // could rightly build a second instance.
    std::vector<std::shared_ptr<Pal::System>> systems(8);
    std::vector<std::thread> threads;
    for (auto& slot : systems)
        threads.emplace_back([&] { slot = Pal::SystemImpl::create(&delegate, recordingFactory(journal, &created)); });
    for (auto& t : threads)
        t.join();
    // The delegate refuses USB, so an instance costs one factory call. Eight callers sharing one
    // instance give 1; a second instance would make it 2.
    EXPECT_EQ(created.load(), 1);
    for (auto& s : systems)
        EXPECT_EQ(s, systems[0]);
}

TEST(SystemInstance, AFailingTransportKeepsNoInstance)
{
    Journal journal;
    UsbChoice delegate(true);
    // Lets the DICE manager start and throws for the USB one, so the failure comes when one
    // transport is already running.
    auto failing = [&](Pal::TransportType type, Pal::SystemDelegate* d) -> std::shared_ptr<Pal::TransportManager> {
        if (type == Pal::TransportType::Usb)
            throw std::runtime_error("Error creating transport manager: no USB");
        return recordingFactory(journal)(type, d);
    };
    try
    {
        Pal::SystemImpl::create(&delegate, failing);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        // The text arrives exactly as the factory threw it; SystemImpl::create puts nothing in
        // front.
        EXPECT_STREQ(e.what(), "Error creating transport manager: no USB");
    }
    // The manager that did start was stopped again.
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"dice start", "dice stop"}));
    journal.lines.clear();
    // The failed attempt must leave nothing behind that a later call could pick up: both managers
    // are made and started anew.
    auto system = Pal::SystemImpl::create(&delegate, recordingFactory(journal));
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"dice start", "usb start"}));
}

// A null delegate is the host's mistake: refused, and the host goes on.
TEST(SystemInstance, ANullDelegateIsAnInvalidArgument)
{
    EXPECT_THROW(Pal::System::createSystem(nullptr), std::invalid_argument);
    Journal journal;
    EXPECT_THROW(Pal::SystemImpl::create(nullptr, recordingFactory(journal)), std::invalid_argument);
    // The null delegate is refused before the factory is called, so no manager was started that
    // would have to be stopped.
    EXPECT_TRUE(journal.lines.empty());
}

// The DICE manager's setup failures reach the host with their texts.
class FailingSetup : public Pal::DiceDriverManagerWin
{
public:
    // Makes one of four setup steps report failure and leaves the others to the real manager. With
    // failingStep 2, the module is found and the window class registered for real, then
    // createWindow returns false.
    FailingSetup(Pal::SystemDelegate* delegate, int failingStep) : DiceDriverManagerWin(delegate), m_step(failingStep)
    {
    }

protected:
    // The && skips the real step when it is the one chosen to fail, so that step has no side
    // effects.
    bool findModule() override { return m_step != 0 && DiceDriverManagerWin::findModule(); }
    bool registerWindowClass(const std::string& name) override
    {
        return m_step != 1 && DiceDriverManagerWin::registerWindowClass(name);
    }
    bool createWindow() override { return m_step != 2 && DiceDriverManagerWin::createWindow(); }
    bool registerNotifications() override { return m_step != 3 && DiceDriverManagerWin::registerNotifications(); }

private:
    int m_step;
};

// Gives each test an empty system root of its own. The directory is a member, so it exists before
// SetUp points the variable to it, and TearDown removes the variable even after a failed ASSERT.
class ManagerStart : public ::testing::Test
{
protected:
    void SetUp() override { setenv("KESTROVAN_SYSROOT", root.str().c_str(), 1); }
    void TearDown() override { unsetenv("KESTROVAN_SYSROOT"); }
    testsupport::TempDir root{"pal-manager"};
};

TEST_F(ManagerStart, EachSetupFailureHasItsText)
{
    // The index is the failing step, so the order must match the step numbers in FailingSetup.
    const char* texts[] = {"Error creating module class", "Unable to register Window class",
                           "Unable to create notification Window", "Unable to register for device notifications"};
    Pal::SystemDelegate delegate;
    for (int step = 0; step < 4; ++step)
    {
        FailingSetup manager(&delegate, step);
        try
        {
            manager.start();
            // ADD_FAILURE does not leave the function as FAIL would, so the remaining steps are
            // still tried.
            ADD_FAILURE() << "step " << step << " did not fail";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), texts[step]);
        }
        EXPECT_NE(manager.status(), Pal::RunningStatus::Running);
    }
}

TEST_F(ManagerStart, AnUnusableDeviceFolderFailsCreateSystem)
{
    // A system root below a plain file: no device folder can be watched.
    testsupport::writeFile(root.path() / "file", "x");
    // Replaces the root that SetUp chose; TearDown unsets the variable whichever value it holds.
    setenv("KESTROVAN_SYSROOT", (root.path() / "file" / "root").c_str(), 1);
    Pal::SystemDelegate delegate;
    try
    {
        Pal::System::createSystem(&delegate);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        // The manager's own text follows a prefix. As SystemImpl::create passes texts on
        // unchanged, the prefix must already be there when the exception reaches it.
        EXPECT_STREQ(e.what(), "Error creating transport manager: Unable to register for device notifications");
    }
}

TEST_F(ManagerStart, EmptyMachineStartsAndStopsTwice)
{
    Pal::SystemDelegate delegate;
    Pal::DiceDriverManagerWin manager(&delegate);
    manager.start();
    EXPECT_EQ(manager.status(), Pal::RunningStatus::Running);
    EXPECT_TRUE(manager.rootDrivers().empty());
    manager.stop();
    // A second stop must do no harm and leave the status at Stopped.
    manager.stop();
    EXPECT_EQ(manager.status(), Pal::RunningStatus::Stopped);
}

TEST_F(ManagerStart, OnlyTheFirstFourMembersAreSearchedForPal)
{
    namespace io = platform::deviceio;
    const auto& guid = Pal::kDiceInterfaceGuids[0];
    // Publishes entry0 to entry4, and only the last path ends in \pal. It is the fifth member, one
    // past the four that are searched, so the result is empty.
    for (int i = 0; i < 5; ++i)
    {
        const std::string path = "\\\\?\\ROOT#TEST#000" + std::to_string(i) + (i == 4 ? "\\pal" : "\\other");
        ASSERT_TRUE(io::publishDeviceInterface(guid, "entry" + std::to_string(i), path, root.path() / "none.sock"));
    }
    EXPECT_EQ(Pal::DiceDriverManagerWin::findPalDevicePath(io::DeviceInterfaceSet::present(guid)), "");

    // Publishing entry2 again replaces its path, so a match now stands in third place and is
    // found.
    ASSERT_TRUE(io::publishDeviceInterface(guid, "entry2", "\\\\?\\ROOT#TEST#0002\\pal", root.path() / "none.sock"));
    EXPECT_EQ(Pal::DiceDriverManagerWin::findPalDevicePath(io::DeviceInterfaceSet::present(guid)),
              "\\\\?\\ROOT#TEST#0002\\pal");
    // The match is case-sensitive.
    ASSERT_TRUE(io::publishDeviceInterface(guid, "entry2", "\\\\?\\ROOT#TEST#0002\\PAL", root.path() / "none.sock"));
    EXPECT_EQ(Pal::DiceDriverManagerWin::findPalDevicePath(io::DeviceInterfaceSet::present(guid)), "");
}

TEST_F(ManagerStart, ADriverThatCannotBeOpenedIsNotKept)
{
    namespace io = platform::deviceio;
    // An interface whose server is not there: the open fails and is traced only.
    ASSERT_TRUE(io::publishDeviceInterface(Pal::kDiceInterfaceGuids[1], "root", "\\\\?\\ROOT#TEST#0000\\pal",
                                           root.path() / "nobody.sock"));
    Pal::SystemDelegate delegate;
    Pal::DiceDriverManagerWin manager(&delegate);
    // Must return normally: an unreachable driver is not a setup failure like the four steps
    // above, it is just missing from the list.
    manager.start();
    EXPECT_TRUE(manager.rootDrivers().empty());
}

} // namespace
