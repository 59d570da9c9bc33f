#include "common/Logging.h"
#include "common/Settings.h"
#include "platform/DebugOutput.h"
#include "platform/EventLog.h"
#include "tests/common/CommonTestFixture.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <regex>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using commontest::fitsShape;
using commontest::kLocalTime;
using commontest::kUtcTime;
using commontest::StreamCapture;

namespace {

// True when `line` is a time stamp of the given shape followed by `rest`.
bool stamped(const std::string& line, std::string_view shape, const std::string& rest)
{
    return line.size() == shape.size() + rest.size() &&
           fitsShape(std::string_view(line).substr(0, shape.size()), shape) &&
           line.compare(shape.size(), std::string::npos, rest) == 0;
}

std::string repeatText(const std::string& text, std::size_t count)
{
    std::string repeated;
    for (std::size_t i = 0; i < count; ++i)
        repeated += text;
    return repeated;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

class LoggingTest : public commontest::SystemRootTest
{
protected:
    // The start-up sequence of a program, in its order.
    void startLogging(int mode, std::uint32_t mask)
    {
        ApplicationName = L"Server";
        LoggingMode = mode;
        InitErrorLog(ApplicationName);
        StartTrace(ApplicationName, mask);
    }

    std::filesystem::path logFolder() const { return programData() / "Kestrovan" / "Sonavir" / "Server"; }
    std::string errorLog() const { return testsupport::readFile(logFolder() / "Error.log"); }
    std::string traceLog() const { return testsupport::readFile(logFolder() / "Trace.log"); }

    // Writes one line of every kind: an error, a warning, a trace line of the
    // devices category and one of the connections category.
    void writeOneOfEach()
    {
        LogError("something failed: ", 42);
        LogWarning("Received badly-formatted data");
        Trace(TraceDevices, "Mounted: ", "Quindel 8");
        Trace(TraceConnections, "Connected to client ", "127.0.0.1", ":", 5000);
    }
};

TEST_F(LoggingTest, FileModeWithoutMaskWritesErrorsOnlyAndLeavesAnOldTraceLog)
{
    std::filesystem::create_directories(logFolder());
    testsupport::writeFile(logFolder() / "Trace.log", "old trace\n");

    startLogging(LoggingFile, 0);
    writeOneOfEach();

    auto lines = linesOf(errorLog());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(stamped(lines[0], kLocalTime, " -ERROR- something failed: 42")) << lines[0];
    EXPECT_TRUE(stamped(lines[1], kLocalTime, " -WARNING- Received badly-formatted data")) << lines[1];
    EXPECT_EQ(traceLog(), "old trace\n");
    EXPECT_TRUE(TraceLogPath().empty());
}

TEST_F(LoggingTest, FileModeTracesOnlyTheCategoriesOfTheMask)
{
    testsupport::writeFile(logFolder() / "Trace.log", "old trace\n");
    startLogging(LoggingFile, TraceDevices);
    writeOneOfEach();

    auto lines = linesOf(traceLog());
    ASSERT_EQ(lines.size(), 2u) << traceLog();
    EXPECT_TRUE(lines[0].rfind("Trace log created on ", 0) == 0 && stamped(lines[0].substr(21), kLocalTime, ""))
        << lines[0];
    EXPECT_TRUE(stamped(lines[1], kUtcTime, " Mounted: Quindel 8")) << lines[1];
    EXPECT_EQ(linesOf(errorLog()).size(), 2u);
}

TEST_F(LoggingTest, TraceTimesAreUtc)
{
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    startLogging(LoggingFile, TraceDevices);
    // The clock the trace reads; time() may lag it by a tick across a second.
    const auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    const std::time_t before = now();
    Trace(TraceDevices, "x");
    const std::time_t after = now();
    ::unsetenv("TZ");
    ::tzset();

    auto lines = linesOf(traceLog());
    ASSERT_EQ(lines.size(), 2u);
    std::tm utc{};
    bool found = false;
    for (std::time_t t = before; t <= after; ++t)
    {
        gmtime_r(&t, &utc);
        char expected[16];
        std::snprintf(expected, sizeof expected, "%02d:%02d:%02d.", utc.tm_hour, utc.tm_min, utc.tm_sec);
        found = found || lines[1].rfind(expected, 0) == 0;
    }
    EXPECT_TRUE(found) << lines[1];
}

TEST_F(LoggingTest, ConsoleModeSendsErrorsToStandardErrorAndTracesToStandardOutput)
{
    StreamCapture out(1, m_root.path() / "stdout.txt");
    StreamCapture err(2, m_root.path() / "stderr.txt");
    startLogging(LoggingConsole, TraceDevices);
    writeOneOfEach();
    const auto outLines = linesOf(out.text());
    const auto errLines = linesOf(err.text());

    ASSERT_EQ(outLines.size(), 2u);
    EXPECT_EQ(outLines[0], "Tracing enabled, mask 0x00000020");
    EXPECT_TRUE(stamped(outLines[1], kUtcTime, " Mounted: Quindel 8")) << outLines[1];
    ASSERT_EQ(errLines.size(), 2u);
    EXPECT_TRUE(stamped(errLines[0], kLocalTime, " -ERROR- something failed: 42"));
    EXPECT_TRUE(stamped(errLines[1], kLocalTime, " -WARNING- Received badly-formatted data"));
    EXPECT_FALSE(std::filesystem::exists(logFolder() / "Error.log"));
}

TEST_F(LoggingTest, DebuggerModeWritesLinesToTheDebuggerOutputAndAnnouncesOnStandardOutput)
{
    const auto debugFile = m_root.path() / "debugger.txt";
    ::setenv(platform::kDebugOutputVariable, debugFile.c_str(), 1);
    StreamCapture out(1, m_root.path() / "stdout.txt");
    startLogging(LoggingDebugger, TraceDevices);
    writeOneOfEach();
    const std::string announced = out.text();
    ::unsetenv(platform::kDebugOutputVariable);

    EXPECT_EQ(announced, "Tracing enabled, mask 0x00000020\n");
    auto lines = linesOf(testsupport::readFile(debugFile));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(stamped(lines[0], kLocalTime, " -ERROR- something failed: 42"));
    EXPECT_TRUE(stamped(lines[1], kLocalTime, " -WARNING- Received badly-formatted data"));
    EXPECT_TRUE(stamped(lines[2], kUtcTime, " Mounted: Quindel 8"));
}

TEST_F(LoggingTest, EventLogModeWritesEntriesOfTheProgramsSource)
{
    const auto eventFile = m_root.path() / "events.txt";
    ::setenv(platform::kEventLogFileVariable, eventFile.c_str(), 1);
    startLogging(LoggingEventLog, TraceDevices);
    writeOneOfEach();
    ::unsetenv(platform::kEventLogFileVariable);

    auto lines = linesOf(testsupport::readFile(eventFile));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "information Sonavir: Server: App started: Server, TraceMask 0x20");
    // Warnings too arrive as error entries, with time and prefix.
    EXPECT_TRUE(stamped(lines[1], "error Sonavir: Server: " + std::string(kLocalTime), " -ERROR- something failed: 42"))
        << lines[1];
    EXPECT_TRUE(stamped(lines[2], "error Sonavir: Server: " + std::string(kLocalTime),
                        " -WARNING- Received badly-formatted data"));
    // Trace entries carry no time stamp.
    EXPECT_EQ(lines[3], "information Sonavir: Server: Mounted: Quindel 8");
}

TEST_F(LoggingTest, ThrowErrorLogsExactlyOneExceptionLineBeforeThrowing)
{
    startLogging(LoggingFile, 0);
    try
    {
        ThrowError(BeginError() << "Failed to load " << std::filesystem::path("/x/y.xml") << ": " << std::hex << 255);
        FAIL() << "ThrowError returned";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Failed to load /x/y.xml: ff");
        auto lines = linesOf(errorLog());
        ASSERT_EQ(lines.size(), 1u) << "the line is written before the exception leaves";
        EXPECT_TRUE(stamped(lines[0], kLocalTime, " -ERROR- Exception: Failed to load /x/y.xml: ff")) << lines[0];
    }
    EXPECT_THROW(ThrowError(std::string("plain")), std::runtime_error);
    EXPECT_EQ(linesOf(errorLog()).size(), 2u);
}

TEST_F(LoggingTest, WideTextGoesInAsUtf8)
{
    startLogging(LoggingFile, TraceDevices);
    LogError(L"caf\u00e9 ", std::wstring(L"\U0001F3B5"));
    TRACE(TraceDevices, "name " << std::wstring(L"Z\u00fcrich"));
    EXPECT_NE(errorLog().find("caf\xc3\xa9 \xf0\x9f\x8e\xb5"), std::string::npos);
    EXPECT_NE(traceLog().find("name Z\xc3\xbcrich"), std::string::npos);
}

TEST_F(LoggingTest, DisabledTraceCategoriesCostNoWork)
{
    startLogging(LoggingFile, TraceDevices);
    int evaluated = 0;
    auto expensive = [&] {
        ++evaluated;
        return std::string("value");
    };
    TRACE(TraceConnections, "off " << expensive());
    EXPECT_EQ(evaluated, 0) << "the macro evaluates nothing for a disabled bit";
    TRACE(TraceDevices, "on " << expensive());
    EXPECT_EQ(evaluated, 1);

    // A TraceLine of a disabled bit collects nothing and writes nothing.
    TraceLine line(TraceConnections);
    line << "text " << 12;
    EXPECT_EQ(line.Text(), "");
    WriteTraceLine(line);
    EXPECT_EQ(traceLog().find("text"), std::string::npos);
}

TEST_F(LoggingTest, ErrorLinesFromManyThreadsNeverInterleave)
{
    startLogging(LoggingFile, TraceDevices);
    constexpr int kThreads = 6;
    constexpr int kLines = 40;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
    {
        writers.emplace_back([t] {
            const std::string filler(200, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
            {
                LogError(filler);
                Trace(TraceDevices, filler);
            }
        });
    }
    for (auto& w : writers)
        w.join();
    const auto errors = linesOf(errorLog());
    ASSERT_EQ(errors.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& line : errors)
        EXPECT_TRUE(stamped(line, kLocalTime, " -ERROR- " + std::string(200, line.back()))) << line;
    const auto traces = linesOf(traceLog());
    ASSERT_EQ(traces.size(), static_cast<std::size_t>(kThreads * kLines + 1));
    for (std::size_t i = 1; i < traces.size(); ++i)
        EXPECT_TRUE(stamped(traces[i], kUtcTime, " " + std::string(200, traces[i].back()))) << traces[i];
}

TEST_F(LoggingTest, FileModeBeforeInitialisationWritesNothing)
{
    LogError("nowhere to go");
    EXPECT_FALSE(std::filesystem::exists(programData() / "Kestrovan"));
    EXPECT_TRUE(ErrorLogPath().empty());
}

TEST_F(LoggingTest, OtherModesSetNoLogPaths)
{
    StreamCapture out(1, m_root.path() / "stdout.txt");
    StreamCapture err(2, m_root.path() / "stderr.txt");
    startLogging(LoggingConsole, 0);
    EXPECT_TRUE(ErrorLogPath().empty());
    EXPECT_TRUE(TraceLogPath().empty());
    EXPECT_EQ(out.text(), "") << "mask 0 announces nothing";
}

struct MaskFileCase
{
    const char* firstLine;
    std::uint32_t expected;
};

TEST_F(LoggingTest, TraceMaskFileFirstLineGivesTheStartUpMask)
{
    const std::vector<MaskFileCase> cases = {
        {"0x40000", 0x40000},
        {"0x20", 32},
        {"32", 32},
        {"040", 32},
        {"abc", 0},
        {"\n", 0},
        {"  0x1f rest of line", 0x1f},
        {"0x20\nsecond line 0xff", 32},
        {"4294967295", 0xffffffffu},
    };
    for (const auto& c : cases)
    {
        ResetLogging();
        ApplicationName = L"Server";
        testsupport::writeFile(logFolder() / "TraceMask.txt", c.firstLine);
        StartupTraceMask = 0x1234; // an empty line or a non-number still sets it
        ReadTraceMaskFile();
        EXPECT_EQ(StartupTraceMask, c.expected) << "\"" << c.firstLine << "\"";
    }
}

TEST_F(LoggingTest, MissingTraceMaskFileLeavesTheMaskAndCreatesTheFolder)
{
    ApplicationName = L"Client";
    StartupTraceMask = 0x7;
    ReadTraceMaskFile();
    EXPECT_EQ(StartupTraceMask, 0x7u);
    EXPECT_TRUE(std::filesystem::is_directory(programData() / "Kestrovan" / "Sonavir" / "Client"));
}

TEST(TraceMaskTextTest, ReadsLikeStrtoulWithAutomaticBase)
{
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"0", 0},
        {"17", 17},
        {"0x11", 17},
        {"0X11", 17},
        {"021", 17},
        {"  +5", 5},
        {"-1", 0xffffffffu},
        {"0x", 0},
        {"08", 0},
        {"12abc", 12},
        {"0x1g", 1},
        {"", 0},
        {"junk", 0},
        {"0xffffffff", 0xffffffffu},
        {"0x100000000", 0xffffffffu},
        {"99999999999", 0xffffffffu},
        {"-0x10", 0xfffffff0u},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ParseTraceMaskText(text), expected) << "\"" << text << "\"";
}

} // namespace

