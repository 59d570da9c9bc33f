#pragma once

#include "pal-impl/common/TransportManager.h"
#include "pal-impl/dice/DiceRootDriverWin.h"

#include "platform/DeviceInterfaces.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Pal {

class SystemDelegate;

// Device-interface classes under which the root drivers publish themselves.
constexpr size_t kDiceInterfaceClasses = 3;
extern const std::array<platform::deviceio::Guid, kDiceInterfaceClasses> kDiceInterfaceGuids;

// The DICE transport, whatever the platform's way of finding its drivers.
class DiceDriverManager : public TransportManager
{};

// Finds the root drivers through their device interfaces, opens one per
// "\pal" path, and follows arrivals and removals on a thread of its own.
class DiceDriverManagerWin : public DiceDriverManager
{
public:
    explicit DiceDriverManagerWin(SystemDelegate* delegate, DiceRootDriverWin::Timing timing = {});
    ~DiceDriverManagerWin() override;

    // Returns after the first scan: the devices present are announced.
    void start() override;
    void stop() override;
    void endOfUse() override;

    RunningStatus status() const;
    std::vector<std::shared_ptr<DiceRootDriverWin>> rootDrivers() const;

    // The first member path of `set` (members 0 to 3) that contains "\pal".
    static std::string findPalDevicePath(const platform::deviceio::DeviceInterfaceSet& set);

protected:
    // The setup steps of the notification thread; each false is a failure
    // with its own text.
    virtual bool findModule();
    virtual bool registerWindowClass(const std::string& name);
    virtual bool createWindow();
    virtual bool registerNotifications();

private:
    // The rescan after a shortage: the first waits this long, each further
    // one twice as long as the one before, up to the longest.
    static constexpr std::chrono::milliseconds kFirstRetryDelay{250};
    static constexpr std::chrono::milliseconds kLongestRetryDelay{2000};

    void notificationWindowThread();
    void windowProc(const platform::deviceio::DeviceChangeMessage& message);
    // Under the manager mutex while running; swallows what a rescan throws.
    void rescanWhileRunning();
    void rescan();
    // After each rescan: says once per episode why one fell short, and sets
    // when the next is tried.
    void settleShortage();
    bool isDriverPresent(const DiceRootDriverWin& root,
                         const std::array<std::string, kDiceInterfaceClasses>& palPaths) const;
    bool addRootDriver(const std::string& path);
    // A driver could not be listed or opened for want of descriptors or
    // memory: the rescan is tried again, without a device change.
    void noteShortage(const std::string& failure);
    // A root driver's event thread found its driver gone: the window thread
    // hears of it as of a removal and rescans.
    void postDriverLost(const std::string& path);
    void unregisterWindowClass();
    void reportStart(RunningStatus status, const std::string& failure);

    SystemDelegate* m_delegate;
    DiceRootDriverWin::Timing m_timing;
    RunningStatus m_status = RunningStatus::NotInitialised;
    std::string m_startFailure;
    std::thread m_windowThread;
    std::unique_ptr<platform::deviceio::DeviceChangeNotifier> m_windowHandle;
    std::mutex m_postMutex; // guards m_windowHandle against posts from event threads while it goes
    std::string m_windowClassName;
    std::vector<platform::deviceio::DeviceChangeNotifier::Registration> m_notificationHandles;
    // Guards the start status and failure text (signalled through m_started)
    // and the root-driver list, shared by the window thread and callers.
    mutable std::mutex m_mutex;
    std::condition_variable m_started;
    std::vector<std::shared_ptr<DiceRootDriverWin>> m_rootDrivers;
    // Window thread only: the shortage met by the current rescan (empty:
    // none), whether the episode was reported, and the wait before the
    // rescan is tried again (zero: nothing to try again).
    std::string m_shortage;
    bool m_shortageReported = false;
    std::chrono::milliseconds m_retryDelay{0};
};

// The USB transport: no USB device is reached by a transport of its own.
class USBManager : public TransportManager
{
public:
    explicit USBManager(SystemDelegate* delegate);
    void start() override;
    void stop() override;

private:
    SystemDelegate* m_delegate;
};

} // namespace Pal
