// The device command protocol over a simulated interface: exact requests,
// chunking, progress, CRC, serial numbers and every error text.
#include "tests/pal/ErrorText.h"
#include "tests/pal/FakeHardware.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace paltest;
using Op = Pal::DeviceDelegate::FirmwareOperation;

namespace {

// Copies the text to the front and fills the rest with zeros, so text shorter than size ends in a
// NUL. The text must not be longer than size, since std::copy would then run past the vector.
std::vector<uint8_t> bytesOf(const std::string& text, size_t size)
{
    std::vector<uint8_t> data(size, 0);
    std::copy(text.begin(), text.end(), data.begin());
    return data;
}

// Holds one simulated interface with three memory segments, a device on top of it and a delegate
// that records events. hw is declared before device because device is built on it and has to be
// destroyed before it.
class DeviceProtocol : public ::testing::Test
{
protected:
    void SetUp() override
    {
        hw.segments = {{"Firmware", std::vector<uint8_t>(8192, 0x11)},
                       {"App_Env", bytesOf("serial_str=ABC123\nmore", 256)},
                       {"ExactlySixteenCh", std::vector<uint8_t>(16)}};
    }

    // The delegate is attached before init so that it receives the mount event; both logs are then
    // emptied, and a test sees just the requests and events it causes itself. Tests that need
    // other capabilities change hw before calling this, because init reads them once.
    void mount()
    {
        device.setDelegate(&delegate);
        device.init();
        hw.clearLog();
        delegate.clear();
    }