// Text from a peer cannot start a line of its own: every control character
// of an error line is escaped, so the line stays one line.
TEST_F(LoggingTest, ControlCharactersInAnErrorLineAreEscaped)
{
    startLogging(LoggingFile, 0);
    LogError("Client command failed: XML size_t parsing error: 1\nMon Dec 14 00:00:00 2026 -ERROR- forged\r\t\x1b");
    const auto lines = linesOf(errorLog());
    ASSERT_EQ(lines.size(), 1u) << errorLog();
    EXPECT_TRUE(lines[0].ends_with(" -ERROR- Client command failed: XML size_t parsing error: "
                                   "1\\nMon Dec 14 00:00:00 2026 -ERROR- forged\\r\\t\\x1b"))
        << lines[0];
    EXPECT_EQ(EscapeControlCharacters(std::string("a\0b\x7f", 4)), "a\\x00b\\x7f");
    EXPECT_EQ(EscapeControlCharacters("plain text: 100%"), "plain text: 100%");
}

// The same complaint in a loop: the first hundred of one kind are written,
// the rest only counted, and the count comes with the next line of that kind
// after its window; other kinds are written meanwhile.
TEST_F(LoggingTest, RepeatedErrorLinesAreCountedInsteadOfWritten)
{
    startLogging(LoggingFile, 0);
    for (int i = 0; i < 1000; ++i)
        LogError("Client command failed: attempt ", i);
    LogWarning("Received badly-formatted data");
    const auto lines = linesOf(errorLog());
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_TRUE(lines[99].ends_with("Client command failed: attempt 99")) << lines[99];
    EXPECT_TRUE(lines[100].ends_with(" -WARNING- Received badly-formatted data")) << lines[100];
}

