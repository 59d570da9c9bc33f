#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/PeriodGrid.h"
#include "common/ProtocolMessages.h"
#include "common/ReusableTextStream.h"
#include "pal-impl/common/PalSystem.h"
#include "server/model/Dice3Device.h"
#include "server/model/Observable.h"
#include "server/model/Pal2DeviceDelegate.h"
#include "server/model/Pal2Manager.h"

namespace Pal2 {

// The server's single owner of the platform access library and of every
// device object. Library callbacks arrive on the library's threads and only
// queue. The device thread mounts, removes, polls and writes the devices in
// ProcessEvents: device events, then queued client sets, then the poll while
// clients listen, at exact multiples of 40 ms from the manager's start. The
// device thread keeps that grid itself (its wait ends at the next point), so
// no thread wakes only to wake it. Sets that arrive during the poll are
// applied between its devices rather than after the whole poll. Client
// threads read the model too (descriptions and value bundles); the
// device-manager mutex serialises every touch of the model, by either; they
// queue sets without it. Threads and lock order: server/THREADS.md.
//
// One device's failure is contained: an error while mounting leaves that
// device unmounted, an error in one step of a pass skips that step for that
// device; both are logged and the other devices go on being served.
class DeviceManager final : public Manager, public Pal::SystemDelegate, public IObserver<DeviceDelegate>
{
public:
    static constexpr int kPollPeriodMs = 40;
    // Sets one client may have waiting for the device thread. A client
    // sends sets far faster than they are applied; at its bound its thread
    // waits (TCP holds the rest back) until the device thread has taken
    // half of them, so a flooding client's thread wakes once per that many.
    static constexpr std::size_t kSetsPerClient = 32;
    static constexpr std::size_t kSetsResumeAt = kSetsPerClient / 2;
    // What a pass applies of the clients' sets before device events, mounts,
    // the poll and timed work come again: clients take turns, one set each,
    // and each set costs what its items cost the device (most items 1, a
    // snapshot load or a preset many: GenericDevice::ItemCost). However many
    // clients flood, another client's set waits at most one turn of each,
    // and a device event at most one such budget.
    static constexpr std::size_t kSetCostPerPass = 32;
    // After a set whose values hold at least this many bytes, the memory
    // freed is given back to the system.
    static constexpr std::size_t kLargeSetText = 1024 * 1024;
    // A device whose mount failed is tried again after these pauses (the
    // first doubling up to the longest), with an error line at most this often.
    static constexpr std::chrono::milliseconds kMountRetryFirstPause{250};
    static constexpr std::chrono::milliseconds kMountRetryLongestPause{2000};
    static constexpr std::chrono::milliseconds kMountRetryLineInterval{5000};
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
    void DescribeDevices(const DevicesHandler& withDevices) override;
    std::string DeviceValues(std::uint32_t deviceId,
                             const std::function<void(const std::string&)>& withValues = {}) override;
    bool QueueSet(const SetRequest& request, std::uint32_t clientId) override;
    void ProcessEvents(int timeoutMs) override;
    void Stop() override;
    void RequestStop() override;

    // Pal::SystemDelegate, on the library's threads
    void deviceAdded(std::shared_ptr<Pal::Device> device) override;
    void deviceRemoved(std::shared_ptr<Pal::Device> device) override;
    bool supportsUsb() override { return true; }
    bool supportsUsbDevice(unsigned int productId) override;

    // IObserver: a delegate's event, on whatever thread it reports from.
    void Notify(uint32_t eventCode, DeviceDelegate* delegate) override { OnDelegateEvent(eventCode, delegate); }
    void OnDelegateEvent(uint32_t eventCode, DeviceDelegate* delegate);

    // Sets waiting for the device thread, in all and of one client.
    std::size_t PendingSetCount();
    std::size_t PendingSetCount(std::uint32_t clientId);
    std::size_t DeviceCount();
    std::size_t DelegateCount();
    // Runs `action` on the mounted devices under the device-manager mutex.
    void ForEachDevice(const std::function<void(Dice3Device&)>& action);

