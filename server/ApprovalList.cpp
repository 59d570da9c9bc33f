#include "server/ApprovalList.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "common/Logging.h"
#include "common/Settings.h"
#include "platform/FileReplace.h"
#include "platform/OwnFile.h"
#include "platform/ThreadName.h"

namespace {

constexpr const char* kFileName = "auth.csv";
constexpr const char* kFormatLine = "1";
constexpr const char* kLineEnd = "\r\n"; // the file is written as Windows text
constexpr std::string_view kApproved = "approved";
constexpr std::string_view kNotApproved = "not approved";
// Lines read between two looks at whether the load is to go on.
constexpr std::size_t kLinesPerLoadCheck = 4096;

bool IsConnected(const ApprovalRecord& record, const std::vector<ApprovalIdentity>& connected)
{
    return std::any_of(connected.begin(), connected.end(), [&record](const ApprovalIdentity& client) {
        return client.clientKey == record.clientKey && client.hostname == record.hostname;
    });
}

// Which records not approved, other than `kept`, may go to make room: those
// of clients that are not connected (a connected one waits for its answer),
// or, should every one of them be connected, any.
std::function<bool(const ApprovalRecord&)> MayGo(const std::vector<ApprovalRecord>& records,
                                                 const std::vector<ApprovalIdentity>& connected,
                                                 const ApprovalRecord* kept = nullptr)
{
    const auto candidate = [kept](const ApprovalRecord& record) { return !record.IsApproved() && &record != kept; };
    const auto gone = [&connected, candidate](const ApprovalRecord& record) {
        return candidate(record) && !IsConnected(record, connected);
    };
    if (std::any_of(records.begin(), records.end(), gone))
        return gone;
    return candidate;
}

} // namespace

std::filesystem::path ApprovalFilePath()
{
    const std::filesystem::path folder =
        CreateProgramDataFolder({kMakerFolderName, kProductFolderName, L"Server", L"Authorisation"});
    if (folder.empty())
        return {};
    return folder / kFileName;
}

ApprovalImpl::ApprovalImpl(LoadCheck keepLoading)
    : ApprovalImpl(ReadMachineGuid(), ApprovalFilePath(), std::move(keepLoading))
{
}

ApprovalImpl::ApprovalImpl(std::string ownKey, std::filesystem::path file, LoadCheck keepLoading)
    : m_ownKey(std::move(ownKey))
    , m_path(std::move(file))
{
    Load(keepLoading);
    if (m_loadedWhole)
    {
        m_saver = std::thread([this] {
            platform::setCurrentThreadName("sv-auth-save");
            SaveLoop();
        });
    }
}

ApprovalImpl::~ApprovalImpl()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopSaving = true;
    }
    m_saveWanted.notify_all();
    if (m_saver.joinable())
        m_saver.join();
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
                                 std::uint32_t address, const std::vector<ApprovalIdentity>& connected)
{
    ApprovalAnswer answer;
    // The local client's sets never wait for the list.
    if (IsLocalClient(clientKey, isLocal))
    {
        answer.state = 1;
        return answer;
    }
    std::lock_guard<std::mutex> lock(m_mutex);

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

    const auto now = m_now();
    auto toDrop = m_records.end();
    if (address != 0)
    {
        // An address at its bound replaces its own oldest request whose
        // client has gone; one whose clients all wait connected (no more
        // than the client manager's places) makes room as a newcomer does.
        std::size_t own = 0;
        for (auto it = m_records.begin(); it != m_records.end(); ++it)
        {
            if (it->IsApproved() || it->address != address)
                continue;
            ++own;
            if (toDrop == m_records.end() && !IsConnected(*it, connected))
                toDrop = it;
        }
        if (own < kMaxRequestsPerAddress)
            toDrop = m_records.end();
    }
    if (toDrop == m_records.end())
        toDrop = RecordToDropForRoom(now, connected);
    if (toDrop != m_records.end())
    {
        answer.dropped = *toDrop;
        m_records.erase(toDrop);
    }
    if (address != 0)
        m_listings.Count(address, now);
    m_records.push_back({clientKey, hostname, 0, address, now});
    answer.listed = true;
    SaveLater();
    return answer;
}