// The repeat window runs on its own clock: a kind's lines past its budget
// are held back until five seconds have passed since its window began, and
// the next line of that kind then brings their count; other kinds have
// budgets of their own.
TEST_F(LoggingTest, TheRepeatWindowEndsFiveSecondsAfterItBegan)
{
    startLogging(LoggingFile, 0);
    auto now = std::chrono::steady_clock::now();
    SetLogClockForTests([&now] { return now; });
    for (int i = 0; i < 150; ++i)
    {
        LogError("Exception: XML size_t parsing error: ", i);
        LogError("Client command failed: XML size_t parsing error: ", i);
    }
    EXPECT_EQ(linesOf(errorLog()).size(), 200u);

    now += std::chrono::milliseconds(4999);
    LogError("Exception: XML size_t parsing error: ", 150);
    EXPECT_EQ(linesOf(errorLog()).size(), 200u) << "the window ended early";

    now += std::chrono::milliseconds(1);
    LogError("Exception: XML size_t parsing error: ", 151);
    auto lines = linesOf(errorLog());
    ASSERT_EQ(lines.size(), 202u);
    EXPECT_TRUE(lines[200].ends_with(" -WARNING- 51 similar lines were not written in the last 5 s; the next one: "
                                     "Exception: XML size_t parsing error: 151"))
        << lines[200];
    EXPECT_TRUE(lines[201].ends_with(" -ERROR- Exception: XML size_t parsing error: 151")) << lines[201];

    // The other kind's window began at the same time and its count waits
    // for its next line.
    LogError("Client command failed: XML size_t parsing error: ", 150);
    lines = linesOf(errorLog());
    ASSERT_EQ(lines.size(), 204u);
    EXPECT_NE(lines[202].find(" -WARNING- 50 similar lines were not written in the last 5 s"), std::string::npos)
        << lines[202];
    SetLogClockForTests(nullptr);
}

