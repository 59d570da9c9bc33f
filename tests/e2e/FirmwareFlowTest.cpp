// Firmware handling through the real server and the emulator daemon, seen by
// a scripted client: a device with outdated firmware is served restricted and
// updated in order with its progress, re-arriving with the new version; a
// failed update is reported and can be tried again; a device unplugged while
// it is updated leaves the others served; a factory restore brings back the
// device's factory settings; leaving the quick-start mode restarts the
// device without an error.

#include <algorithm>
#include <optional>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"

namespace testsupport {
namespace {

constexpr const char* kModel = kQuindelQAUsb.name;
constexpr const char* kSerial = "EMFW0001";

std::string match(const std::string& text, const std::string& pattern)
{
    std::smatch found;
    return std::regex_search(text, found, std::regex(pattern)) ? found[1].str() : std::string();
}

// The device of one "device-arrival" and the ids of its items.
struct Arrived
{
    std::string devid;
    std::string version, needsUpdate, progress, updateFirmware, restoreFactory, nickname, sampleRate, msdMode;

    static Arrived Of(const std::string& arrival, const std::string& model)
    {
        // The device element of that model (an arrival may list several).
        const auto at = arrival.find("model=\"" + model + "\"");
        EXPECT_NE(at, std::string::npos) << arrival;
        const auto start = arrival.rfind("<device id=", at);
        const std::string text = arrival.substr(start, arrival.find("</device>", at) - start);
        Arrived device;
        device.devid = match(text, "^<device id=\"(\\d+)\"");
        device.version = match(text, "<firmware><version id=\"(\\d+)\"/>");
        device.needsUpdate = match(text, "<needs-update id=\"(\\d+)\"/>");
        device.progress = match(text, "<firmware-progress id=\"(\\d+)\"/>");
        device.updateFirmware = match(text, "<update-firmware id=\"(\\d+)\"/>");
        device.restoreFactory = match(text, "<restore-factory id=\"(\\d+)\"/>");
        device.nickname = match(text, "<nickname id=\"(\\d+)\"/>");
        device.sampleRate = match(text, "<sample-rate id=\"(\\d+)\">");
        device.msdMode = match(text, "<msd-mode id=\"(\\d+)\"/>");
        EXPECT_FALSE(device.restoreFactory.empty()) << text;
        return device;
    }
    std::string Set(const std::string& items) const { return "<set devid=\"" + devid + "\">" + items + "</set>"; }
};

class FirmwareFlow : public EmulatorServerTest
{
protected:
    // Server and client, with the emulator already holding its devices.
    void Connect()
    {
        const std::uint16_t port = startListening();
        m_client = std::make_unique<ProtocolClient>(port);
        m_client->sendDetails("e2e-host", kServerMachineGuid);
    }
    // The next arrival of the model; one "device-arrival" may list several
    // devices, so the others it lists are kept for later calls.
    Arrived ArrivalOf(const std::string& model)
    {
        const auto taken = [&] {
            const auto found = std::find_if(m_pending.begin(), m_pending.end(),
                                            [&](const auto& pending) { return pending.first == model; });
            if (found == m_pending.end())
                return std::optional<Arrived>();
            Arrived device = found->second;
            m_pending.erase(found);
            return std::optional<Arrived>(device);
        };
        if (auto device = taken())
            return *device;
        const auto arrival = m_client->receiveMatching(
            [&](const std::string& m) {
                if (m.rfind("<device-arrival>", 0) != 0)
                    return false;
                for (const std::string& other :
                     {std::string(kQuindelQB.name), std::string(kModel), std::string(kMoravelMD3.name)})
                    if (m.find("model=\"" + other + "\"") != std::string::npos)
                        m_pending.emplace_back(other, Arrived::Of(m, other));
                return m.find("model=\"" + model + "\"") != std::string::npos;
            },
            30s);
        EXPECT_TRUE(arrival) << m_server->errors();
        return taken().value_or(Arrived{});
    }
    std::string Subscribe(const Arrived& device)
    {
        m_client->send("<device-subscribe devid=\"" + device.devid + "\" subscribe=\"true\"/>");
        // The bundle carries the firmware version; other sets may come first.
        const auto bundle = m_client->receiveMatching(
            [&](const std::string& m) {
                return m.rfind("<set devid=\"" + device.devid + "\">", 0) == 0 &&
                       m.find("<item id=\"" + device.version + "\" value=") != std::string::npos;
            },
            20s);
        EXPECT_TRUE(bundle) << "server running: " << m_server->running() << "\n" << m_server->errors();
        return bundle.value_or("");
    }
    // Progress values of the device's sets until `last` arrives; the
    // message that ended the wait is returned through `end`.
    std::vector<int> ProgressUntil(const Arrived& device, const std::function<bool(const std::string&)>& last,
                                   std::string& end)
    {
        std::vector<int> progress;
        const std::regex value("<item id=\"" + device.progress + "\" value=\"(\\d+)\"/>");
        const auto message = m_client->receiveMatching(
            [&](const std::string& m) {
                if (m.rfind("<set devid=\"" + device.devid + "\">", 0) == 0)
                    for (std::sregex_iterator it(m.begin(), m.end(), value), done; it != done; ++it)
                        progress.push_back(std::stoi((*it)[1].str()));
                return last(m);
            },
            60s);
        EXPECT_TRUE(message) << m_server->errors();
        end = message.value_or("");
        return progress;
    }
    static size_t FindLine(const std::vector<std::string>& log, const std::string& text, size_t from = 0)
    {
        for (size_t i = from; i < log.size(); ++i)
            if (log[i].find(text) != std::string::npos)
                return i;
        return std::string::npos;
    }
    static size_t CountLines(const std::vector<std::string>& log, const std::string& text)
    {
        return size_t(std::count_if(log.begin(), log.end(),
                                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    std::unique_ptr<ProtocolClient> m_client;
    std::vector<std::pair<std::string, Arrived>> m_pending;
};

TEST_F(FirmwareFlow, OutdatedDeviceIsServedRestrictedUpdatedOnceInOrderAndReArrivesCurrent)
{
    StartEmulator({});
    emuctl({"plug", "outdated", kModel, kSerial, "1100"});
    Connect();
    const Arrived before = ArrivalOf(kModel);

    // The restricted bundle: firmware, state and clocking values only.
    const std::string bundle = Subscribe(before);
    EXPECT_NE(bundle.find(item(before.version, "1100")), std::string::npos) << bundle;
    EXPECT_NE(bundle.find(item(before.needsUpdate, "true")), std::string::npos) << bundle;
    EXPECT_NE(bundle.find(item(before.sampleRate, "48000")), std::string::npos) << bundle;
    EXPECT_EQ(bundle.find("<item id=\"" + before.nickname + "\""), std::string::npos) << bundle;

    emuctl({"log", "clear"});
    // Requested twice in one batch, then once more while it runs.
    m_client->send(before.Set(item(before.updateFirmware, "true") + item(before.updateFirmware, "true")));
    m_client->send(before.Set(item(before.updateFirmware, "true")));

    std::string removal;
    const auto progress = ProgressUntil(
        before, [&](const std::string& m) { return m == "<device-removal id=\"" + before.devid + "\"/>"; }, removal);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << testing::PrintToString(progress);
    EXPECT_EQ(progress.back(), 100) << testing::PrintToString(progress);

    const Arrived after = ArrivalOf(kModel);
    EXPECT_NE(after.devid, before.devid);
    const std::string current = Subscribe(after);
    EXPECT_NE(current.find(item(after.version, "1712")), std::string::npos) << current;
    EXPECT_EQ(current.find(item(after.needsUpdate, "true")), std::string::npos) << current;
    EXPECT_NE(current.find("<item id=\"" + after.nickname + "\""), std::string::npos) << current; // the full bundle

    // Start notification, flash store, erase and program of the segment
    // (index 2), its check, the reset; one update only.
    const auto log = m_emulator->commandLog();
    const size_t start = FindLine(log, " 2048/2 [08000000]");
    const size_t store = FindLine(log, " 2048/2 [06000000]", start);
    const size_t erase = FindLine(log, " 4/2 [02000000", store);
    const size_t program = FindLine(log, " 4/4 [02000000", erase);
    const size_t check = FindLine(log, " 4/6 [02000000", program);
    const size_t reset = FindLine(log, " 0/3 [", check);
    EXPECT_NE(start, std::string::npos);
    EXPECT_NE(store, std::string::npos);
    EXPECT_NE(erase, std::string::npos);
    EXPECT_NE(program, std::string::npos);
    EXPECT_NE(check, std::string::npos);
    EXPECT_NE(reset, std::string::npos) << testing::PrintToString(log);
    EXPECT_EQ(CountLines(log, " 4/2 ["), 1u);
    EXPECT_EQ(CountLines(log, " 0/3 ["), 1u);
}

TEST_F(FirmwareFlow, AFailedProgrammingIsReportedLeavesTheDeviceAndASecondRequestRuns)
{
    StartEmulator({});
    emuctl({"plug", "outdated", kModel, kSerial});
    emuctl({"fault", "program-fail"});
    Connect();
    const Arrived device = ArrivalOf(kModel);
    Subscribe(device);

    m_client->send(device.Set(item(device.updateFirmware, "true")));
    std::string end;
    const auto progress = ProgressUntil(
        device, [&](const std::string& m) { return m.find(item(device.progress, "0")) != std::string::npos; }, end);
    EXPECT_GT(progress.size(), 1u) << "the erase reports progress before the failure";
    EXPECT_TRUE(m_server->waitForError(
        "Error updating firmware: Error updating App_Firmware segment: Device returned an error: 1", 10s))
        << m_server->errors();
    // Not reset, still outdated.
    EXPECT_EQ(CountLines(m_emulator->commandLog(), " 0/3 ["), 0u);
    // Still the same device, still outdated, its progress back at 0.
    const std::string again = Subscribe(device);
    EXPECT_NE(again.find(item(device.needsUpdate, "true")), std::string::npos) << again;
    EXPECT_EQ(again.find("<item id=\"" + device.progress + "\""), std::string::npos) << again;

    emuctl({"fault", "clear"});
    m_client->send(device.Set(item(device.updateFirmware, "true")));
    std::string removal;
    ProgressUntil(
        device, [&](const std::string& m) { return m == "<device-removal id=\"" + device.devid + "\"/>"; }, removal);
    const Arrived after = ArrivalOf(kModel);
    EXPECT_NE(Subscribe(after).find(item(after.version, "1712")), std::string::npos);
}

TEST_F(FirmwareFlow, ADeviceUnpluggedDuringItsUpdateLeavesTheOthersServed)
{
    StartEmulator({kQuindelQB.name});
    emuctl({"plug", "outdated", kModel, kSerial});
    // The erase never ends, so the update is surely still running when the
    // device goes, however slowly the client reads its progress.
    emuctl({"fault", "erase-stuck"});
    Connect();
    const Arrived other = ArrivalOf(kQuindelQB.name);
    const Arrived updated = ArrivalOf(kModel);
    Subscribe(other);
    Subscribe(updated);

    m_client->send(updated.Set(item(updated.updateFirmware, "true")));
    std::string running;
    ProgressUntil(
        updated,
        [&](const std::string& m) {
            return m.find("<item id=\"" + updated.progress + "\" value=\"") != std::string::npos &&
                   m.find(item(updated.progress, "0")) == std::string::npos;
        },
        running);
    emuctl({"unplug", kSerial});
    EXPECT_TRUE(m_client->receiveMatching(
        [&](const std::string& m) { return m == "<device-removal id=\"" + updated.devid + "\"/>"; }, 30s));

    m_client->send(other.Set(item(other.nickname, "Still here")));
    EXPECT_TRUE(m_client->receiveMatching(
        [&](const std::string& m) { return m.find(item(other.nickname, "Still here")) != std::string::npos; }, 10s))
        << m_server->errors();
    EXPECT_TRUE(m_server->running());
}

TEST_F(FirmwareFlow, FactoryRestoreBringsBackTheFactorySettings)
{
    StartEmulator({std::string(kModel) + "@" + kSerial});
    Connect();
    Arrived device = ArrivalOf(kModel);

    // An interface may answer its reset before it restarts, or restart
    // before the answer is out (the driver then answers "no device"): both
    // are a restore that worked. The second restores the device the first
    // brought back.
    for (const bool midway : {false, true})
    {
        SCOPED_TRACE(midway ? "reset left unanswered" : "reset answered");
        emuctl({"fault", "reset-midway", midway ? "1" : "0"});
        Subscribe(device);
        const size_t errorsBefore = m_server->errors().size();

        // Settings of the user's, stored in the device's flash.
        m_client->send(device.Set(item(device.nickname, "Studio") + item(device.sampleRate, "96000")));
        ASSERT_TRUE(m_client->receiveMatching(
            [&](const std::string& m) { return m.find(item(device.nickname, "Studio")) != std::string::npos; }));
        // The store comes two to three seconds after the last change, at the
        // device's next pass: under a loaded sanitizer run 10 s left little
        // over.
        ASSERT_TRUE(waitUntil(
            [&] { return FindLine(m_emulator->commandLog(), " 2048/2 [06000000]") != std::string::npos; }, 30s));
        emuctl({"log", "clear"});

        // Asked twice: the device that took the first is restarting.
        m_client->send(device.Set(item(device.restoreFactory, "true")));
        m_client->send(device.Set(item(device.restoreFactory, "true")));
        ASSERT_TRUE(m_client->receiveMatching(
            [&](const std::string& m) { return m == "<device-removal id=\"" + device.devid + "\"/>"; }, 30s));
        const Arrived after = ArrivalOf(kModel);
        const std::string bundle = Subscribe(after);
        EXPECT_NE(bundle.find(item(after.nickname, "")), std::string::npos) << bundle;
        EXPECT_NE(bundle.find(item(after.sampleRate, "48000")), std::string::npos) << bundle;

        // The settings segment (index 1) was erased, then the device reset,
        // once.
        const auto log = m_emulator->commandLog();
        const size_t erase = FindLine(log, " 4/2 [01000000");
        EXPECT_NE(erase, std::string::npos) << testing::PrintToString(log);
        EXPECT_NE(FindLine(log, " 0/3 [", erase), std::string::npos);
        EXPECT_EQ(CountLines(log, " 0/3 ["), 1u) << testing::PrintToString(log);
        // A restore that worked is no error.
        EXPECT_EQ(m_server->errors().find(" -ERROR- ", errorsBefore), std::string::npos)
            << m_server->errors().substr(errorsBefore);
        device = after;
    }
}

// A device that refuses the reset and still answers the check after it (with
// an error status) did not restart: the restore is an error, told in one
// line, the element is idle again and the device is served as before.
TEST_F(FirmwareFlow, ARefusedResetIsAnErrorAndTheDeviceIsStillServed)
{
    StartEmulator({std::string(kModel) + "@" + kSerial});
    Connect();
    const Arrived device = ArrivalOf(kModel);
    Subscribe(device);
    emuctl({"fault", "refuse", "0", "3", "9", "600000"});
    emuctl({"fault", "refuse", "0", "0", "9", "600000"});
    emuctl({"log", "clear"});

    m_client->send(device.Set(item(device.restoreFactory, "true")));
    constexpr const char* kRefused = "Error restoring factory defaults: Device returned an error: 9";
    EXPECT_TRUE(m_server->waitForError(kRefused, 20s)) << m_server->errors();
    // The settings segment was erased, the reset refused and checked once.
    const auto log = m_emulator->commandLog();
    const size_t erase = FindLine(log, " 4/2 [01000000");
    EXPECT_NE(erase, std::string::npos) << testing::PrintToString(log);
    EXPECT_NE(FindLine(log, " 0/3 [", erase), std::string::npos) << testing::PrintToString(log);
    EXPECT_NE(FindLine(log, " 0/0 [", erase), std::string::npos) << testing::PrintToString(log);
    emuctl({"fault", "clear"});
    emuctl({"log", "clear"});

    // Still the same device: a set reaches it and is echoed, and a second
    // restore is taken up (the element is idle again).
    m_client->send(device.Set(item(device.sampleRate, "96000")));
    EXPECT_TRUE(m_client->receiveMatching(
        [&](const std::string& m) { return m.find(item(device.sampleRate, "96000")) != std::string::npos; }, 20s))
        << m_server->errors();
    EXPECT_TRUE(
        waitUntil([&] { return FindLine(m_emulator->commandLog(), " 1024/5 [00770100]") != std::string::npos; }, 20s))
        << testing::PrintToString(m_emulator->commandLog());
    // Passes later, the refusal is still told once, and once only.
    EXPECT_EQ(occurrences(m_server->errors(), "restoring factory defaults"), 1u) << m_server->errors();
    EXPECT_NE(m_server->errors().find(std::string(" -ERROR- ") + kRefused), std::string::npos) << m_server->errors();
    m_client->send(device.Set(item(device.restoreFactory, "true")));
    EXPECT_TRUE(m_client->receiveMatching(
        [&](const std::string& m) { return m == "<device-removal id=\"" + device.devid + "\"/>"; }, 30s))
        << m_server->errors();
}

// Whether the interfaces restart before their reset's answer is out.
class MsdModeFlow : public FirmwareFlow, public testing::WithParamInterface<bool>
{};

INSTANTIATE_TEST_SUITE_P(Reset, MsdModeFlow, testing::Bool(),
                         [](const auto& info) { return info.param ? "LeftUnanswered" : "Answered"; });

TEST_P(MsdModeFlow, SettingItRestartsTheDeviceWithoutAnErrorLine)
{
    // The firmware worker stores the state, then resets the device (no
    // segment is outdated); nothing is sent to the device that went.
    StartEmulator({kQuindelQB.name, kMoravelMD3.name});
    emuctl({"fault", "reset-midway", GetParam() ? "1" : "0"});
    Connect();
    const Arrived quindel = ArrivalOf(kQuindelQB.name);
    const Arrived moravel = ArrivalOf(kMoravelMD3.name);
    for (const Arrived* device : {&quindel, &moravel})
    {
        ASSERT_FALSE(device->msdMode.empty());
        Subscribe(*device);
    }
    const size_t before = m_server->errors().size();
    m_client->send(quindel.Set(item(quindel.msdMode, "true")));
    m_client->send(moravel.Set(item(moravel.msdMode, "true")));
    // Both leave; a re-arrival seen meanwhile is kept for ArrivalOf.
    std::set<std::string> removed;
    EXPECT_TRUE(m_client->receiveMatching(
        [&](const std::string& m) {
            if (m.rfind("<device-arrival>", 0) == 0)
                for (const char* model : {kQuindelQB.name, kMoravelMD3.name})
                    if (m.find("model=\"" + std::string(model) + "\"") != std::string::npos)
                        m_pending.emplace_back(model, Arrived::Of(m, model));
            for (const Arrived* device : {&quindel, &moravel})
                if (m == "<device-removal id=\"" + device->devid + "\"/>")
                    removed.insert(device->devid);
            return removed.size() == 2;
        },
        30s))
        << m_server->errors();
    const Arrived quindelAgain = ArrivalOf(kQuindelQB.name);
    const Arrived moravelAgain = ArrivalOf(kMoravelMD3.name);
    EXPECT_NE(quindelAgain.devid, quindel.devid);
    EXPECT_NE(moravelAgain.devid, moravel.devid);
    // The old models are gone (their workers joined) before they re-arrive.
    EXPECT_EQ(m_server->errors().find("-ERROR-", before), std::string::npos) << m_server->errors().substr(before);
    EXPECT_EQ(CountLines(m_emulator->commandLog(), " 0/3 ["), 2u);
}

} // namespace
} // namespace testsupport
