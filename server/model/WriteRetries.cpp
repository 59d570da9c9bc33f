/*
 * Each refused range has one entry in the map; a range without an entry is due at once, and
 * success or the last allowed refusal erases the entry.
 */
#include "server/model/WriteRetries.h"

bool WriteRetries::Due(const PendingRange& range, Clock::time_point now) const
{
    const auto found = m_states.find(range);
    return found == m_states.end() || now >= found->second.nextAttempt;
}

bool WriteRetries::Succeeded(const PendingRange& range)
{
    return m_states.erase(range) != 0;
}

WriteRetries::Failure WriteRetries::Failed(const PendingRange& range, Clock::time_point now)
{
    Failure failure;
    const auto [found, first] = m_states.try_emplace(range);
    State& state = found->second;
    failure.attempts = ++state.attempts;
    if (state.attempts >= kMaxAttempts)
    {
        failure.givenUp = true;
        failure.logLine = true;
        m_states.erase(found);
        return failure;
    }
    // The pause is 200 ms after the first refusal, 400 after the second and 800 after the third;
    // the fourth never gets here.
    state.nextAttempt = now + kFirstPause * (1 << (state.attempts - 1));
    if (first || now - state.lastLine >= kLineInterval)
    {
        failure.logLine = true;
        state.lastLine = now;
    }
    return failure;
}
