/*
 * Counts a process's threads and descriptors by listing its folders under /proc, and polls those
 * counts until they hold still or equal an expected pair.
 */
#include "tests/robustness/ProcessCounts.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "tests/support/TempDir.h"

namespace robustness {

namespace {

std::size_t entriesOf(const std::filesystem::path& folder)
{
    // Errors end the count instead of throwing: a folder that cannot be opened, as when the
    // process is gone, gives 0.
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}

} // namespace

std::ostream& operator<<(std::ostream& out, const ProcessCounts& counts)
{
    return out << counts.threads << " threads, " << counts.descriptors << " descriptors";
}

ProcessCounts countsOf(pid_t pid)
{
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    return {entriesOf(proc / "task"), entriesOf(proc / "fd")};
}

ProcessCounts settledCounts(pid_t pid, std::chrono::milliseconds timeout)
{
    constexpr int kSameReadings = 40; // 200 ms without a change
    ProcessCounts last = countsOf(pid);
    int same = 0;
    testsupport::waitUntil(
        [&] {
            const ProcessCounts now = countsOf(pid);
            // A differing reading restarts the run: after 39 equal ones it takes 40 more.
            same = now == last ? same + 1 : 0;
            last = now;
            return same >= kSameReadings;
        },
        timeout);
    // After a timeout this is just the latest reading, and the caller is not told.
    return last;
}

bool waitForCounts(pid_t pid, const ProcessCounts& expected, std::chrono::milliseconds timeout)
{
    return testsupport::waitUntil([&] { return countsOf(pid) == expected; }, timeout);
}

} // namespace robustness
