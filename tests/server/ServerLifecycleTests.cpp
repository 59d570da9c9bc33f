// The server program's start, single-instance guard, stop paths and exit codes.

#include <csignal>
#include <cstring>
#include <sys/socket.h>

#include "tests/support/ProtocolClient.h"
#include "tests/support/ServerTest.h"

namespace servertest {
using namespace testsupport;
namespace {

using testsupport::ChildProcess;

// Printed by a console run. A refused second instance must end without it.
constexpr const char* kBanner = "Starting Server - press Ctrl-C to close.";
constexpr const char* kAnotherInstance = "Failed to start the server - another instance is already running";

class ServerLifecycle : public ServerTest
{};

TEST_F(ServerLifecycle, ConsoleStartPrintsTheBannerAndStopSignalsEndWithZero)
{
    // Each signal gets a server of its own, started after the previous one has ended.
    for (int stopSignal : {SIGINT, SIGTERM})
    {
        SCOPED_TRACE(strsignal(stopSignal));
        auto server = startServer();
        ASSERT_TRUE(server->waitForOutput(kBanner));
        const std::uint16_t port = tcpPort(*server);

        // The echoed keep-alive shows that the connection is in use before the signal, so the wait
        // for its close at the end tests a live connection.
        ProtocolClient client(port);
        client.send("<keep-alive/>");
        ASSERT_EQ(client.receive(), "<keep-alive/>");

        server->signal(stopSignal);
        EXPECT_EQ(server->wait(), 0);
        EXPECT_TRUE(server->waitForOutput("Request stop called"));
        // A run that ends with zero writes no exit code line.
        EXPECT_TRUE(server->errors().find("Exit code") == std::string::npos) << server->errors();
        EXPECT_TRUE(client.waitForClose());
    }
}

TEST_F(ServerLifecycle, SecondInstanceIsRefusedWithMinusOneAndTheFirstGoesOn)
{
    // Returns only once the first server accepts connections, so it surely holds the guard before
    // the second one starts.
    const std::uint16_t port = startListening();

    auto second = startServer();
    EXPECT_EQ(second->wait(), 255); // -1
    EXPECT_TRUE(second->waitForError(kAnotherInstance)) << second->errors();
    // The refusal comes before the banner. It also ends without an exit code line, unlike a start
    // that fails on its class list.
    EXPECT_TRUE(second->output().find(kBanner) == std::string::npos);
    EXPECT_TRUE(second->errors().find("Exit code") == std::string::npos);

    ProtocolClient client(port);
    client.send("<keep-alive/>");
    EXPECT_EQ(client.receive(), "<keep-alive/>");
    EXPECT_EQ(stop(*m_server), 0);

    // The guard goes with the process that held it.
    auto third = startServer();
    // Called for its wait: it throws if the third server never starts listening.
    tcpPort(*third);
    EXPECT_EQ(stop(*third), 0);
}

TEST_F(ServerLifecycle, ServiceWordOnlyAloneAndInLowerCaseChoosesServiceMode)
{
    // Different case, an extra argument and another word: each of them must fall back to console
    // mode and print the banner.
    const std::vector<std::vector<std::string>> consoleCommandLines = {
        {"Service"}, {"service", "extra"}, {"console"}, {"SERVICE"}};
    for (const auto& args : consoleCommandLines)
    {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        StartOptions options;
        options.args = args;
        auto server = startServer(options);
        EXPECT_TRUE(server->waitForOutput(kBanner)) << server->output() << server->errors();
        // Ctrl-C is taken once the run has started.
        ASSERT_TRUE(server->waitForOutput("ClientManager starting..."));
        EXPECT_EQ(stop(*server), 0);
    }
}

TEST_F(ServerLifecycle, MissingOrInvalidClassListEndsTheStartWithMinusOne)
{
    // The program finds Resources/ beside itself: run a copy with its own.
    const std::filesystem::path program = copyServer(root() / "bin");
    // This list belongs to the copied program, so removing and rewriting it leaves the built
    // program's resources alone.
    const std::filesystem::path classes = program.parent_path() / "Resources" / "Devices" / "Classes.xml";

    // No content means that the file is absent; the other cases write a file that can't be used.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"missing", std::nullopt},
        {"wrong root", "<devices><class name=\"Velk\">Velk VA</class></devices>"},
        {"no class", "<classes></classes>"},
        {"class without name", "<classes><class id=\"1\" name=\"Velk\">Velk VA</class></classes>"},
        {"not XML", "<classes><class name=\"Velk\">Velk VA</clas"},
    };
    for (const auto& [name, content] : cases)
    {
        SCOPED_TRACE(name);
        // Clears the previous case's file, or at first the copied list. Removing a file that isn't
        // there is no error.
        std::filesystem::remove(classes);
        if (content)
            testsupport::writeFile(classes, *content);
        ChildProcess::Options options;
        // startServer() would run the built program instead of the copy, so the child is made
        // directly and needs its system root set by hand.
        options.environment["KESTROVAN_SYSROOT"] = root().string();
        ChildProcess server(program, options);
        EXPECT_EQ(server.wait(), 255);
        EXPECT_TRUE(server.waitForError("Exit code -1")) << server.errors();
        // An absent file is reported in other words than one without a valid class.
        EXPECT_TRUE(server.waitForError(content ? "Classes.xmlNo valid device classes found" : "Failed to load "))
            << server.errors();
    }
}

// Workers that fail end the run with their own code, after the others have
// been stopped; the exit status keeps the low 8 bits, the log line all of it.
class FailingWorker : public ServerTest
{
protected:
    // Each test enters a new namespace, where no port is taken yet. The discovery port was chosen
    // and stored earlier, in the fixture's constructor, and keeps its number.
    void SetUp() override
    {
        std::string why;
        if (!enterOwnNetworkNamespace(why))
            GTEST_SKIP() << "needs its own network namespace for fixed ports: " << why;
    }

