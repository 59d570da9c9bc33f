#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/AnnouncedRequests.h"
#include "server/ApprovalList.h"
#include "server/ClientManager.h"
#include "server/ClientProtocol.h"

// What the local clients are told of the approval list, and when: the one
// owner of the approval requests and removals that wait for the announcement
// budget (AnnouncedRequests), of each local client's place in them (its
// cursor) and of the handshake list it gets, and of the announcing thread
// (`sv-announce`) that sends what waited once the budget pays for it.
//
// Its promise: each local client hears of every request listed from its
// handshake on exactly once, and of the removal of every record it was told.
//
// How it keeps it: everything that changes the approval list in a way the
// local clients hear of (a subscription that lists a request, a decision)
// and the queueing of what they are to hear of it are one step under its
// lock, and so are a local client's handshake list and its cursor (the place
// of the last message queued when the list was read): a request is either in
// that list or queued after its cursor, never neither nor both. Messages go
// out under the same lock, so each client gets them in the order they were
// made. A client's cursor moves with every list it gets (another connection
// of its host and address saying who it is sends it the list again), but a
// removal reaches it when queued after its first list: a record it was told
// before a later list stays told until it hears of the record's going.
//
// The lock is taken with nothing else held; under it the approval list's
// mutex and the client list's (for the sends, and for the connected clients
// whose records may not go to make room, read before the approval list is
// asked) are taken.
class ApprovalAnnouncer
{
public:
    using Clock = AnnouncedRequests::Clock;

    explicit ApprovalAnnouncer(Approval& approval);
    ~ApprovalAnnouncer(); // stops the announcing thread

    ApprovalAnnouncer(const ApprovalAnnouncer&) = delete;
    ApprovalAnnouncer& operator=(const ApprovalAnnouncer&) = delete;

    // Whom the messages go through; before any client comes.
    void SetClientManager(ClientManager* clientManager);
    // The clock of the budget (the steady clock unless a test sets one);
    // before any use.
    void SetClock(std::function<Clock::time_point()> now);
    // Starts the announcing thread (`sv-announce`); without it what waits
    // for the budget goes out only with the next call below.
    void Start();
    // Stops and joins the announcing thread; what still waits is not sent.
    void Stop();

    // A client's subscription asks for its approval: it is listed when new,
    // and answered (the local clients too when it is approved); a request
    // listed waits for the local clients' budget.
    void AskApproval(const ClientInfo& client);
    // An approval command from `sender`: applied when it is the local
    // client's, and answered (to the local clients and the clients it is
    // about, or else to the sender alone).
    void Decide(const ClientInfo& sender, const ApprovalRequest& request);
    // A local client's handshake: the approval list goes to it and to every
    // local connection of its host name and address, each of which from then
    // on hears only of what is queued after it.
    void ListTo(const ClientInfo& requester);
    // The client has gone.
    void Forget(ClientId id);

    // Sends what the budget pays for now; when the next waiting one is
    // due (Clock::time_point::max() when none waits).
    Clock::time_point SendDue();

private:
    // A local client's places in the order of all messages queued.
    struct Cursor
    {
        std::uint64_t firstList = 0; // when its first handshake list was read
        std::uint64_t lastList = 0;  // when its latest one was
    };

    // The following run under m_mutex.
    Clock::time_point SendDueLocked();
    // Sends what is due and wakes the announcing thread for the rest.
    void AnnounceLocked();
    bool Hears(ClientId id, const AnnouncedRequests::Announcement& announcement) const;
    void Dropped(const ApprovalRecord& dropped);
    // The clients connected now, whose records never go to make room.
    std::vector<ApprovalIdentity> ConnectedIdentities() const;
    void Send(const ApprovalMessage& message, const std::function<bool(const ClientInfo&)>& to);
    void AnnounceLoop();

    Approval& m_approval;
    ClientManager* m_clientManager = nullptr;
    std::function<Clock::time_point()> m_now = [] { return Clock::now(); };

    std::mutex m_mutex; // the one lock of all below
    AnnouncedRequests m_announced;
    std::unordered_map<ClientId, Cursor> m_cursors; // local clients that got a list
    std::condition_variable m_wake;                 // the announcing thread's
    bool m_kicked = false;                          // something new waits
    bool m_stopping = false;
    std::thread m_announcer;
};
