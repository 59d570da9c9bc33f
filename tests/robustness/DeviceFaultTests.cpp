// Faults on the device side of the running server, with the real server,
// the emulator daemon and scripted clients, each test in a system root of
// its own: an interface that leaves in the middle of a stream of sets, the
// server killed while a flash store is due, the emulated driver restarted
// under the server, and a device that refuses application-space writes.
// Throughout, the server keeps running, keeps serving its clients and the
// other devices, and loses nothing it reported as done.

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/robustness/DeviceClient.h"
#include "tests/support/EmulatorDaemon.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"

namespace robustness {
namespace {

using namespace testsupport;
using testsupport::ChildProcess;

constexpr const char* kUsbModel = kQuindelQAUsb.name;         // root driver of class 1
constexpr const char* kOtherUsbModel = kMoravelMD3.name;       // the same root driver
constexpr const char* kThunderboltModel = kQuindelQB.name;     // root driver of class 0
constexpr std::uint32_t kUsbAppSpaceSize = 0x1C00;

// The flash command of the reference interfaces (notification 6), as the
// emulator logs it.
constexpr const char* kFlashCommand = "2048/2 [06000000]";
// A write of the nickname field (offset 0x20, 32 bytes).
constexpr const char* kNicknameWrite = "2048/1 [2000000020000000";

std::size_t countOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

bool logHolds(const std::vector<std::string>& log, const std::string& part)
{
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

class DeviceFaults : public EmulatorServerTest
{
protected:
    // Set by a test that makes a mount fail on purpose.
    bool m_mountMayFail = false;

    // The server, and a client that has seen `models` arrive.
    std::unique_ptr<DeviceClient> StartServer(const std::vector<std::string>& models)
    {
        setSetting("KeepaliveTimeout", 60); // clients idle through flash delays
        const std::uint16_t port = startListening();
        m_port = port;
        auto client = std::make_unique<DeviceClient>(port);
        for (const auto& model : models) {
            const auto id = client->waitForArrival(model);
            EXPECT_TRUE(id) << model << " did not arrive:\n" << m_server->output() << m_server->errors();
            if (id)
                m_ids[model] = *id;
        }
        return client;
    }

    void TearDown() override
    {
        if (m_server && m_server->running()) {
            EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
        }
        if (m_server) {
            // Device errors are logged where they happen; none may escape
            // from a device's pass to the device manager.
            const std::string errors = m_server->errors();
            for (const char* escaped : {" -ERROR- Error applying a set to ", " -ERROR- Error polling ",
                                        " -ERROR- Error handling an event of ", " -ERROR- Error storing the state of ",
                                        " -ERROR- Error mounting device "}) {
                if (m_mountMayFail && std::string(escaped) == " -ERROR- Error mounting device ")
                    continue;
                EXPECT_EQ(errors.find(escaped), std::string::npos) << errors;
            }
        }
        m_emulator.reset();
    }

    // The nickname field as the device holds it now.
    std::vector<std::uint8_t> deviceNickname(const std::string& device)
    {
        return m_emulator->appSpace(device, kNicknameOffset, kNicknameLength);
    }

    // Waits until the device holds `nickname` in its nickname field.
    bool deviceHolds(const std::string& device, const std::string& nickname)
    {
        return testsupport::waitUntil([&] { return deviceNickname(device) == nicknameField(nickname); },
                                      std::chrono::seconds(20));
    }

    // A set that is echoed and reaches the device.
    void expectServed(DeviceClient& client, const std::string& model, std::uint32_t id, const std::string& nickname)
    {
        SCOPED_TRACE(model + " (device " + std::to_string(id) + ")");
        EXPECT_TRUE(client.setNickname(id, nickname)) << m_server->errors();
        EXPECT_TRUE(deviceHolds(model, nickname)) << hexOf(deviceNickname(model));
    }

    std::map<std::string, std::uint32_t> m_ids;
    std::uint16_t m_port = 0;
};

// How an interface leaves while a client is setting one value after another.
struct LeaveCase
{
    const char* name;
    // The control request that makes it go.
    std::vector<std::string> request;
    // The command it goes in the middle of, as the emulator logs it.
    const char* during;
};

void PrintTo(const LeaveCase& c, std::ostream* out)
{
    *out << c.name;
}

class InterfaceLeaving : public DeviceFaults, public ::testing::WithParamInterface<LeaveCase>
{
};

TEST_P(InterfaceLeaving, InTheMiddleOfAStreamOfSets)
{
    StartEmulator({kUsbModel, kOtherUsbModel, kThunderboltModel});
    auto client = StartServer({kUsbModel, kOtherUsbModel, kThunderboltModel});
    ASSERT_EQ(m_ids.size(), 3u);
    const std::uint32_t leaving = m_ids[kUsbModel];
    for (const auto& [model, id] : m_ids)
        ASSERT_TRUE(client->subscribe(id)) << model;

    // Sets go out a few at a time, each with a value of its own; after the
    // first have been echoed the interface is made to go, and the stream
    // runs on until its removal arrives.
    constexpr int kInFlight = 4;
    constexpr int kEchoesBeforeLeaving = 10;
    int sent = 0;
    int echoed = 0;
    std::unique_ptr<ChildProcess> leave;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!client->removed(leaving) && std::chrono::steady_clock::now() < deadline) {
        for (; sent - echoed < kInFlight; ++sent)
            client->sendNickname(leaving, "Stream " + std::to_string(sent));
        if (!leave && echoed >= kEchoesBeforeLeaving)
            leave = m_emulator->startControl(GetParam().request);
        const auto message = client->next(std::chrono::seconds(20));
        ASSERT_TRUE(message) << "neither an echo nor the removal came:\n" << m_server->errors();
        if (reportsNickname(*message, leaving, "Stream " + std::to_string(echoed)))
            ++echoed;
    }
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->wait(), 0) << leave->output() << leave->errors();
    if (GetParam().during) {
        const auto log = m_emulator->commandLog();
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
            return line.find(GetParam().during) != std::string::npos && line.ends_with(" vanished");
        })) << ::testing::PrintToString(log);
    }
    ASSERT_TRUE(client->removed(leaving)) << "no removal after " << sent << " sets:\n" << m_server->errors();
    EXPECT_TRUE(m_server->running());
    EXPECT_TRUE(client->served());

    // Sets for the gone device are dropped: the set for another device
    // that follows them is the next thing the client hears of.
    const std::uint32_t other = m_ids[kOtherUsbModel];
    client->sendNickname(leaving, "Gone");
    client->sendNickname(other, "Still here");
    bool matched = false;
    const auto read = client->readUntil(
        [&](const std::string& message) { return reportsNickname(message, other, "Still here"); }, matched);
    EXPECT_TRUE(matched) << m_server->errors();
    for (const auto& message : read)
        EXPECT_FALSE(message.starts_with("<set devid=\"" + std::to_string(leaving) + "\">")) << message;
    EXPECT_TRUE(deviceHolds(kOtherUsbModel, "Still here"));
    expectServed(*client, kThunderboltModel, m_ids[kThunderboltModel], "Other driver");

    // Back again it is a new device, and takes sets.
    EXPECT_TRUE(m_emulator->control({"plug", kUsbModel}).ok());
    const auto again = client->waitForArrival(kUsbModel, leaving);
    ASSERT_TRUE(again) << m_server->output() << m_server->errors();
    for (const auto& [model, id] : m_ids)
        EXPECT_NE(*again, id) << model;
    ASSERT_TRUE(client->subscribe(*again));
    expectServed(*client, kUsbModel, *again, "Plugged again");
    // Only the one that left was removed.
    EXPECT_EQ(client->removals(), std::vector<std::uint32_t>{leaving});
}

