// Client sessions of the running server: keep-alive, time-out, the client
// limit and the answers to frames and commands that are not right.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/ProtocolClient.h"
#include "tests/support/ServerTest.h"

namespace servertest {
using namespace testsupport;
namespace {

using testsupport::ChildProcess;

class ClientSession : public ServerTest
{
protected:
    // A client that has said who it is and that the server has taken on:
    // its keep-alive is echoed.
    std::unique_ptr<ProtocolClient> connectServed(std::uint16_t port)
    {
        auto client = std::make_unique<ProtocolClient>(port);
        // A host name of its own: a handshake goes to every connection of the
        // sender's host name.
        client->sendDetails("session-" + std::to_string(m_clients++), kServerMachineGuid);
        client->send("<keep-alive/>");
        EXPECT_TRUE(client->receiveStartingWith("<client-details"));
        EXPECT_EQ(client->receive(), "<keep-alive/>");
        return client;
    }

    int m_clients = 0;
};

// True once the accept thread ("sv-accept") sits in poll(): it has done its
// reaping and waits for the next connection. Read from
// /proc/<pid>/task/<tid>/syscall, whose first field is the system call number.
bool acceptThreadIsWaiting(pid_t pid)
{
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!(comm >> name) || name != "sv-accept")
            continue;
        std::ifstream in(task.path() / "syscall");
        long number = -1;
        return in >> number && (number == 7 /* poll */ || number == 271 /* ppoll */);
    }
    return false;
}

