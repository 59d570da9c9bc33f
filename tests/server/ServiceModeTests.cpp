// Service mode under a service manager that the test plays: it owns the
// notify socket named in NOTIFY_SOCKET, as systemd does for Type=notify.

#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/ProtocolClient.h"
#include "tests/support/ServerTest.h"

namespace servertest {
using namespace testsupport;
namespace {

// The service manager's end of the notify socket.
class NotifySocket
{
public:
    // A failed bind throws, so no test goes on to wait at a path where nothing listens.
    explicit NotifySocket(const std::filesystem::path& path) : m_path(path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind the notify socket " + path.string());
    }
    ~NotifySocket() { ::close(m_fd); }

    // Reads notifications until one holds `text`; every one read is kept.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 10s)
    {
        // One deadline covers the whole call, so a stream of other messages cannot prolong the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            // Kept messages are searched before the socket is read, so a text that arrived during
            // an earlier wait is still found. Calls need not follow the order of arrival.
            for (const auto& message : m_messages)
                if (message.find(text) != std::string::npos)
                    return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            // Checking `left` first also keeps a negative time-out away from poll, which would
            // take it as waiting without end. Less than a millisecond left rounds down to 0 and
            // counts as expired.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                return false;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // An empty or failed read is not kept; the loop tries again until the deadline.
            if (n > 0)
                m_messages.emplace_back(buffer, static_cast<size_t>(n));
        }
    }

    const std::vector<std::string>& messages() const { return m_messages; }
    std::string path() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
    std::vector<std::string> m_messages;
};

class ServiceMode : public ServerTest
{
protected:
    std::filesystem::path logFolder() const { return root() / "ProgramData" / "Kestrovan" / "Sonavir" / "Server"; }
};

TEST_F(ServiceMode, UnderTheServiceManagerReportsReadyTakesSigtermAndEndsWithZero)
{
    // Bound before the server starts, so its very first notification is received.
    NotifySocket manager(root() / "notify.sock");
    StartOptions options;
    options.args = {"service"};
    options.environment["NOTIFY_SOCKET"] = manager.path();
    auto service = startServer(options);

    ASSERT_TRUE(manager.waitFor("READY=1")) << service->errors();
    // waitFor keeps what it passes over, so the front is the first message the server sent, ahead
    // of READY=1.
    EXPECT_TRUE(manager.messages().front().find("STATUS=Starting") != std::string::npos);
    EXPECT_TRUE(service->output().find("Starting Server") == std::string::npos); // no console banner

    // It serves clients; its trace goes to Trace.log (file mode).
    const std::filesystem::path traceLog = logFolder() / "Trace.log";
    std::uint16_t port = 0;
    // The server writes the trace in its own time, so the file is read afresh on each try until
    // the port appears.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const std::string trace = testsupport::readFile(traceLog);
        const auto at = trace.find("Accepting connections on port ");
        if (at == std::string::npos)
            return false;
        // The text searched for is 30 characters long, so at + 30 is the first digit of the port;
        // stoul stops at the first character that is not a digit.
        port = static_cast<std::uint16_t>(std::stoul(trace.substr(at + 30)));
        return true;
    }));
    ProtocolClient client(port);
    client.send("<keep-alive/>");
    EXPECT_EQ(client.receive(), "<keep-alive/>");

    service->signal(SIGTERM);
    EXPECT_TRUE(manager.waitFor("STOPPING=1"));
    EXPECT_EQ(service->wait(), 0);
    // The test holds the receiving end, so messages sent before the server ended can still be read
    // after it is gone.
    EXPECT_TRUE(manager.waitFor("STATUS=Stopped, exit code 0"));
    EXPECT_TRUE(testsupport::readFile(traceLog).find("Request stop called") != std::string::npos);
}

TEST_F(ServiceMode, AStopRightAfterTheStartIsNotLost)
{
    NotifySocket manager(root() / "notify.sock");
    StartOptions options;
    options.args = {"service"};
    options.environment["NOTIFY_SOCKET"] = manager.path();
    auto service = startServer(options);
    // The first status is the earliest sign that the server handles service mode. The signal goes
    // out without waiting for READY=1, and the stop must still run through STOPPING=1 to a clean
    // exit code of 0.
    ASSERT_TRUE(manager.waitFor("STATUS=Starting"));
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
    EXPECT_TRUE(manager.waitFor("STOPPING=1"));
    EXPECT_TRUE(manager.waitFor("STATUS=Stopped, exit code 0"));
}

TEST_F(ServiceMode, WithoutTheServiceManagerFailsWith1063)
{
    // Three ways to have no manager: the variable not added, set to an empty value, and naming a
    // path where no socket was bound.
    const std::vector<std::pair<std::string, std::map<std::string, std::string>>> cases = {
        {"no notify socket", {}},
        {"empty notify socket", {{"NOTIFY_SOCKET", ""}}},
        {"nobody listening", {{"NOTIFY_SOCKET", (root() / "nobody.sock").string()}}},
    };
    for (const auto& [name, environment] : cases)
    {
        SCOPED_TRACE(name);
        StartOptions options;
        options.args = {"service"};
        options.environment = environment;
        auto service = startServer(options);
        // An exit status keeps only the low eight bits, so 1063 arrives as 39. The full code is
        // checked in the log, where 0x427 is 1063 in hexadecimal.
        EXPECT_EQ(service->wait(), 1063 & 0xFF);
        // Service mode logs to Error.log in the server's ProgramData folder.
        const std::string errorLog = testsupport::readFile(logFolder() / "Error.log");
        EXPECT_TRUE(errorLog.find(" -ERROR- StartServiceCtrlDispatcherW failed with 0x427\n") != std::string::npos)
            << errorLog;
        EXPECT_TRUE(errorLog.find(" -ERROR- Exit code 1063\n") != std::string::npos) << errorLog;
        // Removed so that the next case cannot pass on the lines this one logged.
        std::filesystem::remove(logFolder() / "Error.log");
    }
}

TEST_F(ServiceMode, AFailingWorkerIsTheServiceExitCode)
{
    std::string why;
    if (!enterOwnNetworkNamespace(why))
        GTEST_SKIP() << "needs its own network namespace for a fixed port: " << why;
    // With a range of one port, and that port held by `taken`, the server finds none to listen on.
    // The namespace is entered first, so the machine's own ports are left alone.
    const EphemeralPortRange onePort(40000, 40000);
    ASSERT_TRUE(onePort.set());
    HeldPort taken(SOCK_STREAM, 40000);
    ASSERT_TRUE(taken.bound());

    NotifySocket manager(root() / "notify.sock");
    StartOptions options;
    options.args = {"service"};
    options.environment["NOTIFY_SOCKET"] = manager.path();
    auto service = startServer(options);
    // 5002 is cut to 138 in the exit status; the notification below carries it whole.
    EXPECT_EQ(service->wait(), 5002 & 0xFF);
    EXPECT_TRUE(manager.waitFor("STATUS=Stopped, exit code 5002"));
}

} // namespace
} // namespace servertest
