#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <sys/types.h>

namespace robustness {

// What a process holds that a leak would make grow: its threads
// (/proc/<pid>/task) and its open descriptors (/proc/<pid>/fd).
struct ProcessCounts
{
    std::size_t threads = 0;
    std::size_t descriptors = 0;

    bool operator==(const ProcessCounts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ProcessCounts& counts);

ProcessCounts countsOf(pid_t pid);

// The counts once they have stopped changing: the same in several readings
// in a row. Threads and descriptors of a finished connection go a moment
// after the connection, so a reading taken at once may still hold them.
ProcessCounts settledCounts(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits until the process holds exactly `expected` again.
bool waitForCounts(pid_t pid, const ProcessCounts& expected,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace robustness
