#pragma once

// The stand-in for the multimedia class scheduler ("Pro Audio" task) and the
// timer resolution: the calling thread joins real-time (round-robin)
// scheduling where the process may, and is left as it is where it may not.
// Timer resolution needs nothing here: the kernel's waits are precise.

namespace platform {

class RealTimeScheduling
{
public:
    // Joins real-time scheduling for the calling thread, at a high priority
    // when `critical`. False (nothing changed) where not permitted.
    bool join(bool critical);
    // Back to the scheduling the thread had before join(); does nothing
    // when join() did not succeed.
    void revert();
    bool joined() const { return m_joined; }

private:
    bool m_joined = false;
    int m_policy = 0;
    int m_priority = 0;
};

} // namespace platform
