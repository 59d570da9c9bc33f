#include "common/Logging.h"

#include "common/Settings.h"
#include "platform/ConsoleOutput.h"
#include "platform/DebugOutput.h"
#include "platform/EventLog.h"
#include "platform/KnownFolders.h"
#include "platform/OwnFile.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <map>
#include <mutex>
#include <thread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<int> LoggingMode{LoggingFile};
std::atomic<std::uint32_t> TraceMask{0};
std::atomic<std::uint32_t> StartupTraceMask{0};
std::wstring ApplicationName;

namespace {

// Serialises every error line and the console and debugger trace writes.
std::mutex s_errorLogMutex;
// Serialises the appends to Trace.log.
std::mutex s_traceFileMutex;
// Guards the folder, the paths and the event source name, which start-up
// writes and every line reads.
std::mutex s_pathMutex;

std::filesystem::path s_logFolder;
std::filesystem::path s_errorLogPath;
std::filesystem::path s_traceLogPath;
std::wstring s_eventSourceName; // StartTrace's copy of the application name
bool s_haveEventSourceName = false;

std::filesystem::path errorLogPath()
{
    std::lock_guard lock(s_pathMutex);
    return s_errorLogPath;
}

std::filesystem::path traceLogPath()
{
    std::lock_guard lock(s_pathMutex);
    return s_traceLogPath;
}

std::wstring eventSourceName()
{
    std::lock_guard lock(s_pathMutex);
    return s_haveEventSourceName ? s_eventSourceName : ApplicationName;
}

std::atomic<std::uintmax_t> s_logFileLimit{kDefaultLogFileLimit};

// One descriptor held back for the error log: when the process has none
// left (a flood of connections, say), a line that says so can still be
// written. It holds Error.log itself, open for appending, once the file is
// there (until then /dev/null keeps its place), so such a line needs no
// descriptor of its own: nothing is opened while the process has none.
// Guarded by its own mutex, taken under the error-log mutex only.
std::mutex s_reserveMutex;
platform::FileHandle s_reserve;
std::atomic<bool> s_reserveWanted{false}; // in File mode, from InitErrorLog

// Keeps the reserve: the error log when it is there (opened anew after it
// was moved, when a descriptor is free), else /dev/null.
void holdReserve(const std::filesystem::path& errorLog = {})
{
    std::lock_guard lock(s_reserveMutex);
    if (!errorLog.empty() && !platform::namesOpenFile(s_reserve.get(), errorLog))
    {
        struct stat status = {};
        if (::lstat(errorLog.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        {
            platform::OwnFile opened =
                platform::openOwnFile(errorLog, platform::OwnFileMode::Append, platform::kNoFolderLockWait);
            if (opened.file && opened.foundInstead.empty())
                s_reserve = std::move(opened.file);
        }
    }
    if (!s_reserve)
        s_reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

bool isDescriptorShortage(int error)
{
    return error == EMFILE || error == ENFILE;
}

// The error line that says what stood where a log file belongs.
std::string setAsideLine(const std::filesystem::path& path, const platform::OwnFile& opened)
{
    std::string line =
        CurrentTimeText() + kErrorPrefix + "The log file " + path.string() + " was " + opened.foundInstead + ": ";
    line += opened.setAsideTo.empty() ? std::string("it could not be set aside")
                                      : "set aside as " + opened.setAsideTo.filename().string();
    return line + '\n';
}

// Lines a log file could not take while what stood at its path could not be
// set aside (its folder locked by another process): counted, and said at the
// head of the next text the file takes. Guarded by that file's log mutex.
struct UnwrittenLines
{
    std::size_t lines = 0;
    std::uintmax_t bytes = 0;
    std::string foundInstead;
};
UnwrittenLines s_errorLogUnwritten; // error-log mutex
UnwrittenLines s_traceLogUnwritten; // trace-file mutex

std::string unwrittenLine(const UnwrittenLines& unwritten)
{
    return CurrentTimeText() + kWarningPrefix + std::to_string(unwritten.lines) + " lines (" +
           std::to_string(unwritten.bytes) + " bytes) were not written to this log: " + unwritten.foundInstead +
           " stood in its place and could not be set aside while another process held its folder locked\n";
}

// Writes a log file's text: appended, or (with `truncate`) in place of what
// it held. What stood at the path instead of a file of the server's own is
// set aside; the error line that says so goes at the head of the new file
// (the error log's own lines are written under the error-log mutex), and
// for another file to the error log too. Nothing here waits: every caller
// holds a log mutex, so a folder another process has locked leaves what
// stands there where it is, and the text is counted in `unwritten` instead
// (and said once the file takes text again). With no descriptor free, the
// error log's line goes through the reserve (`errorLog`); another log's is
// dropped. False when it could not be written.
bool writeLogFile(const std::filesystem::path& path, const std::string& text, bool truncate, std::string* setAside,
                  UnwrittenLines& unwritten, bool errorLog = false)
{
    const auto mode = truncate ? platform::OwnFileMode::Truncate : platform::OwnFileMode::Append;
    platform::OwnFile opened = platform::openOwnFile(path, mode, platform::kNoFolderLockWait);
    if (!opened.file && opened.error == EWOULDBLOCK && !opened.foundInstead.empty())
    {
        ++unwritten.lines;
        unwritten.bytes += text.size();
        unwritten.foundInstead = opened.foundInstead;
        return false;
    }
    if (!opened.file && isDescriptorShortage(opened.error) && errorLog)
    {
        std::lock_guard reserveLock(s_reserveMutex);
        if (platform::namesOpenFile(s_reserve.get(), path))
            return platform::writeAll(s_reserve.get(), text);
        // Not the error log yet (no line was ever written to it): its
        // number is given up for the file, which then stays held back.
        s_reserve.reset();
        opened = platform::openOwnFile(path, mode, platform::kNoFolderLockWait);
        const bool written = opened.file && platform::writeAll(opened.file.get(), text);
        s_reserve = std::move(opened.file);
        return written;
    }
    bool written = false;
    if (opened.file)
    {
        if (!opened.foundInstead.empty())
        {
            const std::string line = setAsideLine(path, opened);
            platform::writeAll(opened.file.get(), line);
            if (setAside != nullptr)
                *setAside = line;
        }
        if (unwritten.lines != 0)
        {
            platform::writeAll(opened.file.get(), unwrittenLine(unwritten));
            unwritten = UnwrittenLines{};
        }
        written = platform::writeAll(opened.file.get(), text);
        opened.file.reset();
    }
    if (errorLog && s_reserveWanted.load())
        holdReserve(path); // the error log held back, also after it was moved or a reserve was given up
    return written;
}

// Appends to a log file; a file that would pass the limit is first moved to
// "<name>.1" (replacing the one before), so each log takes at most twice the
// limit on disk however much is written.
void appendToFile(const std::filesystem::path& path, const std::string& text, std::string* setAside,
                  UnwrittenLines& unwritten, bool errorLog = false)
{
    struct stat status = {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
        static_cast<std::uintmax_t>(status.st_size) + text.size() > s_logFileLimit.load())
    {
        std::filesystem::path rotated = path;
        rotated += ".1";
        // rename(2) replaces what stands at "<name>.1" (a link itself, never
        // what it points to); a folder there is set aside first.
        if (::rename(path.c_str(), rotated.c_str()) != 0 && (errno == EISDIR || errno == ENOTEMPTY))
        {
            platform::setAsideFile(rotated, {}, platform::kNoFolderLockWait);
            ::rename(path.c_str(), rotated.c_str());
        }
    }
    writeLogFile(path, text, false, setAside, unwritten, errorLog);
}

// Repeated error lines: each kind of line (its text up to the first colon)
// may be written a number of times per window; the rest are counted, and the
// count is written when that kind next comes after its window has ended. A
// peer that makes the server log the same complaint in a loop then costs a
// few lines every few seconds instead of filling the disk. The error-log
// mutex guards this state.
constexpr auto kRepeatWindow = std::chrono::seconds(5);
constexpr int kRepeatBudget = 100;     // lines of one kind per window
constexpr std::size_t kKeyLength = 64; // a kind is its text up to the first colon, at most this long
constexpr std::size_t kMaxKinds = 256; // kinds tracked; beyond, all share one

struct RepeatState
{
    std::chrono::steady_clock::time_point windowStart;
    int written = 0;
    long suppressed = 0;
};
std::map<std::string, RepeatState> s_repeats;
std::function<std::chrono::steady_clock::time_point()> s_now; // tests only

std::chrono::steady_clock::time_point repeatClockNow()
{
    return s_now ? s_now() : std::chrono::steady_clock::now();
}

std::string repeatKey(const LogLine& line, const std::string& text)
{
    std::string key = line.Prefix() != nullptr ? line.Prefix() : "";
    const std::string& kind = line.Kind();
    if (kind.find_first_not_of('*') != std::string::npos)
        key += kind;
    else // a line that begins with what was inserted (a name, a message): its text is its kind
        key.append(text, 0, std::min(std::min(text.find(':'), text.size()), kKeyLength));
    if (s_repeats.size() >= kMaxKinds && s_repeats.find(key) == s_repeats.end())
        key = "*"; // one shared budget for every further kind
    return key;
}

// Console output never waits: standard error or output may be a pipe that
// nobody reads, a terminal held by flow control or a stalled remote session,
// and the line's writer may be any thread of the server with its locks held.
// What the descriptor cannot take at once is dropped and counted; the count
// goes out before the next line that fits. The error-log mutex serialises
// these writes.
struct ConsoleStream
{
    explicit ConsoleStream(int fd) : output(fd) {}
    platform::ConsoleOutput output;
    std::size_t droppedLines = 0;
    std::uintmax_t droppedBytes = 0;
};
ConsoleStream s_consoleOut{STDOUT_FILENO};
ConsoleStream s_consoleErr{STDERR_FILENO};

void writeConsole(ConsoleStream& stream, const std::string& text)
{
    if (stream.droppedLines != 0)
    {
        const std::string note = std::to_string(stream.droppedLines) + " lines (" +
                                 std::to_string(stream.droppedBytes) +
                                 " bytes) of console output were dropped: nothing read them\n";
        if (stream.output.writeSome(note) != note.size())
        {
            ++stream.droppedLines;
            stream.droppedBytes += text.size();
            return;
        }
        stream.droppedLines = 0;
        stream.droppedBytes = 0;
    }
    const std::size_t written = stream.output.writeSome(text);
    if (written == text.size())
        return;
    ++stream.droppedLines;
    stream.droppedBytes += text.size() - written;
    if (written != 0)
        stream.output.writeSome("\n"); // ends the part line where it can
}

std::string leftOutMarker(std::size_t bytes)
{
    return "... (" + std::to_string(bytes) + " bytes left out)";
}

// Escapes `text` into at most about `limit` bytes; what does not fit is
// counted at the end. A marker of an earlier cut (`cuts`, in the order of
// the text) is kept whole or left out whole, and one that is left out adds
// what it stood for to the count.
std::string escapeWithin(std::string_view text, std::size_t limit, const std::vector<logdetail::TextCut>& cuts = {})
{
    std::string escaped;
    std::size_t taken = 0;
    std::size_t nextCut = 0;
    const auto cutAt = [&](std::size_t at) {
        while (nextCut < cuts.size() && cuts[nextCut].at < at)
            ++nextCut;
        return nextCut < cuts.size() && cuts[nextCut].at == at && at + cuts[nextCut].length <= text.size();
    };
    while (taken < text.size() && escaped.size() < limit)
    {
        if (cutAt(taken))
        {
            if (escaped.size() + cuts[nextCut].length > limit)
                break;
            escaped.append(text.substr(taken, cuts[nextCut].length));
            taken += cuts[nextCut].length;
            continue;
        }
        escaped += EscapeControlCharacters(text.substr(taken, 1));
        ++taken;
    }
    if (taken == text.size())
        return escaped;
    std::size_t leftOut = 0;
    for (std::size_t at = taken; at < text.size();)
    {
        if (cutAt(at))
        {
            leftOut += cuts[nextCut].leftOut;
            at += cuts[nextCut].length;
            continue;
        }
        ++leftOut;
        ++at;
    }
    return escaped + leftOutMarker(leftOut);
}

// HH:MM:SS.mmm of the current UTC time.
std::string utcTimeOfDay()
{
    const auto now = std::chrono::system_clock::now();
    const auto sinceEpoch = now.time_since_epoch();
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr)
        return std::string(12, '?');
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(milliseconds));
    return text;
}

} // namespace

namespace logdetail {
std::string Utf8Of(std::wstring_view text)
{
    return WideToUtf8(text);
}
} // namespace logdetail

LogLine::LogLine(const LogLine& other)
    : m_stream(other.Text(), std::ios::out | std::ios::ate)
    , m_prefix(other.m_prefix)
    , m_cuts(other.m_cuts)
    , m_kind(other.m_kind)
    , m_kindComplete(other.m_kindComplete)
{
    m_stream.copyfmt(other.m_stream);
}

void LogLine::AddToKind(std::string_view literal)
{
    for (const char c : literal)
    {
        if (m_kindComplete)
            return;
        if (c == ':' || m_kind.size() >= kKeyLength)
        {
            m_kindComplete = true;
            return;
        }
        m_kind += c;
    }
}

void LogLine::AddValueToKind()
{
    // Every value is the same mark, whatever it holds (a colon too).
    if (m_kindComplete)
        return;
    if (m_kind.size() >= kKeyLength)
        m_kindComplete = true;
    else
        m_kind += '*';
}

void LogLine::AppendCapped(std::string_view text)
{
    if (text.size() <= logdetail::kMaxInsertedText)
    {
        m_stream << text;
        return;
    }
    // Cut before a UTF-8 sequence, not inside one.
    std::size_t cut = logdetail::kMaxInsertedText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    m_stream << text.substr(0, cut);
    const std::string marker = leftOutMarker(text.size() - cut);
    m_cuts.push_back({static_cast<std::size_t>(m_stream.tellp()), marker.size(), text.size() - cut});
    m_stream << marker;
}

void LogLine::AppendCut(std::string_view text, const std::vector<logdetail::TextCut>& cuts)
{
    const auto base = static_cast<std::size_t>(m_stream.tellp());
    m_stream << text;
    for (const logdetail::TextCut& cut : cuts)
        m_cuts.push_back({base + cut.at, cut.length, cut.leftOut});
}

void LogLine::AppendError(const std::exception& error)
{
    // A text that a line made has had its cuts: it is not cut again.
    if (const auto* logged = dynamic_cast<const LoggedError*>(&error))
        AppendCut(logged->what(), logged->Cuts());
    else
        AppendCapped(error.what());
}

LogLine& LogLine::AppendLine(const LogLine& line)
{
    AddValueToKind();
    AppendCut(line.Text(), line.Cuts());
    return *this;
}

void LogLine::Write() const
{
    WriteErrorLine(*this);
}

void TraceLine::Write() const
{
    WriteTraceLine(*this);
}

LogLine MakeErrorLine()
{
    return LogLine(kErrorPrefix);
}

LogLine MakeWarningLine()
{
    return LogLine(kWarningPrefix);
}

LogLine BeginError()
{
    return LogLine(nullptr);
}

namespace {

// Hands a composed error line to the sink of LoggingMode (error-log mutex held).
void writeErrorText(const std::string& text)
{
    switch (LoggingMode.load())
    {
    case LoggingFile:
    {
        const auto path = errorLogPath();
        if (!path.empty())
            appendToFile(path, text, nullptr, s_errorLogUnwritten, true);
        break;
    }
    case LoggingConsole:
        writeConsole(s_consoleErr, text);
        break;
    case LoggingDebugger:
        platform::debugOutput(text);
        break;
    case LoggingEventLog:
        // Warnings too become error entries, with time and prefix.
        WriteEventLogEntry(eventSourceName(), text, 2);
        break;
    default:
        break;
    }
}

// Composes a line (time, prefix, text) with every control character of the
// text escaped: a line is always exactly one line, whatever a peer put into
// the text.
std::string composeErrorLine(const LogLine& line)
{
    std::ostringstream composed;
    composed << CurrentTimeText();
    if (line.Prefix() != nullptr)
        composed << line.Prefix();
    composed << escapeWithin(line.Text(), logdetail::kMaxErrorLineText, line.Cuts()) << '\n' << std::flush;
    return composed.str();
}

} // namespace

namespace {
thread_local HeldErrorLines* t_heldLines = nullptr;
} // namespace

HeldErrorLines::HeldErrorLines() : m_previous(t_heldLines)
{
    t_heldLines = this;
}

HeldErrorLines::~HeldErrorLines()
{
    Release();
}

void HeldErrorLines::Release()
{
    // Holders end in the reverse order of their start, on their own thread.
    if (m_holding && t_heldLines == this)
        t_heldLines = m_previous;
    m_holding = false;
}

void HeldErrorLines::Drop()
{
    Release();
    m_lines.clear();
}

bool HeldErrorLines::Hold(const LogLine& line)
{
    HeldErrorLines* holder = t_heldLines;
    if (holder == nullptr)
        return false;
    ++holder->m_count;
    try
    {
        std::string text = line.Text();
        if (holder->m_count == 1)
            holder->m_first = text;
        const auto samePrefix = [&line](const char* prefix) {
            return prefix == line.Prefix() ||
                   (prefix != nullptr && line.Prefix() != nullptr && std::strcmp(prefix, line.Prefix()) == 0);
        };
        for (Held& held : holder->m_lines)
        {
            if (held.text == text && samePrefix(held.line.Prefix()))
            {
                ++held.times;
                return true;
            }
        }
        if (holder->m_lines.size() < kMaxHeldLines)
            holder->m_lines.push_back(Held{line, std::move(text), 1});
        else
            ++holder->m_notKept;
    }
    catch (...)
    {
    }
    return true;
}

void HeldErrorLines::WriteHeld()
{
    Release();
    for (const Held& held : m_lines)
    {
        if (held.times == 1)
        {
            WriteErrorLine(held.line);
            continue;
        }
        LogLine line(held.line);
        line.AppendNote(" (" + std::to_string(held.times) + " times)");
        WriteErrorLine(line);
    }
    if (m_notKept > 0)
        LogWarning(m_notKept, " further lines were held back and not written");
    m_lines.clear();
    m_notKept = 0;
}

void WriteErrorLine(const LogLine& line)
{
    if (HeldErrorLines::Hold(line))
        return;
    try
    {
        std::lock_guard lock(s_errorLogMutex);
        const std::string lineText = line.Text();
        const auto now = repeatClockNow();
        RepeatState& repeat = s_repeats[repeatKey(line, lineText)];
        if (now - repeat.windowStart >= kRepeatWindow)
        {
            if (repeat.suppressed > 0)
            {
                std::ostringstream note;
                note << repeat.suppressed << " similar lines were not written in the last "
                     << std::chrono::duration_cast<std::chrono::seconds>(now - repeat.windowStart).count()
                     << " s; the next one: " << lineText.substr(0, std::min(lineText.size(), kKeyLength));
                LogLine noteLine(kWarningPrefix);
                noteLine.AppendNote(note.str());
                writeErrorText(composeErrorLine(noteLine));
            }
            repeat = RepeatState{now, 0, 0};
        }
        if (repeat.written >= kRepeatBudget)
        {
            ++repeat.suppressed;
            return;
        }
        ++repeat.written;
        writeErrorText(composeErrorLine(line));
    }
    catch (...)
    {
        // Logging never reports its own failures.
    }
}

void WriteTraceLine(const TraceLine& line)
{
    if (!TraceEnabled(line.Bit()))
        return;
    try
    {
        const int mode = LoggingMode.load();
        std::string lineText = line.Text();
        // A line that carries what a peer sent stays within its cap; any
        // line stays within a log file, with room for its time and marker.
        constexpr std::size_t kRoom = 64;
        std::size_t cap = line.Whole() ? lineText.size() : logdetail::kMaxTraceLineText;
        const std::uintmax_t fileLimit = s_logFileLimit.load();
        if (fileLimit > kRoom)
            cap = static_cast<std::size_t>(std::min<std::uintmax_t>(cap, fileLimit - kRoom));
        if (lineText.size() > cap)
        {
            const std::size_t leftOut = lineText.size() - cap;
            lineText.resize(cap);
            lineText += leftOutMarker(leftOut);
        }
        if (mode == LoggingEventLog)
        {
            WriteEventLogEntry(eventSourceName(), lineText, 0);
            return;
        }
        std::ostringstream composed;
        composed << utcTimeOfDay() << ' ' << lineText << '\n' << std::flush;
        const std::string text = composed.str();

        switch (mode)
        {
        case LoggingFile:
        {
            const auto path = traceLogPath();
            if (!path.empty())
            {
                std::string setAside;
                {
                    std::lock_guard lock(s_traceFileMutex);
                    appendToFile(path, text, &setAside, s_traceLogUnwritten);
                }
                if (!setAside.empty())
                {
                    std::lock_guard lock(s_errorLogMutex);
                    writeErrorText(setAside);
                }
            }
            break;
        }
        case LoggingConsole:
        {
            std::lock_guard lock(s_errorLogMutex);
            writeConsole(s_consoleOut, text);
            break;
        }
        case LoggingDebugger:
        {
            std::lock_guard lock(s_errorLogMutex);
            platform::debugOutput(text);
            break;
        }
        default:
            break;
        }
    }
    catch (...)
    {
    }
}

void LogAndThrow(const LogLine& line)
{
    LogLine logged(kErrorPrefix);
    logged << "Exception: ";
    logged.AppendLine(line);
    WriteErrorLine(logged);
    throw LoggedError(line.Text(), line.Cuts());
}

void ThrowError(const LogLine& line)
{
    LogAndThrow(line);
}

void ThrowError(const std::string& text)
{
    LogLine line(nullptr);
    line << text;
    LogAndThrow(line);
}

std::uint32_t ParseTraceMaskText(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    {
        negative = text[i] == '-';
        ++i;
    }
    unsigned base = 10;
    if (i < text.size() && text[i] == '0')
    {
        if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        {
            base = 16;
            i += 2;
        }
        else
        {
            base = 8;
        }
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z')
            digit = c - 'A' + 10;
        else
            break;
        if (digit >= base)
            break;
        value = value * base + digit;
        if (value > 0xFFFFFFFFull)
        {
            overflow = true;
            value = 0xFFFFFFFFull; // keep consuming digits, like strtoul
        }
    }
    if (overflow)
        return 0xFFFFFFFFu;
    const auto result = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

void ReadTraceMaskFile()
{
    const auto folder = GetSettingsFolder(kMakerFolderName, kProductFolderName, ApplicationName);
    if (folder.empty())
        return;
    // Read only from a file: a pipe there is never waited on, nor a device
    // read without end. Only its first line counts.
    const platform::OwnFile opened = platform::openOwnFile(folder / "TraceMask.txt", platform::OwnFileMode::Read);
    if (!opened.file)
        return;
    constexpr std::size_t kMaxFirstLine = 256;
    std::string line(kMaxFirstLine, '\0');
    const long got = platform::readSome(opened.file.get(), line.data(), line.size());
    line.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    line.resize(std::min(line.find('\n'), line.size()));
    if (got > 0)
        StartupTraceMask = ParseTraceMaskText(line);
}

std::filesystem::path EnsureLogFolder(const std::wstring& applicationName)
{
    std::lock_guard lock(s_pathMutex);
    if (s_logFolder.empty())
    {
        const auto programData = platform::programDataFolder();
        if (programData.empty())
            return {};
        const auto maker = programData / WideToUtf8(kMakerFolderName);
        const auto product = maker / WideToUtf8(kProductFolderName);
        const auto application = product / WideToUtf8(applicationName);
        std::error_code ec;
        if (!std::filesystem::exists(application, ec))
        {
            std::filesystem::create_directory(maker, ec);
            std::filesystem::create_directory(product, ec);
            std::filesystem::create_directory(application, ec);
        }
        s_logFolder = application;
    }
    return s_logFolder;
}

void InitErrorLog(const std::wstring& applicationName)
{
    {
        // The console is looked at anew, and at once in console mode: the
        // files the process holds for it are open from its start, not from
        // its first warning.
        std::lock_guard lock(s_errorLogMutex);
        s_consoleOut.output.reset();
        s_consoleErr.output.reset();
        if (LoggingMode.load() == LoggingConsole)
        {
            s_consoleOut.output.prepare();
            s_consoleErr.output.prepare();
        }
    }
    if (LoggingMode.load() != LoggingFile)
        return;
    const auto folder = EnsureLogFolder(applicationName);
    if (folder.empty())
        return; // nowhere to write: error lines are dropped
    s_reserveWanted = true;
    holdReserve(folder / "Error.log"); // held when there already
    std::lock_guard lock(s_pathMutex);
    s_errorLogPath = folder / "Error.log";
}

void StartTrace(const std::wstring& applicationName, std::uint32_t mask)
{
    TraceMask = mask;
    {
        std::lock_guard lock(s_pathMutex);
        s_eventSourceName = applicationName;
        s_haveEventSourceName = true;
    }
    if (mask == 0)
        return;

    switch (LoggingMode.load())
    {
    case LoggingFile:
    {
        const auto folder = EnsureLogFolder(applicationName);
        if (folder.empty())
            return;
        const auto path = folder / "Trace.log";
        {
            std::lock_guard lock(s_pathMutex);
            s_traceLogPath = path;
        }
        std::string setAside;
        {
            std::lock_guard lock(s_traceFileMutex);
            writeLogFile(path, "Trace log created on " + CurrentTimeText() + '\n', true, &setAside,
                         s_traceLogUnwritten);
        }
        if (!setAside.empty())
        {
            std::lock_guard lock(s_errorLogMutex);
            writeErrorText(setAside);
        }
        break;
    }
    case LoggingEventLog:
    {
        std::ostringstream text;
        text << "App started: " << WideToUtf8(applicationName) << ", TraceMask 0x" << std::hex << mask;
        WriteEventLogEntry(applicationName, text.str(), 0);
        break;
    }
    case LoggingConsole:
    case LoggingDebugger:
    {
        char text[48];
        std::snprintf(text, sizeof text, "Tracing enabled, mask 0x%08x\n", mask);
        std::lock_guard lock(s_errorLogMutex);
        writeConsole(s_consoleOut, text);
        break;
    }
    default:
        break;
    }
}

void WriteEventLogEntry(const std::wstring& applicationName, const std::string& text, int kind)
{
    const std::string source = WideToUtf8(kProductFolderName) + ": " + WideToUtf8(applicationName);
    platform::EventKind eventKind = platform::EventKind::Information;
    if (kind == 1)
        eventKind = platform::EventKind::Warning;
    else if (kind == 2)
        eventKind = platform::EventKind::Error;
    platform::reportEvent(source, text, eventKind);
}

std::filesystem::path LogFolder()
{
    std::lock_guard lock(s_pathMutex);
    return s_logFolder;
}

std::filesystem::path ErrorLogPath()
{
    return errorLogPath();
}

std::filesystem::path TraceLogPath()
{
    return traceLogPath();
}

std::string EscapeControlCharacters(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F)
        {
            escaped += c;
            continue;
        }
        escaped += '\\';
        switch (c)
        {
        case '\n':
            escaped += 'n';
            break;
        case '\r':
            escaped += 'r';
            break;
        case '\t':
            escaped += 't';
            break;
        default:
            escaped += 'x';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0xF];
            break;
        }
    }
    return escaped;
}

