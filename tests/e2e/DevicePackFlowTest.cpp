// Shipped models as a new user meets them, through the real server over the
// emulator daemon: a fresh unit feeds every output its default routing
// reaches, each mixer preset a model offers loads the inputs its name says,
// a selected monitor pair puts exactly the line pair that made it under the
// knob, "Dual ADAT" at 96 kHz records every ADAT channel the ports carry on
// the channel named after it, and a mode the device does not list is never
// taken but answered with the mode held. Each knob of a many-knob unit moves
// only its own outputs; alternative speakers keep following the main pair
// whatever preset comes; outputs the knob lets go of report their own level,
// and outputs it takes on play at its level at once. At 96 and 192 kHz no
// output reports a source the rate has no channel for.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/DescriptionText.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/SubscribedClient.h"
#include "tests/support/TempDir.h"

namespace servertest {
using namespace testsupport;
namespace {

class DevicePackFlow : public EmulatorServerTest
{
protected:
    // Plugs the model, starts the server and subscribes a client;
    // `beforeServer` acts on the emulator before the server starts.
    void Open(const std::string& model, const std::function<void()>& beforeServer = {})
    {
        m_model = model;
        StartEmulator({model});
        if (beforeServer)
            beforeServer();
        m_port = startListening();
        m_client = std::make_unique<SubscribedClient>(m_port, "e2e-pack");
        ASSERT_TRUE(m_client->Connect()) << m_server->output() << m_server->errors();
        m_arrival = m_client->arrival();
    }

    // The routing source id of a device input (its element's id).
    std::string InputId(const std::string& name) const
    {
        return matchFirst(m_arrival, "<[a-z-]+ id=\"(\\d+)\"[^>]* name=\"" + name + "\"", m_arrival.find("<inputs>"));
    }
    // The id of an item of an analogue output.
    std::string OutputItem(const std::string& name, const std::string& item) const
    {
        const size_t at = m_arrival.find("<analogue name=\"" + name + "\"");
        return at == std::string::npos ? std::string() : matchFirst(m_arrival, "<" + item + " id=\"(\\d+)\"", at);
    }
    std::string DevicePresetId() const
    {
        return matchFirst(m_arrival, "<preset id=\"(\\d+)\"><enum value=\"Direct Routing\"/>");
    }

    // The emulated device's router table of a band, one word per entry.
    std::vector<uint32_t> Routes(int band) { return routerWords(emuctl({"routes", m_model, std::to_string(band)})); }
    // The source pin the device's router gives a destination pin in a band;
    // none when no route names the destination.
    std::optional<uint32_t> SourceOf(int band, uint32_t destination) { return sourceIn(Routes(band), destination); }

    // Whether the server wrote the error line `text`, waiting for it.
    bool Logged(const std::string& text)
    {
        return waitUntil([&] { return m_server->errors().find(text) != std::string::npos; });
    }
    // A client's set of item `id` to a value the unit does not offer, with
    // the error line `why`: the item keeps `held`, and the client that asked
    // is told it, so a window that shows what it sent goes back to it. A
    // later set of `barrier` shows the set went through the device thread.
    void ExpectRefused(const std::string& id, const std::string& value, const std::string& held,
                       const std::string& barrier, const std::string& why)
    {
        const size_t echoedBefore = m_client->Echoed().size();
        const std::string after = "refused " + std::to_string(++m_refusals); // fits a nickname
        m_client->Set(id, value);
        m_client->Set(barrier, after);
        ASSERT_TRUE(m_client->Sees(barrier, after));
        EXPECT_EQ(m_client->Value(id), held);
        EXPECT_NE(std::find(m_client->Echoed().begin() + long(echoedBefore), m_client->Echoed().end(), id),
                  m_client->Echoed().end())
            << "the refused " << value << " was not answered";
        EXPECT_TRUE(Logged(why)) << m_server->errors();
    }

    // A set of `barrier` to a new text, and its echo: whatever the sets
    // before it did has been reported.
    bool PassDone(const std::string& barrier)
    {
        const std::string text = "pass " + std::to_string(++m_passes);
        m_client->Set(barrier, text);
        return m_client->Sees(barrier, text);
    }

