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
#include <random>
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
using testsupport::ChildProcess;

constexpr const char* kUsbModel = kQuindelQAUsb.name;      // root driver of class 1
constexpr const char* kOtherUsbModel = kMoravelMD3.name;   // the same root driver
constexpr const char* kThunderboltModel = kQuindelQB.name; // root driver of class 0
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
        const std::uint16_t port = startListening();
        m_port = port;
        auto client = std::make_unique<DeviceClient>(port);
        for (const auto& model : models)
        {
            const auto id = client->waitForArrival(model);
            EXPECT_TRUE(id) << model << " did not arrive:\n" << m_server->output() << m_server->errors();
            if (id)
                m_ids[model] = *id;
        }
        return client;
    }

    void TearDown() override
    {
        if (m_server && m_server->running())
        {
            EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
        }
        if (m_server)
        {
            // Device errors are logged where they happen; none may escape
            // from a device's pass to the device manager.
            const std::string errors = m_server->errors();
            for (const char* escaped : {" -ERROR- Error applying a set to ", " -ERROR- Error polling ",
                                        " -ERROR- Error handling an event of ", " -ERROR- Error storing the state of ",
                                        " -ERROR- Error mounting device "})
            {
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
{};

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
    while (!client->removed(leaving) && std::chrono::steady_clock::now() < deadline)
    {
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
    if (GetParam().during)
    {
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

INSTANTIATE_TEST_SUITE_P(
    , InterfaceLeaving,
    ::testing::Values(LeaveCase{"Unplugged", {"unplug", kUsbModel}, nullptr},
                      // The next application-space write finds it gone.
                      LeaveCase{"VanishedDuringAWrite", {"fault", "vanish", "2048", "1", "1"}, kNicknameWrite}),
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
    if (logHolds(log, kFlashCommand))
    {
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
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return m_emulator->storedSettings(kUsbModel) == m_emulator->appSpace(kUsbModel, 0, kUsbAppSpaceSize); }));
    expectServed(*client, kUsbModel, again, "After restart");
    EXPECT_EQ(m_server->errors().find(" -ERROR- "), std::string::npos) << m_server->errors();
}

// How the emulated driver goes away under the running server.
struct DriverEnd
{
    const char* name;
    int signalNumber;
    int exitStatus;
};

void PrintTo(const DriverEnd& c, std::ostream* out)
{
    *out << c.name;
}

class DriverRestart : public DeviceFaults, public ::testing::WithParamInterface<DriverEnd>
{};

// The emulated driver ends under the running server and starts again: the
// server serves its clients throughout, its devices go at once (also when
// the driver was killed and could not withdraw its interfaces: the server
// loses its connection to it), and they come back as new devices with what
// they had stored.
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
    // A set right after: its write fails, and it is never echoed as applied.
    client->sendNickname(before.at(kUsbModel), "Nobody");
    bool allRemoved = false;
    const auto read = client->readUntil(
        [&](const std::string&) {
            return std::all_of(before.begin(), before.end(),
                               [&](const auto& entry) { return client->removed(entry.second); });
        },
        allRemoved);
    EXPECT_TRUE(allRemoved) << m_server->errors();
    for (const auto& message : read)
        EXPECT_FALSE(reportsNickname(message, before.at(kUsbModel), "Nobody")) << message;
    // A set for a device whose driver is gone changes nothing on any device.
    client->sendNickname(before.at(kUsbModel), "Nobody");
    EXPECT_TRUE(client->served());
    EXPECT_TRUE(m_server->running());
    // A client that comes meanwhile is served, and hears of no device that
    // went with its driver.
    DeviceClient late(m_port);
    EXPECT_TRUE(late.served());
    EXPECT_TRUE(late.arrivals().empty());

    std::string why;
    ASSERT_TRUE(m_emulator->start(why)) << why;
    for (const auto& [model, id] : before)
    {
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
                         ::testing::Values(DriverEnd{"Stopped", SIGTERM, 0},
                                           DriverEnd{"Killed", SIGKILL, 128 + SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that refuses every application-space write for a while (it
// leaves them undone): each refused range is tried a few times and given
// up with a handful of error lines in all, the client hears what the device
// holds instead of the refused value, the flash store is not held back, and
// once the device takes writes again every change is written and stored.
TEST_F(DeviceFaults, DeviceRefusingWritesForAWhile)
{
    StartEmulator({kUsbModel});
    auto client = StartServer({kUsbModel});
    const std::uint32_t id = m_ids[kUsbModel];
    ASSERT_TRUE(client->subscribe(id));
    ASSERT_TRUE(client->setNickname(id, "Before"));
    auto storedNickname = [&] {
        const auto stored = m_emulator->storedSettings(kUsbModel);
        if (!stored || stored->size() != kUsbAppSpaceSize)
            return std::vector<std::uint8_t>();
        return std::vector<std::uint8_t>(stored->begin() + kNicknameOffset,
                                         stored->begin() + kNicknameOffset + kNicknameLength);
    };
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return storedNickname() == nicknameField("Before"); }, std::chrono::seconds(20)));

    const std::string refusedLine = " -ERROR- Error setting AppSpace data: ";
    const std::size_t linesBefore = countOf(m_server->errors(), refusedLine);
    m_emulator->clearCommandLog();
    constexpr int kRefusingMs = 4000;
    const auto refusingUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRefusingMs);
    ASSERT_TRUE(m_emulator->control({"fault", "refuse", "2048", "1", "1", std::to_string(kRefusingMs)}).ok());
    client->sendNickname(id, "Refused");
    // Given up, the device's nickname is what the client hears; the refused
    // one never.
    bool matched = false;
    const auto read =
        client->readUntil([&](const std::string& message) { return reportsNickname(message, id, "Before"); }, matched);
    EXPECT_TRUE(matched) << m_server->errors();
    for (const auto& message : read)
        EXPECT_FALSE(reportsNickname(message, id, "Refused")) << message;
    EXPECT_TRUE(m_server->waitForError("given up on 32 bytes at offset 32 after 4 attempts", std::chrono::seconds(20)))
        << m_server->errors();
    // The flash store after the set comes while the device still refuses.
    EXPECT_TRUE(testsupport::waitUntil([&] { return logHolds(m_emulator->commandLog(), kFlashCommand); },
                                       std::chrono::seconds(20)));
    EXPECT_EQ(storedNickname(), nicknameField("Before"));
    EXPECT_TRUE(m_server->running());
    EXPECT_TRUE(client->served());
    const std::size_t lines = countOf(m_server->errors(), refusedLine) - linesBefore;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 5u) << m_server->errors();

    // Once it takes writes again, every change is written and stored.
    ASSERT_TRUE(testsupport::waitUntil([&] { return std::chrono::steady_clock::now() > refusingUntil; },
                                       std::chrono::seconds(20)));
    m_emulator->clearCommandLog();
    expectServed(*client, kUsbModel, id, "After");
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return storedNickname() == nicknameField("After"); }, std::chrono::seconds(20)));
    EXPECT_TRUE(m_emulator->storedSettings(kUsbModel) == m_emulator->appSpace(kUsbModel, 0, kUsbAppSpaceSize));
}

