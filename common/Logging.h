#pragma once

// Logging and tracing of both programs.
//
// Error and warning lines always go out; trace lines only when their category
// bit is set in `TraceMask`. `LoggingMode`, fixed at start, decides where both
// go: Error.log/Trace.log in the program's ProgramData folder, the console,
// the debugger output or the event log.
//
// Start-up, on the main thread before any other thread runs:
//     ApplicationName = L"Server";
//     ReadTraceMaskFile();
//     ReadRegistrySettings();                      // Settings.h
//     if (const char* v = getenv("OVERRIDE_TRACEMASK")) StartupTraceMask = ParseTraceMaskText(v);
//     LoggingMode = LoggingConsole;                // or another mode
//     InitErrorLog(ApplicationName);
//     StartTrace(ApplicationName, StartupTraceMask);
//
// Writing lines:
//     LogError("Failed to open ", path);                   // " -ERROR- " line
//     LogWarning("Received badly-formatted data");         // " -WARNING- " line
//     ThrowError(BeginError() << "Failed to load " << path << ": " << why);
//     TRACE(TraceDevices, "Mounted: " << name);             // only when the bit is set
//     Trace(TraceConnections, "Connected to client ", address, ":", port);
// `ThrowError` writes " -ERROR- Exception: <text>" and throws
// std::runtime_error(<text>).
//
// Every function here may be called from any thread with any other lock held;
// logging never reports its own failures and never throws (except
// `ThrowError`/`LogAndThrow`, which throw by design).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ios>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Where error and trace lines go.
enum LoggingModes : int
{
    LoggingFile = 0,     // Error.log and Trace.log in the log folder
    LoggingConsole = 1,  // errors to standard error, traces to standard output
    LoggingDebugger = 2, // the debugger output (platform/DebugOutput.h)
    LoggingEventLog = 3  // the event log (platform/EventLog.h)
};

// Trace categories: each trace line carries exactly one of these bits.
enum TraceBits : std::uint32_t
{
    TraceLifecycle = 0x1,
    TraceDiscovery = 0x2,
    TraceConnections = 0x4,
    TraceReceivedData = 0x8,
    TraceSentData = 0x10,
    TraceDevices = 0x20,
    TraceDeviceNotifications = 0x40,
    TraceAppSpace = 0x80,
    TraceMenu = 0x100, // GUI menu selections
    TracePlatformCalls = 0x200,
    TraceMonitorControls = 0x400,
    TraceFirmware = 0x800,
    TraceOutputs = 0x4000,
    TraceDante = 0x8000,
    TraceApproval = 0x10000,
    TraceXmlMessages = 0x20000,
    TracePower = 0x40000,
    TraceUnhandledControls = 0x80000000u // GUI: controls a controller does not handle
};

// Process-wide state, set during start-up and read without locks afterwards.
extern std::atomic<int> LoggingMode;                // LoggingModes, initially LoggingFile
extern std::atomic<std::uint32_t> TraceMask;        // written by StartTrace only
extern std::atomic<std::uint32_t> StartupTraceMask; // from TraceMask.txt (ReadTraceMaskFile)
extern std::wstring ApplicationName;                // "Server" or "Client": leaf of the log folder

constexpr const char* kErrorPrefix = " -ERROR- ";
constexpr const char* kWarningPrefix = " -WARNING- ";

inline bool TraceEnabled(std::uint32_t bit)
{
    return (TraceMask.load(std::memory_order_relaxed) & bit) != 0;
}

// Text inserted into log lines: wide text goes in as UTF-8, paths as their
// plain text (no quotes); everything else as an std::ostream writes it.
//
// An error or warning line takes at most kMaxInsertedText bytes of each text
// inserted into it, then "... (N bytes left out)": texts that come from
// peers (names, values, messages) cost a line a few hundred bytes however
// long they are. The whole line is cut at kMaxErrorLineText once escaped.
// Each cut is recorded with the line, so a later cut that takes an earlier
// one away (the line's own, or that of a line that takes a thrown text in)
// counts what that one had left out: every count is of the text as it was
// given, and each text is counted once.
namespace logdetail {
constexpr std::size_t kMaxInsertedText = 256;
constexpr std::size_t kMaxErrorLineText = 4096;
// A trace line that carries what a peer sent is cut at this size (a message
// dump holds whole messages up to it).
constexpr std::size_t kMaxTraceLineText = 64 * 1024;

// Where a text was cut: the marker "... (N bytes left out)" at `at`, of
// `length` bytes, standing for `leftOut` bytes of the text.
struct TextCut
{
    std::size_t at;
    std::size_t length;
    std::size_t leftOut;
};

std::string Utf8Of(std::wstring_view text);
template <typename T>
void Append(std::ostringstream& stream, const T& value)
{
    if constexpr (std::is_convertible_v<const T&, std::wstring_view>)
        stream << Utf8Of(std::wstring_view(value));
    else if constexpr (std::is_same_v<T, std::filesystem::path>)
        stream << value.string();
    else
        stream << value;
}
} // namespace logdetail

