// Handshake, subscriptions, sets and approvals between the running server,
// the local client (the GUI on the server machine) and a client on another
// machine, played from an address of its own in the test's network.

#include "common/PairId.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ServerTest.h"

namespace servertest {
using namespace testsupport;
namespace {

constexpr const char* kLocalHost = "studio-pc";
constexpr const char* kRemoteHost = "laptop";
constexpr const char* kRemoteKey = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

std::string pairIdText(const std::string& hostname, const std::string& key)
{
    return PairIdText(MakePairId(hostname, key));
}

std::string approvalMessage(const std::string& hostname, const std::string& key, const char* type, bool authorised,
                            bool removed = false)
{
    return "<approval hostname=\"" + hostname + "\" id=\"" + pairIdText(hostname, key) + "\" type=\"" + type +
           "\" authorised=\"" + (authorised ? "true" : "false") + "\"" + (removed ? " remove=\"true\"" : "") + "/>\n\n";
}

class ApprovalSession : public ServerTest
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!enterNetworkWithRemotePeer(why))
            GTEST_SKIP() << "no remote peer can be played here: " << why;
        m_port = startListening();
    }

    std::unique_ptr<ProtocolClient> connectLocal()
    {
        auto client = std::make_unique<ProtocolClient>(m_port);
        client->sendDetails(kLocalHost, kServerMachineGuid);
        EXPECT_EQ(client->receive(), "<client-details id=\"" + pairIdText(kLocalHost, kServerMachineGuid) + "\" />");
        return client;
    }

    std::unique_ptr<ProtocolClient> connectRemote(const std::string& key = kRemoteKey)
    {
        auto client = std::make_unique<ProtocolClient>(m_port, kRemoteAddress);
        client->sendDetails(kRemoteHost, key);
        EXPECT_EQ(client->receive(), "<client-details id=\"" + pairIdText(kRemoteHost, key) + "\" />");
        return client;
    }

    // Waits until the server has handled everything the client sent, and
    // its trace of that has arrived.
    void sync(ProtocolClient& client, const std::string& address)
    {
        const std::string traced = "Keep alive received from " + address + ":" + std::to_string(client.localPort());
        const std::size_t before = countInOutput(traced);
        client.send("<keep-alive/>");
        EXPECT_EQ(client.receiveStartingWith("<keep-alive/>"), "<keep-alive/>");
        EXPECT_TRUE(testsupport::waitUntil([&] { return countInOutput(traced) > before; }));
    }

    std::size_t countInOutput(const std::string& text)
    {
        const std::string output = m_server->output();
        std::size_t count = 0;
        for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
            ++count;
        return count;
    }

    std::uint16_t m_port = 0;
};

TEST_F(ApprovalSession, HandshakeGoesToEveryConnectionOfTheSenderHost)
{
    auto first = connectLocal();
    auto stranger = connectRemote();
    auto second = connectLocal(); // the first connection gets this handshake too
    EXPECT_EQ(first->receive(), "<client-details id=\"" + pairIdText(kLocalHost, kServerMachineGuid) + "\" />");
    // Each handshake was queued before its sender's answer came, so before
    // any later keep-alive echo.
    EXPECT_TRUE(stranger->nothingBeforeKeepAlive());
    EXPECT_TRUE(second->nothingBeforeKeepAlive()); // no devices, no approval records yet
}

