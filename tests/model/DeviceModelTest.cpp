// The device object and its model: description text and item ids, first
// read with the App Storage block, the update pass with its echo, the flash
// store, device events and the family notification hooks.

#include <gtest/gtest.h>

#include "server/model/AppStorageBlock.h"
#include "tests/model/ModelFixture.h"
#include "tests/model/ModelTestSupport.h"
#include "tests/support/TempDir.h"

using namespace modeltest;

namespace {

// Item ids of the "Moravel MC (2nd Gen)" fixture.
enum : uint32_t
{
    idNickname = 2,
    idSealBroken = 3,
    idSnapshot = 4,
    idPreset = 6,
    idResetDevice = 7,
    idFreeInputs = 17, // the mixer's items come first, also without a mixer
    idMixerAvailable = 18,
    idLocked = 19,
    idClockSource = 20,
    idSampleRate = 21,
    idClockMaster = 22,
    idBufferSize = 23, // the settings: the buffer size is always there
    idPowerMode = 24,
    idTemperatureValue = 26,
};

constexpr uint32_t kAppOfs = 1024;

void seedValidAppStorage(FakePalDevice& pal)
{
    std::span<uint8_t> block(pal.appSpace.data() + kAppOfs, kAppStorageBlockSize);
    resetAppStorageBlock(block);
    fixAppStorageChecksum(block);
}

// Items the first read left marked (seal-broken after the mount's flash
// store, the clock read from the device) are reported by the next pass that
// finds the model changed; tests of later passes start after that one.
std::string flushMountMarks(MountedDevice& dev)
{
    dev.model().MarkChanged();
    dev.model().ClockingFeature().MarkChanged();
    const std::string lines = dev.Poll();
    dev.Poll(); // the band update of that pass marks clocking once more
    return lines;
}

struct DeviceModelTest : ::testing::Test
{
    void SetUp() override
    {
        seedValidAppStorage(*dev.pal);
        dev.pal->appSpace[16] = 'O';
        dev.pal->appSpace[17] = 'l';
        dev.pal->appSpace[18] = 'd';
        ASSERT_TRUE(dev.Load());
        ErrorCapture quiet;
        dev.Initialise();
        flushMountMarks(dev);
        dev.pal->commands.clear();
        dev.pal->notifications.clear();
    }
    MountedDevice dev;
};

std::string appText(const FakePalDevice& pal, size_t offset, size_t length)
{
    return std::string(pal.appSpace.begin() + offset, pal.appSpace.begin() + offset + length);
}

} // namespace

TEST_F(DeviceModelTest, DescriptionIsExactAndInRegistrationOrder)
{
    const std::string id = std::to_string(dev.device->DeviceId());
    EXPECT_EQ(dev.Description(),
              "<device id=\"" + id +
                  "\" protocol=\"USB\" model=\"Moravel MC (2nd Gen)\" class=\"Moravel\" bus-id=\"0\" "
                  "serial-number=\"SER123\" version=\"2\">"
                  "<nickname id=\"2\"/><seal-broken id=\"3\"/><snapshot id=\"4\"/><save-snapshot id=\"5\"/>"
                  "<reset-device id=\"7\"/>"
                  "<preset id=\"6\"><enum value=\"Studio &amp; Live\"/></preset>"
                  "<firmware><version id=\"8\"/><needs-update id=\"9\"/><firmware-progress id=\"10\"/>"
                  "<update-firmware id=\"11\"/><restore-factory id=\"12\"/></firmware>"
                  "<mixer><available id=\"18\"/><inputs><add-input id=\"13\"/><add-input-without-reset id=\"14\"/>"
                  "<add-stereo-input id=\"15\"/><remove-input id=\"16\"/><free-inputs id=\"17\"/></inputs>"
                  "<mixes></mixes></mixer>"
                  "<inputs/><outputs></outputs><record-outputs/>"
                  "<monitoring><monitor-group-pairs></monitor-group-pairs></monitoring>"
                  "<clocking><locked id=\"19\"/>"
                  "<clock-source id=\"20\"><enum value=\"Internal\"/><enum value=\"S/PDIF\"/></clock-source>"
                  "<sample-rate id=\"21\"><enum value=\"44100\"/><enum value=\"48 kHz\"/><enum value=\"96000\"/>"
                  "<enum value=\"192000\"/></sample-rate><clock-master id=\"22\"/></clocking>"
                  "<settings><buffer-size id=\"23\"></buffer-size><delay-compensation></delay-compensation></settings>"
                  "<dante/><state><power-mode id=\"24\"/><temperature-value id=\"26\"/></state>"
                  "<quick-start url=\"\"><msd-mode id=\"28\"/></quick-start>"
                  "<halo-settings><available-colours></available-colours><good-meter-colour id=\"29\"/>"
                  "<pre-clip-meter-colour id=\"30\"/><clipping-meter-colour id=\"31\"/>"
                  "<enable-preview-mode id=\"32\"/><halos id=\"33\"/></halo-settings>"
                  "<pairable-devices></pairable-devices></device>");
    EXPECT_EQ(dev.device->Items().size(), 34u);
}