// What ThrowError throws: a std::runtime_error whose text a LogLine made,
// with the places where that text was cut. A line that takes it in
// (`line << error`) keeps those cuts instead of cutting the text again.
class LoggedError : public std::runtime_error
{
public:
    LoggedError(const std::string& text, std::vector<logdetail::TextCut> cuts)
        : std::runtime_error(text)
        , m_cuts(std::move(cuts))
    {
    }
    const std::vector<logdetail::TextCut>& Cuts() const { return m_cuts; }

private:
    std::vector<logdetail::TextCut> m_cuts;
};

// An error or warning line under construction (or a text to be thrown).
//
// Its kind, for the repeat limit of WriteErrorLine, is its text up to the
// first colon with every inserted value (a name, an address, a number, a
// message) counted as one mark: the string literals of the call make the
// kind, so a line about one address is of the same kind as the line about
// another. A line with no literal before its first colon (one that begins
// with a name or a message) is of the kind of its text up to that colon.
class LogLine
{
public:
    // `prefix` is kErrorPrefix, kWarningPrefix or nullptr (a text only thrown).
    explicit LogLine(const char* prefix = kErrorPrefix) : m_prefix(prefix) {}
    LogLine(const LogLine& other);
    LogLine& operator=(const LogLine&) = delete;
    LogLine(LogLine&&) = default;
    LogLine& operator=(LogLine&&) = default;

    template <typename T>
    LogLine& operator<<(const T& value)
    {
        if constexpr (std::is_array_v<T>)
        {
            // A literal: part of the line's kind.
            const auto text = [&] {
                if constexpr (std::is_convertible_v<const T&, std::wstring_view>)
                    return logdetail::Utf8Of(std::wstring_view(value));
                else
                    return std::string(std::string_view(value));
            }();
            AddToKind(text);
            AppendCapped(text);
        }
        else
        {
            AddValueToKind();
            if constexpr (std::is_base_of_v<std::exception, T>)
                AppendError(value);
            else if constexpr (std::is_convertible_v<const T&, std::wstring_view>)
                AppendCapped(logdetail::Utf8Of(std::wstring_view(value)));
            else if constexpr (std::is_convertible_v<const T&, std::string_view>)
                AppendCapped(std::string_view(value));
            else if constexpr (std::is_same_v<T, std::filesystem::path>)
                m_stream << value.string();
            else
                m_stream << value;
        }
        return *this;
    }
    // Manipulators such as std::hex and std::dec.
    LogLine& operator<<(std::ios_base& (*manipulator)(std::ios_base&))
    {
        m_stream << manipulator;
        return *this;
    }
    LogLine& operator<<(std::ostream& (*manipulator)(std::ostream&))
    {
        m_stream << manipulator;
        return *this;
    }

    LogLine& AppendString(const std::string& text)
    {
        AddValueToKind();
        AppendCapped(text);
        return *this;
    }
    LogLine& AppendWideText(std::wstring_view text)
    {
        AddValueToKind();
        AppendCapped(logdetail::Utf8Of(text));
        return *this;
    }
    // Takes in the text of another line whole, with its cuts (a thrown
    // text, a line held back).
    LogLine& AppendLine(const LogLine& line);

    std::string Text() const { return m_stream.str(); }
    const char* Prefix() const { return m_prefix; }
    const std::string& Kind() const { return m_kind; }
    const std::vector<logdetail::TextCut>& Cuts() const { return m_cuts; }

    // Writes the line (WriteErrorLine).
    void Write() const;

