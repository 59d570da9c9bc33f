#pragma once

#include <chrono>
#include <functional>
#include <map>

#include "server/model/PendingRange.h"

// Bookkeeping of the writes a device refused. A refused range is tried
// again a few times with growing pauses and then given up, so that a device
// that keeps refusing neither floods the log nor holds back the rest: every
// range has at most one error line a second, and its last attempt says that
// it was given up.
class WriteRetries
{
public:
    using Clock = std::chrono::steady_clock;
    using ClockSource = std::function<Clock::time_point()>;

    static constexpr int kMaxAttempts = 4;
    static constexpr std::chrono::milliseconds kFirstPause{200}; // doubles after every attempt
    static constexpr std::chrono::milliseconds kLineInterval{1000};

    struct Failure
    {
        bool givenUp = false; // the last attempt: the range is dropped
        bool logLine = false; // an error line is due for this failure
        int attempts = 0;
    };

    // Whether the range may be tried now: it never failed, or its pause is over.
    bool Due(const PendingRange& range, Clock::time_point now) const;
    // A write went through; answers whether it had been refused before.
    bool Succeeded(const PendingRange& range);
    Failure Failed(const PendingRange& range, Clock::time_point now);
    // Refused ranges that are still to be tried again.
    bool Waiting() const { return !m_states.empty(); }

private:
    struct State
    {
        int attempts = 0;
        Clock::time_point nextAttempt;
        Clock::time_point lastLine;
    };
    std::map<PendingRange, State> m_states;
};
