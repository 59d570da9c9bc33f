#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/PairId.h"
#include "server/AddressEvents.h"

// One entry of the approval list, one line of auth.csv.
struct ApprovalRecord
{
    std::string clientKey;
    std::string hostname;
    std::int32_t state = 0; // 1 approved, 0 not approved
    // Kept in memory only: the IPv4 address the request came from (0 when
    // not known, as for the records read from auth.csv) and when it was listed.
    std::uint32_t address = 0;
    std::chrono::steady_clock::time_point listedAt{};

    bool IsApproved() const { return state == 1; }
    // The same identity in the same state (what auth.csv holds).
    bool operator==(const ApprovalRecord& other) const
    {
        return clientKey == other.clientKey && hostname == other.hostname && state == other.state;
    }
};

// A client connected now, as the approval list knows it: its record (when
// it is listed and not approved, it waits for its answer) is never the one
// that goes to make room.
struct ApprovalIdentity
{
    std::string clientKey;
    std::string hostname;
};

// What a client's request for approval came to (Approval::Ask).
struct ApprovalAnswer
{
    int state = 0;       // 1 when the client may change device values
    bool listed = false; // the client is on the list now, for the local client to decide on
    // The record that went to make room for it, for the local clients to be told.
    std::optional<ApprovalRecord> dropped;
};

// What one client's decision on one approval record came to (Approval::Decide).
// A decision changes something only when it comes from the local client; for
// any other requester `applied` is false and `found`/`approved` describe the
// record as it stands, so the answer can repeat the truth instead of telling
// everybody that the record is not approved.
struct ApprovalDecision
{
    bool fromLocalClient = false; // the requester is the local client
    bool found = false;           // a record matched the host name and id
    bool applied = false;         // the record was changed (set or removed)
    bool approved = false;        // the matched record's state after the call; false when removed or none
    bool removed = false;         // the record was erased
    bool saveFailed = false;      // the local client's change could not be saved and was undone
    // The oldest record not approved of a client not connected, dropped to
    // keep the bound when the decision withdrew an approval (as for a
    // newcomer, Ask).
    std::optional<ApprovalRecord> dropped;
};

// Decides which clients may change device values. Clients are known by host
// name and client key; the local client (the GUI on this machine, presenting
// this machine's own key) is always allowed and is the only one whose
// decisions on the others count. All operations are thread-safe; all but
// PairId hold the approval mutex for their whole run (except for the local
// client, whose checks need no lock). It is a leaf lock but for the file
// mutex a local client's decision takes under it to save.
class Approval
{
public:
    virtual ~Approval() = default;

    // MakePairId (host name, client key); takes no lock.
    virtual ::PairId PairId(const std::string& hostname, const std::string& clientKey) const = 0;

    // 1 when the client may change device values, else 0. A client that is not
    // listed yet is appended as not approved (the list is saved soon after,
    // not by the caller) so that the local client can decide on it; when that
    // makes a record that is not approved go (the list being full), it is
    // given in `dropped` (when not null), so the local clients can be told.
    // Its address is not known: Ask.
    virtual int Check(const std::string& clientKey, bool isLocal, const std::string& hostname,
                      std::optional<ApprovalRecord>* dropped = nullptr) = 0;

    // Check for a client at the given IPv4 address (0: not known), which
    // bounds what one address may list (see ApprovalImpl); `listed` says
    // whether there is a record for the local client to decide on. The
    // records of the `connected` clients stay when room is made.
    virtual ApprovalAnswer Ask(const std::string& clientKey, bool isLocal, const std::string& hostname,
                               std::uint32_t address, const std::vector<ApprovalIdentity>& connected = {}) = 0;

    // The local client's decision on the record with this host name and id:
    // the record's new state, or 0 when nothing was set (requester not the
    // local client, or no such record).
    virtual int Set(const std::string& requesterKey, bool isLocal, const std::string& hostname, ::PairId id,
                    bool authorised) = 0;

    // Erases the record with this host name and id; true when the local client
    // asked and the record existed.
    virtual bool Remove(const std::string& requesterKey, bool isLocal, const std::string& hostname, ::PairId id) = 0;

    // A copy of every record, in list order.
    virtual std::vector<ApprovalRecord> List() const = 0;

    // One approval command as a whole: Remove when `remove` is set, else Set,
    // reporting whether it applied and the record's resulting state in one
    // step under the mutex (see ApprovalDecision). An approval withdrawn
    // from a list already holding its bound of records not approved makes the
    // oldest other such record go (not one of the `connected` clients'),
    // given in the decision's `dropped`.
    virtual ApprovalDecision Decide(const std::string& requesterKey, bool isLocal, const std::string& hostname,
                                    ::PairId id, bool authorised, bool remove,
                                    const std::vector<ApprovalIdentity>& connected = {}) = 0;

    // Whether a client with this key and local flag is the local client.
    virtual bool IsLocalClient(const std::string& clientKey, bool isLocal) const = 0;

