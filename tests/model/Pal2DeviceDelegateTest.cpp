// The hardware adapter over a platform-library device: model detection,
// meters, chunked application-space transfers, firmware sequence and the
// events it passes on.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/Settings.h"
#include "server/model/Pal2DeviceDelegate.h"
#include "tests/model/FakePalDevice.h"
#include "tests/model/ModelTestSupport.h"

using modeltest::ErrorCapture;
using modeltest::errorOf;

namespace {

// Keeps the codes in the order they arrive and then runs the optional hook, so a test can look at
// the delegate's state at the very moment an event is sent, not only after the call has returned.
struct EventLog : IObserver<Pal2::DeviceDelegate>
{
    void Notify(uint32_t code, Pal2::DeviceDelegate*) override
    {
        codes.push_back(code);
        if (onEvent)
            onEvent(code);
    }
    std::vector<uint32_t> codes;
    // Empty unless a test sets it, hence the check in Notify: calling an empty std::function
    // throws std::bad_function_call.
    std::function<void(uint32_t)> onEvent;
};

// The delegate is built from the device, and default member initialisers run in declaration order,
// so device has to stay declared ahead of delegate.
struct AdapterTest : ::testing::Test
{
    std::shared_ptr<FakePalDevice> device = std::make_shared<FakePalDevice>();
    std::unique_ptr<Pal2::DeviceDelegate> delegate = std::make_unique<Pal2::DeviceDelegate>(device);
    EventLog events;

    // The delegate is only observed here, not mounted. A test that needs the model name or the
    // meter mask calls mount() itself, and can set up the device beforehand.
    void SetUp() override { delegate->AttachObserver(&events); }
};

} // namespace

TEST_F(AdapterTest, RegistersWithItsDeviceAndLeavesItOnDestruction)
{
    EXPECT_EQ(device->delegate, delegate.get());
    auto second = std::make_unique<Pal2::DeviceDelegate>(device);
    EXPECT_GT(second->Number(), delegate->Number());
    second.reset();
    // The device holds a single delegate pointer. The second adapter took it over on construction,
    // so its destruction leaves null there, although the first adapter is still alive.
    EXPECT_EQ(device->delegate, nullptr);
}

// Each row gives the two words of the identity answer, the range and then the ID within it, as the
// error texts for 9 and 7 show. The name is empty when either is unknown, but a failed command
// falls back to a default name.
TEST(AdapterDetection, ThunderboltIdentities)
{
    struct Case
    {
        std::vector<uint8_t> answer; // empty: the identity command fails
        std::string name;
        std::vector<std::string> errors;
        // Texts that must not be logged. The row (2, 1) needs this: its range is accepted and only
        // the general error appears, with no "Unrecognised" line.
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {FakePalDevice::words(1, 1), "Quindel QC", {}, {"Error detecting"}},
        {FakePalDevice::words(1, 2), "Quindel QD", {}, {"Error detecting"}},
        {FakePalDevice::words(1, 3), "Quindel QB", {}, {}},
        {FakePalDevice::words(1, 4), "Quindel QA", {}, {}},
        {FakePalDevice::words(1, 7), "", {"Unrecognised Quindel ID: 7", "Error detecting Thunderbolt device name"}, {}},
        {FakePalDevice::words(2, 1), "", {"Error detecting Thunderbolt device name"}, {"Unrecognised"}},
        {FakePalDevice::words(9, 1),
         "",
         {"Unrecognised device range: 9", "Error detecting Thunderbolt device name"},
         {}},
        {{}, "Quindel QC", {"Error detecting device name, assumming Quindel QC - "}, {"Thunderbolt device name"}},
    };
    for (const Case& c : cases)
    {
        auto device = std::make_shared<FakePalDevice>(2);
        device->identity = c.answer;
        Pal2::DeviceDelegate delegate(device);
        // Detection runs inside mount() and writes its errors there, so the capture has to exist
        // before that call.
        ErrorCapture capture;
        delegate.mount();
        const std::string errors = capture.Take();
        EXPECT_EQ(delegate.ModelName(), c.name) << errors;
        for (const auto& line : c.errors)
            EXPECT_NE(errors.find(line), std::string::npos) << line << " in " << errors;
        for (const auto& line : c.absent)
            EXPECT_EQ(errors.find(line), std::string::npos) << line << " in " << errors;
        const auto identity = device->commandsNumbered(5);
        // One query per mount, even when it fails: a failed identity command is not repeated. The
        // assertion also guards the indexing below.
        ASSERT_EQ(identity.size(), 1u);
        EXPECT_EQ(identity[0].category, 0x800);
        EXPECT_EQ(identity[0].request, FakePalDevice::words(0, 8));
    }
}

