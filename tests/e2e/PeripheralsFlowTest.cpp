// Halo colours, quick start, the Dante card and a pairable device's heartbeat
// end to end: the real server over the emulator daemon, seen by a scripted
// client. Halos on the shipped Quindel QA USB, quick start on the shipped
// Moravel MD (3rd Gen) (the family the quick-start prompt names); the Dante card
// and the pairable device on the Velk family, which only the test class list
// reaches: the server runs from a copy of its binary whose Resources hold
// that list and the test description.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/SubscribedClient.h"

namespace servertest {
using namespace testsupport;
namespace {

constexpr const char* kQaUsb = kQuindelQAUsb.name;
constexpr const char* kMoravel = kMoravelMD3.name;
constexpr const char* kVelk = "Moravel MB (2nd Gen)"; // the Velk stand-in of the test class list

// The real server over the emulator daemon, and a client subscribed to its
// one device.
class PeripheralsFlow : public EmulatorServerTest
{
protected:
    void Connect(std::uint16_t port)
    {
        m_client = std::make_unique<SubscribedClient>(port, "e2e-peripherals");
        ASSERT_TRUE(m_client->Connect()) << m_server->output() << m_server->errors();
    }
    // The id of item `name` in the element that starts with `anchor`.
    std::string id(const std::string& name, const std::string& anchor) const { return m_client->IdAfter(anchor, name); }
    void Set(const std::string& itemId, const std::string& value) { m_client->Set(itemId, value); }
    bool Sees(const std::string& itemId, const std::string& value) { return m_client->Sees(itemId, value); }
    std::string Value(const std::string& itemId) const { return m_client->Value(itemId); }
    const std::string& arrival() const { return m_client->arrival(); }
    // Application-space bytes of the emulated device, as lower-case hex.
    std::string bytes(const std::string& model, uint32_t offset, uint32_t length)
    {
        std::string answer = emuctl({"appspace", model, std::to_string(offset), std::to_string(length)});
        answer = answer.substr(0, answer.find('\n'));
        std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
        return answer;
    }
    bool deviceHolds(const std::string& model, uint32_t offset, const std::string& hex)
    {
        return waitUntil([&] { return bytes(model, offset, uint32_t(hex.size() / 2)) == hex; }, 10s);
    }

