#include "common/Logging.h"

#include "common/Settings.h"
#include "platform/DebugOutput.h"
#include "platform/EventLog.h"
#include "platform/KnownFolders.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <mutex>

#include <cerrno>
#include <poll.h>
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

// Appends to a log file; a file that would pass the limit is first moved to
// "<name>.1" (replacing the one before), so each log takes at most twice the
// limit on disk however much is written.
void appendToFile(const std::filesystem::path& path, const std::string& text)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > 0 && size + text.size() > s_logFileLimit.load())
    {
        std::filesystem::path rotated = path;
        rotated += ".1";
        std::filesystem::rename(path, rotated, ec);
    }
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (out)
        out << text << std::flush;
}

// Repeated error lines: each kind of line (its text up to the first colon)
// may be written a number of times per window; the rest are counted, and the
// count is written when that kind next comes after its window has ended. A
// peer that makes the server log the same complaint in a loop then costs a
// few lines every few seconds instead of filling the disk. The error-log
// mutex guards this state.
constexpr auto kRepeatWindow = std::chrono::seconds(5);
constexpr int kRepeatBudget = 100; // lines of one kind per window
constexpr std::size_t kKeyLength = 64;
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
    const std::size_t end = std::min(std::min(text.find(':'), text.size()), kKeyLength);
    key.append(text, 0, end);
    if (s_repeats.size() >= kMaxKinds && s_repeats.find(key) == s_repeats.end())
        key = "*"; // one shared budget for every further kind
    return key;
}

// Console output never waits: standard error or output may be a pipe that
// nobody reads (or a terminal held by flow control), and the line's writer
// may be any thread of the server with its locks held. What the descriptor
// cannot take at once is dropped and counted; the count goes out before
// the next line that fits. The error-log mutex serialises these writes.
struct ConsoleStream
{
    int fd;
    std::size_t droppedLines = 0;
    std::uintmax_t droppedBytes = 0;
};
ConsoleStream s_consoleOut{STDOUT_FILENO};
ConsoleStream s_consoleErr{STDERR_FILENO};

// Writes what the descriptor takes without waiting, in pieces no larger than
// a pipe takes whole once it is writable; the number of bytes written.
std::size_t writeWithoutWaiting(int fd, std::string_view text)
{
    constexpr std::size_t kPiece = PIPE_BUF;
    std::size_t written = 0;
    while (written < text.size())
    {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0)
            break;
        const std::size_t piece = std::min(kPiece, text.size() - written);
        const ssize_t n = ::write(fd, text.data() + written, piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    return written;
}

void writeConsole(ConsoleStream& stream, const std::string& text)
{
    if (stream.droppedLines != 0)
    {
        const std::string note = std::to_string(stream.droppedLines) + " lines (" +
                                 std::to_string(stream.droppedBytes) +
                                 " bytes) of console output were dropped: nothing read them\n";
        if (writeWithoutWaiting(stream.fd, note) != note.size())
        {
            ++stream.droppedLines;
            stream.droppedBytes += text.size();
            return;
        }
        stream.droppedLines = 0;
        stream.droppedBytes = 0;
    }
    const std::size_t written = writeWithoutWaiting(stream.fd, text);
    if (written == text.size())
        return;
    ++stream.droppedLines;
    stream.droppedBytes += text.size() - written;
    if (written != 0)
        writeWithoutWaiting(stream.fd, "\n"); // ends the part line where it can
}

// Escapes `text` into at most about `limit` bytes; what does not fit is
// counted at the end.
std::string escapeWithin(std::string_view text, std::size_t limit)
{
    std::string escaped;
    std::size_t taken = 0;
    for (; taken < text.size() && escaped.size() < limit; ++taken)
        escaped += EscapeControlCharacters(text.substr(taken, 1));
    if (taken < text.size())
        escaped += "... (" + std::to_string(text.size() - taken) + " bytes left out)";
    return escaped;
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
void AppendWideText(std::ostringstream& stream, std::wstring_view text, bool capped)
{
    if (capped)
        AppendCappedText(stream, WideToUtf8(text));
    else
        stream << WideToUtf8(text);
}

void AppendCappedText(std::ostringstream& stream, std::string_view text)
{
    if (text.size() <= kMaxInsertedText)
    {
        stream << text;
        return;
    }
    // Cut before a UTF-8 sequence, not inside one.
    std::size_t cut = kMaxInsertedText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    stream << text.substr(0, cut) << "... (" << text.size() - cut << " bytes left out)";
}
} // namespace logdetail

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
            appendToFile(path, text);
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
std::string composeErrorLine(const char* prefix, const std::string& text)
{
    std::ostringstream composed;
    composed << CurrentTimeText();
    if (prefix != nullptr)
        composed << prefix;
    composed << escapeWithin(text, logdetail::kMaxErrorLineText) << '\n' << std::flush;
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
    try
    {
        std::string text = line.Text();
        if (holder->m_count == 0)
            holder->m_first = text;
        if (holder->m_lines.size() < kMaxHeldLines)
            holder->m_lines.emplace_back(line.Prefix(), std::move(text));
    }
    catch (...)
    {
    }
    ++holder->m_count;
    return true;
}

void HeldErrorLines::WriteHeld()
{
    Release();
    for (const auto& [prefix, text] : m_lines)
    {
        LogLine line(prefix);
        line.Stream() << text;
        WriteErrorLine(line);
    }
    if (m_count > m_lines.size())
        LogWarning(m_count - m_lines.size(), " further lines were held back and not written");
    m_lines.clear();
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
                writeErrorText(composeErrorLine(kWarningPrefix, note.str()));
            }
            repeat = RepeatState{now, 0, 0};
        }
        if (repeat.written >= kRepeatBudget)
        {
            ++repeat.suppressed;
            return;
        }
        ++repeat.written;
        writeErrorText(composeErrorLine(line.Prefix(), lineText));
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
        if (lineText.size() > logdetail::kMaxTraceLineText)
        {
            const std::size_t leftOut = lineText.size() - logdetail::kMaxTraceLineText;
            lineText.resize(logdetail::kMaxTraceLineText);
            lineText += "... (" + std::to_string(leftOut) + " bytes left out)";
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
                std::lock_guard lock(s_traceFileMutex);
                appendToFile(path, text);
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
    const std::string text = line.Text();
    LogLine logged(kErrorPrefix);
    logged << "Exception: " << text;
    WriteErrorLine(logged);
    throw std::runtime_error(text);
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
    std::ifstream in(folder / "TraceMask.txt");
    std::string line;
    if (in && std::getline(in, line))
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
    if (LoggingMode.load() != LoggingFile)
        return;
    const auto folder = EnsureLogFolder(applicationName);
    if (folder.empty())
        return; // nowhere to write: error lines are dropped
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
        std::lock_guard lock(s_traceFileMutex);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (out)
            out << "Trace log created on " << CurrentTimeText() << '\n' << std::flush;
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
        s_consoleOut.droppedLines = s_consoleErr.droppedLines = 0;
        s_consoleOut.droppedBytes = s_consoleErr.droppedBytes = 0;
    }
    s_logFileLimit = kDefaultLogFileLimit;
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
