/*
 * Runs one service body on a thread of its own and translates between it and the service manager.
 * State reports leave as text datagrams on the notify socket, and SIGTERM comes in as the stop
 * control for the registered handler. The shared Host lives on runDispatcher's stack and is found
 * through g_host, so handles work only while that call runs. A service registers its handler first
 * and then reports a status with kAcceptStop; a stop that arrives earlier waits in stopPending.
 */
#include "platform/ServiceHost.h"
#include "platform/SignalThread.h"
#include "platform/ThreadName.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace platform::service {

namespace {

// The one service this process runs, while the dispatcher runs.
struct Host
{
    // Guards handler, acceptsStop and stopPending. The other fields are filled before g_host is
    // published and then only read while the service runs.
    std::mutex mutex;
    std::string name;
    int notifyFd = -1;
    sockaddr_un notifyAddress{};
    socklen_t notifyAddressLength = 0;
    ControlHandler handler;
    bool acceptsStop = false;
    bool stopPending = false; // a stop came before the service could take it
};

std::mutex g_hostMutex;
Host* g_host = nullptr;

// Opens the datagram socket named in NOTIFY_SOCKET ("@" starts an abstract
// name). False when the process was not started by the service manager.
bool openNotifySocket(Host& host)
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || *path == '\0')
        return false;
    const size_t length = std::strlen(path);
    // The length must stay below the size of sun_path, which leaves a zero byte after a file path.
    if (length >= sizeof host.notifyAddress.sun_path || (path[0] != '/' && path[0] != '@'))
        return false;
    host.notifyAddress.sun_family = AF_UNIX;
    std::memcpy(host.notifyAddress.sun_path, path, length);
    if (path[0] == '@')
        host.notifyAddress.sun_path[0] = '\0';
    // An abstract name has no terminator and every counted byte belongs to it, so the exact length
    // is passed: "@abc" gives a zero byte plus "abc", 4 bytes after the family field.
    host.notifyAddressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    host.notifyFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (host.notifyFd < 0)
        return false;
    if (::connect(host.notifyFd, reinterpret_cast<const sockaddr*>(&host.notifyAddress), host.notifyAddressLength) != 0)
    {
        ::close(host.notifyFd);
        host.notifyFd = -1;
        return false;
    }
    return true;
}

std::string notifyMessage(const Status& status)
{
    std::ostringstream text;
    switch (static_cast<State>(status.state))
    {
    case State::StartPending:
        text << "STATUS=Starting\n";
        break;
    case State::Running:
        text << "READY=1\nSTATUS=Running\n";
        break;
    case State::StopPending:
        text << "STOPPING=1\nSTATUS=Stopping\n";
        break;
    case State::Stopped:
        text << "STATUS=Stopped, exit code " << static_cast<int32_t>(status.exitCode) << "\n";
        break;
    }
    // The wait hint goes out in microseconds, so 1500 ms becomes 1500000. Widening first matters,
    // as a 32-bit product would wrap above 4294967 ms.
    if (status.waitHintMs != 0)
        text << "EXTEND_TIMEOUT_USEC=" << uint64_t(status.waitHintMs) * 1000 << "\n";
    return text.str();
}

// Call this with neither mutex held: the handler may report StopPending through setStatus, which
// takes both in turn.
void deliverStop(const ControlHandler& handler)
{
    if (handler)
        handler(static_cast<uint32_t>(Control::Stop));
}

} // namespace

uint32_t runDispatcher(std::string_view serviceName, ServiceMain serviceMain)
{
    Host host;
    host.name = serviceName;
    if (!openNotifySocket(host))
        return kErrorFailedServiceControllerConnect;
    {
        std::lock_guard lock(g_hostMutex);
        if (g_host != nullptr)
        {
            ::close(host.notifyFd);
            return kErrorServiceNotInExe;
        }
        // Published before the service thread starts, so that registerControlHandler finds the
        // host from the first line of serviceMain.
        g_host = &host;
    }

    {
        // The manager's stop control is SIGTERM. A stop that comes before the
        // service accepts it is kept until it does.
        SignalThread stopSignal({SIGTERM}, [&host](int) {
            ControlHandler handler;
            {
                std::lock_guard lock(host.mutex);
                if (!host.acceptsStop || !host.handler)
                {
                    host.stopPending = true;
                    return;
                }
                // Copied so that the handler runs after the lock is released.
                handler = host.handler;
            }
            deliverStop(handler);
        });
        std::thread serviceThread([&serviceMain] {
            setCurrentThreadName("service-main");
            serviceMain();
        });
        serviceThread.join();
    }

    {
        std::lock_guard lock(g_hostMutex);
        g_host = nullptr;
    }
    ::close(host.notifyFd);
    return 0;
}

uintptr_t registerControlHandler(std::string_view serviceName, ControlHandler handler, uint32_t& error)
{
    std::lock_guard lock(g_hostMutex);
    if (g_host == nullptr || g_host->name != serviceName)
    {
        error = kErrorServiceNotInExe;
        return 0;
    }
    // Both mutexes are held here, g_hostMutex first; code that needs both has to keep this order.
    std::lock_guard hostLock(g_host->mutex);
    g_host->handler = std::move(handler);
    return reinterpret_cast<uintptr_t>(g_host);
}

bool setStatus(uintptr_t handle, const Status& status, uint32_t& error)
{
    Host* host = nullptr;
    {
        std::lock_guard lock(g_hostMutex);
        if (handle == 0 || reinterpret_cast<Host*>(handle) != g_host)
        {
            error = kErrorInvalidHandle;
            return false;
        }
        // The pointer is used after the lock is released, so a status call has to finish before
        // serviceMain returns.
        host = g_host;
    }

    const std::string message = notifyMessage(status);
    // A failed send returns before acceptsStop changes, so a pending stop stays pending for the
    // next report.
    while (::send(host->notifyFd, message.data(), message.size(), MSG_NOSIGNAL) < 0)
    {
        if (errno == EINTR)
            continue;
        error = static_cast<uint32_t>(errno);
        return false;
    }

    ControlHandler pendingStop;
    {
        std::lock_guard lock(host->mutex);
        // Each report replaces the earlier setting. Once a status without kAcceptStop is sent, a
        // further SIGTERM is only remembered and does not call the handler again.
        host->acceptsStop = (status.controlsAccepted & kAcceptStop) != 0;
        if (host->acceptsStop && host->stopPending)
        {
            host->stopPending = false;
            pendingStop = host->handler;
        }
    }
    // A remembered stop runs the handler on the reporting thread, before setStatus returns.
    deliverStop(pendingStop);
    return true;
}

} // namespace platform::service