TEST(AdapterDetection, UsbProductIds)
{
    // 0x8209 lies between two known products and must still give no name, so the lookup has to
    // match exact ids and not ranges.
    const std::vector<std::pair<uint32_t, std::string>> cases = {{0x8200, "Moravel MC (2nd Gen)"},
                                                                 {0x8205, "Moravel MA (2nd Gen)"},
                                                                 {0x8206, "Quindel QA USB"},
                                                                 {0x8208, "Quindel QC USB"},
                                                                 {0x820A, "Quindel+ QA"},
                                                                 {0x820C, "Quindel+ QC"},
                                                                 {0x8210, "Moravel MB (3rd Gen)"},
                                                                 {0x8215, "Moravel MH (3rd Gen)"},
                                                                 {0x8209, ""},
                                                                 {0x1234, ""}};
    for (const auto& [product, name] : cases)
    {
        auto device = std::make_shared<FakePalDevice>(product);
        Pal2::DeviceDelegate delegate(device);
        ErrorCapture capture;
        delegate.mount();
        const std::string errors = capture.Take();
        EXPECT_EQ(delegate.ModelName(), name) << std::hex << product;
        // Compares two truth values: the error must be logged when the name is empty and must be
        // missing when a name was found.
        EXPECT_EQ(errors.find("Error detecting USB device name") != std::string::npos, name.empty()) << errors;
    }
}

TEST_F(AdapterTest, CallbacksBecomeDeviceEvents)
{
    delegate->mount();
    delegate->sampleRateChanged();
    delegate->clockSourceChanged();
    delegate->clockLockChanged();
    delegate->bufferSizeChanged();                                                 // not passed on
    delegate->firmwareProgress(10, Pal::DeviceDelegate::FirmwareOperation::Erase); // no update running
    delegate->unmount();
    // In call order: 2 for the mount, 4 for the sample rate, 5 for the clock source, 6 for the
    // clock lock and 3 for the unmount. Observers depend on these numbers, so they can't be
    // reassigned freely.
    EXPECT_EQ(events.codes, (std::vector<uint32_t>{2, 4, 5, 6, 3}));
}

TEST_F(AdapterTest, UserNotificationsAreQueuedUntilTaken)
{
    delegate->userDcpReceived(0x10);
    delegate->userDcpReceived(0x400000);
    // The event says only that something arrived. The values wait in the queue, where two arrivals
    // before a take are both kept, in order.
    EXPECT_EQ(events.codes, (std::vector<uint32_t>{8, 8}));
    EXPECT_EQ(delegate->TakeUserNotifications(), (std::vector<uint32_t>{0x10, 0x400000}));
    // Taking empties the queue, so a notification is handed out once.
    EXPECT_TRUE(delegate->TakeUserNotifications().empty());
}