TEST_F(DeviceModelTest, ValueBundleAfterTheFirstRead)
{
    dev.pal->clock = 1;
    const std::string id = std::to_string(dev.device->DeviceId());
    const std::string values = dev.Values();
    // Quick start first, the halo colours last.
    EXPECT_EQ(values, "<set devid=\"" + id + "\">" + item(28, "false") + item(idNickname, "Old") +
                          item(idSealBroken, "true") + item(idMixerAvailable, "false") + item(idFreeInputs, "0") +
                          item(idLocked, "true") + item(idClockSource, "") + item(idSampleRate, "48 kHz") +
                          item(idPowerMode, "0") + item(idTemperatureValue, "0") + item(29, "") + item(30, "") +
                          item(31, "") + "</set>");
}

TEST(DeviceModelMount, AppStorageDecidesSealBrokenAndTheFirstStore)
{
    for (const bool valid : {true, false})
    {
        MountedDevice dev;
        if (valid)
            seedValidAppStorage(*dev.pal);
        ASSERT_TRUE(dev.Load());
        ErrorCapture quiet;
        const std::string lines = dev.Initialise();
        EXPECT_NE(lines.find(item(idSealBroken, valid ? "true" : "false")), std::string::npos) << lines;
        // A valid block is stored in flash at once; either way the block is
        // written back with its checksum.
        EXPECT_EQ(std::count(dev.pal->notifications.begin(), dev.pal->notifications.end(), 7u), valid ? 1 : 0);
        std::span<uint8_t> block(dev.pal->appSpace.data() + kAppOfs, kAppStorageBlockSize);
        EXPECT_EQ(FakePalDevice::le32(block.data()), kAppStorageMagic);
        EXPECT_TRUE(validateAppStorage(block, identityMonitorConverter()));
    }
}