std::vector<ApprovalRecord>::iterator ApprovalImpl::RecordToDropForRoom(Clock::time_point now,
                                                                        const std::vector<ApprovalIdentity>& connected)
{
    const auto unapproved = static_cast<std::size_t>(std::count_if(
        m_records.begin(), m_records.end(), [](const ApprovalRecord& record) { return !record.IsApproved(); }));
    if (unapproved < kMaxUnapproved)
        return m_records.end();
    // Records that may go per address, and when each address listed its
    // newest; the list holds at most kMaxUnapproved of them, so this stays
    // small.
    const auto mayGo = MayGo(m_records, connected);
    struct Address
    {
        std::uint32_t address;
        std::size_t records;
        std::uint32_t listedLately;
        std::chrono::steady_clock::time_point newest;
    };
    std::vector<Address> counts;
    for (const ApprovalRecord& record : m_records)
    {
        if (!mayGo(record))
            continue;
        auto found = std::find_if(counts.begin(), counts.end(),
                                  [&](const Address& entry) { return entry.address == record.address; });
        if (found == counts.end())
        {
            counts.push_back({record.address, 1, m_listings.CountOf(record.address, now), record.listedAt});
        }
        else
        {
            ++found->records;
            found->newest = std::max(found->newest, record.listedAt);
        }
    }
    // The largest; on a tie, the one that has listed most requests lately:
    // with more addresses churning than the list holds records, each of
    // them holds one as a machine that asked once does, and only how often
    // they list tells them apart. Then the one that listed a request last.
    const auto most = std::max_element(counts.begin(), counts.end(), [](const Address& a, const Address& b) {
        return std::tie(a.records, a.listedLately, a.newest) < std::tie(b.records, b.listedLately, b.newest);
    });
    return std::find_if(m_records.begin(), m_records.end(),
                        [&](const ApprovalRecord& record) { return mayGo(record) && record.address == most->address; });
}