INSTANTIATE_TEST_SUITE_P(, InterfaceLeaving,
                         ::testing::Values(LeaveCase{"Unplugged", {"unplug", kUsbModel}, nullptr},
                                           // The next application-space write finds it gone.
                                           LeaveCase{"VanishedDuringAWrite", {"fault", "vanish", "2048", "1", "1"},
                                                     kNicknameWrite}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server killed between a set and its flash store: the device keeps in
// flash exactly what it stored last, comes back with that after a power
// cycle, and the restarted server serves it and stores it again.
TEST_F(DeviceFaults, KillDuringTheFlashDelayKeepsTheLastStoredState)
{
    StartEmulator({kUsbModel});
    auto client = StartServer({kUsbModel});
    const std::uint32_t id = m_ids[kUsbModel];
    ASSERT_TRUE(client->subscribe(id));

    // A set, then its store 2 to 3 seconds later.
    m_emulator->clearCommandLog();
    ASSERT_TRUE(client->setNickname(id, "Stored"));
    std::vector<std::string> log;
    ASSERT_TRUE(testsupport::waitUntil([&] { return logHolds(log = m_emulator->commandLog(), kFlashCommand); },
                                       std::chrono::seconds(20)));
    const auto stored = m_emulator->storedSettings(kUsbModel);
    const auto atStore = m_emulator->appSpace(kUsbModel, 0, kUsbAppSpaceSize);
    ASSERT_TRUE(stored);
    ASSERT_EQ(atStore.size(), kUsbAppSpaceSize);
    EXPECT_TRUE(*stored == atStore) << "the stored copy is not the application space it was taken from";

    // A second set, and the kill before its store is due (2 s at least).
    m_emulator->clearCommandLog();
    ASSERT_TRUE(client->setNickname(id, "Pending"));
    const auto echoed = std::chrono::steady_clock::now();
    m_server->signal(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(m_server->wait(), 128 + SIGKILL);
    log = m_emulator->commandLog();
    ASSERT_TRUE(logHolds(log, kNicknameWrite)) << "the set never reached the device";
    if (logHolds(log, kFlashCommand)) {
        ASSERT_GT(killed - echoed, std::chrono::seconds(1)) << "stored at once instead of after the flash delay";
        GTEST_SKIP() << "this process stalled past the flash delay before the kill; nothing left to test";
    }

    // The device runs with the change, its flash holds the last store.
    EXPECT_EQ(deviceNickname(kUsbModel), nicknameField("Pending"));
    const auto afterKill = m_emulator->storedSettings(kUsbModel);
    ASSERT_TRUE(afterKill);
    EXPECT_TRUE(*afterKill == *stored) << "the flash changed without a store";

    // Switched off and on, it comes back with what it stored.
    ASSERT_TRUE(m_emulator->control({"reset", kUsbModel}).ok());
    ASSERT_TRUE(testsupport::waitUntil([&] { return deviceNickname(kUsbModel) == nicknameField("Stored"); }));
    EXPECT_TRUE(m_emulator->appSpace(kUsbModel, 0, kUsbAppSpaceSize) == atStore);

    // The restarted server finds it so, stores it at once, and takes sets.
    m_emulator->clearCommandLog();
    client = StartServer({kUsbModel});
    const std::uint32_t again = m_ids[kUsbModel];
    EXPECT_GT(again, 0u);
    const auto bundle = client->subscribe(again);
    ASSERT_TRUE(bundle);
    EXPECT_TRUE(reportsNickname(*bundle, again, "Stored")) << *bundle;
    EXPECT_TRUE(logHolds(m_emulator->commandLog(), kFlashCommand));
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return m_emulator->storedSettings(kUsbModel) == m_emulator->appSpace(kUsbModel, 0, kUsbAppSpaceSize);
    }));
    expectServed(*client, kUsbModel, again, "After restart");
    EXPECT_EQ(m_server->errors().find(" -ERROR- "), std::string::npos) << m_server->errors();
}

