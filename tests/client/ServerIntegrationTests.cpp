// The client core against the real server with emulated interfaces: found
// by discovery, connected, the device built from the server's description,
// user changes sent as sets and followed by the server's echo.

#include "client/model/AudioSystemModel.h"
#include "client/model/Authorisation.h"
#include "client/model/Device.h"
#include "client/model/Server.h"
#include "client/net/ServerConnection.h"
#include "common/PairId.h"
#include "tests/client/ClientModelServerTest.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace clienttest;

namespace {

class ClientAgainstServer : public ClientModelServerTest
{
protected:
    MessageLoop m_loop;
};

} // namespace

TEST_F(ClientAgainstServer, FindsTheServerAndFollowsEchoes)
{
    startServerWith({testsupport::kQuindelQAUsb.name});
    startClient();
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getDevices().size() == 1; }));
    auto device = m_model->getDevices().find({0, -1});
    ASSERT_TRUE(device);
    EXPECT_EQ(device->getModel(), testsupport::kQuindelQAUsb.name);
    EXPECT_EQ(m_model->getServers().size(), 1u);
    ASSERT_FALSE(device->getInputs().empty());
    ASSERT_TRUE(device->getState());

    // The full bundle after the client details gives the power mode.
    ASSERT_TRUE(m_loop.runUntil([&] { return device->getState()->getPowerMode() != -1; }));

    AnalogueInput* input = nullptr;
    for (const auto& candidate : device->getInputs())
    {
        auto* analogue = dynamic_cast<AnalogueInput*>(candidate.get());
        if (analogue && analogue->getPhantom())
        {
            input = analogue;
            break;
        }
    }
    ASSERT_TRUE(input);
    device->subscribe();
    const bool before = input->getPhantom()->getValue();
    input->setPhantom(!before);
    EXPECT_EQ(input->getPhantom()->getValue(), before); // unchanged until the echo
    ASSERT_TRUE(m_loop.runUntil([&] { return input->getPhantom()->getValue() != before; }));

    // The interface goes: the device leaves the model.
    ASSERT_TRUE(m_emulator->control({"unplug", testsupport::kQuindelQAUsb.name}).ok());
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getDevices().size() == 0; }));
    EXPECT_EQ(m_model->getServers().size(), 1u);
}

TEST_F(ClientAgainstServer, AServerThatStopsLeavesTheModelAndIsFoundAgain)
{
    startServerWith({testsupport::kQuindelQAUsb.name});
    startClient();
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getDevices().size() == 1; }));
    const auto firstServer = m_model->getServers().getServers().begin()->first;
    stop(*m_server);
    m_server.reset();
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getServers().size() == 0; }));
    EXPECT_EQ(m_model->getDevices().size(), 0u);
    startListening();
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getDevices().size() == 1; }, std::chrono::seconds(30)));
    EXPECT_NE(m_model->getServers().getServers().begin()->first, firstServer);
}

namespace {

// The elements a message opens (every "<" of a start tag).
std::size_t elementsOf(const std::string& text)
{
    std::size_t count = 0;
    for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1))
        count += at + 1 < text.size() && text[at + 1] != '/' && text[at + 1] != '!' && text[at + 1] != '?';
    return count;
}

} // namespace

// Every interface the server models, plugged one at a time: its description
// (the arrival the server sends when it mounts it) and the values it sends
// on a subscription. A server has at most five devices of each of its three
// interface classes and describes them all in one arrival after the client
// details: five of the largest of each class, in one message, fit within the
// frame bound the client sets on what it takes twice over, and within its
// element bound with a third to spare. Prints each model's figures.
TEST_F(ClientAgainstServer, EveryRealDescriptionFitsWhatTheClientTakesFromAServer)
{
    StartEmulator({});
    testsupport::ProtocolClient client(startListening());
    client.sendDetails("measuring", testsupport::kServerMachineGuid);
    ASSERT_TRUE(client.receiveStartingWith("<client-details"));
    struct Largest
    {
        std::size_t bytes = 0;
        std::size_t elements = 0;
    };
    std::map<std::string, Largest> classes;
    for (const auto& model : testsupport::kShippedModels)
    {
        ASSERT_TRUE(m_emulator->control({"plug", model.name}).ok()) << model.name;
        const auto arrival = client.receiveStartingWith("<device-arrival", std::chrono::seconds(60));
        ASSERT_TRUE(arrival) << model.name;
        const auto id = arrival->find(" id=\"");
        ASSERT_NE(id, std::string::npos);
        const std::string devid = arrival->substr(id + 5, arrival->find('"', id + 5) - id - 5);
        client.send("<device-subscribe devid=\"" + devid + "\" subscribe=\"true\" />");
        const auto values = client.receiveStartingWith("<set devid=\"" + devid + "\"", std::chrono::seconds(30));
        ASSERT_TRUE(values) << model.name;
        ASSERT_TRUE(m_emulator->control({"unplug", model.name}).ok()) << model.name;
        ASSERT_TRUE(client.receiveStartingWith("<device-removal", std::chrono::seconds(30))) << model.name;

        const std::size_t bytes = std::max(arrival->size(), values->size());
        const std::size_t elements = std::max(elementsOf(*arrival), elementsOf(*values));
        std::printf("[ figures  ] %-22s description %7zu bytes %6zu elements; values %7zu bytes %6zu elements\n",
                    model.name, arrival->size(), elementsOf(*arrival), values->size(), elementsOf(*values));
        auto& largest = classes[model.className];
        largest.bytes = std::max(largest.bytes, bytes);
        largest.elements = std::max(largest.elements, elements);
    }
    // Five devices of each class, in one arrival.
    Largest server;
    for (const auto& [name, largest] : classes)
    {
        server.bytes += 5 * largest.bytes;
        server.elements += 5 * largest.elements;
    }
    std::printf("[ figures  ] a server's largest arrival: %zu bytes, %zu elements (bounds %zu, %zu)\n", server.bytes,
                server.elements, kMaxServerFrame, AudioSystemModel::kMaxServerMessageElements);
    EXPECT_LE(2 * server.bytes, kMaxServerFrame);
    EXPECT_LE(server.elements + server.elements / 3, AudioSystemModel::kMaxServerMessageElements);
}