TEST_F(ClientSession, KeepAliveIsEchoedToTheSenderOnly)
{
    const std::uint16_t port = startListening();
    auto sender = connectServed(port);
    auto other = connectServed(port);
    for (int i = 0; i < 3; ++i)
    {
        sender->send("<keep-alive/>");
        EXPECT_EQ(sender->receive(), "<keep-alive/>");
    }
    // The other client's handshake answer is the next frame it gets: no echo
    // of the sender's keep-alives came before it (an echo of its own could
    // not be told from those).
    other->sendDetails("bystander", "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
    const auto next = other->receive();
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(next->starts_with("<client-details id=")) << *next;
    EXPECT_TRUE(m_server->waitForOutput("Keep alive received from 127.0.0.1:" + std::to_string(sender->localPort())));
}

TEST_F(ClientSession, AnIdleClientIsClosedAfterTheKeepAliveTimeout)
{
    setSetting("KeepaliveTimeout", 2);
    const std::uint16_t port = startListening();
    auto idle = connectServed(port);
    const auto quietSince = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle->waitForClose(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - quietSince, 1500ms);
    EXPECT_TRUE(m_server->waitForOutput("Disconnected from client 127.0.0.1:" + std::to_string(idle->localPort())));
}

struct NoTimeOutCase
{
    const char* name;
    std::uint32_t keepalive;
    bool disable;
};

void PrintTo(const NoTimeOutCase& c, std::ostream* out)
{
    *out << c.name;
}

class NoKeepAliveTimeOut : public ClientSession, public ::testing::WithParamInterface<NoTimeOutCase>
{};

TEST_P(NoKeepAliveTimeOut, AnIdleClientStays)
{
    setSetting("KeepaliveTimeout", GetParam().keepalive);
    StartOptions options;
    if (GetParam().disable)
        options.environment["DISABLE_KEEPALIVE"] = "";
    m_server = startServer(options);
    const std::uint16_t port = tcpPort(*m_server);
    auto idle = connectServed(port);
    // The idle time is what is tested: well past a 2 s time-out. Nothing may
    // come meanwhile, and the connection must stay open.
    std::this_thread::sleep_for(3500ms);
    EXPECT_TRUE(idle->nothingBeforeKeepAlive());
    EXPECT_FALSE(idle->closed());
}

INSTANTIATE_TEST_SUITE_P(, NoKeepAliveTimeOut,
                         ::testing::Values(NoTimeOutCase{"DisableKeepalive", 2, true},
                                           NoTimeOutCase{"KeepaliveTimeout0", 0, false},
                                           NoTimeOutCase{"KeepaliveTimeout2147483", 2147483, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientSession, AtMostTenClientsAreServed)
{
    const std::uint16_t port = startListening();
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int i = 0; i < 10; ++i)
        clients.push_back(connectServed(port));

    ProtocolClient eleventh(port);
    EXPECT_TRUE(eleventh.waitForClose());

    // A client that leaves while the accept thread waits no longer counts
    // when the next connection comes: that one is served, the one after it
    // is not.
    ASSERT_TRUE(testsupport::waitUntil([&] { return acceptThreadIsWaiting(m_server->pid()); }));
    clients.front().reset();
    ASSERT_TRUE(m_server->waitForOutput("Disconnected from client"));
    auto served = connectServed(port);
    {
        ProtocolClient tooMany(port);
        EXPECT_TRUE(tooMany.waitForClose());
    }
    for (std::size_t i = 1; i < clients.size(); ++i)
    {
        clients[i]->send("<keep-alive/>");
        EXPECT_EQ(clients[i]->receive(), "<keep-alive/>");
    }
}

TEST_F(ClientSession, ABadFrameHeaderClosesThatConnectionOnly)
{
    const std::uint16_t port = startListening();
    auto bystander = connectServed(port);
    const std::vector<std::pair<std::string, std::string>> badHeaders = {
        {"negative with blanks", "Length=    -1 <keep-alive/>"},
        {"zero length", "Length=000000 <keep-alive/>"},
        {"no blank", "Length=00000dX<keep-alive/>"},
        {"not hexadecimal", "Length=00000g <keep-alive/>"},
        {"wrong tag", "Lenght=00000d <keep-alive/>"},
        {"not a frame", "<keep-alive/><keep-alive/>"},
    };
    for (const auto& [name, bytes] : badHeaders)
    {
        SCOPED_TRACE(name);
        ProtocolClient client(port);
        client.sendRaw(bytes);
        EXPECT_TRUE(client.waitForClose());
        bystander->send("<keep-alive/>");
        EXPECT_EQ(bystander->receive(), "<keep-alive/>");
    }
    EXPECT_TRUE(m_server->waitForError(" -WARNING- Received badly-formatted data"));
    // Upper-case digits, a sign and a "0x" prefix are read as strtoul reads them.
    for (const char* header : {"Length=00000D ", "Length=+0000d ", "Length=0x000d ", "Length=d      "})
    {
        SCOPED_TRACE(header);
        auto lenient = std::make_unique<ProtocolClient>(port);
        lenient->sendRaw(std::string(header) + "<keep-alive/>");
        EXPECT_EQ(lenient->receive(), "<keep-alive/>");
    }
}

TEST_F(ClientSession, AFailedCommandClosesThatConnectionWithItsErrorLine)
{
    const std::uint16_t port = startListening();
    auto bystander = connectServed(port);
    struct Case
    {
        const char* payload;
        const char* errorLine;
    };
    const std::vector<Case> cases = {
        {"<keep-alive/> ", "Client command failed: Unrecognised client command"},
        {"<unknown-command/>", "Client command failed: Unrecognised client command"},
        {"<set devid=\"1\"><item id=\"2\" value=\"3\"></set>", "syntax error in XML received from client: "},
        {"<set devid=\"1\"><item value=\"3\" id=\"2\"/></set>",
         "Client command failed: Failed to parse the <set> command"},
        {"<set devid=\"1\"></set>", "Client command failed: Failed to parse the <set> command"},
        {"<set devid=\"x1\"><item id=\"2\" value=\"3\"/></set>",
         "Client command failed: XML unsigned integer parsing error: x1"},
        {"<device-subscribe subscribe=\"true\"/>",
         "Client command failed: Failed to parse the <device-subscribe> command"},
        {"<device-subscribe devid=\"1\" subscribe=\"yes\"/>", "Client command failed: XML boolean parsing error: yes"},
        {"<approval hostname=\"h\" id=\"12z\"/>", "Client command failed: XML size_t parsing error: 12z"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.payload);
        ProtocolClient client(port);
        client.send(c.payload);
        EXPECT_TRUE(client.waitForClose());
        EXPECT_TRUE(m_server->waitForError(c.errorLine)) << m_server->errors();
        bystander->send("<keep-alive/>");
        EXPECT_EQ(bystander->receive(), "<keep-alive/>");
    }
}

// A connection that keeps alive before it says who it is, as a client that
// is slow to say it may, is answered and then served; one that sends ten
// keep-alives at once before its details is no client: it is closed with
// most of them unanswered.
TEST_F(ClientSession, KeepAlivesBeforeTheDetailsAreAnsweredAtAClientsPaceOnly)
{
    const std::uint16_t port = startListening();
    ProtocolClient patient(port);
    patient.send("<keep-alive/>");
    patient.send("<keep-alive/>");
    EXPECT_EQ(patient.receive(), "<keep-alive/>");
    EXPECT_EQ(patient.receive(), "<keep-alive/>");
    patient.sendDetails("patient-pc", kServerMachineGuid);
    EXPECT_TRUE(patient.receiveStartingWith("<client-details"));

    ProtocolClient chatty(port);
    std::string burst;
    for (int k = 0; k < 10; ++k)
        burst += frame("<keep-alive/>");
    chatty.sendRaw(burst);
    int echoes = 0;
    while (chatty.receive(2s) == "<keep-alive/>")
        ++echoes;
    EXPECT_TRUE(chatty.waitForClose());
    EXPECT_LT(echoes, 10);
    patient.send("<keep-alive/>");
    EXPECT_EQ(patient.receive(), "<keep-alive/>");
}

TEST_F(ClientSession, APeerThatHasGoneNeverStopsTheServer)
{
    const std::uint16_t port = startListening();
    auto bystander = connectServed(port);
    // Each of these leaves with replies still on their way to it.
    for (int i = 0; i < 20; ++i)
    {
        ProtocolClient leaving(port);
        std::string burst;
        for (int k = 0; k < 200; ++k)
            burst += frame("<keep-alive/>");
        try
        {
            leaving.sendDetails("gone-host", "gone-key");
            leaving.sendRaw(burst);
        }
        catch (const std::runtime_error&)
        {
            // Closed at once while ten clients, gone but not yet reaped, are listed.
        }
        leaving.reset();
    }
    // The bystander, which has not identified itself, is sent nothing but
    // its own echo: no handshake of a client that went meanwhile.
    bystander->send("<keep-alive/>");
    EXPECT_EQ(bystander->receive(), "<keep-alive/>");
    EXPECT_TRUE(m_server->running());
    EXPECT_EQ(stop(*m_server), 0);
}

TEST_F(ClientSession, MaxClientConnectionsSetsTheListenBacklog)
{
    // The backlog of a listening socket shows as its Send-Q.
    for (const auto& [setting, backlog] : std::vector<std::pair<std::uint32_t, int>>{{3, 3}, {0, 1}, {51, 50}})
    {
        SCOPED_TRACE(setting);
        setSetting("MaxClientConnections", setting);
        m_server = startServer();
        const std::uint16_t port = tcpPort(*m_server);
        ChildProcess::Options options;
        options.args = {"-ltnH", "sport = :" + std::to_string(port)};
        ChildProcess ss("ss", options);
        ASSERT_EQ(ss.wait(), 0);
        ASSERT_TRUE(ss.waitForOutput("LISTEN")) << ss.errors();
        std::istringstream line(ss.output());
        std::string state;
        int receiveQueue = -1;
        int sendQueue = -1;
        line >> state >> receiveQueue >> sendQueue;
        EXPECT_EQ(state, "LISTEN") << ss.output();
        EXPECT_EQ(sendQueue, backlog) << ss.output();
        EXPECT_EQ(stop(*m_server), 0);
    }
}

} // namespace
} // namespace servertest
