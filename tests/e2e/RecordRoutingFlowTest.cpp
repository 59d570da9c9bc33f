// Record outputs and meters end to end: the real server over the emulator
// daemon, seen by a scripted client. Peak levels set on the emulated device
// reach the subscriber as meters of the channels of the routes they belong
// to, and a client's choice of a record output's column reaches the
// device's router table. Through rate changes, S/PDIF modes, restarts and
// replugs every record channel reports the input the device records on it
// (none where it records nothing), and the columns a user chose for a band
// come back with the band.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/DescriptionText.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/SubscribedClient.h"
#include "tests/support/TempDir.h"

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
    void SetUp() override { StartEmulator({kModel}); }

    // The emulated device's router table of a band, one word per entry.
    std::vector<uint32_t> routes(int band) { return routerWords(emuctl({"routes", kModel, std::to_string(band)})); }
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
    const auto devid = allMatches(*arrival, "<device id=\"(\\d+)\"");
    ASSERT_EQ(devid.size(), 1u);

    // The meter of input "Analogue 1", of the output carrying the loopback
    // signal, and the columns of the two left record outputs: the loopback
    // one, then the one recording "Analogue 1".
    const auto inputMeter = allMatches(
        *arrival, "<analogue id=\"\\d+\"[^>]* name=\"Analogue 1\"[^>]*><available id=\"\\d+\"/><meter id=\"(\\d+)\"/>");
    const auto loopbackMeter =
        allMatches(*arrival, "<loopback name=\"Loopback L\"[^>]*><available id=\"\\d+\"/><meter id=\"(\\d+)\"/>");
    const auto columns = allMatches(*arrival, "<hardware-input id=\"(\\d+)\"/>");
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

// ---- Record routing across rates, modes, restarts and replugs ----

// A model, and the S/PDIF mode that takes inputs away from it. On the units
// that offer "Dual ADAT" the mode and the rate decide which inputs carry a
// signal, and a record channel whose column's input has none records
// silence; elsewhere the router keeps every column's input.
struct RecordCase
{
    const char* model;
    const char* mode;     // the mode set away from the default "RCA"
    bool followsSignal;   // record channels go silent with their input
    const char* silenced; // an input that mode takes away at 48 kHz, if any
};

constexpr RecordCase kMoravelMH2{"Moravel MH (2nd Gen)", "Dual ADAT", true, "S/PDIF L"};
constexpr RecordCase kMoravelMH3{"Moravel MH (3rd Gen)", "Dual ADAT", true, "S/PDIF L"};
constexpr RecordCase kQuindelQBControl{kQuindelQB.name, "Optical", false, nullptr};

void PrintTo(const RecordCase& c, std::ostream* stream)
{
    *stream << c.model;
}

class RecordRateFlow : public EmulatorServerTest, public testing::WithParamInterface<RecordCase>
{
protected:
    // A channel of the description file: its pins and its (default) input
    // per band, with the "-m" and "-h" cascade.
    struct Channel
    {
        std::string name;
        bool loopback = false;
        std::array<uint32_t, 3> pins{0, 0, 0};
        std::array<int, 3> input{-1, -1, -1};
    };
    // A left record channel of the arrival: its place and its items.
    struct Left
    {
        size_t record = 0;
        std::array<std::string, 3> items;
    };

    void SetUp() override
    {
        m_model = GetParam().model;
        StartEmulator({m_model});
        ASSERT_NO_FATAL_FAILURE(ReadFile());
        m_port = startListening();
        ASSERT_NO_FATAL_FAILURE(Connect());
    }

