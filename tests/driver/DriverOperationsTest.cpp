// The driver interface's operations on an opened device: what they report,
// which arguments they refuse, and the error texts of a failed init.

#include "tests/driver/DriverFixture.h"

#include "platform/Registry.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <thread>

namespace drivertest {
namespace {

using namespace asio;

std::string errorText(AsioDice& driver)
{
    // Zeroed so that a driver that writes nothing reads as an empty text.
    char text[128] = {};
    driver.getErrorMessage(text);
    return text;
}

TEST_F(DriverTest, IdentityBeforeAndAfterInit)
{
    auto driver = makeDriver();
    char name[32] = {};
    driver->getDriverName(name);
    EXPECT_STREQ(name, "Kestrovan Thunderbolt ASIO");
    EXPECT_EQ(uint32_t(driver->getDriverVersion()), 0x877D000Fu);
    EXPECT_EQ(errorText(*driver), "");
    // Nothing to report before a device is open.
    int32_t inputs = -1, outputs = -1;
    EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_NotPresent);
    // The same two variables stand in for all four outputs, because only the returned error is
    // checked.
    EXPECT_EQ(driver->getBufferSize(&inputs, &outputs, &inputs, &outputs), ASE_NotPresent);
    EXPECT_EQ(driver->outputReady(), ASE_NotPresent);
}

TEST_F(DriverTest, InitFailuresGiveTheirTexts)
{
    struct Case
    {
        std::vector<std::string> setup;
        bool plug;
        std::string text;
    };
    // The order matters: the case without a device must come first, since nothing unplugs it once
    // a later case has plugged it. The code in the last text is -994 printed as unsigned 32-bit:
    // 0x100000000 - 0x3e2 = 0xfffffc1e.
    const std::vector<Case> cases = {
        {{}, false, "Cannot open Kestrovan Thunderbolt ASIO. (Error code: 0x2)\n"},
        {{"stream", "refuse", "version", "0x6013"},
         true,
         "Cannot open Kestrovan Thunderbolt ASIO. Version mismatch.\n"},
        {{"stream", "refuse", "open", "-994"},
         true,
         "Cannot initialize Kestrovan Thunderbolt ASIO. (Error code: 0xfffffc1e)\n"},
    };
    bool plugged = false;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        if (c.plug && !plugged)
        {
            control({"plug", kThunderboltModel});
            plugged = true;
        }
        if (!c.setup.empty())
            control(c.setup);
        // A new object for each case, so an error text cannot carry over from the case before.
        auto driver = makeDriver();
        EXPECT_EQ(driver->init(nullptr), kAsioFalse);
        EXPECT_EQ(errorText(*driver), c.text);
        // Both refusals are lifted whichever one the case had set, so the next case sees its own
        // setup alone. 0x6014 is the version the driver accepts, as the init after the loop shows.
        control({"stream", "refuse", "version", "0x6014"});
        control({"stream", "refuse", "open", "0"});
    }
    // The device is free again after every failure: a later init works.
    auto driver = makeDriver();
    EXPECT_EQ(driver->init(nullptr), kAsioTrue);
    // The other build's device does not count.
    EXPECT_EQ(errorText(*driver), "");
}

TEST_F(DriverTest, InitRetriesWhileAnotherClientHoldsTheDevice)
{
    control({"plug", kThunderboltModel});
    // Makes the emulator refuse a second open while the first client holds the device.
    control({"stream", "exclusive", "1"});
    auto holder = makeDriver();
    ASSERT_EQ(holder->init(nullptr), kAsioTrue);
    auto second = makeDriver();
    // 61 answers have 60 gaps between them, and 60 * 50 ms = 3000 ms; the lower bound below leaves
    // 100 ms of tolerance. A steady clock keeps changes of the system time out of the measurement.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(second->init(nullptr), kAsioFalse);
    // 61 busy answers 50 ms apart.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2900));
    EXPECT_EQ(errorText(*second), "Cannot open Kestrovan Thunderbolt ASIO. (Error code: 0xaa)\n");
    // Releasing the first driver frees the device. The second object, whose init has just failed,
    // can then be initialized without being made anew.
    holder.reset();
    EXPECT_EQ(second->init(nullptr), kAsioTrue);
}

