// Monitoring: the two gain strategies, the front-panel control groups
// (reading, client sets, device refreshes, alternative speakers, encoder
// knobs), monitor presets and their mappings, flexible monitoring pairs,
// snapshots and the descriptions the model refuses.

#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "server/model/AppSpace.h"
#include "server/model/AppStorageBlock.h"
#include "server/model/DeviceModel.h"
#include "server/model/Dice3Device.h"
#include "server/model/features/AnalogueOutput.h"
#include "server/model/features/HardwareControls.h"
#include "server/model/features/Monitoring.h"
#include "server/model/features/Outputs.h"
#include "server/model/features/Router.h"
#include "tests/model/FakeHardwareDevice.h"
#include "tests/model/ModelFixture.h"
#include "tests/model/ModelTestSupport.h"
#include "tests/model/TextDevice.h"

namespace {

using modeltest::ErrorCapture;
using modeltest::ParsedXml;

constexpr uint32_t kAppOfs = 0x400;
constexpr uint32_t kGroupGain = 0xC0;  // group 0's gain field
constexpr uint32_t kSwitches = 0xC4;   // dim bit 0, mute 1, alt-enable 2, alt 3
constexpr uint32_t kGroup1Gain = 0xC6; // group 1
constexpr uint32_t kTalkback = 0xCA;

// ---- Gain strategies ----

TEST(GainStrategies, QuindelWritesAnAttenuationThatNeverWraps)
{
    const struct
    {
        float decibels;
        uint32_t value;
    } cases[] = {
        {0.0f, 0},
        {-20.0f, 20},
        {-6.5f, 7},
        {-20.5f, 21},
        {-0.4f, 0},
        {-0.5f, 1},
        {-127.0f, 127},
        {-128.0f, 128},
        // Above 0 dB there is nothing to attenuate: no wrap to a large value.
        {1.0f, 0},
        {0.4f, 0},
        {100.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {-1e30f, 0xFFFFFFFFu},
    };
    const QuindelGainStrategy strategy;
    for (const auto& c : cases)
        EXPECT_EQ(strategy.ToDeviceValue(c.decibels), c.value) << c.decibels;
}

TEST(GainStrategies, QuindelReadsTheNegatedUnsignedValue)
{
    const struct
    {
        uint32_t value;
        float decibels;
    } cases[] = {{0, 0.0f}, {20, -20.0f}, {127, -127.0f}, {0xFFFFFFFFu, -4294967295.0f}};
    const QuindelGainStrategy strategy;
    for (const auto& c : cases)
        EXPECT_EQ(strategy.ToDecibels(c.value), c.decibels) << c.value;
}

TEST(GainStrategies, VelkWritesAClampedSixteenBitLevel)
{
    const struct
    {
        float decibels;
        uint32_t value;
    } cases[] = {
        {0.0f, 0},
        {-20.0f, 0xFFEC},
        {-20.5f, 0xFFEB},
        {-20.4f, 0xFFEC},
        {5.5f, 6},
        {6.0f, 6},
        {10.0f, 6},
        {-111.5f, 0xFF90},
        {-112.0f, 0xFF90},
        {-120.0f, 0xFF90},
        {std::numeric_limits<float>::quiet_NaN(), 6},
        {-1e30f, 0xFF90},
    };
    const VelkGainStrategy strategy;
    for (const auto& c : cases)
        EXPECT_EQ(strategy.ToDeviceValue(c.decibels), c.value) << c.decibels;
}

TEST(GainStrategies, VelkReadsTheLowSixteenBitsAsSigned)
{
    const struct
    {
        uint32_t value;
        float decibels;
    } cases[] = {{0, 0.0f}, {0xFFEC, -20.0f}, {0x8000, -32768.0f}, {6, 6.0f}, {0x1FFEC, -20.0f}, {0x7FFF, 32767.0f}};
    const VelkGainStrategy strategy;
    for (const auto& c : cases)
        EXPECT_EQ(strategy.ToDecibels(c.value), c.decibels) << c.value;
}

// ---- Preset mappings ----

TEST(MonitorPresetList, MappingTokensReadAsGroupsOrNone)
{
    ParsedXml xml(R"(<preset>
      <enum value="Main" option="1" mapping="0,0,x,x"/>
      <enum value="Spaced" option="2" mapping=" 1, 2abc,xx,-1, 70000"/>
      <enum value="No mapping" option="3"/>
      <enum value="Main" option="4" mapping="2"/>
    </preset>)");
    Monitoring::PresetList presets(nullptr);
    presets.ReadDeviceXml(xml.root());
    EXPECT_EQ(presets.GetMapping("Main"), (OutputMapping{2})); // a later entry replaces the mapping
    EXPECT_EQ(presets.GetMapping("Spaced"), (OutputMapping{1, 2, -1, -1, static_cast<int16_t>(70000 & 0xFFFF)}));
    EXPECT_TRUE(presets.GetMapping("No mapping").empty());
    EXPECT_TRUE(presets.GetMapping("Unknown").empty());
    EXPECT_EQ(presets.Size(), 4u);
}

TEST(MonitorPresetList, UnreadableTokensRefuseTheDescription)
{
    const struct
    {
        const char* mapping;
        const char* error;
    } cases[] = {{"0,abc", "invalid stoi argument"},
                 {"0,", "invalid stoi argument"},
                 {"99999999999", "stoi argument out of range"}};
    for (const auto& c : cases)
    {
        ParsedXml xml(std::string("<preset><enum value=\"A\" mapping=\"") + c.mapping + "\"/></preset>");
        Monitoring::PresetList presets(nullptr);
        std::string error;
        try
        {
            presets.ReadDeviceXml(xml.root());
        }
        catch (const std::exception& thrown)
        {
            error = thrown.what();
        }
        EXPECT_EQ(error, c.error) << c.mapping;
    }
}

// ---- A device with monitoring ----

// Outputs 0-1 the monitor pair, 2-5 line outputs, 6-7 headphones; every
// analogue output in attenuation form from 0x80 with a mute bit at 0x88.
std::string outputsSection()
{
    std::string text = R"(<outputs offset-bytes="0x80" bytes="16" command="2">)";
    const char* names[] = {"Mon L", "Mon R", "Line 3", "Line 4", "Line 5", "Line 6", "HP L", "HP R"};
    for (int i = 0; i < 8; ++i)
    {
        text += std::string("<analogue name=\"") + names[i] + "\" pin=\"" + std::to_string(0x100 + i) + "\"";
        if (i < 2)
            text += " monitor=\"true\" hardware-controls=\"1\"";
        if (i >= 6)
            text += " headphone=\"1\"";
        text += "><gain offset-bytes=\"" + std::to_string(0x80 + i) + "\" bits=\"8\" command=\"2\"/>";
        text += "<mute offset-bytes=\"0x88\" offset-bits=\"" + std::to_string(i) + "\" bits=\"1\" command=\"2\"/>";
        text += "</analogue>";
    }
    return text + "</outputs>";
}

const char* const kPresets = R"(
    <preset>
      <enum value="Main" option="1" mapping="0,0,x,x"/>
      <enum value="Main and Line" option="2" mapping="0,0,0,0,0,0"/>
      <enum value="Main again" option="3" mapping="0,0,x,x"/>
      <enum value="Split" option="4" mapping="0,0,1,1"/>
    </preset>)";

std::string groupsSection(const std::string& strategy = "quindel", const std::string& knob = "pot")
{
    const std::string gainBits = strategy == "velk" ? "16" : "8";
    return R"(
    <hardware-controls>
      <group knob=")" +
           knob + R"(" strategy=")" + strategy + R"(" snapshotable="true" min-gain="-96.5">
        <gain offset-bytes="0xC0" bits=")" +
           gainBits + R"(" command="3"/>
        <dim offset-bytes="0xC4" offset-bits="0" bits="1" command="3"/>
        <mute offset-bytes="0xC4" offset-bits="1" bits="1" command="3"/>
        <alt-enable offset-bytes="0xC4" offset-bits="2" bits="1" command="3"/>
        <alt offset-bytes="0xC4" offset-bits="3" bits="1" command="3"/>
      </group>
      <group strategy=")" +
           strategy + R"(">
        <gain offset-bytes="0xC6" bits=")" +
           gainBits + R"(" command="3"/>
        <dim offset-bytes="0xC8" offset-bits="0" bits="1" command="3"/>
        <mute offset-bytes="0xC8" offset-bits="1" bits="1" command="3"/>
      </group>
      <talkback offset-bytes="0xCA" bits="1" command="3"/>
    </hardware-controls>)";
}

