// What changing or repeating an identity, and a large approval list, may
// cost the server and everybody else, played against the real server:
// client details repeated on one connection, identities churned on one
// connection, a save of the list that fails, and an auth.csv of many
// thousand records at the start, with Ctrl-C during its load.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/PairId.h"
#include "tests/robustness/ServedClient.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/TempDir.h"

namespace robustness {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kLocalHost = "studio-pc";

std::string detailsReply(const std::string& hostname, const std::string& key)
{
    return "<client-details id=\"" + PairIdText(MakePairId(hostname, key)) + "\" />";
}

std::string listFile(const std::filesystem::path& file)
{
    return std::filesystem::exists(file) ? readFile(file) : std::string();
}

class RepeatedIdentity : public EmulatorServerTest
{};

// Client details that repeat the connection's identity are answered with its
// id alone: no device descriptions, no value bundles, no approval list,
// none of the device manager's work. A new identity is a handshake again.
TEST_F(RepeatedIdentity, IsAnsweredWithItsIdAndNoHandshake)
{
    StartEmulator({kQuindelQAUsb.name});
    const std::uint16_t port = startListening();
    ProtocolClient client(port);
    client.sendDetails(kLocalHost, kServerMachineGuid);
    ASSERT_TRUE(client.receiveStartingWith("<device-arrival>", 20s)) << m_server->errors();
    framesBeforeEcho(client); // the rest of the handshake

    for (int i = 0; i < 3; ++i)
        client.sendDetails(kLocalHost, kServerMachineGuid);
    const std::string reply = detailsReply(kLocalHost, kServerMachineGuid);
    EXPECT_EQ(framesBeforeEcho(client), std::vector<std::string>(3, reply));
    EXPECT_TRUE(waitUntil([&] { return occurrences(m_server->output(), " unchanged: no handshake") == 3; }))
        << m_server->output();

    client.sendDetails(kLocalHost, "another-key");
    const std::vector<std::string> handshake = framesBeforeEcho(client);
    ASSERT_FALSE(handshake.empty());
    EXPECT_EQ(handshake.front(), detailsReply(kLocalHost, "another-key"));
    EXPECT_EQ(handshake.at(1).rfind("<device-arrival>", 0), 0u) << handshake.at(1);
}

class ApprovalListOnDisk : public ServerTest
{
protected:
    void TearDown() override
    {
        if (m_server && m_server->running())
        {
            EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
        }
    }

