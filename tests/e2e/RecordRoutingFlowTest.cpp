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

#include "common/Base64.h"
#include "tests/e2e/DescriptionText.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/RecordLayout.h"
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
constexpr RecordCase kQuindelQACase{"Quindel QA", "Optical", false, nullptr};
constexpr RecordCase kMoravelMD3Case{kMoravelMD3.name, "Optical", false, nullptr};

void PrintTo(const RecordCase& c, std::ostream* stream)
{
    *stream << c.model;
}

// The record channels of one unit, as its description file and the server's
// arrival give them, and the checks of what they report against the
// emulated device's router.
class RecordChannelFlow : public EmulatorServerTest
{
protected:
    using Channel = RecordLayout::Channel;
    using Left = RecordLayout::Left;

    // Starts the emulator with the model and connects a client.
    void Open(const std::string& model, bool followsSignal)
    {
        m_model = model;
        m_followsSignal = followsSignal;
        StartEmulator({m_model});
        ASSERT_NO_FATAL_FAILURE(ReadFile());
        m_port = startListening();
        ASSERT_NO_FATAL_FAILURE(Connect());
    }

    // The inputs and record channels of the model's description file.
    void ReadFile()
    {
        m_layout = RecordLayout::Read(m_model);
        ASSERT_FALSE(m_layout.inputs.empty() || m_layout.records.empty()) << m_model;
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
        m_ids = RecordIds::Read(arrival, m_layout);
        m_loopbackSources = {
            matchFirst(arrival, "<source id=\"(\\d+)\"", arrival.find("<loopback name=\"Loopback L\"")),
            matchFirst(arrival, "<source id=\"(\\d+)\"", arrival.find("<loopback name=\"Loopback R\""))};
        const std::string records = section(arrival, "record-outputs");
        ASSERT_FALSE(m_rate.empty() || m_barrier.empty()) << records;
        ASSERT_EQ(m_ids.recordAttributes.size(), m_layout.records.size()) << records;
        ASSERT_EQ(m_ids.lefts.size(), m_layout.records.size() / 2) << records;
    }

    // The place of the column that records `inputName` by default in a band.
    std::string ColumnOf(const std::string& inputName, size_t band) const
    {
        const auto columns = m_layout.Columns(band);
        for (size_t c = 0; c < columns.size(); ++c)
        {
            const int input = columns[c]->input[band];
            if (input >= 0 && m_layout.inputs.at(size_t(input)).name == inputName)
                return std::to_string(c);
        }
        ADD_FAILURE() << inputName << " has no column in band " << band;
        return {};
    }
    // The left record channel that records `inputName` by default.
    const Left& ChannelOf(const std::string& inputName) const
    {
        for (const Left& left : m_ids.lefts)
        {
            const int input = m_layout.records[left.record].input[0];
            if (input >= 0 && m_layout.inputs.at(size_t(input)).name == inputName)
                return left;
        }
        throw std::runtime_error(inputName + " has no record channel");
    }
    // The left record channel of the loopback pair.
    const Left& LoopbackChannel() const
    {
        for (const Left& left : m_ids.lefts)
            if (m_layout.records[left.record].loopback)
                return left;
        throw std::runtime_error(m_model + " has no loopback pair");
    }
    size_t InputAt(const std::string& name) const
    {
        const auto at = std::find_if(m_layout.inputs.begin(), m_layout.inputs.end(),
                                     [&](const Channel& c) { return c.name == name; });
        if (at == m_layout.inputs.end())
            throw std::runtime_error(m_model + " has no input " + name);
        return size_t(at - m_layout.inputs.begin());
    }