    FakeHardware hw;
    FakeDevice device{hw};
    RecordingDelegate delegate;
};

// Init asks for categories 1 to 8 with command 1, then reads system info, router, mixer, peak and
// memory capabilities in that order, then one info record per segment, hence the three trailing
// {4, 1} entries.
TEST_F(DeviceProtocol, InitProbesReadsCapabilitiesAndMountsOnce)
{
    hw.categories = {1, 2, 3, 4, 6};
    device.setDelegate(&delegate);
    device.init();

    std::vector<std::pair<uint16_t, uint16_t>> sequence;
    for (const auto& r : hw.log)
        sequence.emplace_back(r.category, r.command);
    std::vector<std::pair<uint16_t, uint16_t>> expected;
    for (uint16_t c = 1; c <= 8; ++c)
        expected.emplace_back(0, 1);
    expected.insert(expected.end(), {{0, 2}, {3, 0}, {2, 0}, {1, 0}, {4, 0}, {4, 1}, {4, 1}, {4, 1}});
    EXPECT_EQ(sequence, expected);
    for (uint16_t c = 1; c <= 8; ++c)
        EXPECT_EQ(hw.log[c - 1].u16(0), c);
    EXPECT_EQ(hw.log[8].answerCapacity, 88u);

    EXPECT_EQ(delegate.events(), std::vector<std::string>{"mount"});
    EXPECT_EQ(device.state(), Pal::DeviceState::Mounted);
    EXPECT_TRUE(device.supportsCategory(6));
    EXPECT_FALSE(device.supportsCategory(5));
    EXPECT_FALSE(device.supportsCategory(0));
    EXPECT_EQ(device.productId(), 2u);
    EXPECT_EQ(device.systemInfoWord(), 0x0123);
    EXPECT_EQ(device.systemInfoLong(), 0xABCDEF01u);
    EXPECT_EQ(device.mixerOutputCount(), 16);
    EXPECT_EQ(device.mixerInputCount(), 30);
    EXPECT_EQ(device.mixerCapabilityByte(), 7);
    EXPECT_TRUE(device.mixerCapabilityFlag());
    EXPECT_EQ(device.mixerGainUnity(), 1u << 14);
    EXPECT_EQ(device.peakCount(), 300);
    EXPECT_EQ(device.peakBits(), 24);
    EXPECT_EQ(device.nvmSize(), 0x100000u);
    EXPECT_EQ(device.nvmSegmentCount(), 3u);
    EXPECT_EQ(device.nvmSegmentName(1), "App_Env");
    EXPECT_EQ(device.nvmSegmentName(2), "ExactlySixteenC"); // byte 23 cut
    EXPECT_EQ(device.nvmSegmentSize(0), 8192u);
    EXPECT_EQ(device.findNvmSegment("App_Env"), 1u);
    EXPECT_EQ(device.findNvmSegment("app_env"), 0xFFFFFFFFu);

    hw.clearLog();
    EXPECT_EQ(errorOf([&] { device.init(); }), "Trying to re-initialise a device");
    EXPECT_TRUE(hw.log.empty());
    EXPECT_EQ(device.state(), Pal::DeviceState::Mounted);
    EXPECT_EQ(delegate.events(), std::vector<std::string>{"mount"});
}

// A probe that throws and a probe that answers a non-zero status both leave the category
// unsupported, and init carries on. Just the thrown one is reported on stderr, and no capabilities
// are requested for either category.
TEST_F(DeviceProtocol, ProbeFailuresCountAsUnsupported)
{
    hw.probeThrows = {2};
    hw.probeStatus = {{3, 5}};
    testing::internal::CaptureStderr();
    device.init();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Error requesting whether device supports Mixer: probe failed\n");
    EXPECT_FALSE(device.supportsMixing());
    EXPECT_FALSE(device.supportsRouting());
    EXPECT_TRUE(device.supportsPeak());
    EXPECT_TRUE(hw.requests(3, 0).empty());
    EXPECT_TRUE(hw.requests(2, 0).empty());
}

TEST_F(DeviceProtocol, InitFailureTexts)
{
    {
        FakeHardware h;
        h.systemInfoStatus = -5;
        FakeDevice d(h);
        EXPECT_EQ(errorOf([&] { d.init(); }), "Error getting system info: -5");
        EXPECT_EQ(d.state(), Pal::DeviceState::Initialising);
    }
    {
        FakeHardware h;
        h.routerCapabilitiesStatus = 7;
        FakeDevice d(h);
        RecordingDelegate r;
        d.setDelegate(&r);
        EXPECT_EQ(errorOf([&] { d.init(); }), "Error getting router capabilities: 7");
        EXPECT_TRUE(r.events().empty());
        d.shutdown(); // never mounted: no unmount
        EXPECT_TRUE(r.events().empty());
    }
    {
        FakeHardware h;
        // A failing memory info request is not fatal, unlike the two failures above: init succeeds
        // with no segments, and the segment that the hardware does have is not asked for.
        h.nvmInfoStatus = 3;
        h.segments = {{"App_Env", {}}};
        FakeDevice d(h);
        d.init();
        EXPECT_EQ(d.nvmSegmentCount(), 0u);
        EXPECT_EQ(d.findNvmSegment("App_Env"), 0xFFFFFFFFu);
        EXPECT_TRUE(h.requests(4, 1).empty());
    }
}

TEST_F(DeviceProtocol, ShutdownUnmountsOnce)
{
    mount();
    device.shutdown();
    device.shutdown();
    EXPECT_EQ(delegate.events(), std::vector<std::string>{"unmount"});
    EXPECT_EQ(device.state(), Pal::DeviceState::ShutDown);
}

TEST_F(DeviceProtocol, UnsupportedCategoriesFailBeforeSending)
{
    hw.categories = {};
    device.init();
    hw.clearLog();
    uint32_t words[4] = {};
    float gains[4] = {};
    std::vector<uint8_t> out;
    // The category check comes ahead of a look at the other arguments: the segment calls report
    // missing memory support although an index check would fail here too.
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"Routing not supported by this device", [&] { device.routeCount(0); }},
        {"Routing not supported by this device", [&] { device.setRoutes(0, 0, words, 4); }},
        {"Routing not supported by this device", [&] { device.getRoutes(0, 0, words, 4); }},
        {"Mixing not supported by this device", [&] { device.setMixerGains(0, 0, gains, 4); }},
        {"Mixing not supported by this device", [&] { device.getMixerGains(0, 0, gains, 4); }},
        {"NVM not supported for this device", [&] { device.nvmSize(); }},
        {"NVM not supported for this device", [&] { device.nvmSegmentCount(); }},
        {"NVM not supported for this device", [&] { device.findNvmSegment("App_Env"); }},
        {"NVM not supported for this device", [&] { device.nvmSegmentName(0); }},
        {"NVM not supported for this device", [&] { device.nvmSegmentSize(0); }},
        {"NVM not supported for this device", [&] { device.eraseNvmSegment(0); }},
        {"NVM not supported for this device", [&] { device.programNvmSegment(0, out.data(), 0, false); }},
        {"NVM not supported for this device", [&] { device.readNvmSegment(out, 0, 0); }},
        {"NVM not supported for this device", [&] { device.nvmSegmentCrc(0, 4); }},
        {"Sample rate not implemented", [&] { device.sampleRate(); }},
        {"Sample rate not implemented", [&] { device.setSampleRate(48000); }},
        {"Sample rate not implemented", [&] { device.supportsSampleRate(48000); }},
        {"Clock source not supported", [&] { device.clockSource(); }},
        {"Clock source not supported", [&] { device.setClockSource(1); }},
        {"Clock lock not supported", [&] { device.isClockLocked(); }},
    };
    for (const auto& [text, call] : cases)
        EXPECT_EQ(errorOf(call), text);
    EXPECT_TRUE(hw.log.empty());
    EXPECT_EQ(device.minBufferSize(), 32u);
    EXPECT_EQ(device.maxBufferSize(), 2048u);
    EXPECT_EQ(device.bufferSize(), 0u);
}