TEST_F(AdapterTest, MetersInDecibels)
{
    device->bits = 24;
    delegate->mount();
    // 24 bits give 2^24 - 1 = 0xFFFFFF, which serves both as the mask on raw peaks and as the full
    // scale they are divided by.
    EXPECT_EQ(delegate->MeterMask(), 0xFFFFFFu);
    // Worked through: 0xFFFFFF / 0xFFFFFF is 1, or 0 dB. 16 / 16777215 is about 0.00000095, which
    // would be -120.4 dB but falls under the limit and reads as the floor of -128. 0x7FFFFF is
    // about half, and 20 * log10(0.5) is -6.02 dB.
    device->peaks = {0xFFFFFF, 0, 16, 0xFF000000u | 0xFFFFFF, 0x7FFFFF};
    // Filled with 1.0, a value that none of the checks below accepts, so a level that ReadMeters
    // leaves unwritten shows up.
    std::vector<float> levels(5, 1.0f);
    ASSERT_TRUE(delegate->ReadMeters(levels));
    EXPECT_NEAR(levels[0], 0.0f, 0.001f);
    EXPECT_EQ(levels[1], -128.0f);
    EXPECT_EQ(levels[2], -128.0f);        // below one millionth of full scale
    EXPECT_NEAR(levels[3], 0.0f, 0.001f); // bits above the mask are ignored
    EXPECT_NEAR(levels[4], -6.02f, 0.01f);

    device->failPeaks = true;
    // A failed peak read is told by the return value, not by an exception as in the
    // application-space calls.
    EXPECT_FALSE(delegate->ReadMeters(levels));
}

TEST(AdapterMeters, WideReadingsAreClampedTo32Bits)
{
    // Shifting a 32-bit value by 32 or more is undefined in C++, so these widths can't go through
    // the plain (1 << bits) - 1 and need the clamp.
    for (const uint8_t bits : {uint8_t(32), uint8_t(40), uint8_t(255)})
    {
        auto device = std::make_shared<FakePalDevice>();
        device->bits = bits;
        Pal2::DeviceDelegate delegate(device);
        delegate.mount();
        EXPECT_EQ(delegate.MeterMask(), 0xFFFFFFFFu) << int(bits);
        device->peaks = {0xFFFFFFFFu};
        std::vector<float> levels(1);
        ASSERT_TRUE(delegate.ReadMeters(levels));
        EXPECT_NEAR(levels[0], 0.0f, 0.001f);
    }
    EXPECT_EQ(Pal2::DeviceDelegate::MeterMaskForBits(0), 0u);
    // The widest mask below the clamp: 2^31 - 1. Together with 0 bits it covers both ends of the
    // ordinary calculation.
    EXPECT_EQ(Pal2::DeviceDelegate::MeterMaskForBits(31), 0x7FFFFFFFu);
}

TEST_F(AdapterTest, WritesAreCutIntoChunksAndFollowedByTheNotification)
{
    std::vector<uint8_t> data(2500);
    // The pattern repeats every 256 bytes and 1016 is not a multiple of 256, so a chunk written
    // twice or at a neighbour's place doesn't match by chance.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    delegate->SetAppSpaceData(100, 42, data.data(), static_cast<uint32_t>(data.size()));

    const auto writes = device->commandsNumbered(1);
    ASSERT_EQ(writes.size(), 3u);
    // Each request is an 8-byte header, offset then size, followed by at most 1016 data bytes,
    // 1024 in all. From 100 the offsets go to 100 + 1016 = 1116 and 1116 + 1016 = 2132, which
    // leaves 2500 - 2032 = 468 bytes for the last chunk.
    const uint32_t offsets[] = {100, 1116, 2132};
    const uint32_t sizes[] = {1016, 1016, 468};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(FakePalDevice::le32(writes[i].request.data()), offsets[i]);
        EXPECT_EQ(FakePalDevice::le32(writes[i].request.data() + 4), sizes[i]);
        EXPECT_EQ(writes[i].request.size(), 8 + sizes[i]);
    }
    EXPECT_TRUE(std::equal(data.begin(), data.end(), device->appSpace.begin() + 100));
    EXPECT_EQ(device->notifications, (std::vector<uint32_t>{42}));
    // The notification has to be the last command: sent any earlier, it would announce data that
    // is only partly written.
    EXPECT_EQ(device->commands.back().command, 2);

    device->commands.clear();
    // A null pointer is accepted with a length of zero. No write goes out, yet the notification
    // still does, so a caller can use this to notify alone.
    delegate->SetAppSpaceData(0, 7, nullptr, 0);
    ASSERT_EQ(device->commands.size(), 1u); // only the notification
    EXPECT_EQ(device->commands[0].command, 2);
}