std::string description(const std::string& monitoring, const std::string& outputs = outputsSection())
{
    return R"(<device>
  <appspace appspace-size="0x2000" app-ofs="0x400" appstorage-size="6532" flash-command="6"/>
  <nickname offset-bytes="0x20" bytes="16" command="7"/>
  <notifications><group name="dim-mute" value="0x200000"/><group name="monitor" value="0x400000"/></notifications>
  <clocking supports-locked-status="false">
    <clock-source><enum value="Internal" option="0"/></clock-source>
    <sample-rate><enum value="48000"/></sample-rate>
  </clocking>
  <inputs offset-bytes="0x40" bytes="32" command="1">
    <playback name="Playback 1" stereo-name="Playback 1-2" pin="0x400"/>
    <playback name="Playback 2" stereo-name="Playback 1-2" pin="0x401"/>
  </inputs>)" +
           outputs + monitoring +
           R"(
  <routing num="64"/>
</device>)";
}

std::string presetMonitoring(const std::string& strategy = "quindel", const std::string& knob = "pot")
{
    return std::string(R"(<monitoring offset-bytes="0xC0" bytes="16">)") + kPresets + groupsSection(strategy, knob) +
           "</monitoring>";
}

std::string flexibleMonitoring(const std::string& knob = "encoder")
{
    return R"(<monitoring offset-bytes="0xC0" bytes="16" flexible-monitoring="true">)" +
           groupsSection("quindel", knob) + "</monitoring>";
}

// A router of 64 entries per band that keeps what is written to it, whose
// reads are counted and can be made to fail, and that refuses a read past
// its end as the device does (status 3).
class MonitorHardware : public FakeHardwareDevice
{
public:
    static constexpr uint32_t kRouterSize = 64;
    bool SupportsRouting() override { return routing; }
    uint32_t RouterSize(uint32_t) override { return kRouterSize; }
    void SetRouter(uint32_t table, uint32_t first, const std::vector<uint32_t>& words) override
    {
        std::copy(words.begin(), words.end(), router.at(table).begin() + first);
    }
    std::vector<uint32_t> GetRouter(uint32_t table, uint32_t first, uint32_t count) override
    {
        routerReads.push_back({table, first});
        if (failRouter)
            throw std::runtime_error("Error getting router: device did not answer");
        if (first + count > kRouterSize)
            throw std::runtime_error("Device returned an error: 3");
        return {router.at(table).begin() + first, router.at(table).begin() + first + count};
    }
    bool routing = true;
    bool failRouter = false;
    std::vector<std::pair<uint32_t, uint32_t>> routerReads;
    std::array<std::vector<uint32_t>, 3> router{std::vector<uint32_t>(kRouterSize), std::vector<uint32_t>(kRouterSize),
                                                std::vector<uint32_t>(kRouterSize)};
};

