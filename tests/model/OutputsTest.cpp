// Outputs and analogue outputs: building from the description file, routing
// sources into outputs (stereo pairs, mixes, refusals), the write pass into
// the router, App Storage and application space, reading back at mount,
// levels and hardware control, snapshots.

#include <cmath>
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
#include "server/model/features/Inputs.h"
#include "server/model/features/Mixer.h"
#include "server/model/features/Mixes.h"
#include "server/model/features/Outputs.h"
#include "server/model/features/Router.h"
#include "tests/model/FakeHardwareDevice.h"
#include "tests/model/ModelFixture.h"
#include "tests/model/ModelTestSupport.h"
#include "tests/model/TextDevice.h"

namespace {

using modeltest::countOf;
using modeltest::ErrorCapture;
using modeltest::item;

constexpr uint32_t kAppOfs = 0x400;

// Outputs 1-2: an analogue pair in attenuation form with dim, a mute field
// and front-panel enables; 3-4: an analogue headphone pair in gain form
// without dim; 5-6: S/PDIF, absent at high rates.
const char* const kOutputs = R"(
  <outputs offset-bytes="0x80" bytes="32" command="2">
    <analogue name="Out 1" stereo-name="Out 1-2" pin="0x100" monitor="true" hardware-controls="1">
      <gain offset-bytes="0x80" offset-bits="0" bits="8" command="2"/>
      <mute offset-bytes="0x8A" offset-bits="0" bits="1" command="2"/>
      <dim offset-bytes="0x88" offset-bits="0" bits="1" command="2"/>
      <enable-hardware-gain offset-bytes="0x89" offset-bits="0" bits="1" command="2"/>
      <enable-hardware-mute offset-bytes="0x89" offset-bits="2" bits="1" command="2"/>
    </analogue>
    <analogue name="Out 2" stereo-name="Out 1-2" pin="0x101" monitor="true" hardware-controls="1">
      <gain offset-bytes="0x81" offset-bits="0" bits="8" command="2"/>
      <mute offset-bytes="0x8A" offset-bits="1" bits="1" command="2"/>
      <dim offset-bytes="0x88" offset-bits="1" bits="1" command="2"/>
    </analogue>
    <analogue name="Phones L" stereo-name="Phones" pin="0x102" headphone="1">
      <gain offset-bytes="0x82" offset-bits="0" bits="16" command="2" gain-mode="gain"/>
      <line-output-ref offset-bytes="0x8B" offset-bits="0" bits="1" command="2"/>
    </analogue>
    <analogue name="Phones R" stereo-name="Phones" pin="0x103" headphone="1">
      <gain offset-bytes="0x84" offset-bits="0" bits="16" command="2" gain-mode="gain"/>
    </analogue>
    <spdif-rca name="S/PDIF L" stereo-name="S/PDIF" pin="0x200" pin-h="0"/>
    <spdif-rca name="S/PDIF R" stereo-name="S/PDIF" pin="0x201" pin-h="0"/>
  </outputs>)";

// Inputs 0-3 (two hardware pairs), then playback 1-4 (inputs 4-7); four
// mixer inputs and four mixes ("Mix A" 0-1, "Mix B" 2-3).
std::string description(const std::string& outputs = kOutputs)
{
    return std::string(R"(<device>
  <appspace appspace-size="0x2000" app-ofs="0x400" appstorage-size="6532" flash-command="6"/>
  <nickname offset-bytes="0x20" bytes="16" command="7"/>
  <clocking supports-locked-status="false">
    <clock-source><enum value="Internal" option="0"/></clock-source>
    <sample-rate><enum value="48000"/><enum value="96000"/><enum value="192000"/></sample-rate>
  </clocking>
  <inputs offset-bytes="0x40" bytes="32" command="1">
    <spdif-rca name="In 1" stereo-name="In 1-2" pin="0x110"/>
    <spdif-rca name="In 2" stereo-name="In 1-2" pin="0x111"/>
    <spdif-rca name="In 3" stereo-name="In 3-4" pin="0x112"/>
    <spdif-rca name="In 4" stereo-name="In 3-4" pin="0x113"/>
    <playback name="Playback 1" stereo-name="Playback 1-2" pin="0x400"/>
    <playback name="Playback 2" stereo-name="Playback 1-2" pin="0x401"/>
    <playback name="Playback 3" stereo-name="Playback 3-4" pin="0x402"/>
    <playback name="Playback 4" stereo-name="Playback 3-4" pin="0x403"/>
  </inputs>)") +
           outputs + R"(
  <routing num="64"/>
  <mixer>
    <inputs num="4" pin0="0x600"/>
    <mixes num="4" pin0="0x500"/>
  </mixer>
</device>)";
}

// A device model over an in-memory device, built from a description text.
struct OutputsDevice : modeltest::TextDevice<>
{
    explicit OutputsDevice(const std::string& text = description(), const std::string& className = "Moravel")
        : TextDevice(text, className)
    {
    }

    Outputs& outputs() { return model().OutputsFeature(); }
    Output& output(size_t index) { return outputs().At(index); }
    AnalogueOutput& analogue(size_t index) { return dynamic_cast<AnalogueOutput&>(outputs().At(index)); }
    Input& input(size_t index) { return *model().InputsFeature().At(index); }
    Mix& mix(uint32_t index) { return *model().MixerFeature().MixesFeature().Find(index); }
    AppStorage& storage() { return model().AppSpaceImage().Storage(); }
    // App Storage bytes as the device holds them after the last flush.
    uint8_t deviceStorageByte(uint32_t offset) const { return hardware.memory.at(kAppOfs + offset); }

    // The source pin of the output's route in a band; 0 for none.
    uint32_t routedPin(const Output& destination, uint32_t band = 0)
    {
        const Router::Route* route = model().RouterFeature().Table(band).FindRoute(&destination);
        return route != nullptr && route->source != nullptr ? route->source->Pin(band) : 0;
    }
    std::string sourceId(const RoutingPin& source) { return std::to_string(source.SourceId()); }
};

// A mounted device whose pairs are made mono first, so that each output
// can take any source.
struct MonoOutputs : OutputsDevice
{
    MonoOutputs()
    {
        Initialise();
        Set({{output(0).Stereo().Id(), "false"}, {output(2).Stereo().Id(), "false"}});
    }
};

// ---- Building ----

TEST(OutputsBuilding, AdatOutputsTakePortAndChannelFromTheirPositionAmongAdatOutputs)
{
    std::string outputs = R"(<outputs>
      <analogue name="A1" pin="0x100"><gain offset-bytes="0x80" bits="8"/></analogue>
      <analogue name="A2" pin="0x101"><gain offset-bytes="0x81" bits="8"/></analogue>)";
    for (int k = 0; k < 16; ++k)
        outputs += "<adat name=\"ADAT " + std::to_string(k + 1) + "\" pin=\"" + std::to_string(0x300 + k) + "\"/>";
    outputs += "<spdif-opt name=\"Opt L\" pin=\"0x210\" optical=\"1\"/><spdif-opt name=\"Opt R\" pin=\"0x211\"/>";
    outputs += "</outputs>";
    OutputsDevice device(description(outputs));
    ASSERT_TRUE(device.loaded);
    ASSERT_EQ(device.outputs().Count(), 20u);
    for (uint32_t k = 0; k < 16; ++k)
    {
        const auto& adat = dynamic_cast<const AdatOutput&>(device.output(2 + k));
        EXPECT_EQ(adat.Port(), k / 8) << k;
        EXPECT_EQ(adat.Channel(), k % 8) << k;
        EXPECT_EQ(adat.InterfaceType(), InterfaceTypeAdat);
    }
    const auto& optical = dynamic_cast<const SpdifOutputOptical&>(device.output(18));
    EXPECT_EQ(optical.Port(), 1u);
    EXPECT_EQ(dynamic_cast<const SpdifOutputOptical&>(device.output(19)).Port(), 0u);
    // Partners: pairs of an even output and the next.
    EXPECT_EQ(device.output(2).RightPartner(), &device.output(3));
    EXPECT_EQ(device.output(3).LeftPartner(), &device.output(2));
    EXPECT_EQ(device.output(3).RightPartner(), nullptr);
    // Optical outputs carry no port attribute in the description.
    const std::string text = device.Description();
    EXPECT_EQ(text.find("port="), std::string::npos);
}

