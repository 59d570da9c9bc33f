#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/PeriodGrid.h"

// A thread that calls Tick once per period. Ticks start at exact multiples of
// the period from the first tick (PeriodGrid), whatever a tick takes: a tick
// that runs past one or more points is followed by the next point after its
// end; the points it missed are skipped, not made up, and later ticks do not
// drift.
//
// The subclass calls Start at the end of its constructor (so Tick never runs
// on a half-built object) and Stop at the start of its destructor (so Tick
// never runs on a half-destroyed one). ~Timer stops too, as a last resort.
class Timer
{
public:
    // `threadName` names the timer thread (at most 15 characters count).
    explicit Timer(int periodMilliseconds, const char* threadName = "timer");
    virtual ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Starts the thread unless it runs already. Throws std::system_error
    // (resource_unavailable_try_again) when the thread cannot be started.
    void Start();
    // Clears the running flag, wakes the sleep and joins the thread; waits at
    // most for the tick in progress. Idempotent.
    void Stop();

    // While paused the thread sleeps without waking; a resume ticks at once
    // and starts a new grid. The thread stays, so pausing is cheap.
    void Pause();
    void Resume();

    int Period() const { return m_period; }
    bool IsRunning() const { return m_running.load(); }

protected:
    using Clock = PeriodGrid::Clock;

    // Called on the timer thread; must be short.
    virtual void Tick() = 0;

    // The clock of the grid, and the sleep until a point of it. Tests replace
    // both with a stepped clock; the sleep must return early when
    // SleepShouldEnd() holds (it is called with the wake mutex held).
    virtual Clock::time_point Now() const { return Clock::now(); }
    virtual void SleepUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);
    bool SleepShouldEnd() const { return !m_running.load() || m_paused || m_resumed; }
    std::condition_variable& WakeCondition() { return m_wake; }

private:
    void ThreadLoop();

    std::unique_ptr<std::thread> m_thread;
    std::atomic<bool> m_running{false};
    const int m_period;
    const char* const m_threadName;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_paused = false;  // guarded by m_wakeMutex
    bool m_resumed = false; // guarded by m_wakeMutex: ends the current sleep
};