namespace {

// The process's resident memory in MB.
double residentMegabytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The pair ids of auth.csv's records, in the file's order.
std::vector<std::string> listedPairIds(const std::filesystem::path& file)
{
    std::vector<std::string> ids;
    std::istringstream lines(testsupport::readFile(file));
    std::string line;
    std::getline(lines, line); // the format number
    while (std::getline(lines, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto comma = line.find(',');
        const auto second = line.find(',', comma + 1);
        if (comma == std::string::npos || second == std::string::npos)
            continue;
        ids.push_back(PairIdText(MakePairId(line.substr(comma + 1, second - comma - 1), line.substr(0, comma))));
    }
    return ids;
}

// Records the largest list the panel could have been shown.
struct ListWatcher : AuthorisationListener
{
    explicit ListWatcher(const Authorisation& list) : list(list) {}
    void requestAdded() override { most = std::max(most, list.getRequests().size()); }
    void requestChanged() override {}
    void requestRemoved() override {}
    const Authorisation& list;
    std::size_t most = 0;
};

// Counts the turns of the message loop a 10 ms timer got, and the longest
// wait between two of them.
struct LoopWatch : juce::Timer
{
    LoopWatch() { startTimer(10); }
    ~LoopWatch() override { stopTimer(); }
    void timerCallback() override
    {
        const auto now = std::chrono::steady_clock::now();
        longest = std::max(longest, now - last);
        last = now;
        ++ticks;
    }
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    std::size_t ticks = 0;
};

} // namespace

// Thousands of remote identities each subscribe (a hundred machines
// changing their client keys, as hostile ones may): the server keeps 64
// unapproved records and announces each one it drops, and the window's list
// follows it, never longer than the server's, ending with exactly the
// server's records (in the order it was told of them). The machines ask in turn, one identity each a round: the
// server gives each machine's identities their handshakes one a second after
// the first three.
TEST_F(ClientAgainstServer, AFloodOfRemoteIdentitiesLeavesTheListAtWhatTheServerKeeps)
{
    std::string why;
    std::vector<std::string> machines;
    if (!testsupport::enterNetworkWithRemotePeer(why) || !testsupport::addPeerAddresses(100, machines, why))
        GTEST_SKIP() << "no remote peer can be played here: " << why;
    const auto port = startListening();
    startClient();
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getServers().size() == 1; }));
    Authorisation& list = *m_model->getServers().getServers().begin()->second->getAuthorisation();
    ListWatcher watcher(list);
    list.addListener(&watcher);
    LoopWatch loopWatch;
    const double memoryBefore = residentMegabytes();

    constexpr int kIdentities = 2000;
    const std::string host = "laptop";
    std::atomic<bool> flooded{false};
    std::atomic<bool> failed{false};
    std::thread flood([&] {
        // Twenty identities from each machine, a round of one from every
        // machine at a time, each on a connection of its own.
        const int perMachine = kIdentities / static_cast<int>(machines.size());
        for (int i = 0; i < perMachine && !failed; ++i)
        {
            for (std::size_t m = 0; m < machines.size() && !failed; ++m)
            {
                testsupport::ProtocolClient remote(port, machines[m]);
                remote.sendDetails(host, "key-" + std::to_string(m) + "-" + std::to_string(i));
                if (!remote.receiveStartingWith("<client-details"))
                    failed = true;
                remote.send("<device-subscribe devid=\"1\" subscribe=\"true\"/>");
                // Everything it sent has been handled once its keep-alive is echoed.
                remote.send("<keep-alive/>");
                if (!remote.receiveStartingWith("<keep-alive") || !remote.leave())
                    failed = true;
            }
        }
        flooded = true;
    });
    // The requests are told as the server's budget allows, the machines in
    // turn, so the window holds the server's records in the order it was told
    // of them: compared as sets.
    const auto sorted = [](std::vector<std::string> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    const auto shownIds = [&] {
        std::vector<std::string> ids;
        for (const auto& request : list.getRequests())
            ids.push_back(request.pairId);
        return sorted(ids);
    };
    const bool applied =
        m_loop.runUntil([&] { return failed || (flooded && shownIds() == sorted(listedPairIds(authFile()))); },
                        std::chrono::seconds(120));
    const auto floodTicks = loopWatch.ticks;
    flood.join();
    ASSERT_FALSE(failed);
    ASSERT_TRUE(applied);
    list.removeListener(&watcher);

    EXPECT_LE(watcher.most, Authorisation::kMaxUnapproved);
    const std::vector<std::string> shown = shownIds();
    EXPECT_EQ(shown, sorted(listedPairIds(authFile())));
    EXPECT_EQ(shown.size(), Authorisation::kMaxUnapproved);
    EXPECT_GT(floodTicks, 0u) << "the message loop was never free while the flood was applied";
    std::printf("[ figures  ] %d identities: list at most %zu, timer served %zu times, longest wait %.1f ms, "
                "resident memory %.1f -> %.1f MB\n",
                kIdentities, watcher.most, floodTicks,
                std::chrono::duration<double, std::milli>(loopWatch.longest).count(), memoryBefore,
                residentMegabytes());
}