    // Whether the client may change device values, as Check answers, but
    // without listing a client that is not known.
    virtual bool IsApproved(const std::string& clientKey, bool isLocal, const std::string& hostname) const = 0;

    // What a local client is told of the list when it says who it is, in
    // list order: every record not approved (each waits for its decision)
    // and the newest approved ones (see ApprovalImpl).
    virtual std::vector<ApprovalRecord> HandshakeRecords() const = 0;
};

// The approval list kept in auth.csv under the server's Authorisation folder.
//
// auth.csv: the line "1", then one line per record: client key, ",", host
// name, ",", then "approved" or "not approved"; lines end in CR LF. The format
// has no quoting, so a key or host name holding a comma, CR or LF could add
// fields or whole lines (a client could write itself an "approved" line that
// counts after a restart). Such client details are never stored: Check answers
// 0 for them without listing them. No real host name or machine identifier
// holds these characters, and the file stays readable by anything that reads
// the plain format. A line that does not read as key, host name and
// "approved" never counts as approved.
//
// The list is bounded, since anyone who connects can add to it: a client
// whose host name is longer than kMaxHostnameLength or whose key is longer
// than kMaxClientKeyLength is never listed, and at most kMaxUnapproved records
// that are not approved are kept. Approved records are never dropped.
//
// What goes to make room is never the record of a client still connected
// (the caller names them: Ask's and Decide's `connected`), which waits for
// its answer: only a record of a machine that has gone, unless every record
// not approved is a connected client's (the ten places of the client manager
// never hold that many). The rules below choose among those that may go.
//
// One address cannot push the others' requests out: it holds at most
// kMaxRequestsPerAddress records that are not approved, and a further
// identity from it takes the place of its own oldest one that may go. Every
// request that can be stored is listed: how often the local clients hear of
// requests is bounded where they are told (AnnouncedRequests), not here. A
// newcomer with the list full makes the oldest record of the address holding
// most records not approved go (those read from auth.csv count as one
// address), of several such the one that has listed most requests lately
// (kAskingMemory; the approval list remembers kMaxAddressesRemembered
// addresses), then the one that listed a request last. So a machine that
// asks once keeps its record however many addresses churn, also when each
// of them holds one record as it does, and however slowly they come, while
// it waits connected for its answer; an approval withdrawn with the list
// full makes the oldest other record not approved go.
//
// The file is saved by writing a temporary file beside it, flushing it and
// renaming it over auth.csv, so a crash or a failed write leaves the previous
// list in place; a failed save is logged as an error line and reported to
// the event log (where it is seen even when no line can be written, the disk
// being full). A decision of the local client is saved before it is answered,
// and undone when that failed: a client is never told a decision that a
// restart would forget. The newcomers that Check lists are saved by the
// list's own thread (`sv-auth-save`), at most once per kSavePause however
// many came meanwhile, so that neither the client asking nor anybody waiting
// for the approval mutex waits for the disk; what is still unsaved when the
// list goes is saved then.
//
// The load reads the file once, and only a regular file (what stands there
// instead, a link or a pipe, is set aside with an error line), a line at a
// time, each within kMaxLineLength. It drops a record longer than a client
// may be listed with (kMaxHostnameLength, kMaxClientKeyLength), and keeps the
// newest kMaxUnapproved records that are not approved (a list written before
// it was bounded, or by hand), logging how many it dropped; the trimmed list
// is saved back.
//
// A local client is told at its handshake of every record not approved and
// of the newest kMaxApprovedAtHandshake approved ones: one message each, so
// a list of any length never makes a message too long for a client, nor so
// many that it falls behind its keep-alive. An approved record not sent is
// still told of whenever that client subscribes (the server then tells the
// local clients its state), and can be withdrawn then. It looks at
// `keepLoading` as it goes and gives up when that says no (the server is
// asked to stop during the start): a list not loaded whole is never saved.
class ApprovalImpl final : public Approval
{
public:
    static constexpr std::size_t kMaxUnapproved = 64;
    static constexpr std::size_t kMaxRequestsPerAddress = 4;
    static constexpr std::size_t kMaxHostnameLength = 255;
    static constexpr std::size_t kMaxClientKeyLength = 128;
    // The longest line of auth.csv the server writes: key, host name, state word.
    static constexpr std::size_t kMaxLineLength = kMaxClientKeyLength + 1 + kMaxHostnameLength + 1 + 12 + 1;
    // Approved records a local client is told of when it says who it is.
    static constexpr std::size_t kMaxApprovedAtHandshake = 1024;
    // The least time between two saves of newcomers.
    static constexpr std::chrono::milliseconds kSavePause{100};
    // How long each of an address's requests counts as lately listed.
    static constexpr std::chrono::seconds kAskingMemory{60};
    // The addresses whose requests are counted; the one quiet longest goes first.
    static constexpr std::size_t kMaxAddressesRemembered = 1024;