// How the emulated driver goes away under the running server.
struct DriverEnd
{
    const char* name;
    int signalNumber;
    int exitStatus;
    // Whether it withdraws its interfaces as it goes. A killed one cannot:
    // its devices are seen to go only when it is back and replaces them.
    bool withdraws;
};

void PrintTo(const DriverEnd& c, std::ostream* out)
{
    *out << c.name;
}

class DriverRestart : public DeviceFaults, public ::testing::WithParamInterface<DriverEnd>
{
};

// The emulated driver ends under the running server and starts again: the
// server serves its clients throughout, its devices go, and they come back
// as new devices with what they had stored.
TEST_P(DriverRestart, UnderTheRunningServer)
{
    StartEmulator({kUsbModel, kThunderboltModel});
    auto client = StartServer({kUsbModel, kThunderboltModel});
    const std::map<std::string, std::uint32_t> before = m_ids;
    const std::uint32_t lastId = std::max(before.at(kUsbModel), before.at(kThunderboltModel));
    for (const auto& [model, id] : before)
        ASSERT_TRUE(client->subscribe(id)) << model;
    // A change the device has stored before the driver goes.
    m_emulator->clearCommandLog();
    ASSERT_TRUE(client->setNickname(before.at(kUsbModel), "Kept"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return logHolds(m_emulator->commandLog(), kFlashCommand); },
                                       std::chrono::seconds(20)));

    EXPECT_EQ(m_emulator->stop(GetParam().signalNumber), GetParam().exitStatus) << m_emulator->daemon()->errors();
    if (GetParam().withdraws) {
        for (const auto& [model, id] : before)
            EXPECT_TRUE(client->waitForRemoval(id)) << model << "\n" << m_server->errors();
    }
    // A set for a device whose driver is gone changes nothing on any device.
    client->sendNickname(before.at(kUsbModel), "Nobody");
    EXPECT_TRUE(client->served());
    EXPECT_TRUE(m_server->running());
    // A client that comes meanwhile is served, and hears of no device that
    // went with its driver.
    DeviceClient late(m_port);
    EXPECT_TRUE(late.served());
    if (GetParam().withdraws) {
        EXPECT_TRUE(late.arrivals().empty());
    }

    std::string why;
    ASSERT_TRUE(m_emulator->start(why)) << why;
    for (const auto& [model, id] : before) {
        EXPECT_TRUE(client->waitForRemoval(id)) << model << "\n" << m_server->errors();
        const auto again = client->waitForArrival(model, lastId);
        ASSERT_TRUE(again) << model << "\n" << m_server->output() << m_server->errors();
        ASSERT_TRUE(client->subscribe(*again));
        m_ids[model] = *again;
        EXPECT_EQ(late.waitForArrival(model, lastId), again);
    }

    // What was stored came back with the device, and the clients see it.
    EXPECT_EQ(deviceNickname(kUsbModel), nicknameField("Kept"));
    const auto bundle = late.subscribe(m_ids[kUsbModel]);
    ASSERT_TRUE(bundle);
    EXPECT_TRUE(reportsNickname(*bundle, m_ids[kUsbModel], "Kept")) << *bundle;

    for (const auto& [model, id] : m_ids)
        expectServed(*client, model, id, "Back " + std::to_string(id));
}