// The approval list at its bound (64 records not approved) and one approved
// record: the user withdraws that approval, then newcomers ask. At every
// step the window's list is the server's auth.csv, record for record.
TEST_F(ClientAgainstServer, TheApprovalListIsTheServersAfterAWithdrawalAndNewcomers)
{
    const auto host = [](int i) { return "desk-" + std::to_string(i); };
    const auto key = [](int i) { return "desk-key-" + std::to_string(i); };
    std::string file = "1\r\n" + key(100) + "," + host(100) + ",approved\r\n";
    for (int i = 0; i < static_cast<int>(Authorisation::kMaxUnapproved); ++i)
        file += key(i) + "," + host(i) + ",not approved\r\n";
    std::filesystem::create_directories(authFile().parent_path());
    testsupport::writeFile(authFile(), file);
    const auto port = startListening();
    startClient();
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getServers().size() == 1; }));
    Authorisation& list = *m_model->getServers().getServers().begin()->second->getAuthorisation();
    const auto shown = [&] {
        std::vector<std::string> ids;
        for (const auto& request : list.getRequests())
            ids.push_back(request.pairId);
        return ids;
    };
    const auto unapproved = [&] {
        return std::count_if(list.getRequests().begin(), list.getRequests().end(),
                             [](const AuthorisationRequest& request) { return !request.authorised; });
    };
    const auto agrees = [&] { return shown() == listedPairIds(authFile()); };
    ASSERT_TRUE(m_loop.runUntil([&] { return list.getRequests().size() == Authorisation::kMaxUnapproved + 1; }));
    EXPECT_TRUE(agrees());

    // The user withdraws the approval: the server drops its oldest record
    // not approved and says so, and the window's list follows.
    const auto withdrawn = PairIdText(MakePairId(host(100), key(100)));
    list.reject(host(100), withdrawn);
    ASSERT_TRUE(m_loop.runUntil([&] { return !list.getRequests().front().authorised; }));
    ASSERT_TRUE(m_loop.runUntil(agrees)) << shown().size() << " shown";
    EXPECT_EQ(unapproved(), static_cast<long>(Authorisation::kMaxUnapproved));
    EXPECT_EQ(list.getRequests().front().pairId, withdrawn);

    // Newcomers each take the place of the oldest record not approved (the
    // first of them that of the one just withdrawn, which comes first).
    for (int i = 200; i < 203; ++i)
    {
        testsupport::ProtocolClient newcomer(port);
        newcomer.sendDetails(host(i), key(i));
        ASSERT_TRUE(newcomer.receiveStartingWith("<client-details"));
        newcomer.send("<device-subscribe devid=\"1\" subscribe=\"true\"/>");
        const auto id = PairIdText(MakePairId(host(i), key(i)));
        ASSERT_TRUE(m_loop.runUntil([&] { return list.getRequests().back().pairId == id; })) << i;
        ASSERT_TRUE(m_loop.runUntil(agrees)) << i;
        EXPECT_EQ(unapproved(), static_cast<long>(Authorisation::kMaxUnapproved)) << i;
    }

    // A window that connects now is handed the same list.
    m_model->removeListener(m_processor.get());
    m_model->stop();
    m_model.reset();
    startClient();
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getServers().size() == 1; }));
    Authorisation& fresh = *m_model->getServers().getServers().begin()->second->getAuthorisation();
    const auto freshIds = [&] {
        std::vector<std::string> ids;
        for (const auto& request : fresh.getRequests())
            ids.push_back(request.pairId);
        return ids;
    };
    const auto listed = listedPairIds(authFile());
    EXPECT_TRUE(m_loop.runUntil([&] { return freshIds().size() == listed.size(); })) << freshIds().size();
    EXPECT_EQ(freshIds(), listed);
}