TEST_F(ApprovalSession, TheLocalClientIsApprovedWithoutARecord)
{
    auto local = connectLocal();
    auto other = connectRemote();
    local->send("<device-subscribe devid=\"1\"/>");
    const std::string approved = approvalMessage(kLocalHost, kServerMachineGuid, "response", true);
    EXPECT_EQ(local->receive(), approved);

    local->send("<set devid=\"1\"><item id=\"2\" value=\"1\"/></set>");
    local->send("<device-subscribe devid=\"1\" subscribe=\"false\"/>");
    sync(*local, "127.0.0.1");
    EXPECT_TRUE(other->nothingBeforeKeepAlive()); // neither a set nor an unsubscribe is answered
    EXPECT_EQ(countInOutput("Unauthorised set request"), 0u);
    EXPECT_TRUE(m_server->waitForOutput("Device unsubscribe request for device 1 from: studio-pc"));
    // The message dumps re-print both directions.
    EXPECT_TRUE(m_server->waitForOutput("-------- Client to Server --------\n<device-subscribe devid=\"1\"/>\n"));
    EXPECT_TRUE(m_server->waitForOutput("++++++++ Server to Client ++++++++\n<approval hostname=\"studio-pc\""));
    EXPECT_FALSE(std::filesystem::exists(authFile()) &&
                 testsupport::readFile(authFile()).find(kLocalHost) != std::string::npos);
}

TEST_F(ApprovalSession, ARemoteClientNeedsTheLocalClientsApproval)
{
    auto local = connectLocal();
    auto remote = connectRemote();

    // Subscribing asks everybody for approval and lists the client.
    remote->send("<device-subscribe devid=\"3\"/>");
    const std::string request = approvalMessage(kRemoteHost, kRemoteKey, "request", false);
    EXPECT_EQ(remote->receive(), request);
    EXPECT_EQ(local->receive(), request);
    const std::string listed = "1\r\n" + std::string(kRemoteKey) + ",laptop,not approved\r\n";
    EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::readFile(authFile()) == listed; }))
        << testsupport::readFile(authFile());

    // Its sets are dropped, and it stays connected.
    remote->send("<set devid=\"3\"><item id=\"5\" value=\"0.5\"/></set>");
    EXPECT_TRUE(m_server->waitForOutput("Unauthorised set request from client: laptop"));

    // The local client approves it: everybody is told, the file keeps it.
    local->send("<approval hostname=\"laptop\" id=\"" + pairIdText(kRemoteHost, kRemoteKey) +
                "\" authorised=\"true\" type=\"response\"/>");
    const std::string approved = approvalMessage(kRemoteHost, kRemoteKey, "response", true);
    EXPECT_EQ(local->receive(), approved);
    EXPECT_EQ(remote->receive(), approved);
    EXPECT_EQ(testsupport::readFile(authFile()), "1\r\n" + std::string(kRemoteKey) + ",laptop,approved\r\n");

    remote->send("<set devid=\"3\"><item id=\"5\" value=\"0.5\"/></set>");
    remote->send("<device-subscribe devid=\"3\"/>");
    EXPECT_EQ(remote->receive(), approved);
    EXPECT_EQ(local->receive(), approved);
    sync(*remote, kRemoteAddress);
    EXPECT_EQ(countInOutput("Unauthorised set request from client: laptop"), 1u);

    // A new local connection learns the record in its handshake (and so
    // does the other connection of that host).
    auto later = connectLocal();
    EXPECT_EQ(later->receive(), approved);
    EXPECT_TRUE(local->receiveStartingWith("<client-details").has_value());
    EXPECT_EQ(local->receive(), approved);

    // Removal: everybody is told; the next request lists the client again.
    local->send("<approval hostname=\"laptop\" id=\"" + pairIdText(kRemoteHost, kRemoteKey) + "\" remove=\"true\"/>");
    const std::string removed = approvalMessage(kRemoteHost, kRemoteKey, "response", false, true);
    EXPECT_EQ(local->receive(), removed);
    EXPECT_EQ(remote->receive(), removed);
    EXPECT_EQ(testsupport::readFile(authFile()), "1\r\n");
}

