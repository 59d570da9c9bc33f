#include "server/ApprovalAnnouncer.h"

#include <algorithm>
#include <vector>

#include "common/Logging.h"
#include "platform/ThreadName.h"

ApprovalAnnouncer::ApprovalAnnouncer(Approval& approval) : m_approval(approval) {}

ApprovalAnnouncer::~ApprovalAnnouncer()
{
    Stop();
}

void ApprovalAnnouncer::SetClientManager(ClientManager* clientManager)
{
    std::lock_guard lock(m_mutex);
    m_clientManager = clientManager;
}

void ApprovalAnnouncer::SetClock(std::function<Clock::time_point()> now)
{
    std::lock_guard lock(m_mutex);
    m_now = std::move(now);
}

void ApprovalAnnouncer::Start()
{
    std::lock_guard lock(m_mutex);
    if (m_announcer.joinable() || m_stopping)
        return;
    m_announcer = std::thread([this] {
        platform::setCurrentThreadName("sv-announce");
        AnnounceLoop();
    });
}

void ApprovalAnnouncer::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_announcer.joinable())
        m_announcer.join();
}

void ApprovalAnnouncer::AnnounceLoop()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping)
    {
        m_kicked = false;
        const Clock::time_point next = SendDueLocked();
        // Until the budget pays for the next one waiting, or something new waits.
        const auto woken = [this] { return m_stopping || m_kicked; };
        if (next == Clock::time_point::max())
            m_wake.wait(lock, woken);
        else
            m_wake.wait_until(lock, next, woken);
    }
}

ApprovalAnnouncer::Clock::time_point ApprovalAnnouncer::SendDue()
{
    std::lock_guard lock(m_mutex);
    return SendDueLocked();
}

ApprovalAnnouncer::Clock::time_point ApprovalAnnouncer::SendDueLocked()
{
    Clock::time_point next;
    for (const AnnouncedRequests::Announcement& announcement : m_announced.TakeDue(m_now(), next))
    {
        ApprovalMessage message;
        message.hostname = announcement.hostname;
        message.id = announcement.id;
        message.authorised = false;
        message.type = announcement.removal ? ApprovalMessageType::Response : ApprovalMessageType::Request;
        message.removed = announcement.removal;
        Send(message, [this, &announcement](const ClientInfo& client) {
            return client.isLocal && Hears(client.id, announcement);
        });
    }
    return next;
}

void ApprovalAnnouncer::AnnounceLocked()
{
    if (SendDueLocked() == Clock::time_point::max())
        return;
    m_kicked = true;
    m_wake.notify_all();
}

bool ApprovalAnnouncer::Hears(ClientId id, const AnnouncedRequests::Announcement& announcement) const
{
    // Before its handshake a client would hear of what its list tells it
    // anyway. A request queued before its latest list is in that list (or
    // gone, with its removal queued); a removal queued after its first list
    // may be of a record it was told, and is not in any later list.
    const auto cursor = m_cursors.find(id);
    if (cursor == m_cursors.end())
        return false;
    return announcement.queued > (announcement.removal ? cursor->second.firstList : cursor->second.lastList);
}

void ApprovalAnnouncer::Dropped(const ApprovalRecord& dropped)
{
    // The list made room for a record that is not approved: the local
    // clients that may keep a copy of it drop that record too, before they
    // hear of the one that took its place.
    m_announced.Dropped(dropped.hostname, m_approval.PairId(dropped.hostname, dropped.clientKey), dropped.address);
}

std::vector<ApprovalIdentity> ApprovalAnnouncer::ConnectedIdentities() const
{
    // Read before the approval mutex is taken, which is a leaf: the client
    // list's lock comes before it.
    std::vector<ApprovalIdentity> identities;
    if (m_clientManager == nullptr)
        return identities;
    for (ClientInfo& client : m_clientManager->ConnectedClients())
        identities.push_back({std::move(client.clientKey), std::move(client.hostname)});
    return identities;
}

void ApprovalAnnouncer::Send(const ApprovalMessage& message, const std::function<bool(const ClientInfo&)>& to)
{
    if (m_clientManager != nullptr)
        m_clientManager->SendToClientsWhere(MakeApprovalMessage(message), to);
}

