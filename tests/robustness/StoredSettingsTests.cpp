// What the server tells its clients about the settings it keeps in a
// device's App Storage block, and what it stops or dies with, with the real
// server, the emulator daemon and scripted clients: a block write the device
// refuses is never reported as held, a server killed in the middle of
// writing the block leaves the device the block it held or the one being
// written, and Ctrl-C ends the server in a few seconds also when the driver
// answers nothing.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/robustness/DeviceClient.h"
#include "tests/support/EmulatorDaemon.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"

namespace robustness {
namespace {

using namespace testsupport;

constexpr const char* kUsbModel = kQuindelQAUsb.name;
// Where the interface keeps its App Storage block, and in it the nickname
// slot of its first output ("Monitor L").
constexpr std::uint32_t kBlockOffset = 0x200;
constexpr std::uint32_t kFirstOutputNickname = kBlockOffset + 2308;
constexpr std::uint32_t kNicknameSlot = 12;
// The flash command of the reference interfaces, as the emulator logs it.
constexpr const char* kFlashCommand = "2048/2 [06000000]";

class StoredSettings : public EmulatorServerTest
{
protected:
    // The server, and a client that has seen `models` arrive.
    std::unique_ptr<DeviceClient> StartServer(const std::vector<std::string>& models)
    {
        m_port = startListening();
        auto client = std::make_unique<DeviceClient>(m_port);
        for (const auto& model : models)
        {
            const auto id = client->waitForArrival(model);
            EXPECT_TRUE(id) << model << " did not arrive:\n" << m_server->errors();
            if (id)
                m_ids[model] = *id;
        }
        return client;
    }

    // The "nickname" item of the device's first output.
    std::optional<std::uint32_t> OutputNickname(const DeviceClient& client, std::uint32_t id)
    {
        return itemIdIn(client.description(id), "<outputs", "nickname");
    }

    // The first output's nickname as the device holds it in its block.
    std::string DeviceOutputNickname()
    {
        const auto slot = m_emulator->appSpace(kUsbModel, kFirstOutputNickname, kNicknameSlot);
        return std::string(slot.begin(), std::find(slot.begin(), slot.end(), std::uint8_t{0}));
    }

    // Every reference model served, each with a nickname set, and the
    // emulator's command log holding what came after the sets.
    void SetNicknames()
    {
        for (const auto& model : kReferenceModels)
            m_models.emplace_back(model.name);
        StartEmulator(m_models);
        m_client = StartServer(m_models);
        for (const auto& model : m_models)
        {
            ASSERT_TRUE(m_client->subscribe(m_ids[model]));
        }
        m_emulator->clearCommandLog();
        for (const auto& model : m_models)
        {
            ASSERT_TRUE(m_client->setNickname(m_ids[model], "Before stop")) << model;
        }
    }

    // The devices (by their handle in the log) whose flash store the
    // emulator took since the sets.
    std::set<std::string> StoredDevices() const
    {
        std::set<std::string> devices;
        for (const auto& line : m_emulator->commandLog())
        {
            // "<sequence> <device handle> <category>/<command> [...] ..."
            const auto handle = line.find(' ') + 1;
            if (line.find(kFlashCommand) != std::string::npos)
                devices.insert(line.substr(handle, line.find(' ', handle) - handle));
        }
        return devices;
    }

