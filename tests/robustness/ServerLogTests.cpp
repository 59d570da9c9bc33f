// What the running server's logs keep when things go wrong: every distinct
// line of a mount that worked after failing steps, true counts of what a cut
// left out of a client's text, whole traces of what the server sends, a
// console on a terminal that nobody reads, and warnings about many source
// addresses. Each is played against the real server (and the emulator where
// a device is needed).

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <tinyxml2.h>

#include "common/Logging.h"
#include "tests/robustness/DeviceClient.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/TempDir.h"

namespace robustness {
namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr const char* kLocalHost = "studio-pc";

long long millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The lines of `text` that hold `part`.
std::vector<std::string> linesWith(const std::string& text, const std::string& part)
{
    std::vector<std::string> found;
    for (const std::string& line : linesOf(text))
        if (line.find(part) != std::string::npos)
            found.push_back(line);
    return found;
}

std::size_t elementsIn(const tinyxml2::XMLElement* element)
{
    std::size_t count = 1;
    for (const auto* child = element->FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
        count += elementsIn(child);
    return count;
}

class ServerLogs : public EmulatorServerTest
{
protected:
    std::string errorLog() const { return serverLog("Error.log"); }
    std::string traceLog() const { return serverLog("Trace.log"); }

    std::uint16_t listenLoggingToFiles(std::uint32_t traceMask)
    {
        StartOptions options;
        options.traceMask = traceMask;
        return ServerTest::listenLoggingToFiles(options);
    }
};

// A device whose router is shorter than the routes its description
// prepares: the router read-back of its mount fails again and again before
// the mount works. The lines the mount held still name what is wrong, once
// per band, and the repeated failure comes as a few lines with counts.
TEST_F(ServerLogs, AMountThatWorkedWritesEveryDistinctLineItHeld)
{
    const std::string model = kQuindelQAUsb.name;
    TempDir devices("short-router");
    std::filesystem::copy(shippedDevices(), devices.path(), std::filesystem::copy_options::recursive);
    const auto description = devices.path() / (model + ".xml");
    std::string text = readFile(description);
    const auto routing = text.find("<routing num=\"");
    ASSERT_NE(routing, std::string::npos);
    text.replace(routing, text.find("/>", routing) + 2 - routing, "<routing num=\"12\"/>");
    writeFile(description, text);
    StartEmulator({model}, devices.path()); // the device's router has 12 entries

    DeviceClient client(startListening());
    ASSERT_TRUE(client.waitForArrival(model, 0, std::chrono::seconds(60))) << m_server->errors();
    const std::string prefix = "Too many routes prepared for device. Device supports: 12, prepared: ";
    const auto tooMany = [&](const char* band) {
        for (const std::string& line : linesWith(m_server->errors(), prefix))
            if (line.ends_with(std::string(". Range = ") + band))
                return true;
        return false;
    };
    // The held lines are written before the arrival goes out; the test's
    // reader of the server's output may not have them yet.
    EXPECT_TRUE(waitUntil([&] { return tooMany("0") && tooMany("1"); }, std::chrono::seconds(10)))
        << m_server->errors();
    const auto readBack = linesWith(m_server->errors(), "Error getting the router");
    const auto getRouter = linesWith(m_server->errors(), "Error getting router");
    std::cout << "read-back failure lines: " << readBack.size() + getRouter.size() << "\n";
    EXPECT_GE(readBack.size(), 1u) << m_server->errors();
    EXPECT_LE(readBack.size() + getRouter.size(), 6u) << m_server->errors();
    for (const std::string& line : readBack)
        EXPECT_TRUE(std::regex_search(line, std::regex(" \\(\\d+ times\\)$"))) << line;
}

// A device id of 600 digits: its text is cut when the error is made, and
// the line of the failed command keeps that one cut: the digits it kept and
// the bytes it says it left out make the 600.
TEST_F(ServerLogs, AClientsLongTextIsCountedOnceAndTruly)
{
    ProtocolClient client(startListening());
    client.sendDetails("mallory", "mallory-key");
    client.send("<device-subscribe devid=\"" + std::string(600, '7') + "\"/>");
    EXPECT_TRUE(client.waitForClose());
    ASSERT_TRUE(m_server->waitForError("Client command failed: ")) << m_server->errors();
    static const std::regex kKept("parsing error: (7+)\\.\\.\\. \\((\\d+) bytes left out\\)$");
    for (const char* part : {" -ERROR- Exception: ", " -ERROR- Client command failed: "})
    {
        SCOPED_TRACE(part);
        const auto lines = linesWith(m_server->errors(), part);
        ASSERT_EQ(lines.size(), 1u) << m_server->errors();
        std::smatch match;
        ASSERT_TRUE(std::regex_search(lines[0], match, kKept)) << lines[0];
        EXPECT_EQ(match[1].length() + std::stol(match[2].str()), 600) << lines[0];
    }
}

// With message dumps on, the handshake of a server with the three reference
// interfaces: each arrival is in the trace whole, as XML that parses and
// holds every element the client received.
TEST_F(ServerLogs, ATracedHandshakeHoldsEachArrivalWhole)
{
    std::vector<std::string> models;
    for (const auto& model : kReferenceModels)
        models.push_back(model.name);
    StartEmulator(models);
    const std::uint16_t port = listenLoggingToFiles(TraceXmlMessages);
    ASSERT_NE(port, 0);
    DeviceClient client(port);
    for (const std::string& model : models)
        ASSERT_TRUE(client.waitForArrival(model, 0, std::chrono::seconds(60))) << errorLog();
    ASSERT_EQ(client.arrivals().size(), models.size());

    // The dumps of what went out are written before it is sent.
    const std::string trace = traceLog();
    const std::string marker = "++++++++ Server to Client ++++++++\n";
    std::vector<std::size_t> traced;
    for (std::size_t at = trace.find(marker); at != std::string::npos; at = trace.find(marker, at))
    {
        at += marker.size();
        const std::size_t end = trace.find("\n\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string dump = trace.substr(at, end - at);
        if (dump.find("<device-arrival") == std::string::npos)
            continue;
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(dump.c_str(), dump.size()), tinyxml2::XML_SUCCESS)
            << document.ErrorStr() << "\n... " << dump.substr(dump.size() - std::min<std::size_t>(dump.size(), 200));
        for (const auto* arrival = document.FirstChildElement("device-arrival"); arrival != nullptr;
             arrival = arrival->NextSiblingElement("device-arrival"))
            for (const auto* device = arrival->FirstChildElement(); device != nullptr;
                 device = device->NextSiblingElement())
                traced.push_back(elementsIn(device));
    }
    std::vector<std::size_t> received;
    for (const auto& arrival : client.arrivals())
    {
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(arrival.description.c_str(), arrival.description.size()), tinyxml2::XML_SUCCESS);
        received.push_back(elementsIn(document.RootElement()));
    }
    std::sort(traced.begin(), traced.end());
    std::sort(received.begin(), received.end());
    EXPECT_EQ(traced, received);
    std::cout << "trace of the handshake: " << trace.size() << " bytes\n";
}

// The server's standard output and error on a terminal that nobody reads
// (a remote session that stalled), while thousands of bad commands each make it
// write lines: every command is answered, a subscribed client's set is
// still echoed at once, and Ctrl-C ends the server.
TEST_F(ServerLogs, AConsoleOnATerminalNobodyReadsHoldsUpNothing)
{
    std::string why;
    enterOwnNetworkNamespace(why);
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC); // never read
    if (terminal < 0)
        GTEST_SKIP() << "no terminal can be made here: " << std::strerror(errno);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const std::string session = ::ptsname(terminal);
    StartEmulator({kQuindelQAUsb.name});
    StartOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "exec \"$0\" >\"$1\" 2>&1", serverBinary().string(), session};
    options.traceMask = TraceLifecycle | TraceConnections; // the start fits the terminal; the attack does not
    m_server = startServer(options);
    // The port comes from the discovery responder: the server's output is
    // the terminal's.
    std::optional<std::string> announcement;
    ASSERT_TRUE(waitUntil(
        [&] { return (announcement = exchangeDatagram(m_discoveryPort, discoveryRequest(), 300ms)).has_value(); },
        std::chrono::seconds(30)));
    const auto portAt = announcement->find("port='");
    ASSERT_NE(portAt, std::string::npos) << *announcement;
    const auto port = static_cast<std::uint16_t>(std::stoul(announcement->substr(portAt + 6)));

    DeviceClient bystander(port);
    const auto device = bystander.waitForArrival(kQuindelQAUsb.name, 0, std::chrono::seconds(60));
    ASSERT_TRUE(device);
    ASSERT_TRUE(bystander.subscribe(*device));
    ASSERT_TRUE(bystander.setNickname(*device, "before"));

    // Each bad command costs the server an error line or two and its traces;
    // the server closes the connection once it has written them. The
    // terminal is full after a few dozen lines (a server that waited on it
    // answered 40 commands); the suite's two-core machine serves about a
    // hundred commands a second, a sanitized server a few dozen.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kCommands = 480;