TEST_F(DriverTest, InitOnAStartedObjectWhoseDeviceWentCannotOpenItUntilItIsBack)
{
    struct Case
    {
        const char* text;
        bool kernelStarts; // else the kernel driver refused the start
        bool disposeFirst; // the host stopped and disposed its buffers before the init
    };
    const std::vector<Case> cases = {
        {"streaming, disposed", true, true},
        {"streaming, buffers kept", true, false},
        {"start refused, disposed", false, true},
    };
    // Set once for all cases and equal to their buffer size of 64, so that the single step near
    // the end of each case brings a switch.
    control({"stream", "period", "64"});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        control({"plug", kThunderboltModel, "TBGONE"});
        TestHost host; // outlives the driver, which calls it
        auto driver = makeDriver();
        ASSERT_NO_FATAL_FAILURE(initAndCreateBuffers(*driver, host, 64));
        // The refusal must be in place before start() and is lifted right after it, or the restart
        // at the end of the case would be refused too.
        control({"stream", "refuse", "start", c.kernelStarts ? "0" : "-997"});
        // The kernel driver's -997 reaches the host as ASE_InvalidMode. The object nevertheless
        // counts as started: the init that follows succeeds in this case as well.
        ASSERT_EQ(driver->start(), c.kernelStarts ? ASE_OK : ASE_InvalidMode);
        control({"stream", "refuse", "start", "0"});
        // A started object keeps its device: init answers at once.
        EXPECT_EQ(driver->init(nullptr), kAsioTrue);
        control({"unplug", "TBGONE"});
        // The driver notices the removal on its own time, so the test waits for it before calling
        // init. The expected figure is 1 in each case because every case makes a new driver.
        ASSERT_TRUE(testsupport::waitUntil([&] { return driver->figures().removals == 1; }));
        // When this is skipped, the init below meets an object that still has its buffers and has
        // not been stopped, and it must fail with the same text.
        if (c.disposeFirst)
        {
            EXPECT_EQ(driver->stop(), ASE_OK);
            EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        }
        EXPECT_EQ(driver->init(nullptr), kAsioFalse);
        EXPECT_EQ(errorText(*driver), "Cannot open Kestrovan Thunderbolt ASIO. (Error code: 0x2)\n");
        // It comes back: the same object opens it again and streams.
        control({"plug", kThunderboltModel, "TBGONE"});
        // Kept buffers have to go before the restart, because createBuffers refuses while a set
        // exists. In the other cases they are gone already, and a second dispose would be refused.
        if (!c.disposeFirst)
        {
            EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        }
        // Calls init again, which now has to open the returned device, and rebuilds the host's
        // buffer entries with null pointers before creating buffers.
        ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, 64));
        control({"stream", "step"});
        EXPECT_TRUE(host.waitForSwitches(1));
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        // The driver goes before the device does, and the next case plugs a device under the same
        // instance name.
        driver.reset();
        control({"unplug", "TBGONE"});
    }
}

