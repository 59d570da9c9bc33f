#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/ProtocolMessages.h"
#include "common/Timer.h"
#include "pal-impl/common/PalSystem.h"
#include "server/model/Dice3Device.h"
#include "server/model/Observable.h"
#include "server/model/Pal2DeviceDelegate.h"
#include "server/model/Pal2Manager.h"

namespace Pal2 {

// The server's single owner of the platform access library and of every
// device object. Library callbacks arrive on the library's threads and only
// queue. The device thread mounts, removes, polls and writes the devices in
// ProcessEvents: device events, then queued client sets, then the 40 ms poll
// while clients listen. Client threads read the model too (descriptions and
// value bundles); the device-manager mutex serialises every touch of the
// model, by either. Threads and lock order: server/THREADS.md.
//
// One device's failure is contained: an error while mounting leaves that
// device unmounted, an error in one step of a pass skips that step for that
// device; both are logged and the other devices go on being served.
class DeviceManager final : public Manager, public Pal::SystemDelegate, public IObserver<DeviceDelegate>, private Timer
{
public:
    static constexpr int cPollPeriodMs = 40;
    // A device whose mount failed is tried again after these pauses (the
    // first doubling up to the longest), with an error line at most this often.
    static constexpr std::chrono::milliseconds cMountRetryFirstPause{250};
    static constexpr std::chrono::milliseconds cMountRetryLongestPause{2000};
    static constexpr std::chrono::milliseconds cMountRetryLineInterval{5000};
    using SystemFactory = std::function<std::shared_ptr<Pal::System>(Pal::SystemDelegate*)>;

    // Claims the process-wide slot ("Pal2DeviceManager singleton violation"),
    // starts the library and then the poll timer.
    explicit DeviceManager(ManagerDelegate* delegate);
    // The same with another way to start the library; a factory that answers
    // nothing leaves the manager without one (tests announce devices
    // themselves through deviceAdded and deviceRemoved).
    // `descriptionFolder` holds the device description files.
    DeviceManager(ManagerDelegate* delegate, const SystemFactory& systemFactory,
                  std::filesystem::path descriptionFolder = devicesFolder());
    ~DeviceManager() override;

    // Manager
    bool WriteDeviceDescriptions(std::ostream& out) override;
    bool CollectDeviceValues(std::vector<std::string>& bundles) override;
    std::string DeviceValues(std::uint32_t deviceId) override;
    bool QueueSet(const SetRequest& request) override;
    void ProcessEvents(int timeoutMs) override;
    void Stop() override;

    // Pal::SystemDelegate, on the library's threads
    void deviceAdded(std::shared_ptr<Pal::Device> device) override;
    void deviceRemoved(std::shared_ptr<Pal::Device> device) override;
    bool supportsUsb() override { return true; }
    bool supportsUsbDevice(unsigned int productId) override;

    // IObserver: a delegate's event, on whatever thread it reports from.
    void Notify(uint32_t eventCode, DeviceDelegate* delegate) override { OnDelegateEvent(eventCode, delegate); }
    void OnDelegateEvent(uint32_t eventCode, DeviceDelegate* delegate);

    // Sets waiting for the device thread.
    std::size_t PendingSetCount();
    std::size_t DeviceCount();
    std::size_t DelegateCount();
    // Runs `action` on the mounted devices under the device-manager mutex.
    void ForEachDevice(const std::function<void(Dice3Device&)>& action);

    // Tests: runs on the device thread after it found no work and before it
    // waits, where a signal used to get lost.
    void SetBeforeWaitHook(std::function<void()> hook) { m_beforeWait = std::move(hook); }

private:
    void Tick() override;
    void WakeDeviceThread();
    // Device thread: runs the poll timer only while its ticks have work, so
    // an idle server does not wake every period.
    void PauseOrResumeTimer();
    // Device thread, device-manager mutex held.
    void DispatchEvents();
    void ApplyQueuedSets();
    // Mounts a device, and when its mount failed on the device's side (its
    // first read), tries again with growing pauses while it is present.
    void TryMount(DeviceDelegate* delegate);
    enum class MountResult
    {
        Mounted,
        Ignored, // no class or description for its model: never mounted
        Failed,  // the device failed while it was mounted: worth another try
    };
    MountResult MountDevice(DeviceDelegate* delegate, bool logFailure);
    void RetryDueMounts();
    void ForgetMountRetry(DeviceDelegate* delegate);
    void UnmountDevice(DeviceDelegate* delegate);
    void HandleDeviceEvent(DeviceDelegate* delegate, uint32_t eventCode);
    void RemoveDelegate(DeviceDelegate* delegate);
    // Runs one device's step; an exception is logged with `what` and the
    // device's id and ends only that step.
    bool Contain(GenericDevice& device, const char* what, const std::function<void()>& step);
    void ReleaseSingleton();

    ManagerDelegate* m_delegate;
    std::filesystem::path m_descriptionFolder;
    std::shared_ptr<Pal::System> m_system;
    bool m_systemShutDown = false; // device thread only

    std::mutex m_mutex; // the device-manager mutex: lists, set queue, passes
    // Wakes the device thread. Ticks and library events must not wait for a
    // pass, so they signal under this short-held mutex instead of the one
    // above; the request flag it guards keeps a signal that arrives between
    // the device thread's test for work and its wait.
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_wakeRequested = false;       // guarded by m_wakeMutex
    std::function<void()> m_beforeWait; // tests only
    std::vector<std::unique_ptr<Dice3Device>> m_devices;
    std::vector<std::shared_ptr<DeviceDelegate>> m_delegates;
    std::deque<SetRequest> m_setQueue;
    std::atomic<bool> m_pollDue{false};
    // What ticks are for; with neither, a tick leaves the device thread
    // asleep (no client to poll for, no flash store to run). Both are set by
    // the device thread.
    std::atomic<bool> m_pollWanted{false};
    std::atomic<bool> m_timedWorkWaiting{false}; // flash stores, refused writes, mounts to try again

    // Devices whose mount failed, to be tried again (device thread only).
    struct MountRetry
    {
        DeviceDelegate* delegate = nullptr;
        int attempts = 0;
        std::chrono::steady_clock::time_point next;
        std::chrono::steady_clock::time_point lastLine;
    };
    std::vector<MountRetry> m_mountRetries;

    std::mutex m_eventMutex; // guards the event queue
    std::deque<std::pair<uint32_t, DeviceDelegate*>> m_eventQueue;
    std::atomic<std::size_t> m_eventCount{0};
};

} // namespace Pal2
