// The period processor driven directly with hand-made period events over
// frame memory of the test, with a recording switcher in place of the driver
// object: saturating playback, both playback segments, linear and segmented
// capture, switch timing, frames narrower than the device, the machine-wide
// mutex's faults, and no allocation on the way. No kernel driver, no host.

#include "tests/driver/AllocationCounter.h"

#include "driver/asio/PeriodProcessor.h"
#include "platform/SharedMutex.h"
#include "platform/SystemRoot.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace drivertest {
namespace {

using namespace asio;
using kernel::AsioDriverEvent;

// Each test sends samples through a real PeriodProcessor and compares what arrives. The fixture
// owns the device memory as two plain vectors, and event() describes them to the processor by
// address, stride and byte offset. prepare() must come first, since hostBuffer() reads pointers
// out of the processor it creates. A test then writes into half 1, the half the first period
// plays, and calls processPeriod(). During that call the processor calls back into the fixture,
// which is its switcher, and the recorded switches and notes are checked afterwards.
constexpr int kChannels = 3;
// Bytes in one interleaved frame of 32-bit samples, here 12. Event offsets are in bytes, so frame
// n starts at n * kStride, while the vectors are indexed in samples, n * kChannels.
constexpr int kStride = 4 * kChannels;
constexpr const char* kMutexName = "period-test";

// What the processor hands to the driver object at each switch.
struct SwitchSeen
{
    int32_t half;
    uint64_t systemTime;     // the period's time stamp plus the offset
    uint64_t samplePosition; // before the switch's buffer is counted
};

class PeriodTest : public ::testing::Test, private PeriodProcessor::Switcher
{
protected:
    void SetUp() override
    {
        ::setenv(platform::kSystemRootVariable, m_root.str().c_str(), 1);
        m_playback.assign(4096 * kChannels, 0);
        m_capture.assign(4096 * kChannels, 0);
        // Every capture sample holds its own index, so a captured value tells where it came from:
        // frame 10, channel 2 reads 10 * 3 + 2 = 32.
        for (size_t i = 0; i < m_capture.size(); ++i)
            m_capture[i] = int32_t(i);
    }
    void TearDown() override { ::unsetenv(platform::kSystemRootVariable); }

    // A processor streaming with buffers for every channel of a device of
    // three inputs and three outputs.
    void prepare(int32_t bufferSize)
    {
        // The cast has to be made here: Switcher is a private base, so only code inside the class
        // may convert to it, and make_unique could not.
        m_processor = std::make_unique<PeriodProcessor>(kMutexName, static_cast<Switcher&>(*this));
        ASSERT_TRUE(m_processor->makeBuffers(kChannels, kChannels, bufferSize));
        m_processor->setDeviceChannels(kChannels, kChannels);
        m_processor->setTiming(48000, uint32_t(bufferSize) + 32);
        // Periods stamped before the value given here are dropped. With 0 no unsigned stamp is too
        // early, so tests may use stamps as small as 1.
        m_processor->rewind(0);
        m_processor->resetCaptureQueue();
        m_processor->setRunning(true);
    }

    // The second segment follows directly after the first: event(64, 64, t) puts it at byte 64 *
    // 12 = 768. captureFrames and captureOffset stay zero, which means linear capture from frame 0
    // until a test sets them.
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
        // The event carries bare addresses, so neither vector may be resized between building an
        // event and processing it.
        e.playbackBase = uint64_t(uintptr_t(m_playback.data()));
        e.captureBase = uint64_t(uintptr_t(m_capture.data()));
        return e;
    }

    int32_t* hostBuffer(bool input, int channel, int half)
    {
        return static_cast<int32_t*>(m_processor->buffers(input)[size_t(channel)].buffers[half]);
    }

    std::unique_ptr<PeriodProcessor> m_processor;
    std::vector<SwitchSeen> m_switches;
    std::vector<std::string> m_notes;
    std::vector<int32_t> m_playback;
    std::vector<int32_t> m_capture;

private:
    // Runs inside processPeriod, so it sees the processor's state at the moment of the switch.
    // When one event causes several switches, lastPeriodTime stays the same and only the offset
    // tells them apart. A push_back may allocate, which matters to the allocation test.
    void switchBuffers(int32_t half, int64_t timeOffsetNs) override
    {
        m_switches.push_back(
            {half, m_processor->lastPeriodTime() + uint64_t(timeOffsetNs), m_processor->samplePosition()});
    }
    void note(const char* text) override { m_notes.emplace_back(text); }

