// An interface plugged into the emulator daemon, seen through the real
// server by a scripted client: arrival with its description, the value
// bundle on subscription, a set that reaches the device's application space
// and is echoed once, the flash store after it, and removal on unplug.

#include <regex>

#include <gtest/gtest.h>

#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/RepeatingThread.h"
#include "tests/support/ServerTest.h"

namespace servertest {
using namespace testsupport;
namespace {

constexpr const char* kModel = kQuindelQAUsb.name;

class DeviceFlow : public EmulatorServerTest
{
protected:
    static std::string match(const std::string& text, const std::string& pattern)
    {
        std::smatch found;
        const std::regex expression(pattern);
        return std::regex_search(text, found, expression) ? found[1].str() : std::string();
    }
};

TEST_F(DeviceFlow, PluggedInterfaceIsDescribedSetEchoedStoredAndRemoved)
{
    StartEmulator({kModel});
    const std::uint16_t port = startListening();
    ProtocolClient client(port);
    client.sendDetails("e2e-host", kServerMachineGuid);

    const auto arrival = client.receiveStartingWith("<device-arrival>", 20s);
    ASSERT_TRUE(arrival) << m_server->output() << m_server->errors();
    const std::string devid = match(*arrival, "<device id=\"(\\d+)\"");
    ASSERT_FALSE(devid.empty()) << *arrival;
    EXPECT_NE(arrival->find("protocol=\"USB\" model=\"Quindel QA USB\" class=\"Quindel USB\" bus-id=\"0\""),
              std::string::npos)
        << *arrival;
    EXPECT_EQ(arrival->find_first_of("\r\n\t"), std::string::npos);
    EXPECT_EQ(arrival->find("> <"), std::string::npos);
    const std::string nicknameId = match(*arrival, "<nickname id=\"(\\d+)\"/>");
    ASSERT_EQ(nicknameId, "2");
    // Later items take their ids after every feature's items: read them from
    // the description.
    const std::string powerModeId = match(*arrival, "<power-mode id=\"(\\d+)\"/>");
    const std::string sampleRateId = match(*arrival, "<sample-rate id=\"(\\d+)\">");
    ASSERT_FALSE(powerModeId.empty()) << *arrival;
    ASSERT_FALSE(sampleRateId.empty()) << *arrival;

    client.send("<device-subscribe devid=\"" + devid + "\" subscribe=\"true\"/>");
    // The bundle of the subscription (one may have come with the details).
    const auto bundle = client.receiveStartingWith("<set devid=\"" + devid + "\">");
    ASSERT_TRUE(bundle);
    EXPECT_NE(bundle->find("<item id=\"2\" value="), std::string::npos) << *bundle;

    const std::string set = "<set devid=\"" + devid + "\"><item id=\"2\" value=\"E2E\"/></set>";
    client.send(set);
    const auto echo = client.receiveMatching(
        [&](const std::string& message) { return message.find("value=\"E2E\"") != std::string::npos; });
    ASSERT_TRUE(echo);
    EXPECT_EQ(*echo, "<set devid=\"" + devid + "\"><item id=\"2\" value=\"E2E\"/></set>");
    // Nickname field at 0x20 of the application space.
    const std::string bytes = emuctl({"appspace", kModel, "0x20", "4"});
    EXPECT_NE(bytes.find("45324500"), std::string::npos) << bytes;

    // The same value again: nothing to echo. A set of another value after it
    // is applied after it, so nothing of the nickname comes before its echo
    // (the device's own changes may: the seal breaks at the first store,
    // due 2 to 3 seconds after the change).
    client.send(set);
    const std::string marker = "<set devid=\"" + devid + "\"><item id=\"2\" value=\"E2F\"/></set>";
    client.send(marker);
    const auto beforeMarker = client.receiveUpTo(marker);
    ASSERT_TRUE(beforeMarker);
    for (const std::string& message : *beforeMarker)
        EXPECT_EQ(message.find("<item id=\"2\""), std::string::npos) << message;

    // The flash command (6) follows 2 to 3 seconds after the change.
    std::string log;
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return (log = emuctl({"log"})).find("2048/2 [06000000]") != std::string::npos; },
                               std::chrono::seconds(10)))
        << log;

    // Changes made on the device reach the subscriber: the power source
    // (field at 0x10, signalled with the "dim-mute" group) and the rate.
    emuctl({"field", kModel, "0x10", "0", "2", "1", "dim-mute"});
    const auto power = client.receiveMatching(
        [&](const std::string& message) { return message.find(item(powerModeId, "1")) != std::string::npos; });
    EXPECT_TRUE(power);
    emuctl({"rate", "1", "96000"});
    const auto rate = client.receiveMatching(
        [&](const std::string& message) { return message.find(item(sampleRateId, "96000")) != std::string::npos; });
    EXPECT_TRUE(rate);

    emuctl({"unplug", kModel});
    const auto removal = client.receiveStartingWith("<device-removal");
    ASSERT_TRUE(removal);
    EXPECT_EQ(*removal, "<device-removal id=\"" + devid + "\"/>");
}