TEST_F(AdapterTest, ShortAnswersAreFollowedUpAndFailuresLeaveTheBufferAlone)
{
    for (size_t i = 0; i < device->appSpace.size(); ++i)
        device->appSpace[i] = uint8_t(i);
    device->maxAnswer = 300;
    std::vector<uint8_t> buffer(1500, 0xEE);
    delegate->GetAppSpaceData(10, buffer.data(), static_cast<uint32_t>(buffer.size()));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), device->appSpace.begin() + 10));
    // Each answer moves the read on by the 300 bytes it really held, not by the size asked for, so
    // 1500 bytes take five requests.
    EXPECT_EQ(device->commandsNumbered(0).size(), 5u);

    std::vector<uint8_t> untouched(16, 0xEE);
    device->failCommand = [](uint16_t command) { return command == 0; };
    ErrorCapture capture;
    const std::string error = errorOf([&] { delegate->GetAppSpaceData(0, untouched.data(), 16); });
    // rfind with position 0 is a test for the start of the text; what follows the prefix is left
    // open.
    EXPECT_EQ(error.rfind("Error getting AppSpace data: ", 0), 0u) << error;
    EXPECT_EQ(untouched, std::vector<uint8_t>(16, 0xEE));
    // The failure is both thrown to the caller and written to the error log, so a caller that logs
    // it again would double the line.
    EXPECT_NE(capture.Take().find(" -ERROR- Exception: Error getting AppSpace data: "), std::string::npos);
}

TEST_F(AdapterTest, EmptyAnswerEndsAReadAsAFailure)
{
    // Without this end the read would ask again for ever.
    device->emptyAnswers = true;
    std::vector<uint8_t> buffer(8, 0xEE);
    ErrorCapture capture;
    const std::string error = errorOf([&] { delegate->GetAppSpaceData(0, buffer.data(), 8); });
    EXPECT_EQ(error.rfind("Error getting AppSpace data: ", 0), 0u) << error;
    // An empty answer makes no progress, so it counts as a failure at once and is not asked for a
    // second time.
    EXPECT_EQ(device->commandsNumbered(0).size(), 1u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(8, 0xEE));
}

TEST_F(AdapterTest, ErrorTextsOfTheWrappedCalls)
{
    ErrorCapture capture;
    device->failSetSampleRate = true;
    EXPECT_EQ(errorOf([&] { delegate->SetSampleRate(96000); }), "Error setting sample rate to 96000 - rate refused");
    // Command 2 fails as well, yet the write below reports command 1: the first failure ends the
    // call before its notification. Commands 1 and 8 are the two kinds of application-space write,
    // each with its own error text.
    device->failCommand = [](uint16_t command) { return command == 1 || command == 2 || command == 8; };
    const uint8_t byte = 1;
    EXPECT_EQ(errorOf([&] { delegate->SetAppSpaceData(0, 0, &byte, 1); }),
              "Error setting AppSpace data: command 1 failed");
    EXPECT_EQ(errorOf([&] { delegate->SetDanteAppSpaceData(0, 0, &byte, 1); }),
              "Error setting Dante AppSpace data: command 8 failed");
    EXPECT_EQ(errorOf([&] { delegate->SendNotification(5); }), "Error sending notification: command 2 failed");
    EXPECT_EQ(errorOf([&] { delegate->RouterSize(3); }), "Unsupported router buffer");
    EXPECT_EQ(errorOf([&] { delegate->GetRouter(7, 0, 1); }), "Unsupported router buffer");
    EXPECT_EQ(errorOf([&] { delegate->Unsupported(); }), "Not implemented");
    device->failReset = true;
    EXPECT_EQ(errorOf([&] { delegate->ResetDevice(); }), "Error resetting device: reset refused");
}

