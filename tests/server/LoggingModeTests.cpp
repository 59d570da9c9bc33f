// Where the running server's error and trace lines go (LOGGING_MODE), and
// which trace lines it writes (TraceMask.txt, OVERRIDE_TRACEMASK).

#include <regex>

#include "tests/support/ProtocolClient.h"
#include "tests/support/ServerTest.h"

namespace servertest {
using namespace testsupport;
namespace {

using testsupport::ChildProcess;

// Runs the server in each logging mode, provokes one warning with a malformed frame and checks
// that the warning and the trace lines arrive at the right place and in the right format. The
// modes differ in where the accepting port can be read, since that port is itself announced by a
// trace line: standard output, a log file or a captured debugger or event log. Each test therefore
// finds the port there first, then sends the bad header, then waits for the warning before it
// matches whole lines. The last tests turn to the mask that decides which trace lines are written
// at all.
constexpr const char* kBadHeader = "Length=zzzzzz <keep-alive/>";
constexpr const char* kBadHeaderWarning = "Received badly-formatted data";

class LoggingMode : public ServerTest
{
protected:
    // The server writes Error.log and Trace.log here, and TraceMask.txt is put in the same folder.
    std::filesystem::path logFolder() const { return root() / "ProgramData" / "Kestrovan" / "Sonavir" / "Server"; }

    // Provokes one warning line: a connection with a bad header.
    static void sendBadHeader(std::uint16_t port)
    {
        // The close shows that the server has refused the header, not that the warning has already
        // reached its destination, so callers still wait for the text.
        ProtocolClient client(port);
        client.sendRaw(kBadHeader);
        EXPECT_TRUE(client.waitForClose());
    }
};

// The time stamps: errors carry the 24-character local time, traces UTC
// HH:MM:SS.mmm.
const std::regex kErrorLine("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d{2}:\\d{2}:\\d{2} \\d{4} -WARNING- "
                            "Received badly-formatted data\n");
// Used with regex_search, so text may stand before the time stamp; the final line break makes sure
// that the line was written completely.
const std::regex kTraceLine("\\d{2}:\\d{2}:\\d{2}\\.\\d{3} Accepting connections on port \\d+\n");

TEST_F(LoggingMode, ConsoleWritesErrorsToStandardErrorAndTracesToStandardOutput)
{
    const std::uint16_t port = startListening();
    sendBadHeader(port);
    // errors() gives what has arrived so far, so the pattern is tried only once the warning is
    // known to be there.
    ASSERT_TRUE(m_server->waitForError(kBadHeaderWarning));
    EXPECT_TRUE(std::regex_search(m_server->errors(), kErrorLine)) << m_server->errors();
    EXPECT_TRUE(std::regex_search(m_server->output(), kTraceLine)) << m_server->output();
    EXPECT_TRUE(m_server->output().find("Tracing enabled, mask 0x0007ffff\n") != std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(logFolder() / "Error.log"));
}

TEST_F(LoggingMode, FileWritesErrorLogAndTraceLog)
{
    StartOptions options;
    options.environment["LOGGING_MODE"] = "file";
    m_server = startServer(options);
    std::optional<std::uint16_t> port;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        // The port is taken from the trace file because this mode leaves standard output without
        // trace lines. The lambda sets it as a side effect, and the assertion around the wait
        // guards the dereference below.
        return (port = ServerRig::acceptingPort(testsupport::readFile(logFolder() / "Trace.log"))).has_value();
    }));
    sendBadHeader(*port);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::readFile(logFolder() / "Error.log").find(kBadHeaderWarning) != std::string::npos; }));
    // Stopping first means that the files are read when the server no longer writes to them.
    EXPECT_EQ(stop(*m_server), 0);

    const std::string trace = testsupport::readFile(logFolder() / "Trace.log");
    EXPECT_TRUE(trace.starts_with("Trace log created on ")) << trace;
    EXPECT_TRUE(std::regex_search(trace, kTraceLine)) << trace;
    EXPECT_TRUE(std::regex_search(testsupport::readFile(logFolder() / "Error.log"), kErrorLine));
    ASSERT_TRUE(m_server->waitForOutput("Starting Server - press Ctrl-C to close.\n"));
    // Compared as a whole, not searched: one stray trace line on the console would fail the test.
    EXPECT_EQ(m_server->output(), "Starting Server - press Ctrl-C to close.\n");
    EXPECT_EQ(m_server->errors(), "");
}

TEST_F(LoggingMode, DebugWritesBothToTheDebuggerOutput)
{
    const std::filesystem::path debugOutput = root() / "debug-output.txt";
    StartOptions options;
    options.environment["LOGGING_MODE"] = "debug";
    options.environment["KESTROVAN_DEBUG_OUTPUT"] = debugOutput.string();
    m_server = startServer(options);
    std::optional<std::uint16_t> port;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return (port = ServerRig::acceptingPort(testsupport::readFile(debugOutput))).has_value(); }));
    sendBadHeader(*port);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::readFile(debugOutput).find(kBadHeaderWarning) != std::string::npos; }));
    const std::string text = testsupport::readFile(debugOutput);
    EXPECT_TRUE(std::regex_search(text, kTraceLine)) << text;
    EXPECT_TRUE(std::regex_search(text, kErrorLine)) << text;
    // The line about the mask stays on standard output even though the traces go to the debugger;
    // in file mode it is absent there.
    EXPECT_TRUE(m_server->output().find("Tracing enabled, mask 0x0007ffff\n") != std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(logFolder() / "Error.log"));
}