    // The emulator daemon stopped (SIGSTOP), then Ctrl-C to the server: it
    // ends within 10 s with status 0. A server that waited out its commands
    // took over a minute; one whose library waited for the silent daemon to
    // give a thread new to a driver a connection of its own, 10 s for each
    // root driver.
    void CtrlCWithTheDaemonStopped()
    {
        ChildProcess& daemon = *m_emulator->daemon();
        daemon.signal(SIGSTOP);
        const auto interrupted = std::chrono::steady_clock::now();
        m_server->signal(SIGINT);
        const auto status = m_server->wait(std::chrono::seconds(10));
        const auto took = std::chrono::steady_clock::now() - interrupted;
        daemon.signal(SIGCONT);
        ASSERT_TRUE(status) << "still running 10 s after Ctrl-C:\n" << m_server->errors();
        EXPECT_EQ(*status, 0) << m_server->errors();
        RecordProperty("StopMs", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }

    std::map<std::string, std::uint32_t> m_ids;
    std::uint16_t m_port = 0;
    std::vector<std::string> m_models;
    std::unique_ptr<DeviceClient> m_client;
};

// How the device fails the writes of the block.
struct RefusalCase
{
    const char* name;
    std::vector<std::string> fault;
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class RefusedBlock : public StoredSettings, public ::testing::WithParamInterface<RefusalCase>
{};

// A nickname kept in the App Storage block, set while the device fails the
// block's writes: once the server gives the block up, the set's echo, a new
// client and a restarted server all give the nickname the device holds.
TEST_P(RefusedBlock, NicknameIsReportedAsTheDeviceHoldsIt)
{
    const RefusalCase& c = GetParam();
    StartEmulator({kUsbModel});
    auto client = StartServer({kUsbModel});
    const std::uint32_t id = m_ids[kUsbModel];
    ASSERT_TRUE(client->subscribe(id));
    const auto nickname = OutputNickname(*client, id);
    ASSERT_TRUE(nickname) << client->description(id);

    bool matched = false;
    client->sendSet(id, *nickname, "Held");
    client->readUntil([&](const std::string& m) { return reportsItem(m, id, *nickname, "Held"); }, matched);
    ASSERT_TRUE(matched) << m_server->errors();
    ASSERT_TRUE(waitUntil([&] { return DeviceOutputNickname() == "Held"; }));

    ASSERT_TRUE(m_emulator->control(c.fault).ok());
    const std::string held = "Held";
    const std::string notHeld = "Refused";
    client->sendSet(id, *nickname, "Refused");
    ASSERT_TRUE(m_server->waitForError("Error setting App Storage data: ", std::chrono::seconds(20)));
    EXPECT_TRUE(m_server->waitForError("given up after 4 attempts", std::chrono::seconds(20))) << m_server->errors();
    const auto read =
        client->readUntil([&](const std::string& m) { return reportsItem(m, id, *nickname, held); }, matched);
    EXPECT_TRUE(matched) << m_server->errors();
    for (const auto& message : read)
        EXPECT_FALSE(reportsItem(message, id, *nickname, notHeld)) << message;
    EXPECT_EQ(DeviceOutputNickname(), held);

    // A client that comes now, and one that comes once the device takes
    // writes again, hear what the device holds.
    DeviceClient newcomer(m_port);
    auto bundle = newcomer.subscribe(id);
    ASSERT_TRUE(bundle);
    EXPECT_TRUE(reportsItem(*bundle, id, *nickname, held)) << *bundle;
    ASSERT_TRUE(m_emulator->control({"fault", "clear"}).ok());
    ASSERT_TRUE(client->served());
    DeviceClient later(m_port);
    bundle = later.subscribe(id);
    ASSERT_TRUE(bundle);
    EXPECT_TRUE(reportsItem(*bundle, id, *nickname, held)) << *bundle;

    // So does the server started again.
    ASSERT_EQ(stop(*m_server), 0);
    client = StartServer({kUsbModel});
    bundle = client->subscribe(m_ids[kUsbModel]);
    ASSERT_TRUE(bundle);
    EXPECT_TRUE(reportsItem(*bundle, m_ids[kUsbModel], *nickname, held)) << *bundle;
}

INSTANTIATE_TEST_SUITE_P(, RefusedBlock,
                         ::testing::Values(
                             // Left undone (for 30 s, cleared once given up): longer than
                             // the server tries the block, also on a loaded machine.
                             RefusalCase{"Undone", {"fault", "refuse", "2048", "1", "1", "30000"}},
                             // Answered with a failure until cleared: the first of the
                             // block's requests fails, and the rest are not sent.
                             RefusalCase{"Failed", {"fault", "status", "2048", "1", "1"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// What stands, planted, where the server keeps its copy of the block while
// the block goes to the device (or beside it, where the new copy is made).
struct PlantCase
{
    const char* name;
    bool besideTheCopy; // at the new copy's path instead of the copy's
    bool secondName;    // a hard link instead of a symbolic one
};

void PrintTo(const PlantCase& c, std::ostream* out)
{
    *out << c.name;
}

class PlantedCopyPath : public StoredSettings, public ::testing::WithParamInterface<PlantCase>
{
protected:
    // The copy of the device's block, named after its model and serial
    // number as the description gives them.
    std::filesystem::path CopyPath(const std::string& description) const
    {
        const auto plain = [](std::string text) {
            for (char& c : text)
            {
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                    c = '_';
            }
            return text;
        };
        static const std::regex kSerial(" serial-number=\"([^\"]*)\"");
        std::smatch serial;
        EXPECT_TRUE(std::regex_search(description, serial, kSerial)) << description;
        return root() / "ProgramData" / "Kestrovan" / "Sonavir" / "Server" / "AppStorage" /
               (plain(kUsbModel) + "_" + plain(serial[1].str()) + ".block");
    }
};

// A link or a second name of a file outside the server's folders, planted
// where the block's copy goes: the set goes through and the device holds the
// nickname, the file is untouched, and the copy, made as a new file and
// removed once the device took the block, leaves nothing behind.
TEST_P(PlantedCopyPath, TheBlocksCopyIsNeverWrittenThroughIt)
{
    const PlantCase& c = GetParam();
    StartEmulator({kUsbModel});
    auto client = StartServer({kUsbModel});
    const std::uint32_t id = m_ids[kUsbModel];
    ASSERT_TRUE(client->subscribe(id));
    const auto nickname = OutputNickname(*client, id);
    ASSERT_TRUE(nickname);
    const std::filesystem::path copy = CopyPath(client->description(id));
    ASSERT_TRUE(std::filesystem::is_directory(copy.parent_path())) << copy;

    const std::filesystem::path victim = root() / "outside";
    const std::string precious = "not the server's to write";
    writeFile(victim, precious);
    const std::filesystem::path planted = c.besideTheCopy ? std::filesystem::path(copy.string() + ".tmp") : copy;
    if (c.secondName)
        std::filesystem::create_hard_link(victim, planted);
    else
        std::filesystem::create_symlink(victim, planted);

    bool matched = false;
    client->sendSet(id, *nickname, "Planted");
    client->readUntil([&](const std::string& m) { return reportsItem(m, id, *nickname, "Planted"); }, matched);
    ASSERT_TRUE(matched) << m_server->errors();
    EXPECT_TRUE(waitUntil([&] { return DeviceOutputNickname() == "Planted"; }, std::chrono::seconds(30)))
        << m_server->errors();
    const auto nothingLeft = [&] {
        return !std::filesystem::exists(std::filesystem::symlink_status(copy)) &&
               !std::filesystem::exists(std::filesystem::symlink_status(copy.string() + ".tmp"));
    };
    EXPECT_TRUE(waitUntil(nothingLeft, std::chrono::seconds(30))) << "left in " << copy.parent_path();
    EXPECT_EQ(readFile(victim), precious);
    EXPECT_EQ(std::filesystem::hard_link_count(victim), 1u);
    EXPECT_EQ(m_server->errors().find("Unable to keep a copy of the App Storage block"), std::string::npos)
        << m_server->errors();
}

INSTANTIATE_TEST_SUITE_P(, PlantedCopyPath,
                         ::testing::Values(PlantCase{"LinkAtTheCopy", false, false},
                                           PlantCase{"SecondNameAtTheCopy", false, true},
                                           PlantCase{"LinkBesideTheCopy", true, false},
                                           PlantCase{"SecondNameBesideTheCopy", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server killed at random moments of a flood of sets that rewrite the
// block, and started again each time: the device holds, and the restarted
// server reports, the last nickname the server echoed or one set after it;
// where an older one comes back, an error line names the loss.
TEST_F(StoredSettings, KillsDuringASetFloodLoseNothingEchoedSilently)
{
    StartEmulator({kUsbModel});
    auto client = StartServer({kUsbModel});
    ASSERT_TRUE(client->subscribe(m_ids[kUsbModel]));
    const auto nickname = OutputNickname(*client, m_ids[kUsbModel]);
    ASSERT_TRUE(nickname);

    std::mt19937 random(std::random_device{}());
    constexpr int kKills = 20;
    constexpr int kSetsPerFlood = 40;
    int completed = 0;
    for (int kill = 0; kill < kKills; ++kill)
    {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const std::uint32_t id = m_ids[kUsbModel];
        const auto value = [&](int set) { return "K" + std::to_string(kill) + "-" + std::to_string(set); };
        for (int set = 0; set < kSetsPerFlood; ++set)
            client->sendSet(id, *nickname, value(set));
        // The flood under way, then the kill at a random moment of it.
        int lastEchoed = -1;
        const auto note = [&](const std::string& message) {
            for (int set = lastEchoed + 1; set < kSetsPerFlood; ++set)
            {
                if (reportsItem(message, id, *nickname, value(set)))
                    lastEchoed = set;
            }
        };
        bool matched = false;
        client->readUntil(
            [&](const std::string& message) {
                note(message);
                return lastEchoed >= 0;
            },
            matched);
        ASSERT_TRUE(matched) << m_server->errors();
        const auto pause = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random));
        std::this_thread::sleep_for(pause); // not a wait for anything: the kill's random moment
        m_server->signal(SIGKILL);
        ASSERT_EQ(m_server->wait(), 128 + SIGKILL);
        // Echoes the server sent before it died.
        while (auto message = client->next(std::chrono::milliseconds(500)))
            note(*message);

        client = StartServer({kUsbModel});
        const auto bundle = client->subscribe(m_ids[kUsbModel]);
        ASSERT_TRUE(bundle);
        int reported = -1;
        for (int set = 0; set < kSetsPerFlood; ++set)
        {
            if (reportsItem(*bundle, m_ids[kUsbModel], *nickname, value(set)))
                reported = set;
        }
        const std::string errors = m_server->errors();
        const bool lossNamed = errors.find("the changes made since that store are lost") != std::string::npos ||
                               errors.find("the settings it held are lost") != std::string::npos;
        EXPECT_TRUE(reported >= lastEchoed || lossNamed)
            << "echoed " << value(lastEchoed) << ", reported after the restart:\n"
            << *bundle << "\n"
            << errors;
        if (reported >= 0)
        {
            EXPECT_EQ(DeviceOutputNickname(), value(reported));
        }
        if (errors.find("completed it from the copy kept while it was sent") != std::string::npos)
            ++completed;
    }
    // How many kills cut the block short depends on their moments.
    RecordProperty("BlocksCompletedFromTheCopy", completed);
}

// Ctrl-C while the driver answers nothing and flash stores are due: the
// server ends within seconds instead of waiting out every command's
// time-out, and says which devices it could not store.
TEST_F(StoredSettings, CtrlCWhileTheDriverDoesNotAnswer)
{
    ASSERT_NO_FATAL_FAILURE(SetNicknames());
    ASSERT_NO_FATAL_FAILURE(CtrlCWithTheDaemonStopped());

    // The sets' stores were due 2 s after them: unless this process stalled
    // that long before the stop, none was made, and the error log names
    // every device. (The daemon stops only once one of its threads is
    // scheduled to take the signal, so on a loaded machine it may still take
    // the stores sent at the stop.)
    const bool stored = !StoredDevices().empty();
    RecordProperty("StoresTaken", stored ? 1 : 0);
    if (!stored)
    {
        for (const auto& model : m_models)
        {
            EXPECT_NE(m_server->errors().find("The settings of device " + std::to_string(m_ids[model]) +
                                              " could not be stored in its flash before the stop"),
                      std::string::npos)
                << m_server->errors();
        }
    }
}

// Ctrl-C while the driver answers nothing, its stores all taken before it
// fell silent: nothing is due at the stop, and no command was left
// unanswered, yet closing the root drivers is not held up.
TEST_F(StoredSettings, CtrlCAfterTheStoresWhileTheDriverDoesNotAnswer)
{
    ASSERT_NO_FATAL_FAILURE(SetNicknames());
    ASSERT_TRUE(waitUntil([&] { return StoredDevices().size() == m_models.size(); }, std::chrono::seconds(30)))
        << m_server->errors();
    ASSERT_NO_FATAL_FAILURE(CtrlCWithTheDaemonStopped());
    EXPECT_EQ(m_server->errors().find("could not be stored in its flash before the stop"), std::string::npos)
        << m_server->errors();
}

} // namespace
} // namespace robustness