    // The emulated device's router table of a band.
    std::vector<uint32_t> Routes(size_t band)
    {
        return routerWords(m_emulator->request({"routes", m_model, std::to_string(band)}));
    }
    size_t RunningBand() const
    {
        const std::string rate = m_client->Value(m_rate);
        return rate == "44100" || rate == "48000" ? 0 : rate == "88200" || rate == "96000" ? 1 : 2;
    }
    // The pin in `band` of what a loopback output reports it plays (0 for
    // none); none when it plays a mix.
    std::optional<uint32_t> LoopbackSignal(size_t right, size_t band) const
    {
        const std::string source = m_client->Value(m_loopbackSources.at(right));
        if (source.empty() || source == "0")
            return 0;
        const auto at = std::find(m_ids.inputIds.begin(), m_ids.inputIds.end(), source);
        if (at == m_ids.inputIds.end())
            return std::nullopt;
        return m_layout.inputs.at(size_t(at - m_ids.inputIds.begin())).pins[band];
    }

    // In every band, every left record channel reports a column of the band
    // or none (the band's number of columns), no two the same column; the
    // device records that column's input on it and the partner column's
    // input on its right channel, or nothing on either for none, and no
    // channel is named by two entries. In the band the device runs in, the
    // pair holding the loopback column records what the loopback outputs
    // play, and a unit whose channels follow the signal reports no input
    // that has none.
    void ExpectItemsMatchRouter(const std::string& when)
    {
        SCOPED_TRACE(when + " (" + m_client->Value(m_rate) + " Hz, " + m_client->Value(m_mode) + ")");
        const size_t runningBand = RunningBand();
        for (size_t band = 0; band < 3; ++band)
        {
            const auto words = Routes(band);
            const auto columns = m_layout.Columns(band);
            std::vector<int> holders(columns.size(), 0);
            for (const Left& left : m_ids.lefts)
            {
                const Channel& channel = m_layout.records[left.record];
                const Channel& right = m_layout.records[left.record + 1];
                if (channel.pins[band] == 0)
                    continue;
                const std::string value = m_client->Value(left.items[band]);
                const std::string where = "record channel " + std::to_string(left.record) + " in band " +
                                          std::to_string(band) + " reports " + value;
                ASSERT_FALSE(value.empty()) << where;
                for (const uint32_t pin : {channel.pins[band], right.pins[band]})
                    EXPECT_LE(std::count_if(words.begin(), words.end(), [&](uint32_t w) { return (w & 0xFFF) == pin; }),
                              1)
                        << where << ": two entries record on 0x" << std::hex << pin;
                const size_t column = std::stoul(value);
                ASSERT_LE(column, columns.size()) << where;
                if (column == columns.size())
                {
                    EXPECT_EQ(sourceIn(words, channel.pins[band]).value_or(0), 0u) << where;
                    EXPECT_EQ(sourceIn(words, right.pins[band]).value_or(0), 0u) << where << ", right channel";
                    continue;
                }
                EXPECT_EQ(++holders[column], 1) << where << ": another channel reports that column";
                if (columns[column]->loopback)
                {
                    if (band != runningBand)
                        continue;
                    // A loopback pair playing a mix is not checked.
                    if (const auto signal = LoopbackSignal(0, band))
                    {
                        EXPECT_EQ(sourceIn(words, channel.pins[band]).value_or(0), *signal)
                            << where << " (the loopback signal)";
                    }
                    if (const auto signal = LoopbackSignal(1, band))
                    {
                        EXPECT_EQ(sourceIn(words, right.pins[band]).value_or(0), *signal)
                            << where << ", right channel (the loopback signal)";
                    }
                    continue;
                }
                ASSERT_LT(column + 1, columns.size()) << where;
                const Channel& input = m_layout.inputs.at(size_t(columns[column]->input[band]));
                const Channel& partner = m_layout.inputs.at(size_t(columns[column + 1]->input[band]));
                EXPECT_EQ(sourceIn(words, channel.pins[band]).value_or(0), input.pins[band])
                    << where << " (" << input.name << ")";
                EXPECT_EQ(sourceIn(words, right.pins[band]).value_or(0), partner.pins[band])
                    << where << ", right channel (" << partner.name << ")";
                if (m_followsSignal && band == runningBand)
                {
                    const auto at = size_t(columns[column]->input[band]);
                    EXPECT_EQ(m_client->Value(m_ids.available.at(at)), "true")
                        << where << ": " << input.name << " has no signal";
                }
            }
        }
    }
    // The left record channel reports the column of `input` in the band,
    // and the device records that input on it.
    void ExpectRecordsOn(const Left& left, const std::string& input, size_t band)
    {
        const std::string channel = "record channel " + std::to_string(left.record);
        EXPECT_EQ(m_client->Value(left.items[band]), ColumnOf(input, band)) << channel << ", band " << band;
        EXPECT_EQ(sourceIn(Routes(band), m_layout.records[left.record].pins[band]).value_or(0),
                  m_layout.inputs.at(InputAt(input)).pins[band])
            << channel << " does not record " << input << " in band " << band;
    }
    void ExpectRecords(const std::string& owner, const std::string& input, size_t band)
    {
        SCOPED_TRACE(owner + "'s channel");
        ExpectRecordsOn(ChannelOf(owner), input, band);
    }
    // The description names each record channel's default column in the
    // medium and high bands by its place in the band, as the items count.
    void ExpectDefaultSourcesArePlaces()
    {
        for (size_t band = 1; band < 3; ++band)
        {
            const auto columns = m_layout.Columns(band);
            for (size_t c = 0; c < columns.size(); ++c)
            {
                const auto record = size_t(columns[c] - m_layout.records.data());
                EXPECT_EQ(matchFirst(m_ids.recordAttributes.at(record),
                                     band == 1 ? " default-source-m=\"(\\d+)\"" : " default-source-h=\"(\\d+)\""),
                          std::to_string(c))
                    << "record channel " << record << " in band " << band;
            }
        }
    }