#else
    constexpr int kCommands = 2000;
#endif
    constexpr int kAttackers = 8;
    static_assert(kCommands % kAttackers == 0, "every attacker sends its share");
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    std::atomic<int> answered{0};
    const std::string attack =
        frame(detailsOf(kLocalHost, kServerMachineGuid)) + frame("<device-subscribe devid=\"x\"/>");
    std::vector<std::thread> attackers;
    for (int a = 0; a < kAttackers; ++a)
        attackers.emplace_back([&] {
            for (int i = 0; i < kCommands / kAttackers && Clock::now() < deadline; ++i)
            {
                try
                {
                    ProtocolClient peer(port);
                    peer.sendRaw(attack);
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                    if (peer.waitForClose(std::max(left, std::chrono::milliseconds(1))))
                        ++answered;
                }
                catch (const std::runtime_error&)
                {
                }
            }
        });
    for (auto& attacker : attackers)
        attacker.join();
    EXPECT_EQ(answered.load(), kCommands) << "the server stopped answering";

    const auto set = Clock::now();
    EXPECT_TRUE(bystander.setNickname(*device, "after")) << "no echo";
    std::cout << "echo after " << kCommands << " bad commands: " << millisecondsSince(set) << " ms\n";

    const auto stopped = Clock::now();
    m_server->signal(SIGINT);
    EXPECT_EQ(m_server->wait(std::chrono::seconds(10)), 0) << "Ctrl-C was not honoured";
    std::cout << "Ctrl-C to exit: " << millisecondsSince(stopped) << " ms\n";
    ::close(terminal);
}