    std::uint16_t m_port = 0;
};

// A connection may change its identity four times after its first; the
// fifth change closes it, with a warning. Repeating an identity is no change.
TEST_F(ApprovalListOnDisk, AConnectionChangesItsIdentityAFewTimesAtMost)
{
    m_port = startListening();
    ProtocolClient client(m_port, "127.0.0.2");
    const std::vector<int> identities = {0, 0, 1, 1, 2, 3, 4};
    for (const int i : identities)
    {
        const std::string host = "churn-" + std::to_string(i);
        client.sendDetails(host, "churn-key-" + std::to_string(i));
        ASSERT_EQ(client.receiveStartingWith("<client-details"), detailsReply(host, "churn-key-" + std::to_string(i)))
            << i;
    }
    client.sendDetails("churn-5", "churn-key-5");
    EXPECT_TRUE(client.waitForClose());
    EXPECT_TRUE(m_server->waitForError("Client 127.0.0.2:" + std::to_string(client.localPort()) +
                                       " changed its client details more than 4 times, disconnecting"))
        << m_server->errors();
    EXPECT_TRUE(connectServed(m_port, "churn-5", "churn-key-5", "127.0.0.2")) << "a new connection is served";
}

// The approval list's saves fail (its temporary path is a folder that can be
// neither removed nor set aside): newcomers are still listed and answered, and a
// local client still gets its handshake with them. Once the way is clear,
// the next newcomer's save writes the whole list.
TEST_F(ApprovalListOnDisk, AFailingSaveKeepsNobodyWaiting)
{
    m_port = startListening();
    auto local = connectServed(m_port, kLocalHost, kServerMachineGuid);
    ASSERT_TRUE(local);
    blockFileReplacement(authFile());

    const auto askApproval = [&](const std::string& name) {
        auto client = connectServed(m_port, name, name + "-key", "127.0.0.3");
        EXPECT_TRUE(client) << name;
        if (!client)
            return false;
        client->send("<device-subscribe devid=\"1\"/>");
        const auto answer = client->receiveStartingWith("<approval hostname=\"" + name + "\"");
        return answer && answer->find("type=\"request\"") != std::string::npos;
    };
    EXPECT_TRUE(askApproval("first-pc"));
    EXPECT_TRUE(askApproval("second-pc"));
    {
        ProtocolClient another(m_port);
        another.sendDetails(kLocalHost, kServerMachineGuid);
        const std::vector<std::string> handshake = framesBeforeEcho(another);
        EXPECT_EQ(handshake.size(), 3u) << "its id and the two records";
    }
    ASSERT_TRUE(waitUntil([&] {
        return m_server->errors().find("Failed to save the approval list") != std::string::npos;
    })) << m_server->errors();
    EXPECT_FALSE(std::filesystem::exists(authFile())) << listFile(authFile());

    unblockFileReplacement(authFile());
    EXPECT_TRUE(askApproval("third-pc"));
    EXPECT_TRUE(waitUntil([&] {
        return listFile(authFile()) == "1\r\nfirst-pc-key,first-pc,not approved\r\n"
                                       "second-pc-key,second-pc,not approved\r\n"
                                       "third-pc-key,third-pc,not approved\r\n";
    })) << listFile(authFile());
}

// A folder planted at the approval list's temporary file (or left there) is
// set aside like any file planted where the server keeps its own, with an
// error line: the local client's decision is confirmed, saved, and still
// holds after a restart.
TEST_F(ApprovalListOnDisk, AFolderAtTheTemporaryFileKeepsNoDecisionFromTheDisk)
{
    m_port = startListening();
    auto local = connectServed(m_port, kLocalHost, kServerMachineGuid);
    ASSERT_TRUE(local);
    const std::filesystem::path planted = authFile().string() + ".tmp";
    std::filesystem::create_directories(planted);
    writeFile(planted / "inside", "kept");

    auto colleague = connectServed(m_port, "colleague-pc", "colleague-key", "127.0.0.3");
    ASSERT_TRUE(colleague);
    colleague->send("<device-subscribe devid=\"1\"/>");
    ASSERT_TRUE(local->receiveStartingWith("<approval hostname=\"colleague-pc\""));
    const std::string id = PairIdText(MakePairId("colleague-pc", "colleague-key"));
    local->send("<approval hostname=\"colleague-pc\" id=\"" + id + "\" authorised=\"true\"/>");
    const auto answer = local->receiveStartingWith("<approval hostname=\"colleague-pc\"");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("authorised=\"true\""), std::string::npos) << *answer << m_server->errors();
    EXPECT_TRUE(m_server->waitForError("The approval list's temporary file " + planted.string() +
                                       " was a folder, not a file: set aside as " + planted.string() + ".set-aside"))
        << m_server->errors();
    EXPECT_EQ(readFile(planted.string() + ".set-aside/inside"), "kept");
    EXPECT_EQ(stop(*m_server), 0) << m_server->errors();

    m_port = startListening();
    ProtocolClient again(m_port);
    again.sendDetails(kLocalHost, kServerMachineGuid);
    const std::vector<std::string> handshake = framesBeforeEcho(again);
    EXPECT_TRUE(std::any_of(handshake.begin(), handshake.end(), [&](const std::string& m) {
        return m.starts_with("<approval hostname=\"colleague-pc\" id=\"" + id + "\"") &&
               m.find("authorised=\"true\"") != std::string::npos;
    })) << m_server->errors();
}

// A list of 200,000 approved machines (keys and host names as long as real
// ones): a decision of the local client costs the server memory for a
// record, not for the list (a copy of it would be tens of megabytes).
TEST_F(ApprovalListOnDisk, ADecisionCostsMemoryForARecordNotTheList)
{
    constexpr int kApproved = 200000;
    std::string list = "1\r\n";
    list.reserve(static_cast<std::size_t>(kApproved) * 70);
    for (int i = 0; i < kApproved; ++i)
    {
        char key[40];
        std::snprintf(key, sizeof key, "%08x-4f1c-4e7a-9d3b-%012x", i, i * 7);
        list += std::string(key) + ",workstation-" + std::to_string(i) + ".lab.example,approved\r\n";
    }
    std::filesystem::create_directories(authFile().parent_path());
    writeFile(authFile(), list);
    m_port = startListening();
    auto local = connectServed(m_port, kLocalHost, kServerMachineGuid);
    ASSERT_TRUE(local);
    auto colleague = connectServed(m_port, "colleague-pc", "colleague-key", "127.0.0.3");
    ASSERT_TRUE(colleague);
    colleague->send("<device-subscribe devid=\"1\"/>");
    ASSERT_TRUE(local->receiveStartingWith("<approval hostname=\"colleague-pc\""));
    // The newcomer saved (by the list's own thread), the peak is measured anew.
    ASSERT_TRUE(waitUntil([&] { return listFile(authFile()).find("colleague-key") != std::string::npos; }, 30s));
    writeFile("/proc/" + std::to_string(m_server->pid()) + "/clear_refs", "5");
    const long before = m_server->statusKb("VmRSS");

    const std::string id = PairIdText(MakePairId("colleague-pc", "colleague-key"));
    local->send("<approval hostname=\"colleague-pc\" id=\"" + id + "\" authorised=\"true\"/>");
    const auto answer = local->receiveStartingWith("<approval hostname=\"colleague-pc\"", 30s);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("authorised=\"true\""), std::string::npos) << *answer;
    const long peak = m_server->statusKb("VmHWM");
    std::cout << "a decision on a list of " << kApproved << " records: resident " << before / 1024
              << " MB before, peak " << peak / 1024 << " MB\n";
    EXPECT_LT(peak - before, 8 * 1024) << "kB";
    EXPECT_NE(listFile(authFile()).find("colleague-key,colleague-pc,approved\r\n"), std::string::npos);
}