TEST_F(ApprovalSession, ARemoteDecisionChangesNothingAndIsToldToNobodyElse)
{
    auto local = connectLocal();
    auto remote = connectRemote();
    remote->send("<device-subscribe devid=\"1\"/>");
    ASSERT_TRUE(local->receiveStartingWith("<approval").has_value());
    ASSERT_TRUE(remote->receiveStartingWith("<approval").has_value());
    local->send("<approval hostname=\"laptop\" id=\"" + pairIdText(kRemoteHost, kRemoteKey) +
                "\" authorised=\"true\"/>");
    const std::string approved = approvalMessage(kRemoteHost, kRemoteKey, "response", true);
    ASSERT_EQ(local->receive(), approved);
    ASSERT_EQ(remote->receive(), approved);

    // The remote client tries to withdraw, then to remove its own approval.
    for (const char* extra : {"authorised=\"false\"", "remove=\"true\""})
    {
        SCOPED_TRACE(extra);
        remote->send("<approval hostname=\"laptop\" id=\"" + pairIdText(kRemoteHost, kRemoteKey) + "\" " + extra +
                     "/>");
        // It is told the record as it stands; nobody else hears of it.
        EXPECT_EQ(remote->receive(), approved);
        EXPECT_TRUE(local->nothingBeforeKeepAlive());
        EXPECT_EQ(testsupport::readFile(authFile()), "1\r\n" + std::string(kRemoteKey) + ",laptop,approved\r\n");
    }
}

TEST_F(ApprovalSession, TheServerKeyFromAnotherMachineIsNoLocalClient)
{
    auto local = connectLocal();
    auto impostor = connectRemote(kServerMachineGuid);
    impostor->send("<device-subscribe devid=\"1\"/>");
    const std::string request = approvalMessage(kRemoteHost, kServerMachineGuid, "request", false);
    EXPECT_EQ(impostor->receive(), request);
    EXPECT_EQ(local->receive(), request);

    impostor->send("<set devid=\"1\"><item id=\"2\" value=\"1\"/></set>");
    EXPECT_TRUE(m_server->waitForOutput("Unauthorised set request from client: laptop"));
}

TEST_F(ApprovalSession, ApprovalsOutliveARestart)
{
    {
        auto local = connectLocal();
        auto remote = connectRemote();
        remote->send("<device-subscribe devid=\"1\"/>");
        ASSERT_TRUE(local->receiveStartingWith("<approval").has_value());
        local->send("<approval hostname=\"laptop\" id=\"" + pairIdText(kRemoteHost, kRemoteKey) +
                    "\" authorised=\"true\"/>");
        ASSERT_EQ(local->receiveStartingWith("<approval"), approvalMessage(kRemoteHost, kRemoteKey, "response", true));
    }
    ASSERT_EQ(stop(*m_server), 0);

    m_port = startListening();
    auto local = connectLocal();
    EXPECT_EQ(local->receive(), approvalMessage(kRemoteHost, kRemoteKey, "response", true));
    auto remote = connectRemote();
    remote->send("<set devid=\"1\"><item id=\"2\" value=\"1\"/></set>");
    sync(*remote, kRemoteAddress);
    EXPECT_EQ(countInOutput("Unauthorised set request"), 0u);
}