    std::unique_ptr<SubscribedClient> m_client;
};

// ---- Halo colours: Quindel QA USB; quick start: Moravel MD (3rd Gen) ----

constexpr uint32_t kMsdMode = 0x0200;     // Moravel MD (3rd Gen)
constexpr uint32_t kHaloColours = 0x0124; // good, pre-clip, clipping, preview, halo 1, halo 2

class QaUsbPeripherals : public PeripheralsFlow
{
protected:
    void SetUp() override
    {
        StartEmulator({std::string(kQaUsb) + "@QS000042"});
        Connect(startListening());
    }
    std::string halo(const std::string& name) const { return id(name, "<halo-settings>"); }
};

class MoravelQuickStart : public PeripheralsFlow
{
protected:
    void SetUp() override
    {
        StartEmulator({std::string(kMoravel) + "@QS000042"});
        Connect(startListening());
    }
};

TEST_F(MoravelQuickStart, LinkIsTheDescriptionBaseWithTheUnitSerial)
{
    ASSERT_EQ(matchFirst(arrival(), "serial-number=\"([^\"]*)\""), "QS000042");
    EXPECT_NE(arrival().find("<quick-start url=\"https://start.example.com/setup/QS?source=sv&amp;upn=QS000042"
                             "&amp;utm_source=sonavir&amp;utm_medium=referral&amp;utm_campaign=sv_msd_prompt\">"
                             "<msd-mode id=\"" +
                             id("msd-mode", "<quick-start") + "\"/></quick-start>"),
              std::string::npos)
        << arrival();
}

TEST_F(QaUsbPeripherals, HaloItemsAreDescribedWithTheirColours)
{
    // The element and attribute names the clients read.
    for (const char* name :
         {"good-meter-colour", "pre-clip-meter-colour", "clipping-meter-colour", "enable-preview-mode", "halos"})
        EXPECT_FALSE(halo(name).empty()) << name;
    EXPECT_NE(arrival().find("<available-colours><enum value=\"Red\"/>"), std::string::npos);
}

TEST_F(QaUsbPeripherals, HaloColoursFromTheDeviceAreInTheBundleAndSetsReachItsFields)
{
    // The profile's colours, read at mount.
    EXPECT_EQ(Value(halo("good-meter-colour")), "Green");
    EXPECT_EQ(Value(halo("pre-clip-meter-colour")), "Amber");
    EXPECT_EQ(Value(halo("clipping-meter-colour")), "Red");

    Set(halo("good-meter-colour"), "Light Blue");
    EXPECT_TRUE(Sees(halo("good-meter-colour"), "Light Blue"));
    EXPECT_TRUE(deviceHolds(kQaUsb, kHaloColours, "05"));

    // Halos and preview are written but never echoed.
    const size_t echoed = m_client->Echoed().size();
    Set(halo("halos"), "Light Pink");
    EXPECT_TRUE(deviceHolds(kQaUsb, kHaloColours + 4, "0707"));
    Set(halo("enable-preview-mode"), "true");
    EXPECT_TRUE(deviceHolds(kQaUsb, kHaloColours + 3, "02"));
    Set(halo("enable-preview-mode"), "false");
    EXPECT_TRUE(deviceHolds(kQaUsb, kHaloColours + 3, "00"));
    // A last echoed set marks the end of what the three sets sent back.
    Set(halo("clipping-meter-colour"), "Blue");
    ASSERT_TRUE(Sees(halo("clipping-meter-colour"), "Blue"));
    for (size_t i = echoed; i < m_client->Echoed().size(); ++i)
        EXPECT_TRUE(m_client->Echoed()[i] != halo("halos") && m_client->Echoed()[i] != halo("enable-preview-mode"))
            << m_client->Echoed()[i];
}

TEST_F(MoravelQuickStart, MassStorageModeIsWrittenEchoedAndTheDeviceRestartsWithIt)
{
    const std::string msd = id("msd-mode", "<quick-start");
    EXPECT_EQ(Value(msd), "false");
    // Each set is written and echoed; the firmware worker then stores the
    // device's state and restarts it, so it comes back under a new id with
    // what its flash holds.
    Set(msd, "true");
    EXPECT_TRUE(Sees(msd, "true"));
    ASSERT_TRUE(m_client->Rearrives());
    EXPECT_TRUE(Sees(msd, "true"));
    EXPECT_TRUE(deviceHolds(kMoravel, kMsdMode, "01"));

    Set(msd, "false");
    EXPECT_TRUE(Sees(msd, "false"));
    ASSERT_TRUE(m_client->Rearrives());
    EXPECT_TRUE(Sees(msd, "false")) << m_server->output();
    EXPECT_TRUE(deviceHolds(kMoravel, kMsdMode, "00"));
}

// ---- Dante card and pairable device: the Velk stand-in ----

constexpr uint32_t kPairedState = 0x32;

class VelkPeripherals : public PeripheralsFlow
{
protected:
    void SetUp() override
    {
        // A copy of the server whose Resources hold the test class list and
        // the Velk stand-in's description; the emulator reads the same one,
        // with the stand-in's profile from the fixtures.
        m_program = copyServer(root() / "velk-bin");
        const std::filesystem::path devices = m_program.parent_path() / "Resources" / "Devices";
        std::filesystem::create_directories(devices);
        std::filesystem::create_directories(m_program.parent_path() / "Resources" / "Firmware");
        const std::filesystem::path fixtures = sourceDir() / "tests" / "model" / "fixtures";
        std::filesystem::copy_file(fixtures / "Classes.xml", devices / "Classes.xml");
        std::filesystem::copy_file(fixtures / (std::string(kVelk) + ".xml"), devices / (std::string(kVelk) + ".xml"));
        StartEmulator({kVelk}, devices, fixtures);
    }
    // Starts the copy and waits until it accepts clients.
    std::uint16_t StartServer()
    {
        StartOptions options;
        options.program = m_program;
        return startListening(std::move(options));
    }
    // The emulator's heartbeat lines: the time of each, in milliseconds.
    std::vector<long long> heartbeats()
    {
        std::vector<long long> times;
        static const std::regex kBeat("heartbeat 0x[0-9a-fA-F]+ notification=48 time-ms=(\\d+)");
        for (const std::string& line : m_emulator->commandLog())
        {
            std::smatch found;
            if (std::regex_search(line, found, kBeat))
                times.push_back(std::stoll(found[1].str()));
        }
        return times;
    }
    // True while a thread of the server process has this name.
    bool serverRunsThread(const std::string& name)
    {
        std::error_code ec;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(m_server->pid()) + "/task", ec))
        {
            std::string comm;
            std::getline(std::ifstream(task.path() / "comm"), comm);
            if (comm == name)
                return true;
        }
        return false;
    }
    bool beatsReach(size_t count)
    {
        return waitUntil([&] { return heartbeats().size() >= count; }, 20s);
    }
    std::string dante(const std::string& name) const { return id(name, "<dante>"); }
    std::string pairedState() const { return matchFirst(arrival(), "<paired-state id=\"(\\d+)\""); }