// An auth.csv of many lines: `unapproved` records not approved, with an
// approved one first, one in the middle and one last.
std::string bigList(int unapproved)
{
    std::string text = "1\r\nkeep-key-0,keep-0,approved\r\n";
    text.reserve(static_cast<std::size_t>(unapproved) * 40);
    for (int i = 0; i < unapproved; ++i)
    {
        if (i == unapproved / 2)
            text += "keep-key-1,keep-1,approved\r\n";
        text += "key-" + std::to_string(i) + ",host-" + std::to_string(i) + ",not approved\r\n";
    }
    return text + "keep-key-2,keep-2,approved\r\n";
}

// Fifty thousand records not approved: the server listens at once, keeps
// every approved record and the newest 64 others in their order, says how
// many it dropped, and saves the list so trimmed.
TEST_F(ApprovalListOnDisk, ABigListLoadsAtOnceKeepingTheNewestRecords)
{
    constexpr int kUnapproved = 50000;
    std::filesystem::create_directories(authFile().parent_path());
    writeFile(authFile(), bigList(kUnapproved));
    m_port = startListening();
    EXPECT_TRUE(
        m_server->waitForError(" held 50000 records not approved: dropped the oldest 49936, kept the newest 64"))
        << m_server->errors();

    std::vector<std::string> expected = {"keep-0", "keep-1"};
    for (int i = kUnapproved - 64; i < kUnapproved; ++i)
        expected.push_back("host-" + std::to_string(i));
    expected.push_back("keep-2");
    std::string file = "1\r\n";
    for (const std::string& host : expected)
    {
        const std::string key = host.starts_with("keep-") ? "keep-key-" + host.substr(5) : "key-" + host.substr(5);
        file += key + "," + host + (host.starts_with("keep-") ? ",approved\r\n" : ",not approved\r\n");
    }
    EXPECT_TRUE(waitUntil([&] { return listFile(authFile()) == file; }));

    ProtocolClient local(m_port);
    local.sendDetails(kLocalHost, kServerMachineGuid);
    std::vector<std::string> listed;
    for (const std::string& frame : framesBeforeEcho(local))
    {
        const auto at = frame.find("hostname=\"");
        if (frame.starts_with("<approval ") && at != std::string::npos)
            listed.push_back(frame.substr(at + 10, frame.find('"', at + 10) - at - 10));
    }
    EXPECT_EQ(listed, expected);
}

// Ctrl-C while a large list loads ends the server within its promised
// second (the margin is the process's own exit), with exit code 0; a list
// whose load was given up is never written back.
TEST_F(ApprovalListOnDisk, CtrlCDuringTheLoadEndsTheServerAtOnce)
{
    std::filesystem::create_directories(authFile().parent_path());
    const std::string text = bigList(200000);
    writeFile(authFile(), text);
    m_server = startServer();
    ASSERT_TRUE(m_server->waitForOutput("Loading the approval list ", 30s)) << m_server->output();
    const auto sent = Clock::now();
    m_server->signal(SIGINT);
    const auto status = m_server->wait(2s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    ASSERT_EQ(status, 0) << "still running " << took.count() << " ms after Ctrl-C\n" << m_server->errors();
    std::cout << "Ctrl-C during the load: the server ended in " << took.count() << " ms"
              << (m_server->output().find("Loading the approval list given up") != std::string::npos
                      ? " (load given up)\n"
                      : " (load finished first)\n");
    if (m_server->output().find("Loading the approval list given up") != std::string::npos)
    {
        EXPECT_EQ(readFile(authFile()), text);
    }
}

} // namespace
} // namespace robustness