TEST(OutputsBuilding, InvalidOutputSectionsStopTheModel)
{
    const struct
    {
        const char* outputs;
        const char* error;
    } cases[] = {
        {R"(<outputs><spdif-rca name="L" pin="1"/><spdif-rca name="R" pin="2"/><spdif-rca name="X" pin="3"/></outputs>)",
         "The number of outputs must be even"},
        {R"(<outputs><spdif-rca name="L" pin="1" headphone="two"/><spdif-rca name="R" pin="2"/></outputs>)",
         "XML unsigned integer parsing error: two"},
        {R"(<outputs><spdif-rca name="L" pin="1" input-index="1x"/><spdif-rca name="R" pin="2"/></outputs>)",
         "XML unsigned integer parsing error: 1x"},
        {R"(<outputs><spdif-opt name="L" pin="1" optical="x1"/><spdif-opt name="R" pin="2"/></outputs>)",
         "XML unsigned integer parsing error: x1"},
        {R"(<outputs><spdif-rca name="L"/><spdif-rca name="R" pin="2"/></outputs>)", "Missing pin='xx' attribute"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.outputs);
        ErrorCapture errors;
        OutputsDevice device(description(c.outputs));
        EXPECT_FALSE(device.loaded);
        EXPECT_NE(errors.Take().find(c.error), std::string::npos);
    }
}