    // The inputs and record channels of the model's description file.
    void ReadFile()
    {
        const std::string file = readFile(sourceDir() / "resources" / "Devices" / (m_model + ".xml"));
        const std::string inputs = section(file, "inputs");
        const std::regex input("<[a-z-]+ name=\"([^\"]+)\"[^>]*>");
        for (auto it = std::sregex_iterator(inputs.begin(), inputs.end(), input); it != std::sregex_iterator(); ++it)
            m_inputs.push_back({(*it)[1].str(), false, perBand((*it)[0].str(), "pin")});
        const std::string records = section(file, "record-outputs");
        const std::regex record("<(record|loopback) [^>]*>");
        for (auto it = std::sregex_iterator(records.begin(), records.end(), record); it != std::sregex_iterator(); ++it)
        {
            const std::string tag = (*it)[0].str();
            Channel channel{"", (*it)[1].str() == "loopback", perBand(tag, "pin")};
            if (tag.find(" input=") != std::string::npos)
            {
                const auto input = perBand(tag, "input");
                for (size_t b = 0; b < 3; ++b)
                    channel.input[b] = int(input[b]);
            }
            m_records.push_back(channel);
        }
        ASSERT_FALSE(m_inputs.empty() || m_records.empty()) << m_model;
    }

    // Connects a client and reads the ids of its arrival.
    void Connect()
    {
        m_client = std::make_unique<SubscribedClient>(m_port, "e2e-record");
        ASSERT_TRUE(m_client->Connect()) << m_server->output() << m_server->errors();
        ReadIds();
    }
    void ReadIds()
    {
        const std::string& arrival = m_client->arrival();
        m_rate = m_client->IdAfter("<clocking", "sample-rate");
        m_mode = m_client->IdAfter("<spdif-mode", "mode");
        // The first analogue output's nickname.
        m_barrier = matchFirst(arrival, "<nickname id=\"(\\d+)\"",
                               arrival.find("<analogue name=\"", arrival.find("<outputs>")));
        m_lefts.clear();
        const std::string records = section(arrival, "record-outputs");
        const std::regex element("<record( [^>]*)?>((?:<hardware-input[^>]*/>)*)");
        size_t index = 0;
        for (auto it = std::sregex_iterator(records.begin(), records.end(), element); it != std::sregex_iterator();
             ++it, ++index)
        {
            const std::string children = (*it)[2].str();
            if (children.empty())
                continue;
            Left left{index, {}};
            left.items[0] = matchFirst(children, "<hardware-input id=\"(\\d+)\"");
            left.items[1] = matchFirst(children, "<hardware-input-m id=\"(\\d+)\"");
            left.items[2] = matchFirst(children, "<hardware-input-h id=\"(\\d+)\"");
            m_lefts.push_back(left);
        }
        m_available.clear();
        for (const Channel& input : m_inputs)
            m_available.push_back(matchFirst(
                arrival, "<[a-z-]+ id=\"\\d+\"[^>]* name=\"" + input.name + "\"[^>]*><available id=\"(\\d+)\"",
                arrival.find("<inputs>")));
        ASSERT_FALSE(m_rate.empty() || m_mode.empty() || m_barrier.empty()) << records;
        ASSERT_EQ(index, m_records.size()) << records;
        ASSERT_EQ(m_lefts.size(), m_records.size() / 2) << records;
    }

    // The columns of a band: the record channels that exist in it, in order,
    // each holding its own column by default (as the shipped files have it).
    std::vector<const Channel*> Columns(size_t band) const
    {
        std::vector<const Channel*> columns;
        for (const Channel& record : m_records)
            if (record.pins[band] != 0)
                columns.push_back(&record);
        return columns;
    }
    std::string ColumnOf(const std::string& inputName, size_t band) const
    {
        const auto columns = Columns(band);
        for (size_t c = 0; c < columns.size(); ++c)
        {
            const int input = columns[c]->input[band];
            if (input >= 0 && m_inputs.at(size_t(input)).name == inputName)
                return std::to_string(c);
        }
        ADD_FAILURE() << inputName << " has no column in band " << band;
        return {};
    }
    // The left record channel that records `inputName` by default.
    const Left& ChannelOf(const std::string& inputName) const
    {
        for (const Left& left : m_lefts)
        {
            const int input = m_records[left.record].input[0];
            if (input >= 0 && m_inputs.at(size_t(input)).name == inputName)
                return left;
        }
        throw std::runtime_error(inputName + " has no record channel");
    }

    // The emulated device's router table of a band.
    std::vector<uint32_t> Routes(size_t band)
    {
        return routerWords(m_emulator->request({"routes", m_model, std::to_string(band)}));
    }

