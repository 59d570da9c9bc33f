#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/ApprovalAnnouncer.h"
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
// the client itself is answered each time, the local clients hear of it once,
// as soon as the budget of such messages allows. What the local clients are
// told of the approval list, their handshake's list included, is the
// ApprovalAnnouncer's to say; this class hands it the subscriptions,
// decisions and handshakes. A set never lists its sender.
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

    // Tests: clients are served from a device manager (not owned) whose
    // passes the test's own thread runs, in place of Run's.
    void UseDeviceManager(Pal2::Manager* deviceManager) { m_deviceManager = deviceManager; }

    bool IsSubscribed(ClientId clientId, std::uint32_t deviceId);
    std::vector<Subscription> Subscriptions();
    const std::map<std::string, std::string>& DeviceClasses() const { return m_deviceClasses; }

private:
    void LoadDeviceClasses(const std::filesystem::path& classesFile);
    void HandleSet(const std::string& text, ClientId id);
    void HandleDeviceSubscribe(const std::string& text, ClientId id);
    void HandleApproval(const std::string& text, ClientId id);
    void Subscribe(ClientId clientId, std::uint32_t deviceId);

    std::unique_ptr<Pal2::Manager> m_deviceManagerOwner;  // device thread
    std::atomic<Pal2::Manager*> m_deviceManager{nullptr}; // published to receive threads
    std::atomic<bool> m_running{true};
    ClientManager* m_clientManager = nullptr;
    std::map<std::string, std::string> m_deviceClasses; // model name -> class name
    std::unique_ptr<Approval> m_approval;
    ApprovalAnnouncer m_announcer; // after the list it announces
    std::mutex m_subscriptionMutex;
    std::vector<Subscription> m_subscriptions;
    std::vector<std::uint32_t> m_devices; // the mounted devices' ids; subscription mutex
    // OnDevicesPolled's buffers, reused poll after poll (device thread only).
    std::vector<Subscription> m_pollSubscriptions;
    std::vector<std::pair<ClientId, std::string>> m_pollMessages;
    std::string m_pollBundle;
};
