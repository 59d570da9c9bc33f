#include "server/MasterDeviceManagerImpl.h"

#include <algorithm>
#include <rapidxml/rapidxml.hpp>
#include <sstream>
#include <stdexcept>

#include "common/FileLoader.h"
#include "common/Framing.h"
#include "common/Logging.h"
#include "common/Singleton.h"
#include "platform/ThreadName.h"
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
    m_announcer = std::thread([this] {
        platform::setCurrentThreadName("sv-announce");
        AnnounceLoop();
    });
}

MasterDeviceManagerImpl::~MasterDeviceManagerImpl()
{
    StopAnnouncing();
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
    StopAnnouncing();
    // Ends the pass under way after its current set and lets go of client
    // threads waiting to queue theirs.
    if (Pal2::Manager* deviceManager = m_deviceManager.load())
        deviceManager->RequestStop();
}

bool MasterDeviceManagerImpl::WriteDeviceDescriptions(std::ostream& out)
{
    Pal2::Manager* deviceManager = m_deviceManager.load();
    return deviceManager != nullptr && deviceManager->WriteDeviceDescriptions(out);
}

bool MasterDeviceManagerImpl::CollectDeviceValues(std::vector<std::string>& bundles)
{
    Pal2::Manager* deviceManager = m_deviceManager.load();
    return deviceManager != nullptr && deviceManager->CollectDeviceValues(bundles);
}