struct MonitoringDevice : modeltest::TextDevice<MonitorHardware>
{
    explicit MonitoringDevice(const std::string& text, const std::string& className = "Quindel")
        : TextDevice(text, className)
    {
    }

    // The front panel changes the device's bytes and notifies `word`.
    std::string FrontPanel(uint32_t offset, uint8_t value, uint32_t word = 0x400000)
    {
        hardware.memory.at(offset) = value;
        hardware.userWords.push_back(word);
        std::ostringstream stream;
        device.HandleDeviceEvent(stream, 8);
        device.ApplyChanges(stream);
        return stream.str();
    }
    Monitoring& monitoring() { return model().MonitoringFeature(); }
    HardwareControlGroup& group(size_t index) { return *monitoring().Controls().Group(index); }
    AnalogueOutput& analogue(size_t index) { return dynamic_cast<AnalogueOutput&>(model().OutputsFeature().At(index)); }
    AppStorage& storage() { return model().AppSpaceImage().Storage(); }
    uint16_t monitorWord() { return storage().ReadU16(AppStorageLayout::kMonitorWord); }
    // The outputs under hardware control, as a string of 0 and 1.
    std::string controlled()
    {
        std::string flags;
        for (size_t i = 0; i < model().OutputsFeature().Count(); ++i)
            flags += analogue(i).HardwareControl().Value() ? '1' : '0';
        return flags;
    }
    static std::string item(uint32_t id, const std::string& value) { return modeltest::item(id, value); }
};

// A mounted device with monitor presets whose App Storage block holds
// `presetNumber`.
struct PresetDevice : MonitoringDevice
{
    explicit PresetDevice(const std::string& strategy = "quindel", uint16_t presetNumber = 1)
        : MonitoringDevice(description(presetMonitoring(strategy)))
    {
        // A valid block with the monitor word set, so it is not rebuilt.
        std::vector<uint8_t> block(kAppStorageBlockSize, 0);
        resetAppStorageBlock(block);
        block[AppStorageLayout::kMonitorWord] = static_cast<uint8_t>(presetNumber);
        fixAppStorageChecksum(block);
        std::copy(block.begin(), block.end(), hardware.memory.begin() + kAppOfs);
        Initialise();
    }
};

TEST(Monitoring, DescriptionListsGroupsPresetsAndPairsInOrder)
{
    PresetDevice d;
    ASSERT_TRUE(d.loaded);
    const std::string text = d.Description();
    const size_t monitoring = text.find("<monitoring>");
    ASSERT_NE(monitoring, std::string::npos);
    HardwareControlGroup& g0 = d.group(0);
    const std::string expected = "<monitoring><hardware-controls>"
                                 "<hardware-controls exclusive=\"false\" min-gain=\"-96.5\" max-gain=\"0\">"
                                 "<gain id=\"" +
                                 std::to_string(g0.Gain().Id()) + "\"/><dim id=\"" + std::to_string(g0.Dim().Id()) +
                                 "\"/><mute id=\"" + std::to_string(g0.Mute().Id()) + "\"/><alt-enable id=\"" +
                                 std::to_string(g0.AltEnable().Id()) + "\"/><alt id=\"" +
                                 std::to_string(g0.Alt().Id()) + "\"/>" + "</hardware-controls>";
    EXPECT_EQ(text.substr(monitoring, expected.size()), expected);
    // Ids in registration order: the groups' items, talkback, then the preset.
    EXPECT_EQ(g0.Dim().Id(), g0.Gain().Id() + 1);
    EXPECT_EQ(d.group(1).Gain().Id(), g0.Alt().Id() + 1);
    EXPECT_EQ(d.monitoring().Controls().Talkback().Id(), d.group(1).Mute().Id() + 1);
    EXPECT_EQ(d.monitoring().Preset().Id(), d.monitoring().Controls().Talkback().Id() + 1);
    EXPECT_NE(text.find("<talkback id=\"" + std::to_string(d.monitoring().Controls().Talkback().Id()) +
                        "\"/></hardware-controls><preset id=\"" + std::to_string(d.monitoring().Preset().Id()) +
                        "\"><enum value=\"Main\"/>"),
              std::string::npos);
    EXPECT_NE(text.find("<monitor-group-pairs></monitor-group-pairs></monitoring>"), std::string::npos);
}

TEST(Monitoring, StoredPresetIsAppliedAtMount)
{
    const struct
    {
        uint16_t number;
        const char* preset;
        const char* controlled;
    } cases[] = {
        {1, "Main", "11000000"},
        {2, "Main and Line", "11111100"},
        // A mapping shorter than the list leaves the rest out of control.
        {4, "Split", "11110000"},
    };
    for (const auto& c : cases)
    {
        PresetDevice d("quindel", c.number);
        EXPECT_EQ(d.monitoring().Preset().Value(), c.preset);
        EXPECT_EQ(d.controlled(), c.controlled) << c.preset;
        EXPECT_NE(d.Values().find(d.item(d.monitoring().Preset().Id(), c.preset)), std::string::npos);
    }
}