TEST_F(AdapterTest, RouterAndMixerCalls)
{
    EXPECT_EQ(delegate->RouterSize(1), 65u);
    device->routing = false;
    // A device without routing reports a size of 0 instead of throwing, unlike an unknown buffer
    // number. Reading entries from buffer 0 below still works.
    EXPECT_EQ(delegate->RouterSize(1), 0u);
    // The arguments are the buffer, the first entry and the count: three entries starting at index
    // 4.
    EXPECT_EQ(delegate->GetRouter(0, 4, 3), (std::vector<uint32_t>{4, 5, 6}));
    EXPECT_TRUE(delegate->GetRouter(0, 0, 0).empty());

    const float gains[2] = {1.0f, 0.5f};
    delegate->SetMixerCoefficients(3, 0, gains, 2);
    // Both gains travel in one device call. The mix (3) and the first input (0) differ, so the
    // checks below would notice if the two were swapped on the way.
    ASSERT_EQ(device->mixerCalls.size(), 1u);
    EXPECT_EQ(device->mixerCalls[0].firstInput, 0);
    EXPECT_EQ(device->mixerCalls[0].mix, 3);
}

namespace {

// Firmware images in the program's firmware folder, removed afterwards.
struct FirmwareFiles
{
    // Creates the folder if need be and notes each path, so that the destructor removes just these
    // files and leaves the folder and its other contents alone.
    explicit FirmwareFiles(const std::vector<std::pair<std::string, size_t>>& files)
    {
        std::filesystem::create_directories(Pal2::DeviceDelegate::FirmwareFolder());
        for (const auto& [name, size] : files)
        {
            const auto path = Pal2::DeviceDelegate::FirmwareFolder() / name;
            // The temporary stream is closed at the end of this statement, so the whole image is
            // on disk before an update reads it.
            std::ofstream(path, std::ios::binary) << std::string(size, 'x');
            paths.push_back(path);
        }
    }
    ~FirmwareFiles()
    {
        for (const auto& path : paths)
            std::filesystem::remove(path);
    }
    // The process id keeps test processes that run at the same time from overwriting or deleting
    // each other's images in the shared folder.
    static std::string unique(const std::string& name) { return std::to_string(getpid()) + "-" + name; }
    std::vector<std::filesystem::path> paths;
};

// The name selects the segment on the device, while the nickname appears in messages about the
// image file. The file is a bare name, looked up in the firmware folder.
std::shared_ptr<FirmwareSegment> segment(const std::string& name, const std::string& file)
{
    auto s = std::make_shared<FirmwareSegment>();
    s->name = name;
    s->nickname = name + " image";
    s->file = std::filesystem::path(file).wstring();
    return s;
}

} // namespace

TEST_F(AdapterTest, FirmwareUpdateProgressesOverAllStepsAndResets)
{
    const std::string boot = FirmwareFiles::unique("boot.bin"), main = FirmwareFiles::unique("main.bin");
    FirmwareFiles files({{boot, 1000}, {main, 3000}});
    // Reads the progress from inside the device's programming step, since after the update only
    // the final 100 could be seen.
    device->progressProbe = [this] { return delegate->ProgressPercent(); };
    // Every segment counts twice, once for erasing and once for programming: 2 * 1000 + 2 * 3000 =
    // 8000 bytes. The integer divisions below give 18 and 81 percent.
    delegate->UpdateFirmware({segment("App_Boot", boot), segment("App_Main", main)});

    // Each segment is programmed with the device's read-back check.
    EXPECT_EQ(device->nvmLog,
              (std::vector<std::string>{"erase 0", "program 0 1000 checked", "erase 1", "program 1 3000 checked"}));
    // Ranges (0,1000) (1000,1000) (2000,3000) (5000,3000): half of each
    // programming step reads as its share of 8000 bytes.
    EXPECT_EQ(device->progressSeen, (std::vector<uint32_t>{(1000 + 500) * 100 / 8000, (5000 + 1500) * 100 / 8000}));
    // One reset for the whole update, not one per segment.
    EXPECT_EQ(device->resets, 1);
    EXPECT_EQ(delegate->ProgressPercent(), 100u);
    // Erase and two program reports per segment, then the end of the checks;
    // the check's own reports move nothing.
    EXPECT_EQ(std::count(events.codes.begin(), events.codes.end(), 7u), 7);
}