// Half a million approvals in auth.csv: the client is told of the newest of
// them, each in a message within its bounds, and stays connected through
// its keep-alive rounds instead of falling behind the handshake.
TEST_F(ClientAgainstServer, HalfAMillionApprovalsKeepNoWindowOut)
{
    constexpr int kApproved = 500000;
    constexpr std::size_t kToldAtHandshake = 1024;
    std::string file = "1\r\n";
    for (int i = 0; i < kApproved; ++i)
        file += "key-" + std::to_string(i) + ",host-" + std::to_string(i) + ",approved\r\n";
    std::filesystem::create_directories(authFile().parent_path());
    testsupport::writeFile(authFile(), file);
    startServerWith({testsupport::kQuindelQAUsb.name});
    startClient();
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getDevices().size() == 1; }, std::chrono::seconds(60)))
        << m_server->errors();
    Authorisation& list = *m_model->getServers().getServers().begin()->second->getAuthorisation();
    ASSERT_TRUE(m_loop.runUntil([&] { return list.getRequests().size() == kToldAtHandshake; }));
    EXPECT_EQ(list.getRequests().back().hostName, "host-" + std::to_string(kApproved - 1));

    // Two of the client's keep-alive rounds later it is still connected.
    const std::string keptAlive = "Keep alive received from ";
    const std::size_t rounds = testsupport::occurrences(m_server->output(), keptAlive);
    ASSERT_TRUE(m_loop.runUntil([&] { return testsupport::occurrences(m_server->output(), keptAlive) >= rounds + 2; }))
        << m_server->errors();
    EXPECT_EQ(testsupport::occurrences(m_server->output(), "Disconnected from client "), 0u);
    EXPECT_EQ(m_model->getDevices().size(), 1u);
}

namespace {

// Every shipped model that Classes.xml names and that has a description.
std::vector<std::string> shippedModels()
{
    std::vector<std::string> models;
    tinyxml2::XMLDocument classes;
    const auto folder = testsupport::EmulatorDaemon::shippedDevices();
    if (classes.LoadFile((folder / "Classes.xml").string().c_str()) != tinyxml2::XML_SUCCESS || !classes.RootElement())
        return models;
    for (const auto* entry = classes.RootElement()->FirstChildElement("class"); entry;
         entry = entry->NextSiblingElement("class"))
        if (entry->GetText() && std::filesystem::exists(folder / (std::string(entry->GetText()) + ".xml")))
            models.emplace_back(entry->GetText());
    return models;
}

class EveryShippedModel : public ClientAgainstServer, public ::testing::WithParamInterface<std::string>
{};

std::string modelCaseName(const ::testing::TestParamInfo<std::string>& info)
{
    std::string name;
    for (const char c : info.param)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

} // namespace

// The server's full bundle carries every described item, the temperature
// and fan readings it repeats every few seconds among them: the client
// built from the same description knows every id it gets.
TEST_P(EveryShippedModel, KnowsEveryIdOfTheServersFullBundle)
{
    LogCapture log;
    StartEmulator({GetParam()});
    startListening();
    startClient();
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getDevices().size() == 1; }));
    auto device = m_model->getDevices().find({0, -1});
    ASSERT_TRUE(device);
    ASSERT_EQ(device->getModel(), GetParam());
    ASSERT_TRUE(device->getFirmware() && device->getFirmware()->getVersion());
    // The bundle after the client details is one message: once the firmware
    // version has come, the whole bundle has been applied.
    ASSERT_TRUE(m_loop.runUntil([&] { return !device->getFirmware()->getVersion()->getValue().empty(); }));
    device->subscribe();
    // A set of the nickname is echoed after the subscription's bundle.
    device->setNickname("Sweep");
    ASSERT_TRUE(m_loop.runUntil([&] { return device->getNicknameValue() == "Sweep"; }));
    EXPECT_FALSE(log.contains("unknown ID")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(ShippedModels, EveryShippedModel, ::testing::ValuesIn(shippedModels()), modelCaseName);