    // A set of the barrier's nickname and its echo: what came before has been
    // written and reported.
    bool PassDone()
    {
        const std::string text = "pass " + std::to_string(++m_passes);
        m_client->Set(m_barrier, text);
        return m_client->Sees(m_barrier, text);
    }
    void ChooseOn(const Left& left, const std::string& input, size_t band)
    {
        const std::string column = ColumnOf(input, band);
        ASSERT_FALSE(left.items[band].empty() || column.empty());
        m_client->Set(left.items[band], column);
        ASSERT_TRUE(PassDone());
    }
    void Choose(const std::string& owner, const std::string& input, size_t band)
    {
        ChooseOn(ChannelOf(owner), input, band);
    }
    void SetValue(const std::string& id, const std::string& value)
    {
        m_client->Set(id, value);
        ASSERT_TRUE(m_client->Sees(id, value));
        ASSERT_TRUE(PassDone());
    }
    // The loopback pair plays an input pair, from its left input.
    void SetLoopbackSource(const std::string& input)
    {
        ASSERT_FALSE(m_loopbackSources[0].empty());
        ASSERT_NO_FATAL_FAILURE(SetValue(m_loopbackSources[0], m_ids.inputIds.at(InputAt(input))));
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
    bool m_followsSignal = false;
    std::uint16_t m_port = 0;
    std::unique_ptr<SubscribedClient> m_client;
    RecordLayout m_layout;
    RecordIds m_ids;                              // of the current arrival
    std::array<std::string, 2> m_loopbackSources; // the "source" items of the loopback outputs
    std::string m_rate;
    std::string m_mode;
    std::string m_barrier;
    int m_passes = 0;
};

class RecordRateFlow : public RecordChannelFlow, public testing::WithParamInterface<RecordCase>
{
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open(GetParam().model, GetParam().followsSignal)); }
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
        EXPECT_EQ(Reported(c.silenced, 0), std::to_string(m_layout.Columns(0).size()))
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
    const std::string none = std::to_string(m_layout.Columns(1).size());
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

// At 192 kHz the loopback pair records a hardware column, whose record
// channel takes the loopback column; the server's restarts and a replug read
// that back from the device's router, and the columns chosen for the other
// bands stay. On the units that lack channels at 192 kHz the loopback route
// sits where the 48 kHz table has a record channel's route.
class RecordRestartFlow : public RecordRateFlow
{
protected:
    void ExpectTheChoices(const std::string& when)
    {
        SCOPED_TRACE(when);
        ExpectItemsMatchRouter(when);
        ExpectRecords("Analogue 3", "S/PDIF L", 0);
        ExpectRecords("Analogue 1", "Analogue 3", 1);
        ExpectRecordsOn(LoopbackChannel(), "Analogue 3", 2);
        EXPECT_EQ(Reported("Analogue 3", 2), "0") << "Analogue 3's channel does not hold the loopback column";
    }
};

