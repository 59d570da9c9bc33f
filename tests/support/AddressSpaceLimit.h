#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

namespace testsupport {

// The address space of a process, limited to what it has mapped now so that
// it can map no more: no new thread's stack (one kept from a thread that
// ended may still serve), no large allocation; given back by restore() or
// the destruction. Not for sanitized programs, whose runtime maps as it goes.
class AddressSpaceLimit
{
public:
    explicit AddressSpaceLimit(pid_t pid) : m_pid(pid)
    {
        if (::prlimit(m_pid, RLIMIT_AS, nullptr, &m_original) != 0)
            ADD_FAILURE() << "cannot read the address space limit of " << m_pid;
    }
    ~AddressSpaceLimit() { restore(); }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

    // `mappedKb`: what the process has mapped now (its status's VmSize).
    void exhaust(long mappedKb)
    {
        rlimit lowered = m_original;
        lowered.rlim_cur = static_cast<rlim_t>(mappedKb) * 1024;
        if (mappedKb <= 0 || ::prlimit(m_pid, RLIMIT_AS, &lowered, nullptr) != 0)
            ADD_FAILURE() << "cannot lower the address space limit of " << m_pid;
    }
    void restore() { ::prlimit(m_pid, RLIMIT_AS, &m_original, nullptr); }

private:
    pid_t m_pid;
    rlimit m_original{};
};

} // namespace testsupport