// The block in the device is cut short (the server ended while it went
// out): the copy kept on disk while it was sent completes it; without one,
// the copy stored in flash takes its place, with a line that names the loss;
// only when flash holds no valid block either are the defaults rebuilt, with
// an error line.
TEST(DeviceModelMount, InvalidBlockIsRestoredFromACopy)
{
    struct Case
    {
        const char* name;
        bool keptOnDisk;
        bool flashValid;
        bool flashReadable;
        const char* line;
    };
    for (const Case c : {
             Case{"copy on disk", true, false, true,
                  " -WARNING- The App Storage block read from the device was cut short while it was being written; "
                  "completed it from the copy kept while it was sent"},
             Case{"valid flash copy", false, true, true, "restored the copy stored in flash: the changes made since"},
             Case{"invalid flash copy", false, false, true,
                  " -ERROR- The App Storage block read from the device is invalid and its flash holds no valid copy: "
                  "the settings it held are lost"},
             Case{"unreadable flash", false, true, false,
                  "its flash holds no valid copy: the settings it held are lost"},
         })
    {
        SCOPED_TRACE(c.name);
        testsupport::TempDir folder;
        AppStorageJournal::SetFolder(folder.path());
        MountedDevice dev;
        seedValidAppStorage(*dev.pal);
        std::span<uint8_t> block(dev.pal->appSpace.data() + kAppOfs, kAppStorageBlockSize);
        const char nickname[] = "Kept";
        std::memcpy(block.data() + 724, nickname, sizeof nickname); // input 0's nickname
        fixAppStorageChecksum(block);
        // Flash: the mark "KAPS", the length, then the application space.
        std::vector<uint8_t> stored = {'K', 'A', 'P', 'S', 0, 0x20, 0, 0};
        stored.insert(stored.end(), dev.pal->appSpace.begin(), dev.pal->appSpace.end());
        if (!c.flashValid)
            stored[8 + kAppOfs + 100] ^= 1;
        dev.pal->storedSettings = stored;
        dev.pal->failNvmRead = !c.flashReadable;

        ASSERT_TRUE(dev.Load());
        if (c.keptOnDisk)
        {
            // The copy is named after the device as the model knows it.
            AppStorageJournal(dev.model().ModelName(), dev.pal->serialNumber()).Write(block);
        }
        block[200] ^= 0xFF; // the device's own block no longer sums to 0
        ErrorCapture capture;
        const std::string lines = dev.Initialise();
        AppStorageJournal::SetFolder({});
        const bool restored = c.keptOnDisk || (c.flashValid && c.flashReadable);
        EXPECT_NE(lines.find(item(idSealBroken, restored ? "true" : "false")), std::string::npos) << lines;
        const std::string log = capture.Take();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_TRUE(validateAppStorage(block, identityMonitorConverter()));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + 724)), restored ? "Kept" : "");
        EXPECT_EQ(std::count(dev.pal->notifications.begin(), dev.pal->notifications.end(), 7u), restored ? 1 : 0);
        // The block went to the device whole: no copy is left.
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    }
}

TEST(DeviceModelMount, MountStoreIsReportedByTheNextPass)
{
    MountedDevice dev;
    seedValidAppStorage(*dev.pal);
    ASSERT_TRUE(dev.Load());
    ErrorCapture quiet;
    dev.Initialise();
    EXPECT_EQ(dev.Set({{idNickname, "New"}}), item(idNickname, "New") + item(idSealBroken, "true"));
}

TEST_F(DeviceModelTest, SetIsWrittenAndEchoedOnceRepeatIsNot)
{
    EXPECT_EQ(dev.Set({{idNickname, "Desk"}}), item(idNickname, "Desk"));
    EXPECT_EQ(appText(*dev.pal, 16, 5), std::string("Desk\0", 5));
    EXPECT_EQ(dev.pal->notifications, (std::vector<uint32_t>{3}));
    EXPECT_EQ(dev.Set({{idNickname, "Desk"}}), "");
    EXPECT_EQ(dev.Poll(), "");
}

TEST_F(DeviceModelTest, SetsOnReservedReadOnlyAndUnknownIdsSucceedAndChangeNothing)
{
    for (const uint32_t id : {0u, 1u, uint32_t(idLocked), uint32_t(idPowerMode), 34u, 5000u})
        EXPECT_TRUE(dev.device->SetItemValue(id, "1")) << id;
    std::ostringstream stream;
    dev.device->ApplyChanges(stream);
    EXPECT_EQ(stream.str(), "");
    EXPECT_FALSE(dev.model().IsFlashStorePending());
}