TEST_F(DriverTest, ChannelsNamesAndClock)
{
    // Interface class 0 with no inputs and two outputs, set before the device is plugged and
    // opened.
    control({"stream", "channels", "0", "0", "2"});
    control({"plug", kThunderboltModel});
    auto driver = makeDriver();
    ASSERT_EQ(driver->init(nullptr), kAsioTrue);
    int32_t inputs = -1, outputs = -1;
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 0);
    EXPECT_EQ(outputs, 2);

    AsioChannelInfo info;
    info.channel = 1;
    info.isInput = kAsioFalse;
    ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
    // Names count from 1 while channel numbers count from 0, so channel 1 is "Output 2".
    EXPECT_STREQ(info.name, "Output 2");
    EXPECT_EQ(info.type, ASIOSTInt32LSB);
    EXPECT_EQ(info.isActive, kAsioFalse);
    EXPECT_EQ(info.channelGroup, 0);
    // One past the last output, the first input of a device that has none, and a negative number.
    for (auto [channel, input] : {std::pair(2, kAsioFalse), std::pair(0, kAsioTrue), std::pair(-1, kAsioFalse)})
    {
        AsioChannelInfo outside;
        outside.channel = channel;
        outside.isInput = input;
        EXPECT_EQ(driver->getChannelInfo(&outside), ASE_InvalidParameter) << channel;
    }

    AsioClockSource clocks[2];
    // The count is the array's capacity on the way in and the number of sources on the way out: 0
    // is refused, while 2 comes back as 1.
    int32_t count = 0;
    EXPECT_EQ(driver->getClockSources(clocks, &count), ASE_InvalidParameter);
    count = 2;
    ASSERT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(clocks[0].name, "USB");
    EXPECT_EQ(clocks[0].associatedChannel, -1);
    EXPECT_EQ(clocks[0].isCurrentSource, kAsioTrue);
    EXPECT_EQ(driver->setClockSource(0), ASE_OK);
    // The index after the only source.
    EXPECT_EQ(driver->setClockSource(1), ASE_InvalidParameter);
}

TEST_F(DriverTest, NoChannelsAtAllIsNotPresent)
{
    control({"stream", "channels", "0", "0", "0"});
    control({"plug", kThunderboltModel});
    auto driver = makeDriver();
    // The device opens although it has no channels; it is getChannels that reports the lack. One
    // direction without channels is accepted, as ChannelsNamesAndClock shows with 0 inputs and 2
    // outputs.
    ASSERT_EQ(driver->init(nullptr), kAsioTrue);
    int32_t inputs = -1, outputs = -1;
    EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_NotPresent);
}

TEST_F(DriverTest, SampleRates)
{
    control({"plug", kThunderboltModel});
    auto driver = makeDriver();
    ASSERT_EQ(driver->init(nullptr), kAsioTrue);
    AsioSampleRate rate = 0;
    EXPECT_EQ(driver->getSampleRate(nullptr), ASE_InvalidParameter);
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000);

    EXPECT_EQ(driver->canSampleRate(96000), ASE_OK);
    EXPECT_EQ(driver->canSampleRate(12345), ASE_NoClock); // the kernel driver's answer
    // Every ordered comparison with NaN is false, so a plain range check can let it through, and
    // converting it to an integer is undefined. Infinity and 1e12 do not fit a 32-bit rate either.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    for (double refused : {32000.0, nan, infinity, -48000.0, 1e12})
    {
        EXPECT_EQ(driver->setSampleRate(refused), ASE_NoClock) << refused;
        EXPECT_EQ(driver->canSampleRate(refused), ASE_NoClock) << refused;
    }
    // None of the five refused rates may have replaced the current one.
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000);

    // The fraction is cut off, not rounded: 44100.7 becomes 44100, not 44101.
    EXPECT_EQ(driver->setSampleRate(44100.7), ASE_OK);
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100);
    // The timing constants follow: 22675 ns per sample at 44100 Hz.
    EXPECT_EQ(driver->periodLengthNs(), 0); // no buffers yet
}

