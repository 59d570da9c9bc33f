#include "tests/support/ThreadCpu.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace testsupport {

double statCpuSeconds(const std::string& path)
{
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses: fields count from
    // the last ')'. utime and stime are fields 14 and 15.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        throw std::runtime_error("cannot read " + path);
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int number = 3; fields >> field; ++number)
    {
        if (number == 14)
            utime = std::stoull(field);
        else if (number == 15)
        {
            stime = std::stoull(field);
            break;
        }
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

namespace {
// A thread's run time from its schedstat (nanoseconds on the CPU, first
// field); its stat's ticks where the kernel keeps no schedstat.
double threadSeconds(const std::filesystem::path& task)
{
    std::ifstream schedstat(task / "schedstat");
    unsigned long long runNs = 0;
    if (schedstat >> runNs)
        return double(runNs) / 1e9;
    return statCpuSeconds((task / "stat").string());
}
} // namespace

std::map<std::string, double> threadCpuSeconds(pid_t pid)
{
    std::map<std::string, double> byName;
    const std::string self = std::to_string(pid > 0 ? pid : ::getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + self + "/task", error))
    {
        const auto tid = entry.path().filename().string();
        std::string name;
        std::ifstream(entry.path() / "comm") >> name;
        try
        {
            byName[tid == self ? "main" : name] += threadSeconds(entry.path());
        }
        catch (const std::exception&)
        {
            // The thread ended meanwhile.
        }
    }
    return byName;
}

} // namespace testsupport