// A gain that its 8-bit field cannot hold is refused: the echo gives the
// gain the device holds, and the device's field is left alone.
TEST_F(DeviceFaults, GainThatDoesNotFitItsFieldIsRefused)
{
    StartEmulator({kUsbModel});
    auto client = StartServer({kUsbModel});
    const std::uint32_t id = m_ids[kUsbModel];
    ASSERT_TRUE(client->subscribe(id));
    const auto gain = itemIdIn(client->description(id), "<analogue id=", "gain");
    ASSERT_TRUE(gain) << client->description(id);
    constexpr std::uint32_t kMicGain = 0x42; // input 0's mic gain, the mode at power-up

    client->sendSet(id, *gain, "40");
    bool matched = false;
    client->readUntil([&](const std::string& message) { return reportsItem(message, id, *gain, "40"); }, matched);
    ASSERT_TRUE(matched) << m_server->errors();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return m_emulator->appSpace(kUsbModel, kMicGain, 1) == std::vector<std::uint8_t>{40};
    })) << hexOf(m_emulator->appSpace(kUsbModel, 0x40, 16))
        << "\n"
        << ::testing::PrintToString(m_emulator->commandLog()) << m_server->errors();

    client->sendSet(id, *gain, "300");
    const auto read =
        client->readUntil([&](const std::string& message) { return reportsItem(message, id, *gain, "40"); }, matched);
    EXPECT_TRUE(matched) << m_server->errors();
    for (const auto& message : read)
        EXPECT_FALSE(reportsItem(message, id, *gain, "300")) << message;
    EXPECT_TRUE(m_server->waitForError(" -ERROR- Gain 300 of input 0 does not fit its field (0 to 255); it stays 40"));
    EXPECT_EQ(m_emulator->appSpace(kUsbModel, kMicGain, 1), std::vector<std::uint8_t>{40});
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
        return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
               std::uint32_t(bytes[at + 3]) << 24;
    }

    static std::string hexWord(std::uint32_t value)
    {
        return hexOf(
            {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16), std::uint8_t(value >> 24)});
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
    // the store after it, leave the value alone. A device whose first reads
    // fail is not mounted while they fail, writes nothing meanwhile, and is
    // mounted without being plugged again once they work.
    void expectKeptAcrossArrival(const std::vector<std::string>& fault, bool firstReadsFail = false)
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
        if (!fault.empty())
        {
            ASSERT_TRUE(m_emulator->control(fault).ok());
        }
        ASSERT_TRUE(m_emulator->control({"plug", kUsbModel}).ok());
        if (firstReadsFail)
        {
            m_mountMayFail = true;
            ASSERT_TRUE(m_server->waitForError(" -ERROR- Error mounting device " + std::string(kUsbModel) + ": ",
                                               std::chrono::seconds(20)))
                << m_server->errors();
            EXPECT_EQ(m_emulator->appSpace(kUsbModel, kBlockOffset + kCarriedWord, 4),
                      (std::vector<std::uint8_t>{0x01, 0xEE, 0xFF, 0xC0}));
            EXPECT_EQ(storedCarriedValue(), kCarriedValue);
            EXPECT_TRUE(client->served());
        }
        const auto again = client->waitForArrival(kUsbModel, first);
        ASSERT_TRUE(again) << m_server->errors();
        ASSERT_TRUE(client->subscribe(*again));
        setAndWaitForTheStore(*client, *again, "After");
        EXPECT_EQ(m_emulator->appSpace(kUsbModel, kBlockOffset + kCarriedWord, 4),
                  (std::vector<std::uint8_t>{0x01, 0xEE, 0xFF, 0xC0}));
        EXPECT_EQ(storedCarriedValue(), kCarriedValue);
    }

    // A few attempts, and not a line for each, nor a line for each failing
    // read of an attempt: the one line says how many it held back.
    void expectALinePerLoggedAttemptOnly(std::size_t mostAttemptLines)
    {
        const std::string errors = m_server->errors();
        EXPECT_LE(countOf(errors, " -ERROR- Error mounting device "), mostAttemptLines) << errors;
        EXPECT_EQ(countOf(errors, " -ERROR- "), countOf(errors, " -ERROR- Error mounting device ")) << errors;
        EXPECT_NE(errors.find(" error lines of the attempt held back, the first: "), std::string::npos) << errors;
    }
};