TEST_P(RecordRestartFlow, TheLoopbackPairOnAHardwareColumnAt192kHzSurvivesRestartsAndAReplug)
{
    ExpectDefaultSourcesArePlaces();
    // The loopback outputs play Playback 1-2, which every band carries.
    ASSERT_NO_FATAL_FAILURE(SetLoopbackSource("Playback 1"));
    ASSERT_NO_FATAL_FAILURE(Choose("Analogue 3", "S/PDIF L", 0));
    ASSERT_NO_FATAL_FAILURE(SetValue(m_rate, "96000"));
    ASSERT_NO_FATAL_FAILURE(Choose("Analogue 1", "Analogue 3", 1));
    ASSERT_NO_FATAL_FAILURE(SetValue(m_rate, "192000"));
    ASSERT_NO_FATAL_FAILURE(ChooseOn(LoopbackChannel(), "Analogue 3", 2));
    ExpectTheChoices("the loopback pair on Analogue 3 at 192 kHz");

    ASSERT_NO_FATAL_FAILURE(Restart());
    ExpectTheChoices("restarted");
    ASSERT_NO_FATAL_FAILURE(Restart());
    ExpectTheChoices("restarted again");
    // The unit comes back from a replug at its own rate.
    ASSERT_NO_FATAL_FAILURE(Replug());
    ExpectTheChoices("replugged");
    ASSERT_NO_FATAL_FAILURE(SetValue(m_rate, "192000"));
    ExpectTheChoices("replugged, at 192 kHz");

    // The loopback pair playing nothing leaves an entry from pin 0 on its
    // own channel at 48 kHz, as on a router never written: the choices stay.
    ASSERT_NO_FATAL_FAILURE(SetValue(m_loopbackSources[0], "0"));
    ASSERT_NO_FATAL_FAILURE(Restart());
    ExpectTheChoices("restarted with the loopback pair silent");
}

// The loopback pair's own channel records the S/PDIF column at 48 kHz, so
// the loopback column moves to the S/PDIF channel; in "Dual ADAT" the S/PDIF
// pair carries nothing there, and the loopback channel's router entry comes
// from pin 0, as a new unit's loopback entry does. The choices of every band
// survive two restarts and a replug, and in "RCA" (the control) as well.
struct SilentLoopbackCase
{
    RecordCase unit;
    const char* mode; // "RCA" leaves the mode at its default
};

void PrintTo(const SilentLoopbackCase& c, std::ostream* stream)
{
    *stream << c.unit.model << " in " << c.mode;
}

class RecordSilentLoopbackFlow : public RecordChannelFlow, public testing::WithParamInterface<SilentLoopbackCase>
{
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open(GetParam().unit.model, GetParam().unit.followsSignal)); }

    std::string LoopbackColumn(size_t band) const
    {
        const auto columns = m_layout.Columns(band);
        const auto at = std::find_if(columns.begin(), columns.end(), [](const Channel* c) { return c->loopback; });
        return std::to_string(at - columns.begin());
    }
    void ExpectTheChoices(const std::string& when, bool spdifSilent)
    {
        SCOPED_TRACE(when);
        ExpectItemsMatchRouter(when);
        ExpectRecords("Analogue 1", "Analogue 3", 1);
        ExpectRecords("Analogue 5", "Analogue 7", 0);
        EXPECT_EQ(Reported("S/PDIF L", 0), LoopbackColumn(0)) << "S/PDIF L's channel lost the loopback column";
        EXPECT_EQ(m_client->Value(LoopbackChannel().items[0]),
                  spdifSilent ? std::to_string(m_layout.Columns(0).size()) : ColumnOf("S/PDIF L", 0))
            << "the loopback channel lost the S/PDIF column";
    }
};