TEST(Monitoring, UnknownStoredPresetIsLoggedAndNothingApplied)
{
    ErrorCapture errors;
    PresetDevice d("quindel", 9);
    EXPECT_NE(errors.Take().find("Unknown monitor preset stored in device"), std::string::npos);
    EXPECT_EQ(d.monitoring().Preset().Value(), "");
    EXPECT_EQ(d.controlled(), "00000000");
}

TEST(Monitoring, FreshBlockStoresPresetTwo)
{
    MonitoringDevice d(description(presetMonitoring()));
    ASSERT_TRUE(d.loaded);
    d.Initialise();
    EXPECT_EQ(d.monitorWord(), 2);
    EXPECT_EQ(d.monitoring().Preset().Value(), "Main and Line");
}

TEST(Monitoring, ClientPresetControlsExactlyItsOutputsAndStoresItsNumber)
{
    PresetDevice d;
    const uint32_t id = d.monitoring().Preset().Id();
    std::string echo = d.Set({{id, "Split"}});
    EXPECT_NE(echo.find(d.item(id, "Split")), std::string::npos);
    EXPECT_EQ(d.controlled(), "11110000");
    EXPECT_EQ(d.monitorWord(), 4);
    // The block reached the device.
    EXPECT_EQ(d.hardware.memory[kAppOfs + AppStorageLayout::kMonitorWord], 4);
    EXPECT_TRUE(d.storage().ReadBit(AppStorageLayout::kHardwareControlWord, 3));

    // An equal mapping does not rewrite the stored number.
    d.Set({{id, "Main"}});
    EXPECT_EQ(d.monitorWord(), 1);
    d.Set({{id, "Main again"}});
    EXPECT_EQ(d.monitorWord(), 1);
    EXPECT_EQ(d.controlled(), "11000000");

    // A name the device does not offer is refused: the outputs stay as the
    // held preset put them, and the held preset is echoed.
    ErrorCapture errors;
    echo = d.Set({{id, "Nothing"}});
    EXPECT_NE(echo.find(d.item(id, "Main again")), std::string::npos) << echo;
    EXPECT_EQ(d.monitoring().Preset().Value(), "Main again");
    EXPECT_EQ(d.controlled(), "11000000");
    EXPECT_EQ(d.monitorWord(), 1);
    EXPECT_NE(errors.Take().find("Monitor preset not offered by the device: Nothing"), std::string::npos);
}

TEST(Monitoring, OutputsFollowTheirGroups)
{
    PresetDevice d("quindel", 4); // Split: 0-1 group 0, 2-3 group 1
    Monitoring& m = d.monitoring();
    EXPECT_EQ(m.GetHardwareControlGroup(d.analogue(1)), &d.group(0));
    EXPECT_EQ(m.GetHardwareControlGroup(d.analogue(3)), &d.group(1));
    EXPECT_EQ(m.GetHardwareControlGroup(d.analogue(4)), nullptr);
}

TEST(Monitoring, AltEnableOverridesPresetsUntilItIsTurnedOff)
{
    PresetDevice d("quindel", 2);
    HardwareControlGroup& g0 = d.group(0);
    const uint32_t presetId = d.monitoring().Preset().Id();

    // Front panel: alt-enable on.
    d.FrontPanel(kSwitches, 0x04);
    EXPECT_TRUE(g0.AltEnable().Value());
    EXPECT_EQ(d.controlled(), "11000000");
    // Any preset leaves only the main pair under control and stores nothing.
    d.Set({{presetId, "Split"}});
    EXPECT_EQ(d.controlled(), "11000000");
    EXPECT_EQ(d.monitorWord(), 2);
    // Output 2 is unavailable while the alternative speakers are on.
    EXPECT_FALSE(d.analogue(2).Available().Value());

    // Off again: the preset comes back on the next refresh.
    d.FrontPanel(kSwitches, 0x00);
    EXPECT_EQ(d.controlled(), "11110000");
    EXPECT_EQ(d.monitorWord(), 4);
    EXPECT_TRUE(d.analogue(2).Available().Value());
}

TEST(Monitoring, AltEnableLinksTheAlternativeSpeakersToTheMainPair)
{
    PresetDevice d;
    Router::RoutingTable& table = d.model().RouterFeature().Table(0);
    d.Set({{d.model().OutputsFeature().At(0).Source().Id(),
            std::to_string(d.model().InputsFeature().At(0)->SourceId())}});
    const std::string echo = d.Set({{d.group(0).AltEnable().Id(), "true"}});
    EXPECT_NE(echo.find(d.item(d.group(0).AltEnable().Id(), "true")), std::string::npos);
    EXPECT_EQ(table.FindRoute(&d.analogue(2))->source, d.model().InputsFeature().At(0));
    EXPECT_EQ(table.FindRoute(&d.analogue(3))->source, table.FindRoute(&d.analogue(1))->source);
    EXPECT_EQ(d.hardware.memory[kSwitches] & 0x04, 0x04);

    // Off: outputs 2 and 3 play their own (no) source again.
    d.Set({{d.group(0).AltEnable().Id(), "false"}});
    EXPECT_EQ(table.FindRoute(&d.analogue(2))->source, nullptr);
    EXPECT_EQ(d.hardware.memory[kSwitches] & 0x04, 0);
}

