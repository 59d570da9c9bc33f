#include "server/SonavirServer.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/Logging.h"
#include "common/Settings.h"
#include "common/Singleton.h"
#include "platform/SignalThread.h"
#include "platform/ThreadName.h"
#include "server/ClientManagerImpl.h"
#include "server/DiscoveryImpl.h"
#include "server/MasterDeviceManagerImpl.h"
#include "server/model/AppStorageJournal.h"

namespace {

std::atomic<bool> g_running{false};
int g_exitCode = 0; // written only under g_stopMutex
std::mutex g_stopMutex;
std::condition_variable g_stopCondition;

std::atomic<void*> g_serverSlot{nullptr};

void CallRequestStop(unsigned int exitCode)
{
    RequestStop(static_cast<int>(exitCode));
}

template <typename Worker>
void RunWorkerThread(Worker* worker, const char* threadName)
{
    platform::setCurrentThreadName(threadName);
    worker->Run(CallRequestStop);
}

} // namespace

void SetServerRunning()
{
    g_running = true;
}

bool IsServerRunning()
{
    return g_running;
}

int StoredExitCode()
{
    std::lock_guard lock(g_stopMutex);
    return g_exitCode;
}

void ClaimServerSingleton()
{
    ClaimSingletonSlot(g_serverSlot, &g_serverSlot, "SonavirServer");
}

void RequestStop(int exitCode)
{
    Trace(TraceLifecycle, "Request stop called");
    {
        std::lock_guard lock(g_stopMutex);
        if (g_exitCode == 0)
            g_exitCode = exitCode;
        g_running = false;
    }
    g_stopCondition.notify_all();
}

int RunServer()
{
    // Copies of App Storage blocks on their way to a device; without the
    // folder none are kept, and a block cut short falls back to the flash copy.
    AppStorageJournal::SetFolder(
        CreateProgramDataFolder({kMakerFolderName, kProductFolderName, L"Server", L"AppStorage"}));
    auto masterDeviceManager = std::make_unique<MasterDeviceManagerImpl>();
    // A stop asked for while the approval list loaded ends the run here.
    if (!IsServerRunning())
        return StoredExitCode();
    auto clientManager = std::make_unique<ClientManagerImpl>(masterDeviceManager.get());
    auto discovery = std::make_unique<DiscoveryImpl>(clientManager.get());
    masterDeviceManager->SetClientManager(clientManager.get());

    std::thread deviceThread;
    std::thread acceptThread;
    std::thread discoveryThread;
    auto stopAndJoin = [&] {
        masterDeviceManager->RequestExit();
        clientManager->RequestExit();
        discovery->RequestExit();
        if (discoveryThread.joinable())
            discoveryThread.join();
        if (acceptThread.joinable())
            acceptThread.join();
        if (deviceThread.joinable())
            deviceThread.join();
    };

    try
    {
        deviceThread = std::thread(RunWorkerThread<MasterDeviceManager>, masterDeviceManager.get(), "sv-device");
        acceptThread = std::thread(RunWorkerThread<ClientManager>, clientManager.get(), "sv-accept");
        discoveryThread = std::thread(RunWorkerThread<Discovery>, discovery.get(), "sv-discovery");
    }
    catch (const std::system_error& e)
    {
        // The threads already running are stopped before the error leaves.
        stopAndJoin();
        ThrowError(BeginError() << "Failed to start a server thread: " << e.what());
    }

    {
        std::unique_lock lock(g_stopMutex);
        g_stopCondition.wait(lock, [] { return !g_running.load(); });
    }

    stopAndJoin();
    discovery.reset();
    clientManager.reset();
    masterDeviceManager.reset();
    return StoredExitCode();
}

void HandleSigInt(int)
{
    RequestStop(0);
}

int RunConsole()
{
    try
    {
        ClaimServerSingleton();
        SetServerRunning();
        // Ctrl-C, and a plain kill, stop the server as cleanly as the service
        // stop control does. The signals are taken on a thread of their own;
        // the workers, started later, inherit the blocked mask.
        platform::SignalThread stopSignals({SIGINT, SIGTERM}, HandleSigInt);
        return RunServer();
    }
    catch (const std::runtime_error&)
    {
        return -1; // logged where it was raised
    }
}