TEST_F(DeviceFlow, ADeviceWithoutItsDescriptionLeavesTheOthersServed)
{
    // A copy of the server whose Resources lack one model's description; the
    // emulator serves both models from the shipped ones.
    constexpr const char* kUndescribed = "Quindel QB USB";
    StartOptions options;
    options.program = copyServer(root() / "bin");
    const std::filesystem::path resources = options.program.parent_path() / "Resources";
    std::filesystem::copy(serverBinary().parent_path() / "Resources", resources,
                          std::filesystem::copy_options::recursive);
    ASSERT_TRUE(std::filesystem::remove(resources / "Devices" / (std::string(kUndescribed) + ".xml")));
    StartEmulator({kUndescribed, kModel});

    const std::uint16_t port = startListening(options);
    ASSERT_TRUE(m_server->waitForOutput("Initialised: Quindel QA USB", 20s)) << m_server->output();
    ASSERT_TRUE(m_server->waitForOutput("Unrecognised device: Quindel QB USB", 20s)) << m_server->output();
    EXPECT_NE(m_server->errors().find("Quindel QB USB.xml: file could not be loaded or is invalid. "),
              std::string::npos)
        << m_server->errors();

    ProtocolClient client(port);
    client.sendDetails("e2e-host", kServerMachineGuid);
    const auto arrival = client.receiveStartingWith("<device-arrival>");
    ASSERT_TRUE(arrival);
    EXPECT_NE(arrival->find("model=\"Quindel QA USB\""), std::string::npos);
    EXPECT_EQ(arrival->find("Quindel QB USB"), std::string::npos);
    ASSERT_TRUE(client.receiveStartingWith("<set devid=")); // its value bundle

    // Unplugging the unmounted one reports nothing; the server stays up.
    // The removal of the mounted one, unplugged after it, is the next frame.
    emuctl({"unplug", kUndescribed});
    emuctl({"unplug", kModel});
    const auto beforeRemoval = client.receiveUpTo("<device-removal");
    ASSERT_TRUE(beforeRemoval);
    EXPECT_EQ(*beforeRemoval, std::vector<std::string>{});
    EXPECT_EQ(stop(*m_server), 0);
    m_server.reset();
}

// Sets sent back to back while the device's meters move: the client gets
// every echo once, in the order it sent the sets, with the meter bundles of
// the polls between them.
TEST_F(DeviceFlow, EchoesFollowTheSetsInOrderBetweenMeterBundles)
{
    StartEmulator({kModel});
    StartOptions options;
    options.traceMask = 0x5; // nothing per message
    const std::uint16_t port = startListening(options);
    ProtocolClient client(port);
    client.sendDetails("e2e-host", kServerMachineGuid);
    const auto arrival = client.receiveStartingWith("<device-arrival>", 20s);
    ASSERT_TRUE(arrival) << m_server->errors();
    const std::string devid = match(*arrival, "<device id=\"(\\d+)\"");
    ASSERT_FALSE(devid.empty()) << *arrival;
    client.send("<device-subscribe devid=\"" + devid + "\" subscribe=\"true\"/>");
    ASSERT_TRUE(client.receiveStartingWith("<set devid=\"" + devid + "\">"));

    // Every meter of the device changes all the time, so each poll sends a
    // bundle.
    long level = 0;
    RepeatingThread meters([&] {
        level = (level + 4099) % 0x7FFFFF;
        try
        {
            m_emulator->request({"meter", kModel, "all", std::to_string(level)});
        }
        catch (const std::exception&)
        {
            return false;
        }
        return true;
    });

    const std::regex nickname("<item id=\"2\" value=\"Order (\\d+)\"/>");
    int sent = 0;
    int next = 0;
    int otherBundles = 0;
    constexpr int kBatch = 25;
    const auto started = std::chrono::steady_clock::now();
    while ((otherBundles < 10 || sent < 4 * kBatch) && std::chrono::steady_clock::now() - started < 60s)
    {
        std::string batch;
        for (int i = 0; i < kBatch; ++i, ++sent)
            batch += frame("<set devid=\"" + devid + "\">" + item("2", "Order " + std::to_string(sent)) + "</set>");
        client.sendRaw(batch);
        while (next < sent)
        {
            const auto message = client.receive(20s);
            ASSERT_TRUE(message) << "echo of set " << next << " did not come\n" << m_server->errors();
            if (message->rfind("<set devid=\"" + devid + "\">", 0) != 0)
                continue; // the approval response of the handshake
            bool echo = false;
            for (auto it = std::sregex_iterator(message->begin(), message->end(), nickname);
                 it != std::sregex_iterator(); ++it, echo = true)
                ASSERT_EQ(std::stoi((*it)[1].str()), next++) << *message;
            otherBundles += echo ? 0 : 1;
        }
    }
    meters.stop();
    EXPECT_GE(otherBundles, 10) << "the meters' bundles did not come between the echoes";
    EXPECT_EQ(next, sent);
}

} // namespace
} // namespace servertest