TEST(Monitoring, AltFollowsAltEnableOnEveryPath)
{
    PresetDevice d;
    HardwareControlGroup& g0 = d.group(0);
    d.Set({{g0.AltEnable().Id(), "true"}});
    d.Set({{g0.Alt().Id(), "true"}});
    EXPECT_EQ(d.hardware.memory[kSwitches] & 0x0C, 0x0C);

    // A client turning alt-enable off turns alt off and reports both.
    const std::string echo = d.Set({{g0.AltEnable().Id(), "false"}});
    EXPECT_NE(echo.find(d.item(g0.AltEnable().Id(), "false")), std::string::npos);
    EXPECT_NE(echo.find(d.item(g0.Alt().Id(), "false")), std::string::npos);
    EXPECT_EQ(d.hardware.memory[kSwitches] & 0x0C, 0);

    // A client's alt without alt-enable is written as 0 and echoed off.
    const std::string refused = d.Set({{g0.Alt().Id(), "true"}});
    EXPECT_NE(refused.find(d.item(g0.Alt().Id(), "false")), std::string::npos);
    EXPECT_EQ(d.hardware.memory[kSwitches] & 0x08, 0);

    // A device that sets alt while alt-enable is off gets it written back.
    d.FrontPanel(kSwitches, 0x08);
    EXPECT_EQ(d.hardware.memory[kSwitches] & 0x08, 0);
    EXPECT_FALSE(g0.Alt().Value());
}

// On every family the outputs under the knob that turned play its level
// and are told it; the others keep theirs.
TEST(Monitoring, KnobRefreshReportsGainAndSetsControlledLevelsOnEveryFamily)
{
    const struct
    {
        const char* strategy;
        uint32_t low;
        uint32_t high;
    } cases[] = {
        {"quindel", 24, 0},
        {"velk", 0xE8, 0xFF},
    };
    for (const auto& c : cases)
    {
        PresetDevice d(c.strategy, 1); // outputs 0-1 under hardware control
        const float lineLevel = d.analogue(2).Gain().Value();
        d.hardware.memory[kGroupGain + 1] = static_cast<uint8_t>(c.high);
        const std::string echo = d.FrontPanel(kGroupGain, static_cast<uint8_t>(c.low));
        EXPECT_NE(echo.find(d.item(d.group(0).Gain().Id(), "-24")), std::string::npos) << c.strategy;
        EXPECT_EQ(d.group(0).Gain().Value(), -24.0f);
        EXPECT_EQ(d.analogue(0).Gain().Value(), -24.0f) << c.strategy;
        EXPECT_EQ(d.analogue(1).Gain().Value(), -24.0f) << c.strategy;
        EXPECT_NE(echo.find(d.item(d.analogue(0).Gain().Id(), "-24")), std::string::npos) << c.strategy;
        EXPECT_EQ(d.analogue(2).Gain().Value(), lineLevel) << c.strategy;
    }
}

// What a unit read afresh gives an output under a knob is what the server
// told: the knob's level, also at -128 dB, a level the knob can hold, and
// also after a snapshot with another level.
TEST(Monitoring, AnOutputUnderAKnobReadsBackTheLevelItWasTold)
{
    const struct
    {
        const char* strategy;
        uint8_t knob;
        float followed; // the outputs' level once the knob turned
    } cases[] = {
        {"quindel", 24, -24.0f},
        {"quindel", 128, -127.0f},
        {"velk", 0xE8, -24.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.strategy) + " " + std::to_string(c.knob));
        PresetDevice d(c.strategy, 1); // outputs 0-1 under hardware control
        d.hardware.memory[kGroupGain + 1] = c.strategy == std::string("velk") ? 0xFF : 0;
        d.FrontPanel(kGroupGain, c.knob);
        EXPECT_EQ(d.analogue(0).Gain().Value(), c.followed);

        // A snapshot holds no knob level: outputs it leaves under a knob keep
        // the knob's, and its own is left out with a line. Its hardware
        // control (another model's, say) does not take the output from the
        // knob: the monitor preset decides.
        modeltest::ErrorCapture errors;
        tinyxml2::XMLDocument text;
        ASSERT_EQ(text.Parse(R"(<outputs><x gain="-20" hardware-control="false"/></outputs>)"), tinyxml2::XML_SUCCESS);
        d.model().OutputsFeature().LoadSnapshot(text.RootElement());
        std::ostringstream pass;
        d.model().Update(pass, false);
        const float told = d.analogue(0).Gain().Value();
        EXPECT_TRUE(d.analogue(0).HardwareControl().Value());
        EXPECT_EQ(told, c.followed);
        EXPECT_NE(errors.Take().find("A snapshot's gain for an output under a front-panel knob was left out"),
                  std::string::npos);

        std::ostringstream refresh;
        d.model().OutputsFeature().RefreshFromHardware(refresh, d.hardware, 0);
        EXPECT_EQ(refresh.str().find("<item id=\"" + std::to_string(d.analogue(0).Gain().Id()) + "\""),
                  std::string::npos)
            << refresh.str();
        EXPECT_EQ(d.analogue(0).Gain().Value(), told);
        MonitoringDevice fresh(description(presetMonitoring(c.strategy)));
        fresh.hardware.memory = d.hardware.memory;
        fresh.Initialise();
        EXPECT_EQ(fresh.analogue(0).Gain().Value(), told);
        EXPECT_EQ(fresh.analogue(1).Gain().Value(), d.analogue(1).Gain().Value());
    }
}

