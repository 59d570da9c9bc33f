#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// A memory figure of a process's /proc status in kB ("VmRSS", "VmHWM"; this
// process for pid 0); -1 when it cannot be read.
long processStatusKb(pid_t pid, const std::string& field);

// A program started by a test, with its standard output and error captured.
// The destructor kills and reaps it, so a failing test leaves nothing running.
class ChildProcess
{
public:
    struct Options
    {
        std::vector<std::string> args;                  // without the program
        std::map<std::string, std::string> environment; // added to (or replacing) ours
        std::vector<std::string> unsetEnvironment;      // removed from ours
        std::optional<std::filesystem::path> workingDirectory;
        // Run inside a new network namespace with loopback up (needs root):
        // the program is started through `unshare -n`.
        bool ownNetworkNamespace = false;
    };

    ChildProcess(const std::filesystem::path& program, Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // A memory figure of the program's /proc status in kB ("VmRSS",
    // "VmHWM"); -1 when it cannot be read.
    long statusKb(const std::string& field) const { return processStatusKb(m_pid, field); }
    // The processor time the program has used so far, its threads' user and
    // system time together (/proc stat); negative when it cannot be read.
    std::chrono::duration<double> cpuTime() const;

    // Everything the program wrote so far.
    std::string output() const; // standard output
    std::string errors() const; // standard error

    // Waits until standard output (or error) holds `text`. The time-out only
    // ends a wait that failed: it is long enough for a sanitized program on
    // a machine that runs many tests at once.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool waitForError(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    void signal(int signalNumber);

    // Waits for the program to end; returns its exit status (128 + signal for
    // a signal), or nothing when it is still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    bool running();

    // True when network namespaces can be made here (root, unshare present).
    static bool canUseNetworkNamespace();

private:
    void readerLoop(int fd, std::string& sink, std::atomic<bool>& done);

    pid_t m_pid = -1;
    std::optional<int> m_status;
    mutable std::mutex m_mutex;
    std::string m_output;
    std::string m_errors;
    std::atomic<bool> m_outDone{false};
    std::atomic<bool> m_errDone{false};
    std::thread m_outReader;
    std::thread m_errReader;
};

} // namespace testsupport