TEST_F(LoggingMode, EventLoggerWritesEntriesOfTheServerSource)
{
    const std::filesystem::path eventLog = root() / "event-log.txt";
    StartOptions options;
    options.environment["LOGGING_MODE"] = "eventLogger";
    options.environment["KESTROVAN_EVENTLOG_FILE"] = eventLog.string();
    m_server = startServer(options);
    std::optional<std::uint16_t> port;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return (port = ServerRig::acceptingPort(testsupport::readFile(eventLog))).has_value(); }));
    sendBadHeader(*port);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::readFile(eventLog).find(kBadHeaderWarning) != std::string::npos; }));
    const std::string entries = testsupport::readFile(eventLog);
    // Here the mask is written without leading zeros, 0x7ffff, unlike the 0x0007ffff of the
    // console line.
    EXPECT_TRUE(entries.find("information Sonavir: Server: App started: Server, TraceMask 0x7ffff\n") !=
                std::string::npos)
        << entries;
    // A trace entry has no time stamp of its own between the source and the text, while the error
    // entry below keeps its 24 characters.
    EXPECT_TRUE(
        std::regex_search(entries, std::regex("information Sonavir: Server: Accepting connections on port \\d+\n")));
    // Every error line, warnings too, is an error entry with its time stamp.
    EXPECT_TRUE(std::regex_search(entries,
                                  std::regex("error Sonavir: Server: .{24} -WARNING- Received badly-formatted data\n")))
        << entries;
}

TEST_F(LoggingMode, OtherValuesKeepTheModeOfTheCommandLine)
{
    // The names are matched with their case: "file" selects the log files, but "FILE" leaves the
    // warning on standard error.
    for (const char* value : {"FILE", "", "Console"})
    {
        SCOPED_TRACE(std::string("LOGGING_MODE=") + value);
        StartOptions options;
        options.environment["LOGGING_MODE"] = value;
        m_server = startServer(options);
        const std::uint16_t port = tcpPort(*m_server); // console: traces on standard output
        sendBadHeader(port);
        EXPECT_TRUE(m_server->waitForError(kBadHeaderWarning));
        EXPECT_EQ(stop(*m_server), 0);
    }
}

TEST_F(LoggingMode, TheTraceMaskChoosesTheTraceLines)
{
    struct Case
    {
        const char* name;
        // Empty means that no TraceMask.txt exists for the case; an empty overrideMask likewise
        // leaves the variable unset.
        std::optional<std::string> maskFile;
        std::optional<std::string> overrideMask;
        bool lifecycle;   // bit 0x1
        bool connections; // bit 0x4
    };
    // The prefix decides the base, as in C: 0x4 and 04 both give 4, which is bit 0x4 alone, while
    // 5 is 0x4 + 0x1 and lets out both groups. With 0x4 in the file and 1 in the variable only the
    // lifecycle lines appear; were the two combined, the result would be 5 and the connection
    // lines would show too.
    const std::vector<Case> cases = {
        {"file, hexadecimal", "0x4\n", std::nullopt, false, true},
        {"file, decimal", "5", std::nullopt, true, true},
        {"file, octal", "04", std::nullopt, false, true},
        {"override replaces the file", "0x4", "1", true, false},
        {"override in hexadecimal", std::nullopt, "0x5", true, true},
        {"override stops at a stray character", std::nullopt, "4x", false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The folder is shared by all turns of the loop, so a file left by an earlier case would
        // set the mask of a later one.
        std::filesystem::remove(logFolder() / "TraceMask.txt");
        if (c.maskFile)
            testsupport::writeFile(logFolder() / "TraceMask.txt", *c.maskFile);
        StartOptions options;
        // No mask comes from the start options, so the lines seen are due to the file or the
        // variable.
        options.traceMask = 0;
        if (c.overrideMask)
            options.environment["OVERRIDE_TRACEMASK"] = *c.overrideMask;
        m_server = startServer(options);
        // Waits for the line that comes last of those the mask lets out.
        if (c.connections)
            ASSERT_TRUE(m_server->waitForOutput("Accepting connections on port "));
        else
            ASSERT_TRUE(m_server->waitForOutput("ClientManager starting..."));
        EXPECT_EQ(stop(*m_server), 0);
        if (c.lifecycle)
        {
            // This line is written during shutdown; waiting for it makes the copy of the output
            // below complete.
            EXPECT_TRUE(m_server->waitForOutput("DeviceManager exiting..."));
        }
        const std::string output = m_server->output();
        EXPECT_EQ(output.find("ClientManager starting...") != std::string::npos, c.lifecycle) << output;
        EXPECT_EQ(output.find("Accepting connections on port") != std::string::npos, c.connections) << output;
        // None of the masks 4, 5 and 1 has bit 0x2 set, so this line must be absent in every case.
        EXPECT_EQ(output.find("Discovery listening on port") != std::string::npos, false) << output; // bit 0x2
    }
}

TEST_F(LoggingMode, NoTraceLinesWithoutAMask)
{
    StartOptions options;
    options.traceMask = 0;
    m_server = startServer(options);
    // The server is up once discovery answers.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return exchangeDatagram(m_discoveryPort, discoveryRequest(), 300ms).has_value(); }));
    EXPECT_EQ(stop(*m_server), 0);
    ASSERT_TRUE(m_server->waitForOutput("Starting Server - press Ctrl-C to close.\n"));
    EXPECT_EQ(m_server->output(), "Starting Server - press Ctrl-C to close.\n");
}

} // namespace
} // namespace servertest
