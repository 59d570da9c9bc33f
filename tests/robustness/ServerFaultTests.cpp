// Faults around the server's own files: the server killed (SIGKILL) while it
// saves one approval decision after another. auth.csv must afterwards be a
// whole list holding every decision the server had confirmed, and the
// restarted server must serve exactly that list.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/PairId.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ServerTest.h"
#include "tests/support/TempDir.h"

namespace robustness {
namespace {

using namespace testsupport;

constexpr int kRecords = 60;
constexpr const char* kLocalHost = "studio-pc";

std::string hostOf(int i)
{
    return "remote-host-" + std::to_string(i);
}

std::string keyOf(int i)
{
    return "remote-key-" + std::to_string(i);
}

std::string approvalCommand(int i, bool authorised)
{
    return "<approval hostname=\"" + hostOf(i) + "\" id=\"" + PairIdText(MakePairId(hostOf(i), keyOf(i))) +
           "\" authorised=\"" + (authorised ? "true" : "false") + "\"/>";
}

// The record an approval message names, or -1.
int recordOf(const std::string& message)
{
    const std::string marker = "hostname=\"remote-host-";
    const auto at = message.find(marker);
    return at == std::string::npos ? -1 : std::stoi(message.substr(at + marker.size()));
}

bool saysAuthorised(const std::string& message)
{
    return message.find("authorised=\"true\"") != std::string::npos;
}

class AuthFileUnderKill : public ServerTest
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!enterNetworkWithRemotePeer(why) || !addPeerAddresses(kRecords, m_machines, why))
            GTEST_SKIP() << "no remote peer can be played here: " << why;
        m_port = startListening();
    }

    // Lists every remote client as not approved: each asks for approval from
    // a machine of its own, over a connection of its own. The server lists a
    // few requests a second: one not listed yet is told it is not approved,
    // and asks again.
    void listRemoteClients()
    {
        for (int i = 0; i < kRecords; ++i)
        {
            ProtocolClient remote(m_port, m_machines[static_cast<std::size_t>(i)]);
            remote.sendDetails(hostOf(i), keyOf(i));
            std::optional<std::string> told;
            do
            {
                remote.send("<device-subscribe devid=\"1\"/>");
                told = remote.receiveMatching(
                    [i](const std::string& m) { return m.starts_with("<approval ") && recordOf(m) == i; });
            } while (told && told->find("type=\"response\"") != std::string::npos && !saysAuthorised(*told));
            ASSERT_TRUE(told && told->find("type=\"request\"") != std::string::npos)
                << "no approval request for " << hostOf(i) << ": " << told.value_or("nothing");
        }
    }

    std::unique_ptr<ProtocolClient> connectLocal()
    {
        auto local = std::make_unique<ProtocolClient>(m_port);
        local->sendDetails(kLocalHost, kServerMachineGuid);
        return local;
    }

    // The states auth.csv holds, checking that it is a whole list: the format
    // line, then every record in the order listed, each line ending in CR LF.
    std::vector<bool> readWholeList()
    {
        std::vector<bool> states;
        const std::string text = testsupport::readFile(authFile());
        std::istringstream lines(text);
        std::string line;
        EXPECT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, "1\r");
        for (int i = 0; std::getline(lines, line); ++i)
        {
            const std::string prefix = keyOf(i) + "," + hostOf(i) + ",";
            EXPECT_TRUE(line == prefix + "approved\r" || line == prefix + "not approved\r")
                << "line " << i + 2 << " of auth.csv: " << line;
            states.push_back(line == prefix + "approved\r");
        }
        EXPECT_EQ(states.size(), static_cast<std::size_t>(kRecords)) << text;
        EXPECT_TRUE(text.ends_with("\r\n"));
        return states;
    }

    std::uint16_t m_port = 0;
    std::vector<std::string> m_machines;
};

TEST_F(AuthFileUnderKill, TheListStaysWholeAndKeepsEveryConfirmedDecision)
{
    listRemoteClients();
    // The newcomers are saved by the list's own thread, soon after.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const std::string text = std::filesystem::exists(authFile()) ? testsupport::readFile(authFile()) : "";
        return std::count(text.begin(), text.end(), '\n') == kRecords + 1;
    }));
    std::vector<bool> expected(kRecords, false);
    EXPECT_EQ(readWholeList(), expected);

    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool authorised = round % 2 == 0;
        auto local = connectLocal();
        ASSERT_TRUE(local->receiveStartingWith("<client-details"));
        for (int i = 0; i < kRecords; ++i) // the handshake lists every record
            ASSERT_TRUE(local->receiveStartingWith("<approval "));

        // Every decision of the round goes out at once; the server saves
        // after each, and is killed after a third of them were confirmed.
        std::string batch;
        for (int i = 0; i < kRecords; ++i)
            batch += frame(approvalCommand(i, authorised));
        local->sendRaw(batch);
        std::vector<bool> confirmed(kRecords, false);
        for (int count = 0; count < kRecords / 3;)
        {
            const auto reply = local->receiveStartingWith("<approval ");
            ASSERT_TRUE(reply) << m_server->errors();
            const int i = recordOf(*reply);
            ASSERT_GE(i, 0) << *reply;
            EXPECT_EQ(saysAuthorised(*reply), authorised) << *reply;
            confirmed[i] = true;
            ++count;
        }
        m_server->signal(SIGKILL);
        EXPECT_EQ(m_server->wait(), 128 + SIGKILL);

        const std::vector<bool> stored = readWholeList();
        for (int i = 0; i < kRecords && i < static_cast<int>(stored.size()); ++i)
        {
            if (confirmed[i])
            {
                EXPECT_EQ(stored[i], authorised) << hostOf(i) << " lost its confirmed decision";
            }
        }

        // The restarted server serves exactly what the file holds.
        m_port = startListening();
        auto after = connectLocal();
        ASSERT_TRUE(after->receiveStartingWith("<client-details"));
        for (int i = 0; i < kRecords && i < static_cast<int>(stored.size()); ++i)
        {
            const auto record = after->receiveStartingWith("<approval ");
            ASSERT_TRUE(record);
            EXPECT_EQ(recordOf(*record), i);
            EXPECT_EQ(saysAuthorised(*record), stored[i]) << *record;
        }
    }
    EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
}

} // namespace
} // namespace robustness
