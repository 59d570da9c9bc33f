#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace testsupport {

// A thread of a test that runs `step` again and again (a client's pings, a
// flood of bytes) until `step` returns false or the thread is stopped. The
// destructor stops and joins it, however the test ends.
class RepeatingThread
{
public:
    explicit RepeatingThread(std::function<bool()> step)
        : m_thread([this, step = std::move(step)] {
            while (m_running && step())
            {
            }
        })
    {
    }
    ~RepeatingThread() { stop(); }
    RepeatingThread(const RepeatingThread&) = delete;
    RepeatingThread& operator=(const RepeatingThread&) = delete;

    // Lets the step under way finish, then joins the thread.
    void stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_running{true};
    std::thread m_thread; // last: starts once m_running is set
};

} // namespace testsupport
