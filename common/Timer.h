#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

// A thread that calls Tick once per period. Ticks start on a grid of the
// period as long as a tick is shorter than the period (the sleep is the period
// less the tick's own duration); a longer tick is followed at once by the
// next one, and ticks are never skipped or made up.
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
    // Called on the timer thread; must be short.
    virtual void Tick() = 0;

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