bool ApprovalImpl::IsApproved(const std::string& clientKey, bool isLocal, const std::string& hostname) const
{
    if (IsLocalClient(clientKey, isLocal))
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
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
                                      ::PairId id, bool authorised, bool remove,
                                      const std::vector<ApprovalIdentity>& connected)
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
    // the record is reported as it stands. What undoes it is the record and
    // the one dropped with their places, never a copy of the list: a
    // decision costs memory for a record, whatever the list's length.
    const bool savedBefore = m_savedChanges == m_changes;
    const ApprovalRecord previous = *record;
    const auto recordAt = static_cast<std::size_t>(record - m_records.begin());
    std::optional<std::size_t> droppedAt;
    if (remove)
    {
        m_records.erase(record);
    }
    else
    {
        record->state = authorised ? 1 : 0;
        // A withdrawn approval adds a record that is not approved: the bound
        // holds as it does for a newcomer, the oldest other one that may go
        // going.
        const auto unapproved = [](const ApprovalRecord& entry) { return !entry.IsApproved(); };
        if (previous.IsApproved() && !authorised &&
            static_cast<std::size_t>(std::count_if(m_records.begin(), m_records.end(), unapproved)) > kMaxUnapproved)
        {
            const auto oldest = std::find_if(m_records.begin(), m_records.end(), MayGo(m_records, connected, &*record));
            decision.dropped = *oldest;
            droppedAt = static_cast<std::size_t>(oldest - m_records.begin());
            m_records.erase(oldest);
        }
    }
    // Saved here, newcomers waiting for the saving thread with it: the
    // answer waits for the disk, which only the local client's decisions do.
    // The text goes to the disk a record at a time, never whole in memory.
    const std::uint64_t change = ++m_changes;
    const bool saved = Write([this](const auto& sink) { return WriteFileText(sink); }, change);
    if (saved || savedBefore)
        m_savedChanges = change; // else the saving thread still has newcomers to write
    m_saved.notify_all();
    if (!saved)
    {
        if (remove)
        {
            m_records.insert(m_records.begin() + static_cast<std::ptrdiff_t>(recordAt), previous);
        }
        else
        {
            if (droppedAt)
                m_records.insert(m_records.begin() + static_cast<std::ptrdiff_t>(*droppedAt), *decision.dropped);
            m_records[recordAt].state = previous.state;
        }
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

namespace {

// The lines of a file one at a time; a line longer than the bound is
// skipped without being held, so a file of any size or shape costs a buffer.
class BoundedLineReader
{
public:
    enum class Result
    {
        Line,    // `line` holds the next line, without its line end
        TooLong, // the next line was longer than the bound, and is skipped
        End,
    };

    BoundedLineReader(int fd, std::size_t maxLength) : m_fd(fd), m_maxLength(maxLength) {}

    Result Next(std::string& line)
    {
        line.clear();
        bool tooLong = false;
        for (;;)
        {
            if (m_next == m_end && !Fill())
            {
                // The last line may end without a line end.
                const bool begun = m_partial;
                m_partial = false;
                if (tooLong)
                    return Result::TooLong;
                return begun ? Result::Line : Result::End;
            }
            const char* start = m_buffer.data() + m_next;
            const char* stop = m_buffer.data() + m_end;
            const char* newline = std::find(start, stop, '\n');
            const std::size_t length = static_cast<std::size_t>(newline - start);
            if (!tooLong && line.size() + length > m_maxLength)
            {
                tooLong = true;
                line.clear();
            }
            if (!tooLong)
                line.append(start, length);
            m_next += length;
            if (newline != stop)
            {
                ++m_next;
                m_partial = false;
                return tooLong ? Result::TooLong : Result::Line;
            }
            m_partial = true;
        }
    }

private:
    bool Fill()
    {
        const long got = platform::readSome(m_fd, m_buffer.data(), m_buffer.size());
        m_next = 0;
        m_end = got > 0 ? static_cast<std::size_t>(got) : 0;
        return got > 0;
    }

    int m_fd;
    std::size_t m_maxLength;
    std::vector<char> m_buffer = std::vector<char>(64 * 1024);
    std::size_t m_next = 0;
    std::size_t m_end = 0;
    bool m_partial = false; // a line has begun and not ended yet
};

} // namespace

void ApprovalImpl::Load(const LoadCheck& keepLoading)
{
    if (m_path.empty())
        return;
    // Read only from a file: a link there is not followed (it may point
    // anywhere, at an endless device too), a pipe not waited on. What stands
    // there instead is set aside, and the list starts empty.
    const platform::OwnFile opened = platform::openOwnFile(m_path, platform::OwnFileMode::Read);
    if (!opened.file)
    {
        if (!opened.foundInstead.empty())
        {
            const std::filesystem::path aside = platform::setAsideFile(m_path, opened.found);
            if (aside.empty())
                LogError("The approval list ", m_path.string(), " is ", opened.foundInstead,
                         ", not a file: not read, and it could not be set aside");
            else
                LogError("The approval list ", m_path.string(), " was ", opened.foundInstead,
                         ", not a file: not read, set aside as ", aside.string());
        }
        else if (opened.error != ENOENT)
        {
            LogError("The approval list ", m_path.string(), " cannot be read: ", std::strerror(opened.error));
        }
        return;
    }
    Trace(TraceLifecycle, "Loading the approval list ", m_path.string(), "...");

    BoundedLineReader reader(opened.file.get(), kMaxLineLength);
    std::string line;
    if (reader.Next(line) == BoundedLineReader::Result::End)
        return; // the format number; it is not used

    // A list written before it was bounded (or by hand) keeps its newest
    // records that are not approved. The oldest beyond the bound are dropped
    // whenever those records are at least twice the bound and as many as the
    // approved ones: each pass over the list is paid for by the lines read
    // since the last, so the load takes time in proportion to the file.
    std::size_t unapproved = 0;
    std::size_t unapprovedRead = 0;
    std::size_t dropped = 0;
    std::size_t tooLong = 0;
    const auto dropOldest = [&] {
        std::size_t excess = unapproved - kMaxUnapproved;
        dropped += excess;
        unapproved = kMaxUnapproved;
        std::erase_if(m_records, [&excess](const ApprovalRecord& record) {
            if (excess == 0 || record.IsApproved())
                return false;
            --excess;
            return true;
        });
    };
    for (std::size_t lines = 1;; ++lines)
    {
        if (lines % kLinesPerLoadCheck == 0 && keepLoading && !keepLoading())
        {
            // Asked to stop: what was read is not the list, and is never saved.
            m_loadedWhole = false;
            Trace(TraceLifecycle, "Loading the approval list given up after ", lines, " lines: stop requested");
            return;
        }
        const BoundedLineReader::Result result = reader.Next(line);
        if (result == BoundedLineReader::Result::End)
            break;
        if (result == BoundedLineReader::Result::TooLong)
        {
            ++tooLong;
            continue;
        }
        // Lines end in CR LF as written; a bare LF reads the same.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        ApprovalRecord record = ParseLine(line);
        // A record the server would never have listed (a client sending such
        // details is refused) was not written by it.
        if (record.hostname.size() > kMaxHostnameLength || record.clientKey.size() > kMaxClientKeyLength)
        {
            ++tooLong;
            continue;
        }
        m_records.push_back(std::move(record));
        if (m_records.back().IsApproved())
            continue;
        ++unapprovedRead;
        ++unapproved;
        if (unapproved >= std::max(2 * kMaxUnapproved, m_records.size() - unapproved))
            dropOldest();
    }
    if (unapproved > kMaxUnapproved)
        dropOldest();
    if (tooLong != 0)
    {
        LogWarning("The approval list ", m_path.string(), " held ", tooLong,
                   " records longer than the server accepts (host name ", kMaxHostnameLength, ", client key ",
                   kMaxClientKeyLength, " bytes): dropped");
        ++m_changes; // the list without them is saved back
    }
    if (dropped != 0)
    {
        LogWarning("The approval list ", m_path.string(), " held ", unapprovedRead,
                   " records not approved: dropped the oldest ", dropped, ", kept the newest ", kMaxUnapproved);
        ++m_changes; // the trimmed list is saved back
    }
    Trace(TraceLifecycle, "Approval list loaded: ", m_records.size(), " records");
}

std::vector<ApprovalRecord> ApprovalImpl::HandshakeRecords() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto approved = static_cast<std::size_t>(std::count_if(
        m_records.begin(), m_records.end(), [](const ApprovalRecord& record) { return record.IsApproved(); }));
    std::size_t approvedToSkip = approved > kMaxApprovedAtHandshake ? approved - kMaxApprovedAtHandshake : 0;
    std::vector<ApprovalRecord> records;
    records.reserve(m_records.size() - approvedToSkip);
    for (const ApprovalRecord& record : m_records)
    {
        if (record.IsApproved() && approvedToSkip != 0)
        {
            --approvedToSkip;
            continue;
        }
        records.push_back(record);
    }
    return records;
}