TEST_F(DeviceProtocol, ZeroInputsPerMixIsNoMixer)
{
    // The category itself is supported here. Gain transfers split a running position into mix and
    // input by this count, so with zero there would be nothing valid to divide by.
    hw.inputsPerMix = 0;
    mount();
    float gains[600] = {};
    EXPECT_EQ(errorOf([&] { device.setMixerGains(0, 0, gains, 600); }), "Mixing not supported by this device");
    EXPECT_EQ(errorOf([&] { device.getMixerGains(0, 0, gains, 600); }), "Mixing not supported by this device");
    EXPECT_TRUE(hw.log.empty());
}

// There are three segments, so 3 is the first bad index. 0xFFFFFFFF is what findNvmSegment returns
// for an unknown name, so an unchecked lookup result ends here too, before a request or a progress
// report goes out.
TEST_F(DeviceProtocol, SegmentIndexOutOfRangeIsRefused)
{
    mount();
    std::vector<uint8_t> out;
    uint8_t data[4] = {};
    const std::vector<std::function<void()>> cases = {
        [&] { device.nvmSegmentName(3); },         [&] { device.nvmSegmentSize(3); },
        [&] { device.eraseNvmSegment(3); },        [&] { device.programNvmSegment(3, data, 4, true); },
        [&] { device.readNvmSegment(out, 3, 0); }, [&] { device.readNvmSegment(out, 0xFFFFFFFF, 0); },
        [&] { device.nvmSegmentCrc(3, 4); },
    };
    for (const auto& call : cases)
        EXPECT_EQ(errorOf(call), "segmentIndex < m_segmentInfos.size()");
    EXPECT_TRUE(hw.log.empty());
    EXPECT_TRUE(delegate.progress.empty());
}

TEST_F(DeviceProtocol, RouteCountFollowsTheRangeFlags)
{
    struct Case
    {
        uint8_t flags;
        uint32_t range;
        uint16_t count;
    };
    // Range 1 needs flag 0x2 and range 2 needs flag 0x4; without its flag a range falls back to
    // the 128 routes of range 0, as {0x2, 2} and {0x4, 1} show. Range 3 has no routes at all.
    for (const auto c : std::vector<Case>{{0x6, 0, 128},
                                          {0x6, 1, 96},
                                          {0x6, 2, 64},
                                          {0x0, 1, 128},
                                          {0x0, 2, 128},
                                          {0x2, 2, 128},
                                          {0x4, 1, 128},
                                          {0x6, 3, 0}})
    {
        FakeHardware h;
        h.routerFlags = c.flags;
        FakeDevice d(h);
        d.init();
        EXPECT_EQ(d.routeCount(c.range), c.count) << "flags " << int(c.flags) << " range " << c.range;
    }
}

