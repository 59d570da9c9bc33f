// The "Pro Tools" host mode end to end. A client chooses it; the device keeps
// it in its application space, and from the next mount on the server moves
// the device's channel pins 0x600-0x67F to 0x480-0x4FF, which the router it
// writes at mount shows. The shipped descriptions have no channel in that
// range, so the test runs a copy of the server whose Quindel QB description
// records "Analogue 1" on pin 0x605 instead of 0x400.

#include <algorithm>
#include <filesystem>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/DescriptionText.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/TempDir.h"

namespace servertest {
using namespace testsupport;
namespace {

constexpr const char* kModel = kQuindelQB.name;
constexpr uint32_t kHostMode = 0x0183;
constexpr uint32_t kAnalogue1Pin = 0x100;
constexpr uint32_t kRecordPin = 0x605;
constexpr uint32_t kRemappedRecordPin = 0x485;

class HostModeFlow : public EmulatorServerTest
{
protected:
    void SetUp() override
    {
        // The server finds Resources/ beside itself: a copy with its own.
        m_program = copyServer(root() / "bin");
        std::filesystem::copy(serverBinary().parent_path() / "Resources", m_program.parent_path() / "Resources",
                              std::filesystem::copy_options::recursive);
        const auto description = devices() / (std::string(kModel) + ".xml");
        std::string text = readFile(description);
        const std::string record = "<record pin=\"0x400\" input=\"0\"/>";
        const size_t at = text.find(record);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, record.size(), "<record pin=\"0x605\" input=\"0\"/>");
        writeFile(description, text);

        StartEmulator({kModel}, devices());
    }

    std::filesystem::path devices() const { return m_program.parent_path() / "Resources" / "Devices"; }

    // Starts the copy of the server and connects a client; the arrival.
    std::string Connect()
    {
        StartOptions options;
        options.program = m_program;
        m_client = std::make_unique<ProtocolClient>(startListening(options));
        m_client->sendDetails("e2e-host-mode", kServerMachineGuid);
        const auto arrival = m_client->receiveStartingWith("<device-arrival>", 20s);
        return arrival ? *arrival : std::string();
    }

    // Whether the emulated device's low-band router holds the route word.
    bool routerHolds(uint32_t word)
    {
        return std::ranges::count(routerWords(emuctl({"routes", kModel, "0"})), word) != 0;
    }
    bool routerComesToHold(uint32_t word)
    {
        return waitUntil([&] { return routerHolds(word); }, std::chrono::seconds(10));
    }

    static std::string match(const std::string& text, const std::string& pattern)
    {
        std::smatch found;
        return std::regex_search(text, found, std::regex(pattern)) ? found[1].str() : std::string();
    }

    std::filesystem::path m_program;
    std::unique_ptr<ProtocolClient> m_client;
};

TEST_F(HostModeFlow, ProToolsMovesThePinsOfTheNextMount)
{
    // Normal mode: the record channel keeps its own pin.
    const std::string arrival = Connect();
    ASSERT_FALSE(arrival.empty()) << m_server->output() << m_server->errors();
    EXPECT_TRUE(routerComesToHold((kAnalogue1Pin << 12) | kRecordPin)) << emuctl({"routes", kModel, "0"});

    const std::string devid = match(arrival, "<device id=\"(\\d+)\"");
    const std::string settings = arrival.substr(arrival.find("<settings>"));
    const std::string hostMode = match(settings, "<host-mode id=\"(\\d+)\"");
    ASSERT_FALSE(hostMode.empty()) << settings;
    m_client->send("<device-subscribe devid=\"" + devid + "\" subscribe=\"true\"/>");
    ASSERT_TRUE(m_client->receiveStartingWith("<set devid=\"" + devid + "\">", 20s));
    m_client->send("<set devid=\"" + devid + "\">" + item(hostMode, "Pro Tools") + "</set>");
    ASSERT_TRUE(m_client->receiveMatching(
        [&](const std::string& message) { return message.find(item(hostMode, "Pro Tools")) != std::string::npos; },
        20s));
    ASSERT_TRUE(waitUntil(
        [&] {
            return emuctl({"appspace", kModel, std::to_string(kHostMode), "1"}).rfind("01", 0) == 0;
        },
        std::chrono::seconds(10)));
    // Nothing moves while this mount lives.
    EXPECT_TRUE(routerHolds((kAnalogue1Pin << 12) | kRecordPin));

    // The next mount reads "Pro Tools" and writes the moved pin.
    m_client.reset();
    ASSERT_EQ(stop(*m_server), 0);
    const std::string again = Connect();
    ASSERT_FALSE(again.empty()) << m_server->output() << m_server->errors();
    const std::string devidAgain = match(again, "<device id=\"(\\d+)\"");
    const std::string hostModeAgain = match(again.substr(again.find("<settings>")), "<host-mode id=\"(\\d+)\"");
    m_client->send("<device-subscribe devid=\"" + devidAgain + "\" subscribe=\"true\"/>");
    const auto bundle = m_client->receiveStartingWith("<set devid=\"" + devidAgain + "\">", 20s);
    ASSERT_TRUE(bundle);
    EXPECT_NE(bundle->find(item(hostModeAgain, "Pro Tools")), std::string::npos) << *bundle;
    EXPECT_TRUE(routerComesToHold((kAnalogue1Pin << 12) | kRemappedRecordPin)) << emuctl({"routes", kModel, "0"});
    EXPECT_FALSE(routerHolds((kAnalogue1Pin << 12) | kRecordPin)) << emuctl({"routes", kModel, "0"});
}

} // namespace
} // namespace servertest