INSTANTIATE_TEST_SUITE_P(, DriverRestart,
                         ::testing::Values(DriverEnd{"Stopped", SIGTERM, 0, true},
                                           DriverEnd{"Killed", SIGKILL, 128 + SIGKILL, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that refuses application-space writes: one error line per
// refused write, the change written again at the next pass, and no flash
// store while the device has refused part of what the clients were told.
// (The emulator answers the refusal after it took the bytes, so what shows
// the store held back is the flash, which keeps the last stored state.)
TEST_F(DeviceFaults, RefusedWritesAreRetriedAndNeverStoredStale)
{
    StartEmulator({kUsbModel});
    auto client = StartServer({kUsbModel});
    const std::uint32_t id = m_ids[kUsbModel];
    ASSERT_TRUE(client->subscribe(id));
    // The flush's line for each refused range.
    const std::string refusedLine = " -ERROR- Error setting AppSpace data: ";
    auto refusals = [&] { return countOf(m_server->errors(), refusedLine); };
    auto storedNickname = [&] {
        const auto stored = m_emulator->storedSettings(kUsbModel);
        if (!stored || stored->size() != kUsbAppSpaceSize)
            return std::vector<std::uint8_t>();
        return std::vector<std::uint8_t>(stored->begin() + kNicknameOffset,
                                         stored->begin() + kNicknameOffset + kNicknameLength);
    };
    auto nicknameWrites = [&](const std::vector<std::string>& log, const char* status) {
        return std::count_if(log.begin(), log.end(), [&](const std::string& line) {
            return line.find(kNicknameWrite) != std::string::npos && line.find(status) != std::string::npos;
        });
    };

    // One refusal: the next pass writes the range again.
    std::size_t before = refusals();
    m_emulator->clearCommandLog();
    ASSERT_TRUE(m_emulator->control({"fault", "status", "2048", "1", "1", "1"}).ok());
    ASSERT_TRUE(client->setNickname(id, "Retried"));
    std::vector<std::string> log;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return nicknameWrites(log = m_emulator->commandLog(), " status=0 ") != 0; }, std::chrono::seconds(20)))
        << ::testing::PrintToString(log);
    std::vector<std::string> writes;
    std::copy_if(log.begin(), log.end(), std::back_inserter(writes),
                 [](const std::string& line) { return line.find(kNicknameWrite) != std::string::npos; });
    ASSERT_EQ(writes.size(), 2u) << ::testing::PrintToString(log);
    EXPECT_NE(writes[0].find(" status=1 "), std::string::npos) << writes[0];
    EXPECT_NE(writes[1].find(" status=0 "), std::string::npos) << writes[1];
    EXPECT_TRUE(testsupport::waitUntil([&] { return refusals() == before + 1; })) << m_server->errors();
    EXPECT_NE(m_server->errors().find(refusedLine + "Error setting AppSpace data: Device returned an error: 1\n"),
              std::string::npos)
        << m_server->errors();
    // Written, it is stored.
    EXPECT_TRUE(testsupport::waitUntil([&] { return storedNickname() == nicknameField("Retried"); },
                                       std::chrono::seconds(20)));
    EXPECT_EQ(refusals(), before + 1) << m_server->errors();

    // Refusals for a while: each pass tries again and says so, and the
    // flash store waits until every write went through.
    before = refusals();
    const std::string heldBack = " -ERROR- Error requesting device to store state in flash: ";
    ASSERT_EQ(countOf(m_server->errors(), heldBack), 0u);
    m_emulator->clearCommandLog();
    ASSERT_TRUE(m_emulator->control({"fault", "status", "2048", "1", "1"}).ok());
    ASSERT_TRUE(client->setNickname(id, "Refused"));
    EXPECT_TRUE(m_server->waitForError(heldBack, std::chrono::seconds(20))) << m_server->errors();
    log = m_emulator->commandLog();
    EXPECT_GE(nicknameWrites(log, " status=1 "), 2) << "the refused write was not tried again";
    EXPECT_EQ(nicknameWrites(log, " status=0 "), 0);
    EXPECT_FALSE(logHolds(log, kFlashCommand)) << "stored while the device refused a change";
    EXPECT_EQ(storedNickname(), nicknameField("Retried"));
    EXPECT_TRUE(m_server->running());
    EXPECT_TRUE(client->served());

    ASSERT_TRUE(m_emulator->control({"fault", "clear"}).ok());
    ASSERT_TRUE(testsupport::waitUntil([&] { return logHolds(log = m_emulator->commandLog(), kFlashCommand); },
                                       std::chrono::seconds(20)));
    EXPECT_EQ(storedNickname(), nicknameField("Refused"));
    EXPECT_TRUE(m_emulator->storedSettings(kUsbModel) == m_emulator->appSpace(kUsbModel, 0, kUsbAppSpaceSize));
    // Every refusal of the device, and nothing else, has its line.
    const auto refused = static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const std::string& line) {
        return line.find(" 2048/1 ") != std::string::npos && line.find(" status=1 ") != std::string::npos;
    }));
    EXPECT_TRUE(testsupport::waitUntil([&] { return refusals() - before == refused; }))
        << refusals() - before << " error lines for " << refused << " refusals";
    expectServed(*client, kUsbModel, id, "Healthy");
}

