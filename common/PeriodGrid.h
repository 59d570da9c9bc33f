#pragma once

#include <chrono>

// Points at exact multiples of a period from an origin. A periodic job that
// aims at these points never drifts: one that runs late goes on at the next
// point after the time it finished, skipping the points it missed, instead of
// moving every later point by its own lateness.
class PeriodGrid
{
public:
    using Clock = std::chrono::steady_clock;

    PeriodGrid(Clock::time_point origin, Clock::duration period) : m_origin(origin), m_period(period) {}

    // The first point strictly after `now` (the origin itself when `now` is
    // before it).
    Clock::time_point NextAfter(Clock::time_point now) const
    {
        if (now < m_origin || m_period <= Clock::duration::zero())
            return now < m_origin ? m_origin : now;
        return m_origin + ((now - m_origin) / m_period + 1) * m_period;
    }

    Clock::time_point Origin() const { return m_origin; }
    Clock::duration Period() const { return m_period; }

private:
    Clock::time_point m_origin;
    Clock::duration m_period;
};