    testsupport::TempDir m_root{"period-test"};
};

TEST_F(PeriodTest, PlaybackAddsWithSaturation)
{
    prepare(64);
    // One case per channel: what device memory already holds, what the host adds, and the expected
    // sum. The first two would overflow 32 bits and must stay at the limit.
    const std::vector<std::array<int32_t, 3>> cases = {
        {INT_MAX, 1, INT_MAX}, {INT_MIN, -1, INT_MIN}, {100, -300, -200}};
    for (int c = 0; c < kChannels; ++c)
    {
        m_playback[size_t(c)] = cases[size_t(c)][0];
        hostBuffer(false, c, 1)[0] = cases[size_t(c)][1];
    }
    m_processor->processPeriod(event(1, 0, 1));
    for (int c = 0; c < kChannels; ++c)
        EXPECT_EQ(m_playback[size_t(c)], cases[size_t(c)][2]) << c;
}

TEST_F(PeriodTest, HalfBufferEventsSwitchEverySecondEventWithItsOwnTime)
{
    // Each event brings 128 frames, however they are split between the segments, so a 256-frame
    // buffer fills on the second and fourth events. Each switch carries the stamp of the event
    // that completed it.
    prepare(256);
    m_processor->processPeriod(event(64, 64, 1000));
    EXPECT_TRUE(m_switches.empty());
    m_processor->processPeriod(event(64, 64, 2000));
    m_processor->processPeriod(event(128, 0, 3000));
    m_processor->processPeriod(event(0, 128, 4000));
    ASSERT_EQ(m_switches.size(), 2u);
    EXPECT_EQ(m_switches[0].systemTime, 2000u);
    EXPECT_EQ(m_switches[0].half, 1);
    EXPECT_EQ(m_switches[1].systemTime, 4000u);
    EXPECT_EQ(m_switches[1].half, 0);
    EXPECT_EQ(m_switches[1].samplePosition, 256u);
}

TEST_F(PeriodTest, LongEventSwitchesOncePerBufferOnePeriodApart)
{
    prepare(64);
    m_processor->processPeriod(event(128, 128, 5000));
    ASSERT_EQ(m_switches.size(), 4u);
    // The length of one frame is cut to whole nanoseconds before it is multiplied: 1000000000 /
    // 48000 gives 20833, and 64 frames give 1333312 rather than 1333333. The third switch of this
    // event is therefore stamped 5000 + 2 * 1333312 = 2671624.
    const uint64_t period = 20833u * 64u;
    EXPECT_EQ(uint64_t(m_processor->periodLengthNs()), period);
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(m_switches[i].systemTime, 5000u + i * period) << i;
        EXPECT_EQ(m_switches[i].half, i % 2 == 0 ? 1 : 0);
    }
    EXPECT_EQ(m_processor->samplePosition(), 256u);
    EXPECT_EQ(m_processor->lastPeriodTime(), 5000u);
}

TEST_F(PeriodTest, EmptyFirstSegmentTakesEveryFrameFromTheSecond)
{
    prepare(64);
    for (int f = 0; f < 4; ++f)
        hostBuffer(false, 1, 1)[f] = 10 + f;
    auto e = event(0, 4, 1);
    e.offset2 = 100 * kStride;
    // With twice the stride the four frames land in device frames 100, 102, 104 and 106. The
    // checks at the end look at frame 0, where the empty first segment points, and at the skipped
    // frame 101.
    e.stride2 = 2 * kStride; // every other frame
    m_processor->processPeriod(e);
    for (int f = 0; f < 4; ++f)
        EXPECT_EQ(m_playback[size_t((100 + 2 * f) * kChannels + 1)], 10 + f) << f;
    EXPECT_EQ(m_playback[size_t(1)], 0);
    EXPECT_EQ(m_playback[size_t(101 * kChannels + 1)], 0);
}

TEST_F(PeriodTest, LinearCaptureFillsTheHalfBeingBuilt)
{
    prepare(64);
    auto e = event(32, 32, 1);
    // captureFrames is still 0, so the 64 frames are read in one run from device frame 10: channel
    // 2 goes from 32 up to 73 * 3 + 2 = 221.
    e.captureOffset = 10 * kStride;
    m_processor->processPeriod(e);
    const int32_t* channel2 = hostBuffer(true, 2, 1);
    for (int f = 0; f < 64; ++f)
        ASSERT_EQ(channel2[f], (10 + f) * kChannels + 2) << f;
}