TEST_F(DriverTest, BufferSizesAndLatencies)
{
    control({"plug", kThunderboltModel});
    auto driver = makeDriver();
    ASSERT_EQ(driver->init(nullptr), kAsioTrue);
    int32_t minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(driver->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(minimum, 32);
    EXPECT_EQ(maximum, 2048);
    EXPECT_EQ(preferred, 256);
    // In ASIO a granularity of -1 means the sizes are powers of two from minimum to maximum: 32,
    // 64, 128 and so on to 2048.
    EXPECT_EQ(granularity, -1);
    int32_t input = 0, output = 0;
    ASSERT_EQ(driver->getLatencies(&input, &output), ASE_OK);
    // No buffers exist yet, so the latencies are based on the preferred size: 256 + 16 = 272 for
    // input and 256 + 32 = 288 for output.
    EXPECT_EQ(input, 256 + 16);
    EXPECT_EQ(output, 256 + 32);
}

TEST_F(DriverTest, GettersWhileAnotherThreadChangesTheRateReadOneDeviceState)
{
    // The device has another channel count at each rate, so every change
    // rebuilds the channel lists at another length.
    const uint32_t counts[] = {2, 9, 40};
    const double rates[] = {48000, 96000, 192000};
    constexpr int kChanges = 150;
    control({"stream", "channels", "0", "2", "2"});
    control({"plug", kThunderboltModel});
    auto driver = makeDriver();
    ASSERT_EQ(driver->init(nullptr), kAsioTrue);
    int32_t inputLatency = 0, outputLatency = 0;
    // Taken before the other thread starts. The latencies do not depend on the rate or the channel
    // count, so each later reading must equal these.
    ASSERT_EQ(driver->getLatencies(&inputLatency, &outputLatency), ASE_OK);

    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int n = 0; n < kChanges; ++n)
        {
            const auto count = std::to_string(counts[n % 3]);
            // The new count is set before the rate, because the driver reads the channels again
            // when the rate changes. Using n % 3 for both ties each count to one rate: 2 at 48000,
            // 9 at 96000 and 40 at 192000.
            control({"stream", "channels", "0", count, count});
            EXPECT_EQ(driver->setSampleRate(rates[n % 3]), ASE_OK);
        }
        // Set after the last change, so the reading loop overlaps the changes and then ends.
        done = true;
    });
    int channelsSeen = 0;
    while (!done)
    {
        int32_t input = 0, output = 0;
        EXPECT_EQ(driver->getLatencies(&input, &output), ASE_OK);
        EXPECT_EQ(input, inputLatency);
        EXPECT_EQ(output, outputLatency);
        int32_t inputs = 0, outputs = 0;
        ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
        EXPECT_EQ(inputs, outputs); // both counts from one answer
        // Goes up to the largest of the three counts. The count can change between getChannels and
        // these calls, so a refusal is no failure, but an accepted answer must be complete and
        // belong to the channel asked for.
        for (int32_t channel = 0; channel < 40; ++channel)
            for (const AsioBool isInput : {kAsioTrue, kAsioFalse})
            {
                AsioChannelInfo info;
                info.channel = channel;
                info.isInput = isInput;
                // A channel the device does not have at this moment is refused.
                if (driver->getChannelInfo(&info) != ASE_OK)
                    continue;
                ++channelsSeen;
                EXPECT_EQ(info.channel, channel);
                EXPECT_EQ(info.isInput, isInput);
                EXPECT_EQ(info.type, ASIOSTInt32LSB);
                EXPECT_EQ(std::string(info.name), (isInput ? "Input " : "Output ") + std::to_string(channel + 1));
            }
    }
    changer.join();
    // Without this the test would pass even if every channel query had been refused.
    EXPECT_GT(channelsSeen, 0);
}

TEST_F(DriverTest, FutureSelectors)
{
    // No init is called: these answers do not depend on an open device.
    auto driver = makeDriver();
    // In ASIO, future() reports success as ASE_SUCCESS, a value other than ASE_OK. ASE_NotPresent
    // marks selectors the driver knows but does not offer, and ASE_InvalidParameter those it does
    // not recognize, among them kAsioCanTransport.
    const std::vector<std::pair<int32_t, AsioError>> cases = {
        {kAsioCanTimeInfo, ASE_SUCCESS},
        {kPrivateOpenFlagSelector, ASE_SUCCESS},
        {kAsioEnableTimeCodeRead, ASE_NotPresent},
        {kAsioDisableTimeCodeRead, ASE_NotPresent},
        {kAsioSetInputMonitor, ASE_NotPresent},
        {kAsioCanInputMonitor, ASE_NotPresent},
        {kAsioCanTimeCode, ASE_NotPresent},
        {kAsioSetIoFormat, ASE_NotPresent},
        {kAsioGetIoFormat, ASE_NotPresent},
        {kAsioCanDoIoFormat, ASE_NotPresent},
        {kAsioCanReportOverload, ASE_NotPresent},
        {kAsioGetInternalBufferSamples, ASE_NotPresent},
        {12345, ASE_InvalidParameter},
        {kAsioCanTransport, ASE_InvalidParameter},
    };
    for (const auto& [selector, result] : cases)
        EXPECT_EQ(driver->future(selector, nullptr), result) << selector;
}