    // In every band, every left record channel reports a column of the band
    // or none (the band's number of columns); the device records that
    // column's input on it and the partner column's input on its right
    // channel, or nothing on either for none. In the band the device runs
    // in, a unit whose channels follow the signal reports no input that has
    // none.
    void ExpectItemsMatchRouter(const std::string& when)
    {
        const std::string rate = m_client->Value(m_rate);
        SCOPED_TRACE(when + " (" + rate + " Hz, " + m_client->Value(m_mode) + ")");
        const size_t runningBand = rate == "44100" || rate == "48000" ? 0 : rate == "88200" || rate == "96000" ? 1 : 2;
        for (size_t band = 0; band < 3; ++band)
        {
            const auto words = Routes(band);
            const auto columns = Columns(band);
            for (const Left& left : m_lefts)
            {
                const Channel& channel = m_records[left.record];
                const Channel& right = m_records[left.record + 1];
                if (channel.pins[band] == 0)
                    continue;
                const std::string value = m_client->Value(left.items[band]);
                const std::string where = "record channel " + std::to_string(left.record) + " in band " +
                                          std::to_string(band) + " reports " + value;
                ASSERT_FALSE(value.empty()) << where;
                const size_t column = std::stoul(value);
                ASSERT_LE(column, columns.size()) << where;
                if (column == columns.size())
                {
                    EXPECT_EQ(sourceIn(words, channel.pins[band]).value_or(0), 0u) << where;
                    EXPECT_EQ(sourceIn(words, right.pins[band]).value_or(0), 0u) << where << ", right channel";
                    continue;
                }
                // The loopback columns record what the loopback outputs play.
                if (columns[column]->loopback)
                    continue;
                ASSERT_LT(column + 1, columns.size()) << where;
                const Channel& input = m_inputs.at(size_t(columns[column]->input[band]));
                const Channel& partner = m_inputs.at(size_t(columns[column + 1]->input[band]));
                EXPECT_EQ(sourceIn(words, channel.pins[band]).value_or(0), input.pins[band])
                    << where << " (" << input.name << ")";
                EXPECT_EQ(sourceIn(words, right.pins[band]).value_or(0), partner.pins[band])
                    << where << ", right channel (" << partner.name << ")";
                if (GetParam().followsSignal && band == runningBand)
                {
                    const auto at = size_t(columns[column]->input[band]);
                    EXPECT_EQ(m_client->Value(m_available.at(at)), "true")
                        << where << ": " << input.name << " has no signal";
                }
            }
        }
    }
    // The left record channel of `owner` reports the column of `input` in
    // the band, and the device records that input on it.
    void ExpectRecords(const std::string& owner, const std::string& input, size_t band)
    {
        const Left& left = ChannelOf(owner);
        EXPECT_EQ(m_client->Value(left.items[band]), ColumnOf(input, band)) << owner << "'s channel, band " << band;
        const int at =
            int(std::find_if(m_inputs.begin(), m_inputs.end(), [&](const Channel& c) { return c.name == input; }) -
                m_inputs.begin());
        EXPECT_EQ(sourceIn(Routes(band), m_records[left.record].pins[band]).value_or(0),
                  m_inputs.at(size_t(at)).pins[band])
            << owner << "'s channel does not record " << input << " in band " << band;
    }

    // A set of the barrier's nickname and its echo: what came before has been
    // written and reported.
    bool PassDone()
    {
        const std::string text = "pass " + std::to_string(++m_passes);
        m_client->Set(m_barrier, text);
        return m_client->Sees(m_barrier, text);
    }
    void Choose(const std::string& owner, const std::string& input, size_t band)
    {
        const std::string item = ChannelOf(owner).items[band];
        const std::string column = ColumnOf(input, band);
        ASSERT_FALSE(item.empty() || column.empty());
        m_client->Set(item, column);
        ASSERT_TRUE(PassDone());
    }
    void SetValue(const std::string& id, const std::string& value)
    {
        m_client->Set(id, value);
        ASSERT_TRUE(m_client->Sees(id, value));
        ASSERT_TRUE(PassDone());
    }
    void Restart()
    {
        m_client.reset();
        EXPECT_EQ(stop(*m_server), 0);
        m_server.reset();
        m_port = startListening();
        ASSERT_NO_FATAL_FAILURE(Connect());
    }
    void Replug()
    {
        emuctl({"unplug", m_model});
        emuctl({"plug", m_model});
        ASSERT_TRUE(m_client->Rearrives()) << m_server->errors();
        ASSERT_NO_FATAL_FAILURE(ReadIds());
        ASSERT_TRUE(PassDone());
    }
    // What the record channel of input `owner` reports in the band.
    std::string Reported(const std::string& owner, size_t band)
    {
        return m_client->Value(ChannelOf(owner).items[band]);
    }

