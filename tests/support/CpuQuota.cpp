/*
 * Caps the CPU time of a test's processes by writing to the kernel's cgroup control files. make()
 * picks a hierarchy, creates a child group, writes the quota and only then hands out an object;
 * add() moves processes in, and throttledMicroseconds() reads how long they were held back.
 * Whether the hierarchy is v2 is settled in make() and decides file names and units from then on.
 * The destructor empties the group first, because the kernel refuses to remove one with processes
 * in it.
 */
#include "tests/support/CpuQuota.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <unistd.h>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

constexpr long kPeriodMicroseconds = 100000;

// Writes `text` to a control file; false, with the reason in `why`, when it
// was refused.
bool writeControl(const fs::path& file, const std::string& text, std::string& why)
{
    std::ofstream out(file);
    // The stream buffers, so without the flush the kernel's refusal would come only at the close,
    // after the check below.
    out << text << std::flush;
    if (out)
        return true;
    why = "cannot write \"" + text + "\" to " + file.string() + ": " + std::strerror(errno);
    return false;
}

std::string readControl(const fs::path& file)
{
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool hasWord(const std::string& text, const std::string& word, char separator)
{
    std::istringstream words(text);
    for (std::string each; std::getline(words, each, separator);)
    {
        // The controller list ends with a newline, which a last word has to lose to match.
        // Comparing whole words keeps "cpuset" from passing as "cpu".
        while (!each.empty() && (each.back() == '\n' || each.back() == ' '))
            each.pop_back();
        if (each == word)
            return true;
    }
    return false;
}

struct Hierarchy
{
    fs::path root;
    bool v2 = false;
};

// The hierarchy whose cpu controller this process may use: v2 where its
// root offers the controller, else the v1 hierarchy mounted with "cpu".
std::optional<Hierarchy> cpuHierarchy()
{
    std::ifstream mounts("/proc/self/mounts");
    std::optional<Hierarchy> v1;
    for (std::string line; std::getline(mounts, line);)
    {
        std::istringstream fields(line);
        std::string device, point, type, options;
        fields >> device >> point >> type >> options;
        // A v2 match returns at once, while a v1 match is only remembered, since a v2 line may
        // still follow in the mount table.
        if (type == "cgroup2" && hasWord(readControl(fs::path(point) / "cgroup.controllers"), "cpu", ' '))
            return Hierarchy{point, true};
        if (type == "cgroup" && hasWord(options, "cpu", ',') && !v1)
            v1 = Hierarchy{point, false};
    }
    return v1;
}

} // namespace

std::unique_ptr<CpuQuota> CpuQuota::make(double shareOfACore, std::string& why)
{
    const std::optional<Hierarchy> hierarchy = cpuHierarchy();
    if (!hierarchy)
    {
        why = "no cgroup hierarchy with the cpu controller is mounted";
        return nullptr;
    }
    // The pid keeps apart test processes that run side by side, the counter the groups of one
    // process.
    static std::atomic<int> made{0};
    const fs::path group =
        hierarchy->root / ("sonavir-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    std::error_code error;
    if (!fs::create_directory(group, error))
    {
        why = "cannot make the control group " + group.string() + ": " + error.message();
        return nullptr;
    }
    // A share of 0.25 gives 25000 of the 100000 microseconds; 0.001 would give 100 and is raised
    // to 1000, the least the kernel accepts.
    const long quota = std::max(1000L, std::lround(shareOfACore * kPeriodMicroseconds));
    std::string description;
    bool set = false;
    if (hierarchy->v2)
    {
        // The root hands the controller down to its children (idempotent).
        const std::string max = std::to_string(quota) + " " + std::to_string(kPeriodMicroseconds);
        // The order matters: the group has a cpu.max file only once its parent has enabled the
        // controller for its children.
        set = writeControl(hierarchy->root / "cgroup.subtree_control", "+cpu", why) &&
              writeControl(group / "cpu.max", max, why);
        description = "cgroup v2 cpu.max \"" + max + "\"";
    }
    else
    {
        set = writeControl(group / "cpu.cfs_period_us", std::to_string(kPeriodMicroseconds), why) &&
              writeControl(group / "cpu.cfs_quota_us", std::to_string(quota), why);
        description = "cgroup v1 cpu.cfs_quota_us " + std::to_string(quota) + " of cpu.cfs_period_us " +
                      std::to_string(kPeriodMicroseconds);
    }
    if (!set)
    {
        // `why` already holds the refused write; `error` only keeps remove() from throwing.
        fs::remove(group, error);
        return nullptr;
    }
    return std::unique_ptr<CpuQuota>(new CpuQuota(group, hierarchy->root, hierarchy->v2, description));
}

CpuQuota::CpuQuota(fs::path group, fs::path root, bool v2, std::string description)
    : m_group(std::move(group))
    , m_root(std::move(root))
    , m_v2(v2)
    , m_description(std::move(description))
{
}

CpuQuota::~CpuQuota()
{
    // The list is read in full before the first move, as each move changes it. A plain rmdir then
    // suffices, because the control files vanish with their group.
    std::istringstream pids(readControl(m_group / "cgroup.procs"));
    std::string ignored;
    for (std::string pid; pids >> pid;)
        writeControl(m_root / "cgroup.procs", pid, ignored);
    ::rmdir(m_group.c_str());
}

bool CpuQuota::add(pid_t pid, std::string& why)
{
    return writeControl(m_group / "cgroup.procs", std::to_string(pid), why);
}

long long CpuQuota::throttledMicroseconds() const
{
    // The entries are read as pairs of name and number. In v1 a throttled_time of 2500000 gives
    // 2500. An unreadable file or a missing entry gives 0, the same as no throttling.
    std::istringstream stat(readControl(m_group / "cpu.stat"));
    for (std::string name; stat >> name;)
    {
        long long value = 0;
        stat >> value;
        if (m_v2 && name == "throttled_usec")
            return value;
        if (!m_v2 && name == "throttled_time")
            return value / 1000; // nanoseconds in v1
    }
    return 0;
}

} // namespace testsupport