TEST_F(DriverTest, PrivateOpenReachesTheKernelDriver)
{
    control({"plug", kThunderboltModel});
    auto driver = makeDriver();
    // Must come before init, because the flag travels with the open that init makes.
    ASSERT_EQ(driver->future(kPrivateOpenFlagSelector, nullptr), ASE_SUCCESS);
    ASSERT_EQ(driver->init(nullptr), kAsioTrue);
    EXPECT_NE(streamStatus().find("private=1"), std::string::npos) << streamStatus();
}

TEST_F(DriverTest, CreateBuffersRules)
{
    control({"plug", kThunderboltModel});
    TestHost host;
    auto driver = makeDriver();
    ASSERT_EQ(driver->init(nullptr), kAsioTrue);
    // The device has 8 inputs and 8 outputs, so 17 entries are one more than it can have. This
    // gets ASE_InvalidMode, while the malformed arguments below get ASE_InvalidParameter.
    std::vector<AsioBufferInfo> many(17, AsioBufferInfo{kAsioTrue, 0, {nullptr, nullptr}});
    EXPECT_EQ(driver->createBuffers(many.data(), 17, 256, host.callbacks()), ASE_InvalidMode);

    // An input from the middle and the first and last outputs, so that a mix-up of entry index and
    // channel number would show.
    std::vector<AsioBufferInfo> three = {
        {kAsioTrue, 2, {nullptr, nullptr}}, {kAsioFalse, 0, {nullptr, nullptr}}, {kAsioFalse, 7, {nullptr, nullptr}}};
    EXPECT_EQ(driver->createBuffers(nullptr, 3, 256, host.callbacks()), ASE_InvalidParameter);
    EXPECT_EQ(driver->createBuffers(three.data(), 0, 256, host.callbacks()), ASE_InvalidParameter);
    EXPECT_EQ(driver->createBuffers(three.data(), 3, 0, host.callbacks()), ASE_InvalidParameter);
    EXPECT_EQ(driver->createBuffers(three.data(), 3, 256, nullptr), ASE_InvalidParameter);
    // Sizes beyond what the frame counter holds never reach the kernel driver.
    EXPECT_EQ(driver->createBuffers(three.data(), 3, 32768, host.callbacks()), ASE_InvalidParameter);
    // Inputs run from 0 to 7, so 8 is the first one outside.
    std::vector<AsioBufferInfo> outside = {{kAsioTrue, 8, {nullptr, nullptr}}};
    EXPECT_EQ(driver->createBuffers(outside.data(), 1, 256, host.callbacks()), ASE_InvalidParameter);

    // Refused by the kernel driver: the host's entries stay empty.
    EXPECT_EQ(driver->createBuffers(three.data(), 3, 100, host.callbacks()), ASE_InvalidMode);
    // A refusal with -994 becomes ASE_NoMemory, whereas the size of 100 above, which is not a
    // power of two, gave ASE_InvalidMode.
    control({"stream", "refuse", "create", "-994"});
    EXPECT_EQ(driver->createBuffers(three.data(), 3, 256, host.callbacks()), ASE_NoMemory);
    for (const auto& entry : three)
        EXPECT_EQ(entry.buffers[0], nullptr);
    // Lifted so that the same entries can now succeed, which also shows that the earlier refusals
    // left no buffers behind.
    control({"stream", "refuse", "create", "0"});

    ASSERT_EQ(driver->createBuffers(three.data(), 3, 256, host.callbacks()), ASE_OK);
    // Three entries with two halves each make 6 addresses. Two halves sharing memory would
    // collapse in the set and give fewer.
    std::set<void*> distinct;
    for (const auto& entry : three)
        for (void* buffer : entry.buffers)
        {
            ASSERT_NE(buffer, nullptr);
            distinct.insert(buffer);
            const auto* samples = static_cast<const int32_t*>(buffer);
            // Both halves must start silent, since an output half could be played before the host
            // has filled it.
            EXPECT_TRUE(std::all_of(samples, samples + 256, [](int32_t s) { return s == 0; }));
        }
    EXPECT_EQ(distinct.size(), 6u);
    size_t active = 0;
    for (int32_t direction : {kAsioTrue, kAsioFalse})
        for (int32_t n = 0; n < 8; ++n)
        {
            AsioChannelInfo info;
            info.channel = n;
            info.isInput = direction;
            ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
            // Only the channels named in the entries become active: input 2 and outputs 0 and 7.
            const bool wanted = (direction && n == 2) || (!direction && (n == 0 || n == 7));
            EXPECT_EQ(info.isActive, wanted ? kAsioTrue : kAsioFalse) << direction << " " << n;
            active += info.isActive ? 1 : 0;
        }
    EXPECT_EQ(active, 3u);
    // A second set is refused until the first is disposed, even with identical arguments.
    EXPECT_EQ(driver->createBuffers(three.data(), 3, 256, host.callbacks()), ASE_InvalidParameter);
    // 48000 Hz: 20833 ns and 20 us per sample.
    EXPECT_EQ(driver->periodLengthNs(), 20833 * 256);
    // The time per sample is cut to a whole number before multiplying: 1000000 / 48000 = 20.83
    // becomes 20, so 288 samples give 5760 us and not 6000. The period likewise is 20833 * 256 =
    // 5333248 ns.
    EXPECT_EQ(driver->outputLatencyUs(), 20 * (256 + 32));

    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    // Disposing returns the object to its state before createBuffers, where both start and another
    // dispose are refused.
    EXPECT_EQ(driver->start(), ASE_InvalidMode);
    EXPECT_EQ(driver->disposeBuffers(), ASE_InvalidMode);
}