TEST_F(DeviceModelTest, RefusedValueFailsOnlyThatSet)
{
    ErrorCapture capture;
    EXPECT_FALSE(dev.device->SetItemValue(idSealBroken, "maybe"));
    EXPECT_TRUE(dev.device->SetItemValue(idNickname, "Ok"));
    std::ostringstream stream;
    dev.device->ApplyChanges(stream);
    EXPECT_EQ(stream.str(), item(idNickname, "Ok"));
}

TEST_F(DeviceModelTest, NicknameLengthIsBoundedByItsField)
{
    EXPECT_EQ(dev.Set({{idNickname, "EightChr"}}), item(idNickname, "EightChr"));
    EXPECT_EQ(appText(*dev.pal, 16, 8), "EightChr"); // no terminator
    ErrorCapture capture;
    EXPECT_EQ(dev.Set({{idNickname, "NineChars"}}), item(idNickname, "EightChr"));
    EXPECT_NE(capture.Take().find("Attempt to set the nickname to an invalid length, resetting..."), std::string::npos);
    EXPECT_EQ(appText(*dev.pal, 16, 8), "EightChr");
}

TEST_F(DeviceModelTest, FlashStoreFollowsTheLastClientBatchByTwoToThreeSeconds)
{
    dev.Set({{idNickname, "A"}});
    dev.now += 1;
    dev.Set({{idNickname, "B"}}); // moves the due time
    dev.now += 2;
    dev.Poll();
    EXPECT_TRUE(dev.pal->notifications == std::vector<uint32_t>({3, 3}));
    dev.now += 1;
    dev.Poll();
    EXPECT_EQ(dev.pal->notifications.back(), 7u);
    EXPECT_FALSE(dev.model().IsFlashStorePending());

    // Poll-driven passes never schedule one.
    dev.pal->rate = 96000;
    dev.Event(4);
    dev.Poll();
    EXPECT_FALSE(dev.model().IsFlashStorePending());
}

// Sets that never pause for the store's two seconds hold it back ten
// seconds at most from the first change not stored.
TEST_F(DeviceModelTest, StreamOfSetsHoldsTheFlashStoreBackTenSecondsAtMost)
{
    const auto stores = [&] { return std::count(dev.pal->notifications.begin(), dev.pal->notifications.end(), 7u); };
    for (int second = 0; second <= 10; ++second)
    {
        dev.Set({{idNickname, "S" + std::to_string(second)}});
        dev.Poll();
        EXPECT_EQ(stores(), 0) << "stored after " << second << " s";
        dev.now += 1;
    }
    dev.Set({{idNickname, "Last"}});
    dev.Poll();
    EXPECT_EQ(stores(), 1);
    EXPECT_EQ(appText(*dev.pal, 16, 5), std::string("Last\0", 5));
    // The next change starts a window of its own.
    dev.now += 1;
    dev.Set({{idNickname, "Next"}});
    dev.Poll();
    EXPECT_EQ(stores(), 1);
    EXPECT_TRUE(dev.model().IsFlashStorePending());
}

TEST_F(DeviceModelTest, PendingStoreIsMadeWhenForcedAtStop)
{
    dev.Set({{idNickname, "Stop"}});
    dev.device->StoreStateIfDue(false);
    EXPECT_TRUE(dev.model().IsFlashStorePending());
    dev.device->StoreStateIfDue(true);
    EXPECT_FALSE(dev.model().IsFlashStorePending());
    EXPECT_EQ(dev.pal->notifications.back(), 7u);
}