    int m_refusals = 0;
    int m_passes = 0;
    std::string m_model;
    std::uint16_t m_port = 0;
    std::string m_arrival;
    std::unique_ptr<SubscribedClient> m_client;
};

// Quindel QD has four mixes: the monitor pair and Headphones 1 take mix pairs
// A and B, and Headphones 2 (outputs 5-6, pins 0x104-0x105) plays Playback
// 5-6 (pins 0x404-0x405) instead of a mix the unit lacks.
TEST_F(DevicePackFlow, FreshQuindelQdFeedsHeadphones2)
{
    Open("Quindel QD");
    const std::string source = OutputItem("Headphones 2 L", "source");
    ASSERT_FALSE(source.empty()) << m_arrival;
    EXPECT_EQ(m_client->Value(source), InputId("Playback 5"));
    EXPECT_TRUE(waitUntil([&] { return SourceOf(0, 0x104) == 0x404u && SourceOf(0, 0x105) == 0x405u; }))
        << "Headphones 2 has no source in the device's router";
    // The pairs before it keep their mixes.
    for (const char* name : {"Monitor L", "Headphones 1 L"})
    {
        const std::string value = m_client->Value(OutputItem(name, "source"));
        EXPECT_NE(value, "") << name;
        EXPECT_EQ(section(m_arrival, "inputs").find(" id=\"" + value + "\""), std::string::npos)
            << name << " plays an input, not its mix";
    }
}

// Each mixer preset gives the monitor pair and Headphones 1 the two mix
// pairs of a Quindel QD; Headphones 2, past them, keeps its own default
// source at every rate the mixer runs at, for clients and on the device.
TEST_F(DevicePackFlow, QuindelQdMixerPresetsKeepHeadphones2Fed)
{
    Open("Quindel QD");
    const std::string preset = DevicePresetId();
    const std::string rate = m_client->IdAfter("<clocking", "sample-rate");
    const std::string left = OutputItem("Headphones 2 L", "source");
    const std::string right = OutputItem("Headphones 2 R", "source");
    const std::string barrier = OutputItem("Line 3", "nickname");
    ASSERT_FALSE(preset.empty() || rate.empty() || left.empty() || right.empty() || barrier.empty()) << m_arrival;

    for (const auto& [hertz, band] : {std::pair{"48000", 0}, std::pair{"96000", 1}})
    {
        m_client->Set(rate, hertz);
        ASSERT_TRUE(m_client->Sees(rate, hertz));
        for (const char* name : {"2 Channel Analogue", "Analogue + Digital", "Clear Custom Mix"})
        {
            SCOPED_TRACE(std::string(name) + " at " + hertz + " Hz");
            // From another source, so the preset's own routing shows.
            m_client->Set(preset, "System Playback");
            ASSERT_TRUE(m_client->Sees(left, InputId("Playback 1")));
            m_client->Set(preset, name);
            ASSERT_TRUE(PassDone(barrier));
            ASSERT_EQ(m_client->Value(left), InputId("Playback 5"));
            ASSERT_EQ(m_client->Value(right), InputId("Playback 6"));
            EXPECT_TRUE(waitUntil([&, band = band] {
                const auto routes = Routes(band);
                return sourceIn(routes, 0x104) == 0x404u && sourceIn(routes, 0x105) == 0x405u;
            })) << "Headphones 2 has no source in the device's router: 0x"
                << std::hex << SourceOf(band, 0x104).value_or(0) << ", 0x" << SourceOf(band, 0x105).value_or(0);
        }
    }
}

// Every "<N> Channel Analogue" preset a model offers loads Analogue 1 to N
// mono and the first playback pair, and nothing else.
class ChannelPresetFlow : public DevicePackFlow, public testing::WithParamInterface<const char*>
{};

TEST_P(ChannelPresetFlow, EachOfferedChannelPresetLoadsTheInputsItNames)
{
    Open(GetParam());
    const std::string preset = DevicePresetId();
    ASSERT_FALSE(preset.empty()) << m_arrival;
    const std::string mixer = section(m_arrival, "mixer");
    const std::string free = matchFirst(mixer, "<free-inputs id=\"(\\d+)\"");
    const auto sources = allMatches(mixer, "<input><source id=\"(\\d+)\"/>");
    const auto stereo = allMatches(mixer, "<input><source id=\"\\d+\"/><stereo id=\"(\\d+)\"/>");
    ASSERT_FALSE(free.empty() || sources.empty()) << mixer;
    ASSERT_EQ(sources.size(), stereo.size());

    const size_t list = m_arrival.find("<preset id=\"" + preset + "\">");
    const auto offered = allMatches(m_arrival.substr(list, m_arrival.find("</preset>", list) - list),
                                    "value=\"(\\d+) Channel Analogue\"");
    ASSERT_FALSE(offered.empty()) << m_model << " offers no channel preset";
    for (const auto& count : offered)
    {
        const size_t n = std::stoul(count);
        SCOPED_TRACE(count + " Channel Analogue");
        m_client->Set(preset, "Clear Custom Mix");
        ASSERT_TRUE(m_client->Sees(free, std::to_string(sources.size())));
        m_client->Set(preset, count + " Channel Analogue");
        ASSERT_TRUE(m_client->Sees(free, std::to_string(sources.size() - n - 2)))
            << "free inputs: " << m_client->Value(free);
        for (size_t k = 0; k < n; ++k)
        {
            EXPECT_EQ(m_client->Value(sources[k]), InputId("Analogue " + std::to_string(k + 1))) << "mixer input " << k;
            EXPECT_NE(m_client->Value(stereo[k]), "true") << "mixer input " << k;
        }
        EXPECT_EQ(m_client->Value(sources[n]), InputId("Playback 1"));
        EXPECT_EQ(m_client->Value(stereo[n]), "true");
        EXPECT_EQ(m_client->Value(stereo[n + 1]), "true");
    }
}

INSTANTIATE_TEST_SUITE_P(Offered, ChannelPresetFlow,
                         testing::Values("Quindel QD", "Quindel QC", "Quindel QA", kQuindelQB.name, "Quindel QB USB",
                                         "Quindel+ QB", kQuindelQAUsb.name),
                         [](const testing::TestParamInfo<const char*>& info) { return modelTestName(info.param); });

// Flexible monitoring: monitor pair k is made by line pair k and puts that
// pair, and only that pair, under the main knob.
class MonitorPairFlow : public DevicePackFlow, public testing::WithParamInterface<const char*>
{};

TEST_P(MonitorPairFlow, EachPairPutsTheLinePairThatMadeItUnderTheKnob)
{
    Open(GetParam());
    const auto pairs = allMatches(section(m_arrival, "monitoring"), "<monitor-group-pair><selected id=\"(\\d+)\"");
    ASSERT_FALSE(pairs.empty()) << m_arrival;
    const auto outputs = allMatches(section(m_arrival, "outputs"), "<analogue name=\"([^\"]+)\"");
    std::vector<std::string> control;
    for (const auto& name : outputs)
        control.push_back(OutputItem(name, "hardware-control"));
    const auto lineCount = std::count_if(outputs.begin(), outputs.end(),
                                         [](const std::string& name) { return name.rfind("Line ", 0) == 0; });
    EXPECT_EQ(pairs.size() * 2, size_t(lineCount)) << "one monitor pair per line pair";

    for (size_t k = 0; k < pairs.size(); ++k)
    {
        const std::string left = "Line " + std::to_string(3 + 2 * k);
        const std::string right = "Line " + std::to_string(4 + 2 * k);
        SCOPED_TRACE("pair " + std::to_string(k) + ", " + left + "-" + std::to_string(4 + 2 * k));
        std::vector<std::string> before;
        for (const auto& id : control)
            before.push_back(m_client->Value(id));
        m_client->Set(pairs[k], "true");
        ASSERT_TRUE(m_client->Sees(pairs[k], "true"));
        EXPECT_TRUE(m_client->Sees(OutputItem(left, "hardware-control"), "true"));
        EXPECT_TRUE(m_client->Sees(OutputItem(right, "hardware-control"), "true"));
        for (size_t i = 0; i < outputs.size(); ++i)
            if (outputs[i] != left && outputs[i] != right)
            {
                EXPECT_EQ(m_client->Value(control[i]), before[i]) << outputs[i] << " changed";
            }
        m_client->Set(pairs[k], "false");
        EXPECT_TRUE(m_client->Sees(OutputItem(left, "hardware-control"), "false"));
        EXPECT_TRUE(m_client->Sees(OutputItem(right, "hardware-control"), "false"));
    }
}

INSTANTIATE_TEST_SUITE_P(Quindel, MonitorPairFlow,
                         testing::Values("Quindel QD", kQuindelQB.name, "Quindel QC", "Quindel QA"),
                         [](const testing::TestParamInfo<const char*>& info) { return modelTestName(info.param); });

// Units with a knob per output group (an encoder each): turning one knob
// moves the outputs of its own group, on the device and for clients, and no
// other output or knob. A one-knob unit's knob moves every output under
// front-panel control, as it always did.
struct KnobCase
{
    const char* model;
    std::vector<uint32_t> knobs; // the gain byte of each group's knob (an attenuation)
    uint32_t levels;             // the level field of the first analogue output
    uint32_t width;              // bytes per output level: 1 attenuation, 2 signed level
    std::vector<int> groupOf;    // the knob of each of the first analogue outputs (-1: none)
};

void PrintTo(const KnobCase& c, std::ostream* stream)
{
    *stream << c.model;
}

// The device's bytes of an output level in the unit's form: width 1 is an
// attenuation byte, width 2 a signed 16-bit level.
std::vector<uint8_t> LevelBytes(int decibels, uint32_t width)
{
    if (width == 1)
        return {static_cast<uint8_t>(-decibels)};
    const auto word = static_cast<uint16_t>(static_cast<int16_t>(decibels));
    return {static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)};
}

class KnobFlow : public DevicePackFlow, public testing::WithParamInterface<KnobCase>
{};

TEST_P(KnobFlow, EachKnobMovesOnlyItsOwnOutputs)
{
    const KnobCase& c = GetParam();
    Open(c.model);
    const auto knobIds = allMatches(section(m_arrival, "monitoring"), "<gain id=\"(\\d+)\"");
    ASSERT_EQ(knobIds.size(), c.knobs.size()) << m_arrival;
    const auto names = allMatches(section(m_arrival, "outputs"), "<analogue name=\"([^\"]+)\"");
    ASSERT_GE(names.size(), c.groupOf.size());
    std::vector<std::string> levelIds;
    for (size_t i = 0; i < c.groupOf.size(); ++i)
        levelIds.push_back(OutputItem(names[i], "gain"));
    const std::string barrier = OutputItem(names.front(), "nickname");
    ASSERT_FALSE(barrier.empty());

    // Headphone knobs first: the last knob, down to the monitor's.
    const int turnedTo[] = {-10, -47, -33, -25};
    for (size_t group = c.knobs.size(); group-- > 0;)
    {
        const int level = turnedTo[group];
        SCOPED_TRACE("knob " + std::to_string(group) + " to " + std::to_string(level) + " dB");
        std::vector<std::string> before;
        for (const auto& id : levelIds)
            before.push_back(m_client->Value(id));
        std::vector<std::vector<uint8_t>> knobBytes;
        for (const uint32_t knob : c.knobs)
            knobBytes.push_back(m_emulator->appSpace(m_model, knob, 1));
        const auto deviceLevels = m_emulator->appSpace(m_model, c.levels, c.width * uint32_t(c.groupOf.size()));

        emuctl({"knob", m_model, std::to_string(group), std::to_string(level)});
        ASSERT_TRUE(m_client->Sees(knobIds[group], std::to_string(level)));
        // Its own outputs take the level, on the device too.
        auto expected = deviceLevels;
        for (size_t i = 0; i < c.groupOf.size(); ++i)
        {
            if (c.groupOf[i] != int(group))
                continue;
            EXPECT_TRUE(m_client->Sees(levelIds[i], std::to_string(level))) << names[i];
            const auto bytes = LevelBytes(level, c.width);
            std::copy(bytes.begin(), bytes.end(), expected.begin() + long(i * c.width));
        }
        EXPECT_TRUE(waitUntil([&] {
            return m_emulator->appSpace(m_model, c.levels, c.width * uint32_t(c.groupOf.size())) == expected;
        })) << "the device holds "
            << hexOf(m_emulator->appSpace(m_model, c.levels, c.width * uint32_t(c.groupOf.size()))) << ", expected "
            << hexOf(expected);
        // A later set's echo: whatever the turn wrote has been written.
        m_client->Set(barrier, "knob " + std::to_string(group));
        ASSERT_TRUE(m_client->Sees(barrier, "knob " + std::to_string(group)));
        for (size_t i = 0; i < c.groupOf.size(); ++i)
            if (c.groupOf[i] != int(group))
            {
                EXPECT_EQ(m_client->Value(levelIds[i]), before[i]) << names[i] << " moved";
            }
        EXPECT_EQ(m_emulator->appSpace(m_model, c.levels, c.width * uint32_t(c.groupOf.size())), expected);
        for (size_t other = 0; other < c.knobs.size(); ++other)
            if (other != group)
            {
                EXPECT_EQ(m_emulator->appSpace(m_model, c.knobs[other], 1), knobBytes[other])
                    << "knob " << other << " moved on the device";
            }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Quindel, KnobFlow,
    testing::Values(KnobCase{kQuindelQB.name, {0x0140, 0x0141, 0x0142}, 0x00C0, 1, {0, 0, 1, 1, 2, 2}},
                    KnobCase{"Quindel QD", {0x0080, 0x0081}, 0x0060, 1, {0, 0, 1, 1, -1, -1}},
                    // One knob; its preset "Monitor and Line" puts four outputs under it.
                    KnobCase{"Quindel QB USB", {0x0080}, 0x0060, 2, {0, 0, 0, 0, -1, -1}}),
    [](const testing::TestParamInfo<KnobCase>& info) { return modelTestName(info.param.model); });

// A knob turned to its top reports 0 dB as "0", for the knob and the
// outputs it drives.
TEST_F(DevicePackFlow, AKnobAtItsTopReportsZero)
{
    Open("Quindel QD");
    const std::string knob = matchFirst(section(m_arrival, "monitoring"), "<gain id=\"(\\d+)\"");
    const std::vector<std::string> levels = {OutputItem("Monitor L", "gain"), OutputItem("Monitor R", "gain")};
    const std::string barrier = OutputItem("Line 3", "nickname");
    ASSERT_FALSE(knob.empty() || levels[0].empty() || levels[1].empty() || barrier.empty()) << m_arrival;
    const std::string before = m_client->Value(knob);
    ASSERT_NE(before, "0");

    const size_t echoedBefore = m_client->Echoed().size();
    emuctl({"knob", m_model, "0", "0"});
    ASSERT_TRUE(m_client->protocol()
                    .receiveMatching(
                        [&](const std::string& message) {
                            m_client->Take(message);
                            return m_client->Value(knob) != before;
                        },
                        20s)
                    .has_value());
    // A later set's echo: whatever the turn reported has come.
    m_client->Set(barrier, "top");
    ASSERT_TRUE(m_client->Sees(barrier, "top"));
    EXPECT_EQ(m_client->Value(knob), "0");
    for (const auto& level : levels)
        EXPECT_EQ(m_client->Value(level), "0");
    for (auto id = m_client->Echoed().begin() + long(echoedBefore); id != m_client->Echoed().end(); ++id)
        EXPECT_NE(m_client->Value(*id), "-0") << "item " << *id;
}

// Outputs brought under a Quindel knob, by a monitor pair or the "All
// Outputs" monitor preset, or by a snapshot that holds them so, take the
// knob's level at once: every output under the knob reports it and the
// device holds it in the output's level field before the knob turns again,
// and the knob itself stays where it is (a snapshot holds no knob level).
enum class Join
{
    Directly,
    BySnapshot,
};

struct JoinCase
{
    const char* model;
    uint32_t levels;    // the level field of the first analogue output
    uint32_t width;     // bytes per output level: 1 attenuation, 2 signed level
    const char* joined; // an output that the joining brings under the knob
    Join way;
};

void PrintTo(const JoinCase& c, std::ostream* stream)
{
    *stream << c.model << (c.way == Join::Directly ? " directly" : " by snapshot");
}

class KnobJoinFlow : public DevicePackFlow, public testing::WithParamInterface<JoinCase>
{
protected:
    void ReadIds()
    {
        const std::string monitoring = section(m_arrival, "monitoring");
        m_knobs = allMatches(monitoring, "<gain id=\"(\\d+)\"");
        m_knob = m_knobs.empty() ? std::string() : m_knobs.front();
        m_pair = matchFirst(monitoring, "<monitor-group-pair><selected id=\"(\\d+)\"");
        m_preset = matchFirst(monitoring, "<preset id=\"(\\d+)\"><enum value=\"Monitor\"/>");
        m_snapshot = matchFirst(m_arrival, "<snapshot id=\"(\\d+)\"");
        ASSERT_FALSE(m_knob.empty() || (m_pair.empty() && m_preset.empty()) || m_snapshot.empty()) << monitoring;
        m_names = allMatches(section(m_arrival, "outputs"), "<analogue name=\"([^\"]+)\"");
        for (const auto& name : m_names)
        {
            m_control.push_back(OutputItem(name, "hardware-control"));
            m_level.push_back(OutputItem(name, "gain"));
        }
        m_joined = OutputItem(GetParam().joined, "hardware-control");
        ASSERT_FALSE(m_joined.empty()) << m_arrival;
    }
    // Monitor pair 0 on a unit with pairs, else the monitor preset "All
    // Outputs" (or back to "Monitor").
    void SetJoined(bool joined)
    {
        if (!m_pair.empty())
        {
            m_client->Set(m_pair, joined ? "true" : "false");
            ASSERT_TRUE(m_client->Sees(m_pair, joined ? "true" : "false"));
        }
        else
        {
            const char* preset = joined ? "All Outputs" : "Monitor";
            m_client->Set(m_preset, preset);
            ASSERT_TRUE(m_client->Sees(m_preset, preset));
        }
        // A fresh unit's output that never was under the knob was never
        // reported so.
        if (joined || m_client->Value(m_joined) == "true")
        {
            ASSERT_TRUE(m_client->Sees(m_joined, joined ? "true" : "false"));
        }
    }
    // The knob of analogue output i: on a unit with monitor pairs the first
    // three output pairs have a knob each and the pairs join knob 0; a
    // one-knob unit's knob drives all.
    size_t KnobOf(size_t i) const { return m_pair.empty() || i >= 2 * m_knobs.size() ? 0 : i / 2; }

    std::string m_knob, m_pair, m_preset, m_snapshot, m_joined;
    std::vector<std::string> m_knobs, m_names, m_control, m_level;
};

TEST_P(KnobJoinFlow, OutputsJoiningAKnobTakeItsLevel)
{
    const JoinCase& c = GetParam();
    Open(c.model);
    ReadIds();
    std::string snapshot;
    if (c.way == Join::BySnapshot)
    {
        // Saved with the outputs under the knob at its factory level.
        SetJoined(true);
        snapshot = m_client->SaveSnapshot();
        ASSERT_FALSE(snapshot.empty());
    }
    SetJoined(false);
    emuctl({"knob", m_model, "0", "-30"});
    ASSERT_TRUE(m_client->Sees(m_knob, "-30"));

    if (c.way == Join::BySnapshot)
    {
        m_client->Set(m_snapshot, snapshot);
        ASSERT_TRUE(m_client->Sees(m_joined, "true"));
    }
    else
        SetJoined(true);
    // A later set's echo: whatever the joining reported has come.
    const std::string barrier = OutputItem(m_names.front(), "nickname");
    m_client->Set(barrier, "joined");
    ASSERT_TRUE(m_client->Sees(barrier, "joined"));

    EXPECT_EQ(m_client->Value(m_knob), "-30") << "the knob moved";
    const auto length = c.width * uint32_t(m_names.size());
    const auto held = m_emulator->appSpace(m_model, c.levels, length);
    ASSERT_EQ(held.size(), length);
    size_t under = 0;
    for (size_t i = 0; i < m_names.size(); ++i)
    {
        if (m_client->Value(m_control[i]) != "true")
            continue;
        const std::string knob = m_client->Value(m_knobs[KnobOf(i)]);
        under += KnobOf(i) == 0 ? 1 : 0;
        EXPECT_EQ(m_client->Value(m_level[i]), knob)
            << m_names[i] << " is under knob " << KnobOf(i) << " at another level";
        const std::vector<uint8_t> bytes(held.begin() + long(i * c.width), held.begin() + long((i + 1) * c.width));
        EXPECT_EQ(bytes, LevelBytes(std::stoi(knob), c.width))
            << m_names[i] << " plays at " << hexOf(bytes) << " on the device, under knob " << KnobOf(i) << " at "
            << knob;
    }
    EXPECT_GE(under, 4u) << "the main pair and the joined pair under knob 0";
}

INSTANTIATE_TEST_SUITE_P(Quindel, KnobJoinFlow,
                         testing::Values(JoinCase{kQuindelQB.name, 0x00C0, 1, "Line 3", Join::Directly},
                                         JoinCase{kQuindelQB.name, 0x00C0, 1, "Line 3", Join::BySnapshot},
                                         JoinCase{"Quindel QD", 0x0060, 1, "Line 3", Join::Directly},
                                         JoinCase{"Quindel QD", 0x0060, 1, "Line 3", Join::BySnapshot},
                                         JoinCase{"Quindel QA", 0x00A0, 1, "Line 3", Join::Directly},
                                         JoinCase{"Quindel QA", 0x00A0, 1, "Line 3", Join::BySnapshot},
                                         JoinCase{"Quindel QB USB", 0x0060, 2, "Headphones L", Join::Directly},
                                         JoinCase{"Quindel QB USB", 0x0060, 2, "Headphones L", Join::BySnapshot},
                                         JoinCase{"Quindel+ QC", 0x0080, 2, "Headphones 1 L", Join::Directly},
                                         JoinCase{"Quindel+ QC", 0x0080, 2, "Headphones 1 L", Join::BySnapshot}),
                         [](const testing::TestParamInfo<JoinCase>& info) {
                             return modelTestName(info.param.model) +
                                    (info.param.way == Join::Directly ? "Directly" : "BySnapshot");
                         });

// At 96 and 192 kHz every output that plays in the band reports a source
// with a pin in that band (or none), and the device routes the output from
// that pin: on a fresh unit, and after each device preset the unit offers.
struct RateCase
{
    const char* model;
    bool presets;    // each offered device preset, too
    bool mountAt96k; // the device runs at 96 kHz before the server starts
};

void PrintTo(const RateCase& c, std::ostream* stream)
{
    *stream << c.model << (c.mountAt96k ? " mounted at 96 kHz" : "");
}

// The pins of the model's description file, per band.
class RateBandBase : public DevicePackFlow
{
protected:
    // The pin in `band` of the element named `name` in the section of the
    // model's description file that starts with `<sectionName`; 0 for none.
    uint32_t PinOf(const std::string& sectionName, const std::string& name, int band) const
    {
        return descriptionPin(m_file, sectionName, name, band);
    }
    uint32_t OutputPin(const std::string& name, int band) const
    {
        const uint32_t pin = PinOf("outputs", name, band);
        return pin != 0 ? pin : PinOf("record-outputs", name, band);
    }
    void ReadFile() { m_file = readFile(sourceDir() / "resources" / "Devices" / (m_model + ".xml")); }

    struct OutputItems
    {
        std::string name;
        std::string available;
        std::string source;
    };
    // The outputs of the arrival and the ids of their items, in list order.
    const std::vector<OutputItems>& OutputList()
    {
        if (!m_outputs.empty())
            return m_outputs;
        const std::string outputs = section(m_arrival, "outputs");
        const std::regex element("<(analogue|spdif-rca|spdif-opt|adat|loopback|dante) name=\"([^\"]+)\"");
        for (auto it = std::sregex_iterator(outputs.begin(), outputs.end(), element); it != std::sregex_iterator();
             ++it)
        {
            const auto at = size_t(it->position());
            m_outputs.push_back({(*it)[2].str(), matchFirst(outputs, "<available id=\"(\\d+)\"", at),
                                 matchFirst(outputs, "<source id=\"(\\d+)\"", at)});
        }
        return m_outputs;
    }
    // The element name and "name" attribute of the arrival's element with
    // that id; empty texts for none.
    std::pair<std::string, std::string> Element(const std::string& id)
    {
        if (m_elements.empty())
        {
            const std::regex element("<([a-z-]+) id=\"(\\d+)\"([^>]*)>");
            const std::regex name(" name=\"([^\"]+)\"");
            for (auto it = std::sregex_iterator(m_arrival.begin(), m_arrival.end(), element);
                 it != std::sregex_iterator(); ++it)
            {
                std::smatch named;
                const std::string attributes = (*it)[3].str();
                std::regex_search(attributes, named, name);
                m_elements.try_emplace((*it)[2].str(), (*it)[1].str(), named.empty() ? "" : named[1].str());
            }
        }
        const auto found = m_elements.find(id);
        return found != m_elements.end() ? found->second : std::pair<std::string, std::string>{};
    }
    // A new arrival: the lists are read again.
    void ForgetArrival()
    {
        m_outputs.clear();
        m_elements.clear();
    }

    std::string m_file;
    std::vector<OutputItems> m_outputs;
    std::map<std::string, std::pair<std::string, std::string>> m_elements;
};

class RateBandFlow : public RateBandBase, public testing::WithParamInterface<RateCase>
{
protected:
    // Every available output with a source: the source is an input with a
    // pin in the band (mixes have one in every band), and the device's
    // router plays it there.
    void ExpectSourcesCarried(int band, const std::string& when)
    {
        SCOPED_TRACE(when);
        const auto routes = Routes(band);
        size_t checked = 0;
        for (const auto& [name, available, sourceItem] : OutputList())
        {
            const std::string source = m_client->Value(sourceItem);
            if (m_client->Value(available) != "true" || source.empty() || source == "0")
                continue;
            const auto [kind, input] = Element(source);
            if (kind == "mix")
                continue;
            ASSERT_FALSE(input.empty()) << name << " reports source " << source << ", no input or mix";
            const uint32_t inputPin = PinOf("inputs", input, band);
            const uint32_t outputPin = OutputPin(name, band);
            ASSERT_NE(outputPin, 0u) << name << " is available without a pin";
            ++checked;
            EXPECT_NE(inputPin, 0u) << name << " reports " << input << ", which has no pin in band " << band;
            EXPECT_EQ(sourceIn(routes, outputPin).value_or(0), inputPin)
                << name << " reports " << input << " but the device routes it from another pin";
        }
        EXPECT_GT(checked, 0u);
    }
};

TEST_P(RateBandFlow, EveryOutputReportsASourceItsBandCarries)
{
    const RateCase& c = GetParam();
    Open(c.model, [&] {
        // As an external clock would: the root driver of the model's class
        // (0 Thunderbolt) runs at 96 kHz when the unit is first read.
        if (c.mountAt96k)
        {
            EXPECT_EQ(emuctl({"rate", "0", "96000"}), "ok\n");
        }
    });
    ReadFile();
    const std::string rate = m_client->IdAfter("<clocking", "sample-rate");
    const std::string preset = DevicePresetId();
    const std::string barrier =
        OutputItem(matchFirst(section(m_arrival, "outputs"), "<analogue name=\"([^\"]+)\""), "nickname");
    ASSERT_FALSE(m_file.empty() || rate.empty() || preset.empty() || barrier.empty()) << m_arrival;
    const size_t list = m_arrival.find("<preset id=\"" + preset + "\">");
    const auto presets =
        allMatches(m_arrival.substr(list, m_arrival.find("</preset>", list) - list), "<enum value=\"([^\"]+)\"");
    ASSERT_FALSE(presets.empty());

    for (const auto& [hertz, band] : {std::pair{"96000", 1}, std::pair{"192000", 2}})
    {
        m_client->Set(rate, hertz);
        ASSERT_TRUE(m_client->Sees(rate, hertz));
        ASSERT_TRUE(PassDone(barrier));
        ExpectSourcesCarried(band, std::string("at ") + hertz + " Hz");
        if (!c.presets)
            continue;
        for (const auto& name : presets)
        {
            m_client->Set(preset, name);
            ASSERT_TRUE(PassDone(barrier));
            ExpectSourcesCarried(band, name + " at " + hertz + " Hz");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, RateBandFlow,
                         testing::Values(RateCase{kQuindelQB.name, true, false},
                                         RateCase{kMoravelMD3.name, true, false}, RateCase{"Quindel QA", false, false},
                                         RateCase{"Quindel QA", false, true}),
                         [](const testing::TestParamInfo<RateCase>& info) {
                             return modelTestName(info.param.model) + (info.param.mountAt96k ? "MountedAt96k" : "");
                         });

// An output whose source the band has no pin for plays and reports none
// there, but the choice is not lost: back in a band that carries it, the
// output plays and reports it again, also when the server was restarted
// meanwhile; a source set meanwhile wins. A fresh Quindel QA routes ADAT
// 9-12 from Playback 23-26, which have no pin at 96 kHz.
enum class RoundTrip
{
    Plain,
    ServerRestartedAt96k,
    ClientSetAt96k,
    UnpairedAt96k,
};

std::string roundTripName(RoundTrip c)
{
    switch (c)
    {
    case RoundTrip::Plain:
        return "Plain";
    case RoundTrip::ServerRestartedAt96k:
        return "ServerRestartedAt96k";
    case RoundTrip::ClientSetAt96k:
        return "ClientSetAt96k";
    case RoundTrip::UnpairedAt96k:
        return "UnpairedAt96k";
    }
    return "Unknown";
}

void PrintTo(RoundTrip c, std::ostream* stream)
{
    *stream << roundTripName(c);
}

class RateRoundTripFlow : public RateBandBase, public testing::WithParamInterface<RoundTrip>
{
protected:
    struct Reported
    {
        std::string name;
        std::string sourceItem;
        std::string source; // the name of the input or mix, empty for none
    };

    // Every output's reported source, in list order.
    std::vector<Reported> Sources()
    {
        std::vector<Reported> found;
        for (const auto& output : OutputList())
        {
            const std::string id = m_client->Value(output.source);
            found.push_back({output.name, output.source, id.empty() || id == "0" ? "" : Element(id).second});
        }
        return found;
    }

    // Stops the server and starts it again on the same unit.
    void Restart()
    {
        m_client.reset();
        EXPECT_EQ(stop(*m_server), 0);
        m_server.reset();
        m_port = startListening();
        m_client = std::make_unique<SubscribedClient>(m_port, "e2e-pack");
        ASSERT_TRUE(m_client->Connect()) << m_server->output() << m_server->errors();
        m_arrival = m_client->arrival();
        ForgetArrival();
    }

    void SetRate(const std::string& hertz)
    {
        const std::string rate = m_client->IdAfter("<clocking", "sample-rate");
        m_client->Set(rate, hertz);
        ASSERT_TRUE(m_client->Sees(rate, hertz));
        const std::string barrier =
            OutputItem(matchFirst(section(m_arrival, "outputs"), "<analogue name=\"([^\"]+)\""), "nickname");
        ASSERT_FALSE(barrier.empty());
        ASSERT_TRUE(PassDone(barrier));
    }
};

TEST_P(RateRoundTripFlow, ASourceTheBandLacksComesBackWithTheRate)
{
    const RoundTrip c = GetParam();
    Open("Quindel QA");
    ReadFile();
    const std::vector<Reported> at48k = Sources();
    // The outputs that play at 96 kHz from a source without a pin there.
    std::vector<size_t> lacking;
    for (size_t i = 0; i < at48k.size(); ++i)
    {
        const Reported& output = at48k[i];
        if (OutputPin(output.name, 1) != 0 && PinOf("inputs", output.source, 0) != 0 &&
            PinOf("inputs", output.source, 1) == 0)
            lacking.push_back(i);
    }
    ASSERT_GE(lacking.size(), 4u) << "ADAT 9-12";

    ASSERT_NO_FATAL_FAILURE(SetRate("96000"));
    if (c == RoundTrip::ServerRestartedAt96k)
    {
        ASSERT_NO_FATAL_FAILURE(Restart());
    }
    {
        const auto routes = Routes(1);
        const std::vector<Reported> at96k = Sources();
        ASSERT_EQ(at96k.size(), at48k.size());
        for (const size_t i : lacking)
        {
            EXPECT_EQ(at96k[i].source, "") << at96k[i].name << " at 96 kHz";
            EXPECT_EQ(sourceIn(routes, OutputPin(at96k[i].name, 1)).value_or(0), 0u) << at96k[i].name;
        }
    }
    // A client gives the first such pair (stereo) the source of the first
    // pair, which the band carries.
    if (c == RoundTrip::ClientSetAt96k)
    {
        const std::string item = Sources()[lacking.front()].sourceItem;
        const std::string line1 = m_client->Value(Sources().front().sourceItem);
        ASSERT_NE(line1, "0");
        m_client->Set(item, line1);
        ASSERT_TRUE(m_client->Sees(item, line1));
    }
    // A client splits that pair: each channel keeps its own side of the
    // pair's source, silent until the rate carries it.
    if (c == RoundTrip::UnpairedAt96k)
    {
        const std::string outputs = section(m_arrival, "outputs");
        const std::string stereo =
            matchFirst(outputs, "<stereo id=\"(\\d+)\"", outputs.find(" name=\"" + at48k[lacking[0]].name + "\""));
        m_client->Set(stereo, "false");
        ASSERT_TRUE(m_client->Sees(stereo, "false"));
        ASSERT_TRUE(PassDone(OutputItem(matchFirst(outputs, "<analogue name=\"([^\"]+)\""), "nickname")));
        const std::vector<Reported> split = Sources();
        EXPECT_EQ(split[lacking[0]].source, "");
        EXPECT_EQ(split[lacking[1]].source, "");
    }

    ASSERT_NO_FATAL_FAILURE(SetRate("48000"));
    const auto routes = Routes(0);
    const std::vector<Reported> back = Sources();
    ASSERT_EQ(back.size(), at48k.size());
    for (size_t i = 0; i < back.size(); ++i)
    {
        std::string expected = at48k[i].source;
        if (c == RoundTrip::ClientSetAt96k && (i == lacking[0] || i == lacking[1]))
            expected = at48k[i == lacking[0] ? 0 : 1].source;
        EXPECT_EQ(back[i].source, expected) << back[i].name << " back at 48 kHz";
        // Mixes are the same in every band; inputs are checked on the router.
        if (PinOf("inputs", expected, 0) != 0)
        {
            EXPECT_EQ(sourceIn(routes, OutputPin(back[i].name, 0)).value_or(0), PinOf("inputs", expected, 0))
                << back[i].name << " plays another pin than " << expected;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(QuindelQA, RateRoundTripFlow,
                         testing::Values(RoundTrip::Plain, RoundTrip::ServerRestartedAt96k, RoundTrip::ClientSetAt96k,
                                         RoundTrip::UnpairedAt96k),
                         [](const testing::TestParamInfo<RoundTrip>& info) { return roundTripName(info.param); });

// Moravel MA (2nd Gen) offers the monitor presets "Monitor" and "Monitor and
// Headphones" alone (its two outputs pairs). A preset it does not offer is
// refused: the client is told the preset the unit holds, an error line says
// why, and the outputs stay under the knob, which still moves them.
class UnofferedMonitorPresetFlow : public DevicePackFlow
{
protected:
    static constexpr const char* kModel = "Moravel MA (2nd Gen)";
    static constexpr const char* kHeld = "Monitor and Headphones";
    static constexpr const char* kUnoffered = "Monitor and Line";
    static constexpr const char* kRefusal = "Monitor preset not offered by the device: Monitor and Line";

    // The ids of the unit's monitor preset, knob, and its outputs'
    // hardware-control and level items.
    void ReadIds()
    {
        const std::string monitoring = section(m_arrival, "monitoring");
        m_preset = matchFirst(monitoring, "<preset id=\"(\\d+)\"><enum value=\"Monitor\"/>");
        m_knob = matchFirst(monitoring, "<gain id=\"(\\d+)\"");
        ASSERT_FALSE(m_preset.empty() || m_knob.empty()) << monitoring;
        m_names = allMatches(section(m_arrival, "outputs"), "<analogue name=\"([^\"]+)\"");
        ASSERT_EQ(m_names.size(), 4u) << m_arrival;
        for (const auto& name : m_names)
        {
            m_control.push_back(OutputItem(name, "hardware-control"));
            m_level.push_back(OutputItem(name, "gain"));
        }
        ASSERT_EQ(m_client->Value(m_preset), kHeld);
        ASSERT_TRUE(AllUnderTheKnob());
    }
    bool AllUnderTheKnob() const
    {
        for (size_t i = 0; i < m_names.size(); ++i)
            if (m_client->Value(m_control[i]) != "true")
            {
                ADD_FAILURE() << m_names[i] << " is not under the knob";
                return false;
            }
        return true;
    }
    // The knob still moves every output.
    void ExpectTheKnobMovesThemAll()
    {
        emuctl({"knob", m_model, "0", "-30"});
        ASSERT_TRUE(m_client->Sees(m_knob, "-30"));
        for (size_t i = 0; i < m_names.size(); ++i)
            EXPECT_TRUE(m_client->Sees(m_level[i], "-30")) << m_names[i] << " did not follow the knob";
    }

    std::string m_preset, m_knob;
    std::vector<std::string> m_names, m_control, m_level;
};

TEST_F(UnofferedMonitorPresetFlow, AClientsSetIsRefused)
{
    Open(kModel);
    ReadIds();
    ExpectRefused(m_preset, kUnoffered, kHeld, OutputItem(m_names.front(), "nickname"), kRefusal);
    ASSERT_TRUE(AllUnderTheKnob());
    ExpectTheKnobMovesThemAll();
}

// A snapshot saved on a Moravel MD (3rd Gen), which holds "Monitor and Line",
// loads on the MA all the same: its nicknames load (by output position), the
// MA keeps the preset it holds and tells the clients so.
TEST_F(UnofferedMonitorPresetFlow, ASnapshotFromAnotherModelLoadsTheRest)
{
    Open(kMoravelMD3.name);
    const std::string mdPreset =
        matchFirst(section(m_arrival, "monitoring"), "<preset id=\"(\\d+)\"><enum value=\"Monitor\"/>");
    ASSERT_EQ(m_client->Value(mdPreset), kUnoffered);
    m_client->Set(OutputItem("Monitor L", "nickname"), "Desk");
    m_client->Set(OutputItem("Line 3", "nickname"), "Booth");
    ASSERT_TRUE(m_client->Sees(OutputItem("Line 3", "nickname"), "Booth"));
    const std::string snapshot = m_client->SaveSnapshot();
    ASSERT_FALSE(snapshot.empty());

    emuctl({"plug", kModel});
    ASSERT_TRUE(m_client->Rearrives()) << m_server->errors();
    m_arrival = m_client->arrival();
    m_model = kModel;
    ASSERT_NE(m_arrival.find(std::string("model=\"") + kModel + "\""), std::string::npos) << m_arrival;
    ReadIds();
    // Outputs 0 and 2 of the MA: Monitor L and Headphones L.
    const std::string first = OutputItem(m_names[0], "nickname");
    const std::string third = OutputItem(m_names[2], "nickname");
    const size_t echoedBefore = m_client->Echoed().size();
    m_client->Set(matchFirst(m_arrival, "<snapshot id=\"(\\d+)\""), snapshot);
    EXPECT_TRUE(m_client->Sees(first, "Desk"));
    EXPECT_TRUE(m_client->Sees(third, "Booth"));
    // A later set's echo: whatever the load reported has come.
    m_client->Set(first, "after");
    ASSERT_TRUE(m_client->Sees(first, "after"));
    EXPECT_EQ(m_client->Value(m_preset), kHeld);
    // The clients are told the preset held, as after a client's set of it.
    EXPECT_NE(std::find(m_client->Echoed().begin() + long(echoedBefore), m_client->Echoed().end(), m_preset),
              m_client->Echoed().end())
        << "the refused preset was not answered";
    EXPECT_TRUE(Logged(kRefusal)) << m_server->errors();
    ASSERT_TRUE(AllUnderTheKnob());
    ExpectTheKnobMovesThemAll();
}

// An input mode the input does not offer is refused as an unoffered monitor
// preset or S/PDIF mode is. A snapshot saved on a sibling whose inputs start
// in "Mic" (Moravel MF (3rd Gen), Quindel QC) loads on a unit whose inputs at
// those places offer only "Line" (Moravel ME (2nd Gen)'s Analogue 5-8,
// Quindel QD's Analogue 3-4): the clients are told "Line", a client that
// connects afterwards too, and the device stays at Line. A client's own set
// of "Mic" there is answered "Line" with an error line.
struct UnofferedModeCase
{
    const char* from;
    const char* to;
    std::vector<const char*> inputs; // the inputs offering only "Line" on `to`
};

void PrintTo(const UnofferedModeCase& c, std::ostream* stream)
{
    *stream << c.from << " to " << c.to;
}

class UnofferedInputModeFlow : public DevicePackFlow, public testing::WithParamInterface<UnofferedModeCase>
{
protected:
    // The id of item `item` of the input named `name`.
    std::string InputItem(const std::string& name, const std::string& item) const
    {
        const size_t at = m_arrival.find(" name=\"" + name + "\"", m_arrival.find("<inputs>"));
        return at == std::string::npos ? std::string() : matchFirst(m_arrival, "<" + item + " id=\"(\\d+)\"", at);
    }
    // The input's mode field on the device.
    uint32_t ModeField(const std::string& name)
    {
        const std::string file = readFile(sourceDir() / "resources" / "Devices" / (m_model + ".xml"));
        const size_t at = file.find(" name=\"" + name + "\"", file.find("<inputs"));
        const std::string offset = matchFirst(file, "<mode offset-bytes=\"([^\"]+)\"", at);
        const std::string bit = matchFirst(file, "<mode offset-bytes=\"[^\"]+\" offset-bits=\"(\\d+)\"", at);
        EXPECT_FALSE(offset.empty() || bit.empty()) << name;
        if (offset.empty() || bit.empty())
            return ~0u;
        const std::string answer = emuctl({"appspace", m_model, std::to_string(std::stoul(offset, nullptr, 0)), "1"});
        return (std::stoul(answer.substr(0, answer.find('\n')), nullptr, 16) >> std::stoul(bit)) & 3u;
    }
};

TEST_P(UnofferedInputModeFlow, TheUnitsModeIsKeptAndTold)
{
    const UnofferedModeCase& c = GetParam();
    Open(c.from);
    for (const char* input : c.inputs)
        ASSERT_EQ(m_client->Value(InputItem(input, "mode")), "Mic") << input;
    const std::string snapshot = m_client->SaveSnapshot();
    ASSERT_FALSE(snapshot.empty());

    emuctl({"unplug", m_model});
    emuctl({"plug", c.to});
    ASSERT_TRUE(m_client->Rearrives()) << m_server->errors();
    m_arrival = m_client->arrival();
    m_model = c.to;
    const std::string barrier = InputItem(c.inputs.front(), "nickname");
    ASSERT_FALSE(barrier.empty());
    for (const char* input : c.inputs)
    {
        ASSERT_EQ(m_client->Value(InputItem(input, "mode")), "Line") << input;
        ASSERT_EQ(ModeField(input), 0u) << input;
    }

    const size_t echoedBefore = m_client->Echoed().size();
    m_client->Set(matchFirst(m_arrival, "<snapshot id=\"(\\d+)\""), snapshot);
    ASSERT_TRUE(PassDone(barrier));
    EXPECT_EQ(m_server->errors().find("Unable to load snapshot"), std::string::npos) << m_server->errors();
    SubscribedClient newcomer(m_port, "e2e-newcomer");
    ASSERT_TRUE(newcomer.Connect());
    for (const char* input : c.inputs)
    {
        SCOPED_TRACE(input);
        const std::string mode = InputItem(input, "mode");
        EXPECT_EQ(m_client->Value(mode), "Line") << "after the snapshot";
        EXPECT_NE(std::find(m_client->Echoed().begin() + long(echoedBefore), m_client->Echoed().end(), mode),
                  m_client->Echoed().end())
            << "the snapshot's mode was not answered";
        EXPECT_EQ(newcomer.Value(mode), "Line") << "a client connecting after the snapshot";
        EXPECT_EQ(ModeField(input), 0u) << "the device";
        EXPECT_TRUE(Logged(std::string("Mode of ") + input + " not offered by the device: Mic")) << m_server->errors();
    }

    for (const char* input : c.inputs)
    {
        SCOPED_TRACE(input);
        const std::string mode = InputItem(input, "mode");
        ExpectRefused(mode, "Mic", "Line", barrier,
                      std::string("Mode of ") + input + " not offered by the device: Mic");
        EXPECT_EQ(ModeField(input), 0u) << "the device";
    }
}

INSTANTIATE_TEST_SUITE_P(Siblings, UnofferedInputModeFlow,
                         testing::Values(UnofferedModeCase{"Moravel MF (3rd Gen)",
                                                           "Moravel ME (2nd Gen)",
                                                           {"Analogue 5", "Analogue 6", "Analogue 7", "Analogue 8"}},
                                         UnofferedModeCase{"Quindel QC", "Quindel QD", {"Analogue 3", "Analogue 4"}}),
                         [](const testing::TestParamInfo<UnofferedModeCase>& info) {
                             return modelTestName(info.param.from) + "To" + modelTestName(info.param.to);
                         });

// Alternative speakers on: outputs 2 and 3 play what outputs 0 and 1 play, in
// every band, whichever monitor preset or device preset is chosen, until
// alternative speakers are off again. The front panel's switch links them as
// a client's set does.
class AltSpeakersFlow : public DevicePackFlow, public testing::WithParamInterface<const char*>
{
protected:
    bool AltFollowsMain()
    {
        for (int band = 0; band < 3; ++band)
        {
            const auto routes = Routes(band);
            const auto source = [&](uint32_t destination) { return sourceIn(routes, destination); };
            if (!source(0x100) || source(0x102) != source(0x100) || source(0x103) != source(0x101))
                return false;
        }
        return true;
    }
    std::string RoutesText()
    {
        std::ostringstream text;
        for (int band = 0; band < 3; ++band)
        {
            text << "band " << band << ":";
            for (const uint32_t word : Routes(band))
                if ((word & 0xFFF) >= 0x100 && (word & 0xFFF) <= 0x103)
                    text << " " << std::hex << word << std::dec;
            text << "\n";
        }
        return text.str();
    }
};

TEST_P(AltSpeakersFlow, EveryPresetLeavesTheAltSpeakersFollowingTheMainPair)
{
    Open(GetParam());
    const std::string monitoring = section(m_arrival, "monitoring");
    const std::string altEnable = matchFirst(monitoring, "<alt-enable id=\"(\\d+)\"");
    const std::string monitorPreset = matchFirst(monitoring, "<preset id=\"(\\d+)\"><enum value=\"Monitor\"/>");
    const auto monitorPresets = allMatches(monitoring, "<enum value=\"([^\"]+)\"/>");
    const std::string devicePreset = DevicePresetId();
    const std::string barrier = OutputItem("Monitor L", "nickname");
    ASSERT_FALSE(altEnable.empty() || monitorPreset.empty() || devicePreset.empty() || barrier.empty()) << m_arrival;
    ASSERT_EQ(monitorPresets.size(), 4u) << monitoring;
    ASSERT_TRUE(waitUntil([&] { return !AltFollowsMain(); })) << "a fresh unit's line 3-4 plays the main pair's "
                                                              << "source already:\n"
                                                              << RoutesText();
    int barriers = 0;
    const auto passesDone = [&] {
        const std::string text = "barrier " + std::to_string(++barriers);
        m_client->Set(barrier, text);
        return m_client->Sees(barrier, text);
    };

    for (const bool frontPanel : {false, true})
    {
        SCOPED_TRACE(frontPanel ? "switched on the front panel" : "set by a client");
        if (frontPanel)
            EXPECT_EQ(emuctl({"press", m_model, "0", "alt-enable"}), "1\nok\n");
        else
            m_client->Set(altEnable, "true");
        ASSERT_TRUE(m_client->Sees(altEnable, "true"));
        ASSERT_TRUE(passesDone());
        EXPECT_TRUE(waitUntil([&] { return AltFollowsMain(); })) << RoutesText();

        for (const auto& preset : monitorPresets)
        {
            m_client->Set(monitorPreset, preset);
            ASSERT_TRUE(m_client->Sees(monitorPreset, preset));
            ASSERT_TRUE(passesDone());
            EXPECT_TRUE(AltFollowsMain()) << "after monitor preset " << preset << ":\n" << RoutesText();
        }
        m_client->Set(devicePreset, "Direct Routing");
        ASSERT_TRUE(passesDone());
        EXPECT_TRUE(AltFollowsMain()) << "after device preset Direct Routing:\n" << RoutesText();

        // Off again: line 3-4 plays its own sources.
        if (frontPanel)
            EXPECT_EQ(emuctl({"press", m_model, "0", "alt-enable"}), "0\nok\n");
        else
            m_client->Set(altEnable, "false");
        ASSERT_TRUE(m_client->Sees(altEnable, "false"));
        EXPECT_TRUE(waitUntil([&] { return !AltFollowsMain(); })) << RoutesText();
    }
}

INSTANTIATE_TEST_SUITE_P(Moravel, AltSpeakersFlow, testing::Values(kMoravelMD3.name, "Moravel MF (3rd Gen)"),
                         [](const testing::TestParamInfo<const char*>& info) { return modelTestName(info.param); });

// An output the front panel lets go of reports, in that same pass, the level
// the device holds for it: the knob's level it played until then.
TEST_F(DevicePackFlow, OutputsLeavingTheKnobReportTheDevicesLevel)
{
    Open(kMoravelMD3.name);
    const std::string monitoring = section(m_arrival, "monitoring");
    const std::string preset = matchFirst(monitoring, "<preset id=\"(\\d+)\"><enum value=\"Monitor\"/>");
    const std::string knob = matchFirst(monitoring, "<gain id=\"(\\d+)\"");
    ASSERT_FALSE(preset.empty() || knob.empty()) << monitoring;
    const std::vector<std::string> released = {"Line 3", "Line 4", "Headphones L", "Headphones R"};
    std::vector<std::string> control, level;
    for (const auto& name : released)
    {
        control.push_back(OutputItem(name, "hardware-control"));
        level.push_back(OutputItem(name, "gain"));
    }

    m_client->Set(preset, "All Outputs");
    for (const auto& id : control)
        ASSERT_TRUE(m_client->Sees(id, "true"));
    emuctl({"knob", m_model, "0", "-30"});
    ASSERT_TRUE(m_client->Sees(knob, "-30"));
    for (const auto& id : level)
        ASSERT_TRUE(m_client->Sees(id, "-30"));

    m_client->Set(preset, "Monitor");
    // The device holds output N's level at 0x0080 + N, in dB below full
    // level; outputs 2 to 5 are the released ones.
    const auto held = m_emulator->appSpace(m_model, 0x0082, 4);
    ASSERT_EQ(held.size(), 4u);
    for (size_t i = 0; i < released.size(); ++i)
    {
        ASSERT_TRUE(m_client->Sees(control[i], "false")) << released[i];
        // No wait: the level comes with the release.
        EXPECT_EQ(m_client->Value(level[i]), std::to_string(-int(held[i]))) << released[i];
        EXPECT_EQ(held[i], 30) << released[i];
    }
}

// Moravel MH in "Dual ADAT" at 96 kHz: both ports carry four channels, ADAT
// 1-4 and ADAT 9-12, and each is recorded on the host channel named after it
// (record pins 0x400 + its place among the inputs: 10 analogue inputs and the
// S/PDIF pair come first); S/PDIF, which the mode takes away, is recorded by
// nothing.
class DualAdatFlow : public DevicePackFlow, public testing::WithParamInterface<const char*>
{};

TEST_P(DualAdatFlow, AdatChannelsAt96kHzAreRecordedOnTheirOwnChannels)
{
    Open(GetParam());
    const std::string rate = m_client->IdAfter("<clocking", "sample-rate");
    const std::string mode = m_client->IdAfter("<spdif-mode", "mode");
    ASSERT_FALSE(rate.empty() || mode.empty()) << m_arrival;
    m_client->Set(rate, "96000");
    ASSERT_TRUE(m_client->Sees(rate, "96000"));
    m_client->Set(mode, "Dual ADAT");
    ASSERT_TRUE(m_client->Sees(mode, "Dual ADAT"));
    for (const uint32_t adat : {1u, 2u, 3u, 4u, 9u, 10u, 11u, 12u})
    {
        const uint32_t source = 0x300 + adat - 1;
        const uint32_t record = 0x400 + 12 + adat - 1;
        EXPECT_TRUE(waitUntil([&] { return SourceOf(1, record) == source; }))
            << "ADAT " << adat << " is not recorded on its channel (pin 0x" << std::hex << record << ", which has "
            << SourceOf(1, record).value_or(0) << ")";
    }
    for (const uint32_t record : {0x40Au, 0x40Bu})
        EXPECT_EQ(SourceOf(1, record).value_or(0), 0u) << "the S/PDIF channel records something";
}

INSTANTIATE_TEST_SUITE_P(Moravel, DualAdatFlow, testing::Values("Moravel MH (2nd Gen)", "Moravel MH (3rd Gen)"),
                         [](const testing::TestParamInfo<const char*>& info) { return modelTestName(info.param); });

// Moravel MD (3rd Gen) has one ADAT port and lists no "Dual ADAT": neither
// the preset of that name nor a client's set takes the mode, and a new
// client is told the mode the unit kept.
TEST_F(DevicePackFlow, OnePortUnitNeverTakesDualAdat)
{
    Open(kMoravelMD3.name);
    const std::string mode = m_client->IdAfter("<spdif-mode", "mode");
    const std::string preset = DevicePresetId();
    const std::string nickname = OutputItem("Line 3", "nickname");
    ASSERT_FALSE(mode.empty() || preset.empty() || nickname.empty()) << m_arrival;
    const std::string kept = m_client->Value(mode);
    ASSERT_FALSE(kept.empty());

    // A later set's echo shows that a set went through the device thread.
    m_client->Set(preset, "Dual ADAT");
    m_client->Set(nickname, "preset");
    ASSERT_TRUE(m_client->Sees(nickname, "preset"));
    EXPECT_EQ(m_client->Value(mode), kept);
    ExpectRefused(mode, "Dual ADAT", kept, nickname, "S/PDIF mode not offered by the device: Dual ADAT");

    SubscribedClient newcomer(m_port, "e2e-newcomer");
    ASSERT_TRUE(newcomer.Connect());
    EXPECT_EQ(newcomer.Value(mode), kept);
}

} // namespace
} // namespace servertest
