#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/PairId.h"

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
    // The oldest record not approved, dropped to keep the bound when the
    // decision withdrew an approval (as for a newcomer, Check).
    std::optional<ApprovalRecord> dropped;
};

// Decides which clients may change device values. Clients are known by host
// name and client key; the local client (the GUI on this machine, presenting
// this machine's own key) is always allowed and is the only one whose
// decisions on the others count. All operations but PairId are thread-safe and
// hold the approval mutex, a leaf lock, for their whole run.
class Approval
{
public:
    virtual ~Approval() = default;

    // MakePairId (host name, client key); takes no lock.
    virtual ::PairId PairId(const std::string& hostname, const std::string& clientKey) const = 0;

    // 1 when the client may change device values, else 0. A client that is not
    // listed yet is appended as not approved (and the list saved) so that the
    // local client can decide on it; when that makes a record that is not
    // approved go (the list being full), it is given in `dropped` (when not
    // null), so the local clients can be told. Its address is not known: Ask.
    virtual int Check(const std::string& clientKey, bool isLocal, const std::string& hostname,
                      std::optional<ApprovalRecord>* dropped = nullptr) = 0;

    // Check for a client at the given IPv4 address (0: not known), which
    // bounds what one address may list (see ApprovalImpl); `listed` says
    // whether there is a record for the local client to decide on.
    virtual ApprovalAnswer Ask(const std::string& clientKey, bool isLocal, const std::string& hostname,
                               std::uint32_t address) = 0;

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
    // oldest other such record go, given in the decision's `dropped`.
    virtual ApprovalDecision Decide(const std::string& requesterKey, bool isLocal, const std::string& hostname,
                                    ::PairId id, bool authorised, bool remove) = 0;

    // Whether a client with this key and local flag is the local client.
    virtual bool IsLocalClient(const std::string& clientKey, bool isLocal) const = 0;

    // Whether the client may change device values, as Check answers, but
    // without listing a client that is not known.
    virtual bool IsApproved(const std::string& clientKey, bool isLocal, const std::string& hostname) const = 0;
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
// One address cannot push the others' requests out: it holds at most
// kMaxRequestsPerAddress records that are not approved, and a further
// identity from it takes the place of its own oldest one, at most once in
// kRequestInterval (until then it is not listed), so the local clients hear
// of a few of its requests a second at most, whatever it sends. A newcomer
// from an address below that bound, with the list full, makes the oldest
// record of the address holding most records not approved go (those read
// from auth.csv count as one address); an approval withdrawn with the list
// full makes the oldest other record not approved go.
//
// The file is saved after every change by writing a temporary file beside it
// and renaming it over auth.csv, so a crash or a failed write leaves the
// previous list in place; a failed save is logged as an error line and
// reported to the event log (where it is seen even when no line can be
// written, the disk being full). A decision of the local client whose save
// failed is undone: a client is never told a decision that a restart would
// forget.
class ApprovalImpl final : public Approval
{
public:
    static constexpr std::size_t kMaxUnapproved = 64;
    static constexpr std::size_t kMaxRequestsPerAddress = 4;
    static constexpr std::chrono::seconds kRequestInterval{1};
    static constexpr std::size_t kMaxHostnameLength = 255;
    static constexpr std::size_t kMaxClientKeyLength = 128;

    // This machine's identifier as the own key, the file under
    // ProgramData\Kestrovan\Sonavir\Server\Authorisation (folders created).
    ApprovalImpl();
    // The given own key and file; the file's folder must exist.
    ApprovalImpl(std::string ownKey, std::filesystem::path file);

    ApprovalImpl(const ApprovalImpl&) = delete;
    ApprovalImpl& operator=(const ApprovalImpl&) = delete;

    ::PairId PairId(const std::string& hostname, const std::string& clientKey) const override;
    int Check(const std::string& clientKey, bool isLocal, const std::string& hostname,
              std::optional<ApprovalRecord>* dropped = nullptr) override;
    ApprovalAnswer Ask(const std::string& clientKey, bool isLocal, const std::string& hostname,
                       std::uint32_t address) override;
    int Set(const std::string& requesterKey, bool isLocal, const std::string& hostname, ::PairId id,
            bool authorised) override;
    bool Remove(const std::string& requesterKey, bool isLocal, const std::string& hostname, ::PairId id) override;
    std::vector<ApprovalRecord> List() const override;
    ApprovalDecision Decide(const std::string& requesterKey, bool isLocal, const std::string& hostname, ::PairId id,
                            bool authorised, bool remove) override;
    bool IsLocalClient(const std::string& clientKey, bool isLocal) const override;
    bool IsApproved(const std::string& clientKey, bool isLocal, const std::string& hostname) const override;

    const std::filesystem::path& FilePath() const { return m_path; }

    // False for a text that auth.csv cannot hold (a comma, CR or LF).
    static bool IsStorable(std::string_view text);

    // One line of auth.csv (without its line end) as a record.
    static ApprovalRecord ParseLine(std::string_view line);

private:
    void Load();
    bool Save() const; // approval mutex held
    std::vector<ApprovalRecord>::iterator FindRecord(const std::string& hostname, ::PairId id);
    // With the list full, the record not approved that goes to make room:
    // the oldest of the address holding most of them (approval mutex held).
    std::vector<ApprovalRecord>::iterator RecordToDropForRoom();

    mutable std::mutex m_mutex;
    std::string m_ownKey;
    std::vector<ApprovalRecord> m_records;
    std::filesystem::path m_path;
};

// The path of auth.csv: ProgramData\Kestrovan\Sonavir\Server\Authorisation
// \auth.csv, creating the folders.
std::filesystem::path ApprovalFilePath();