TEST_F(AdapterTest, FirmwareProgressNeverFallsAndReaches100OnlyOnceChecked)
{
    const std::string file = FirmwareFiles::unique("steady.bin");
    FirmwareFiles files({{file, 2000}});
    std::vector<uint32_t> seen;
    device->progressProbe = [&] { return delegate->ProgressPercent(); };
    events.onEvent = [&](uint32_t code) {
        if (code == 7)
            seen.push_back(delegate->ProgressPercent());
    };
    device->programFailures = 2; // two retries start the programming over
    delegate->UpdateFirmware({segment("App_Main", file)});
    // An empty list would pass the sorting check and make back() undefined, so the test stops here
    // if no progress was reported.
    ASSERT_FALSE(seen.empty());
    // Equal neighbours are allowed: while a retry programs the same bytes again, the progress may
    // stand still but must not drop.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << testing::PrintToString(seen);
    // Exactly one 100, and it is the last value. The end of programming must therefore report
    // less, even though all bytes are written, because the check is still to come.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 100u), 1) << testing::PrintToString(seen);
    EXPECT_EQ(seen.back(), 100u);
    EXPECT_EQ(device->resets, 1);
}

TEST_F(AdapterTest, FirmwareStepsAreRetriedTenTimes)
{
    const std::string file = FirmwareFiles::unique("retry.bin");
    FirmwareFiles files({{file, 100}});
    ErrorCapture capture;

    // Nine failures leave the tenth and last attempt to succeed, so the update goes through as
    // usual.
    device->eraseFailures = 9;
    delegate->UpdateFirmware({segment("App_Main", file)});
    EXPECT_EQ(device->resets, 1);

    device->nvmLog.clear();
    // One failure more uses up all ten attempts, and the text of the device's error reaches the
    // caller behind the segment's name.
    device->eraseFailures = 10;
    EXPECT_EQ(errorOf([&] { delegate->UpdateFirmware({segment("App_Main", file)}); }),
              "Error updating App_Main segment: erase failed 0");
    EXPECT_EQ(device->nvmLog.size(), 10u); // nothing programmed
    EXPECT_EQ(device->resets, 1);          // and no reset
    // The update before this one succeeded, so the 0 shows that a failed update puts the progress
    // back and doesn't leave an old value standing.
    EXPECT_EQ(delegate->ProgressPercent(), 0u);
}

TEST_F(AdapterTest, ASegmentThatDoesNotReadBackIsNotResetInto)
{
    const std::string file = FirmwareFiles::unique("bad-crc.bin");
    FirmwareFiles files({{file, 100}});
    ErrorCapture capture;
    device->crcMismatch = true;
    EXPECT_EQ(errorOf([&] { delegate->UpdateFirmware({segment("App_Main", file)}); }),
              "Error updating App_Main segment: Device CRC doesn't match");
    // The image is already written when the check fails. Holding back the reset keeps the device
    // from being restarted into contents that differ from the file.
    EXPECT_EQ(device->resets, 0);
    EXPECT_EQ(delegate->ProgressPercent(), 0u);
}

