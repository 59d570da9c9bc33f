/*
 * Moves the calling thread to round-robin scheduling and back: join saves the policy and priority
 * that revert restores, so both must run on the same thread.
 */
#include "platform/RealTime.h"

#include <pthread.h>
#include <sched.h>

namespace platform {

bool RealTimeScheduling::join(bool critical)
{
    sched_param current{};
    if (::pthread_getschedparam(::pthread_self(), &m_policy, &current) != 0)
        return false;
    m_priority = current.sched_priority;
    const int lowest = ::sched_get_priority_min(SCHED_RR);
    const int highest = ::sched_get_priority_max(SCHED_RR);
    sched_param wanted{};
    // With Linux's range of 1 to 99 this gives 89 when critical, otherwise 50.
    wanted.sched_priority = critical ? highest - 10 : (lowest + highest) / 2;
    m_joined = ::pthread_setschedparam(::pthread_self(), SCHED_RR, &wanted) == 0;
    return m_joined;
}

void RealTimeScheduling::revert()
{
    if (!m_joined)
        return;
    sched_param previous{};
    previous.sched_priority = m_priority;
    ::pthread_setschedparam(::pthread_self(), m_policy, &previous);
    m_joined = false;
}

} // namespace platform