void ApprovalImpl::Flush()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_saver.joinable())
        return;
    ++m_flushing;
    m_saveWanted.notify_all();
    m_saved.wait(lock, [this] { return m_savedChanges == m_changes; });
    --m_flushing;
}

void ApprovalImpl::SaveLater()
{
    ++m_changes;
    m_saveWanted.notify_all();
}

void ApprovalImpl::SaveLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        m_saveWanted.wait(lock, [this] { return m_stopSaving || m_savedChanges != m_changes; });
        if (m_savedChanges == m_changes)
            return; // asked to stop, and everything is saved
        const std::uint64_t change = m_changes;
        const std::string text = FileText();
        lock.unlock();
        Write([&text](const auto& sink) { return sink(text); }, change);
        lock.lock();
        m_savedChanges = std::max(m_savedChanges, change);
        m_saved.notify_all();
        // Whoever comes meanwhile is saved with the others at the next write.
        m_saveWanted.wait_for(lock, kSavePause, [this] { return m_stopSaving || m_flushing != 0; });
    }
}

bool ApprovalImpl::WriteFileText(const std::function<bool(std::string_view)>& sink) const
{
    if (!sink(kFormatLine) || !sink(kLineEnd))
        return false;
    for (const ApprovalRecord& record : m_records)
    {
        if (!sink(record.clientKey) || !sink(",") || !sink(record.hostname) || !sink(",") ||
            !sink(record.IsApproved() ? kApproved : kNotApproved) || !sink(kLineEnd))
            return false;
    }
    return true;
}

std::string ApprovalImpl::FileText() const
{
    std::string text;
    WriteFileText([&text](std::string_view piece) {
        text.append(piece);
        return true;
    });
    return text;
}

bool ApprovalImpl::Write(const std::function<bool(const std::function<bool(std::string_view)>&)>& text,
                         std::uint64_t change)
{
    std::lock_guard<std::mutex> lock(m_fileMutex);
    if (m_writtenChanges >= change)
        return true; // a later list is on disk already
    if (!m_loadedWhole)
        return false; // never over a file that was not read whole
    if (m_path.empty())
    {
        LogError("Failed to save the approval list: no ProgramData folder");
        return false;
    }

    // Write beside the file and rename over it: the old list stays whole until
    // the new one is complete on disk.
    const platform::FileReplaceResult result = platform::replaceFileAtomically(m_path, text);
    if (!result.setAsideTo.empty())
        LogError("The approval list's temporary file ", m_path.string(), ".tmp was ", result.foundInstead,
                 ", not a file: set aside as ", result.setAsideTo.string());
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
    m_writtenChanges = change;
    return true;
}