    std::string m_model;
    std::uint16_t m_port = 0;
    std::unique_ptr<SubscribedClient> m_client;
    std::vector<Channel> m_inputs;
    std::vector<Channel> m_records;
    std::vector<Left> m_lefts;
    std::vector<std::string> m_available; // the "available" item of each input
    std::string m_rate;
    std::string m_mode;
    std::string m_barrier;
    int m_passes = 0;
};

TEST_P(RecordRateFlow, EveryChannelReportsWhatItRecordsAndTheUsersColumnsComeBackWithTheRate)
{
    const RecordCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(ExpectItemsMatchRouter("a fresh unit"));

    // The user records Analogue 3 on Analogue 1's channel.
    ASSERT_NO_FATAL_FAILURE(Choose("Analogue 1", "Analogue 3", 0));
    ExpectItemsMatchRouter("Analogue 3 on Analogue 1's channel");
    ExpectRecords("Analogue 1", "Analogue 3", 0);

    // A rate round trip leaves the choice of the low band where it was.
    ASSERT_NO_FATAL_FAILURE(SetValue(m_rate, "96000"));
    ExpectItemsMatchRouter("at 96 kHz");
    ASSERT_NO_FATAL_FAILURE(SetValue(m_rate, "48000"));
    ExpectItemsMatchRouter("back at 48 kHz");
    ExpectRecords("Analogue 1", "Analogue 3", 0);

    // New choices still reach the router, each one.
    for (const char* input : {"Analogue 1", "Analogue 3", "Analogue 5"})
    {
        ASSERT_NO_FATAL_FAILURE(Choose("Analogue 1", input, 0));
        ExpectItemsMatchRouter(std::string("then ") + input);
        ExpectRecords("Analogue 1", input, 0);
    }

    // A mode that takes inputs away: their channels report none.
    ASSERT_NO_FATAL_FAILURE(SetValue(m_mode, c.mode));
    ExpectItemsMatchRouter(std::string("in mode ") + c.mode);
    if (c.silenced != nullptr)
    {
        EXPECT_EQ(Reported(c.silenced, 0), std::to_string(Columns(0).size()))
            << c.silenced << "'s channel still names an input in " << c.mode;
    }
    ExpectRecords("Analogue 1", "Analogue 5", 0);

    // At 96 kHz the user picks Analogue 7 for the band; a restart and a
    // replug there keep both bands' choices.
    ASSERT_NO_FATAL_FAILURE(SetValue(m_rate, "96000"));
    ExpectItemsMatchRouter(std::string("at 96 kHz in mode ") + c.mode);
    ASSERT_NO_FATAL_FAILURE(Choose("Analogue 1", "Analogue 7", 1));
    ExpectItemsMatchRouter("Analogue 7 at 96 kHz");
    ExpectRecords("Analogue 1", "Analogue 7", 1);
    // Analogue 3's channel takes S/PDIF L's column; where the mode silenced
    // it, the channel reports none and keeps the column for later.
    const std::string none = std::to_string(Columns(1).size());
    ASSERT_NO_FATAL_FAILURE(Choose("Analogue 3", "S/PDIF L", 1));
    ExpectItemsMatchRouter("S/PDIF L on Analogue 3's channel at 96 kHz");
    EXPECT_EQ(Reported("Analogue 3", 1), c.followsSignal ? none : ColumnOf("S/PDIF L", 1));
    ASSERT_NO_FATAL_FAILURE(Restart());
    ExpectItemsMatchRouter("restarted at 96 kHz");
    ExpectRecords("Analogue 1", "Analogue 7", 1);
    EXPECT_EQ(Reported("Analogue 3", 1), c.followsSignal ? none : ColumnOf("S/PDIF L", 1));
    // The unit comes back from a replug at its own rate.
    ASSERT_NO_FATAL_FAILURE(Replug());
    ExpectItemsMatchRouter("replugged");
    ExpectRecords("Analogue 1", "Analogue 7", 1);
    ExpectRecords("Analogue 1", "Analogue 5", 0);
    ASSERT_NO_FATAL_FAILURE(SetValue(m_rate, "96000"));
    ExpectItemsMatchRouter("at 96 kHz after the replug");
    ExpectRecords("Analogue 1", "Analogue 7", 1);
    ASSERT_NO_FATAL_FAILURE(SetValue(m_rate, "48000"));
    ExpectItemsMatchRouter("back at 48 kHz after the restart and the replug");
    ExpectRecords("Analogue 1", "Analogue 5", 0);

    // Back in "RCA" the silenced channel records its input again.
    ASSERT_NO_FATAL_FAILURE(SetValue(m_mode, "RCA"));
    ExpectItemsMatchRouter("back in mode RCA");
    if (c.silenced != nullptr)
        ExpectRecords(c.silenced, c.silenced, 0);
    // The column held at 96 kHz plays there now.
    ASSERT_NO_FATAL_FAILURE(SetValue(m_rate, "96000"));
    ExpectItemsMatchRouter("at 96 kHz in mode RCA");
    ExpectRecords("Analogue 3", "S/PDIF L", 1);
    ExpectRecords("Analogue 1", "Analogue 7", 1);
}

