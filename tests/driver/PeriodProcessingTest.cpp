// Period processing driven directly with hand-made period events over frame
// memory of the test: saturating playback, both playback segments, linear
// and segmented capture, switch timing, and no allocation on the way.

#include "tests/driver/AllocationCounter.h"
#include "tests/driver/DriverFixture.h"

#include "driver/asio/BuildConfig.h"
#include "platform/SharedMutex.h"

#include <climits>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

namespace drivertest {
namespace {

using namespace asio;
using kernel::AsioDriverEvent;

constexpr int kChannels = 3;
constexpr int kStride = 4 * kChannels;

class PeriodTest : public DriverTest
{
protected:
    void prepare(int32_t bufferSize)
    {
        control({"stream", "channels", "0", std::to_string(kChannels), std::to_string(kChannels)});
        control({"plug", kThunderboltModel});
        remake(bufferSize);
    }

    // A new driver on the plugged device, prepared as above.
    void remake(int32_t bufferSize)
    {
        m_driver = makeDriver();
        initAndCreateBuffers(*m_driver, m_host, bufferSize);
        m_driver->prepareForTest(bufferSize, 48000);
        m_playback.assign(4096 * kChannels, 0);
        m_capture.assign(4096 * kChannels, 0);
        for (size_t i = 0; i < m_capture.size(); ++i)
            m_capture[i] = int32_t(i);
    }

    AsioDriverEvent event(int16_t frames1, int16_t frames2, uint64_t timeStamp)
    {
        AsioDriverEvent e{};
        e.type = kernel::Period;
        e.timeStamp = timeStamp;
        e.frames1 = frames1;
        e.stride1 = kStride;
        e.offset1 = 0;
        e.frames2 = frames2;
        e.stride2 = kStride;
        e.offset2 = uint64_t(frames1) * kStride;
        e.captureStride = kStride;
        e.playbackBase = uint64_t(uintptr_t(m_playback.data()));
        e.captureBase = uint64_t(uintptr_t(m_capture.data()));
        return e;
    }

    int32_t* hostBuffer(bool input, int channel, int half)
    {
        for (auto& info : m_host.buffers)
            if (bool(info.isInput) == input && info.channelNum == channel)
                return static_cast<int32_t*>(info.buffers[half]);
        return nullptr;
    }