    // Asked during the load; false gives it up.
    using LoadCheck = std::function<bool()>;
    using Clock = std::chrono::steady_clock;

    // This machine's identifier as the own key, the file under
    // ProgramData\Kestrovan\Sonavir\Server\Authorisation (folders created).
    explicit ApprovalImpl(LoadCheck keepLoading = {});
    // The given own key and file; the file's folder must exist.
    ApprovalImpl(std::string ownKey, std::filesystem::path file, LoadCheck keepLoading = {});
    // Saves what is not saved yet and ends the saving thread.
    ~ApprovalImpl() override;

    ApprovalImpl(const ApprovalImpl&) = delete;
    ApprovalImpl& operator=(const ApprovalImpl&) = delete;

    ::PairId PairId(const std::string& hostname, const std::string& clientKey) const override;
    int Check(const std::string& clientKey, bool isLocal, const std::string& hostname,
              std::optional<ApprovalRecord>* dropped = nullptr) override;
    ApprovalAnswer Ask(const std::string& clientKey, bool isLocal, const std::string& hostname, std::uint32_t address,
                       const std::vector<ApprovalIdentity>& connected = {}) override;
    int Set(const std::string& requesterKey, bool isLocal, const std::string& hostname, ::PairId id,
            bool authorised) override;
    bool Remove(const std::string& requesterKey, bool isLocal, const std::string& hostname, ::PairId id) override;
    std::vector<ApprovalRecord> List() const override;
    ApprovalDecision Decide(const std::string& requesterKey, bool isLocal, const std::string& hostname, ::PairId id,
                            bool authorised, bool remove, const std::vector<ApprovalIdentity>& connected = {}) override;
    bool IsLocalClient(const std::string& clientKey, bool isLocal) const override;
    bool IsApproved(const std::string& clientKey, bool isLocal, const std::string& hostname) const override;
    std::vector<ApprovalRecord> HandshakeRecords() const override;

    const std::filesystem::path& FilePath() const { return m_path; }
    // Whether the load read the whole file (it was not given up).
    bool LoadedWhole() const { return m_loadedWhole; }
    // Returns once every change made so far has been saved (or its save
    // has failed).
    void Flush();
    // The clock that stamps when a request was listed (the steady clock
    // unless a test sets one); before the list is used.
    void SetClock(std::function<Clock::time_point()> now) { m_now = std::move(now); }

    // False for a text that auth.csv cannot hold (a comma, CR or LF).
    static bool IsStorable(std::string_view text);

    // One line of auth.csv (without its line end) as a record.
    static ApprovalRecord ParseLine(std::string_view line);

private:
    void Load(const LoadCheck& keepLoading);
    // The file's text for the records as they stand (approval mutex held).
    std::string FileText() const;
    // The same, given to `sink` a record at a time (approval mutex held);
    // false when the sink refused a piece.
    bool WriteFileText(const std::function<bool(std::string_view)>& sink) const;
    // Writes the text of change `change` unless a later one is written
    // already; false when the write failed. Takes the file mutex.
    bool Write(const std::function<bool(const std::function<bool(std::string_view)>&)>& text, std::uint64_t change);
    // Marks a change for the saving thread (approval mutex held).
    void SaveLater();
    void SaveLoop();
    std::vector<ApprovalRecord>::iterator FindRecord(const std::string& hostname, ::PairId id);
    // With the list full, the record not approved that goes to make room:
    // of those whose clients are not connected, the oldest of the address
    // holding most of them, of several the one that listed most lately
    // (approval mutex held).
    std::vector<ApprovalRecord>::iterator RecordToDropForRoom(Clock::time_point now,
                                                              const std::vector<ApprovalIdentity>& connected);

    mutable std::mutex m_mutex;
    std::function<Clock::time_point()> m_now = [] { return Clock::now(); };
    std::string m_ownKey;
    std::vector<ApprovalRecord> m_records;
    // Requests listed lately per address (each for kAskingMemory), at most
    // kMaxAddressesRemembered addresses.
    AddressEvents<Clock::time_point> m_listings{kMaxAddressesRemembered, kAskingMemory};
    std::filesystem::path m_path;
    bool m_loadedWhole = true;
    // Changes made, and the newest of them saved (or tried), under m_mutex.
    std::uint64_t m_changes = 0;
    std::uint64_t m_savedChanges = 0;
    bool m_stopSaving = false;
    std::size_t m_flushing = 0;           // callers in Flush: no pause before the next save
    std::condition_variable m_saveWanted; // the saving thread's wake-up
    std::condition_variable m_saved;      // a save is over (Flush)
    // Serialises the writes of the file; taken alone by the saving thread,
    // after m_mutex by a decision. The newest change written, under it.
    std::mutex m_fileMutex;
    std::uint64_t m_writtenChanges = 0;
    std::thread m_saver;
};

// The path of auth.csv: ProgramData\Kestrovan\Sonavir\Server\Authorisation
// \auth.csv, creating the folders.
std::filesystem::path ApprovalFilePath();
