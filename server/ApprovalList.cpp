#include "server/ApprovalList.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "common/Logging.h"
#include "common/Settings.h"
#include "platform/FileReplace.h"

namespace {

constexpr const char* kFileName = "auth.csv";
constexpr const char* kFormatLine = "1";
constexpr const char* kLineEnd = "\r\n"; // the file is written as Windows text
constexpr std::string_view kApproved = "approved";
constexpr std::string_view kNotApproved = "not approved";

} // namespace

std::filesystem::path ApprovalFilePath()
{
    const std::filesystem::path folder =
        CreateProgramDataFolder({kMakerFolderName, kProductFolderName, L"Server", L"Authorisation"});
    if (folder.empty())
        return {};
    return folder / kFileName;
}

ApprovalImpl::ApprovalImpl() : ApprovalImpl(ReadMachineGuid(), ApprovalFilePath()) {}

ApprovalImpl::ApprovalImpl(std::string ownKey, std::filesystem::path file)
    : m_ownKey(std::move(ownKey))
    , m_path(std::move(file))
{
    Load();
}

::PairId ApprovalImpl::PairId(const std::string& hostname, const std::string& clientKey) const
{
    return MakePairId(hostname, clientKey);
}

bool ApprovalImpl::IsLocalClient(const std::string& clientKey, bool isLocal) const
{
    // The own key is fixed at construction, so this needs no lock.
    return isLocal && clientKey == m_ownKey;
}

bool ApprovalImpl::IsStorable(std::string_view text)
{
    return text.find_first_of(",\r\n") == std::string_view::npos;
}

int ApprovalImpl::Check(const std::string& clientKey, bool isLocal, const std::string& hostname,
                        std::optional<ApprovalRecord>* dropped)
{
    ApprovalAnswer answer = Ask(clientKey, isLocal, hostname, 0);
    if (dropped != nullptr)
        *dropped = std::move(answer.dropped);
    return answer.state;
}

ApprovalAnswer ApprovalImpl::Ask(const std::string& clientKey, bool isLocal, const std::string& hostname,
                                 std::uint32_t address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ApprovalAnswer answer;
    if (IsLocalClient(clientKey, isLocal))
    {
        answer.state = 1;
        return answer;
    }

    for (const ApprovalRecord& record : m_records)
    {
        if (record.clientKey == clientKey && record.hostname == hostname)
        {
            answer.state = record.state;
            answer.listed = true;
            return answer;
        }
    }

    // Details that auth.csv cannot hold are not listed: written out they would
    // add fields or lines of the client's choosing.
    if (!IsStorable(clientKey) || !IsStorable(hostname))
    {
        TRACE(TraceApproval, "Client details cannot be listed for approval (comma or line break)");
        return answer;
    }
    if (hostname.size() > kMaxHostnameLength || clientKey.size() > kMaxClientKeyLength)
    {
        TRACE(TraceApproval, "Client details cannot be listed for approval (too long)");
        return answer;
    }

    const auto now = std::chrono::steady_clock::now();
    auto toDrop = m_records.end();
    if (address != 0)
    {
        // An address at its bound replaces its own oldest request, and not
        // more often than once an interval.
        std::size_t own = 0;
        auto oldestOwn = m_records.end();
        auto newestListed = std::chrono::steady_clock::time_point::min();
        for (auto it = m_records.begin(); it != m_records.end(); ++it)
        {
            if (it->IsApproved() || it->address != address)
                continue;
            if (own++ == 0)
                oldestOwn = it;
            newestListed = std::max(newestListed, it->listedAt);
        }
        if (own >= kMaxRequestsPerAddress)
        {
            if (now - newestListed < kRequestInterval)
            {
                TRACE(TraceApproval,
                      "Not listed for approval: its address has " << own << " requests waiting, one listed just now");
                return answer;
            }
            toDrop = oldestOwn;
        }
    }
    if (toDrop == m_records.end())
        toDrop = RecordToDropForRoom();
    if (toDrop != m_records.end())
    {
        answer.dropped = *toDrop;
        m_records.erase(toDrop);
    }
    m_records.push_back({clientKey, hostname, 0, address, now});
    answer.listed = true;
    Save();
    return answer;
}

std::vector<ApprovalRecord>::iterator ApprovalImpl::RecordToDropForRoom()
{
    const auto unapproved = static_cast<std::size_t>(std::count_if(
        m_records.begin(), m_records.end(), [](const ApprovalRecord& record) { return !record.IsApproved(); }));
    if (unapproved < kMaxUnapproved)
        return m_records.end();
    // Records per address, in the order of each address's oldest record; the
    // list holds at most kMaxUnapproved of them, so this stays small.
    std::vector<std::pair<std::uint32_t, std::size_t>> counts;
    for (const ApprovalRecord& record : m_records)
    {
        if (record.IsApproved())
            continue;
        auto found = std::find_if(counts.begin(), counts.end(),
                                  [&](const auto& entry) { return entry.first == record.address; });
        if (found == counts.end())
            counts.emplace_back(record.address, 1);
        else
            ++found->second;
    }
    // The first of the largest: on a tie, the address whose oldest record is oldest.
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    return std::find_if(m_records.begin(), m_records.end(), [&](const ApprovalRecord& record) {
        return !record.IsApproved() && record.address == most->first;
    });
}

bool ApprovalImpl::IsApproved(const std::string& clientKey, bool isLocal, const std::string& hostname) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (IsLocalClient(clientKey, isLocal))
        return true;
    for (const ApprovalRecord& record : m_records)
    {
        if (record.clientKey == clientKey && record.hostname == hostname)
            return record.IsApproved();
    }
    return false;
}