TEST_F(DeviceProtocol, MetersAreReadIn256MeterChunksClearingOnTheLast)
{
    for (uint32_t i = 0; i < hw.meters.size(); ++i)
        hw.meters[i] = 0x1000 + i;
    mount();
    std::vector<uint32_t> values(300);
    device.getPeaks(0, values.data(), 300, true);
    auto reads = hw.requests(1, 1);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].payload.size(), 8u);
    // The fields are first meter, count and clear flag. 300 meters split into 256 and 44, and just
    // the last request asks for clearing.
    EXPECT_EQ(std::make_tuple(reads[0].u16(0), reads[0].u16(2), reads[0].u32(4)), std::make_tuple(0, 256, 0u));
    EXPECT_EQ(std::make_tuple(reads[1].u16(0), reads[1].u16(2), reads[1].u32(4)), std::make_tuple(256, 44, 1u));
    for (uint32_t i = 0; i < 300; ++i)
        ASSERT_EQ(values[i], 0x1000 + i) << i;

    hw.clearLog();
    device.getPeaks(10, values.data(), 20, false);
    reads = hw.requests(1, 1);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(std::make_tuple(reads[0].u16(0), reads[0].u16(2), reads[0].u32(4)), std::make_tuple(10, 20, 0u));
    EXPECT_EQ(values[0], 0x1000u + 10);
}

// Unlike routes, gains and memory, meters are not guarded by the probe result: the request goes
// out even with no category supported.
TEST_F(DeviceProtocol, MetersAreReadWhateverTheProbeSaid)
{
    hw.categories = {};
    device.init();
    hw.clearLog();
    uint32_t values[2] = {};
    device.getPeaks(0, values, 2, false);
    EXPECT_EQ(hw.requests(1, 1).size(), 1u);
}

TEST_F(DeviceProtocol, GainWritesStreamAcrossMixes)
{
    mount();
    std::vector<float> gains(600);
    // Eighths are exact both as float and in steps of 1/16384, so the values read back can be
    // compared for equality: 3/8 is sent as 6144.
    for (size_t i = 0; i < gains.size(); ++i)
        gains[i] = static_cast<float>(i % 7) / 8.0f;
    device.setMixerGains(0, 0, gains.data(), 600);
    auto writes = hw.requests(2, 2);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].u8(0), 0);
    EXPECT_EQ(writes[0].u8(1), 0);
    // Two header bytes, mix and input, plus 511 gains of two bytes fill 1024 bytes.
    EXPECT_EQ(writes[0].payload.size(), 2u + 2 * 511);
    EXPECT_EQ(writes[1].u8(0), 17); // 511 = 17 * 30 + 1
    EXPECT_EQ(writes[1].u8(1), 1);
    EXPECT_EQ(writes[1].payload.size(), 2u + 2 * 89);
    for (size_t i = 0; i < 600; ++i)
        ASSERT_EQ(hw.gains[i], static_cast<int16_t>(gains[i] * 16384)) << i;

    std::vector<float> back(600);
    hw.clearLog();
    device.getMixerGains(0, 0, back.data(), 600);
    auto reads = hw.requests(2, 1);
    ASSERT_EQ(reads.size(), 2u);
    // A read carries no gains in its request, so 512 of them fit into 1024 answer bytes, one more
    // than in a write; the second request therefore starts at input 2 instead of 1.
    EXPECT_EQ(std::make_tuple(reads[0].u8(0), reads[0].u8(1), reads[0].u16(2)), std::make_tuple(0, 0, 512));
    EXPECT_EQ(std::make_tuple(reads[1].u8(0), reads[1].u8(1), reads[1].u16(2)),
              std::make_tuple(17, 2, 88)); // 512 = 17 * 30 + 2
    EXPECT_EQ(back, gains);
}