    std::filesystem::path m_program;
};

TEST_F(VelkPeripherals, DanteStateAndMacAddressComeFromTheCardImage)
{
    Connect(StartServer());
    EXPECT_EQ(Value(dante("available")), "true");
    EXPECT_EQ(Value(dante("primary-network")), "true");
    EXPECT_EQ(Value(dante("secondary-network")), "false");
    EXPECT_EQ(Value(dante("network-locked")), "true");
    EXPECT_EQ(Value(dante("network-master")), "false");
    EXPECT_EQ(Value(dante("mac-address")), "00:1d:c1:0a:0b:9e");

    // The card changes and says so: the server reads it again.
    emuctl({"dante", kVelk, "0", "0c", "dante-volatile"});
    EXPECT_TRUE(Sees(dante("primary-network"), "false"));
    EXPECT_TRUE(Sees(dante("network-master"), "true"));
}

TEST_F(VelkPeripherals, AbsentCardShowsOnlyAvailableAndIsNeverRead)
{
    emuctl({"bytes", kVelk, "0x31", "00"}); // the card is not fitted
    Connect(StartServer());
    EXPECT_EQ(Value(dante("available")), "false");
    EXPECT_FALSE(m_client->Has(dante("mac-address")));
    emuctl({"notify", kVelk, "0x02000000"}); // "dante-volatile"
    // A set's echo after it: the device thread has handled the notification.
    Set(pairedState(), "Pairing");
    ASSERT_TRUE(Sees(pairedState(), "Pairing"));
    // Dante reads are application command 7.
    const auto log = m_emulator->commandLog();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) { return line.find(" 2048/7 ") != std::string::npos; }),
              0);
}

TEST_F(VelkPeripherals, PairedStartsHeartbeatsAtTheDeviceIntervalAndAnotherStateStopsThem)
{
    Connect(StartServer());
    EXPECT_EQ(Value(pairedState()), "Unpaired");
    EXPECT_TRUE(heartbeats().empty());

    Set(pairedState(), "Paired");
    EXPECT_TRUE(Sees(pairedState(), "Paired"));
    EXPECT_TRUE(deviceHolds(kVelk, kPairedState, "02"));
    ASSERT_TRUE(beatsReach(3));
    // The device publishes one second: no two beats closer than that (less
    // the clock's rounding).
    const auto times = heartbeats();
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 990) << i;

    Set(pairedState(), "Unpaired");
    EXPECT_TRUE(Sees(pairedState(), "Unpaired"));
    EXPECT_TRUE(deviceHolds(kVelk, kPairedState, "00"));
    // The stop cuts the wait short: no beat follows the echo. Once the
    // heartbeat thread has ended, every beat it sent is in the log (the
    // emulator writes it before it answers).
    const size_t after = heartbeats().size();
    EXPECT_TRUE(waitUntil([&] { return !serverRunsThread("sv-heartbeat"); }, 10s));
    EXPECT_EQ(heartbeats().size(), after);
}

TEST_F(VelkPeripherals, DevicePairedAtMountBeatsWithoutAClient)
{
    emuctl({"bytes", kVelk, "0x32", "02"});
    StartServer();
    EXPECT_TRUE(beatsReach(2)) << m_server->output();
}

} // namespace
} // namespace servertest
