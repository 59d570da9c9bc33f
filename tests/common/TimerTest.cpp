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

TEST(TimerTest, TicksStartOnTheGridOfThePeriodLessTheTicksDuration)
{
    // Period 100 ms, ticks of 90 ms: with the sleep shortened by the tick's
    // duration the ticks start 100 ms apart; sleeping the whole period after
    // each tick would put them 190 ms apart.
    RecordingTimer timer(100, milliseconds(90));
    ASSERT_TRUE(testsupport::waitUntil([&] { return timer.count() >= 6; }, std::chrono::seconds(10)));
    timer.Stop();
    const auto starts = timer.starts();
    const auto span = std::chrono::duration_cast<milliseconds>(starts.back() - starts.front()).count();
    const auto intervals = static_cast<long>(starts.size() - 1);
    EXPECT_GE(span, 100 * intervals - intervals) << "a tick never starts before its period is over";
    EXPECT_LT(span, 160 * intervals) << "the sleep must be the period less the tick's duration";
}

TEST(TimerTest, ATickLongerThanThePeriodIsFollowedAtOnce)
{
    // Ticks of 120 ms with a period of 80 ms start 120 ms apart; a sleep of
    // the period after each would put them 200 ms apart.
    RecordingTimer timer(80, milliseconds(120));
    ASSERT_TRUE(testsupport::waitUntil([&] { return timer.count() >= 4; }, std::chrono::seconds(10)));
    timer.Stop();
    const auto starts = timer.starts();
    for (std::size_t i = 1; i < starts.size(); ++i)
    {
        const auto gap = std::chrono::duration_cast<milliseconds>(starts[i] - starts[i - 1]).count();
        EXPECT_GE(gap, 120);
        EXPECT_LT(gap, 190) << "no sleep after a tick that took the whole period";
    }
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