// Gains are multiplied by 16384 and held to the int16 range: 4.0 would be 65536 and becomes 32767.
// Fractions are cut towards zero, so -0.00009 gives -1.47 and is sent as -1, where rounding down
// would give -2. NaN needs a rule of its own, since converting it to an integer is undefined.
TEST_F(DeviceProtocol, GainsAreScaledClampedAndTruncated)
{
    mount();
    struct Case
    {
        float gain;
        int16_t sent;
    };
    const std::vector<Case> cases = {
        {1.5f, 24576},   {4.0f, 32767}, {-4.0f, -32768}, {1.0f, 16384},
        {-0.00009f, -1}, {0.00009f, 1}, {0.00001f, 0},   {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const auto& c : cases)
    {
        hw.clearLog();
        device.setMixerGains(3, 2, &c.gain, 1);
        const auto w = hw.requests(2, 2);
        ASSERT_EQ(w.size(), 1u);
        // The call takes the input first and the mix second, but the request carries the mix
        // first.
        EXPECT_EQ(std::make_tuple(w[0].u8(0), w[0].u8(1)), std::make_tuple(2, 3));
        EXPECT_EQ(static_cast<int16_t>(w[0].u16(2)), c.sent) << c.gain;
    }
}

TEST_F(DeviceProtocol, RouteWritesAndReadsAreChunked)
{
    mount();
    std::vector<uint32_t> routes(300);
    // The index in the upper bits and index + 1 in the lower twelve make the entries all
    // different, so a chunk put in the wrong place shows up.
    for (uint32_t i = 0; i < 300; ++i)
        routes[i] = (i << 12) | (i + 1);
    device.setRoutes(1, 5, routes.data(), 300);
    auto writes = hw.requests(3, 2);
    ASSERT_EQ(writes.size(), 2u);
    // A write carries the start, the range and a zero byte before the routes: 4 + 4 * 255 makes
    // 1024 bytes, and the next one starts at 5 + 255 = 260.
    EXPECT_EQ(std::make_tuple(writes[0].u16(0), writes[0].u8(2), writes[0].u8(3)), std::make_tuple(5, 1, 0));
    EXPECT_EQ(writes[0].payload.size(), 4u + 4 * 255);
    EXPECT_EQ(writes[1].u16(0), 260);
    EXPECT_EQ(writes[1].payload.size(), 4u + 4 * 45);

    std::vector<uint32_t> back(300);
    device.getRoutes(1, 5, back.data(), 300);
    auto reads = hw.requests(3, 1);
    ASSERT_EQ(reads.size(), 3u);
    // In a read request the third byte is the count and the fourth the range, not the order used
    // for writes. The starts run 5, 133, 261 in steps of 128.
    EXPECT_EQ(std::make_tuple(reads[0].u16(0), reads[0].u8(2), reads[0].u8(3)), std::make_tuple(5, 128, 1));
    EXPECT_EQ(std::make_tuple(reads[1].u16(0), reads[1].u8(2)), std::make_tuple(133, 128));
    EXPECT_EQ(std::make_tuple(reads[2].u16(0), reads[2].u8(2)), std::make_tuple(261, 44));
    EXPECT_EQ(back, routes);

    hw.shortRouteAnswer = true;
    EXPECT_EQ(errorOf([&] { device.getRoutes(0, 0, back.data(), 10); }), "Didn't receive correct number of routes");
}

TEST_F(DeviceProtocol, SmallTransfersUseSmallerChunks)
{
    FakeHardware h;
    // With 256 byte transfers a read is limited to 256 / 4 = 64 routes instead of 128, which
    // leaves 36 for the second.
    FakeDevice small(h, 256);
    small.init();
    h.clearLog();
    std::vector<uint32_t> routes(100);
    small.getRoutes(0, 0, routes.data(), 100);
    const auto reads = h.requests(3, 1);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].u8(2), 64);
    EXPECT_EQ(reads[1].u8(2), 36);
}

// One algorithm for the library and the emulated devices: reflected
// polynomial, initial value 0, no final inversion.
TEST(Crc32, MatchesTheDeviceAlgorithm)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(Pal::crc32(abc, 3), 0xCA6598D0u);
    // Continuing from an earlier result gives the same as one pass.
    EXPECT_EQ(Pal::crc32(abc + 1, 2, Pal::crc32(abc, 1)), 0xCA6598D0u);
    EXPECT_EQ(Pal::crc32(abc, 0), 0u);
}

TEST_F(DeviceProtocol, ProgramWrites1012ByteChunksWithProgressAndVerifies)
{
    mount();
    std::vector<uint8_t> image(2500);
    // The pattern repeats after 256 bytes and 1012 is no multiple of that, so chunks stored at
    // each other's offsets would spoil the comparison below.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7);
    device.programNvmSegment(0, image.data(), 2500, true);

    auto writes = hw.requests(4, 4);
    ASSERT_EQ(writes.size(), 3u);
    const uint32_t offsets[] = {0, 1012, 2024};
    // Twelve header bytes, holding segment, offset and a zero word, plus 1012 data bytes make
    // 1024; 2500 - 2 * 1012 leaves 476.
    const size_t sizes[] = {1012, 1012, 476};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(writes[i].u32(0), 0u);
        EXPECT_EQ(writes[i].u32(4), offsets[i]);
        EXPECT_EQ(writes[i].u32(8), 0u);
        EXPECT_EQ(writes[i].payload.size(), 12 + sizes[i]);
    }
    // Between the opening 0 and the closing 100 stand the chunk offsets in whole percent: 0, then
    // 1012 * 100 / 2500 = 40 and 2024 * 100 / 2500 = 80, both cut down.
    EXPECT_EQ(delegate.progressOf(Op::Program), (std::vector<unsigned int>{0, 0, 40, 80, 100}));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), hw.segments[0].data.begin()));
    EXPECT_FALSE(hw.requests(4, 6).empty()); // verified by the device's CRC
    EXPECT_EQ(delegate.progressOf(Op::Crc).back(), 100u);
}

