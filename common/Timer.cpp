#include "common/Timer.h"
#include "platform/ThreadName.h"

#include <chrono>
#include <optional>

Timer::Timer(int periodMilliseconds, const char* threadName) : m_period(periodMilliseconds), m_threadName(threadName) {}

Timer::~Timer()
{
    Stop();
}

void Timer::Start()
{
    if (m_running.exchange(true))
        return;
    try
    {
        m_thread = std::make_unique<std::thread>(&Timer::ThreadLoop, this);
    }
    catch (...)
    {
        m_running = false;
        throw;
    }
}

void Timer::Stop()
{
    {
        // Clear the flag under the wake mutex so the loop cannot miss the
        // notification between its test and its wait.
        std::lock_guard lock(m_wakeMutex);
        if (!m_running.exchange(false) && !m_thread)
            return;
    }
    m_wake.notify_all();
    if (m_thread)
    {
        if (m_thread->joinable() && m_thread->get_id() != std::this_thread::get_id())
            m_thread->join();
        else if (m_thread->joinable())
            m_thread->detach(); // stopped from its own tick: the loop ends after it
        m_thread.reset();
    }
}

void Timer::Pause()
{
    std::lock_guard lock(m_wakeMutex);
    m_paused = true;
}

void Timer::Resume()
{
    {
        std::lock_guard lock(m_wakeMutex);
        if (!m_paused)
            return;
        m_paused = false;
        m_resumed = true;
    }
    m_wake.notify_all();
}

void Timer::SleepUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline)
{
    m_wake.wait_until(lock, deadline, [this] { return SleepShouldEnd(); });
}

void Timer::ThreadLoop()
{
    platform::setCurrentThreadName(m_threadName);
    std::optional<PeriodGrid> grid;
    while (m_running.load())
    {
        {
            std::unique_lock lock(m_wakeMutex);
            m_wake.wait(lock, [this] { return !m_paused || !m_running.load(); });
            if (!m_running.load())
                break;
            if (m_resumed || !grid)
                grid.emplace(Now(), std::chrono::milliseconds(m_period)); // a new grid from this tick
            m_resumed = false;
        }
        Tick();
        // The next point after the tick's end: a tick that overran skips the
        // points it covered rather than shifting the grid.
        const auto wakeAt = grid->NextAfter(Now());
        std::unique_lock lock(m_wakeMutex);
        if (!SleepShouldEnd())
            SleepUntil(lock, wakeAt);
    }
}