// An approval that cannot be saved (the disk refuses the new list) is not
// confirmed: the local client is told the record as it stands, the failure
// reaches the event log, and after a restart the client is what it was told.
TEST_F(ApprovalSession, AnApprovalThatCannotBeSavedIsNeverConfirmed)
{
    ASSERT_EQ(stop(*m_server), 0);
    const std::filesystem::path events = root() / "events.txt";
    StartOptions options;
    options.environment["KESTROVAN_EVENTLOG_FILE"] = events.string();
    m_port = startListening(options);
    {
        auto local = connectLocal();
        auto remote = connectRemote();
        remote->send("<device-subscribe devid=\"1\"/>");
        ASSERT_TRUE(local->receiveStartingWith("<approval").has_value());
        ASSERT_TRUE(remote->receiveStartingWith("<approval").has_value());
        // Once the newcomer is saved, the new list cannot be written where a
        // folder takes its name and cannot be set aside.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return std::filesystem::exists(authFile()) &&
                   testsupport::readFile(authFile()).find(kRemoteKey) != std::string::npos;
        }));
        testsupport::blockFileReplacement(authFile());
        local->send("<approval hostname=\"laptop\" id=\"" + pairIdText(kRemoteHost, kRemoteKey) +
                    "\" authorised=\"true\"/>");
        const std::string notApproved = approvalMessage(kRemoteHost, kRemoteKey, "response", false);
        EXPECT_EQ(local->receiveStartingWith("<approval"), notApproved);
        EXPECT_EQ(remote->receiveStartingWith("<approval"), notApproved);
        EXPECT_TRUE(testsupport::waitUntil([&] {
            return testsupport::readFile(events).find("error Sonavir: Server: ") != std::string::npos &&
                   testsupport::readFile(events).find("Failed to save the approval list") != std::string::npos;
        })) << testsupport::readFile(events);
    }
    ASSERT_EQ(stop(*m_server), 0);
    testsupport::unblockFileReplacement(authFile());

    m_port = startListening();
    auto local = connectLocal();
    EXPECT_EQ(local->receive(), approvalMessage(kRemoteHost, kRemoteKey, "response", false));
}

// The list keeps 64 records that are not approved: the one that goes for a
// newcomer (of 65 machines holding one each, the one that asked last: the
// first, who asked long before, stays) is announced to the local clients as
// removed, so their lists stay the server's; remote clients hear nothing of
// it. Requests from many machines at once are listed a few a second: one
// that is not listed yet is told it is not approved, and asks again.
TEST_F(ApprovalSession, ARecordDroppedForANewcomerIsAnnouncedToTheLocalClients)
{
    std::vector<std::string> addresses;
    std::string why;
    ASSERT_TRUE(addPeerAddresses(64, addresses, why)) << why;
    auto local = connectLocal();
    auto remote = connectRemote("first-key");
    remote->send("<device-subscribe devid=\"1\"/>");
    ASSERT_TRUE(local->receiveStartingWith("<approval").has_value());
    remote.reset();
    for (int i = 0; i < 64; ++i)
    {
        // A connection of its own for each identity: one connection may
        // change its identity a few times only.
        const std::string key = "other-key-" + std::to_string(i);
        ProtocolClient other(m_port, addresses[static_cast<std::size_t>(i)]);
        other.sendDetails(kRemoteHost, key);
        const std::string request = approvalMessage(kRemoteHost, key, "request", false);
        std::optional<std::string> told;
        do
        {
            other.send("<device-subscribe devid=\"1\"/>");
            told = other.receiveStartingWith("<approval ");
        } while (told == approvalMessage(kRemoteHost, key, "response", false));
        ASSERT_EQ(told, request) << i;
        std::vector<std::string> before;
        const auto answer = local->receiveMatching([&](const std::string& m) {
            if (m != request)
                before.push_back(m);
            return m == request;
        });
        ASSERT_TRUE(answer) << i;
        // The 65th record makes the one listed last go, announced before the request.
        if (i == 63)
            EXPECT_EQ(before,
                      std::vector<std::string>{approvalMessage(kRemoteHost, "other-key-62", "response", false, true)});
        else
            EXPECT_TRUE(before.empty()) << i << ": " << before.front();
        // A machine still connected keeps its record: the next one asks
        // once the server has seen this one go.
        const std::string gone = "Disconnected from client " + addresses[static_cast<std::size_t>(i)] + ":" +
                                 std::to_string(other.localPort());
        EXPECT_TRUE(other.leave()) << i;
        EXPECT_TRUE(testsupport::waitUntil([&] { return countInOutput(gone) > 0; })) << i;
    }
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const std::string list = testsupport::readFile(authFile());
        return list.find("first-key") != std::string::npos && list.find("other-key-62") == std::string::npos &&
               list.find("other-key-63") != std::string::npos;
    })) << testsupport::readFile(authFile());
}

} // namespace
} // namespace servertest
