#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <sys/types.h>

namespace testsupport {

// A control group of a test's own whose processes together get at most a
// share of one core (the kernel's CPU bandwidth control: a quota of run time
// in each 100 ms period), so a test can hold a server to a third of a core
// the way a busy machine would. Made in the cgroup v2 hierarchy where its
// cpu controller is there, else in the v1 cpu hierarchy. Removed with the
// object, any process still in it moved back to the root group first.
class CpuQuota
{
public:
    // Nothing, with the reason in `why`, where no such group can be made
    // (not root, no cpu controller, a read-only /sys/fs/cgroup).
    static std::unique_ptr<CpuQuota> make(double shareOfACore, std::string& why);
    ~CpuQuota();
    CpuQuota(const CpuQuota&) = delete;
    CpuQuota& operator=(const CpuQuota&) = delete;

    // Moves a process, all its threads, into the group; false, with the
    // reason in `why`, when that fails.
    bool add(pid_t pid, std::string& why);
    // Run time the group's processes were denied so far for being over
    // their quota, in microseconds (how much the quota held them back).
    long long throttledMicroseconds() const;
    // "cgroup v2 cpu.max 33333 100000" or the v1 pair: what holds the group.
    const std::string& description() const { return m_description; }

private:
    CpuQuota(std::filesystem::path group, std::filesystem::path root, bool v2, std::string description);

    std::filesystem::path m_group;
    std::filesystem::path m_root; // the hierarchy's root group, where processes go back
    bool m_v2 = false;
    std::string m_description;
};

} // namespace testsupport