// At 96 and 192 kHz every device preset the unit offers ("Dual ADAT" sets
// the mode) leaves items and router together, and the columns chosen for
// two bands are there at the end.
class RecordPresetFlow : public RecordRateFlow
{};

TEST_P(RecordPresetFlow, DevicePresetsAtEachHighRateKeepItemsAndRouterTogether)
{
    const std::string& arrival = m_client->arrival();
    const size_t at = arrival.find("<preset id=\"");
    const std::string preset = matchFirst(arrival, "<preset id=\"(\\d+)\"", at);
    const auto presets = allMatches(arrival.substr(at, arrival.find("</preset>", at) - at), "<enum value=\"([^\"]+)\"");
    ASSERT_FALSE(preset.empty() || presets.empty());

    ASSERT_NO_FATAL_FAILURE(Choose("Analogue 1", "Analogue 3", 0));
    ASSERT_NO_FATAL_FAILURE(SetValue(m_rate, "96000"));
    ASSERT_NO_FATAL_FAILURE(Choose("Analogue 1", "Analogue 5", 1));
    for (const char* hertz : {"96000", "192000"})
    {
        ASSERT_NO_FATAL_FAILURE(SetValue(m_rate, hertz));
        for (const std::string& name : presets)
        {
            m_client->Set(preset, name);
            ASSERT_TRUE(PassDone());
            ExpectItemsMatchRouter("preset " + name);
        }
    }
    ASSERT_NO_FATAL_FAILURE(SetValue(m_rate, "48000"));
    ExpectItemsMatchRouter("back at 48 kHz");
    ExpectRecords("Analogue 1", "Analogue 3", 0);
    ExpectRecords("Analogue 1", "Analogue 5", 1);
}

INSTANTIATE_TEST_SUITE_P(Models, RecordRateFlow, testing::Values(kMoravelMH2, kMoravelMH3, kQuindelQBControl),
                         [](const testing::TestParamInfo<RecordCase>& info) {
                             return modelTestName(info.param.model);
                         });

// The units whose record channels follow the signal: their preset "Dual
// ADAT" sets the mode.
INSTANTIATE_TEST_SUITE_P(Models, RecordPresetFlow, testing::Values(kMoravelMH2, kMoravelMH3),
                         [](const testing::TestParamInfo<RecordCase>& info) {
                             return modelTestName(info.param.model);
                         });

} // namespace
} // namespace servertest