// Malformed client details from 200 source addresses, five each: the warning
// is one kind whatever the address, so its repeat limit holds over all of
// them (at most 100 lines in each 5 s window), not per address.
TEST_F(ServerLogs, WarningsAboutManyAddressesShareOneLimit)
{
    std::string why;
    if (!enterOwnNetworkNamespace(why))
        GTEST_SKIP() << "no addresses of other machines can be played here: " << why;
    std::vector<std::string> addresses;
    if (!addPeerAddresses(200, addresses, why))
        GTEST_SKIP() << "no addresses of other machines can be played here: " << why;
    const std::uint16_t port = listenLoggingToFiles(0);
    ASSERT_NE(port, 0);

    constexpr int kPerAddress = 5;
    const std::string malformed = frame(detailsOf(std::string(300, 'h'), "key"));
    std::atomic<int> closed{0};
    const auto start = Clock::now();
    std::vector<std::thread> peers;
    constexpr std::size_t kThreads = 4;
    for (std::size_t t = 0; t < kThreads; ++t)
        peers.emplace_back([&, t] {
            for (std::size_t a = t; a < addresses.size(); a += kThreads)
                for (int i = 0; i < kPerAddress; ++i)
                {
                    ProtocolClient peer(port, addresses[a]);
                    peer.sendRaw(malformed);
                    if (peer.waitForClose())
                        ++closed;
                }
        });
    for (auto& peer : peers)
        peer.join();
    const double seconds = static_cast<double>(millisecondsSince(start)) / 1000.0;
    ASSERT_EQ(closed.load(), static_cast<int>(addresses.size()) * kPerAddress);

    // Each line is written before its connection closes.
    const auto warnings = linesWith(errorLog(), " -WARNING- Malformed client details from 10.78.");
    const auto windows = static_cast<std::size_t>(seconds / 5.0) + 1;
    std::cout << addresses.size() * kPerAddress << " warnings in " << seconds << " s: " << warnings.size()
              << " lines written\n";
    EXPECT_GE(warnings.size(), 100u);
    EXPECT_LE(warnings.size(), 100u * windows) << "over " << seconds << " s";
}

} // namespace
} // namespace robustness