// A device that arrives with settings the server keeps in its App Storage
// block. The server reads them and leaves them as they are, also when the
// device cannot be read at its arrival: an image it did not read is not the
// device's settings, and must not be written over them.
class SettingsAtArrival : public DeviceFaults
{
protected:
    // A word of the App Storage block that the server carries without
    // using it (offset 6404 of the block, at app-ofs 0x200), and the
    // checksum word that makes the block's word sum 0.
    static constexpr std::uint32_t kBlockOffset = 0x200;
    static constexpr std::uint32_t kBlockSize = 6532;
    static constexpr std::uint32_t kCarriedWord = 6404;
    static constexpr std::uint32_t kChecksumWord = 6528;
    static constexpr std::uint32_t kCarriedValue = 0xC0FFEE01;

    static std::uint32_t wordAt(const std::vector<std::uint8_t>& bytes, std::size_t at)
    {
        return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16
               | std::uint32_t(bytes[at + 3]) << 24;
    }

    static std::string hexWord(std::uint32_t value)
    {
        return hexOf({std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16),
                      std::uint8_t(value >> 24)});
    }

    // Puts a value of the device's own into its block, the way the device
    // itself would (no notification), keeping the block valid.
    void storeCarriedValue()
    {
        auto block = m_emulator->appSpace(kUsbModel, kBlockOffset, kBlockSize);
        ASSERT_EQ(block.size(), kBlockSize);
        for (int i = 0; i < 4; ++i)
            block[kCarriedWord + i] = std::uint8_t(kCarriedValue >> (8 * i));
        std::uint32_t sum = 0;
        for (std::uint32_t at = 0; at < kChecksumWord; at += 4)
            sum += wordAt(block, at);
        const std::string carriedAt = std::to_string(kBlockOffset + kCarriedWord);
        const std::string checksumAt = std::to_string(kBlockOffset + kChecksumWord);
        ASSERT_TRUE(m_emulator->control({"bytes", kUsbModel, carriedAt, hexWord(kCarriedValue)}).ok());
        ASSERT_TRUE(m_emulator->control({"bytes", kUsbModel, checksumAt, hexWord(0u - sum)}).ok());
    }

    // The carried word as the device's flash holds it; 0 without a copy.
    std::uint32_t storedCarriedValue()
    {
        const auto stored = m_emulator->storedSettings(kUsbModel);
        if (!stored || stored->size() < kBlockOffset + kBlockSize)
            return 0;
        return wordAt(*stored, kBlockOffset + kCarriedWord);
    }

    // A client set, and the flash store that follows it.
    void setAndWaitForTheStore(DeviceClient& client, std::uint32_t id, const std::string& nickname)
    {
        m_emulator->clearCommandLog();
        ASSERT_TRUE(client.setNickname(id, nickname));
        ASSERT_TRUE(testsupport::waitUntil([&] { return logHolds(m_emulator->commandLog(), kFlashCommand); },
                                           std::chrono::seconds(20)));
    }

    // The device stores a value of its own, leaves and comes back (after
    // `fault`, when given); a set on whatever the server then serves, and
    // the store after it, leave the value alone. A device whose first read
    // fails is not mounted, writes nothing, and mounts when plugged again.
    void expectKeptAcrossArrival(const std::vector<std::string>& fault, bool firstReadFails = false)
    {
        StartEmulator({kUsbModel});
        auto client = StartServer({kUsbModel});
        const std::uint32_t first = m_ids[kUsbModel];
        ASSERT_TRUE(client->subscribe(first));
        storeCarriedValue();
        setAndWaitForTheStore(*client, first, "Before");
        ASSERT_EQ(storedCarriedValue(), kCarriedValue);

        ASSERT_TRUE(m_emulator->control({"unplug", kUsbModel}).ok());
        ASSERT_TRUE(client->waitForRemoval(first));
        if (!fault.empty()) {
            ASSERT_TRUE(m_emulator->control(fault).ok());
        }
        ASSERT_TRUE(m_emulator->control({"plug", kUsbModel}).ok());
        if (firstReadFails) {
            m_mountMayFail = true;
            ASSERT_TRUE(m_server->waitForError(" -ERROR- Error mounting device " + std::string(kUsbModel) + ": ",
                                               std::chrono::seconds(20)))
                << m_server->errors();
            EXPECT_EQ(m_emulator->appSpace(kUsbModel, kBlockOffset + kCarriedWord, 4),
                      (std::vector<std::uint8_t>{0x01, 0xEE, 0xFF, 0xC0}));
            EXPECT_EQ(storedCarriedValue(), kCarriedValue);
            EXPECT_TRUE(client->served());
            // Without the fault, plugged again, the device is served.
            ASSERT_TRUE(m_emulator->control({"fault", "clear"}).ok());
            ASSERT_TRUE(m_emulator->control({"unplug", kUsbModel}).ok());
            ASSERT_TRUE(m_emulator->control({"plug", kUsbModel}).ok());
        }
        if (const auto again = client->waitForArrival(kUsbModel, first)) {
            ASSERT_TRUE(client->subscribe(*again));
            setAndWaitForTheStore(*client, *again, "After");
        }
        EXPECT_EQ(m_emulator->appSpace(kUsbModel, kBlockOffset + kCarriedWord, 4),
                  (std::vector<std::uint8_t>{0x01, 0xEE, 0xFF, 0xC0}));
        EXPECT_EQ(storedCarriedValue(), kCarriedValue);
    }
};

TEST_F(SettingsAtArrival, AreKeptWhenRead)
{
    expectKeptAcrossArrival({});
}

// The first read of the arriving device fails. Taking the unread image for
// the device's settings would rebuild the block with defaults and write it
// over the device's.
TEST_F(SettingsAtArrival, AreKeptWhenTheFirstReadFails)
{
    // Every read fails (the firmware fields are read before the image).
    expectKeptAcrossArrival({"fault", "status", "2048", "0", "1"}, true);
}

} // namespace
} // namespace robustness