TEST_F(SettingsAtArrival, AreKeptWhenRead)
{
    expectKeptAcrossArrival({});
}

// The reads of the arriving device fail for a while. Taking the unread
// image for the device's settings would rebuild the block with defaults and
// write it over the device's; the mount is tried again until the reads work.
TEST_F(SettingsAtArrival, AreKeptWhenTheFirstReadsFail)
{
    expectKeptAcrossArrival({"fault", "refuse", "2048", "0", "1", "1500"}, true);
    expectALinePerLoggedAttemptOnly(2);
}

// Only the very first read fails (the firmware status, before the image): an
// attempt with any read failed is not mounted, also when the image itself was
// read; the next attempt serves what the device holds.
TEST_F(SettingsAtArrival, AreKeptWhenOnlyTheFirstReadFails)
{
    expectKeptAcrossArrival({"fault", "status", "2048", "0", "1", "1"}, true);
    expectALinePerLoggedAttemptOnly(1);
}

// The server killed at random moments of a stream of sets that rewrite the
// App Storage block (an input's nickname), and started again each time: a
// block cut short in the device is replaced by the copy in flash, so what
// had reached flash (a value the device stored once, before the stream) is
// never lost, at the restart nor after the next change and its store.
TEST_F(SettingsAtArrival, SurviveTheServerKilledDuringASetStream)
{
    StartEmulator({kUsbModel});
    auto client = StartServer({kUsbModel});
    ASSERT_TRUE(client->subscribe(m_ids[kUsbModel]));
    storeCarriedValue();
    setAndWaitForTheStore(*client, m_ids[kUsbModel], "Before");
    ASSERT_EQ(storedCarriedValue(), kCarriedValue);
    // A server that read the block with the value in it.
    ASSERT_EQ(stop(*m_server), 0);
    client = StartServer({kUsbModel});
    ASSERT_TRUE(client->subscribe(m_ids[kUsbModel]));
    const auto inputNickname = itemIdIn(client->description(m_ids[kUsbModel]), "<analogue id=", "nickname");
    ASSERT_TRUE(inputNickname);

    std::mt19937 random(std::random_device{}());
    constexpr int kKills = 5; // each restart costs the server's start (about 2 s)
    int restored = 0;
    for (int kill = 0; kill < kKills; ++kill)
    {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const std::uint32_t id = m_ids[kUsbModel];
        for (int set = 0; set < 20; ++set)
            client->sendSet(id, *inputNickname, "K" + std::to_string(kill) + "-" + std::to_string(set));
        // Let some of the stream reach the device, then kill at a random moment.
        bool matched = false;
        client->readUntil(
            [&](const std::string& message) {
                return reportsItem(message, id, *inputNickname, "K" + std::to_string(kill) + "-0");
            },
            matched);
        ASSERT_TRUE(matched) << m_server->errors();
        const auto pause = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random));
        std::this_thread::sleep_for(pause); // not a wait for anything: the kill's random moment
        m_server->signal(SIGKILL);
        EXPECT_EQ(m_server->wait(), 128 + SIGKILL);
        // Every other time the block is left cut short for sure, as a kill
        // between two of its chunks leaves it.
        if (kill % 2 == 1)
        {
            ASSERT_TRUE(m_emulator->control({"bytes", kUsbModel, std::to_string(kBlockOffset + 100), "5A"}).ok());
        }
        const auto block = m_emulator->appSpace(kUsbModel, kBlockOffset, kBlockSize);
        std::uint32_t sum = 0;
        for (std::uint32_t at = 0; at < kBlockSize; at += 4)
            sum += wordAt(block, at);

        client = StartServer({kUsbModel});
        ASSERT_TRUE(client->subscribe(m_ids[kUsbModel]));
        if (sum != 0)
        {
            ++restored;
            // From the copy the server kept on disk while the block went
            // out, when the kill cut that write short; else from flash.
            EXPECT_TRUE(testsupport::waitUntil([&] {
                const std::string errors = m_server->errors();
                return errors.find("restored the copy stored in flash") != std::string::npos ||
                       errors.find("completed it from the copy kept while it was sent") != std::string::npos;
            })) << m_server->errors();
        }
        // The mount wrote the block back and stored it at once.
        EXPECT_TRUE(testsupport::waitUntil([&] { return storedCarriedValue() == kCarriedValue; }))
            << m_server->errors();
        EXPECT_EQ(m_emulator->appSpace(kUsbModel, kBlockOffset + kCarriedWord, 4),
                  (std::vector<std::uint8_t>{0x01, 0xEE, 0xFF, 0xC0}));
    }
    EXPECT_GE(restored, kKills / 2);
    // The next change and its store keep it too.
    setAndWaitForTheStore(*client, m_ids[kUsbModel], "Last");
    EXPECT_EQ(storedCarriedValue(), kCarriedValue);
}

} // namespace
} // namespace robustness