TEST_P(RecordSilentLoopbackFlow, ASilentColumnOnTheLoopbackChannelKeepsEveryChoiceThroughRestartsAndAReplug)
{
    const bool dual = std::string(GetParam().mode) != "RCA";
    ASSERT_NO_FATAL_FAILURE(SetLoopbackSource("Playback 1"));
    ASSERT_NO_FATAL_FAILURE(SetValue(m_rate, "96000"));
    ASSERT_NO_FATAL_FAILURE(Choose("Analogue 1", "Analogue 3", 1));
    ASSERT_NO_FATAL_FAILURE(SetValue(m_rate, "48000"));
    ASSERT_NO_FATAL_FAILURE(Choose("Analogue 5", "Analogue 7", 0));
    ASSERT_NO_FATAL_FAILURE(ChooseOn(LoopbackChannel(), "S/PDIF L", 0));
    if (dual)
    {
        ASSERT_NO_FATAL_FAILURE(SetValue(m_mode, GetParam().mode));
    }
    ExpectTheChoices("the S/PDIF column on the loopback channel", dual);

    ASSERT_NO_FATAL_FAILURE(Restart());
    ExpectTheChoices("restarted", dual);
    ASSERT_NO_FATAL_FAILURE(Restart());
    ExpectTheChoices("restarted again", dual);
    ASSERT_NO_FATAL_FAILURE(Replug());
    ExpectTheChoices("replugged", dual);
    if (dual)
    {
        ASSERT_NO_FATAL_FAILURE(SetValue(m_mode, "RCA"));
        ExpectTheChoices("back in mode RCA", false);
    }
}

// ---- Snapshots of a sibling model ----

// A snapshot saved on one model and loaded on another, at each of the rates.
struct SiblingCase
{
    const char* from;
    const char* to;
    std::vector<const char*> rates;
};

void PrintTo(const SiblingCase& c, std::ostream* stream)
{
    *stream << c.from << " to " << c.to;
}

class RecordSnapshotFlow : public RecordChannelFlow, public testing::WithParamInterface<SiblingCase>
{
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open(GetParam().from, false)); }

    // The columns a snapshot names for each record channel, per band.
    static std::vector<std::array<uint32_t, 3>> SnapshotColumns(const std::string& snapshot)
    {
        const std::string records = section(Base64Decode(snapshot), "record-outputs");
        std::vector<std::array<uint32_t, 3>> columns;
        const std::regex record("<record[ />][^>]*>");
        for (auto it = std::sregex_iterator(records.begin(), records.end(), record); it != std::sregex_iterator(); ++it)
            columns.push_back(perBand((*it)[0].str(), "hardware-input"));
        return columns;
    }
    void LoadSnapshot(const std::string& snapshot)
    {
        m_client->Set(matchFirst(m_client->arrival(), "<snapshot id=\"(\\d+)\""), snapshot);
        ASSERT_TRUE(PassDone());
        EXPECT_EQ(m_server->errors().find("Unable to load snapshot"), std::string::npos) << m_server->errors();
    }
};

