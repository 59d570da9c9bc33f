#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/AnnouncedRequests.h"
#include "server/ApprovalList.h"
#include "server/ClientProtocol.h"
#include "server/MasterDeviceManager.h"
#include "server/model/Pal2Manager.h"

class ClientManager;
struct ClientInfo;

// One client's subscription to one device's value changes.
struct Subscription
{
    ClientId clientId = 0;
    std::uint32_t deviceId = 0;
    bool operator==(const Subscription&) const = default;
};

// The master device manager: owns the device manager (created on the device
// thread), the approval list and the device-class list, and handles the
// clients' commands on their receive threads.
//
// A subscription to a device id no device has (yet) stays listed, as it
// takes effect when that device comes; but a client keeps at most
// kMaxSubscriptionsToAbsentDevices of them (its first: further ones are not
// listed), so a peer that subscribes to every id there is costs a bounded
// list, and such a subscription is neither looked up in the device manager
// nor answered with values. The devices there are come from the arrivals and removals.
//
// A client that is not approved asks for approval with every subscription:
// the client itself is answered each time, the local clients hear of it once
// (AnnouncedRequests), as soon as the budget of such messages allows: on the
// asking client's thread when it does at once, else on the announcing thread
// (`sv-announce`), which waits for the budget. A set never lists its sender.
//
// The subscription mutex is the last lock of the server's lock order: nothing
// else is locked and nothing is sent while it is held.
class MasterDeviceManagerImpl final : public MasterDeviceManager, public Pal2::ManagerDelegate
{
public:
    static constexpr std::size_t kMaxSubscriptionsToAbsentDevices = 16;

    // Reads auth.csv (given up when the server is asked to stop meanwhile)
    // and Classes.xml (devices folder beside the program).
    // Throws when the singleton slot is taken or Classes.xml gives no class.
    MasterDeviceManagerImpl();
    // The same with a given approval list and Classes.xml.
    MasterDeviceManagerImpl(std::unique_ptr<Approval> approval, const std::filesystem::path& classesFile);
    ~MasterDeviceManagerImpl() override;

    // MasterDeviceManager
    void Run(StopCallback stop) override;
    void RequestExit() override;
    bool WriteDeviceDescriptions(std::ostream& out) override;
    bool CollectDeviceValues(std::vector<std::string>& bundles) override;
    bool HandleClientCommand(const std::string& text, ClientId id) override;
    void OnClientDetails(ClientId id) override;
    void OnClientDisconnected(ClientId id) override;
    void SetClientManager(ClientManager* clientManager) override;
    bool IsApproved(const std::string& clientKey, bool isLocal, const std::string& hostname) override;

    // Pal2::ManagerDelegate, on the device thread
    void OnDeviceArrival(std::uint32_t deviceId, const std::string& description) override;
    void OnDeviceRemoval(std::uint32_t deviceId) override;
    void OnItemsChanged(std::uint32_t deviceId, const std::string& items) override;
    void OnDevicesPolled(const std::vector<DeviceItems>& changes) override;
    std::string DeviceClassFor(const std::string& modelName) override;
    bool ShouldPoll() override;

    bool IsSubscribed(ClientId clientId, std::uint32_t deviceId);
    std::vector<Subscription> Subscriptions();
    const std::map<std::string, std::string>& DeviceClasses() const { return m_deviceClasses; }

private:
    void LoadDeviceClasses(const std::filesystem::path& classesFile);
    void HandleSet(const std::string& text, ClientId id);
    // Approval::Ask for the client; a record it drops to make room is
    // announced to the local clients as removed.
    ApprovalAnswer AskApproval(const ClientInfo& client);
    // Tells the local clients that the approval list dropped this record.
    void AnnounceDropped(const ApprovalRecord& dropped);
    // Sends the local clients what the announcement budget pays for now;
    // when the next waiting one is due.
    AnnouncedRequests::Clock::time_point SendDueAnnouncements();
    // Whether the client's handshake list went out before the announcement
    // queued at `queued` was queued (under the send mutex). A local client
    // hears announcements only then: before its handshake it would hear of
    // what the list tells it anyway, and after, of nothing older.
    bool ListedBefore(ClientId id, std::uint64_t queued) const;
    // Sends what is due now and wakes the announcing thread for the rest.
    void Announce();
    void AnnounceLoop();
    void StopAnnouncing();
    void HandleDeviceSubscribe(const std::string& text, ClientId id);
    void HandleApproval(const std::string& text, ClientId id);
    void Subscribe(ClientId clientId, std::uint32_t deviceId);

    std::unique_ptr<Pal2::Manager> m_deviceManagerOwner;  // device thread
    std::atomic<Pal2::Manager*> m_deviceManager{nullptr}; // published to receive threads
    std::atomic<bool> m_running{true};
    ClientManager* m_clientManager = nullptr;
    std::map<std::string, std::string> m_deviceClasses; // model name -> class name
    std::unique_ptr<Approval> m_approval;
    AnnouncedRequests m_announcedRequests;
    // Held while what is due is taken and sent, so announcements go out in
    // order, and around a decision's record change and its message, so no
    // request taken before it is told after it; taken with nothing else
    // held, before the client-list mutex.
    std::mutex m_announceSendMutex;
    // The local clients whose handshake listed the approval list, with the
    // place of the last announcement queued by then (under the send mutex):
    // they are sent only what was queued after it.
    std::unordered_map<ClientId, std::uint64_t> m_shownAt;
    std::mutex m_announceMutex; // the announcing thread's wake-up
    std::condition_variable m_announceWake;
    bool m_announceKicked = false;
    bool m_stopAnnouncing = false;
    std::thread m_announcer;
    std::mutex m_subscriptionMutex;
    std::vector<Subscription> m_subscriptions;
    std::vector<std::uint32_t> m_devices; // the mounted devices' ids; subscription mutex
    // OnDevicesPolled's buffers, reused poll after poll (device thread only).
    std::vector<Subscription> m_pollSubscriptions;
    std::vector<std::pair<ClientId, std::string>> m_pollMessages;
    std::string m_pollBundle;
};