    TestHost m_host;
    DriverPointer m_driver;
    std::vector<int32_t> m_playback;
    std::vector<int32_t> m_capture;
};

TEST_F(PeriodTest, PlaybackAddsWithSaturation)
{
    prepare(64);
    const std::vector<std::array<int32_t, 3>> cases = {
        {INT_MAX, 1, INT_MAX}, {INT_MIN, -1, INT_MIN}, {100, -300, -200}};
    for (int c = 0; c < kChannels; ++c)
    {
        m_playback[size_t(c)] = cases[size_t(c)][0];
        hostBuffer(false, c, 1)[0] = cases[size_t(c)][1];
    }
    m_driver->processPeriod(event(1, 0, 1));
    for (int c = 0; c < kChannels; ++c)
        EXPECT_EQ(m_playback[size_t(c)], cases[size_t(c)][2]) << c;
}

TEST_F(PeriodTest, HalfBufferEventsSwitchEverySecondEventWithItsOwnTime)
{
    prepare(256);
    m_driver->processPeriod(event(64, 64, 1000));
    EXPECT_TRUE(m_host.switches().empty());
    m_driver->processPeriod(event(64, 64, 2000));
    m_driver->processPeriod(event(128, 0, 3000));
    m_driver->processPeriod(event(0, 128, 4000));
    const auto switches = m_host.switches();
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_EQ(switches[0].systemTime, 2000u);
    EXPECT_EQ(switches[0].half, 1);
    EXPECT_EQ(switches[1].systemTime, 4000u);
    EXPECT_EQ(switches[1].half, 0);
    EXPECT_EQ(switches[1].samplePosition, 256u);
}

TEST_F(PeriodTest, LongEventSwitchesOncePerBufferOnePeriodApart)
{
    prepare(64);
    m_driver->processPeriod(event(128, 128, 5000));
    const auto switches = m_host.switches();
    ASSERT_EQ(switches.size(), 4u);
    const uint64_t period = 20833u * 64u;
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(switches[i].systemTime, 5000u + i * period) << i;
        EXPECT_EQ(switches[i].half, i % 2 == 0 ? 1 : 0);
    }
    AsioSamples position;
    AsioTimeStamp stamp;
    ASSERT_EQ(m_driver->getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(position.lo, 256u);
    EXPECT_EQ(stamp.lo, 5000u);
}

TEST_F(PeriodTest, EmptyFirstSegmentTakesEveryFrameFromTheSecond)
{
    prepare(64);
    for (int f = 0; f < 4; ++f)
        hostBuffer(false, 1, 1)[f] = 10 + f;
    auto e = event(0, 4, 1);
    e.offset2 = 100 * kStride;
    e.stride2 = 2 * kStride; // every other frame
    m_driver->processPeriod(e);
    for (int f = 0; f < 4; ++f)
        EXPECT_EQ(m_playback[size_t((100 + 2 * f) * kChannels + 1)], 10 + f) << f;
    EXPECT_EQ(m_playback[size_t(1)], 0);
    EXPECT_EQ(m_playback[size_t(101 * kChannels + 1)], 0);
}

TEST_F(PeriodTest, LinearCaptureFillsTheHalfBeingBuilt)
{
    prepare(64);
    auto e = event(32, 32, 1);
    e.captureOffset = 10 * kStride;
    m_driver->processPeriod(e);
    const int32_t* channel2 = hostBuffer(true, 2, 1);
    for (int f = 0; f < 64; ++f)
        ASSERT_EQ(channel2[f], (10 + f) * kChannels + 2) << f;
}

TEST_F(PeriodTest, CaptureSegmentsFollowTheDefaultSegmentInOrder)
{
    prepare(64);
    auto e = event(12, 0, 1);
    e.captureFrames = 4;
    e.captureStride = kStride;
    e.captureOffset = 50 * kStride;
    m_driver->processPeriod(e);
    const int32_t* channel1 = hostBuffer(true, 1, 1);
    // Eight frames of the default segment {8, stride 0, offset 0}, then the
    // event's segment frame by frame.
    for (int f = 0; f < 8; ++f)
        EXPECT_EQ(channel1[f], 1) << f;
    for (int f = 0; f < 4; ++f)
        EXPECT_EQ(channel1[8 + f], (50 + f) * kChannels + 1) << f;
}

TEST_F(PeriodTest, StoppedStreamMovesNothingButKeepsTheTime)
{
    prepare(64);
    hostBuffer(false, 0, 1)[0] = 77;
    ASSERT_EQ(m_driver->stop(), ASE_OK);
    m_driver->processPeriod(event(64, 0, 4242));
    EXPECT_EQ(m_playback[0], 0);
    EXPECT_TRUE(m_host.switches().empty());
    AsioSamples position;
    AsioTimeStamp stamp;
    ASSERT_EQ(m_driver->getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(stamp.lo, 4242u);
}

TEST_F(PeriodTest, RateChangeIsFlaggedInExactlyOneSwitch)
{
    prepare(64);
    m_driver->processPeriod(event(64, 0, 1));
    ASSERT_EQ(m_driver->setSampleRate(96000), ASE_OK);
    EXPECT_EQ(m_host.count(-1), 1u); // sampleRateDidChange
    m_driver->processPeriod(event(64, 0, 2));
    m_driver->processPeriod(event(64, 0, 3));
    const auto switches = m_host.switches();
    ASSERT_EQ(switches.size(), 3u);
    EXPECT_EQ(switches[0].flags & kSampleRateChanged, 0u);
    EXPECT_EQ(switches[1].flags & kSampleRateChanged, kSampleRateChanged);
    EXPECT_EQ(switches[2].flags & kSampleRateChanged, 0u);
}

TEST_F(PeriodTest, ChannelsBeyondTheFrameStrideAreLeftOut)
{
    // The device reports three channels; the event's frames hold two.
    prepare(64);
    constexpr int kNarrow = 8;
    AsioDriverEvent e = event(4, 4, 1);
    e.stride1 = e.stride2 = e.captureStride = kNarrow;
    e.offset2 = 4 * kNarrow;
    for (int c = 0; c < kChannels; ++c)
        std::fill_n(hostBuffer(false, c, 1), 8, 1 + 100 * c);
    m_driver->processPeriod(e);
    // Channel 2 of a frame would be channel 0 of the next one.
    for (int f = 0; f < 8; ++f)
    {
        EXPECT_EQ(m_playback[size_t(2 * f)], 1) << f;
        EXPECT_EQ(m_playback[size_t(2 * f + 1)], 101) << f;
        EXPECT_EQ(hostBuffer(true, 0, 1)[f], 2 * f) << f;
        EXPECT_EQ(hostBuffer(true, 2, 1)[f], 0) << f;
    }
    EXPECT_EQ(m_playback[16], 0); // nothing past the eight frames
    EXPECT_EQ(m_driver->figures().unfittingEvents, 1u);
}

TEST_F(PeriodTest, PeriodMutexOfADeadDriverOrNoneAtAllStillMovesTheFrames)
{
    enum class Fault
    {
        HolderDied,
        CannotBeMade
    };
    for (const Fault fault : {Fault::HolderDied, Fault::CannotBeMade})
    {
        SCOPED_TRACE(fault == Fault::HolderDied ? "holder died" : "cannot be made");
        const auto file = platform::SharedMutex::filePath(kPeriodMutexName);
        std::filesystem::remove_all(file);
        if (fault == Fault::CannotBeMade)
            std::filesystem::create_directories(file);
        else
        {
            // Another process's driver ends inside its period.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0)
            {
                platform::SharedMutex held(kPeriodMutexName);
                _exit(held.lock() == platform::SharedMutex::Locked::Yes ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        if (fault == Fault::HolderDied)
            prepare(64);
        else
            remake(64);
        hostBuffer(false, 0, 1)[0] = 42;
        m_playback[0] = 0;
        m_driver->processPeriod(event(1, 0, 1));
        m_driver->processPeriod(event(1, 0, 2));
        EXPECT_EQ(m_playback[0], 42);
        EXPECT_EQ(hostBuffer(true, 1, 1)[0], 1); // capture frame 0, channel 1
        const auto figures = m_driver->figures();
        EXPECT_EQ(figures.periodOwnerDied, fault == Fault::HolderDied ? 1u : 0u);
        EXPECT_EQ(figures.periodLockFailures, fault == Fault::CannotBeMade ? 2u : 0u);
        m_driver.reset();
        std::filesystem::remove_all(file);
    }
}

TEST_F(PeriodTest, FewerChannelsAfterARateChangeAreSkippedAndTheHostAskedToReset)
{
    prepare(64);
    control({"stream", "channels", "0", "1", "1"});
    ASSERT_EQ(m_driver->setSampleRate(96000), ASE_OK);
    EXPECT_EQ(m_host.count(kAsioResetRequest), 1u);
    hostBuffer(false, 0, 1)[0] = 5;
    hostBuffer(false, 2, 1)[0] = 9; // a channel the device no longer has
    m_driver->processPeriod(event(1, 0, 1));
    EXPECT_EQ(m_playback[0], 5);
    EXPECT_EQ(m_playback[2], 0);
}

TEST_F(PeriodTest, PeriodProcessingAllocatesNothing)
{
    prepare(64);
    m_host.onSwitch = nullptr;
    // The scripted host records (and allocates) in its callback; count the
    // driver's own work only.
    m_host.countOutsideCallbacks = countAllocations;
    resetAllocations();
    countAllocations(true);
    auto e = event(128, 128, 1);
    e.captureFrames = 16;
    m_driver->processPeriod(e);
    m_driver->processPeriod(e);
    countAllocations(false);
    EXPECT_EQ(allocationsCounted(), 0u);
    EXPECT_EQ(m_host.switches().size(), 8u);
}

} // namespace
} // namespace drivertest
