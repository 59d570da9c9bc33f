#pragma once

#include <filesystem>
#include <set>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace testsupport {

// The descriptor limit of a process (this one too), lowered so that it can open no
// descriptor, and given back (also when the test ends early).
class DescriptorLimit
{
public:
    explicit DescriptorLimit(pid_t pid) : m_pid(pid)
    {
        if (::prlimit(m_pid, RLIMIT_NOFILE, nullptr, &m_original) != 0)
            ADD_FAILURE() << "cannot read the descriptor limit of " << m_pid;
    }
    ~DescriptorLimit() { restore(); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    // A new descriptor takes the lowest number free: with the soft limit
    // there, every open, socket and accept of the process fails (EMFILE)
    // until one of its descriptors below is closed or the limit rises.
    void exhaust()
    {
        std::set<int> used;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd"))
            used.insert(std::stoi(entry.path().filename().string()));
        // Listing this process's own took one descriptor, free again now.
        if (m_pid == ::getpid())
            std::erase_if(used, [](int fd) { return ::fcntl(fd, F_GETFD) == -1; });
        int lowestFree = 0;
        while (used.contains(lowestFree))
            ++lowestFree;
        rlimit lowered = m_original;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        if (::prlimit(m_pid, RLIMIT_NOFILE, &lowered, nullptr) != 0)
            ADD_FAILURE() << "cannot lower the descriptor limit of " << m_pid;
    }
    // Lowers the limit to `count` descriptors, below what the process may
    // hold already: then a poll of more descriptors than that fails too
    // (EINVAL).
    void lowerTo(rlim_t count)
    {
        rlimit lowered = m_original;
        lowered.rlim_cur = count;
        if (::prlimit(m_pid, RLIMIT_NOFILE, &lowered, nullptr) != 0)
            ADD_FAILURE() << "cannot lower the descriptor limit of " << m_pid;
    }
    void restore() { ::prlimit(m_pid, RLIMIT_NOFILE, &m_original, nullptr); }

private:
    pid_t m_pid;
    rlimit m_original{};
};

} // namespace testsupport