TEST_F(DeviceProtocol, ProgramFailsWhenTheDeviceCrcDiffers)
{
    mount();
    // The hook runs when the device is asked for its CRC, after the data was written, so the
    // damage is visible to the verification and to nothing earlier.
    hw.fault = [&](const Request& r) {
        if (r.category == 4 && r.command == 6)
            hw.segments[0].data[17] ^= 0xFF; // the flash kept a wrong byte
    };
    std::vector<uint8_t> image(100, 0x5A);
    EXPECT_EQ(errorOf([&] { device.programNvmSegment(0, image.data(), 100, true); }), "Device CRC doesn't match");
    hw.fault = nullptr;
    EXPECT_NO_THROW(device.programNvmSegment(0, image.data(), 100, false));
}

TEST_F(DeviceProtocol, CrcIsGatheredOverSeveralAnswers)
{
    mount();
    // The device covers at most 3000 bytes per answer, so 8000 bytes take three requests. A
    // follow-up request passes the next offset, the CRC so far and the bytes remaining, which lets
    // the device continue the same sum.
    hw.crcChunk = 3000;
    const uint32_t crc = device.nvmSegmentCrc(0, 8000);
    EXPECT_EQ(crc, Pal::crc32(hw.segments[0].data.data(), 8000));
    const auto requests = hw.requests(4, 6);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(std::make_tuple(requests[1].u32(4), requests[1].u32(8), requests[1].u32(12)),
              std::make_tuple(3000u, Pal::crc32(hw.segments[0].data.data(), 3000), 5000u));
    // 3000 of 8000 is 37.5 percent and is cut to 37; the last answer brings 100, and finishing
    // reports 100 once more.
    EXPECT_EQ(delegate.progressOf(Op::Crc), (std::vector<unsigned int>{0, 37, 75, 100, 100}));
    EXPECT_EQ(device.nvmSegmentCrc(0, 0), 0u);
}

TEST_F(DeviceProtocol, ShortOrEmptyCrcAnswersFail)
{
    mount();
    hw.crcAnswerShort = true;
    EXPECT_EQ(errorOf([&] { device.nvmSegmentCrc(0, 16); }), "Device returned invalid CRC32 size");
    hw.crcAnswerShort = false;
    hw.crcCoversNothing = true; // would never make progress
    EXPECT_EQ(errorOf([&] { device.nvmSegmentCrc(0, 16); }), "Device returned invalid CRC32 size");
}

// Alters the covered byte count in the CRC answer, the word at offset 4, after the fake has filled
// it in. The base call has to come first, or it would overwrite the altered count.
class OverclaimingCrcDevice : public FakeDevice
{
public:
    using FakeDevice::FakeDevice;
    int sendCommand(uint16_t category, uint16_t command, const void* data, size_t size, void* response,
                    size_t* responseSize) override
    {
        const int status = FakeDevice::sendCommand(category, command, data, size, response, responseSize);
        if (category == 4 && command == 6)
            putU32(static_cast<uint8_t*>(response) + 4, 1000); // more than remains
        return status;
    }
};

// Subtracting 1000 covered bytes from the 10 requested would go below zero, so such an answer has
// to be refused and not counted.
TEST(DeviceProtocolCrc, AnAnswerCoveringMoreThanRemainsFails)
{
    FakeHardware hw;
    hw.segments = {{"Firmware", std::vector<uint8_t>(64)}};
    OverclaimingCrcDevice device(hw);
    device.init();
    EXPECT_EQ(errorOf([&] { device.nvmSegmentCrc(0, 10); }), "Device returned invalid CRC32 size");
}