// Text inserted into an error line is cut after 256 bytes and the rest
// counted; the whole line, escaped, stays within 4 KiB however many texts
// it holds. Trace lines keep whole messages up to 64 KiB.
TEST_F(LoggingTest, LongTextInALineIsCutAndWhatIsLeftOutCounted)
{
    startLogging(LoggingFile, TraceDevices);
    const std::string controls(15 * 1024 * 1024, '\x01');
    const std::string accented = std::string(255, 'a') + "\xc3\xa9" + std::string(100, 'b'); // 357 bytes
    struct Case
    {
        const char* name;
        std::function<void()> write;
        std::string expectedEnd;
    };
    const Case cases[] = {
        {"15 MiB of control characters", [&] { LogError("Exception: XML size_t parsing error: ", controls); },
         "Exception: XML size_t parsing error: " + repeatText("\\x01", 256) + "... (15728384 bytes left out)"},
        {"a cut that would split a character", [&] { LogWarning("Nickname ", accented); },
         " -WARNING- Nickname " + std::string(255, 'a') + "... (102 bytes left out)"},
        {"wide text", [&] { LogError("Host ", std::wstring(300, L'h')); },
         " -ERROR- Host " + std::string(256, 'h') + "... (44 bytes left out)"},
        {"a short text stays whole", [&] { LogError("Host ", std::string(256, 'h')); },
         " -ERROR- Host " + std::string(256, 'h')},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(logFolder() / "Error.log");
        c.write();
        const auto lines = linesOf(errorLog());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(c.expectedEnd)) << lines[0].substr(0, 400);
    }

    std::filesystem::remove(logFolder() / "Error.log");
    LogLine many = MakeErrorLine();
    for (int i = 0; i < 100; ++i)
        many << "part " << i << ": " << std::string(200, '\n');
    many.Write();
    const std::string log = errorLog();
    EXPECT_LT(log.size(), 4096u + 100u);
    EXPECT_NE(log.find(" bytes left out)\n"), std::string::npos);

    Trace(TraceDevices, "Dump: ", std::string(100 * 1024, 'd'));
    const auto traced = linesOf(traceLog());
    EXPECT_TRUE(traced.back().ends_with(std::string(64 * 1024 - 6, 'd') + "... (" +
                                        std::to_string(100 * 1024 + 6 - 64 * 1024) + " bytes left out)"));
}