    // Appends text that is not part of the line's kind, uncut (a count the
    // logger adds).
    void AppendNote(std::string_view text) { m_stream << text; }

private:
    void AppendCapped(std::string_view text);
    void AppendCut(std::string_view text, const std::vector<logdetail::TextCut>& cuts);
    void AppendError(const std::exception& error);
    void AddToKind(std::string_view literal);
    void AddValueToKind();

    std::ostringstream m_stream;
    const char* m_prefix;
    std::vector<logdetail::TextCut> m_cuts;
    std::string m_kind;
    bool m_kindComplete = false;
};

// A trace line under construction: insertions and the final write happen
// only while its bit is set in TraceMask. A line of the program's own text
// (`whole`: a message it sends, bounded by what it models) is written whole;
// one that carries what a peer sent is cut at kMaxTraceLineText.
class TraceLine
{
public:
    explicit TraceLine(std::uint32_t bit, bool whole = false) : m_bit(bit), m_whole(whole) {}

    template <typename T>
    TraceLine& operator<<(const T& value)
    {
        if (TraceEnabled(m_bit))
            logdetail::Append(m_stream, value);
        return *this;
    }
    TraceLine& operator<<(std::ios_base& (*manipulator)(std::ios_base&))
    {
        if (TraceEnabled(m_bit))
            m_stream << manipulator;
        return *this;
    }
    TraceLine& operator<<(std::ostream& (*manipulator)(std::ostream&))
    {
        if (TraceEnabled(m_bit))
            m_stream << manipulator;
        return *this;
    }

    std::uint32_t Bit() const { return m_bit; }
    bool Whole() const { return m_whole; }
    std::string Text() const { return m_stream.str(); }

    // Writes the line (WriteTraceLine) when its bit is still set.
    void Write() const;

private:
    std::ostringstream m_stream;
    std::uint32_t m_bit;
    bool m_whole;
};

LogLine MakeErrorLine();   // prefix " -ERROR- "
LogLine MakeWarningLine(); // prefix " -WARNING- "
LogLine BeginError();      // no prefix: a text to throw with ThrowError

// Time-stamps the line (local time, 24 characters), escapes the control
// characters of its text and hands it to the sink of LoggingMode. Each kind
// of line (LogLine::Kind: its text up to the first colon, whatever values
// were inserted) is written at most 100 times in 5 s; the lines held back
// are counted in a warning when that kind next comes.
// In console mode a line that standard error cannot take at once (a pipe
// nobody reads) is dropped and counted, never waited for; the count goes
// out with the next line it takes.
void WriteErrorLine(const LogLine& line);
// Time-stamps the line (UTC HH:MM:SS.mmm) and hands it to the trace sink of
// LoggingMode; does nothing when the line's bit is not set in TraceMask. A
// line is cut at kMaxTraceLineText unless it is whole, and any line at the
// log file limit, so each file keeps within it.
void WriteTraceLine(const TraceLine& line);

// While one lives on a thread, the error and warning lines that thread
// writes are held instead of written. An attempt that will be made again
// (a device's mount) holds its lines: when it works they are written
// (WriteHeld), when it fails its owner writes one line of its own that
// names how many were held and the first, so a retry costs a line per
// attempt at most, not a line per failing step. A line that comes again
// is held as a count, not once more: every distinct line of an attempt is
// written once, with the number of times it came. Holders nest; each holds
// the lines of its own scope.
class HeldErrorLines
{
public:
    static constexpr std::size_t kMaxHeldLines = 256; // distinct lines; beyond, only counted

    HeldErrorLines();
    ~HeldErrorLines();
    HeldErrorLines(const HeldErrorLines&) = delete;
    HeldErrorLines& operator=(const HeldErrorLines&) = delete;

    // Lines held so far (each time counted), and the text of the first
    // (without time or prefix).
    std::size_t Count() const { return m_count; }
    const std::string& First() const { return m_first; }
    // Ends the holding and writes each distinct held line once, in the
    // order they first came, a line that came again ending with
    // " (N times)"; then a count of the lines past kMaxHeldLines.
    void WriteHeld();
    // Ends the holding and drops the held lines (Count and First stay).
    void Drop();

    // WriteErrorLine: true when the line was held by this thread's holder.
    static bool Hold(const LogLine& line);

private:
    struct Held
    {
        LogLine line;
        std::string text;
        std::size_t times;
    };
    void Release();

