#include "server/MasterDeviceManagerImpl.h"

#include <algorithm>
#include <rapidxml/rapidxml.hpp>
#include <stdexcept>

#include "common/FileLoader.h"
#include "common/Framing.h"
#include "common/Logging.h"
#include "common/Singleton.h"
#include "server/ClientManager.h"
#include "server/SonavirServer.h"
#include "server/model/DeviceManager.h"
#include "server/model/XmlDeviceClasses.h"
#include "server/model/XmlElement.h"

namespace {
std::atomic<void*> g_masterDeviceManagerSlot{nullptr};
}

MasterDeviceManagerImpl::MasterDeviceManagerImpl()
    : MasterDeviceManagerImpl(std::make_unique<ApprovalImpl>(IsServerRunning), devicesFolder() / "Classes.xml")
{
}

MasterDeviceManagerImpl::MasterDeviceManagerImpl(std::unique_ptr<Approval> approval,
                                                 const std::filesystem::path& classesFile)
    : m_approval(std::move(approval))
    , m_announcer(*m_approval)
{
    ClaimSingletonSlot(g_masterDeviceManagerSlot, this, "MasterDeviceManager");
    try
    {
        LoadDeviceClasses(classesFile);
    }
    catch (...)
    {
        g_masterDeviceManagerSlot = nullptr;
        throw;
    }
    m_announcer.Start();
}

MasterDeviceManagerImpl::~MasterDeviceManagerImpl()
{
    m_announcer.Stop();
    if (m_deviceManagerOwner)
        m_deviceManagerOwner->Stop();
    g_masterDeviceManagerSlot = nullptr;
}

void MasterDeviceManagerImpl::LoadDeviceClasses(const std::filesystem::path& classesFile)
{
    std::vector<char> text = LoadFileBytes(classesFile, true);
    XmlDeviceClasses classes;
    if (classes.Parse(text.data()) == nullptr)
    {
        for (const auto& deviceClass : classes.Classes())
            m_deviceClasses[deviceClass.Model()] = deviceClass.Name();
    }
    if (m_deviceClasses.empty())
        ThrowError(BeginError() << "Classes.xml"
                                << "No valid device classes found");
}

void MasterDeviceManagerImpl::Run(StopCallback stop)
{
    Trace(TraceLifecycle, "DeviceManager starting...");
    try
    {
        m_deviceManagerOwner = std::make_unique<Pal2::DeviceManager>(this);
        m_deviceManager = m_deviceManagerOwner.get();
        while (m_running)
            m_deviceManagerOwner->ProcessEvents(500);
        // Also when the exit was asked for before the manager was published.
        m_deviceManagerOwner->RequestStop();
        m_deviceManagerOwner->Stop();
    }
    catch (const std::runtime_error& e)
    {
        LogError("Error creating the device manager: ", e.what());
        stop(ExitDeviceManagerFailed);
    }
    m_running = false;
    Trace(TraceLifecycle, "DeviceManager exiting...");
}

void MasterDeviceManagerImpl::RequestExit()
{
    Trace(TraceLifecycle, "DeviceManager request exit...");
    m_running = false;
    // Before the client manager goes, which the announcing thread sends through.
    m_announcer.Stop();
    // Ends the pass under way after its current set and lets go of client
    // threads waiting to queue theirs.
    if (Pal2::Manager* deviceManager = m_deviceManager.load())
        deviceManager->RequestStop();
}

void MasterDeviceManagerImpl::SetClientManager(ClientManager* clientManager)
{
    m_clientManager = clientManager;
    m_announcer.SetClientManager(clientManager);
}

bool MasterDeviceManagerImpl::HandleClientCommand(const std::string& text, ClientId id)
{
    try
    {
        switch (RecogniseClientMessage(text))
        {
        case ClientMessageKind::Set:
            HandleSet(text, id);
            break;
        case ClientMessageKind::DeviceSubscribe:
            HandleDeviceSubscribe(text, id);
            break;
        case ClientMessageKind::Approval:
            HandleApproval(text, id);
            break;
        default:
            throw XmlElement::Exception(XmlElement::kUnrecognisedClientCommand);
        }
    }
    catch (const rapidxml::parse_error& e)
    {
        LogError("syntax error in XML received from client: ", e.what());
        return false;
    }
    catch (const std::runtime_error& e)
    {
        LogError("Client command failed: ", e);
        return false;
    }
    return true;
}

void MasterDeviceManagerImpl::HandleSet(const std::string& text, ClientId id)
{
    const SetRequest request = ParseSetCommand(text);
    // One look-up for the three details: sets come fast while a client moves
    // a control, and each look-up shares the client list with the sends.
    const std::optional<ClientInfo> client = m_clientManager->Info(id);
    if (!client)
        return; // gone meanwhile
    // A set does not list its sender: a client is listed for approval only
    // with a request that the local clients hear of (its subscription).
    if (!m_approval->IsApproved(client->clientKey, client->isLocal, client->hostname))
    {
        Trace(TraceApproval, "Unauthorised set request from client: ", EscapeControlCharacters(client->hostname));
        return;
    }
    // Before the device thread has made its device manager (or after that
    // failed) there is no device the set could reach.
    if (Pal2::Manager* deviceManager = m_deviceManager.load())
        deviceManager->QueueSet(request, id);
}