// A write the device refuses once: the echo waits until the write went
// through at its next attempt, and the store follows.
TEST_F(DeviceModelTest, RefusedWriteIsEchoedOnceTheDeviceTookIt)
{
    auto clock = WriteRetries::Clock::time_point{};
    dev.model().AppSpaceImage().SetClock([&] { return clock; });
    int refusals = 1;
    dev.pal->failCommand = [&](uint16_t command) { return command == 1 && refusals-- > 0; };
    ErrorCapture capture;
    EXPECT_EQ(dev.Set({{idNickname, "Retry"}}), "");
    EXPECT_EQ(appText(*dev.pal, 16, 3), "Old");
    EXPECT_NE(capture.Take().find("Error setting AppSpace data"), std::string::npos);
    std::ostringstream early;
    EXPECT_TRUE(dev.device->RetryRefusedWrites(early));
    EXPECT_EQ(early.str(), "");

    clock += WriteRetries::kFirstPause;
    std::ostringstream later;
    EXPECT_FALSE(dev.device->RetryRefusedWrites(later));
    EXPECT_EQ(later.str(), item(idNickname, "Retry"));
    EXPECT_EQ(appText(*dev.pal, 16, 6), std::string("Retry\0", 6));
    dev.now += 3;
    dev.Poll();
    EXPECT_EQ(dev.pal->notifications.back(), 7u);
    EXPECT_FALSE(dev.model().IsFlashStorePending());
}

// A device that keeps refusing: the write is given up after a few attempts,
// the client hears what the device holds instead of the refused value, and
// the store is not held back by it.
TEST_F(DeviceModelTest, WriteTheDeviceKeepsRefusingIsGivenUpAndReadBack)
{
    auto clock = WriteRetries::Clock::time_point{};
    dev.model().AppSpaceImage().SetClock([&] { return clock; });
    dev.pal->failCommand = [](uint16_t command) { return command == 1; };
    ErrorCapture capture;
    std::string echo = dev.Set({{idNickname, "Refused"}});
    bool waiting = true;
    for (int step = 0; waiting && step < 100; ++step)
    {
        clock += std::chrono::milliseconds(100);
        std::ostringstream stream;
        waiting = dev.device->RetryRefusedWrites(stream);
        echo += stream.str();
    }
    EXPECT_FALSE(waiting);
    EXPECT_EQ(echo, item(idNickname, "Old"));
    EXPECT_EQ(dev.model().Nickname().Value(), "Old");
    const std::string log = capture.Take();
    EXPECT_EQ(countOf(log, " -ERROR- Error setting AppSpace data: "), 2u) << log;
    EXPECT_NE(log.find("given up on 8 bytes at offset 16 after 4 attempts"), std::string::npos) << log;

    dev.now += 3;
    dev.Poll();
    EXPECT_EQ(dev.pal->notifications.back(), 7u);
    EXPECT_FALSE(dev.model().IsFlashStorePending());
    EXPECT_EQ(appText(*dev.pal, 16, 3), "Old");
}

TEST_F(DeviceModelTest, ResetDeviceResetsAndWritesNothingElse)
{
    EXPECT_EQ(dev.Set({{idNickname, "Gone"}, {idResetDevice, "false"}}), "");
    EXPECT_EQ(dev.pal->resets, 1);
    EXPECT_EQ(appText(*dev.pal, 16, 3), "Old");
    EXPECT_FALSE(dev.model().IsFlashStorePending());
}

TEST_F(DeviceModelTest, SampleRateSetReachesTheDeviceAndMovesTheBand)
{
    EXPECT_EQ(dev.Set({{idSampleRate, "96000"}}), item(idSampleRate, "96000"));
    EXPECT_EQ(dev.pal->rate, 96000u);
    EXPECT_EQ(dev.model().ClockingFeature().SampleRateBand(), 1u);
    EXPECT_EQ(dev.Set({{idSampleRate, "96000"}}), "");
}

TEST_F(DeviceModelTest, DeviceEventsRefreshClocking)
{
    dev.pal->rate = 192000;
    EXPECT_EQ(dev.Event(4), item(idSampleRate, "192000"));
    EXPECT_EQ(dev.model().ClockingFeature().SampleRateBand(), 2u);
    dev.pal->clock = 2;
    EXPECT_EQ(dev.Event(5), item(idClockSource, "S/PDIF"));
    dev.pal->locked = false;
    EXPECT_EQ(dev.Event(6), item(idLocked, "false"));
}

