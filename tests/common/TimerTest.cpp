#include "common/Timer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A timer whose tick records its start and then works for a fixed time.
class RecordingTimer : public Timer
{
public:
    RecordingTimer(int period, milliseconds work) : Timer(period), m_work(work) { Start(); }
    ~RecordingTimer() override { Stop(); }

    std::vector<Clock::time_point> starts() const
    {
        std::lock_guard lock(m_mutex);
        return m_starts;
    }
    std::size_t count() const { return starts().size(); }

protected:
    void Tick() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_starts.push_back(Clock::now());
        }
        std::this_thread::sleep_for(m_work); // the tick's own work
    }

private:
    milliseconds m_work;
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_starts;
};

// A timer on a stepped clock: a sleep moves the clock to its deadline at
// once, and a tick moves it by the work the test gives that tick. After
// `ticks` ticks it sleeps for real until it is stopped.
class SteppedTimer : public Timer
{
public:
    SteppedTimer(int period, std::vector<milliseconds> work, std::size_t ticks)
        : Timer(period)
        , m_work(std::move(work))
        , m_ticks(ticks)
    {
        Start();
    }
    ~SteppedTimer() override { Stop(); }

    // Tick start times, in milliseconds of the stepped clock from its start.
    std::vector<long> starts() const
    {
        std::lock_guard lock(m_mutex);
        return m_starts;
    }

protected:
    void Tick() override
    {
        std::lock_guard lock(m_mutex);
        m_starts.push_back(static_cast<long>(m_now.count()));
        m_now += m_work.empty() ? milliseconds(0) : m_work[(m_starts.size() - 1) % m_work.size()];
    }
    Clock::time_point Now() const override
    {
        std::lock_guard lock(m_mutex);
        return Clock::time_point() + m_now;
    }
    void SleepUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) override
    {
        {
            std::lock_guard clock(m_mutex);
            EXPECT_GT(deadline - Clock::time_point(), m_now) << "a sleep always ends after the tick it follows";
            if (m_starts.size() < m_ticks)
            {
                m_now = std::chrono::duration_cast<milliseconds>(deadline - Clock::time_point());
                return;
            }
        }
        WakeCondition().wait(lock, [this] { return SleepShouldEnd(); });
    }

private:
    std::vector<milliseconds> m_work;
    std::size_t m_ticks;
    mutable std::mutex m_mutex;
    milliseconds m_now{0};
    std::vector<long> m_starts;
};

std::vector<long> steppedStarts(int period, std::vector<milliseconds> work, std::size_t ticks)
{
    SteppedTimer timer(period, std::move(work), ticks);
    EXPECT_TRUE(testsupport::waitUntil([&] { return timer.starts().size() >= ticks; }, std::chrono::seconds(30)));
    timer.Stop();
    return timer.starts();
}

TEST(TimerTest, TicksStartAtExactMultiplesOfThePeriodWhateverTheyTake)
{
    // Ticks of 0 to 39 ms with a period of 40 ms: every tick starts on its
    // point, so after a thousand ticks none has drifted by a millisecond.
    std::vector<milliseconds> work;
    for (int i = 0; i < 40; ++i)
        work.push_back(milliseconds((i * 7) % 40));
    const auto starts = steppedStarts(40, work, 1000);
    ASSERT_EQ(starts.size(), 1000u);
    for (std::size_t i = 0; i < starts.size(); ++i)
        ASSERT_EQ(starts[i], static_cast<long>(40 * i)) << "tick " << i;
}

TEST(TimerTest, ATickThatOverrunsSkipsToTheNextPointOfTheGrid)
{
    struct Case
    {
        const char* what;
        std::vector<milliseconds> work;
        std::vector<long> expected;
    };
    const Case cases[] = {
        // 100 ms from 0 covers the points 40 and 80: the next tick is at 120.
        {"one long tick", {milliseconds(100), milliseconds(0), milliseconds(0)}, {0, 120, 160}},
        // Ending exactly on a point: that point is taken by the tick, so the
        // next one starts a period later.
        {"a tick of exactly one period", {milliseconds(40), milliseconds(0)}, {0, 80, 120, 200}},
        // Every tick overruns by 5 ms: the ticks stay on the grid, two
        // periods apart, instead of drifting by 5 ms a tick.
        {"every tick late", {milliseconds(45)}, {0, 80, 160, 240, 320, 400}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(steppedStarts(40, c.work, c.expected.size()), c.expected) << c.what;
}

TEST(TimerTest, TheGridTakesTheFirstPointAfterTheGivenTime)
{
    using std::chrono::milliseconds;
    const PeriodGrid grid(PeriodGrid::Clock::time_point() + milliseconds(1000), milliseconds(40));
    const auto at = [](long ms) { return PeriodGrid::Clock::time_point() + milliseconds(ms); };
    EXPECT_EQ(grid.NextAfter(at(0)), at(1000)) << "before the origin: the origin";
    EXPECT_EQ(grid.NextAfter(at(1000)), at(1040));
    EXPECT_EQ(grid.NextAfter(at(1039)), at(1040));
    EXPECT_EQ(grid.NextAfter(at(1040)), at(1080)) << "strictly after";
    EXPECT_EQ(grid.NextAfter(at(1000 + 40 * 100000 + 1)), at(1000 + 40 * 100001)) << "no drift far from the origin";
}

TEST(TimerTest, StopJoinsTheThreadAndIsIdempotent)
{
    RecordingTimer timer(10000, milliseconds(0));
    ASSERT_TRUE(testsupport::waitUntil([&] { return timer.count() == 1; }));
    EXPECT_TRUE(timer.IsRunning());
    const auto before = Clock::now();
    timer.Stop(); // wakes the 10 s sleep rather than waiting it out
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
    EXPECT_FALSE(timer.IsRunning());
    const auto ticks = timer.count();
    timer.Stop();
    EXPECT_EQ(timer.count(), ticks) << "no tick after the stop";
}

TEST(TimerTest, AResumedTimerTicksAtOnceAndAPausedOneStops)
{
    // A period far longer than the test: every tick after the first comes
    // from a resume.
    RecordingTimer timer(3600000, milliseconds(0));
    ASSERT_TRUE(testsupport::waitUntil([&] { return timer.count() == 1; }));
    timer.Resume(); // not paused: nothing happens
    timer.Pause();
    timer.Resume();
    ASSERT_TRUE(testsupport::waitUntil([&] { return timer.count() == 2; }, std::chrono::seconds(10)));
    timer.Pause();
    const auto before = Clock::now();
    timer.Stop(); // a paused timer stops at once too
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(timer.count(), 2u);
}

TEST(TimerTest, StartingTwiceKeepsOneThread)
{
    RecordingTimer timer(10000, milliseconds(0));
    timer.Start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return timer.count() >= 1; }));
    timer.Stop();
    EXPECT_EQ(timer.count(), 1u) << "a second thread would have ticked too";
}

} // namespace