TEST_F(PeriodTest, CaptureSegmentsFollowTheDefaultSegmentInOrder)
{
    prepare(64);
    // Twelve frames use up exactly the eight of the default segment and the four of this event.
    // The default segment has stride 0, so it repeats frame 0, and channel 1 reads 1 eight times
    // before 151, 154, 157 and 160.
    auto e = event(12, 0, 1);
    e.captureFrames = 4;
    e.captureStride = kStride;
    e.captureOffset = 50 * kStride;
    m_processor->processPeriod(e);
    const int32_t* channel1 = hostBuffer(true, 1, 1);
    // Eight frames of the default segment {8, stride 0, offset 0}, then the
    // event's segment frame by frame.
    for (int f = 0; f < 8; ++f)
        EXPECT_EQ(channel1[f], 1) << f;
    for (int f = 0; f < 4; ++f)
        EXPECT_EQ(channel1[8 + f], (50 + f) * kChannels + 1) << f;
}

TEST_F(PeriodTest, PeriodsStampedBeforeTheStartAreDropped)
{
    prepare(64);
    m_processor->rewind(5000); // a start at 5000 ns
    hostBuffer(false, 0, 1)[0] = 77;
    // One nanosecond before the start is already too early, while the later event stamped exactly
    // 5000 is accepted. A dropped period leaves no trace except the stalePeriods count: the host's
    // 77 stays unplayed in half 1 and the last period time remains 0.
    auto stale = event(64, 0, 4999);
    stale.captureFrames = 4; // its capture segment is not queued either
    stale.captureOffset = 50 * kStride;
    m_processor->processPeriod(stale);
    EXPECT_EQ(m_playback[0], 0);
    EXPECT_TRUE(m_switches.empty());
    EXPECT_EQ(m_processor->lastPeriodTime(), 0u);
    EXPECT_EQ(m_processor->figures().stalePeriods, 1u);
    // The first period of the run: position 0, half 1; its capture follows
    // the default segment with its own, not the dropped one's.
    auto first = event(64, 0, 5000);
    first.captureFrames = 4;
    first.captureOffset = 20 * kStride;
    m_processor->processPeriod(first);
    ASSERT_EQ(m_switches.size(), 1u);
    EXPECT_EQ(m_switches[0].half, 1);
    EXPECT_EQ(m_switches[0].systemTime, 5000u);
    EXPECT_EQ(m_switches[0].samplePosition, 0u);
    EXPECT_EQ(m_playback[0], 77);
    const int32_t* channel1 = hostBuffer(true, 1, 1);
    for (int f = 0; f < 8; ++f)
        EXPECT_EQ(channel1[f], 1) << f;
    for (int f = 0; f < 4; ++f)
        EXPECT_EQ(channel1[8 + f], (20 + f) * kChannels + 1) << f;
}

// Unlike a stale period, one that arrives while the stream is stopped still updates
// lastPeriodTime, although it moves no samples and causes no switch.
TEST_F(PeriodTest, StoppedStreamMovesNothingButKeepsTheTime)
{
    prepare(64);
    hostBuffer(false, 0, 1)[0] = 77;
    EXPECT_TRUE(m_processor->stopRunning());
    m_processor->processPeriod(event(64, 0, 4242));
    EXPECT_EQ(m_playback[0], 0);
    EXPECT_TRUE(m_switches.empty());
    EXPECT_EQ(m_processor->lastPeriodTime(), 4242u);
}

