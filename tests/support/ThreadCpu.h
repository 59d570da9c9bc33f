#pragma once

#include <map>
#include <string>

#include <sys/types.h>

namespace testsupport {

// utime + stime of a /proc stat file (a process's or a thread's), in
// seconds; throws when it cannot be read.
double statCpuSeconds(const std::string& path);

// CPU time of a process's threads so far (this process's by default), in
// seconds, by thread name (threads of one name added up; the main thread is
// "main"), to the nanosecond where the kernel keeps schedstat.
std::map<std::string, double> threadCpuSeconds(pid_t pid = 0);

} // namespace testsupport