    // Tests: runs on the device thread after it found no work and before it
    // waits, where a signal used to get lost.
    void SetBeforeWaitHook(std::function<void()> hook) { m_beforeWait = std::move(hook); }
    // Tests: the clock of the poll grid, whose origin becomes its present
    // time. Only for passes without a wait (timeout 0): waits run on the
    // steady clock.
    using Clock = PeriodGrid::Clock;
    void SetClockForTests(std::function<Clock::time_point()> now);

private:
    // The device-manager mutex for any thread but the device thread (the
    // library's callbacks, clients reading the model). Under a flood of sets
    // one pass follows the other at once, and a mutex is not fair: without
    // a turn of their own these threads could wait through many passes, and
    // a plugged device would not even be listed. Each counts itself as
    // waiting, and the device thread lets those that wait in before a pass.
    std::unique_lock<std::mutex> LockAsOther();
    void Entered(); // a waiting thread got the mutex
    // Device-manager mutex held: the handshakes' texts, made again only
    // when the devices changed since they were last made.
    const DeviceTexts& DeviceTextsHeld();
    // Device thread, device-manager mutex held: the device's values may
    // have changed (its bundle is written again for the next handshake).
    void ValuesChanged(std::uint32_t deviceId);
    // The delegate told of changes, their devices' bundles marked stale.
    void ReportItems(std::uint32_t deviceId, const std::string& items);
    void ReportPoll();
    void LetOthersIn();
    void WakeDeviceThread();
    Clock::time_point Now() const { return m_now ? m_now() : Clock::now(); }
    // Device thread, device-manager mutex held.
    void DispatchEvents();
    // Applies sets, the clients in turn, until none waits or the pass's
    // budget is spent.
    void ApplyQueuedSets();
    void Poll();
    // Between the devices of a poll: the changes of the devices polled so far
    // go out first (a set's echo must not be overtaken by older values), then
    // the sets. Sets wait for the next pass while device events are pending,
    // as events come before sets.
    void ApplySetsDuringPoll();
    void RunTimedWork();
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

    std::mutex m_mutex; // the device-manager mutex: lists and passes
    // Threads other than the device thread that came for m_mutex, and those
    // of them that got it; m_turnMutex (a leaf) guards the wait for them.
    std::atomic<std::uint64_t> m_othersWaiting{0};
    std::atomic<std::uint64_t> m_othersEntered{0};
    std::mutex m_turnMutex;
    std::condition_variable m_othersTurn;
    // Wakes the device thread. Ticks and library events must not wait for a
    // pass, so they signal under this short-held mutex instead of the one
    // above; the request flag it guards keeps a signal that arrives between
    // the device thread's test for work and its wait.
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_wakeRequested = false;       // guarded by m_wakeMutex
    std::function<void()> m_beforeWait; // tests only
    std::vector<std::unique_ptr<Dice3Device>> m_devices;
    // What handshakes are told of the devices (device-manager mutex): made
    // by the first handshake that finds it stale and shared by the next.
    // The descriptions (and with them every bundle) go stale when the device
    // list changes; a device's bundle when the device thread reports changes
    // of that device, or one of its steps fails (m_bundleStale, in the
    // order of m_devices). So a handshake is told the values as the reports
    // have told the subscribers, and a pass writes again only the bundles of
    // the devices it changed (the meters of one, say), not all of them.
    DeviceTexts m_deviceTexts;
    bool m_descriptionsStale = true;
    std::vector<bool> m_bundleStale;
    std::vector<std::shared_ptr<DeviceDelegate>> m_delegates;
    // Sets are queued under a leaf mutex of their own, so a client thread
    // never waits for a pass to queue one; the count lets the device thread
    // look for sets between the devices of a pass without locking.
    // Each client has its own queue, bounded by kSetsPerClient; a client at
    // its bound waits on its `room`. The clients with sets waiting take
    // turns in the order of m_turns.
    struct ClientSets
    {
        std::deque<SetRequest> sets;
        std::condition_variable room;
        int waiting = 0; // threads waiting on `room`
    };
    // Device thread: the next client's oldest set; false when none waits.
    bool TakeNextSet(SetRequest& request);
    std::mutex m_setMutex;
    std::map<std::uint32_t, ClientSets> m_clientSets; // guarded by m_setMutex; entries with sets or a waiting thread
    std::deque<std::uint32_t> m_turns;                // guarded by m_setMutex; each client with sets once
    std::atomic<std::size_t> m_setCount{0};
    std::atomic<bool> m_stopRequested{false};
    std::size_t m_passCostLeft = 0; // device thread only: what this pass may still apply

    // The poll grid (device thread only). Its points wake the device thread
    // while they have work: clients to poll for, or timed work (flash
    // stores, refused writes, mounts to try again); otherwise the thread
    // sleeps through them.
    std::function<Clock::time_point()> m_now; // tests only
    PeriodGrid m_pollGrid;
    Clock::time_point m_nextPoll;
    bool m_pollWanted = false;
    bool m_timedWorkWaiting = false;
    bool m_stopped = false;
    // Reused pass after pass, so a pass builds no stream (device thread only).
    ReusableTextStream m_stream;
    std::vector<ManagerDelegate::DeviceItems> m_pollChanges;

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