void ApprovalAnnouncer::AskApproval(const ClientInfo& client)
{
    const std::string& hostname = client.hostname;
    std::lock_guard lock(m_mutex);
    const ApprovalAnswer asked =
        m_approval.Ask(client.clientKey, client.isLocal, hostname, client.peerAddress, ConnectedIdentities());
    if (asked.dropped)
        Dropped(*asked.dropped);

    ApprovalMessage answer;
    answer.hostname = hostname;
    answer.id = m_approval.PairId(hostname, client.clientKey);
    bool toLocalClients = false;
    if (asked.state == 1)
    {
        Trace(TraceApproval, EscapeControlCharacters(hostname), " authorised to control devices");
        answer.type = ApprovalMessageType::Response;
        answer.authorised = true;
        toLocalClients = true;
        // A request of this client's that waited is told by this answer.
        m_announced.Decided(hostname, answer.id, false);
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
        m_announced.Requested(hostname, answer.id, client.peerAddress);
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
    // The local clients decide on requests; a remote client learns of its
    // own state only, never of the others on the list.
    Send(answer,
         [&client, toLocalClients](const ClientInfo& c) { return (toLocalClients && c.isLocal) || c.id == client.id; });
    AnnounceLocked();
}

void ApprovalAnnouncer::Decide(const ClientInfo& sender, const ApprovalRequest& request)
{
    std::lock_guard lock(m_mutex);
    const ApprovalDecision decision = m_approval.Decide(sender.clientKey, sender.isLocal, request.hostname, request.id,
                                                        request.authorised, request.remove, ConnectedIdentities());
    ApprovalMessage answer;
    answer.hostname = request.hostname;
    answer.id = request.id;
    answer.type = ApprovalMessageType::Response;
    answer.authorised = decision.approved;
    answer.removed = decision.removed;
    if (decision.dropped)
        Dropped(*decision.dropped);
    // The removal of a record dropped for this one goes out before it, and
    // a request for this record that waited is told by the decision.
    AnnounceLocked();
    if (decision.applied)
        m_announced.Decided(request.hostname, request.id, decision.removed);
    if (decision.fromLocalClient)
    {
        // The local clients, and the clients the decision is about.
        Send(answer, [this, &request](const ClientInfo& client) {
            return client.isLocal || (client.hostname == request.hostname &&
                                      m_approval.PairId(client.hostname, client.clientKey) == request.id);
        });
    }
    else
    {
        // Only the local client decides. Anyone else's decision changes
        // nothing, so the other clients are told nothing; the sender learns
        // the record's state as it stands.
        Send(answer, [&sender](const ClientInfo& client) { return client.id == sender.id; });
    }
}

void ApprovalAnnouncer::ListTo(const ClientInfo& requester)
{
    // The list goes to local clients only: theirs are the only decisions
    // that count, and nobody else learns who else is listed.
    if (!requester.isLocal)
        return;
    std::lock_guard lock(m_mutex);
    const std::vector<ApprovalRecord> records = m_approval.HandshakeRecords();
    std::vector<std::pair<std::string, PairId>> shown;
    for (const ApprovalRecord& record : records)
        if (!record.IsApproved())
            shown.emplace_back(record.hostname, m_approval.PairId(record.hostname, record.clientKey));
    std::vector<ClientId> listedTo{requester.id}; // also when the list is empty
    const auto samePeer = [&requester, &listedTo](const ClientInfo& client) {
        const bool listed =
            client.isLocal && client.hostname == requester.hostname && client.peerAddress == requester.peerAddress;
        if (listed && std::find(listedTo.begin(), listedTo.end(), client.id) == listedTo.end())
            listedTo.push_back(client.id);
        return listed;
    };
    for (const ApprovalRecord& record : records)
    {
        ApprovalMessage message;
        message.hostname = record.hostname;
        message.id = m_approval.PairId(record.hostname, record.clientKey);
        message.type = ApprovalMessageType::Response;
        message.authorised = record.IsApproved();
        Send(message, samePeer);
    }
    // What is queued up to here is in this list, or gone from the list.
    const std::uint64_t listedAt = m_announced.Shown(listedTo, shown);
    for (const ClientId id : listedTo)
    {
        const auto [cursor, first] = m_cursors.try_emplace(id, Cursor{listedAt, listedAt});
        if (!first)
            cursor->second.lastList = listedAt;
    }
}

void ApprovalAnnouncer::Forget(ClientId id)
{
    std::lock_guard lock(m_mutex);
    m_cursors.erase(id);
    m_announced.Gone(id);
}