void MasterDeviceManagerImpl::SetClientManager(ClientManager* clientManager)
{
    m_clientManager = clientManager;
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

ApprovalAnswer MasterDeviceManagerImpl::AskApproval(const ClientInfo& client)
{
    ApprovalAnswer answer = m_approval->Ask(client.clientKey, client.isLocal, client.hostname, client.peerAddress);
    if (answer.dropped)
        AnnounceDropped(*answer.dropped);
    return answer;
}

void MasterDeviceManagerImpl::AnnounceDropped(const ApprovalRecord& dropped)
{
    // The list made room for a record that is not approved: the local
    // clients that may keep a copy of it drop that record too, before they
    // hear of the one that took its place.
    m_announcedRequests.Dropped(dropped.hostname, m_approval->PairId(dropped.hostname, dropped.clientKey),
                                dropped.address);
}

AnnouncedRequests::Clock::time_point MasterDeviceManagerImpl::SendDueAnnouncements()
{
    std::lock_guard lock(m_announceSendMutex);
    AnnouncedRequests::Clock::time_point next;
    const auto due = m_announcedRequests.TakeDue(AnnouncedRequests::Clock::now(), next);
    for (const AnnouncedRequests::Announcement& announcement : due)
    {
        ApprovalMessage message;
        message.hostname = announcement.hostname;
        message.id = announcement.id;
        message.authorised = false;
        message.type = announcement.removal ? ApprovalMessageType::Response : ApprovalMessageType::Request;
        message.removed = announcement.removal;
        if (m_clientManager != nullptr)
            m_clientManager->SendToClientsWhere(MakeApprovalMessage(message),
                                                [this, &announcement](const ClientInfo& c) {
                                                    return c.isLocal && ListedBefore(c.id, announcement.queued);
                                                });
    }
    return next;
}

bool MasterDeviceManagerImpl::ListedBefore(ClientId id, std::uint64_t queued) const
{
    const auto shown = m_shownAt.find(id);
    return shown != m_shownAt.end() && shown->second < queued;
}

void MasterDeviceManagerImpl::Announce()
{
    if (SendDueAnnouncements() == AnnouncedRequests::Clock::time_point::max())
        return;
    {
        std::lock_guard lock(m_announceMutex);
        m_announceKicked = true;
    }
    m_announceWake.notify_all();
}

void MasterDeviceManagerImpl::AnnounceLoop()
{
    std::unique_lock lock(m_announceMutex);
    while (!m_stopAnnouncing)
    {
        m_announceKicked = false;
        lock.unlock();
        const auto next = SendDueAnnouncements();
        lock.lock();
        // Until the budget pays for the next one waiting, or something new waits.
        const auto woken = [this] { return m_stopAnnouncing || m_announceKicked; };
        if (next == AnnouncedRequests::Clock::time_point::max())
            m_announceWake.wait(lock, woken);
        else
            m_announceWake.wait_until(lock, next, woken);
    }
}

void MasterDeviceManagerImpl::StopAnnouncing()
{
    {
        std::lock_guard lock(m_announceMutex);
        m_stopAnnouncing = true;
    }
    m_announceWake.notify_all();
    if (m_announcer.joinable())
        m_announcer.join();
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

    ApprovalMessage answer;
    answer.hostname = hostname;
    answer.id = m_approval->PairId(hostname, client->clientKey);
    bool toLocalClients = false;
    const ApprovalAnswer asked = AskApproval(*client);
    if (asked.state == 1)
    {
        Trace(TraceApproval, EscapeControlCharacters(hostname), " authorised to control devices");
        answer.type = ApprovalMessageType::Response;
        answer.authorised = true;
        toLocalClients = true;
    }
    else if (asked.listed)
    {
        Trace(TraceApproval, EscapeControlCharacters(hostname),
              " not authorised to control devices, requesting approval");
        answer.type = ApprovalMessageType::Request;
        answer.authorised = false;
        // The local clients hear of a request that is listed, for them to
        // decide on, once, unless something about it changed since: at once
        // when the budget of such messages allows, else as soon as it does.
        m_announcedRequests.Requested(hostname, answer.id, client->peerAddress);
    }
    else
    {
        // Details the list cannot hold (see ApprovalImpl): never listed, so
        // the client is told it is not approved, never that a request waits
        // that the local user cannot see.
        Trace(TraceApproval, EscapeControlCharacters(hostname),
              " not authorised to control devices, and cannot be listed for approval");
        answer.type = ApprovalMessageType::Response;
        answer.authorised = false;
    }
    {
        // A request of this client's taken for the local clients before it
        // was found approved goes out before the answer, never after it.
        std::lock_guard lock(m_announceSendMutex);
        if (toLocalClients)
            m_announcedRequests.Decided(hostname, answer.id, false);
        // The local clients decide on requests; a remote client learns of its
        // own state only, never of the others on the list.
        m_clientManager->SendToClientsWhere(MakeApprovalMessage(answer), [id, toLocalClients](const ClientInfo& c) {
            return (toLocalClients && c.isLocal) || c.id == id;
        });
    }
    Announce();
}

void MasterDeviceManagerImpl::HandleApproval(const std::string& text, ClientId id)
{
    const ApprovalRequest request = ParseApproval(text);
    Trace(TraceApproval, "Approval response from local client for client: ", EscapeControlCharacters(request.hostname));
    const std::string key = m_clientManager->ClientKey(id);
    const bool isLocal = m_clientManager->IsLocal(id);

    const ApprovalDecision decision =
        m_approval->Decide(key, isLocal, request.hostname, request.id, request.authorised, request.remove);

    ApprovalMessage answer;
    answer.hostname = request.hostname;
    answer.id = request.id;
    answer.type = ApprovalMessageType::Response;
    answer.authorised = decision.approved;
    answer.removed = decision.removed;
    if (decision.dropped)
        AnnounceDropped(*decision.dropped);
    // The removal of a record dropped for this one goes out before it.
    Announce();
    {
        // A request for this record taken for the local clients before the
        // decision goes out before the decision, never after it.
        std::lock_guard lock(m_announceSendMutex);
        if (decision.applied)
            m_announcedRequests.Decided(request.hostname, request.id, decision.removed);
        if (decision.fromLocalClient)
        {
            // The local clients, and the clients the decision is about.
            m_clientManager->SendToClientsWhere(
                MakeApprovalMessage(answer), [this, &request](const ClientInfo& client) {
                    return client.isLocal || (client.hostname == request.hostname &&
                                              m_approval->PairId(client.hostname, client.clientKey) == request.id);
                });
        }
        else
        {
            // Only the local client decides. Anyone else's decision changes
            // nothing, so the other clients are told nothing; the sender
            // learns the record's state as it stands.
            m_clientManager->SendToClient(id, MakeApprovalMessage(answer));
        }
    }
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

    sendToPeers(MakeClientDetailsReplyMessage(m_approval->PairId(hostname, requester->clientKey)));

    std::ostringstream descriptions;
    if (WriteDeviceDescriptions(descriptions))
        sendToPeers(MakeDeviceArrivalMessage(descriptions.str()));

    std::vector<std::string> bundles;
    if (CollectDeviceValues(bundles))
    {
        for (const auto& bundle : bundles)
            sendToPeers(FrameNetworkMessage(bundle));
    }

    // The approval list goes to local clients only: theirs are the only
    // decisions that count, and nobody else learns who else is listed.
    if (!requester->isLocal)
        return;
    const std::vector<ApprovalRecord> records = m_approval->HandshakeRecords();
    std::vector<std::pair<std::string, PairId>> shown;
    for (const ApprovalRecord& record : records)
        if (!record.IsApproved())
            shown.emplace_back(record.hostname, m_approval->PairId(record.hostname, record.clientKey));
    // Under the send mutex: announcements taken before go out before the
    // list, and what waited for the local clients before it is not sent to
    // the clients it lists to (they hold the same, or newer).
    std::lock_guard lock(m_announceSendMutex);
    const std::uint64_t shownAt = m_announcedRequests.Shown(shown);
    m_shownAt[requester->id] = shownAt; // also when the list is empty
    for (const ApprovalRecord& record : records)
    {
        ApprovalMessage message;
        message.hostname = record.hostname;
        message.id = m_approval->PairId(record.hostname, record.clientKey);
        message.type = ApprovalMessageType::Response;
        message.authorised = record.IsApproved();
        m_clientManager->SendToClientsWhere(MakeApprovalMessage(message),
                                            [this, &samePeer, shownAt](const ClientInfo& client) {
                                                const bool listed = client.isLocal && samePeer(client);
                                                if (listed)
                                                    m_shownAt[client.id] = shownAt;
                                                return listed;
                                            });
    }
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
    std::lock_guard lock(m_announceSendMutex);
    m_shownAt.erase(id);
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