TEST_F(PeriodTest, ChannelsTheDeviceNoLongerHasOrTheFramesCannotHoldAreLeftOut)
{
    struct Case
    {
        const char* text;
        uint32_t deviceChannels; // what the device reports now
        int16_t stride;          // bytes per frame of the event
        int heldChannels;        // what the frames take
        bool unfitting;
    };
    const std::vector<Case> cases = {
        {"the device reports fewer channels", 1, kStride, 1, false},
        {"the frames hold two of three channels", kChannels, 8, 2, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // Playback is added to what is there, so samples left from the previous case would spoil
        // the sums.
        std::fill(m_playback.begin(), m_playback.end(), 0);
        prepare(64);
        m_processor->setDeviceChannels(c.deviceChannels, c.deviceChannels);
        AsioDriverEvent e = event(4, 4, 1);
        e.stride1 = e.stride2 = e.captureStride = c.stride;
        // event() placed the second segment using kStride. With 8-byte frames it has to start at
        // byte 32, not 48, to follow the first four frames without a gap.
        e.offset2 = 4 * uint64_t(c.stride);
        for (int ch = 0; ch < kChannels; ++ch)
            std::fill_n(hostBuffer(false, ch, 1), 8, 1 + 100 * ch);
        m_processor->processPeriod(e);
        const int framesInts = c.stride / 4;
        for (int f = 0; f < 8; ++f)
            for (int ch = 0; ch < kChannels; ++ch)
            {
                // A channel beyond the frame would land in the next frame.
                if (ch < framesInts)
                {
                    EXPECT_EQ(m_playback[size_t(f * framesInts + ch)], ch < c.heldChannels ? 1 + 100 * ch : 0)
                        << f << " " << ch;
                }
                EXPECT_EQ(hostBuffer(true, ch, 1)[f], ch < c.heldChannels ? f * framesInts + ch : 0) << f << " " << ch;
            }
        EXPECT_EQ(m_playback[size_t(8 * framesInts)], 0); // nothing past the eight frames
        EXPECT_EQ(m_processor->figures().unfittingEvents, c.unfitting ? 1u : 0u);
    }
}

TEST_F(PeriodTest, PeriodMutexOfADeadHolderOrNoneAtAllStillMovesTheFrames)
{
    enum class Fault
    {
        HolderDied,
        CannotBeMade
    };
    for (const Fault fault : {Fault::HolderDied, Fault::CannotBeMade})
    {
        SCOPED_TRACE(fault == Fault::HolderDied ? "holder died" : "cannot be made");
        const auto file = platform::SharedMutex::filePath(kMutexName);
        // The folder of the lock files, where a plain file stands in the way
        // when the mutex cannot be made (whatever stands at the file itself
        // is set aside).
        const auto folder = std::filesystem::path(file).parent_path();
        // Each fault starts without a lock file, so nothing left by an earlier holder can affect
        // the counts.
        std::filesystem::remove_all(file);
        if (fault == Fault::CannotBeMade)
        {
            std::filesystem::remove_all(folder);
            std::ofstream(folder) << "not a folder";
        }
        else
        {
            // Another process's driver ends inside its period.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0)
            {
                platform::SharedMutex held(kMutexName);
                // _exit ends the child without running destructors, so the mutex is still held
                // when the process dies. The exit status tells the parent whether the lock was
                // really taken, and waitpid makes sure the holder is gone before the first period.
                _exit(held.lock() == platform::SharedMutex::Locked::Yes ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        m_notes.clear();
        prepare(64);
        hostBuffer(false, 0, 1)[0] = 42;
        m_playback[0] = 0;
        m_processor->processPeriod(event(1, 0, 1));
        // This period writes to the same device frame but plays the host's second frame, which is
        // zero, so the sum stays 42. It also separates the faults: a dead holder is counted only
        // at the first lock, while a mutex that cannot be made fails both times, yet is noted
        // once.
        m_processor->processPeriod(event(1, 0, 2));
        EXPECT_EQ(m_playback[0], 42);
        EXPECT_EQ(hostBuffer(true, 1, 1)[0], 1); // capture frame 0, channel 1
        const auto figures = m_processor->figures();
        EXPECT_EQ(figures.periodOwnerDied, fault == Fault::HolderDied ? 1u : 0u);
        EXPECT_EQ(figures.periodLockFailures, fault == Fault::CannotBeMade ? 2u : 0u);
        EXPECT_EQ(m_notes.size(), 1u); // traced once
        m_processor.reset();
        if (fault == Fault::CannotBeMade)
            std::filesystem::remove(folder);
        std::filesystem::remove_all(file);
    }
}

TEST_F(PeriodTest, PeriodProcessingAllocatesNothing)
{
    prepare(64);
    // Two events of 256 frames make eight switches, and the recording in switchBuffers must not
    // grow its vector while allocations are counted.
    m_switches.reserve(16);
    resetAllocations();
    countAllocations(true);
    auto e = event(128, 128, 1);
    e.captureFrames = 16;
    m_processor->processPeriod(e);
    m_processor->processPeriod(e);
    // Counting ends before the expectations, so that whatever the test framework allocates is not
    // included.
    countAllocations(false);
    EXPECT_EQ(allocationsCounted(), 0u);
    EXPECT_EQ(m_switches.size(), 8u);
}

} // namespace
} // namespace drivertest