void MasterDeviceManagerImpl::HandleDeviceSubscribe(const std::string& text, ClientId id)
{
    const SubscribeRequest request = ParseDeviceSubscribe(text);
    const std::optional<ClientInfo> client = m_clientManager->Info(id);
    if (!client)
        return; // gone meanwhile
    const std::string& hostname = client->hostname;

    if (!request.subscribe)
    {
        Trace(TraceApproval, "Device unsubscribe request for device ", request.devid,
              " from: ", EscapeControlCharacters(hostname));
        std::lock_guard lock(m_subscriptionMutex);
        std::erase(m_subscriptions, Subscription{id, request.devid});
        return;
    }

    Trace(TraceApproval, "Device subscribe request for device ", request.devid,
          " from: ", EscapeControlCharacters(hostname));
    Subscribe(id, request.devid);

    m_announcer.AskApproval(*client);
}

void MasterDeviceManagerImpl::HandleApproval(const std::string& text, ClientId id)
{
    const ApprovalRequest request = ParseApproval(text);
    Trace(TraceApproval, "Approval response from local client for client: ", EscapeControlCharacters(request.hostname));
    // Also when the sender has just closed its connection: a decision sent
    // before the local user closed the window is not lost.
    const ClientInfo sender{id, m_clientManager->Hostname(id), m_clientManager->ClientKey(id),
                            m_clientManager->IsLocal(id)};
    m_announcer.Decide(sender, request);
}

void MasterDeviceManagerImpl::OnClientDetails(ClientId id)
{
    const std::optional<ClientInfo> requester = m_clientManager->Info(id);
    if (!requester)
        return; // gone meanwhile
    const std::string& hostname = requester->hostname;

    // The handshake goes to the connections of this host name from the same
    // address: a peer that claims another machine's host name cannot make
    // the server send that machine's clients anything.
    const auto samePeer = [&requester](const ClientInfo& client) {
        return client.hostname == requester->hostname && client.peerAddress == requester->peerAddress;
    };
    auto sendToPeers = [this, &samePeer](const std::string& message) {
        m_clientManager->SendToClientsWhere(message, samePeer);
    };
    // A client that reconnects in a loop often leaves before its handshake
    // comes (another connection of its host may have had one meanwhile): a
    // handshake for a peer that has gone is given to nobody, for the price
    // of a look at its socket.
    if (!m_clientManager->Hears(id))
        return;

    const std::string reply = MakeClientDetailsReplyMessage(m_approval->PairId(hostname, requester->clientKey));
    const auto sendHandshake = [&](const Pal2::Manager::DeviceTexts& devices) {
        // The reply goes to the sender first: a peer that has closed its
        // connection answers it with a reset, and nothing more is sent.
        m_clientManager->SendToClient(id, reply);
        if (!m_clientManager->Hears(id))
            return;
        m_clientManager->SendToClientsWhere(
            reply, [&](const ClientInfo& client) { return client.id != id && samePeer(client); });
        if (!devices.arrival.empty())
            sendToPeers(devices.arrival);
        for (const auto& bundle : devices.bundles)
            sendToPeers(bundle);
    };
    // The client has heard of every arrival and removal since it took its
    // place: its list is sent before the device thread can send another (it
    // sends them under the same lock), so no device it is told went is
    // listed after, and every one listed that goes is told gone. The texts
    // are shared by the handshakes and sends never wait for a client, so
    // the lock is held for a handshake's sends alone.
    if (Pal2::Manager* deviceManager = m_deviceManager.load())
        deviceManager->DescribeDevices(sendHandshake);
    else
        sendHandshake({});

    m_announcer.ListTo(*requester);
}

bool MasterDeviceManagerImpl::IsApproved(const std::string& clientKey, bool isLocal, const std::string& hostname)
{
    return m_approval->IsApproved(clientKey, isLocal, hostname);
}

void MasterDeviceManagerImpl::OnClientDisconnected(ClientId id)
{
    {
        std::lock_guard lock(m_subscriptionMutex);
        std::erase_if(m_subscriptions, [id](const Subscription& s) { return s.clientId == id; });
    }
    m_announcer.Forget(id);
}

