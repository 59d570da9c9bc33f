#include "platform/RealTime.h"

#include <sstream>
#include <string>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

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

int startProgram(const char* program, const char* parameters)
{
    if (program == nullptr || *program == '\0')
        return -1;
    std::vector<std::string> words{program};
    std::istringstream split(parameters != nullptr ? parameters : "");
    for (std::string word; split >> word;)
        words.push_back(word);
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return int(pid);
}

bool reapProgram(int pid)
{
    int status = 0;
    const pid_t done = ::waitpid(pid_t(pid), &status, WNOHANG);
    return done == pid_t(pid) || done < 0;
}

} // namespace platform