// What a pot or a monitor preset owns is refused from a client, on either
// channel of a pair, with a line, and answered with what the unit holds:
// the knob's level, the preset's hardware control.
TEST(Monitoring, ClientSetsOfWhatAKnobOrAPresetOwnsAreRefused)
{
    // The lines a set logs.
    const auto setLogging = [](PresetDevice& d, uint32_t id, const char* value, std::string& echo) {
        ErrorCapture errors;
        echo = d.Set({{id, value}});
        return errors.Take();
    };
    for (const char* strategy : {"quindel", "velk"})
    {
        SCOPED_TRACE(strategy);
        const bool velk = std::string(strategy) == "velk";
        PresetDevice d(strategy, 1); // outputs 0-1 under the pot of group 0
        d.hardware.memory[kGroupGain + 1] = velk ? 0xFF : 0;
        d.FrontPanel(kGroupGain, velk ? 0xE8 : 24);
        ASSERT_EQ(d.analogue(0).Gain().Value(), -24.0f);
        std::string echo;
        std::string lines = setLogging(d, d.analogue(0).Gain().Id(), "-10", echo);
        EXPECT_EQ(d.analogue(0).Gain().Value(), -24.0f);
        EXPECT_EQ(d.analogue(1).Gain().Value(), -24.0f);
        EXPECT_NE(echo.find(d.item(d.analogue(0).Gain().Id(), "-24")), std::string::npos) << echo;
        EXPECT_NE(lines.find("Attempt to change the gain of an output under a front-panel knob (Mon L)"),
                  std::string::npos)
            << lines;
        for (size_t channel : {size_t(0), size_t(1)})
        {
            lines = setLogging(d, d.analogue(channel).HardwareControl().Id(), "false", echo);
            EXPECT_EQ(d.controlled(), "11000000");
            EXPECT_NE(echo.find(d.item(d.analogue(channel).HardwareControl().Id(), "true")), std::string::npos) << echo;
            EXPECT_NE(lines.find("Attempt to change the hardware control of an output that the monitor preset "
                                 "decides"),
                      std::string::npos)
                << lines;
        }
        // A line output the preset leaves out stays out.
        setLogging(d, d.analogue(2).HardwareControl().Id(), "true", echo);
        EXPECT_EQ(d.controlled(), "11000000");
        EXPECT_NE(echo.find(d.item(d.analogue(2).HardwareControl().Id(), "false")), std::string::npos) << echo;
    }
}

// A client's knob level is held within the knob's range (-96.5..0 dB for
// group 0 here), then written in the strategy's form.
TEST(Monitoring, ClientGainIsWrittenInTheStrategysFormWithinTheKnobsRange)
{
    const struct
    {
        const char* strategy;
        const char* gain;
        uint16_t field;
    } cases[] = {
        {"quindel", "-6.5", 7}, {"quindel", "3", 0},      {"quindel", "-200", 97},
        {"velk", "10", 0},      {"velk", "-120", 0xFF9F}, {"velk", "-20.5", 0xFFEB},
    };
    for (const auto& c : cases)
    {
        PresetDevice d(c.strategy);
        d.Set({{d.group(0).Gain().Id(), c.gain}});
        const uint16_t field =
            c.strategy == std::string("velk")
                ? static_cast<uint16_t>(d.hardware.memory[kGroupGain] | (d.hardware.memory[kGroupGain + 1] << 8))
                : d.hardware.memory[kGroupGain];
        EXPECT_EQ(field, c.field) << c.strategy << " " << c.gain;
    }
}

TEST(Monitoring, DimMuteAndTalkbackFollowClientAndDevice)
{
    PresetDevice d;
    HardwareControlGroup& g0 = d.group(0);
    const uint32_t talkbackId = d.monitoring().Controls().Talkback().Id();
    std::string echo = d.Set({{g0.Dim().Id(), "true"}, {talkbackId, "true"}});
    EXPECT_NE(echo.find(d.item(g0.Dim().Id(), "true")), std::string::npos);
    EXPECT_NE(echo.find(d.item(talkbackId, "true")), std::string::npos);
    EXPECT_EQ(d.hardware.memory[kSwitches] & 0x01, 0x01);
    EXPECT_EQ(d.hardware.memory[kTalkback] & 0x01, 0x01);

    echo = d.FrontPanel(kSwitches, 0x02, 0x200000); // dim off, mute on
    EXPECT_NE(echo.find(d.item(g0.Dim().Id(), "false")), std::string::npos);
    EXPECT_NE(echo.find(d.item(g0.Mute().Id(), "true")), std::string::npos);
    echo = d.FrontPanel(kTalkback, 0x00);
    EXPECT_NE(echo.find(d.item(talkbackId, "false")), std::string::npos);
}

TEST(Monitoring, FullBundleOmitsAGroupAtItsInitialStateButNotTalkback)
{
    MonitoringDevice d(description(presetMonitoring()));
    ASSERT_TRUE(d.loaded);
    std::ostringstream stream;
    d.monitoring().Controls().WriteValues(stream);
    // Group gains start at -128 and every switch off: only talkback.
    EXPECT_EQ(stream.str(), d.item(d.monitoring().Controls().Talkback().Id(), "false"));
}

TEST(Monitoring, VelkPresetBringsNewGroupZeroOutputsToTheKnobsLevel)
{
    PresetDevice d("velk", 1); // Main: outputs 0-1
    const uint32_t id = d.monitoring().Preset().Id();
    d.Set({{d.model().OutputsFeature().At(2).Stereo().Id(), "false"},
           {d.model().OutputsFeature().At(4).Stereo().Id(), "false"}});
    d.Set({{d.analogue(0).Gain().Id(), "-10"},
           {d.analogue(2).Gain().Id(), "-30"},
           {d.analogue(4).Gain().Id(), "-20"},
           {d.analogue(5).Gain().Id(), "-5"}});
    d.Set({{id, "Main and Line"}});
    EXPECT_EQ(d.controlled(), "11111100");
    // Under the knob they then play its level, as a restart reads it.
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(d.analogue(i).Gain().Value(), d.analogue(0).HeldLevel(d.group(0).Gain().Value())) << i;
}