TEST_F(DeviceProtocol, EraseReportsProgressUntilTheDeviceSaysDone)
{
    mount();
    hw.erasePollsNeeded = 3;
    device.eraseNvmSegment(1);
    const auto erase = hw.requests(4, 2);
    ASSERT_EQ(erase.size(), 1u);
    EXPECT_EQ(erase[0].payload.size(), 8u);
    EXPECT_EQ(std::make_tuple(erase[0].u32(0), erase[0].u32(4)), std::make_tuple(1u, 0u));
    EXPECT_EQ(hw.requests(4, 3).size(), 3u);
    // Polls answer 100, 200, 255: 100*99/255, 200*99/255, then 99 and the end.
    EXPECT_EQ(delegate.progressOf(Op::Erase), (std::vector<unsigned int>{0, 38, 77, 99, 100}));
    EXPECT_EQ(hw.segments[1].data[0], 0xFF);
}

TEST_F(DeviceProtocol, EraseThatNeverEndsTimesOut)
{
    mount();
    hw.erasePollsNeeded = 1000000;
    device.setEraseTimeout(std::chrono::milliseconds(250));
    EXPECT_EQ(errorOf([&] { device.eraseNvmSegment(0); }), "Timed out waiting for the NVM segment erase");
}

TEST_F(DeviceProtocol, ReadIsChunkedWithProgressAndLimit)
{
    mount();
    for (size_t i = 0; i < hw.segments[0].data.size(); ++i)
        hw.segments[0].data[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> out;
    // Reads carry up to 1024 bytes, so 2500 splits into 1024, 1024 and 452, the last one starting
    // at 2048.
    EXPECT_EQ(device.readNvmSegment(out, 0, 2500), 2500u);
    const auto reads = hw.requests(4, 5);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(std::make_tuple(reads[2].u32(0), reads[2].u32(4), reads[2].u32(8)), std::make_tuple(0u, 2048u, 452u));
    EXPECT_EQ(out.size(), 2500u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), hw.segments[0].data.begin()));
    // The chunk ends give 1024 * 100 / 2500 = 40, then 81 and 100, and completion adds a second
    // 100. Programming differs in reporting the chunk starts.
    EXPECT_EQ(delegate.progressOf(Op::Read), (std::vector<unsigned int>{0, 40, 81, 100, 100}));

    // A limit of 0 means the whole segment, and a limit beyond its end is cut to its 8192 bytes.
    EXPECT_EQ(device.readNvmSegment(out, 0, 0), 8192u);
    EXPECT_EQ(device.readNvmSegment(out, 0, 100000), 8192u);

    hw.readAnswerShortBy = 1;
    EXPECT_EQ(errorOf([&] { device.readNvmSegment(out, 0, 100); }), "Received incorrect amount of data");
}

TEST_F(DeviceProtocol, NullBuffersAreInvalidArguments)
{
    mount();
    EXPECT_THROW(device.getPeaks(0, nullptr, 4, false), std::invalid_argument);
    EXPECT_THROW(device.setMixerGains(0, 0, nullptr, 4), std::invalid_argument);
    EXPECT_THROW(device.getRoutes(0, 0, nullptr, 4), std::invalid_argument);
    EXPECT_THROW(device.programNvmSegment(0, nullptr, 4, false), std::invalid_argument);
    EXPECT_TRUE(hw.log.empty());
}

TEST_F(DeviceProtocol, RawCommandsAndResetPassThrough)
{
    mount();
    const uint8_t request[] = {1, 2, 3};
    uint8_t answer[4] = {};
    size_t answerSize = sizeof answer;
    // Category 2048 lies outside the probed range of 1 to 8, so raw commands are sent without the
    // category check, with payload and answer capacity unchanged.
    EXPECT_EQ(device.sendRawCommand(2048, 7, request, 3, answer, &answerSize), 0);
    EXPECT_EQ(device.reset(), 0);
    EXPECT_EQ(device.ping(), 0);
    ASSERT_EQ(hw.log.size(), 3u);
    EXPECT_EQ(std::make_tuple(hw.log[0].category, hw.log[0].command, hw.log[0].payload, hw.log[0].answerCapacity),
              std::make_tuple(uint16_t(2048), uint16_t(7), std::vector<uint8_t>{1, 2, 3}, size_t(4)));
    EXPECT_EQ(std::make_tuple(hw.log[1].category, hw.log[1].command), std::make_tuple(uint16_t(0), uint16_t(3)));
    EXPECT_EQ(std::make_tuple(hw.log[2].category, hw.log[2].command), std::make_tuple(uint16_t(0), uint16_t(0)));
}

