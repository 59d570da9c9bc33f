// Meters and their shared timer, headless, with the JUCE message loop.

#include "client/ui/widgets/Meter.h"
#include "client/ui/widgets/MeterManager.h"
#include "tests/gui/support/HeadlessGui.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

std::int64_t g_now = 0;
std::int64_t fakeClock()
{
    return g_now;
}

struct PeakRecorder : MeterListener
{
    void meterPeakChanged(Meter* meter, float peak) override { calls.push_back({meter, peak}); }
    struct Call
    {
        Meter* meter;
        float peak;
    };
    std::vector<Call> calls;
};

// Time stands still unless the test moves it.
class MeterTest : public ::testing::Test
{
protected:
    MeterTest()
    {
        g_now = 100000;
        MeterManager::setClock(&fakeClock);
    }
    ~MeterTest() override { MeterManager::setClock(nullptr); }

    // The timer's ticks from now for `milliseconds`, 43 ms apart.
    static void tickFor(int milliseconds)
    {
        for (int elapsed = 0; elapsed < milliseconds; elapsed += MeterManager::kIntervalMilliseconds)
        {
            g_now += MeterManager::kIntervalMilliseconds;
            MeterManager::getInstance()->tick(g_now);
        }
    }

    guitest::HeadlessGui loop;
};

TEST_F(MeterTest, SetLevelClampsClipsAndRaisesThePeak)
{
    struct Case
    {
        float start; // set first, -42 when NaN
        float input;
        float level;
        float peak;
        bool clipped;
        int peakReports; // for the second setting
    };
    const float none = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {none, 3.0f, 0.0f, 0.0f, true, 1},          // above the maximum: clips at 0 dB
        {none, 0.0f, 0.0f, 0.0f, true, 1},          // at the maximum clips too
        {none, -60.0f, -42.0f, -42.0f, false, 0},   // below the minimum: held at it
        {-10.0f, -60.0f, -42.0f, -10.0f, false, 0}, // the peak stays
        {-10.0f, -5.0f, -5.0f, -5.0f, false, 1},    // a new peak
        {-10.0f, -20.0f, -20.0f, -10.0f, false, 0}, // below the peak
        {-10.0f, none, -42.0f, -10.0f, false, 0},   // no number: no signal
        {-10.0f, -std::numeric_limits<float>::infinity(), -42.0f, -10.0f, false, 0},
    };
    for (const auto& c : cases)
    {
        Meter meter(-42.0f, 0.0f, -12.0f, true);
        PeakRecorder recorder;
        if (!std::isnan(c.start))
            meter.setLevel(c.start);
        meter.addListener(&recorder);
        meter.setLevel(c.input);
        EXPECT_FLOAT_EQ(meter.getLevel(), c.level) << c.input;
        EXPECT_FLOAT_EQ(meter.getPeak(), c.peak) << c.input;
        EXPECT_EQ(meter.isClipped(), c.clipped) << c.input;
        ASSERT_EQ(static_cast<int>(recorder.calls.size()), c.peakReports) << c.input;
        if (c.peakReports == 1)
        {
            EXPECT_EQ(recorder.calls[0].meter, &meter);
            EXPECT_FLOAT_EQ(recorder.calls[0].peak, c.peak);
        }
        meter.removeListener(&recorder);
    }
}

TEST_F(MeterTest, RaiseLevelOnlyRaises)
{
    Meter meter(-42.0f, 0.0f, -12.0f, true);
    meter.setLevel(-10.0f);
    meter.raiseLevel(-20.0f);
    EXPECT_FLOAT_EQ(meter.getLevel(), -10.0f);
    meter.raiseLevel(-3.0f);
    EXPECT_FLOAT_EQ(meter.getLevel(), -3.0f);
}

TEST_F(MeterTest, FallsTwelveDecibelsPerSecondFromTheLastChange)
{
    Meter meter(-42.0f, 0.0f, -12.0f, true);
    meter.setLevel(0.0f);
    // 3.5 s takes 42 dB: just before it the meter is still lit, after it empty.
    tickFor(3300);
    EXPECT_GT(meter.getLevel(), -42.0f);
    EXPECT_LT(meter.getLevel(), -37.0f);
    tickFor(400);
    EXPECT_FLOAT_EQ(meter.getLevel(), -42.0f);
    EXPECT_TRUE(meter.isClipped()) << "falling does not clear the clip";
    EXPECT_FLOAT_EQ(meter.getPeak(), 0.0f) << "falling keeps the peak";
}

TEST_F(MeterTest, SettingTheSameLevelKeepsTheTimeStamp)
{
    Meter meter(-42.0f, 0.0f, -12.0f, true);
    meter.setLevel(-10.0f);
    g_now += 500;
    meter.setLevel(-10.0f); // unchanged: the fall still counts from the first
    g_now += 500;
    MeterManager::getInstance()->tick(g_now);
    EXPECT_NEAR(meter.getLevel(), -10.0f - 1000 * 0.012f, 0.001f);
}

TEST_F(MeterTest, ResetPeakClearsEverythingAndReports)
{
    Meter meter(-42.0f, 0.0f, -12.0f, false);
    PeakRecorder recorder;
    meter.setLevel(2.0f);
    meter.addListener(&recorder);
    meter.resetPeak();
    EXPECT_FLOAT_EQ(meter.getLevel(), -42.0f);
    EXPECT_FLOAT_EQ(meter.getPeak(), -42.0f);
    EXPECT_FALSE(meter.isClipped());
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_FLOAT_EQ(recorder.calls[0].peak, -42.0f);
    meter.removeListener(&recorder);
}

