// Record outputs and meters end to end: the real server over the emulator
// daemon, seen by a scripted client. Peak levels set on the emulated device
// reach the subscriber as meters of the channels of the routes they belong
// to, and a client's choice of a record output's column reaches the
// device's router table.

#include <regex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"

namespace servertest {
using namespace testsupport;
namespace {

// Two analogue inputs recorded on host channels 1-2 (pins 0x400, 0x401); the
// loopback pair (pins 0x402, 0x403) comes first among the record outputs.
constexpr const char* kModel = kQuindelQAUsb.name;
constexpr uint32_t kAnalogue1Pin = 0x100;
constexpr uint32_t kRecord1Pin = 0x400;
constexpr uint32_t kLoopbackLeftPin = 0x402;

class RecordRoutingFlow : public EmulatorServerTest
{
protected:
    void SetUp() override
    {
        StartEmulator({kModel});
    }

    // The emulated device's router table of a band, one word per entry.
    std::vector<uint32_t> routes(int band)
    {
        std::istringstream lines(emuctl({"routes", kModel, std::to_string(band)}));
        std::vector<uint32_t> words;
        for (std::string line; std::getline(lines, line);)
        {
            if (line.rfind("0x", 0) == 0)
                words.push_back(static_cast<uint32_t>(std::stoul(line, nullptr, 16)));
        }
        return words;
    }
    // The entry (and meter index) of the route to a destination pin.
    static int entryTo(const std::vector<uint32_t>& words, uint32_t destinationPin)
    {
        for (size_t i = 0; i < words.size(); ++i)
        {
            if ((words[i] & 0xFFF) == destinationPin)
                return static_cast<int>(i);
        }
        return -1;
    }

    static std::vector<std::string> matches(const std::string& text, const std::string& pattern)
    {
        std::vector<std::string> found;
        const std::regex expression(pattern);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator(); ++it)
            found.push_back((*it)[1].str());
        return found;
    }
    // Waits for a message that carries the value line.
    bool receives(ProtocolClient& client, const std::string& line)
    {
        return client
            .receiveMatching([&](const std::string& message) { return message.find(line) != std::string::npos; }, 20s)
            .has_value();
    }
};

TEST_F(RecordRoutingFlow, MetersReachTheSubscriberAndColumnChoicesReachTheRouter)
{
    const std::uint16_t port = startListening();
    ProtocolClient client(port);
    client.sendDetails("e2e-host", kServerMachineGuid);
    const auto arrival = client.receiveStartingWith("<device-arrival>", 20s);
    ASSERT_TRUE(arrival) << m_server->output() << m_server->errors();
    const auto devid = matches(*arrival, "<device id=\"(\\d+)\"");
    ASSERT_EQ(devid.size(), 1u);

    // The meter of input "Analogue 1", of the output carrying the loopback
    // signal, and the columns of the two left record outputs: the loopback
    // one, then the one recording "Analogue 1".
    const auto inputMeter = matches(
        *arrival, "<analogue id=\"\\d+\"[^>]* name=\"Analogue 1\"[^>]*><available id=\"\\d+\"/><meter id=\"(\\d+)\"/>");
    const auto loopbackMeter =
        matches(*arrival, "<loopback name=\"Loopback L\"[^>]*><available id=\"\\d+\"/><meter id=\"(\\d+)\"/>");
    const auto columns = matches(*arrival, "<hardware-input id=\"(\\d+)\"/>");
    ASSERT_EQ(inputMeter.size(), 1u) << *arrival;
    ASSERT_EQ(loopbackMeter.size(), 1u) << *arrival;
    ASSERT_EQ(columns.size(), 2u) << *arrival;
    EXPECT_NE(arrival->find("<record default-is-loopback=\"True\" default-source-l=\"0\" default-source-m=\"0\" "
                            "default-source-h=\"0\"><hardware-input id=\"" +
                            columns[0] + "\"/>"),
              std::string::npos)
        << *arrival;

    client.send("<device-subscribe devid=\"" + devid[0] + "\" subscribe=\"true\"/>");
    const auto bundle = client.receiveStartingWith("<set devid=\"" + devid[0] + "\">");
    ASSERT_TRUE(bundle);
    EXPECT_NE(bundle->find(item(columns[0], "0")), std::string::npos) << *bundle;
    EXPECT_NE(bundle->find(item(columns[1], "2")), std::string::npos) << *bundle;

    // The mounted device's router: "Analogue 1" feeds record channel 1.
    const auto mounted = routes(0);
    const int recordEntry = entryTo(mounted, kRecord1Pin);
    ASSERT_GE(recordEntry, 0);
    EXPECT_EQ(mounted[size_t(recordEntry)], (kAnalogue1Pin << 12) | kRecord1Pin);

    // A peak on that entry is the input's level; silence ends the reports.
    emuctl({"meter", kModel, std::to_string(recordEntry), "0xFFFFFF"});
    EXPECT_TRUE(receives(client, item(inputMeter[0], "0")));
    emuctl({"meter", kModel, std::to_string(recordEntry), "0"});
    EXPECT_TRUE(receives(client, item(inputMeter[0], "-128")));

    // Record channel 1 takes the loopback column: the loopback record output
    // takes its former column, and both are echoed.
    client.send("<set devid=\"" + devid[0] + "\">" + item(columns[1], "0") + "</set>");
    const auto echo = client.receiveMatching(
        [&](const std::string& message) { return message.find(item(columns[1], "0")) != std::string::npos; });
    ASSERT_TRUE(echo);
    EXPECT_NE(echo->find(item(columns[0], "2")), std::string::npos) << *echo;

    // The column's route now records "Analogue 1" on the loopback channel,
    // and the loopback signal goes to record channel 1.
    std::vector<uint32_t> moved;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            moved = routes(0);
            return moved.size() > size_t(recordEntry) &&
                   moved[size_t(recordEntry)] == ((kAnalogue1Pin << 12) | kLoopbackLeftPin);
        },
        std::chrono::seconds(10)));
    const int loopbackEntry = entryTo(moved, kRecord1Pin);
    ASSERT_GE(loopbackEntry, 0);
    EXPECT_NE(loopbackEntry, recordEntry);

    // What record channel 1 now records is metered on the loopback output.
    emuctl({"meter", kModel, std::to_string(loopbackEntry), "0xFFFFFF"});
    EXPECT_TRUE(receives(client, item(loopbackMeter[0], "0")));
}

} // namespace
} // namespace servertest