TEST(OutputsBuilding, UnknownChildrenAreSkippedAndAttributesRead)
{
    OutputsDevice device(description(R"(<outputs>
      <loopback name="Loop L" pin="0x700" input-index="3"/>
      <mystery name="M" pin="0x701"/>
      <dante name="Dante R" pin="0x702" headphone="2"/>
    </outputs>)"));
    ASSERT_TRUE(device.loaded);
    ASSERT_EQ(device.outputs().Count(), 2u);
    EXPECT_EQ(device.output(0).InterfaceType(), InterfaceTypeLoopback);
    EXPECT_EQ(device.output(0).InputIndex(), 3u);
    EXPECT_EQ(device.output(1).InterfaceType(), InterfaceTypeDante);
    EXPECT_EQ(device.output(1).Headphone(), 2u);
    EXPECT_EQ(device.output(1).Index(), 1);
}

TEST(OutputsBuilding, LoopbackOutputsJoinTheEndOfTheListInPairs)
{
    OutputsDevice device;
    ASSERT_TRUE(device.loaded);
    modeltest::ParsedXml left(R"(<loopback name="Loopback L" stereo-name="Loopback" pin="0x700"/>)");
    modeltest::ParsedXml right(R"(<loopback name="Loopback R" stereo-name="Loopback" pin="0x701"/>)");
    LoopbackOutput& first = device.outputs().AddLoopbackOutput(left.root());
    LoopbackOutput& second = device.outputs().AddLoopbackOutput(right.root());
    EXPECT_EQ(first.Index(), 6);
    EXPECT_EQ(second.Index(), 7);
    EXPECT_EQ(first.Name(), "Loopback L");
    EXPECT_EQ(first.Pin(SampleRateBandHigh), 0x700u);
    EXPECT_EQ(first.RightPartner(), &second);
    EXPECT_EQ(second.LeftPartner(), &first);
    EXPECT_EQ(&device.output(7), &second);
}

// ---- Description and values ----

TEST(OutputsDescription, ElementsAttributesAndItemsInOrder)
{
    OutputsDevice device;
    ASSERT_TRUE(device.loaded);
    const std::string text = device.Description();
    AnalogueOutput& out1 = device.analogue(0);
    auto id = [](uint32_t value) { return std::to_string(value); };
    const std::string expected =
        "<analogue name=\"Out 1\" stereo-name=\"Out 1-2\" headphone=\"0\" independent=\"false\" monitor=\"true\" "
        "hardware-controls=\"1\"><available id=\"" +
        id(out1.Available().Id()) + "\"/><meter id=\"" + id(out1.Meter().Id()) + "\"/><assign-mix id=\"" +
        id(out1.Meter().Id() + 1) + "\"/><assign-talkback-mix id=\"" + id(out1.Meter().Id() + 2) + "\"/><mute id=\"" +
        id(out1.Mute().Id()) + "\"/><source id=\"" + id(out1.Source().Id()) + "\"/><stereo id=\"" +
        id(out1.Stereo().Id()) + "\"/><nickname id=\"" + id(out1.Nickname().Id()) + "\"/><hardware-control id=\"" +
        id(out1.HardwareControl().Id()) + "\"/><gain id=\"" + id(out1.Gain().Id()) + "\"/><dim id=\"" +
        id(out1.Dim().Id()) + "\"/></analogue>";
    EXPECT_NE(text.find("<outputs>" + expected), std::string::npos) << text;
    // Consecutive ids in registration order.
    EXPECT_EQ(out1.Mute().Id(), out1.Meter().Id() + 3);
    EXPECT_EQ(out1.Dim().Id(), out1.Gain().Id() + 1);
    EXPECT_EQ(device.output(1).Available().Id(), out1.Dim().Id() + 1);

    // No dim child: no dim item; the line-output-ref item where declared.
    AnalogueOutput& phones = device.analogue(2);
    EXPECT_FALSE(phones.HasDim());
    EXPECT_TRUE(phones.HasLineOutputRef());
    EXPECT_NE(text.find("<gain id=\"" + id(phones.Gain().Id()) + "\"/><line-output-ref id=\"" +
                        id(phones.LineOutputRef().Id()) + "\"/></analogue>"),
              std::string::npos);
    EXPECT_EQ(device.analogue(3).LineOutputRef().Id(), 0u);
    EXPECT_NE(text.find("<spdif-rca name=\"S/PDIF L\" stereo-name=\"S/PDIF\"><available"), std::string::npos);
    // "outputs" comes after "inputs".
    EXPECT_LT(text.find("<inputs>"), text.find("<outputs>"));
}

TEST(OutputsValues, AFreshOutputListsItsMeterAndOnlyTrueOrNonEmptyItems)
{
    OutputsDevice device;
    ASSERT_TRUE(device.loaded);
    std::ostringstream fresh;
    device.output(4).WriteValues(fresh);
    EXPECT_EQ(fresh.str(), item(device.output(4).Meter().Id(), "-128"));
    std::ostringstream freshAnalogue;
    device.analogue(0).WriteValues(freshAnalogue);
    EXPECT_EQ(freshAnalogue.str(), item(device.output(0).Meter().Id(), "-128")) << "gain -128 is not reported";

    device.Initialise();
    // Mounted with a fresh App Storage block: stereo pairs, gain 0 dB, the
    // default routing: pair 1-2 plays mix A, the headphones mix B.
    std::ostringstream mounted;
    device.analogue(0).WriteValues(mounted);
    AnalogueOutput& out1 = device.analogue(0);
    EXPECT_EQ(mounted.str(), item(out1.Available().Id(), "true") + item(out1.Meter().Id(), "-128") +
                                 item(out1.Source().Id(), device.sourceId(device.mix(0))) +
                                 item(out1.Stereo().Id(), "true") + item(out1.Gain().Id(), "0"));
    const std::string values = device.Values();
    EXPECT_EQ(values.find(item(out1.Dim().Id(), "false")), std::string::npos);
    EXPECT_EQ(values.find(item(out1.Mute().Id(), "false")), std::string::npos);
}

// ---- Routing ----

TEST(OutputsRouting, SourceOnTheRightChannelOfAPairIsRefusedAndLeftNeedsMatchingParity)
{
    OutputsDevice device;
    ASSERT_TRUE(device.loaded);
    device.Initialise();
    Output& left = device.output(4);
    Output& right = device.output(5);
    ASSERT_TRUE(left.Stereo().Value());
    ASSERT_EQ(left.SourceInput(), &device.input(4)) << "the S/PDIF pair plays playback 1-2 by default";

    ErrorCapture errors;
    std::string echo = device.Set({{right.Source().Id(), device.sourceId(device.input(0))}});
    EXPECT_NE(errors.Take().find("Attempt to change source on the Right stereo channel (S/PDIF R)"), std::string::npos);
    // The client is answered with the source the channel keeps.
    EXPECT_EQ(echo, item(right.Source().Id(), device.sourceId(device.input(5))));
    EXPECT_EQ(right.Source().Value(), device.input(5).SourceId());
    EXPECT_EQ(left.SourceInput(), &device.input(4));
    EXPECT_EQ(device.routedPin(left), 0x400u);
    EXPECT_EQ(device.routedPin(right), 0x401u);

    // An odd input for a stereo pair is refused; the item keeps its value,
    // and the client is told it.
    echo = device.Set({{left.Source().Id(), device.sourceId(device.input(1))}});
    EXPECT_EQ(echo, item(left.Source().Id(), device.sourceId(device.input(4))));
    EXPECT_EQ(left.Source().Value(), device.input(4).SourceId());
    EXPECT_EQ(device.routedPin(left), 0x400u);

    // An id that is neither an input nor a mix.
    ErrorCapture unknown;
    device.Set({{left.Source().Id(), "9999"}});
    EXPECT_NE(unknown.Take().find("Source ID 9999 isn't a mix or an input"), std::string::npos);
    EXPECT_EQ(left.Source().Value(), device.input(4).SourceId());

    // An even input routes the pair; the right channel follows and both are
    // echoed, the right one with the left.
    echo = device.Set({{left.Source().Id(), device.sourceId(device.input(2))}});
    EXPECT_NE(echo.find(item(left.Source().Id(), device.sourceId(device.input(2)))), std::string::npos) << echo;
    EXPECT_NE(echo.find(item(right.Source().Id(), device.sourceId(device.input(3)))), std::string::npos) << echo;
    EXPECT_EQ(device.routedPin(left), 0x112u);
    EXPECT_EQ(device.routedPin(right), 0x113u);
    EXPECT_EQ(device.routedPin(left, SampleRateBandHigh), 0u) << "no route at high rates";
    // App Storage: source byte = input index + 1, kind bit set (input).
    EXPECT_EQ(device.deviceStorageByte(AppStorageLayout::kOutputSources + 4), 3u);
    EXPECT_EQ(device.deviceStorageByte(AppStorageLayout::kOutputSourceKinds) & 0x10, 0x10);

    // Source 0 clears both routes.
    device.Set({{left.Source().Id(), "0"}});
    EXPECT_EQ(right.Source().Value(), 0u);
    EXPECT_EQ(device.routedPin(left), 0u);
    EXPECT_EQ(device.routedPin(right), 0u);
    EXPECT_EQ(device.deviceStorageByte(AppStorageLayout::kOutputSources + 4), 0u);
}

// Every set refused on the right channel of a pair is answered with the
// value the channel keeps, and changes nothing on the device.
TEST(OutputsRouting, ARefusedSetOnTheRightChannelIsAnsweredWithTheValueKept)
{
    OutputsDevice device;
    ASSERT_TRUE(device.loaded);
    device.Initialise();
    device.Set({{device.output(0).Nickname().Id(), "Mains"}, {device.analogue(0).Gain().Id(), "-12"}});
    AnalogueOutput& out2 = device.analogue(1);
    Output& spdifR = device.output(5);
    ASSERT_TRUE(out2.Stereo().Value() && spdifR.Stereo().Value());
    struct Case
    {
        const char* name;
        uint32_t id;
        const BasicControlItem& item;
        std::string value; // what the client asks for
        const char* error; // the refusal's error line, or none
    };
    const Case cases[] = {
        {"mute", out2.Mute().Id(), out2.Mute(), "true", "Attempt to change mute on the Right stereo channel (Out 2)"},
        {"nickname", out2.Nickname().Id(), out2.Nickname(), "Right",
         "Attempt to change nickname on the Right stereo channel (Out 2)"},
        {"gain", out2.Gain().Id(), out2.Gain(), "-50", "Attempt to change gain on the Right stereo channel (Out 2)"},
        {"dim", out2.Dim().Id(), out2.Dim(), "true", "Attempt to change the dim on the right stereo channel (Out 2)"},
        {"source", spdifR.Source().Id(), spdifR.Source(), device.sourceId(device.input(0)),
         "Attempt to change source on the Right stereo channel (S/PDIF R)"},
        {"stereo", out2.Stereo().Id(), out2.Stereo(), "false", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::ostringstream kept;
        c.item.WriteHeldValue(kept);
        const auto memory = device.hardware.memory;
        ErrorCapture errors;
        const std::string echo = device.Set({{c.id, c.value}});
        const std::string logged = errors.Take();
        EXPECT_EQ(echo, kept.str());
        if (c.error != nullptr)
            EXPECT_NE(logged.find(c.error), std::string::npos) << logged;
        else
            EXPECT_EQ(logged, "");
        EXPECT_EQ(device.hardware.memory, memory);
        std::ostringstream after;
        c.item.WriteHeldValue(after);
        EXPECT_EQ(after.str(), kept.str());
    }
}

TEST(OutputsRouting, MonoWhilePlayingAMixLeavesTheRightChannelWithoutSource)
{
    OutputsDevice device;
    ASSERT_TRUE(device.loaded);
    device.Initialise();
    Output& left = device.output(0);
    Output& right = device.output(1);
    ASSERT_EQ(left.SourceMix(), &device.mix(0));
    ASSERT_TRUE(device.mix(0).IsStereo());
    EXPECT_EQ(device.routedPin(left), 0x500u);
    EXPECT_EQ(device.routedPin(right), 0x501u);

    const std::string echo = device.Set({{left.Stereo().Id(), "false"}});
    EXPECT_NE(echo.find(item(left.Stereo().Id(), "false")), std::string::npos) << echo;
    EXPECT_NE(echo.find(item(right.Source().Id(), "0")), std::string::npos) << echo;
    EXPECT_FALSE(right.Stereo().Value());
    EXPECT_FALSE(device.mix(0).IsStereo());
    EXPECT_EQ(right.SourceMix(), nullptr);
    EXPECT_EQ(device.routedPin(left), 0x500u);
    EXPECT_EQ(device.routedPin(right), 0u);
    // Stereo bits of both outputs cleared.
    EXPECT_EQ(device.deviceStorageByte(AppStorageLayout::kOutputStereoWord) & 0x3, 0);

    // Stereo again: the mix pair is stereo again and the right channel plays
    // the right mix.
    device.Set({{left.Stereo().Id(), "true"}});
    EXPECT_TRUE(device.mix(0).IsStereo());
    EXPECT_EQ(right.SourceMix(), &device.mix(1));
    EXPECT_EQ(device.routedPin(right), 0x501u);
}

TEST(OutputsRouting, StereoAgainWhileTheLeftPlaysARightInputRoutesTheInputPair)
{
    MonoOutputs device;
    Output& left = device.output(2);
    Output& right = device.output(3);
    device.Set({{left.Source().Id(), device.sourceId(device.input(1))},
                {right.Source().Id(), device.sourceId(device.input(4))}});
    ASSERT_EQ(left.SourceInput(), &device.input(1));
    ASSERT_EQ(right.SourceInput(), &device.input(4));

    const std::string echo = device.Set({{left.Stereo().Id(), "true"}});
    EXPECT_EQ(left.SourceInput(), &device.input(0));
    EXPECT_EQ(right.SourceInput(), &device.input(1));
    EXPECT_EQ(device.routedPin(left), 0x110u);
    EXPECT_EQ(device.routedPin(right), 0x111u);
    EXPECT_NE(echo.find(item(left.Source().Id(), device.sourceId(device.input(0)))), std::string::npos) << echo;
    EXPECT_NE(echo.find(item(right.Source().Id(), device.sourceId(device.input(1)))), std::string::npos) << echo;

    // Mono again: the right channel keeps the input pair's right channel.
    device.Set({{left.Stereo().Id(), "false"}});
    EXPECT_EQ(right.SourceInput(), &device.input(1));
    EXPECT_EQ(device.routedPin(right), 0x111u);
}

// Joining a pair in one set with other items: whatever the left channel
// played, the right channel's source that clients hear last is what the
// router plays and what a restart reads back, and the left channel plays
// only a source a pair can play (the left half of an input or mix pair).
TEST(OutputsRouting, PairingLeavesTheRightChannelTheRightHalfOfWhatTheLeftPlays)
{
    struct Case
    {
        const char* name;
        // The set that joins Out 1-2, items in this order: "left" or "right"
        // with a source (input n, mix n - 100, or none for -1), or "pair" (the left
        // channel's stereo made true).
        std::vector<std::pair<const char*, int>> set;
        uint32_t leftPin;
        uint32_t rightPin;
    };
    const Case cases[] = {
        {"the left without a source keeps none", {{"left", -1}, {"right", 4}, {"pair", 0}}, 0, 0},
        {"the left on a right mix plays the mix pair", {{"left", 101}, {"right", 5}, {"pair", 0}}, 0x500, 0x501},
        {"the left on a right input plays the input pair", {{"left", 1}, {"right", 4}, {"pair", 0}}, 0x110, 0x111},
        {"the left on a left mix", {{"left", 102}, {"right", 5}, {"pair", 0}}, 0x502, 0x503},
        {"the left on a left input", {{"left", 6}, {"right", 1}, {"pair", 0}}, 0x402, 0x403},
        // A right mix is refused once paired: the pair stays without one.
        {"a right mix refused after the pairing", {{"left", -1}, {"right", 4}, {"pair", 0}, {"left", 101}}, 0, 0},
    };
    const auto lastHeard = [](const std::string& echo, uint32_t id) -> std::string {
        const std::string head = "<item id=\"" + std::to_string(id) + "\" value=\"";
        const size_t at = echo.rfind(head);
        if (at == std::string::npos)
            return "(not heard)";
        const size_t from = at + head.size();
        return echo.substr(from, echo.find('"', from) - from);
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MonoOutputs device;
        Output& left = device.output(0);
        Output& right = device.output(1);
        // Both channels heard a source before.
        device.Set({{left.Source().Id(), device.sourceId(device.input(2))},
                    {right.Source().Id(), device.sourceId(device.input(7))}});
        const auto source = [&](int n) -> std::string {
            if (n < 0)
                return "0";
            return n >= 100 ? device.sourceId(device.mix(uint32_t(n - 100))) : device.sourceId(device.input(n));
        };
        std::vector<std::pair<uint32_t, std::string>> set;
        for (const auto& [what, n] : c.set)
        {
            const std::string name = what;
            if (name == "pair")
                set.emplace_back(left.Stereo().Id(), "true");
            else
                set.emplace_back((name == "left" ? left : right).Source().Id(), source(n));
        }
        // Clients heard all they were told so far; what this set tells them
        // comes last.
        const std::string before = device.Values();
        const std::string echo = before + device.Set(set);
        ASSERT_TRUE(left.Stereo().Value() && right.Stereo().Value());

        EXPECT_EQ(device.routedPin(left), c.leftPin);
        EXPECT_EQ(device.routedPin(right), c.rightPin);
        const auto idOfPin = [&](uint32_t pin) -> std::string {
            if (pin == 0)
                return "0";
            for (int n = 0; n < 8; ++n)
                if (device.input(n).Pin(0) == pin)
                    return source(n);
            return source(100 + int(pin - 0x500));
        };
        // An item the value bundle leaves out (none) is heard as "0" by
        // the set's echo only; the bundle before counts as none.
        const auto heard = [&](const Output& output) {
            std::string value = lastHeard(echo, output.Source().Id());
            return value == "(not heard)" ? std::string("0") : value;
        };
        EXPECT_EQ(heard(left), idOfPin(c.leftPin));
        EXPECT_EQ(heard(right), idOfPin(c.rightPin));
        EXPECT_EQ(std::to_string(right.Source().Value()), idOfPin(c.rightPin));

        OutputsDevice restarted;
        restarted.hardware.memory = device.hardware.memory;
        restarted.Initialise();
        EXPECT_EQ(restarted.routedPin(restarted.output(0)), c.leftPin) << "after a restart";
        EXPECT_EQ(restarted.routedPin(restarted.output(1)), c.rightPin) << "after a restart";
        EXPECT_EQ(std::to_string(restarted.output(1).Source().Value()), idOfPin(c.rightPin)) << "after a restart";
    }
}

// What a right channel takes from its left one reaches the clients: a pair
// joined, or muted, or renamed on its left channel echoes the right
// channel's new values too, so clients never hold a stale right channel.
TEST(OutputsRouting, WhatTheRightChannelTakesFromItsLeftIsEchoed)
{
    MonoOutputs device;
    for (const size_t leftIndex : {size_t(0), size_t(2)}) // analogue, then S/PDIF
    {
        Output& left = device.output(leftIndex);
        Output& right = device.output(leftIndex + 1);
        SCOPED_TRACE(left.Name());
        device.Set({{left.Mute().Id(), "true"}, {left.Nickname().Id(), "Pair"}});
        ASSERT_FALSE(right.Stereo().Value());

        std::string echo = device.Set({{left.Stereo().Id(), "true"}});
        EXPECT_NE(echo.find(item(right.Stereo().Id(), "true")), std::string::npos) << echo;
        EXPECT_NE(echo.find(item(right.Mute().Id(), "true")), std::string::npos) << echo;
        EXPECT_NE(echo.find(item(right.Nickname().Id(), "Pair")), std::string::npos) << echo;

        echo = device.Set({{left.Mute().Id(), "false"}});
        EXPECT_NE(echo.find(item(right.Mute().Id(), "false")), std::string::npos) << echo;
        // Nothing stays pending: the next change echoes only itself.
        echo = device.Set({{left.Nickname().Id(), "Again"}});
        EXPECT_EQ(echo.find(item(right.Mute().Id(), "false")), std::string::npos) << echo;
        EXPECT_EQ(echo.find(item(right.Stereo().Id(), "true")), std::string::npos) << echo;
    }
}

TEST(OutputsRouting, MutingAStereoLeftChannelMutesTheRightAndRemovesBothRoutes)
{
    OutputsDevice device;
    ASSERT_TRUE(device.loaded);
    device.Initialise();
    Output& left = device.output(4);
    Output& right = device.output(5);
    ASSERT_NE(device.routedPin(left), 0u);

    ErrorCapture errors;
    device.Set({{right.Mute().Id(), "true"}});
    EXPECT_NE(errors.Take().find("Attempt to change mute on the Right stereo channel (S/PDIF R)"), std::string::npos);
    EXPECT_FALSE(right.Mute().Value());
    EXPECT_NE(device.routedPin(right), 0u);

    const std::string echo = device.Set({{left.Mute().Id(), "true"}});
    EXPECT_NE(echo.find(item(left.Mute().Id(), "true")), std::string::npos);
    EXPECT_TRUE(right.Mute().Value());
    EXPECT_EQ(device.routedPin(left), 0u);
    EXPECT_EQ(device.routedPin(right), 0u);
    // No mute field: the App Storage bits hold mute.
    EXPECT_EQ(device.deviceStorageByte(AppStorageLayout::kOutputMuteWord) & 0x30, 0x30);

    device.Set({{left.Mute().Id(), "false"}});
    EXPECT_EQ(device.routedPin(left), 0x400u);
    EXPECT_EQ(device.routedPin(right), 0x401u);

    // An output with a mute field writes it there.
    device.Set({{device.output(0).Mute().Id(), "true"}});
    EXPECT_EQ(device.hardware.memory[0x8A] & 0x3, 0x3);
    EXPECT_EQ(device.deviceStorageByte(AppStorageLayout::kOutputMuteWord) & 0x3, 0);
}

TEST(OutputsRouting, AssignMixFindsTheOutputsMixOrOneThatIsFree)
{
    MonoOutputs device;
    Output& out3 = device.output(2);
    Output& spdif = device.output(4);
    const auto assignMix = [](Output& output) { return output.Meter().Id() + 1; };
    const auto assignTalkbackMix = [](Output& output) { return output.Meter().Id() + 2; };

    // Output 3 leaves mix B for an input; asking for a mix gives it back.
    device.Set({{out3.Source().Id(), device.sourceId(device.input(0))}});
    ASSERT_EQ(out3.SourceMix(), nullptr);
    std::string echo = device.Set({{assignTalkbackMix(out3), "true"}});
    EXPECT_EQ(out3.SourceMix(), &device.mix(2));
    EXPECT_EQ(device.routedPin(out3), 0x502u);
    EXPECT_NE(echo.find(item(out3.Source().Id(), device.sourceId(device.mix(2)))), std::string::npos) << echo;

    // Every even mix plays on its output: nothing to give.
    echo = device.Set({{assignMix(spdif), "true"}});
    EXPECT_EQ(spdif.SourceMix(), nullptr);
    EXPECT_EQ(echo, "");

    // Once output 1 has moved on, its mix goes to the S/PDIF pair, as a
    // stereo pair with the right mix on the right channel.
    device.Set({{device.output(0).Source().Id(), device.sourceId(device.input(2))}});
    device.Set({{assignMix(spdif), "true"}});
    EXPECT_EQ(spdif.SourceMix(), &device.mix(0));
    EXPECT_EQ(device.output(5).SourceMix(), &device.mix(1));
    EXPECT_TRUE(device.mix(0).IsStereo());
    EXPECT_EQ(device.routedPin(spdif), 0x500u);
    EXPECT_EQ(device.routedPin(device.output(5)), 0x501u);
    EXPECT_EQ(device.storage().ReadU8(AppStorageLayout::kOutputSources + 4), 1u);
    EXPECT_EQ(device.storage().ReadU8(AppStorageLayout::kOutputSourceKinds) & 0x10, 0);
}

TEST(OutputsRouting, AvailabilityFollowsTheSampleRateBand)
{
    OutputsDevice device;
    ASSERT_TRUE(device.loaded);
    device.Initialise();
    Output& spdif = device.output(4);
    ASSERT_TRUE(spdif.Available().Value());
    Clocking& clocking = device.model().ClockingFeature();
    clocking.SampleRateItemRef().Assign("192000");
    clocking.UpdateSampleRateBand();
    clocking.NotifyObservers(ClockingChangeSampleRate);
    EXPECT_FALSE(spdif.Available().Value());
    EXPECT_TRUE(device.output(0).Available().Value());
    std::ostringstream stream;
    device.model().Update(stream, false);
    EXPECT_NE(stream.str().find(item(spdif.Available().Id(), "false")), std::string::npos) << stream.str();
}

// A source held for another band that gives way to none (which clients
// were already told) is dropped everywhere: the other bands stop playing
// it, App Storage forgets it, and neither a way back to a band that carries
// it nor a restart brings it back.
TEST(OutputsHeldSource, NoneSetOverAHeldSourceIsWhatEveryBandAndARestartPlay)
{
    struct Way
    {
        const char* name;
        void (*drop)(OutputsDevice&);
    };
    const Way ways[] = {
        {"a snapshot's empty source",
         [](OutputsDevice& device) {
             tinyxml2::XMLDocument text;
             ASSERT_EQ(text.Parse(R"xml(<outputs><x source=""/></outputs>)xml"), tinyxml2::XML_SUCCESS);
             device.outputs().LoadSnapshot(text.RootElement());
         }},
        // Under this preset a monitor pair has no source.
        {"a device preset",
         [](OutputsDevice& device) { device.outputs().ApplyPreset("Moravel", "Test Model", "Standalone Preamp"); }},
    };
    // In 3-4 have no pin at 176.4/192 kHz.
    std::string text = description();
    for (const char* pin : {"pin=\"0x112\"", "pin=\"0x113\""})
        text.insert(text.find(pin) + std::string(pin).size(), " pin-h=\"0\"");

    for (const Way& way : ways)
    {
        SCOPED_TRACE(way.name);
        OutputsDevice device(text);
        ASSERT_TRUE(device.loaded);
        device.Initialise();
        const auto setRate = [&](const char* hertz) {
            Clocking& clocking = device.model().ClockingFeature();
            clocking.SampleRateItemRef().Assign(hertz);
            clocking.UpdateSampleRateBand();
            clocking.NotifyObservers(ClockingChangeSampleRate);
            std::ostringstream stream;
            device.model().Update(stream, false);
        };
        Output& out = device.output(0);
        ASSERT_TRUE(out.Stereo().Value());
        device.Set({{out.Source().Id(), device.sourceId(device.input(2))}});
        ASSERT_EQ(device.routedPin(out), 0x112u);

        setRate("192000");
        ASSERT_EQ(out.HeldSource(), &device.input(2));
        ASSERT_EQ(out.Source().Value(), 0u);
        ASSERT_EQ(device.deviceStorageByte(AppStorageLayout::kOutputSources), 3u) << "App Storage keeps the choice";

        way.drop(device);
        std::ostringstream stream;
        device.model().Update(stream, false);
        EXPECT_EQ(out.HeldSource(), nullptr);
        EXPECT_EQ(out.Source().Value(), 0u);
        EXPECT_EQ(device.routedPin(out), 0u) << "the base band still plays the dropped source";
        EXPECT_EQ(device.routedPin(device.output(1)), 0u);
        EXPECT_EQ(device.deviceStorageByte(AppStorageLayout::kOutputSources), 0u) << "App Storage keeps it";

        setRate("48000");
        EXPECT_EQ(out.Source().Value(), 0u) << "back at 48 kHz";
        EXPECT_EQ(device.routedPin(out), 0u) << "back at 48 kHz";

        OutputsDevice restarted(text);
        restarted.hardware.memory = device.hardware.memory;
        restarted.Initialise();
        EXPECT_EQ(restarted.output(0).Source().Value(), 0u) << "after a restart";
        EXPECT_EQ(restarted.routedPin(restarted.output(0)), 0u) << "after a restart";
    }
}

// ---- Nicknames ----

TEST(OutputsNickname, TwelveBytesAreRefusedElevenStored)
{
    MonoOutputs device;
    Output& out = device.output(4);
    const uint32_t slot = AppStorageLayout::kOutputNicknames + 12 * 4;

    std::string echo = device.Set({{out.Nickname().Id(), "Elevenbytes"}});
    EXPECT_EQ(echo, item(out.Nickname().Id(), "Elevenbytes"));
    EXPECT_EQ(device.storage().ReadString(slot, 12), "Elevenbytes");
    EXPECT_EQ(device.deviceStorageByte(slot + 11), 0);
    EXPECT_EQ(device.deviceStorageByte(slot + 10), 's');

    echo = device.Set({{out.Nickname().Id(), "Twelve bytes"}});
    EXPECT_EQ(echo, item(out.Nickname().Id(), "Elevenbytes"));
    EXPECT_EQ(out.Nickname().Value(), "Elevenbytes");
}

TEST(OutputsNickname, TheRightChannelOfAPairKeepsItsLeftNicknameOutsideVelk)
{
    for (const char* className : {"Moravel", "Velk"})
    {
        SCOPED_TRACE(className);
        OutputsDevice device(description(), className);
        ASSERT_TRUE(device.loaded);
        device.Initialise();
        Output& right = device.output(5);
        ErrorCapture errors;
        const std::string echo = device.Set({{right.Nickname().Id(), "Right"}});
        const std::string logged = errors.Take();
        if (std::string(className) == "Velk")
        {
            EXPECT_EQ(logged, "");
            EXPECT_EQ(echo, item(right.Nickname().Id(), "Right"));
            EXPECT_EQ(device.storage().ReadString(AppStorageLayout::kOutputNicknames + 12 * 5, 12), "Right");
        }
        else
        {
            EXPECT_NE(logged.find("Attempt to change nickname on the Right stereo channel (S/PDIF R)"),
                      std::string::npos);
            // The client is answered with the nickname the channel keeps.
            EXPECT_EQ(echo, item(right.Nickname().Id(), ""));
            EXPECT_EQ(right.Nickname().Value(), "");
            // The left channel's nickname reaches the right one when the
            // pair is joined again.
            device.Set({{device.output(4).Nickname().Id(), "Pair"}, {device.output(4).Stereo().Id(), "false"}});
            device.Set({{device.output(4).Stereo().Id(), "true"}});
            EXPECT_EQ(right.Nickname().Value(), "Pair");
        }
    }
}

// A set that carries both halves of a pair: the right half is refused and
// keeps what it held, so a new client is told what the device keeps; what
// the right channel takes from its left one is kept too, and a restart
// (a new model over the same device) reports the same values.
TEST(OutputsNickname, ARefusedRightHalfIsNeverReportedAsHoldingItsRefusedValue)
{
    OutputsDevice device;
    ASSERT_TRUE(device.loaded);
    device.Initialise();
    Output& left = device.output(4);
    Output& right = device.output(5);
    ASSERT_TRUE(left.Stereo().Value());
    ErrorCapture errors;
    const std::string echo = device.Set({{left.Nickname().Id(), "Left"}, {right.Nickname().Id(), "Right"}});
    EXPECT_NE(errors.Take().find("Attempt to change nickname on the Right stereo channel (S/PDIF R)"),
              std::string::npos);
    EXPECT_EQ(echo, item(left.Nickname().Id(), "Left") + item(right.Nickname().Id(), ""));
    EXPECT_EQ(right.Nickname().Value(), "");
    EXPECT_EQ(device.Values().find(item(right.Nickname().Id(), "Left")), std::string::npos) << device.Values();

    // Joined again, the right channel takes the left nickname, and keeps it.
    device.Set({{left.Stereo().Id(), "false"}});
    device.Set({{left.Stereo().Id(), "true"}});
    ASSERT_EQ(right.Nickname().Value(), "Left");
    // A left level reaches the right channel's field, and its item.
    AnalogueOutput& leftOut = device.analogue(0);
    AnalogueOutput& rightOut = device.analogue(1);
    ASSERT_TRUE(leftOut.Stereo().Value());
    const std::string gainEcho = device.Set({{leftOut.Gain().Id(), "-12"}, {rightOut.Gain().Id(), "-50"}});
    EXPECT_NE(gainEcho.find(item(rightOut.Gain().Id(), "-12")), std::string::npos) << gainEcho;
    EXPECT_FLOAT_EQ(rightOut.Gain().Value(), -12.0f);

    OutputsDevice restarted;
    restarted.hardware.memory = device.hardware.memory;
    restarted.Initialise();
    EXPECT_EQ(restarted.output(5).Nickname().Value(), "Left");
    EXPECT_FLOAT_EQ(restarted.analogue(1).Gain().Value(), -12.0f);
    const std::string values = restarted.Values();
    EXPECT_NE(values.find(item(restarted.output(5).Nickname().Id(), "Left")), std::string::npos) << values;
    EXPECT_NE(values.find(item(restarted.analogue(1).Gain().Id(), "-12")), std::string::npos) << values;
}

// ---- App Storage at mount ----

TEST(OutputsAppStorage, DefaultRoutingOfAFreshBlock)
{
    OutputsDevice device(description(std::string(kOutputs).replace(
        std::string(kOutputs).find("<spdif-rca name=\"S/PDIF L\""), 0,
        R"(<spdif-rca name="Direct L" pin="0x210" input-index="3"/><spdif-rca name="Direct R" pin="0x211"/>
           <spdif-rca name="Far L" pin="0x212"/><spdif-rca name="Far R" pin="0x213"/>)")));
    ASSERT_TRUE(device.loaded);
    device.Initialise();
    AppStorage& storage = device.storage();
    auto sourceByte = [&](uint32_t i) { return storage.ReadU8(AppStorageLayout::kOutputSources + i); };
    auto isInput = [&](uint32_t i) {
        return (storage.ReadU8(AppStorageLayout::kOutputSourceKinds + i / 8) & (1u << (i % 8))) != 0;
    };
    // Output 0 and the headphones: mixes 0-1 and 2-3 (kind 0).
    EXPECT_EQ(sourceByte(0), 1u);
    EXPECT_EQ(sourceByte(1), 2u);
    EXPECT_EQ(sourceByte(2), 3u);
    EXPECT_EQ(sourceByte(3), 4u);
    EXPECT_FALSE(isInput(0));
    EXPECT_FALSE(isInput(3));
    // input-index 3: both channels of the pair from input 2.
    EXPECT_EQ(sourceByte(4), 3u);
    EXPECT_EQ(sourceByte(5), 3u);
    EXPECT_TRUE(isInput(4) && isInput(5));
    // Output 6: playback inputs 6 and 7 do not exist: playback 1-2.
    EXPECT_EQ(sourceByte(6), 5u);
    EXPECT_EQ(sourceByte(7), 6u);
    // Output 8: also past the playback inputs.
    EXPECT_EQ(sourceByte(8), 5u);
    EXPECT_TRUE(isInput(8));
    // Stereo set, mute clear, gain words 0.
    EXPECT_EQ(storage.ReadU32(AppStorageLayout::kOutputStereoWord) & 0x3FF, 0x3FFu);
    EXPECT_EQ(storage.ReadU32(AppStorageLayout::kOutputMuteWord), 0u);
    EXPECT_EQ(storage.ReadU32(AppStorageLayout::kOutputGainWords), 0u);
    // The pair 4-5 plays input pair 2-3 as stereo.
    EXPECT_EQ(device.routedPin(device.output(4)), 0x112u);
    EXPECT_EQ(device.routedPin(device.output(5)), 0x113u);
}

TEST(OutputsAppStorage, AValidBlockGivesSourcesStereoMuteNicknameAndLevels)
{
    OutputsDevice device;
    ASSERT_TRUE(device.loaded);
    std::vector<uint8_t> block(kAppStorageBlockSize, 0);
    auto put32 = [&](uint32_t offset, uint32_t value) {
        for (int b = 0; b < 4; ++b)
            block[offset + b] = static_cast<uint8_t>(value >> (8 * b));
    };
    put32(AppStorageLayout::kMagic, kAppStorageMagic);
    put32(AppStorageLayout::kVersion, kAppStorageVersion);
    put32(AppStorageLayout::kSize, kAppStorageBlockSize);
    put32(AppStorageLayout::kOutputStereoWord, 0x30);      // only 5-6 stereo
    put32(AppStorageLayout::kOutputMuteWord, 0x08);        // output 3 muted (no field)
    put32(AppStorageLayout::kHardwareControlWord, 0x01);   // output 0 under hardware control
    put32(AppStorageLayout::kOutputGainWords + 0, 30);     // -30 dB, attenuation
    put32(AppStorageLayout::kOutputGainWords + 8, 0xFFF6); // -10 dB, gain form
    put32(AppStorageLayout::kOutputGainWords + 4, 200);    // below the range
    block[AppStorageLayout::kOutputSources + 0] = 3;       // mix 2
    block[AppStorageLayout::kOutputSources + 2] = 2;       // input 1
    block[AppStorageLayout::kOutputSources + 4] = 1;       // input 0 (stereo pair)
    block[AppStorageLayout::kOutputSources + 3] = 99;      // out of range
    block[AppStorageLayout::kOutputSourceKinds] = 0x0C | 0x10;
    const std::string name = "Mains";
    std::copy(name.begin(), name.end(), block.begin() + AppStorageLayout::kOutputNicknames);
    fixAppStorageChecksum(block);
    std::copy(block.begin(), block.end(), device.hardware.memory.begin() + kAppOfs);
    device.hardware.memory[0x8A] = 0x03; // mute fields of outputs 0 and 1

    device.Initialise();
    EXPECT_FALSE(device.output(0).Stereo().Value());
    EXPECT_TRUE(device.output(0).Mute().Value());
    EXPECT_EQ(device.output(0).SourceMix(), &device.mix(2));
    EXPECT_EQ(device.output(0).Nickname().Value(), "Mains");
    EXPECT_TRUE(device.output(1).Mute().Value());
    EXPECT_EQ(device.output(2).SourceInput(), &device.input(1));
    EXPECT_EQ(device.output(3).SourceInput(), nullptr);
    EXPECT_TRUE(device.output(3).Mute().Value());
    EXPECT_EQ(device.output(4).SourceInput(), &device.input(0));
    EXPECT_EQ(device.output(5).SourceInput(), &device.input(1));
    EXPECT_TRUE(device.analogue(0).HardwareControl().Value());
    EXPECT_FLOAT_EQ(device.analogue(0).Gain().Value(), -30.0f);
    EXPECT_FLOAT_EQ(device.analogue(1).Gain().Value(), -127.0f);
    EXPECT_FLOAT_EQ(device.analogue(2).Gain().Value(), -10.0f);
    // The mount writes the levels and the front-panel enables.
    EXPECT_EQ(device.hardware.memory[0x80], 30);
    EXPECT_EQ(device.hardware.memory[0x81], 127);
    EXPECT_EQ(device.hardware.memory[0x82] | (device.hardware.memory[0x83] << 8), 0xFFF6);
    EXPECT_EQ(device.hardware.memory[0x89] & 0x5, 0x5);
    // Under hardware control a muted output keeps its route.
    EXPECT_EQ(device.routedPin(device.output(0)), 0x502u);
    EXPECT_EQ(device.routedPin(device.output(1)), 0u) << "muted, without source";
}

// ---- Analogue levels ----

TEST(AnalogueOutputGain, WordsInBothFormsAndBack)
{
    OutputsDevice device;
    ASSERT_TRUE(device.loaded);
    const AnalogueOutput& attenuation = device.analogue(0);
    const AnalogueOutput& gain = device.analogue(2);
    ASSERT_EQ(attenuation.GainModeValue(), AnalogueOutput::GainModeAttenuation);
    ASSERT_EQ(gain.GainModeValue(), AnalogueOutput::GainModeGain);
    const struct
    {
        float level;
        uint32_t attenuationWord;
        uint32_t gainWord;
    } cases[] = {
        {-20.5f, 20, 0xFFEC}, {6.0f, 0, 0}, {0.0f, 0, 0}, {-127.0f, 127, 0xFF81}, {-200.0f, 127, 0xFF81}, {-0.9f, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(attenuation.GainWord(c.level), c.attenuationWord);
        EXPECT_EQ(gain.GainWord(c.level), c.gainWord);
    }
    EXPECT_FLOAT_EQ(attenuation.LevelOfWord(200), -127.0f);
    EXPECT_FLOAT_EQ(attenuation.LevelOfWord(20), -20.0f);
    EXPECT_FLOAT_EQ(gain.LevelOfWord(0x0000FFEC), -20.0f);
    EXPECT_FLOAT_EQ(gain.LevelOfWord(0x12340005), 0.0f) << "high half ignored, clamped to 0";
    EXPECT_FALSE(std::signbit(attenuation.LevelOfWord(0))) << "never -0";
}

// A level the gain field cannot hold (a fraction, beyond -127..0 dB) is
// told as the field holds it, in both forms, whether a client or a snapshot
// gives it, and a unit read afresh says the same.
TEST(AnalogueOutputGain, ALevelIsToldAsTheFieldHoldsIt)
{
    const struct
    {
        const char* level;
        const char* told;
        uint32_t attenuationWord;
        uint32_t gainWord;
    } cases[] = {
        {"-20.5", "-20", 20, 0xFFEC},  {"-12.9", "-12", 12, 0xFFF4},  {"6", "0", 0, 0},
        {"-0.5", "0", 0, 0},           {"-128", "-127", 127, 0xFF81}, {"-200", "-127", 127, 0xFF81},
        {"-127", "-127", 127, 0xFF81},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.level);
        MonoOutputs device;
        AnalogueOutput& out = device.analogue(0);
        AnalogueOutput& phones = device.analogue(2);
        device.Set({{out.Gain().Id(), "-40"}, {phones.Gain().Id(), "-40"}});
        const std::string echo = device.Set({{out.Gain().Id(), c.level}, {phones.Gain().Id(), c.level}});
        EXPECT_NE(echo.find(item(out.Gain().Id(), c.told)), std::string::npos) << echo;
        EXPECT_NE(echo.find(item(phones.Gain().Id(), c.told)), std::string::npos) << echo;
        // The line-output-ref switch goes out with every pass of its output.
        EXPECT_NE(echo.find(item(phones.LineOutputRef().Id(), "false")), std::string::npos) << echo;
        EXPECT_EQ(out.Gain().Value(), std::stof(c.told));
        EXPECT_EQ(phones.Gain().Value(), std::stof(c.told));
        EXPECT_EQ(device.hardware.memory[0x80], c.attenuationWord);
        EXPECT_EQ(device.hardware.memory[0x82] | (device.hardware.memory[0x83] << 8), c.gainWord);
        EXPECT_EQ(device.storage().ReadU32(AppStorageLayout::kOutputGainWords), c.attenuationWord);
        EXPECT_EQ(device.storage().ReadU32(AppStorageLayout::kOutputGainWords + 8), c.gainWord);
        std::ostringstream refresh;
        device.outputs().RefreshFromHardware(refresh, device.hardware, 0);
        EXPECT_EQ(refresh.str().find("gain"), std::string::npos) << "the device says what clients were told";

        // The same level again, which the field already holds, is answered
        // with the held level too (a level told as sent is a repeat, which
        // no item answers).
        if (std::string(c.level) != c.told)
        {
            const std::string again = device.Set({{out.Gain().Id(), c.level}});
            EXPECT_NE(again.find(item(out.Gain().Id(), c.told)), std::string::npos) << again;
            EXPECT_EQ(out.Gain().Value(), std::stof(c.told));
        }

        // A snapshot's level is taken the same way.
        device.Set({{out.Gain().Id(), "-40"}, {phones.Gain().Id(), "-40"}});
        tinyxml2::XMLDocument text;
        const std::string snapshot =
            std::string("<outputs><x gain=\"") + c.level + "\"/><x/><x gain=\"" + c.level + "\"/></outputs>";
        ASSERT_EQ(text.Parse(snapshot.c_str()), tinyxml2::XML_SUCCESS);
        device.outputs().LoadSnapshot(text.RootElement());
        std::ostringstream stream;
        device.model().Update(stream, false);
        EXPECT_NE(stream.str().find(item(out.Gain().Id(), c.told)), std::string::npos) << stream.str();
        EXPECT_NE(stream.str().find(item(phones.Gain().Id(), c.told)), std::string::npos) << stream.str();
        EXPECT_EQ(device.hardware.memory[0x80], c.attenuationWord);
    }
}

TEST(AnalogueOutputGain, JoiningAPairLevelsBothToTheLowerAndMirrorsTheLeft)
{
    MonoOutputs device;
    AnalogueOutput& left = device.analogue(0);
    AnalogueOutput& right = device.analogue(1);
    device.Set({{left.Gain().Id(), "-10"}, {right.Gain().Id(), "-30"}});
    const std::string echo = device.Set({{left.Stereo().Id(), "true"}});
    EXPECT_FLOAT_EQ(left.Gain().Value(), -30.0f);
    EXPECT_FLOAT_EQ(right.Gain().Value(), -30.0f);
    EXPECT_NE(echo.find(item(left.Gain().Id(), "-30")), std::string::npos) << echo;
    EXPECT_EQ(device.hardware.memory[0x80], 30);
    EXPECT_EQ(device.hardware.memory[0x81], 30);

    // The left level goes to both channels; the right one refuses its own.
    device.Set({{left.Gain().Id(), "-12"}});
    EXPECT_EQ(device.hardware.memory[0x81], 12);
    ErrorCapture errors;
    const std::string refused = device.Set({{right.Gain().Id(), "-50"}, {right.Dim().Id(), "true"}});
    const std::string logged = errors.Take();
    EXPECT_NE(logged.find("Attempt to change gain on the Right stereo channel (Out 2)"), std::string::npos);
    EXPECT_NE(logged.find("Attempt to change the dim on the right stereo channel (Out 2)"), std::string::npos);
    EXPECT_EQ(refused, item(right.Gain().Id(), "-12") + item(right.Dim().Id(), "false"));
    EXPECT_FLOAT_EQ(right.Gain().Value(), -12.0f);
    EXPECT_FALSE(right.Dim().Value());
    EXPECT_EQ(device.hardware.memory[0x81], 12);

    // Dim on the left reaches both fields.
    device.Set({{left.Dim().Id(), "true"}});
    EXPECT_EQ(device.hardware.memory[0x88] & 0x3, 0x3);
}

TEST(AnalogueOutputHardwareControl, EnablesRoutingAndMuteOnTheWayOut)
{
    MonoOutputs device;
    AnalogueOutput& out = device.analogue(0);
    ASSERT_EQ(device.routedPin(out), 0x500u);

    std::string echo = device.Set({{out.HardwareControl().Id(), "true"}});
    EXPECT_NE(echo.find(item(out.HardwareControl().Id(), "true")), std::string::npos) << echo;
    EXPECT_EQ(device.hardware.memory[0x89] & 0x5, 0x5);
    EXPECT_EQ(device.storage().ReadU32(AppStorageLayout::kHardwareControlWord) & 1u, 1u);

    // Muting is the front panel's now: the route stays.
    device.Set({{out.Mute().Id(), "true"}});
    EXPECT_EQ(device.routedPin(out), 0x500u);
    device.Set({{out.Mute().Id(), "false"}});

    // Out of hardware control, taking a mute along.
    out.SetHardwareControl(false, true, true);
    std::ostringstream stream;
    device.model().Update(stream, false);
    EXPECT_TRUE(out.Mute().Value());
    EXPECT_EQ(device.hardware.memory[0x8A] & 0x1, 0x1);
    EXPECT_EQ(device.hardware.memory[0x89] & 0x5, 0);
    EXPECT_EQ(device.storage().ReadU32(AppStorageLayout::kHardwareControlWord) & 1u, 0u);
    EXPECT_EQ(device.routedPin(out), 0u);
    EXPECT_NE(stream.str().find(item(out.HardwareControl().Id(), "false")), std::string::npos) << stream.str();
    EXPECT_NE(stream.str().find(item(out.Mute().Id(), "true")), std::string::npos) << stream.str();
}

TEST(AnalogueOutputDevice, RefreshReportsWhatTheDeviceChanged)
{
    OutputsDevice device;
    ASSERT_TRUE(device.loaded);
    device.Initialise();
    device.hardware.memory[0x80] = 40;   // out 1 at -40 dB
    device.hardware.memory[0x88] = 0x01; // out 1 dimmed
    device.hardware.memory[0x8A] = 0x01; // out 1 muted
    device.hardware.memory[0x8B] = 0x01; // phones line-output-ref
    std::ostringstream stream;
    device.outputs().RefreshFromHardware(stream, device.hardware, 0);
    AnalogueOutput& out = device.analogue(0);
    const std::string text = stream.str();
    EXPECT_NE(text.find(item(out.Mute().Id(), "true")), std::string::npos) << text;
    EXPECT_NE(text.find(item(out.Gain().Id(), "-40")), std::string::npos) << text;
    EXPECT_NE(text.find(item(out.Dim().Id(), "true")), std::string::npos) << text;
    EXPECT_NE(text.find(item(device.analogue(2).LineOutputRef().Id(), "true")), std::string::npos) << text;
    std::ostringstream again;
    device.outputs().RefreshFromHardware(again, device.hardware, 0);
    EXPECT_EQ(again.str(), "") << "nothing changed since";
}

// ---- Snapshots ----

TEST(OutputsSnapshot, SavedAndLoadedByPosition)
{
    MonoOutputs device;
    device.Set({{device.output(0).Source().Id(), device.sourceId(device.mix(1))},
                {device.analogue(0).Gain().Id(), "-20"},
                {device.output(2).Nickname().Id(), "Phones"},
                {device.output(2).Source().Id(), device.sourceId(device.input(3))}});
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("device");
    document.InsertEndChild(root);
    device.outputs().SaveSnapshot(root, document);
    const tinyxml2::XMLElement* saved = root->FirstChildElement("outputs");
    ASSERT_NE(saved, nullptr);
    const tinyxml2::XMLElement* first = saved->FirstChildElement();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->Name(), "analogue");
    EXPECT_STREQ(first->Attribute("source"), "Mix A (R)");
    EXPECT_STREQ(first->Attribute("stereo"), "false");
    EXPECT_STREQ(first->Attribute("dim"), "false");
    EXPECT_EQ(first->Attribute("line-output-ref"), nullptr);
    const tinyxml2::XMLElement* third = first->NextSiblingElement()->NextSiblingElement();
    EXPECT_STREQ(third->Attribute("source"), "In 4");
    EXPECT_STREQ(third->Attribute("nickname"), "Phones");
    EXPECT_STREQ(third->Attribute("line-output-ref"), "false");
    // The right channel of the S/PDIF pair saves no source.
    const tinyxml2::XMLElement* last = saved->LastChildElement();
    EXPECT_EQ(last->Attribute("source"), nullptr);
    EXPECT_STREQ(last->Attribute("stereo"), "true");

    // Load into a fresh device: a right mix by its " (R)" name, an input by
    // name; a shorter list leaves the last outputs alone.
    MonoOutputs other;
    other.Set({{other.output(3).Source().Id(), other.sourceId(other.mix(1))}});
    tinyxml2::XMLDocument text;
    const char* const snapshot = R"xml(<outputs>
        <x source="Mix B (R)" gain="-20" hardware-control="true" mute="true" nickname="Main"/>
        <x source="" stereo="false"/>
        <x source="In 4"/>
        <x source="No such (R)"/>
      </outputs>)xml";
    ASSERT_EQ(text.Parse(snapshot), tinyxml2::XML_SUCCESS);
    const uint32_t before = other.output(4).Source().Value();
    other.outputs().LoadSnapshot(text.RootElement());
    std::ostringstream stream;
    other.model().Update(stream, false);
    EXPECT_EQ(other.output(0).SourceMix(), &other.mix(3));
    EXPECT_EQ(other.routedPin(other.output(0)), 0x503u) << "under hardware control muting keeps the route";
    EXPECT_FLOAT_EQ(other.analogue(0).Gain().Value(), -20.0f);
    EXPECT_TRUE(other.analogue(0).HardwareControl().Value());
    EXPECT_TRUE(other.output(0).Mute().Value());
    EXPECT_EQ(other.output(0).Nickname().Value(), "Main");
    EXPECT_EQ(other.output(1).SourceMix(), nullptr);
    EXPECT_EQ(other.output(2).SourceInput(), &other.input(3));
    EXPECT_EQ(other.output(3).SourceMix(), &other.mix(1)) << "an unknown right mix leaves the source";
    EXPECT_EQ(other.output(4).Source().Value(), before);
    EXPECT_NE(stream.str().find(item(other.output(0).Source().Id(), other.sourceId(other.mix(3)))), std::string::npos)
        << stream.str();
}

} // namespace