// Standard error that nobody reads (a full pipe, or a terminal whose reader
// stalled) costs a line nothing: lines that do not fit are dropped and
// counted, and the count comes with the first line that fits once the
// reader reads again. A terminal takes a write whole or waits, whatever
// poll said before, so it is written through a non-blocking open file of
// its own; such a file may take the start of a line, which is then cut.
TEST_F(LoggingTest, AConsoleThatNobodyReadsNeverHoldsUpALine)
{
    struct Console
    {
        const char* name;
        std::function<bool(int& readEnd, int& writeEnd)> open;
    };
    const Console consoles[] = {
        {"pipe",
         [](int& readEnd, int& writeEnd) {
             int ends[2];
             if (::pipe(ends) != 0)
                 return false;
             readEnd = ends[0];
             writeEnd = ends[1];
             return true;
         }},
        {"terminal",
         [](int& readEnd, int& writeEnd) {
             readEnd = ::posix_openpt(O_RDWR | O_NOCTTY);
             if (readEnd < 0)
                 return false;
             if (::grantpt(readEnd) != 0 || ::unlockpt(readEnd) != 0)
                 return false;
             writeEnd = ::open(::ptsname(readEnd), O_RDWR | O_NOCTTY);
             termios mode{};
             if (writeEnd < 0 || ::tcgetattr(writeEnd, &mode) != 0)
                 return false;
             ::cfmakeraw(&mode); // lines arrive as written, without carriage returns
             return ::tcsetattr(writeEnd, TCSANOW, &mode) == 0;
         }},
    };
    for (const Console& console : consoles)
    {
        SCOPED_TRACE(console.name);
        int readEnd = -1;
        int writeEnd = -1;
        const bool opened = console.open(readEnd, writeEnd);
        if (!opened && std::string(console.name) == "terminal")
        {
            // A container may offer the multiplexer without a terminal
            // folder that lets its other end be opened.
            const std::string why = std::strerror(errno);
            for (const int end : {readEnd, writeEnd})
                if (end >= 0)
                    ::close(end);
            GTEST_SKIP() << "no terminal can be made here: " << why; // the last case
        }
        ASSERT_TRUE(opened) << std::strerror(errno);
        const int savedError = ::dup(2);
        ::dup2(writeEnd, 2);
        startLogging(LoggingConsole, 0);
        // A kind's budget of lines, 3 KiB each: far more than a pipe or a
        // terminal holds.
        const std::string part(250, 'x');
        auto writer = std::async(std::launch::async, [&part] {
            for (int i = 0; i < 100; ++i)
            {
                LogLine line = MakeErrorLine();
                line << "kind " << i << ": ";
                for (int j = 0; j < 12; ++j)
                    line << part;
                line.Write();
            }
        });
        const bool finished = writer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        // Reading what waits lets a writer that was stuck go on, either way.
        std::string read;
        char buffer[65536];
        ::fcntl(readEnd, F_SETFL, O_NONBLOCK);
        const auto drain = [&] {
            for (ssize_t n; (n = ::read(readEnd, buffer, sizeof buffer)) > 0;)
                read.append(buffer, static_cast<std::size_t>(n));
        };
        while (writer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            drain();
        drain();
        EXPECT_TRUE(finished) << "a line waited for the console";
        LogError("after the reader came back");
        drain();
        ::dup2(savedError, 2);
        ::close(savedError);
        ::close(readEnd);
        ::close(writeEnd);
        ResetLogging();

        const auto lines = linesOf(read);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_LT(lines.size(), 100u);
        EXPECT_NE(lines[lines.size() - 2].find(" lines ("), std::string::npos) << lines[lines.size() - 2];
        EXPECT_TRUE(lines[lines.size() - 2].ends_with(" bytes) of console output were dropped: nothing read them"))
            << lines[lines.size() - 2];
        EXPECT_TRUE(lines.back().ends_with(" -ERROR- after the reader came back"));
        // A pipe takes a line whole or not at all. A terminal may take the
        // start of one (its room frees asynchronously, in pieces that need
        // not end at a line): that part is cut there and the count of what
        // was dropped follows it, on its line or the next.
        const std::string note = " of console output were dropped: nothing read them";
        const std::string whole = std::string(12 * 250, 'x');
        for (std::size_t i = 0; i < lines.size(); ++i)
        {
            const std::string& line = lines[i];
            if (line.ends_with(whole) || line.ends_with(note) || line.ends_with("came back"))
                continue;
            const std::size_t body = line.find(": ", line.find(" -ERROR- kind "));
            const bool startOfALine =
                line.size() < whole.size() &&
                (body == std::string::npos || line.find_first_not_of('x', body + 2) == std::string::npos);
            const bool cut = std::string(console.name) == "terminal" && startOfALine && i + 1 < lines.size() &&
                             lines[i + 1].ends_with(note);
            EXPECT_TRUE(cut) << "a part line the count does not follow: " << line.substr(0, 80);
        }
    }
}

// Lines held while a holder lives on this thread are written only when it
// says so, after what its own owner wrote meanwhile is held too; dropped
// lines stay counted; other threads and an outer holder are untouched.
TEST_F(LoggingTest, HeldLinesAreWrittenOrDroppedAsTheirHolderSays)
{
    startLogging(LoggingFile, 0);
    {
        HeldErrorLines outer;
        LogError("outer step failed: 1");
        {
            HeldErrorLines inner;
            LogError("inner step failed: 2");
            LogWarning("inner step slow: 3");
            std::thread([] { LogError("another thread: 4"); }).join();
            EXPECT_EQ(inner.Count(), 2u);
            EXPECT_EQ(inner.First(), "inner step failed: 2");
            inner.Drop();
            LogError("after the inner drop: 5"); // the outer holder's again
        }
        EXPECT_EQ(outer.Count(), 2u);
        EXPECT_EQ(linesOf(errorLog()).size(), 1u); // the other thread's
        outer.WriteHeld();
        LogError("after the outer write: 6");
    }
    const auto lines = linesOf(errorLog());
    ASSERT_EQ(lines.size(), 4u) << errorLog();
    EXPECT_TRUE(lines[0].ends_with(" -ERROR- another thread: 4"));
    EXPECT_TRUE(lines[1].ends_with(" -ERROR- outer step failed: 1"));
    EXPECT_TRUE(lines[2].ends_with(" -ERROR- after the inner drop: 5"));
    EXPECT_TRUE(lines[3].ends_with(" -ERROR- after the outer write: 6"));
}

// Lines of an attempt held back: one that comes again is held as a count,
// so every distinct line reaches the log once, in the order they first
// came; what is written still meets the repeat window; and beyond the
// distinct lines a holder keeps, the rest are counted.
TEST_F(LoggingTest, AHeldLineThatComesAgainIsWrittenOnceWithItsCount)
{
    startLogging(LoggingFile, 0);
    {
        HeldErrorLines held;
        for (int attempt = 0; attempt < 100; ++attempt)
        {
            LogError("Exception: Error getting router - Device returned an error: 4");
            LogError("Error getting the router. Num entries = ", 17, ". Range = ", 0);
        }
        for (int band = 0; band < 2; ++band)
            LogError("Too many routes prepared for device. Device supports: ", 12, ", prepared: ", 17,
                     ". Range = ", band);
        for (int offset = 0; offset < 150; ++offset)
            LogError("Error reading AppSpace region: offset ", offset);
        EXPECT_EQ(held.Count(), 352u);
        EXPECT_EQ(held.First(), "Exception: Error getting router - Device returned an error: 4");
        held.WriteHeld();
    }
    const auto lines = linesOf(errorLog());
    ASSERT_EQ(lines.size(), 104u) << errorLog().substr(0, 2000);
    EXPECT_TRUE(
        lines[0].ends_with(" -ERROR- Exception: Error getting router - Device returned an error: 4 (100 times)"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" -ERROR- Error getting the router. Num entries = 17. Range = 0 (100 times)"))
        << lines[1];
    EXPECT_TRUE(lines[2].ends_with(" -ERROR- Too many routes prepared for device. Device supports: 12, prepared: 17. "
                                   "Range = 0"))
        << lines[2];
    EXPECT_TRUE(lines[3].ends_with("Range = 1")) << lines[3];
    // The repeat window holds back the offsets past a kind's budget.
    EXPECT_TRUE(lines[103].ends_with(" -ERROR- Error reading AppSpace region: offset 99")) << lines[103];

    // A clock that moves 5 s a line opens a window for each: only the
    // holder's own bound holds lines back.
    std::filesystem::remove(logFolder() / "Error.log");
    auto now = std::chrono::steady_clock::now();
    SetLogClockForTests([&now] { return now += std::chrono::seconds(5); });
    {
        HeldErrorLines held;
        for (std::size_t step = 0; step < HeldErrorLines::kMaxHeldLines + 44; ++step)
            LogError("Step failed: ", step);
        held.WriteHeld();
    }
    SetLogClockForTests(nullptr);
    const auto bounded = linesOf(errorLog());
    ASSERT_EQ(bounded.size(), HeldErrorLines::kMaxHeldLines + 1);
    EXPECT_TRUE(bounded.back().ends_with(" -WARNING- 44 further lines were held back and not written"))
        << bounded.back();
}

// The bytes a line accounts for: its text after `from`, each marker of a cut
// counted as the bytes it stands for.
std::size_t accountedBytes(const std::string& line, const std::string& from)
{
    static const std::regex kMarker(R"(\.\.\. \((\d+) bytes left out\))");
    const auto start = line.find(from);
    if (start == std::string::npos)
        return 0;
    const std::string text = line.substr(start + from.size());
    std::size_t accounted = 0;
    std::size_t at = 0;
    for (std::sregex_iterator match(text.begin(), text.end(), kMarker), end; match != end; ++match)
    {
        accounted += static_cast<std::size_t>(match->position()) - at + std::stoul((*match)[1].str());
        at = static_cast<std::size_t>(match->position() + match->length());
    }
    return accounted + text.size() - at;
}

// A text cut once (a client's value in a thrown error) and taken into
// another line (the command's failure), or a line cut at its end past
// markers of its own: each count is of the bytes left out of what was
// given, and a cut that takes an earlier marker away counts what it stood
// for. A peer's text that looks like a marker is only text.
TEST_F(LoggingTest, EachCutCountsWhatItLeftOutOnceAndTruly)
{
    startLogging(LoggingFile, 0);
    const std::string digits(600, '7');
    const std::string lookalike = std::string(250, 'a') + "... (999999 bytes left out)" + std::string(100, 'b');
    struct Case
    {
        const char* name;
        std::function<void()> write;
        std::string from;    // where the given text begins in the last line
        std::size_t given;   // bytes given from there
        std::string lastEnd; // the last line's end, when it is certain
    };
    const auto throwDigits = [&digits] { ThrowError(BeginError() << "XML size_t parsing error: " << digits); };
    const Case cases[] = {
        {"a thrown value, then the command's failure",
         [&] {
             try
             {
                 throwDigits();
             }
             catch (const std::exception& error)
             {
                 LogError("Client command failed: ", error);
             }
         },
         "Client command failed: XML size_t parsing error: ", 600,
         " -ERROR- Client command failed: XML size_t parsing error: " + std::string(256, '7') +
             "... (344 bytes left out)"},
        {"many values, the line cut past their markers",
         [] {
             LogLine line = MakeErrorLine();
             line << "Parts: ";
             for (int i = 0; i < 20; ++i)
                 line << std::string(300, 'x');
             line.Write();
         },
         "Parts: ", 20 * 300, ""},
        {"a thrown text taken into a line past its end",
         [&] {
             try
             {
                 throwDigits();
             }
             catch (const std::exception& error)
             {
                 LogLine line = MakeErrorLine();
                 line << "Parts: ";
                 for (int i = 0; i < 16; ++i)
                     line << std::string(250, 'y');
                 line << error;
                 line.Write();
             }
         },
         "Parts: ", 16 * 250 + 26 + 600, ""},
        {"a look-alike of a marker", [&] { LogWarning("Nickname ", lookalike); }, "Nickname ", lookalike.size(),
         " -WARNING- Nickname " + lookalike.substr(0, 256) + "... (" + std::to_string(lookalike.size() - 256) +
             " bytes left out)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(logFolder() / "Error.log");
        c.write();
        const auto lines = linesOf(errorLog());
        ASSERT_FALSE(lines.empty());
        for (const auto& line : lines)
        {
            EXPECT_LE(line.size(), 4096u + 100u);
        }
        EXPECT_EQ(accountedBytes(lines.back(), c.from), c.given) << lines.back();
        if (!c.lastEnd.empty())
        {
            EXPECT_TRUE(lines.back().ends_with(c.lastEnd)) << lines.back().substr(0, 400);
        }
    }
    // The thrown text's own line says the same.
    std::filesystem::remove(logFolder() / "Error.log");
    EXPECT_THROW(throwDigits(), std::runtime_error);
    const auto thrown = linesOf(errorLog());
    ASSERT_EQ(thrown.size(), 1u);
    EXPECT_TRUE(thrown[0].ends_with(" -ERROR- Exception: XML size_t parsing error: " + std::string(256, '7') +
                                    "... (344 bytes left out)"))
        << thrown[0];
}

// One kind of line over all the values put into it: a warning about each of
// 500 addresses shares one budget; a line that begins with a value keeps
// the kind of its text.
TEST_F(LoggingTest, OneKindIsBoundedOverEveryValueInsertedIntoIt)
{
    startLogging(LoggingFile, 0);
    auto now = std::chrono::steady_clock::now();
    SetLogClockForTests([&now] { return now; });
    for (int i = 0; i < 500; ++i)
    {
        const std::string address =
            "10.78." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":4" + std::to_string(1000 + i);
        LogWarning("Malformed client details from ", address, " (", 12, " bytes), disconnecting");
        LogWarning("Client ", address, " sent no client details within ", 5, " s, disconnecting");
    }
    for (const char* model : {"Quindel QB", "Moravel MD (3rd Gen)"})
        for (int i = 0; i < 60; ++i)
            LogError(std::string(model), ": file could not be loaded or is invalid. ", i);
    auto lines = linesOf(errorLog());
    EXPECT_EQ(lines.size(), 100u + 100u + 60u + 60u);

    now += std::chrono::seconds(5);
    LogWarning("Malformed client details from ", std::string("10.78.9.9:5000"), " (", 12, " bytes), disconnecting");
    lines = linesOf(errorLog());
    ASSERT_EQ(lines.size(), 322u);
    EXPECT_TRUE(lines[320].ends_with(" -WARNING- 400 similar lines were not written in the last 5 s; the next one: "
                                     "Malformed client details from 10.78.9.9:5000 (12 bytes), disconn"))
        << lines[320];
    SetLogClockForTests(nullptr);
}

// What the program itself sends is traced whole; a line that carries what a
// peer sent keeps its cap; and no line is longer than a log file may be.
TEST_F(LoggingTest, TheProgramsOwnTextIsTracedWhole)
{
    startLogging(LoggingFile, TraceXmlMessages);
    const std::string sent(300 * 1024, 's');
    const std::string received(300 * 1024, 'r');
    TraceWhole(TraceXmlMessages, "++++++++ Server to Client ++++++++\n", sent);
    Trace(TraceXmlMessages, "-------- Client to Server --------\n", received);
    auto lines = linesOf(traceLog());
    ASSERT_EQ(lines.size(), 5u) << "the announcement, and two lines each";
    EXPECT_EQ(lines[2], sent);
    EXPECT_TRUE(lines[4].ends_with(std::string(64 * 1024 - 35, 'r') + "... (" +
                                   std::to_string(300 * 1024 + 35 - 64 * 1024) + " bytes left out)"))
        << lines[4].substr(0, 100);

    SetLogFileLimit(100 * 1024);
    TraceWhole(TraceXmlMessages, "++++++++ Server to Client ++++++++\n", sent);
    EXPECT_LE(std::filesystem::file_size(logFolder() / "Trace.log"), 100u * 1024u);
    lines = linesOf(traceLog());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with(" bytes left out)")) << lines[1].substr(0, 100);
}

// A log that would pass its limit is moved aside once, and begins anew.
// What is planted where a log file belongs, while the program runs, is
// never written through, waited on or appended to: it is set aside, and the
// error log says so at the head of the new file.
TEST_F(LoggingTest, WhatIsPlantedAtALogFileIsSetAsideAndNeverWrittenThrough)
{
    testsupport::TempDir outside("logging-outside");
    const auto victim = outside.path() / "victim";
    struct Case
    {
        const char* name;
        const char* described;
        std::function<void(const std::filesystem::path&)> plant;
    };
    const Case cases[] = {
        {"a link to another file", "a symbolic link",
         [&](const std::filesystem::path& at) { std::filesystem::create_symlink(victim, at); }},
        {"a second name of another file", "a file with another name (a hard link)",
         [&](const std::filesystem::path& at) { std::filesystem::create_hard_link(victim, at); }},
        {"a named pipe", "a named pipe",
         [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << std::strerror(errno); }},
        {"a folder", "a folder", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); }},
    };
    startLogging(LoggingFile, TraceDevices);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(victim, "another file\n");
        for (const char* name : {"Error.log", "Trace.log"})
        {
            std::filesystem::remove_all(logFolder() / name);
            std::filesystem::remove_all(logFolder() / (std::string(name) + ".set-aside"));
            c.plant(logFolder() / name);
        }
        Trace(TraceDevices, "Mounted: ", "Quindel 8");
        LogError("something failed");

        EXPECT_EQ(testsupport::readFile(victim), "another file\n");
        const auto lines = linesOf(errorLog());
        ASSERT_EQ(lines.size(), 3u) << errorLog();
        for (const char* name : {"Error.log", "Trace.log"})
        {
            const auto path = logFolder() / name;
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path.string() + ".set-aside")));
            const std::string said = " -ERROR- The log file " + path.string() + " was " + c.described +
                                     ": set aside as " + name + ".set-aside";
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return stamped(line, kLocalTime, said);
            })) << errorLog();
        }
        EXPECT_TRUE(stamped(lines.back(), kLocalTime, " -ERROR- something failed")) << errorLog();
        EXPECT_NE(traceLog().find(" Mounted: Quindel 8"), std::string::npos);
    }
}

TEST_F(LoggingTest, ALogFilePastItsLimitIsRotatedOnce)
{
    startLogging(LoggingFile, TraceDevices);
    SetLogFileLimit(4096);
    const std::string filler(100, 'x');
    for (int i = 0; i < 90; ++i)
    {
        LogError("kind ", i, ": ", filler); // fewer than a kind's budget, so none is held back
        Trace(TraceDevices, "Mounted: ", filler);
    }
    for (const char* name : {"Error.log", "Trace.log"})
    {
        SCOPED_TRACE(name);
        const auto current = logFolder() / name;
        auto rotated = current;
        rotated += ".1";
        ASSERT_TRUE(std::filesystem::exists(rotated));
        EXPECT_LE(std::filesystem::file_size(current), 4096u);
        EXPECT_LE(std::filesystem::file_size(rotated), 4096u);
        EXPECT_GT(std::filesystem::file_size(rotated), 3000u);
    }
    EXPECT_TRUE(linesOf(errorLog()).back().ends_with("kind 89: " + filler));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(logFolder()))
        ++files;
    EXPECT_EQ(files, 4u); // each log and one older file, nothing more
}