    HeldErrorLines* m_previous;
    bool m_holding = true;
    std::vector<Held> m_lines;
    std::size_t m_count = 0;
    std::size_t m_notKept = 0;
    std::string m_first;
};

// Writes " -ERROR- Exception: " + the line's text, then throws
// std::runtime_error carrying the line's text alone.
[[noreturn]] void LogAndThrow(const LogLine& line);
[[noreturn]] void ThrowError(const LogLine& line);
[[noreturn]] void ThrowError(const std::string& text);

template <typename... Args>
void LogError(const Args&... args)
{
    LogLine line(kErrorPrefix);
    (line << ... << args);
    WriteErrorLine(line);
}

template <typename... Args>
void LogWarning(const Args&... args)
{
    LogLine line(kWarningPrefix);
    (line << ... << args);
    WriteErrorLine(line);
}

template <typename... Args>
void Trace(std::uint32_t bit, const Args&... args)
{
    if (!TraceEnabled(bit))
        return;
    TraceLine line(bit);
    (line << ... << args);
    WriteTraceLine(line);
}

// A trace line of the program's own text, written whole (TraceLine).
template <typename... Args>
void TraceWhole(std::uint32_t bit, const Args&... args)
{
    if (!TraceEnabled(bit))
        return;
    TraceLine line(bit, true);
    (line << ... << args);
    WriteTraceLine(line);
}

// TRACE(bit, "text " << value << ...): builds and writes a trace line; the
// stream expression is not evaluated at all when the bit is off.
#define TRACE(bit, streamed)                                                                                           \
    do                                                                                                                 \
    {                                                                                                                  \
        if (TraceEnabled(bit))                                                                                         \
        {                                                                                                              \
            TraceLine traceLine_(bit);                                                                                 \
            traceLine_ << streamed;                                                                                    \
            WriteTraceLine(traceLine_);                                                                                \
        }                                                                                                              \
    } while (false)

// Start-up operations.
// Reads the first line of TraceMask.txt in the settings folder of
// ApplicationName into StartupTraceMask (strtoul with base 0). A missing file
// leaves it as it was.
void ReadTraceMaskFile();
// File mode: sets the Error.log path in the log folder. Other modes: nothing.
void InitErrorLog(const std::wstring& applicationName);
// Sets TraceMask and announces the trace sink when the mask is not 0.
void StartTrace(const std::wstring& applicationName, std::uint32_t mask);
// ProgramData/Kestrovan/Sonavir/<applicationName>, computed once and created
// level by level; empty when ProgramData is not available.
std::filesystem::path EnsureLogFolder(const std::wstring& applicationName);
// One event-log entry of the source "Sonavir: <applicationName>"; kind 0
// information, 1 warning, 2 error.
void WriteEventLogEntry(const std::wstring& applicationName, const std::string& text, int kind);

// A mask text read as strtoul with base 0 reads it into a 32-bit unsigned
// long: leading blanks, a sign, "0x" (hexadecimal) or a leading 0 (octal);
// reading stops at the first character that does not fit; no digits give 0;
// a value beyond 32 bits gives 0xffffffff. For TraceMask.txt and the
// OVERRIDE_TRACEMASK variable.
std::uint32_t ParseTraceMaskText(const std::string& text);

// The paths in use (empty when not set).
std::filesystem::path LogFolder();
std::filesystem::path ErrorLogPath();
std::filesystem::path TraceLogPath();

// Client-supplied text as it may appear in a log line: control characters
// become escapes such as \n, \r, \t and \x1b, so no text can start a line
// of its own.
std::string EscapeControlCharacters(std::string_view text);

// Tests: the clock of the repeat window (steady clock when empty).
void SetLogClockForTests(std::function<std::chrono::steady_clock::time_point()> now);

// Error.log and Trace.log are each kept under this size: a file that would
// pass it is renamed to "<name>.1" (replacing the older one) and started anew.
constexpr std::uintmax_t kDefaultLogFileLimit = 16u * 1024 * 1024;
void SetLogFileLimit(std::uintmax_t bytes);

// Returns every piece of logging state to its value at process start (mode
// File, masks 0, no application name, no folder or paths). For tests that run
// several start-ups in one process.
void ResetLogging();