TEST_F(MeterTest, ManagerClearsAndResetsEveryMeter)
{
    Meter first(-42.0f, 0.0f, -12.0f, true);
    Meter second(-42.0f, 0.0f, -12.0f, false);
    first.setLevel(1.0f);
    second.setLevel(5.0f);
    MeterManager::clearAllClips();
    EXPECT_FALSE(first.isClipped());
    EXPECT_FALSE(second.isClipped());
    EXPECT_FLOAT_EQ(first.getLevel(), 0.0f) << "clearing clips keeps the levels";
    EXPECT_FLOAT_EQ(second.getPeak(), 0.0f);

    PeakRecorder recorder;
    first.addListener(&recorder);
    second.addListener(&recorder);
    MeterManager::resetAllPeaks();
    EXPECT_FLOAT_EQ(first.getPeak(), -42.0f);
    EXPECT_FLOAT_EQ(second.getPeak(), -42.0f);
    EXPECT_FLOAT_EQ(second.getLevel(), -42.0f);
    EXPECT_EQ(recorder.calls.size(), 2u);
    first.removeListener(&recorder);
    second.removeListener(&recorder);
}

TEST_F(MeterTest, ProportionPutsTheMiddleAtHalf)
{
    Meter meter(-42.0f, 0.0f, -12.0f, true);
    const std::pair<float, float> cases[] = {{-42.0f, 0.0f}, {-27.0f, 0.25f}, {-12.0f, 0.5f},
                                             {-6.0f, 0.75f}, {0.0f, 1.0f},    {-50.0f, 0.0f}};
    for (const auto& [level, proportion] : cases)
        EXPECT_FLOAT_EQ(meter.proportionOf(level), proportion) << level;
}

TEST_F(MeterTest, ManagerLivesExactlyWhileMetersDo)
{
    ASSERT_EQ(MeterManager::getInstance(), nullptr);
    {
        auto first = std::make_unique<Meter>(-42.0f, 0.0f, -12.0f, true);
        MeterManager* manager = MeterManager::getInstance();
        ASSERT_NE(manager, nullptr);
        EXPECT_TRUE(manager->isRunning());
        {
            Meter second(-42.0f, 0.0f, -12.0f, true);
            EXPECT_EQ(MeterManager::getInstance(), manager);
            EXPECT_EQ(manager->meterCount(), 2);
        }
        EXPECT_EQ(manager->meterCount(), 1);
        MeterManager::addMeter(first.get()); // already registered: still one entry
        EXPECT_EQ(manager->meterCount(), 1);
    }
    EXPECT_EQ(MeterManager::getInstance(), nullptr) << "the last meter stops and deletes the timer";
    Meter again(-42.0f, 0.0f, -12.0f, true);
    ASSERT_NE(MeterManager::getInstance(), nullptr);
    EXPECT_TRUE(MeterManager::getInstance()->isRunning());
}

// The timer runs only while a meter moves: a tick that finds every meter
// silent and drawn stops it, a level that changes starts it again, and a
// level that changes nothing (silence again) leaves it resting.
TEST_F(MeterTest, TheTimerRestsWhileEveryMeterIsStill)
{
    Meter first(-42.0f, 0.0f, -12.0f, true);
    Meter second(-42.0f, 0.0f, -12.0f, true);
    MeterManager* manager = MeterManager::getInstance();
    ASSERT_TRUE(manager->isRunning());
    tickFor(MeterManager::kIntervalMilliseconds);
    EXPECT_FALSE(manager->isRunning()) << "silent meters keep the timer ticking";
    for (const float silence : {-42.0f, -128.0f, std::numeric_limits<float>::quiet_NaN()})
    {
        first.setLevel(silence);
        EXPECT_FALSE(manager->isRunning()) << silence;
    }

    // One meter moves: ticks until it has fallen back to silence.
    second.setLevel(-6.0f);
    EXPECT_TRUE(manager->isRunning());
    tickFor(2000);
    EXPECT_TRUE(manager->isRunning()) << "stopped while a meter falls";
    tickFor(2000);
    EXPECT_FLOAT_EQ(second.getLevel(), -42.0f);
    EXPECT_FALSE(manager->isRunning());
    // A clip at the top wakes it too.
    first.setLevel(3.0f);
    EXPECT_TRUE(manager->isRunning());
    EXPECT_TRUE(first.isClipped());
}

// The real timer on the real clock: a clipped meter left alone empties.
TEST(MeterTimerTest, RunningTimerLetsAMeterFallToTheMinimum)
{
    guitest::HeadlessGui loop;
    MeterManager::setClock(nullptr);
    Meter meter(-42.0f, 0.0f, -12.0f, true);
    meter.setLevel(0.0f);
    EXPECT_TRUE(loop.runUntil([&] { return meter.getLevel() < -1.0f; }, std::chrono::seconds(10)))
        << "the timer did not run";
    EXPECT_TRUE(loop.runUntil([&] { return meter.getLevel() == -42.0f; }, std::chrono::seconds(20)));
    EXPECT_FLOAT_EQ(meter.getPeak(), 0.0f);
}

} // namespace
