#pragma once

// Resident memory of a process (this one by default), now and at its most
// while a PeakResident lives: what a flood costs, looked at from outside.

#include "tests/support/ChildProcess.h"
#include "tests/support/RepeatingThread.h"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace testsupport {

// VmRSS of /proc/<pid>/status in kB (this process for 0); 0 when unknown.
inline long residentKb(pid_t pid = 0)
{
    return std::max(0L, processStatusKb(pid, "VmRSS"));
}

// The most the process held, looked at every `period`, until stop.
class PeakResident
{
public:
    explicit PeakResident(pid_t pid = 0, std::chrono::milliseconds period = std::chrono::milliseconds(10))
        : m_looker([this, pid, period] {
            m_peak = std::max(m_peak.load(), residentKb(pid));
            std::this_thread::sleep_for(period);
            return true;
        })
    {
    }
    // Ends the looking; the most seen, in kB.
    long stop()
    {
        m_looker.stop();
        return m_peak;
    }

private:
    std::atomic<long> m_peak{0};
    RepeatingThread m_looker; // last: looks once m_peak is set
};

} // namespace testsupport