TEST_F(DriverTest, ControlPanelStartsTheRegisteredProgram)
{
    namespace reg = platform::registry;
    auto driver = makeDriver();
    // Without a value nothing starts and nothing fails.
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
    // The program creates its arguments in order, so waiting for this second file is enough for
    // the first to exist too.
    const auto other = m_dir.path() / "second";
    // Only the first '/' splits; it is dropped.
    ASSERT_TRUE(reg::setValue(reg::Hive::LocalMachine, "Software\\Kestrovan\\Drivers", "Panel",
                              reg::Value::string("touch/" + (m_dir.path() / "first").string() + " " + other.string())));
    // The value reads "touch/", then the first path, which begins with its own '/'. Splitting at
    // the first '/' gives the program "touch" and leaves both absolute paths whole as its
    // parameters.
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
    // controlPanel starts the program without waiting for it to finish, so the file may appear
    // later.
    EXPECT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(other); }));
    EXPECT_TRUE(std::filesystem::exists(m_dir.path() / "first"));

    // A program given by its absolute path (written with '/' itself): the
    // split is the '/' after the program file, with and without parameters.
    const std::string touch = "/usr/bin/touch";
    ASSERT_TRUE(std::filesystem::exists(touch));
    const auto third = m_dir.path() / "third";
    const auto fourth = m_dir.path() / "fourth";
    const auto fifth = m_dir.path() / "fifth";
    const auto script = m_dir.path() / "panel";
    testsupport::writeFile(script, "#!/bin/sh\ntouch " + fifth.string() + "\n");
    // A newly written file is not executable, and the script is started directly by its path.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // The first value has a '/' after the program file and two parameters. The second is the bare
    // script path, with no split to make, and the script itself creates the file waited for.
    for (const auto& [value, made] :
         {std::pair(touch + "/" + third.string() + " " + fourth.string(), fourth), std::pair(script.string(), fifth)})
    {
        SCOPED_TRACE(value);
        ASSERT_TRUE(
            reg::setValue(reg::Hive::LocalMachine, "Software\\Kestrovan\\Drivers", "Panel", reg::Value::string(value)));
        EXPECT_EQ(driver->controlPanel(), ASE_OK);
        EXPECT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(made); }));
    }
    // Made by the same touch before the fourth file, whose arrival the loop has already waited
    // for.
    EXPECT_TRUE(std::filesystem::exists(third));
}

} // namespace
} // namespace drivertest
