// The service manager stand-in in process: the dispatcher, the notify
// messages and SIGTERM as the stop control.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/ServiceHost.h"
#include "tests/support/TempDir.h"

namespace {

namespace service = platform::service;
using namespace std::chrono_literals;

constexpr const char* kName = "Sonavir Server";

// Each test gets its own bound datagram socket, with NOTIFY_SOCKET naming it. The variable is
// process-wide, so TearDown removes it again and a later test cannot inherit a path whose socket
// is gone.
class ServiceHost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string path = (m_folder.path() / "notify.sock").string();
        m_manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // Bound before the variable is set, so a notification sent to that path has a receiver and
        // queues in the socket until notifications() reads it.
        ASSERT_EQ(::bind(m_manager, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(m_manager);
    }

    // Drains what is queued and never waits: poll has a zero time-out, so call it after the sender
    // is done. A datagram keeps its boundaries, so one recv yields one whole message.
    std::vector<std::string> notifications()
    {
        std::vector<std::string> messages;
        pollfd p{m_manager, POLLIN, 0};
        while (::poll(&p, 1, 0) == 1)
        {
            char buffer[1024];
            const ssize_t n = ::recv(m_manager, buffer, sizeof buffer, 0);
            // A failed recv returns -1, which is clamped to 0 and adds an empty string, so it
            // shows up in a comparison of the list.
            messages.emplace_back(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        }
        return messages;
    }

    static service::Status status(service::State state, std::uint32_t accepted = 0, std::uint32_t waitHint = 0)
    {
        service::Status s;
        s.state = static_cast<std::uint32_t>(state);
        s.controlsAccepted = accepted;
        s.waitHintMs = waitHint;
        return s;
    }

    testsupport::TempDir m_folder;
    int m_manager = -1;
};

TEST_F(ServiceHost, WithoutANotifySocketTheDispatcherFailsWith1063)
{
    ::unsetenv("NOTIFY_SOCKET");
    bool ran = false;
    EXPECT_EQ(service::runDispatcher(kName, [&] { ran = true; }), service::kErrorFailedServiceControllerConnect);
    EXPECT_FALSE(ran);
    std::uint32_t error = 0;
    EXPECT_EQ(service::registerControlHandler(
                  kName, [](std::uint32_t) {}, error),
              0u);
    EXPECT_EQ(error, service::kErrorServiceNotInExe);
    // Handle 0 is what the failed registration above returned; setStatus must reject it too.
    EXPECT_FALSE(service::setStatus(0, status(service::State::Running), error));
    EXPECT_EQ(error, service::kErrorInvalidHandle);
}

TEST_F(ServiceHost, StatesBecomeNotificationsAndAnEarlyStopWaitsForRunning)
{
    // Atomic because the control handler changes them while the service body is reading them.
    std::atomic<int> stops{0};
    std::atomic<bool> stopped{false};
    const std::uint32_t result = service::runDispatcher(kName, [&] {
        std::uint32_t error = 0;
        const std::uintptr_t handle = service::registerControlHandler(
            kName,
            [&](std::uint32_t control) {
                if (control == static_cast<std::uint32_t>(service::Control::Stop))
                {
                    ++stops;
                    stopped = true;
                }
            },
            error);
        // A fatal assertion inside this lambda returns from the lambda only; the expectations
        // after runDispatcher still run.
        ASSERT_NE(handle, 0u);
        ASSERT_TRUE(service::setStatus(handle, status(service::State::StartPending, 0, 3000), error));

        // The manager stops the service before it runs; the stop is taken off
        // the process but not acted on while no stop is accepted.
        ::kill(::getpid(), SIGTERM);
        // sigpending also reports signals pending for the whole process, so the loop goes on until
        // SIGTERM has been taken.
        for (;;)
        {
            sigset_t pending;
            sigpending(&pending);
            if (!sigismember(&pending, SIGTERM))
                break;
            std::this_thread::yield();
        }
        EXPECT_EQ(stops, 0);

        ASSERT_TRUE(service::setStatus(handle, status(service::State::Running, service::kAcceptStop), error));
        // Bounded, so a lost stop shows as a wrong count below and not as a hang.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!stopped && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(service::setStatus(handle, status(service::State::StopPending, 0, 5000), error));
        // The exit code belongs in the last message only; runDispatcher itself still returns 0.
        auto stoppedStatus = status(service::State::Stopped);
        stoppedStatus.exitCode = 5001;
        ASSERT_TRUE(service::setStatus(handle, stoppedStatus, error));
    });
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(stops, 1);
    // Wait hints are milliseconds and the messages carry microseconds, so 3000 becomes 3000000.
    // Running has a hint of 0 and no EXTEND_TIMEOUT_USEC line. Comparing the whole list also fixes
    // the order and rules out extra messages.
    EXPECT_EQ(notifications(),
              (std::vector<std::string>{"STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000\n", "READY=1\nSTATUS=Running\n",
                                        "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=5000000\n",
                                        "STATUS=Stopped, exit code 5001\n"}));
}

} // namespace