std::vector<ApprovalRecord>::iterator ApprovalImpl::FindRecord(const std::string& hostname, ::PairId id)
{
    for (auto it = m_records.begin(); it != m_records.end(); ++it)
    {
        if (it->hostname == hostname && MakePairId(it->hostname, it->clientKey) == id)
            return it;
    }
    return m_records.end();
}

ApprovalDecision ApprovalImpl::Decide(const std::string& requesterKey, bool isLocal, const std::string& hostname,
                                      ::PairId id, bool authorised, bool remove)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ApprovalDecision decision;
    decision.fromLocalClient = IsLocalClient(requesterKey, isLocal);

    const auto record = FindRecord(hostname, id);
    decision.found = record != m_records.end();
    if (!decision.found)
        return decision;
    if (!decision.fromLocalClient)
    {
        // Refused: report the record as it stands.
        decision.approved = record->IsApproved();
        return decision;
    }

    // The change counts only once it is on disk; otherwise it is undone and
    // the record is reported as it stands.
    const std::vector<ApprovalRecord> before = m_records;
    const ApprovalRecord previous = *record;
    if (remove)
    {
        m_records.erase(record);
    }
    else
    {
        record->state = authorised ? 1 : 0;
        // A withdrawn approval adds a record that is not approved: the bound
        // holds as it does for a newcomer, the oldest other one going.
        const auto unapproved = [](const ApprovalRecord& entry) { return !entry.IsApproved(); };
        if (previous.IsApproved() && !authorised &&
            static_cast<std::size_t>(std::count_if(m_records.begin(), m_records.end(), unapproved)) > kMaxUnapproved)
        {
            const ApprovalRecord* decided = &*record;
            const auto oldest = std::find_if(m_records.begin(), m_records.end(), [&](const ApprovalRecord& entry) {
                return unapproved(entry) && &entry != decided;
            });
            decision.dropped = *oldest;
            m_records.erase(oldest);
        }
    }
    if (!Save())
    {
        m_records = before;
        decision.dropped.reset();
        decision.saveFailed = true;
        decision.approved = previous.IsApproved();
        return decision;
    }
    decision.applied = true;
    decision.removed = remove;
    decision.approved = !remove && authorised;
    return decision;
}

int ApprovalImpl::Set(const std::string& requesterKey, bool isLocal, const std::string& hostname, ::PairId id,
                      bool authorised)
{
    const ApprovalDecision decision = Decide(requesterKey, isLocal, hostname, id, authorised, false);
    return decision.applied && decision.approved ? 1 : 0;
}

bool ApprovalImpl::Remove(const std::string& requesterKey, bool isLocal, const std::string& hostname, ::PairId id)
{
    return Decide(requesterKey, isLocal, hostname, id, false, true).removed;
}

std::vector<ApprovalRecord> ApprovalImpl::List() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

ApprovalRecord ApprovalImpl::ParseLine(std::string_view line)
{
    // key "," host name "," state word. Missing parts are empty.
    ApprovalRecord record;
    const std::size_t firstComma = line.find(',');
    if (firstComma == std::string_view::npos)
        return record;
    record.clientKey = std::string(line.substr(0, firstComma));
    const std::string_view rest = line.substr(firstComma + 1);
    const std::size_t secondComma = rest.find(',');
    if (secondComma == std::string_view::npos)
        return record;
    record.hostname = std::string(rest.substr(0, secondComma));
    const std::string_view stateWord = rest.substr(secondComma + 1);

    // Only a line of exactly three well-formed fields may count as approved: a
    // further comma makes the state word differ from "approved", and a key or
    // host name with a stray line break was never written by this server.
    record.state = (stateWord == kApproved && IsStorable(record.clientKey) && IsStorable(record.hostname)) ? 1 : 0;
    return record;
}

void ApprovalImpl::Load()
{
    if (m_path.empty())
        return;
    std::ifstream file(m_path, std::ios::in | std::ios::binary);
    if (!file)
        return;

    std::string line;
    if (!std::getline(file, line))
        return; // the format number; it is not used

    while (std::getline(file, line))
    {
        // Lines end in CR LF as written; a bare LF reads the same.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        m_records.push_back(ParseLine(line));
    }

    // A list written before it was bounded keeps its newest unapproved records.
    std::size_t unapproved = static_cast<std::size_t>(std::count_if(
        m_records.begin(), m_records.end(), [](const ApprovalRecord& record) { return !record.IsApproved(); }));
    for (auto it = m_records.begin(); unapproved > kMaxUnapproved && it != m_records.end();)
    {
        if (!it->IsApproved())
        {
            it = m_records.erase(it);
            --unapproved;
        }
        else
        {
            ++it;
        }
    }
}

bool ApprovalImpl::Save() const
{
    if (m_path.empty())
    {
        LogError("Failed to save the approval list: no ProgramData folder");
        return false;
    }

    std::string text = std::string(kFormatLine) + kLineEnd;
    for (const ApprovalRecord& record : m_records)
    {
        text += record.clientKey;
        text += ',';
        text += record.hostname;
        text += ',';
        text += record.IsApproved() ? kApproved : kNotApproved;
        text += kLineEnd;
    }

    // Write beside the file and rename over it: the old list stays whole until
    // the new one is complete on disk.
    const platform::FileReplaceResult result = platform::replaceFileAtomically(m_path, text);
    if (!result.ok)
    {
        LogLine line = MakeErrorLine();
        line << "Failed to save the approval list " << m_path << " (" << result.step
             << "): " << std::strerror(result.error);
        line.Write();
        // A full disk takes the error line too; the event log is kept elsewhere.
        if (LoggingMode.load() != LoggingEventLog)
            WriteEventLogEntry(L"Server", line.Text(), 2);
        return false;
    }
    return true;
}