TEST(Monitoring, NamedDevicePresetSelectsTheFirstMonitorPreset)
{
    PresetDevice d("quindel", 4);
    d.monitoring().ApplyPreset("Quindel", "Test Model", "Anything");
    EXPECT_EQ(d.monitoring().Preset().Value(), "Main");
    EXPECT_EQ(d.controlled(), "11000000");
}

TEST(Monitoring, SnapshotCarriesPresetAndSnapshotableGroupSwitches)
{
    PresetDevice d("quindel", 2);
    d.Set({{d.group(0).Dim().Id(), "true"}});
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("device");
    document.InsertEndChild(root);
    d.monitoring().SaveSnapshot(root, document);
    tinyxml2::XMLPrinter printer(nullptr, true);
    document.Print(&printer);
    // Group 1 is not snapshotable; gain and alt are never saved.
    EXPECT_EQ(std::string(printer.CStr()),
              "<device><monitoring preset=\"Main and Line\"><hardware-controls dim=\"true\" mute=\"false\"/>"
              "</monitoring></device>");
}

TEST(Monitoring, SnapshotLoadRestoresPresetWithoutApplyingGroupMute)
{
    PresetDevice d("quindel", 2); // outputs 0-5 under hardware control
    d.Set({{d.group(0).Mute().Id(), "true"}});
    tinyxml2::XMLDocument document;
    document.Parse(R"(<monitoring preset="Main"><hardware-controls dim="true" mute="true"/></monitoring>)");
    d.monitoring().LoadSnapshot(document.RootElement());
    std::ostringstream stream;
    d.model().Update(stream, false);
    EXPECT_EQ(d.monitoring().Preset().Value(), "Main");
    EXPECT_EQ(d.controlled(), "11000000");
    // Outputs leaving hardware control keep their own mute.
    EXPECT_FALSE(d.model().OutputsFeature().At(4).Mute().Value());
    EXPECT_TRUE(d.group(0).Dim().Value());
    EXPECT_EQ(d.hardware.memory[kSwitches] & 0x01, 0x01);
    EXPECT_NE(stream.str().find(d.item(d.monitoring().Preset().Id(), "Main")), std::string::npos);
}

// ---- Flexible monitoring ----

TEST(FlexibleMonitoring, PairsStandForOutputsSixOnInCreationOrder)
{
    MonitoringDevice d(description(flexibleMonitoring()));
    ASSERT_TRUE(d.loaded);
    Monitoring& m = d.monitoring();
    // Lines 3 and 5 are eligible; the monitor pair and headphones are not.
    ASSERT_EQ(m.Pairs().Count(), 2u);
    EXPECT_EQ(m.Pairs().MappingOf(2), (OutputMapping{0, 0, 1, 1, 2, 2, -1, -1, 0, 0}));
    d.Initialise();

    const uint32_t pair0 = m.Pairs().Pair(0)->Selected().Id();
    const std::string echo = d.Set({{pair0, "true"}});
    EXPECT_NE(echo.find(d.item(pair0, "true")), std::string::npos);
    EXPECT_EQ(d.monitorWord(), 1);
    // Outputs 0-3 keep their fixed groups 0 and 1; outputs 4-5 would be
    // group 2's, which this device lacks, so the knobs leave them alone;
    // pair 0 brings the headphones.
    EXPECT_EQ(d.controlled(), "11110011");
    EXPECT_EQ(m.GetHardwareControlGroup(d.analogue(7)), &d.group(0));
    EXPECT_EQ(m.GetHardwareControlGroup(d.analogue(2)), &d.group(1));
    EXPECT_EQ(m.GetHardwareControlGroup(d.analogue(4)), nullptr); // no group 2

    d.Set({{pair0, "false"}});
    EXPECT_EQ(d.monitorWord(), 0);
    EXPECT_EQ(d.controlled(), "11110000");
    EXPECT_EQ(m.GetHardwareControlGroup(d.analogue(7)), nullptr);
}

TEST(FlexibleMonitoring, AltSpeakersGiveWayToThePairSelectionAgain)
{
    MonitoringDevice d(description(flexibleMonitoring()));
    d.Initialise();
    d.Set({{d.monitoring().Pairs().Pair(0)->Selected().Id(), "true"}});
    ASSERT_EQ(d.controlled(), "11110011");
    d.FrontPanel(kSwitches, 0x04); // alt-enable on
    EXPECT_EQ(d.controlled(), "11000000");
    d.FrontPanel(kSwitches, 0x00); // and off: the selection comes back
    EXPECT_EQ(d.controlled(), "11110011");
    EXPECT_EQ(d.monitorWord(), 1);
}

TEST(FlexibleMonitoring, StoredSelectionAndSnapshotsRestorePairs)
{
    MonitoringDevice d(description(flexibleMonitoring()));
    d.Initialise();
    d.Set({{d.monitoring().Pairs().Pair(1)->Selected().Id(), "true"}});
    const std::string snapshot = d.model().SaveSnapshot();

    MonitoringDevice other(description(flexibleMonitoring()));
    other.Initialise();
    other.model().LoadSnapshot(snapshot);
    EXPECT_TRUE(other.monitoring().Pairs().Pair(1)->Selected().Value());
    EXPECT_FALSE(other.monitoring().Pairs().Pair(0)->Selected().Value());
    EXPECT_EQ(other.monitorWord(), 2);
}