void SetLogFileLimit(std::uintmax_t bytes)
{
    s_logFileLimit = bytes;
}

void SetLogClockForTests(std::function<std::chrono::steady_clock::time_point()> now)
{
    std::lock_guard lock(s_errorLogMutex);
    s_now = std::move(now);
    s_repeats.clear();
}

void ResetLogging()
{
    {
        std::lock_guard lock(s_errorLogMutex);
        s_repeats.clear();
        s_now = nullptr;
        s_errorLogUnwritten = UnwrittenLines{};
        s_consoleOut.droppedLines = s_consoleErr.droppedLines = 0;
        s_consoleOut.droppedBytes = s_consoleErr.droppedBytes = 0;
        s_consoleOut.output.reset();
        s_consoleErr.output.reset();
    }
    s_logFileLimit = kDefaultLogFileLimit;
    s_reserveWanted = false;
    {
        std::lock_guard lock(s_traceFileMutex);
        s_traceLogUnwritten = UnwrittenLines{};
    }
    {
        std::lock_guard lock(s_reserveMutex);
        s_reserve.reset();
    }
    LoggingMode = LoggingFile;
    TraceMask = 0;
    StartupTraceMask = 0;
    ApplicationName.clear();
    std::lock_guard lock(s_pathMutex);
    s_logFolder.clear();
    s_errorLogPath.clear();
    s_traceLogPath.clear();
    s_eventSourceName.clear();
    s_haveEventSourceName = false;
}