void MasterDeviceManagerImpl::Subscribe(ClientId clientId, std::uint32_t deviceId)
{
    // Lists the subscription; true when the device is there to answer it
    // with its values.
    const auto list = [this, clientId, deviceId] {
        std::lock_guard lock(m_subscriptionMutex);
        const Subscription subscription{clientId, deviceId};
        const bool listed =
            std::find(m_subscriptions.begin(), m_subscriptions.end(), subscription) != m_subscriptions.end();
        const auto absent = [this, clientId](const Subscription& s) {
            return s.clientId == clientId &&
                   std::find(m_devices.begin(), m_devices.end(), s.deviceId) == m_devices.end();
        };
        if (absent(subscription))
        {
            // Listed for a device that may yet come, within the client's
            // bound; there are no values to send. The first ones stay: ids
            // are given in turn, so those asked for first come first, and a
            // flood of further ids must not push them out.
            if (!listed && static_cast<std::size_t>(std::count_if(m_subscriptions.begin(), m_subscriptions.end(),
                                                                  absent)) < kMaxSubscriptionsToAbsentDevices)
                m_subscriptions.push_back(subscription);
            return false;
        }
        if (!listed)
            m_subscriptions.push_back(subscription);
        return true;
    };
    Pal2::Manager* deviceManager = m_deviceManager.load();
    if (deviceManager == nullptr)
    {
        list();
        return;
    }
    // Listed and answered under the device manager's lock, which the device
    // thread holds while it sends a device's changes: the answer, with the
    // values as they stand, reaches the client before any change does.
    deviceManager->DeviceValues(deviceId, [&](const std::string& values) {
        if (list() && !values.empty())
            m_clientManager->SendToClient(clientId, FrameNetworkMessage(values));
    });
}

bool MasterDeviceManagerImpl::IsSubscribed(ClientId clientId, std::uint32_t deviceId)
{
    std::lock_guard lock(m_subscriptionMutex);
    return std::find(m_subscriptions.begin(), m_subscriptions.end(), Subscription{clientId, deviceId}) !=
           m_subscriptions.end();
}

std::vector<Subscription> MasterDeviceManagerImpl::Subscriptions()
{
    std::lock_guard lock(m_subscriptionMutex);
    return m_subscriptions;
}

void MasterDeviceManagerImpl::OnDeviceArrival(std::uint32_t deviceId, const std::string& description)
{
    {
        std::lock_guard lock(m_subscriptionMutex);
        m_devices.push_back(deviceId);
    }
    m_clientManager->SendToAll(MakeDeviceArrivalMessage(description));
}

void MasterDeviceManagerImpl::OnDeviceRemoval(std::uint32_t deviceId)
{
    {
        std::lock_guard lock(m_subscriptionMutex);
        std::erase_if(m_subscriptions, [deviceId](const Subscription& s) { return s.deviceId == deviceId; });
        std::erase(m_devices, deviceId);
    }
    m_clientManager->SendToAll(MakeDeviceRemovalMessage(deviceId));
}

void MasterDeviceManagerImpl::OnItemsChanged(std::uint32_t deviceId, const std::string& items)
{
    m_clientManager->SendWhere(MakeValueBundleMessage(deviceId, items),
                               [this, deviceId](ClientId id) { return IsSubscribed(id, deviceId); });
}

void MasterDeviceManagerImpl::OnDevicesPolled(const std::vector<DeviceItems>& changes)
{
    // Meters change at every poll: one write per client and poll instead of
    // one per client, device and poll keeps the sends (and the clients'
    // wake-ups) few.
    // The strings are kept from poll to poll (device thread only), so a
    // poll's formatting allocates nothing once they have grown.
    {
        std::lock_guard lock(m_subscriptionMutex);
        m_pollSubscriptions.assign(m_subscriptions.begin(), m_subscriptions.end());
    }
    for (auto& [clientId, message] : m_pollMessages)
        message.clear();
    const auto messageFor = [this](ClientId clientId) -> std::string& {
        for (auto& [id, message] : m_pollMessages)
            if (id == clientId)
                return message;
        return m_pollMessages.emplace_back(clientId, std::string()).second;
    };
    for (const auto& [deviceId, items] : changes)
    {
        m_pollBundle.clear();
        for (const Subscription& subscription : m_pollSubscriptions)
        {
            if (subscription.deviceId != deviceId)
                continue;
            if (m_pollBundle.empty())
                AppendValueBundleMessage(m_pollBundle, deviceId, items);
            messageFor(subscription.clientId) += m_pollBundle;
        }
    }
    for (const auto& [clientId, message] : m_pollMessages)
        if (!message.empty())
            m_clientManager->SendToClient(clientId, message);
    // Clients that got nothing this time may have gone.
    std::erase_if(m_pollMessages, [](const auto& entry) { return entry.second.empty(); });
}

std::string MasterDeviceManagerImpl::DeviceClassFor(const std::string& modelName)
{
    const auto found = m_deviceClasses.find(modelName);
    return found == m_deviceClasses.end() ? std::string() : found->second;
}

bool MasterDeviceManagerImpl::ShouldPoll()
{
    return m_clientManager != nullptr && m_clientManager->ConnectedClientCount() != 0;
}