TEST(FlexibleMonitoring, EncoderFollowsTheLevelOfAControlledOutput)
{
    const struct
    {
        const char* knob;
        bool follows;
    } cases[] = {{"encoder", true}, {"pot", false}};
    for (const auto& c : cases)
    {
        MonitoringDevice d(description(flexibleMonitoring(c.knob)));
        d.Initialise();
        d.Set({{d.group(0).Gain().Id(), "-40"}});
        const std::string echo = d.Set({{d.analogue(0).Gain().Id(), "-10"}});
        EXPECT_EQ(d.group(0).Gain().Value(), c.follows ? -10.0f : -40.0f) << c.knob;
        EXPECT_EQ(echo.find(d.item(d.group(0).Gain().Id(), "-10")) != std::string::npos, c.follows) << c.knob;
        EXPECT_EQ(d.hardware.memory[kGroupGain], c.follows ? 10 : 40) << c.knob;
    }
}

// ---- Refreshes that meet missing parts ----

TEST(MonitoringRefresh, RouterReadsAreSkippedOrSurvivedWhereTheyCannotWork)
{
    // Two outputs: there is no output 2 to read back.
    std::string twoOutputs = R"(<outputs offset-bytes="0x80" bytes="16" command="2">
      <analogue name="L" pin="0x100"><gain offset-bytes="0x80" bits="8"/></analogue>
      <analogue name="R" pin="0x101"><gain offset-bytes="0x81" bits="8"/></analogue></outputs>)";
    MonitoringDevice small(description(presetMonitoring(), twoOutputs));
    ASSERT_TRUE(small.loaded);
    small.Initialise();
    std::string echo = small.FrontPanel(kGroupGain, 12, 0x200000);
    EXPECT_TRUE(small.hardware.routerReads.empty());
    EXPECT_NE(echo.find(small.item(small.group(0).Gain().Id(), "-12")), std::string::npos);

    // A device without a router, and one whose router does not answer: the
    // controls are still refreshed.
    for (const bool routing : {false, true})
    {
        PresetDevice d;
        d.hardware.routerReads.clear();
        d.hardware.routing = routing;
        d.hardware.failRouter = routing;
        ErrorCapture errors;
        echo = d.FrontPanel(kGroupGain, 12, 0x200000);
        EXPECT_NE(echo.find(d.item(d.group(0).Gain().Id(), "-12")), std::string::npos) << routing;
        EXPECT_EQ(d.hardware.routerReads.empty(), !routing);
        EXPECT_EQ(errors.Take().find("Error reading the monitor routes") != std::string::npos, routing);
    }
}

// A monitor notification reads back the routes of output 2 and its partner
// from the router entries that hold them, in every band, and the routing
// table takes the sources the device holds there.
TEST(MonitoringRefresh, TheRoutesOfOutputTwoAreReadFromTheirRouterEntries)
{
    PresetDevice d;
    Output& out = d.model().OutputsFeature().At(2);
    Output* partner = out.RightPartner();
    ASSERT_NE(partner, nullptr);
    RoutingPin* playback1 = d.model().InputsFeature().At(0);
    RoutingPin* playback2 = d.model().InputsFeature().At(1);
    // Routed on the device behind the server's back.
    for (uint32_t band = 0; band < 3; ++band)
    {
        ASSERT_NE(out.RouteIndex(band), kNoRoute);
        d.hardware.router[band].at(out.RouteIndex(band)) = (playback1->Pin(band) << 12) | out.Pin(band);
        d.hardware.router[band].at(partner->RouteIndex(band)) = (playback2->Pin(band) << 12) | partner->Pin(band);
    }
    d.hardware.routerReads.clear();
    ErrorCapture errors;
    d.FrontPanel(kGroupGain, 3);
    EXPECT_EQ(errors.Take(), "");
    ASSERT_EQ(d.hardware.routerReads.size(), 3u);
    for (uint32_t band = 0; band < 3; ++band)
    {
        SCOPED_TRACE(band);
        EXPECT_EQ(d.hardware.routerReads[band], (std::pair<uint32_t, uint32_t>{band, out.RouteIndex(band)}));
        Router::RoutingTable& table = d.model().RouterFeature().Table(band);
        EXPECT_EQ(table.FindRoute(&out)->source, playback1);
        EXPECT_EQ(table.FindRoute(partner)->source, playback2);
    }
}

// ---- Descriptions the model refuses ----

TEST(MonitoringDescription, PresetsPairsOrTalkbackWithoutAGroupAreRefused)
{
    const std::string talkbackOnly =
        R"(<hardware-controls><talkback offset-bytes="0xCA" bits="1"/></hardware-controls>)";
    const struct
    {
        std::string monitoring;
        bool loads;
    } cases[] = {
        {std::string("<monitoring>") + kPresets + "</monitoring>", false},
        {R"(<monitoring flexible-monitoring="true"/>)", false},
        {"<monitoring>" + talkbackOnly + "</monitoring>", false},
        {"<monitoring/>", true},
        {presetMonitoring(), true},
    };
    for (const auto& c : cases)
    {
        ErrorCapture errors;
        MonitoringDevice d(description(c.monitoring));
        EXPECT_EQ(d.loaded, c.loads) << c.monitoring;
        EXPECT_EQ(errors.Take().find("no hardware-controls group") != std::string::npos, !c.loads) << c.monitoring;
    }
}

} // namespace