TEST_F(AdapterTest, FirmwarePreparationFailuresTouchNothing)
{
    const std::string empty = FirmwareFiles::unique("empty.bin"), good = FirmwareFiles::unique("good.bin");
    FirmwareFiles files({{empty, 0}, {good, 10}});
    ErrorCapture capture;
    EXPECT_EQ(errorOf([&] {
                  // The good image comes first on purpose. As nothing is erased for it either, all
                  // the images must be loaded and checked before the first step on the device.
                  delegate->UpdateFirmware({segment("App_Main", good), segment("App_Boot", empty)});
              }),
              "Couldn't load App_Boot image firmware file: " + empty);
    EXPECT_EQ(errorOf([&] { delegate->UpdateFirmware({segment("App_Missing", good)}); }),
              "Couldn't find the segment App_Missing");
    EXPECT_EQ(errorOf([&] {
                  delegate->UpdateFirmware({segment("App_Main", FirmwareFiles::unique("none.bin"))});
              }).rfind("Failed to load ", 0),
              0u);
    // Only plain names of files in the firmware folder.
    for (const std::string& name :
         std::vector<std::string>{"../" + good, "sub/" + good, "..", ".", "", "/etc/hostname", "a\\b.bin"})
        EXPECT_EQ(errorOf([&] { delegate->UpdateFirmware({segment("App_Main", name)}); }),
                  "Invalid App_Main image firmware file name: " + name)
            << name;
    // An image larger than its segment.
    device->segmentSize = 9;
    // One byte too many is enough to be refused: 10 bytes against 9. The message names both sizes.
    EXPECT_EQ(errorOf([&] { delegate->UpdateFirmware({segment("App_Main", good)}); }),
              "Firmware file " + good + " (10 bytes) does not fit the segment App_Main (9 bytes)");
    // The log and the counters are not cleared in between, so these checks cover every refused
    // update above.
    EXPECT_TRUE(device->nvmLog.empty());
    EXPECT_EQ(device->resets, 0);
    EXPECT_EQ(delegate->ProgressPercent(), 0u);
}

// A reset whose command fails took when the driver answers, to the check
// after it, that the device is gone (it restarted before its answer was out);
// a device that still answers, even with an error status, refused it.
TEST_F(AdapterTest, AFailedResetCountsAsDoneOnlyWhenTheDeviceIsGone)
{
    struct Case
    {
        const char* pingFailure; // nullptr: the ping is answered
        bool restarted;
    };
    for (const Case& c : {Case{nullptr, false}, Case{"Device returned an error: 9", false},
                          Case{"Device returned an error: 1", false}, Case{"Device returned an error: 4", true},
                          Case{"ioctl error: DiceRootDriverWin::ioctl() DeviceIoControl failed fatally!", true}})
    {
        SCOPED_TRACE(c.pingFailure != nullptr ? c.pingFailure : "ping answered");
        device->failReset = true;
        device->commandFailure = c.pingFailure != nullptr ? c.pingFailure : "";
        // Only command 0, the check after the reset, is made to fail; the reset itself is refused
        // through failReset in each case.
        device->failCommand = [&](uint16_t command) { return c.pingFailure != nullptr && command == 0; };
        ErrorCapture capture;
        // The reset's own failure is what a refusal reports.
        EXPECT_EQ(errorOf([&] { delegate->ResetDevice(); }),
                  c.restarted ? "" : "Error resetting device: reset refused");
        // The restore applies the same rule but passes on the bare reason, without the "Error
        // resetting device: " prefix that ResetDevice adds.
        EXPECT_EQ(errorOf([&] { delegate->RestoreFactoryDefaults(); }), c.restarted ? "" : "reset refused");
        // The check is one system command after each failed reset.
        EXPECT_EQ(std::count_if(device->commands.begin(), device->commands.end(),
                                [](const auto& command) { return command.category == 0 && command.command == 0; }),
                  2);
        // The device is shared by all cases, so its commands are cleared for the next one to count
        // only its own two checks.
        device->commands.clear();
    }
}

TEST_F(AdapterTest, FactoryRestoreErasesAppSettingsOnly)
{
    delegate->RestoreFactoryDefaults();
    // Segment 2 is App_Settings, next to 0 for App_Boot and 1 for App_Main. It is erased and not
    // programmed again, and the firmware segments stay as they are.
    EXPECT_EQ(device->nvmLog, (std::vector<std::string>{"erase 2"}));
    EXPECT_EQ(device->resets, 1);
    EXPECT_TRUE(events.codes.empty()); // no progress outside an update

    device->segments = {"App_Boot"};
    ErrorCapture capture;
    EXPECT_EQ(errorOf([&] { delegate->RestoreFactoryDefaults(); }), "Couldn't find App_Settings segment");
    // Still the reset from the first restore: a missing segment ends the call before the device is
    // restarted.
    EXPECT_EQ(device->resets, 1);
    // Its caller writes the one line about the failed restore.
    EXPECT_EQ(capture.Take(), "");
}