// Serial numbers: the stored text wins over the factory number.
struct SerialCase
{
    const char* name;
    std::string stored; // App_Env contents; "-" for no App_Env segment
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SerialCase; failures then show the case name in place of raw bytes.
void PrintTo(const SerialCase& c, std::ostream* os)
{
    *os << c.name;
}

class SerialNumber : public ::testing::TestWithParam<SerialCase>
{};

// Looks at the start of App_Env for one of two keys and takes the value up to a line end or NUL; a
// missing key, an empty value or a key that is not at the very start gives the factory number as
// text.
TEST_P(SerialNumber, IsTakenFromAppEnvOrTheFactoryNumber)
{
    const auto& c = GetParam();
    FakeHardware hw;
    hw.factorySerial = 4242;
    if (c.stored == "-")
        hw.segments = {{"Firmware", std::vector<uint8_t>(64)}};
    else
        hw.segments = {{"Firmware", std::vector<uint8_t>(64)}, {"App_Env", bytesOf(c.stored, 200)}};
    FakeDevice device(hw);
    RecordingDelegate delegate;
    device.setDelegate(&delegate);
    device.init();
    hw.clearLog();

    // The delegate stays attached while the lookup reads the memory.
    Pal::DeviceDelegate* attached = nullptr;
    // Recorded during the request, since checking after the call would miss a delegate that was
    // taken off and put back.
    hw.fault = [&](const Request&) { attached = device.deviceDelegate(); };
    EXPECT_EQ(device.serialNumber(), c.expected);
    if (c.stored == "-")
    {
        EXPECT_TRUE(hw.log.empty()); // nothing read without App_Env
    }
    else
    {
        const auto reads = hw.requests(4, 5);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(std::make_tuple(reads[0].u32(0), reads[0].u32(4), reads[0].u32(8)), std::make_tuple(1u, 0u, 75u));
        EXPECT_EQ(attached, &delegate);
    }
    // The lookup reads memory but keeps its progress from the delegate, which would otherwise see
    // a transfer nobody asked for.
    EXPECT_TRUE(delegate.progress.empty());
    hw.clearLog();
    EXPECT_EQ(device.serialNumber(), c.expected);
    EXPECT_TRUE(hw.log.empty());
}

// The test names come from the name field, so these must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, SerialNumber,
                         ::testing::Values(SerialCase{"SerialStr", "serial_str=ABC123\nrest", "ABC123"},
                                           SerialCase{"SerialNo", "SERIAL_NO=XY-9\n", "XY-9"},
                                           SerialCase{"StopsAtNul", "serial_str=ABC", "ABC"},
                                           SerialCase{"StopsAtCr", "serial_str=QW12\r\nx", "QW12"},
                                           SerialCase{"NoKey", "something=else\n", "4242"},
                                           SerialCase{"EmptyValue", "serial_str=\n", "4242"},
                                           SerialCase{"KeyNotAtStart", " serial_str=ABC\n", "4242"},
                                           SerialCase{"NoAppEnv", "-", "4242"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerialNumberLookup, FailureKeepsTheFactoryNumber)
{
    FakeHardware hw;
    hw.factorySerial = 77;
    hw.segments = {{"App_Env", bytesOf("serial_str=ZZ\n", 100)}};
    FakeDevice device(hw);
    device.init();
    hw.fault = [](const Request& r) {
        if (r.category == 4 && r.command == 5)
            throw std::runtime_error("read failed");
    };
    // The first lookup passes the read error on to the caller, but counts as done: the next call
    // returns the factory number without trying again.
    EXPECT_EQ(errorOf([&] { device.serialNumber(); }), "read failed");
    hw.clearLog();
    EXPECT_EQ(device.serialNumber(), "77");
    EXPECT_TRUE(hw.log.empty());
}

TEST(SerialNumberLookup, DeviceWithoutNvmUsesTheFactoryNumber)
{
    FakeHardware hw;
    hw.categories = {1, 2, 3};
    hw.factorySerial = 31337;
    FakeDevice device(hw);
    device.init();
    hw.clearLog();
    EXPECT_EQ(device.serialNumber(), "31337");
    EXPECT_TRUE(hw.log.empty());
}

} // namespace
