/*
 * Starts a program with posix_spawn, its standard output and error going into two pipes. One
 * thread per pipe appends to a string under a shared mutex, so the program never blocks on a full
 * pipe and tests can look at the output while it runs. wait() reaps the program and stores its
 * status; signal() and the destructor check that status before they use the process id. The
 * process figures at the end are read from /proc.
 */
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// Ours is copied first, then names are removed, then the options are added, so a name both unset
// and given ends up set.
std::vector<std::string> buildEnvironment(const ChildProcess::Options& options)
{
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        std::string text(*entry);
        auto eq = text.find('=');
        // Split at the first '=' only, so "A=b=c" gives A the value "b=c".
        if (eq != std::string::npos)
            env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& name : options.unsetEnvironment)
        env.erase(name);
    for (const auto& [name, value] : options.environment)
        env[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : env)
        out.push_back(name + "=" + value);
    return out;
}

// The pointers lead into the strings' own buffers: the vector must outlive the spawn and stay
// unchanged until then. The closing null is what exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, Options options)
{
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps these ends out of other children, which would otherwise hold the pipe
    // open. The copies that dup2 makes on 1 and 2 do not carry the flag.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<std::string> argv;
    // `sh -c` takes the first argument after its script as $0, here the program, and the options'
    // arguments appended below become "$@". With exec at each step the process id stays the same,
    // so signals and wait() reach the program itself.
    if (options.ownNetworkNamespace)
    {
        // The program runs in a fresh network namespace whose loopback is up.
        argv = {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", program.string()};
    }
    else
    {
        argv = {program.string()};
    }
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    auto envStrings = buildEnvironment(options);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.workingDirectory)
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());

    // Children start with default signal handling and nothing blocked, even
    // when the test program blocks signals for a thread of its own.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    auto argvPtrs = pointers(argv);
    auto envPtrs = pointers(envStrings);
    // Returns the error number itself and does not report through errno, hence strerror(rc) below.
    // The p variant searches PATH, which finds `unshare`.
    int rc = ::posix_spawnp(&m_pid, argv[0].c_str(), &actions, &attr, argvPtrs.data(), envPtrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0)
    {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    // Our copies of the write ends are closed by now; otherwise the readers would never see the
    // end of the file.
    m_outReader = std::thread([this, fd = outPipe[0]] { readerLoop(fd, m_output, m_outDone); });
    m_errReader = std::thread([this, fd = errPipe[0]] { readerLoop(fd, m_errors, m_errDone); });
}

ChildProcess::~ChildProcess()
{
    // A stored status means the program was already reaped, and its process id may since belong to
    // another process.
    if (!m_status)
    {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    // The pipes close when the program (and anything it left holding them) ends.
    if (m_outReader.joinable())
        m_outReader.join();
    if (m_errReader.joinable())
        m_errReader.join();
}

// Reads without the lock and takes it only to append, so output() and errors() are never held up
// by a silent program.
void ChildProcess::readerLoop(int fd, std::string& sink, std::atomic<bool>& done)
{
    char buffer[4096];
    for (;;)
    {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard lock(m_mutex);
        sink.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // Set after the last append, so whoever sees the flag finds the text complete.
    done = true;
}

std::string ChildProcess::output() const
{
    std::lock_guard lock(m_mutex);
    return m_output;
}

std::string ChildProcess::errors() const
{
    std::lock_guard lock(m_mutex);
    return m_errors;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const
{
    return waitUntil([&] { return output().find(text) != std::string::npos; }, timeout);
}

bool ChildProcess::waitForError(const std::string& text, std::chrono::milliseconds timeout) const
{
    return waitUntil([&] { return errors().find(text) != std::string::npos; }, timeout);
}

void ChildProcess::signal(int signalNumber)
{
    // Once reaped, the id is no longer ours to signal, so the call does nothing.
    if (!m_status)
        ::kill(m_pid, signalNumber);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    if (m_status)
        return m_status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        int status = 0;
        // WNOHANG returns 0 while the program runs, so the loop polls every 5 ms. With a time-out
        // of 0 it still checks once.
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid)
        {
            // Killed by SIGKILL (9), for example, it gives 137.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Let the readers take in everything the program wrote before it
            // ended; a descendant still holding the pipes only delays this.
            waitUntil([this] { return m_outDone && m_errDone; }, std::chrono::seconds(2));
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ChildProcess::running()
{
    // Not a plain query: if the program has ended, this reaps it and stores its status, and may
    // wait up to two seconds for the readers.
    return !wait(std::chrono::milliseconds(0)).has_value();
}

bool ChildProcess::canUseNetworkNamespace()
{
    if (::geteuid() != 0)
        return false;
    // Tries it for real, since root alone may lack the right to make a namespace, as in a
    // container.
    return std::system("unshare -n true >/dev/null 2>&1") == 0;
}

} // namespace testsupport

namespace testsupport {

std::chrono::duration<double> ChildProcess::cpuTime() const
{
    std::ifstream stat("/proc/" + std::to_string(m_pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return std::chrono::duration<double>(-1);
    // The program's name, field 2, may hold spaces: the fields are counted
    // from the parenthesis that ends it. utime and stime are fields 14 and 15.
    const auto end = line.rfind(')');
    if (end == std::string::npos)
        return std::chrono::duration<double>(-1);
    std::istringstream fields(line.substr(end + 1));
    std::string field;
    // Skips fields 3 to 13, so the next two read are utime and stime.
    for (int i = 3; i < 14 && fields >> field; ++i)
    {
    }
    unsigned long long user = 0, system = 0;
    if (!(fields >> user >> system))
        return std::chrono::duration<double>(-1);
    // The figures are in clock ticks: 250 ticks at 100 a second are 2.5 seconds.
    return std::chrono::duration<double>(static_cast<double>(user + system) /
                                         static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

long processStatusKb(pid_t pid, const std::string& field)
{
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    // The colon makes the whole field name match, not just its beginning. stol skips the blanks
    // before the number and stops at the unit.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

} // namespace testsupport