    // The caller must keep the ports held until this returns. For 5001 the status is 137, as 5001
    // - 19 * 256 = 137; for 5002 it is 138.
    void expectExit(int code, const std::string& reason)
    {
        auto server = startServer();
        EXPECT_EQ(server->wait(), code & 0xFF);
        EXPECT_TRUE(server->waitForError(reason)) << server->errors();
        EXPECT_TRUE(server->waitForError("Exit code " + std::to_string(code))) << server->errors();
        // Every worker was asked to stop and ended.
        for (const char* line : {"DeviceManager exiting...", "ClientManager exiting...", "Discovery exiting..."})
            EXPECT_TRUE(server->waitForOutput(line)) << line << "\n" << server->output();
    }
};

TEST_F(FailingWorker, DiscoveryWithEveryWellKnownPortTakenEndsWith5001)
{
    // Both ports have to be held: with one of them free, discovery could still start and the run
    // would not fail.
    HeldPort first(SOCK_DGRAM, m_discoveryPort);
    HeldPort second(SOCK_DGRAM, 33097);
    ASSERT_TRUE(first.bound() && second.bound());
    expectExit(5001, "None of the well-known discovery ports could be used (taken by another application?)");
}

TEST_F(FailingWorker, ClientManagerThatCannotBindEndsWith5002)
{
    // The system chooses the listening port from the ephemeral range; with
    // its one port taken, binding fails.
    const EphemeralPortRange onePort(40000, 40000);
    ASSERT_TRUE(onePort.set());
    // A listening TCP socket, as the server's own would be; a UDP socket on this number would not
    // be in its way.
    HeldPort taken(SOCK_STREAM, 40000);
    ASSERT_TRUE(taken.bound());
    expectExit(5002, "TcpServerListeningSocket bind failed");
}

TEST_F(FailingWorker, AFailingWorkerCodeIsNotHiddenByALaterCtrlC)
{
    HeldPort first(SOCK_DGRAM, m_discoveryPort);
    HeldPort second(SOCK_DGRAM, 33097);
    ASSERT_TRUE(first.bound() && second.bound());
    // startListening() is no use here, since this run is expected to fail.
    auto server = startServer();
    // Ctrl-C while the run is already stopping for the discovery failure.
    ASSERT_TRUE(server->waitForOutput("Request stop called"));
    // Sent only after the stop has begun. An earlier signal could itself be the cause of the stop,
    // and the run would then rightly end with zero.
    server->signal(SIGINT);
    EXPECT_EQ(server->wait(), 5001 & 0xFF);
    EXPECT_TRUE(server->waitForError("Exit code 5001")) << server->errors();
}

} // namespace
} // namespace servertest