TEST(DeviceObject, IdsGrowAndUnknownClassesAreRefused)
{
    MountedDevice first;
    MountedDevice second;
    EXPECT_EQ(second.device->DeviceId(), first.device->DeviceId() + 1);

    ErrorCapture capture;
    EXPECT_EQ(createDevice("Bogus", *first.delegate), nullptr);
    EXPECT_NE(capture.Take().find(" -ERROR- Error creating device: Unrecognised class name Bogus"), std::string::npos);
}

TEST(DeviceObject, DescriptionErrorsFailTheLoad)
{
    struct Case
    {
        uint32_t product;
        std::string error;
    };
    for (const Case& c : {Case{0x8201, "Missing num='xx' attribute in <routing>"}, Case{0x8203, "Failed to load"}})
    {
        MountedDevice dev("Moravel", c.product);
        ErrorCapture capture;
        EXPECT_FALSE(dev.Load());
        const std::string errors = capture.Take();
        EXPECT_NE(errors.find(": file could not be loaded or is invalid. "), std::string::npos) << errors;
        EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
    }
}

// ---- Family hooks ----

namespace {

struct VelkTest : ::testing::Test
{
    void SetUp() override
    {
        ASSERT_TRUE(dev.Load());
        ErrorCapture quiet;
        dev.Initialise();
        flushMountMarks(dev);
    }
    // "Moravel MB (2nd Gen)" mapped to the Velk class.
    MountedDevice dev{"Velk", 0x8202};
};

// Item ids of the Velk fixture.
constexpr uint32_t kIdVelkDante = 23;
constexpr uint32_t kIdVelkPowerMode = 33; // after the buffer size and the Dante card's eight items

} // namespace

TEST_F(VelkTest, WordMatchingTwoGroupsTriggersBothLowerMaskFirst)
{
    dev.pal->appSpace[48] = 0x08; // preferred master set by the device
    dev.pal->appSpace[40] = 0x02; // now on bus power
    dev.delegate->userDcpReceived(0x6);
    EXPECT_EQ(dev.Event(8), item(kIdVelkDante, "true") + item(kIdVelkPowerMode, "2"));
    EXPECT_TRUE(dev.delegate->TakeUserNotifications().empty());
}

TEST_F(VelkTest, DantePreferredMasterSetIsWrittenToItsBit)
{
    EXPECT_EQ(dev.Set({{kIdVelkDante, "true"}}), item(kIdVelkDante, "true"));
    EXPECT_EQ(dev.pal->appSpace[48], 0x08);
    EXPECT_EQ(dev.pal->notifications.back(), 5u);
}

TEST_F(VelkTest, LockedReadsTrueWithoutLockedStatus)
{
    dev.pal->locked = false;
    EXPECT_EQ(dev.Event(6), item(idLocked, "true"));
}

TEST(FamilyHooks, WordsNoGroupActsOnAreStillTaken)
{
    MountedDevice dev; // Moravel: "dim-mute" and "temperature" have no Moravel action here
    ASSERT_TRUE(dev.Load());
    ErrorCapture quiet;
    dev.Initialise();
    dev.pal->appSpace[40] = 0x01;
    dev.delegate->userDcpReceived(0x7);
    dev.delegate->userDcpReceived(0x100);
    EXPECT_EQ(dev.Event(8), "");
    EXPECT_TRUE(dev.delegate->TakeUserNotifications().empty());
}

TEST(FamilyHooks, QuindelUsbDimMutePollsThePowerMode)
{
    MountedDevice dev("Quindel USB", 0x8200);
    ASSERT_TRUE(dev.Load());
    ErrorCapture quiet;
    dev.Initialise();
    dev.pal->appSpace[40] = 0x01;
    dev.delegate->userDcpReceived(0x1);
    EXPECT_EQ(dev.Event(8), item(idPowerMode, "1") + item(idTemperatureValue, "0"));
}