TEST_P(RecordSnapshotFlow, EveryRecordChannelRecordsTheColumnItReports)
{
    const SiblingCase& c = GetParam();
    // The user's columns on the saving unit: Analogue 3 on Analogue 1's
    // channel at 48 kHz, the loopback pair on Analogue 3 at 96 kHz and on
    // Analogue 1 at 192 kHz. Their places are the same on every sibling.
    ASSERT_NO_FATAL_FAILURE(Choose("Analogue 1", "Analogue 3", 0));
    ASSERT_NO_FATAL_FAILURE(SetValue(m_rate, "96000"));
    ASSERT_NO_FATAL_FAILURE(ChooseOn(LoopbackChannel(), "Analogue 3", 1));
    ASSERT_NO_FATAL_FAILURE(SetValue(m_rate, "192000"));
    ASSERT_NO_FATAL_FAILURE(ChooseOn(LoopbackChannel(), "Analogue 1", 2));
    const std::string snapshot = m_client->SaveSnapshot();
    ASSERT_FALSE(snapshot.empty());
    const auto saved = SnapshotColumns(snapshot);
    const std::vector<Channel> savingRecords = m_layout.records;
    ASSERT_EQ(saved.size(), savingRecords.size());

    // The loading unit.
    emuctl({"unplug", m_model});
    emuctl({"plug", c.to});
    ASSERT_TRUE(m_client->Rearrives()) << m_server->errors();
    m_model = c.to;
    ASSERT_NO_FATAL_FAILURE(ReadFile());
    ASSERT_NO_FATAL_FAILURE(ReadIds());
    for (const char* hertz : c.rates)
    {
        SCOPED_TRACE(std::string("loaded at ") + hertz);
        ASSERT_NO_FATAL_FAILURE(SetValue(m_rate, hertz));
        for (const std::string& restore : m_ids.restore)
            m_client->Set(restore, "true");
        ASSERT_TRUE(PassDone());
        std::vector<std::array<std::string, 3>> before;
        for (const Left& left : m_ids.lefts)
            before.push_back(
                {m_client->Value(left.items[0]), m_client->Value(left.items[1]), m_client->Value(left.items[2])});

        ASSERT_NO_FATAL_FAILURE(LoadSnapshot(snapshot));
        // The snapshot's outputs may give the loopback pair anything.
        ASSERT_NO_FATAL_FAILURE(SetLoopbackSource("Playback 1"));
        ExpectItemsMatchRouter("after the load");
        ExpectRecords("Analogue 1", "Analogue 3", 0);
        ExpectRecordsOn(LoopbackChannel(), "Analogue 3", 1);
        ExpectRecordsOn(LoopbackChannel(), "Analogue 1", 2);

        // A channel the saving model lacks in a band was saved with a column
        // it never held there: the loading unit's channel at that place keeps
        // its own, unless a column the snapshot gives another channel was it.
        for (size_t band = 0; band < 3; ++band)
        {
            std::vector<std::string> given;
            for (size_t i = 0; i < saved.size() && i < m_layout.records.size(); i += 2)
                if (savingRecords[i].pins[band] != 0 && m_layout.records[i].pins[band] != 0)
                    given.push_back(std::to_string(saved[i][band]));
            for (size_t k = 0; k < m_ids.lefts.size(); ++k)
            {
                const size_t i = m_ids.lefts[k].record;
                if (m_layout.records[i].pins[band] == 0 || i >= savingRecords.size() ||
                    savingRecords[i].pins[band] != 0 ||
                    std::find(given.begin(), given.end(), before[k][band]) != given.end())
                    continue;
                EXPECT_EQ(m_client->Value(m_ids.lefts[k].items[band]), before[k][band])
                    << "record channel " << i << " in band " << band << ", saved as " << saved[i][band];
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, RecordSnapshotFlow,
                         testing::Values(SiblingCase{kQuindelQB.name, "Quindel QA", {"96000"}},
                                         SiblingCase{kMoravelMD3.name, "Moravel MF (3rd Gen)", {"96000", "192000"}},
                                         SiblingCase{"Moravel MH (2nd Gen)", "Moravel MH (3rd Gen)", {"96000"}}),
                         [](const testing::TestParamInfo<SiblingCase>& info) {
                             return modelTestName(info.param.from) + "To" + modelTestName(info.param.to);
                         });

INSTANTIATE_TEST_SUITE_P(Models, RecordRestartFlow,
                         testing::Values(kQuindelQACase, kMoravelMD3Case, kMoravelMH2, kMoravelMH3, kQuindelQBControl),
                         [](const testing::TestParamInfo<RecordCase>& info) {
                             return modelTestName(info.param.model);
                         });

INSTANTIATE_TEST_SUITE_P(
    Models, RecordSilentLoopbackFlow,
    testing::Values(SilentLoopbackCase{kMoravelMH2, "Dual ADAT"}, SilentLoopbackCase{kMoravelMH3, "Dual ADAT"},
                    SilentLoopbackCase{kMoravelMH2, "RCA"}, SilentLoopbackCase{kMoravelMH3, "RCA"}),
    [](const testing::TestParamInfo<SilentLoopbackCase>& info) {
        return modelTestName(info.param.unit.model) + (std::string(info.param.mode) == "RCA" ? "InRCA" : "InDualADAT");
    });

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
