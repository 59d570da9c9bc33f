// Device settings: the settings element with its meter source and hardware
// meter selections, host mode (and the "Pro Tools" pin remap), phantom
// persistence, linked line references; the S/PDIF mode, delay compensation
// and talkback settings beneath it; band rules, snapshots, presets, and the
// descriptions the settings refuse when they load.

#include <cstring>
#include <functional>
#include <regex>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "common/Base64.h"
#include "server/model/DeviceModel.h"
#include "server/model/features/Settings.h"
#include "tests/model/InputsModelFixture.h"

using namespace modeltest;

namespace {

// A device double with a scripted router. Reading a table back returns the words a test placed in
// deviceRouter, whatever the second argument asks for, and a sample rate change is just stored for
// the model to find later.
class SettingsDevice : public RoutingDevice
{
public:
    using RoutingDevice::RoutingDevice;
    void SetSampleRate(uint32_t hz) override { rate = hz; }
    std::vector<uint32_t> GetRouter(uint32_t table, uint32_t, uint32_t count) override
    {
        // Works on a copy, so resizing to the requested count leaves the script intact for the
        // next read. A short script is padded with zero words and a longer one is cut off; an
        // empty table therefore reads as count zeros.
        std::vector<uint32_t> words = deviceRouter[table];
        words.resize(count, 0);
        return words;
    }
    // One word list per router table, indexed without a bounds check, so table must be 0 to 2. The
    // words hold the source pin above bit 12 and the destination pin below it, as the talkback
    // tests build them. Fill it before Mount(), because the talkback source is taken from it
    // there.
    std::vector<uint32_t> deviceRouter[3];
};

// Field offsets of the settings below.
enum : uint32_t
{
    // These offsets repeat the hex literals inside settingsSection() and, for the talkback input,
    // inside description(). Nothing ties the two together, so moving a field means changing both
    // places.
    ofsTalkbackInput = 0x100,
    ofsSpdifInput = 0x120,
    ofsSpdifOutput = 0x121,
    ofsMeterSource = 0x122,
    ofsHostMode = 0x123,
    ofsFlags = 0x124,      // standalone bit 0, phantom persistence bit 1, line refs linked bit 2
    ofsDelayFlags = 0x125, // supported bit 0, analogue/S-PDIF enabled bit 1, Pro Tools enabled bit 2
    ofsAnalogueDelay = 0x126,
    ofsProtoolsDelay = 0x128,
    ofsTalkbackEnable = 0x12A,
    ofsSourceAttenuation = 0x12B,
    ofsMixAttenuation = 0x12C,
    ofsMetersLow = 0x130,
    ofsMetersMedium = 0x134,
    ofsMetersHigh = 0x138,
};

// The default mode list. The option number, not the position, is what lands in the byte at
// ofsSpdifInput. "Dual ADAT" is left out on purpose of the tests that need it refused; a test that
// wants it passes its own list.
const char* const kSpdifModes = R"(<mode><enum value="RCA" option="0"/><enum value="Optical" option="1"/>
      <enum value="S/PDIF Optical" option="2"/></mode>)";

// Builds the settings element around a replaceable mode list. Several values are chosen as edge
// cases: the Playback meter row is shorter than its field and exists at the low band alone, 266
// does not fit a byte, and "Analogue" is listed second in meter-source although its option is 0.
std::string settingsSection(const std::string& spdifModes = kSpdifModes, const std::string& extra = {})
{
    return std::string(R"(<settings>
    <buffer-size><enum value="64"/><enum value="128"/></buffer-size>
    <spdif-mode name="Digital I/O" num="1" default="RCA">)") +
           spdifModes + R"(
      <input offset-bytes="0x120" bits="8" command="4"/>
      <output offset-bytes="0x121" bits="8" command="4"/>
    </spdif-mode>
    <meter-source offset-bytes="0x122" bits="8" command="4">
      <enum value="Playback" option="1"/><enum value="Analogue" option="0"/><enum value="Mixes" option="2"/>
    </meter-source>
    <hardware-meters>
      <meters-l offset-bytes="0x130" bytes="4" command="4">
        <row name="Analogue" value="1,2,3,4"/><row name="Playback" value="5,6"/>
      </meters-l>
      <meters-m offset-bytes="0x134" bytes="4" command="4"><row name="Analogue" value="7,8"/></meters-m>
      <meters-h offset-bytes="0x138" bytes="2" command="4"><row name="Analogue" value="9, 266"/></meters-h>
    </hardware-meters>
    <host-mode offset-bytes="0x123" bits="8" command="4">
      <enum value="Normal" option="0"/><enum value="Pro Tools" option="1"/>
    </host-mode>
    <standalone offset-bytes="0x124" bits="1"/>
    <phantom-persistence offset-bytes="0x124" offset-bits="1" bits="1" command="4"/>
    <line-ref-linked offset-bytes="0x124" offset-bits="2" bits="1" command="4"/>
    <delay-compensation>
      <supported offset-bytes="0x125" bits="1"/>
      <analogue-spdif-enabled offset-bytes="0x125" offset-bits="1" bits="1" command="4"/>
      <analogue-spdif-value offset-bytes="0x126" bits="8" command="4"/>
      <protools-enabled offset-bytes="0x125" offset-bits="2" bits="1" command="4"/>
      <protools-value offset-bytes="0x128" bits="16" command="4"/>
    </delay-compensation>
    <talkback mix-attenuation="-12" default-input="Analogue 2">
      <enable offset-bytes="0x12A" bits="1"/>
      <mix-attenuation offset-bytes="0x12C" bits="32"/>
      <source-attenuation offset-bytes="0x12B" bits="8" command="4"/>
    </talkback>)" +
           extra + "</settings>";
}

// Inputs: Analogue 1 (talkback) and 2, S/PDIF L/R, ADAT 1-8 (optical port 0)
// and 9-10 (port 1), four playback channels (two with pins in the 0x600s);
// ADAT outputs 1-10; record outputs for Analogue 1-2 and S/PDIF; a mixer with
// four inputs and the talkback mixer input (0x604).
std::string description(const std::string& settings = settingsSection(), const std::string& state = {})
{
    // The same ten ADAT names and pins serve as inputs and as outputs. Since the outputs element
    // holds nothing else, output index i is channel "ADAT i+1", which is how the tests reach ADAT
    // 8 as output(7) and ADAT 9 as output(8).
    std::string adatInputs;
    std::string adatOutputs;
    for (int i = 0; i < 10; ++i)
    {
        char pin[8];
        // Pins run from 0x300 to 0x309 in hexadecimal. The text is five characters plus the
        // terminator, so it fits the eight-byte buffer; a wider pin format would need that size
        // checked again.
        std::snprintf(pin, sizeof pin, "0x%03X", 0x300 + i);
        const std::string name = "ADAT " + std::to_string(i + 1);
        adatInputs += "<adat name=\"" + name + "\" pin=\"" + pin + "\"/>";
        adatOutputs += "<adat name=\"" + name + "\" pin=\"" + pin + "\"/>";
    }
    // The order of the inputs matters: the record outputs name their input by index, so 0 and 1
    // are the analogue pair and 2 and 3 the S/PDIF pair. The four mixer inputs start at pin 0x600
    // and end at 0x603, which puts the talkback mixer input at 0x604.
    return std::string(R"(<device>
  <appspace appspace-size="8192" app-ofs="1024" appstorage-size="6532" flash-command="7"/>
  <nickname offset-bytes="16" bytes="8" command="3"/>
  <notifications><group name="global" value="0x100"/></notifications>
  <clocking supports-locked-status="false">
    <clock-source><enum value="Internal" option="0"/></clock-source>
    <sample-rate><enum value="48000"/><enum value="96000"/><enum value="176400"/><enum value="192000"/></sample-rate>
  </clocking>
  <routing num="64" num-h="32"/>
  <inputs>
    <analogue name="Analogue 1" pin="0x100" supports-talkback="true"/>
    <analogue name="Analogue 2" pin="0x101"/>
    <spdif-rca name="S/PDIF L" pin="0x200"/>
    <spdif-rca name="S/PDIF R" pin="0x201"/>)") +
           adatInputs + R"(
    <playback name="Playback 1" pin="0x400"/>
    <playback name="Playback 2" pin="0x401"/>
    <playback name="Playback 3" pin="0x402" pin-m="0x605"/>
    <playback name="Playback 4" pin="0x685" pin-h="0x705"/>
  </inputs>
  <outputs>)" +
           adatOutputs +
           R"(</outputs>
  <record-outputs mutable="true">
    <record pin="0x410" input="0"/>
    <record pin="0x411" input="1"/>
    <record pin="0x412" pin-h="0" input="2"/>
    <record pin="0x413" pin-h="0" input="3"/>
  </record-outputs>
  <mixer high="false">
    <inputs num="4" pin0="0x600"><talkback-input offset-bytes="0x100" bits="8" command="4"/></inputs>
    <mixes num="2" pin0="0x500"/>
  </mixer>)" +
           settings + state + "</device>";
}

// The fixture for these tests. The calls go in order: Load() a description, seed device memory or
// router words if the test needs them, Mount(), then SetOne() for client sets. Item ids are looked
// up in the written description instead of being fixed in the tests, so the helpers that use them
// need a loaded model.
struct SettingsModel : BasicTestModel<SettingsDevice>
{
    // The class name is more than a label: the preset tests address "Moravel", the default here,
    // and the notification test needs "Velk".
    explicit SettingsModel(const std::string& className = "Moravel") : BasicTestModel(className)
    {
        model->SetClassName(className);
    }

    // Initialises the model, lets one update pass settle, and returns what initialising wrote to
    // the stream. Seed the device memory before this call when a test depends on values being read
    // from it; later changes need a notification to be seen.
    std::string Mount()
    {
        // The record outputs' read-back of the router retries without waiting.
        model->RecordOutputsFeature().SetRouterReadPause([] {});
        std::ostringstream stream;
        {
            // The capture lives in this inner block, so messages raised while mounting stay out of
            // the test output and a capture opened later by a test starts after them.
            ErrorCapture quiet;
            model->Initialise(stream);
            std::ostringstream settle;
            // The settling pass has its own stream, which is dropped. Writes that the model makes
            // once after mounting happen before the logs are cleared, so they are not mistaken for
            // the effect of a test's first set.
            model->Update(settle, false);
        }
        // Clearing both logs lets a test read writes.empty() as "the set wrote nothing" and
        // writes.back() as a write caused by the set. Device memory keeps what mounting wrote.
        device.writes.clear();
        device.routerWrites.clear();
        return stream.str();
    }
    std::string Description()
    {
        std::ostringstream stream;
        model->Write(stream, true);
        return stream.str();
    }
    // The id of the first `<name id="N"` at or after `after` in the description.
    uint32_t IdOf(const std::string& name, const std::string& after = "<settings>")
    {
        // The description is rendered anew on each call. The default start skips everything before
        // the settings, so an item of the clocking, such as sample-rate, is found when the caller
        // passes "<clocking".
        const std::string text = Description();
        const size_t from = text.find(after);
        const size_t at = text.find("<" + name + " id=\"", from);
        EXPECT_NE(at, std::string::npos) << name;
        // The number begins after "<", the name and the five characters of a space and id=", hence
        // name.size() + 6. For "mode" that is at + 10. stoul stops at the closing quote. A missing
        // element has already failed the expectation above, and 0 is returned so the test can
        // carry on.
        return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(text.substr(at + name.size() + 6)));
    }
    // Sets one settings item as a client would and runs a pass so that the change reaches the
    // device. The pass runs even when the set is refused, which lets a test check that nothing was
    // written or echoed. The result is that of the set, not of the pass.
    bool SetOne(const std::string& name, const std::string& value, std::string* lines = nullptr)
    {
        const bool ok = setItemValue(items, IdOf(name), value.c_str());
        const std::string pass = Pass(true);
        if (lines != nullptr)
            *lines = pass;
        return ok;
    }
    uint8_t Byte(uint32_t offset) const { return device.memory.at(offset); }
    Settings& settings() { return model->SettingsFeature(); }
    // The pointer is dereferenced unchecked, so the name must be an input of the loaded
    // description.
    Input& input(const std::string& name) { return *model->InputsFeature().FindInputByName(name); }
    Output& output(size_t index) { return model->OutputsFeature().At(index); }
    // Gives the pin of the source routed to a destination in one band, or 0 when there is no route
    // or the route has no source. Tests therefore read 0 as silence. The pin is asked for per band
    // because a channel may have different pins in different bands.
    uint32_t SourcePinOf(const RoutingPin& destination, uint32_t band)
    {
        const auto* route = model->RouterFeature().Table(band).FindRoute(&destination);
        return route != nullptr && route->source != nullptr ? route->source->Pin(band) : 0;
    }
};

// Builds the whole element as the model writes it. Searching for the complete text, quotes
// included, keeps id 1 from matching id 12 and value "6" from matching "64".
std::string valueLine(uint32_t id, const std::string& value)
{
    return "<item id=\"" + std::to_string(id) + "\" value=\"" + value + "\"/>";
}

} // namespace

TEST(SettingsDescription, ElementsItemsAndValuesInOrder)
{
    SettingsModel m;
    ASSERT_EQ(m.Load(description()), "");
    m.Mount();
    const std::string text = m.Description();
    const size_t settings = text.find("<settings>");
    ASSERT_NE(settings, std::string::npos);
    // The settings follow the clocking, then the state would follow.
    EXPECT_LT(text.find("<clocking"), settings);
    // The fragments stop at the opening quote or before the id's number, so the list checks
    // structure and order without fixing ids. Where closing and opening tags are joined in one
    // fragment, nothing may stand between them.
    const std::vector<std::string> order = {"<buffer-size id=",
                                            "<enum value=\"64\"/>",
                                            "<spdif-mode name=\"Digital I/O\"><mode id=",
                                            "<meter-source id=",
                                            "<host-mode id=",
                                            "<phantom-persistence id=",
                                            "<line-ref-linked id=",
                                            "<talkback><talkback-input-source id=",
                                            "<source-attenuation id=",
                                            "<talkback-available id=",
                                            "</talkback><delay-compensation><supported id=",
                                            "<analogue-spdif-enabled id=",
                                            "<analogue-spdif-value id=",
                                            "<protools-enabled id=",
                                            "<protools-value id=",
                                            "</delay-compensation></settings>"};
    size_t at = settings;
    for (const auto& part : order)
    {
        // Each search starts at the previous match, so a fragment that appears too early in the
        // text is not found and the test stops there, showing the 80 characters from the last good
        // match.
        const size_t next = text.find(part, at);
        ASSERT_NE(next, std::string::npos) << part << " after " << text.substr(at, 80);
        at = next;
    }
    // Item ids follow the registration order: buffer size, mode, meter
    // source, host mode, phantom, line refs, delay compensation, talkback.
    const uint32_t buffer = m.IdOf("buffer-size");
    EXPECT_EQ(m.IdOf("mode"), buffer + 1);
    EXPECT_EQ(m.IdOf("meter-source"), buffer + 2);
    EXPECT_EQ(m.IdOf("host-mode"), buffer + 3);
    EXPECT_EQ(m.IdOf("line-ref-linked"), buffer + 5);
    // Ids and text disagree in order here: the text puts talkback before delay compensation, while
    // delay compensation is registered first. With the buffer size at id n, "supported" is n + 6
    // and the talkback source n + 11.
    EXPECT_EQ(m.IdOf("supported"), buffer + 6);
    EXPECT_EQ(m.IdOf("protools-value"), buffer + 10);
    EXPECT_EQ(m.IdOf("talkback-input-source"), buffer + 11);
    EXPECT_EQ(m.IdOf("talkback-available"), buffer + 13);

    // A full bundle at buffer size 0 (not the first entry's 64) carries it.
    const std::string values = m.Values();
    EXPECT_NE(values.find(valueLine(buffer, "0")), std::string::npos);
    EXPECT_NE(values.find(valueLine(m.IdOf("talkback-input-source"), "Analogue 2")), std::string::npos);
    EXPECT_NE(values.find(valueLine(m.IdOf("protools-value"), "0")), std::string::npos);
    // At 64, the first entry of the list, the full bundle leaves the buffer size out. The missing
    // line below is thus the expected result of a successful set.
    m.SetOne("buffer-size", "64");
    EXPECT_EQ(m.Values().find(valueLine(buffer, "64")), std::string::npos);
}

TEST(SettingsDescription, OptionalSettingsNeedTheirFields)
{
    SettingsModel m;
    // Just two of the five delay compensation fields are described, and no other setting, so every
    // element left out must also be missing from what the model writes.
    ASSERT_EQ(m.Load(description("<settings><delay-compensation><supported offset-bytes=\"0x125\" bits=\"1\"/>"
                                 "<protools-value offset-bytes=\"0x128\" bits=\"16\"/></delay-compensation>"
                                 "</settings>")),
              "");
    m.Mount();
    const std::string text = m.Description();
    const size_t settings = text.find("<settings>");
    // The search is limited to the settings element because the inputs and the mixer elsewhere in
    // the description may mention talkback as well.
    const std::string part = text.substr(settings, text.find("</settings>") - settings);
    EXPECT_EQ(part.find("meter-source"), std::string::npos);
    EXPECT_EQ(part.find("spdif-mode"), std::string::npos);
    EXPECT_EQ(part.find("talkback"), std::string::npos);
    EXPECT_NE(part.find("<delay-compensation><supported id=\""), std::string::npos);
    // The fragment begins with the end of the "supported" element, so it also shows that nothing
    // was written between the two delay settings.
    EXPECT_NE(part.find("\"/><protools-value id=\""), std::string::npos);
    EXPECT_EQ(part.find("protools-enabled"), std::string::npos);
}

// Each client set reaches its field in the next pass and is echoed.
TEST(SettingsItems, ClientSetsWriteTheirFields)
{
    // The mask picks out the setting's own bits, because several one-bit settings share the bytes
    // at ofsFlags and ofsDelayFlags, and mounting sets other bits there, such as standalone.
    struct Case
    {
        const char* item;
        const char* value;
        uint32_t offset;
        uint8_t mask;
        uint8_t expected;
    };
    // The expected bytes come from the option numbers or from the value itself. For protools-value
    // the table checks the low byte of the 16-bit field: 300 is 0x12C, so 0x2C, or 44, is stored
    // at the first offset.
    const Case cases[] = {
        {"meter-source", "Mixes", ofsMeterSource, 0xFF, 2},
        {"host-mode", "Pro Tools", ofsHostMode, 0xFF, 1},
        {"phantom-persistence", "true", ofsFlags, 0x02, 0x02},
        {"line-ref-linked", "true", ofsFlags, 0x04, 0x04},
        {"analogue-spdif-enabled", "true", ofsDelayFlags, 0x02, 0x02},
        {"analogue-spdif-value", "200", ofsAnalogueDelay, 0xFF, 200},
        {"protools-enabled", "true", ofsDelayFlags, 0x04, 0x04},
        {"protools-value", "300", ofsProtoolsDelay, 0xFF, 300 & 0xFF},
        {"source-attenuation", "17", ofsSourceAttenuation, 0xFF, 17},
        {"mode", "S/PDIF Optical", ofsSpdifInput, 0xFF, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.item);
        // A fresh model per case keeps one set from influencing the next and makes the last logged
        // write belong to the setting being tried.
        SettingsModel m;
        ASSERT_EQ(m.Load(description()), "");
        m.Mount();
        std::string lines;
        ASSERT_TRUE(m.SetOne(c.item, c.value, &lines));
        EXPECT_EQ(m.Byte(c.offset) & c.mask, c.expected);
        EXPECT_NE(lines.find(valueLine(m.IdOf(c.item), c.value)), std::string::npos) << lines;
        ASSERT_FALSE(m.device.writes.empty());
        // The fields in the table carry command="4", and that number must travel with the write as
        // its notification.
        EXPECT_EQ(m.device.writes.back().notification, 4u);
    }
}

TEST(SettingsItems, ProtoolsValueUsesTheWholeField)
{
    SettingsModel m;
    ASSERT_EQ(m.Load(description()), "");
    m.Mount();
    ASSERT_TRUE(m.SetOne("protools-value", "65535"));
    // 65535 is 0xFFFF, so both bytes of the field must be filled; a write of eight bits would
    // leave the second one at its old value.
    EXPECT_EQ(m.Byte(ofsProtoolsDelay), 0xFF);
    EXPECT_EQ(m.Byte(ofsProtoolsDelay + 1), 0xFF);
}

// Values the field cannot hold are a failed set: nothing is written and
// nothing echoed, and the item keeps its value.
TEST(SettingsItems, ValuesTooLargeForTheirFieldAreRefused)
{
    // 256 and 65536 are the first values beyond 8 and 16 bits. The refusal must be a failure, not
    // a cut to the low bits, which would turn 256 into 0.
    const std::pair<const char*, const char*> cases[] = {
        {"analogue-spdif-value", "256"},
        {"protools-value", "65536"},
        {"source-attenuation", "300"},
    };
    for (const auto& [item, value] : cases)
    {
        SCOPED_TRACE(item);
        SettingsModel m;
        ASSERT_EQ(m.Load(description()), "");
        m.Mount();
        std::string lines;
        // Opened before the set so that the refusal's message is captured and can be compared.
        ErrorCapture errors;
        EXPECT_FALSE(m.SetOne(item, value, &lines));
        EXPECT_NE(errors.Take().find("does not fit the field"), std::string::npos);
        EXPECT_EQ(lines.find(valueLine(m.IdOf(item), value)), std::string::npos);
        EXPECT_TRUE(m.device.writes.empty());
        // The largest value that fits is taken.
        EXPECT_TRUE(m.SetOne(item, std::string(item) == "protools-value" ? "65535" : "255"));
    }
}

TEST(SettingsItems, HostModeNotInTheListWritesAndReportsNothing)
{
    SettingsModel m;
    ASSERT_EQ(m.Load(description()), "");
    m.Mount();
    std::string lines;
    // Unlike a number that is too large, an unknown mode name counts as an accepted set: the call
    // returns true, yet there is neither a write nor an echo.
    EXPECT_TRUE(m.SetOne("host-mode", "Studio", &lines));
    EXPECT_EQ(lines.find(valueLine(m.IdOf("host-mode"), "Studio")), std::string::npos);
    EXPECT_TRUE(m.device.writes.empty());
}

TEST(HardwareMeters, MeterSourceWritesEveryBandsSelection)
{
    SettingsModel m;
    ASSERT_EQ(m.Load(description()), "");
    m.Mount();
    ASSERT_TRUE(m.SetOne("meter-source", "Analogue"));
    const std::vector<uint8_t> low(m.device.memory.begin() + ofsMetersLow, m.device.memory.begin() + ofsMetersLow + 4);
    EXPECT_EQ(low, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(m.Byte(ofsMetersMedium), 7);
    EXPECT_EQ(m.Byte(ofsMetersMedium + 1), 8);
    EXPECT_EQ(m.Byte(ofsMetersHigh), 9);
    // 266 is 0x10A, so the byte stored is 0x0A, or 10. An oversized entry in a meter row is cut
    // down, where an oversized client value is refused.
    EXPECT_EQ(m.Byte(ofsMetersHigh + 1), 266 & 0xFF); // the low 8 bits
    // The byte is the entry's option number. "Analogue" stands second in the list, so a list
    // position would have given 1.
    EXPECT_EQ(m.Byte(ofsMeterSource), 0);

    // "Playback" has a row only at the low band: the others stay.
    ASSERT_TRUE(m.SetOne("meter-source", "Playback"));
    // The Playback row has two bytes for a four-byte field. Bytes 0 and 1 become 5 and 6, while
    // bytes 2 and 3 keep the 3 and 4 of the Analogue row: a short row replaces the start of the
    // field without clearing the rest.
    EXPECT_EQ(m.Byte(ofsMetersLow), 5);
    EXPECT_EQ(m.Byte(ofsMetersLow + 1), 6);
    EXPECT_EQ(m.Byte(ofsMetersLow + 2), 3);
    EXPECT_EQ(m.Byte(ofsMetersMedium), 7);
    EXPECT_EQ(m.Byte(ofsMeterSource), 1);
}

TEST(SettingsMount, FreshAppStorageTakesTheDefaults)
{
    SettingsModel m;
    ASSERT_EQ(m.Load(description()), "");
    // Values other than the defaults are planted first, so finding the defaults afterwards shows
    // that mounting overwrote them instead of leaving the memory alone.
    m.device.memory[ofsMeterSource] = 2;
    m.device.memory[ofsSpdifInput] = 1;
    m.device.memory[ofsSpdifOutput] = 2;
    m.Mount();                            // no valid block: defaults
    EXPECT_EQ(m.Byte(ofsMeterSource), 0); // "Analogue"
    EXPECT_EQ(m.Byte(ofsSpdifInput), 0);  // "RCA"
    EXPECT_EQ(m.Byte(ofsSpdifOutput), 0);
    EXPECT_EQ(m.settings().MeterSource().Value(), "Analogue");
    EXPECT_EQ(m.settings().SpdifModeFeature().Mode().Value(), "RCA");
    // Written once after mounting: standalone, talkback enable and the mix
    // attenuation's 32-bit pattern, the meter selection of the source.
    EXPECT_EQ(m.Byte(ofsFlags) & 1, 1);
    EXPECT_EQ(m.Byte(ofsTalkbackEnable) & 1, 1);
    uint32_t mix = 0;
    // The field is copied out as four raw bytes. The attenuation of -12 in 32-bit two's complement
    // is 4294967296 - 12, which is 0xFFFFFFF4.
    std::memcpy(&mix, &m.device.memory[ofsMixAttenuation], 4);
    EXPECT_EQ(mix, 0xFFFFFFF4u);
    EXPECT_EQ(m.Byte(ofsMetersLow), 1);
}

TEST(SettingsMount, ValuesAreReadFromTheDevice)
{
    SettingsModel m;
    ASSERT_EQ(m.Load(description()), "");
    // Must come before Mount(). Without a valid block in the app storage the model takes its
    // defaults and the values planted below would be overwritten.
    m.SeedValidAppStorage();
    m.device.memory[ofsMeterSource] = 2;
    // 0x06 sets bits 1 and 2, phantom persistence and linked line references. 0x07 on the next
    // line sets all three delay flags.
    m.device.memory[ofsFlags] = 0x06;
    m.device.memory[ofsDelayFlags] = 0x07;
    m.device.memory[ofsAnalogueDelay] = 33;
    // The 16-bit field is stored low byte first: 0x34 followed by 0x12 is read as 0x1234.
    m.device.memory[ofsProtoolsDelay] = 0x34;
    m.device.memory[ofsProtoolsDelay + 1] = 0x12;
    m.device.memory[ofsSourceAttenuation] = 9;
    m.Mount();
    Settings& s = m.settings();
    EXPECT_EQ(s.MeterSource().Value(), "Mixes");
    EXPECT_TRUE(s.PhantomPersistence().Value());
    EXPECT_TRUE(s.LineRefLinked().Value());
    EXPECT_TRUE(s.DelayCompensationFeature().Supported().Value());
    EXPECT_TRUE(s.DelayCompensationFeature().ProtoolsEnabled().Value());
    EXPECT_EQ(s.DelayCompensationFeature().AnalogueSpdifValue().Value(), 33u);
    EXPECT_EQ(s.DelayCompensationFeature().ProtoolsValue().Value(), 0x1234u);
    EXPECT_EQ(s.Talkback()->SourceAttenuation().Value(), 9u);
    EXPECT_EQ(s.HostMode().Value(), "Normal");
}

// Host mode read as "Pro Tools": pins 0x600-0x67F become 0x480-0x4FF in
// every band of every channel; others are left.
TEST(SettingsMount, ProToolsHostModeRemapsPins)
{
    SettingsModel m;
    ASSERT_EQ(m.Load(description()), "");
    m.SeedValidAppStorage();
    // The remap depends on the mode read while mounting, so the byte has to be in place before
    // Mount().
    m.device.memory[ofsHostMode] = 1;
    m.Mount();
    EXPECT_EQ(m.settings().HostMode().Value(), "Pro Tools");
    Input& third = m.input("Playback 3");
    // 0x402 lies outside the remapped range and stays. The middle pin moves by its distance from
    // the start: 0x605 - 0x600 + 0x480 = 0x485. The description gives this channel no high pin,
    // and the high band shows the same remapped pin as the middle one.
    EXPECT_EQ(third.Pin(0), 0x402u);
    EXPECT_EQ(third.Pin(1), 0x485u);
    EXPECT_EQ(third.Pin(2), 0x485u);
    Input& fourth = m.input("Playback 4");
    // 0x685 is just past the end of the range at 0x67F, and 0x705 is further out, so both bands
    // keep their pins.
    EXPECT_EQ(fourth.Pin(0), 0x685u);
    EXPECT_EQ(fourth.Pin(2), 0x705u);

    // The counterpart with the host mode byte left alone: the mode reads as "Normal" and the same
    // pin keeps its described value.
    SettingsModel normal;
    ASSERT_EQ(normal.Load(description()), "");
    normal.SeedValidAppStorage();
    normal.Mount();
    EXPECT_EQ(normal.input("Playback 3").Pin(1), 0x605u);
}

TEST(SpdifMode, OpticalModeTakesThePortsAdatChannels)
{
    SettingsModel m;
    ASSERT_EQ(m.Load(description()), "");
    m.Mount();
    ASSERT_TRUE(m.SetOne("mode", "Optical"));
    // Optical port 1: ADAT 9-10; port 0 (ADAT 1-8) is untouched.
    EXPECT_FALSE(m.input("ADAT 9").IsAvailable());
    EXPECT_FALSE(m.input("ADAT 10").IsAvailable());
    EXPECT_TRUE(m.input("ADAT 8").IsAvailable());
    // Outputs follow the inputs: index 8 is ADAT 9, on the port the mode uses, and index 7 is ADAT
    // 8, on the other port.
    EXPECT_FALSE(m.output(8).IsAvailable());
    EXPECT_TRUE(m.output(7).IsAvailable());
    EXPECT_EQ(m.Byte(ofsSpdifInput), 1);
    EXPECT_EQ(m.Byte(ofsSpdifOutput), 2); // 1 << port 1

    // Both optical modes leave the output byte at 2, but for different reasons: "Optical" writes
    // it, while this mode changes the input byte and does not touch the output. Going back to
    // "RCA" clears it.
    ASSERT_TRUE(m.SetOne("mode", "S/PDIF Optical"));
    EXPECT_EQ(m.Byte(ofsSpdifOutput), 2); // left alone
    ASSERT_TRUE(m.SetOne("mode", "RCA"));
    EXPECT_EQ(m.Byte(ofsSpdifOutput), 0);
    EXPECT_TRUE(m.input("ADAT 9").IsAvailable());
}

// An optical port carrying ADAT or S/PDIF: its S/PDIF pair has a signal
// only in the optical modes, its ADAT channels only in the others; the
// coaxial pair is there in both.
TEST(SpdifMode, OpticalPortCarriesEitherAdatOrItsSpdifPair)
{
    std::string text = description();
    const std::string firstPlayback = "<playback name=\"Playback 1\"";
    // Replacing zero characters inserts the text. The optical pair goes in after the ADAT inputs,
    // so the indexes 0 to 3 that the record outputs refer to do not move.
    text.replace(text.find(firstPlayback), 0,
                 R"(<spdif-opt name="Optical S/PDIF L" pin="0x202" optical="1"/>
    <spdif-opt name="Optical S/PDIF R" pin="0x203" optical="1"/>
    )");
    SettingsModel m;
    ASSERT_EQ(m.Load(text), "");
    m.Mount();
    struct Case
    {
        const char* mode;
        bool opticalSpdif;
        bool adat;
    };
    // One model goes through the whole sequence, and "RCA" comes again at the end, so the test
    // covers leaving the optical modes as well as entering them.
    for (const Case& c : {Case{"RCA", false, true}, Case{"Optical", true, false}, Case{"S/PDIF Optical", true, false},
                          Case{"RCA", false, true}})
    {
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(m.SetOne("mode", c.mode));
        EXPECT_EQ(m.input("Optical S/PDIF L").IsAvailable(), c.opticalSpdif);
        EXPECT_EQ(m.input("Optical S/PDIF R").IsAvailable(), c.opticalSpdif);
        EXPECT_EQ(m.input("ADAT 9").IsAvailable(), c.adat);
        EXPECT_TRUE(m.input("S/PDIF L").IsAvailable());
        EXPECT_TRUE(m.input("ADAT 1").IsAvailable()) << "port 0 is not the mode's";
    }
}

// With "Dual ADAT" on offer: ADAT channels exist above the low band only in
// that mode, which takes the S/PDIF inputs away; the recording channels of
// inputs without a signal record silence and report no column, and take
// their inputs back with the signal.
TEST(SpdifMode, DualAdatFollowsBandAndRoutesRecordingChannels)
{
    SettingsModel m;
    // The list handed over replaces the default one. "Dual ADAT" has option 3, the byte expected
    // in the device at the end.
    ASSERT_EQ(m.Load(description(settingsSection(R"(<mode><enum value="RCA" option="0"/>
        <enum value="Optical" option="1"/><enum value="Dual ADAT" option="3"/></mode>)"))),
              "");
    m.Mount();
    const uint32_t rate = m.IdOf("sample-rate", "<clocking");
    // Set directly because SetOne() looks for ids from the settings element onwards, and the
    // sample rate stands before it. 96000 puts the model in band 1, the middle band used in the
    // checks below.
    setItemValue(m.items, rate, "96000");
    m.Pass(true);
    EXPECT_FALSE(m.input("ADAT 9").IsAvailable());
    EXPECT_TRUE(m.input("S/PDIF L").IsAvailable());

    ASSERT_TRUE(m.SetOne("mode", "Dual ADAT"));
    EXPECT_TRUE(m.input("ADAT 9").IsAvailable());
    EXPECT_FALSE(m.input("S/PDIF L").IsAvailable());
    // Record channels 0-1 keep Analogue 1-2; the S/PDIF pair's channels
    // record nothing, and the left one reports the band's number of columns
    // (no column). The low band, where the device does not run, keeps them.
    const auto& records = m.model->RecordOutputsFeature().All();
    EXPECT_EQ(m.SourcePinOf(*records[0], 1), 0x100u);
    EXPECT_EQ(m.SourcePinOf(*records[1], 1), 0x101u);
    EXPECT_EQ(m.SourcePinOf(*records[2], 1), 0u);
    EXPECT_EQ(m.SourcePinOf(*records[3], 1), 0u);
    // Column 4 is one past the last of the columns 0 to 3 and so means "none" to the client.
    // CurrentColumn() still holds 2, the choice that is brought back once the input has a signal
    // again.
    EXPECT_EQ(records[2]->HardwareInput(1).Value(), 4u);
    EXPECT_EQ(records[2]->CurrentColumn(1), 2u);
    EXPECT_EQ(m.SourcePinOf(*records[2], 0), 0x200u);
    EXPECT_EQ(records[2]->HardwareInput(0).Value(), 2u);
    // A snapshot keeps the column chosen, not the silence.
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("device");
    document.InsertEndChild(root);
    // Just the record outputs are saved, into a small document built here, so the attributes can
    // be read directly without decoding a full snapshot.
    m.model->RecordOutputsFeature().SaveSnapshot(root, document);
    const tinyxml2::XMLElement* saved = root->FirstChildElement("record-outputs")->FirstChildElement("record");
    // Two steps from the first record lead to index 2, the left S/PDIF channel, whose middle-band
    // attribute must hold column 2 and not the reported 4.
    saved = saved->NextSiblingElement("record")->NextSiblingElement("record");
    EXPECT_EQ(saved->UnsignedAttribute("hardware-input-m"), 2u);

    // The preset "Dual ADAT" is the one the S/PDIF mode takes part in.
    ASSERT_TRUE(m.SetOne("mode", "RCA"));
    // Leaving "Dual ADAT" restores the S/PDIF inputs, and with them the routes, without the client
    // choosing the columns again.
    EXPECT_EQ(m.SourcePinOf(*records[2], 1), 0x200u);
    EXPECT_EQ(m.SourcePinOf(*records[3], 1), 0x201u);
    EXPECT_EQ(records[2]->HardwareInput(1).Value(), 2u);
    m.model->ApplyPreset("Moravel", "Test", "Dual ADAT");
    m.Pass(true);
    EXPECT_EQ(m.settings().SpdifModeFeature().Mode().Value(), "Dual ADAT");
    EXPECT_EQ(m.Byte(ofsSpdifInput), 3);
}

// The high band forces the default S/PDIF mode and takes talkback away;
// back at a low rate talkback returns and the mode stays.
TEST(SettingsBands, HighBandForcesDefaultModeAndTalkbackUnavailable)
{
    SettingsModel m;
    ASSERT_EQ(m.Load(description()), "");
    m.Mount();
    Settings& s = m.settings();
    EXPECT_TRUE(s.Talkback()->Available().Value());
    // Moves the mode away from its default first; otherwise the change forced by the high band
    // could not be seen.
    ASSERT_TRUE(m.SetOne("mode", "Optical"));
    const uint32_t rate = m.IdOf("sample-rate", "<clocking");
    const uint32_t available = m.IdOf("talkback-available");
    const uint32_t mode = m.IdOf("mode");

    // At 176400 the forced mode and the lost talkback must both be echoed in the same pass, so
    // that clients learn of changes they did not ask for.
    setItemValue(m.items, rate, "176400");
    const std::string high = m.Pass(true);
    EXPECT_NE(high.find(valueLine(available, "false")), std::string::npos) << high;
    EXPECT_NE(high.find(valueLine(mode, "RCA")), std::string::npos) << high;
    EXPECT_EQ(m.Byte(ofsSpdifInput), 0);
    EXPECT_EQ(s.Talkback()->InputSource().Value(), "Analogue 2"); // source kept

    setItemValue(m.items, rate, "48000");
    const std::string low = m.Pass(true);
    EXPECT_NE(low.find(valueLine(available, "true")), std::string::npos) << low;
    // The mode chosen before the rate change is not remembered: "Optical" became "RCA" in the high
    // band, and that is what remains at 48000.
    EXPECT_EQ(s.SpdifModeFeature().Mode().Value(), "RCA");
}

TEST(TalkbackSettings, SourceAtMountComesFromTheRouterOrTheDefault)
{
    struct Case
    {
        const char* name;
        std::vector<uint32_t> words; // band 0
        const char* expected;
    };
    // The talkback mixer input is pin 0x604.
    const Case cases[] = {
        {"routed talkback input", {0x12345, (0x100u << 12) | 0x604u}, "Analogue 1"},
        {"routed input without talkback", {(0x101u << 12) | 0x604u}, "Analogue 2"},
        {"no route", {}, "Analogue 2"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SettingsModel m;
        ASSERT_EQ(m.Load(description()), "");
        // The router words go in before mounting, since that is when the talkback source is worked
        // out from them.
        m.device.deviceRouter[0] = c.words;
        m.Mount();
        EXPECT_EQ(m.settings().Talkback()->InputSource().Value(), c.expected);
    }
}

TEST(TalkbackSettings, SetSourceRoutesTheTalkbackMixerInput)
{
    SettingsModel m;
    ASSERT_EQ(m.Load(description()), "");
    m.Mount();
    MixerInput* talkback = m.model->MixerFeature().MixerInputsFeature().TalkbackMixerInput();
    ASSERT_NE(talkback, nullptr);
    std::string lines;
    ASSERT_TRUE(m.SetOne("talkback-input-source", "Analogue 1", &lines));
    // One client set must route the source in the low and the middle band, not just in the band
    // the device is running.
    EXPECT_EQ(m.SourcePinOf(*talkback, 0), 0x100u);
    EXPECT_EQ(m.SourcePinOf(*talkback, 1), 0x100u);
    EXPECT_FALSE(m.device.routerWrites.empty());
    // A name that is no input the unit can take is refused: the source
    // stays, and a restart would read it.
    modeltest::ErrorCapture errors;
    lines.clear();
    m.SetOne("talkback-input-source", "Nothing", &lines);
    EXPECT_EQ(m.SourcePinOf(*talkback, 0), 0x100u);
    EXPECT_EQ(m.settings().Talkback()->InputSource().Value(), "Analogue 1");
    EXPECT_EQ(lines.find("value=\"Nothing\""), std::string::npos) << lines;
    EXPECT_NE(errors.Take().find("Talkback input source \"Nothing\" is no input that talkback can take"),
              std::string::npos);
}

TEST(SettingsSnapshot, SavedSettingsAreRestored)
{
    SettingsModel m;
    ASSERT_EQ(m.Load(description()), "");
    m.Mount();
    ASSERT_TRUE(m.SetOne("mode", "Optical"));
    ASSERT_TRUE(m.SetOne("meter-source", "Mixes"));
    ASSERT_TRUE(m.SetOne("phantom-persistence", "true"));
    ASSERT_TRUE(m.SetOne("talkback-input-source", "Analogue 1"));
    ASSERT_TRUE(m.SetOne("source-attenuation", "21"));
    const std::string snapshot = m.model->SaveSnapshot();

    // Every saved setting is moved to another value, so each check after loading can succeed
    // through the snapshot alone.
    ASSERT_TRUE(m.SetOne("mode", "RCA"));
    ASSERT_TRUE(m.SetOne("meter-source", "Analogue"));
    ASSERT_TRUE(m.SetOne("phantom-persistence", "false"));
    ASSERT_TRUE(m.SetOne("talkback-input-source", "Analogue 2"));
    ASSERT_TRUE(m.SetOne("source-attenuation", "0"));

    m.model->LoadSnapshot(snapshot);
    // Loading changes the model; the pass that follows carries the restored values to the device
    // before its bytes are compared.
    m.Pass(true);
    Settings& s = m.settings();
    EXPECT_EQ(s.SpdifModeFeature().Mode().Value(), "Optical");
    // Restoring the mode must also bring back its effect on the channels, not just its name.
    EXPECT_FALSE(m.input("ADAT 9").IsAvailable());
    EXPECT_EQ(m.Byte(ofsSpdifInput), 1);
    EXPECT_EQ(m.Byte(ofsMeterSource), 2);
    EXPECT_EQ(m.Byte(ofsFlags) & 0x02, 0x02);
    EXPECT_EQ(s.Talkback()->InputSource().Value(), "Analogue 1");
    EXPECT_EQ(m.Byte(ofsSourceAttenuation), 21);
}

// "Dual ADAT" on a device whose modes do not list it: a client's set, the
// preset of that name and a snapshot naming it all leave the mode, its
// channels and its device code as they were.
TEST(SpdifMode, AModeTheDeviceDoesNotListIsNeverTaken)
{
    SettingsModel m;
    ASSERT_EQ(m.Load(description()), "");
    m.Mount();
    ASSERT_TRUE(m.SetOne("mode", "Optical"));
    // Makes a snapshot that names an unlisted mode by decoding a real one, swapping the mode's
    // attribute and encoding it again. The rest stays valid, so the mode name is the one thing the
    // loader can object to. It runs when the attempt is made and so starts from the model's state
    // at that moment.
    const auto withDualAdat = [&] {
        std::string text = Base64Decode(m.model->SaveSnapshot());
        const std::string mode = "spdif-mode=\"Optical\"";
        const size_t at = text.find(mode);
        EXPECT_NE(at, std::string::npos) << text;
        if (at != std::string::npos)
            text.replace(at, mode.size(), "spdif-mode=\"Dual ADAT\"");
        return Base64Encode(text);
    };
    // The three attempts share one model. Each has to leave "Optical" in place, which is also the
    // starting point the next one relies on.
    const struct
    {
        const char* what;
        std::function<void()> attempt;
    } cases[] = {
        {"a client's set", [&] { m.SetOne("mode", "Dual ADAT"); }},
        {"the preset", [&] { m.model->ApplyPreset("Moravel", "Test", "Dual ADAT"); }},
        {"a snapshot", [&] { m.model->LoadSnapshot(withDualAdat()); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        c.attempt();
        m.Pass(true);
        EXPECT_EQ(m.settings().SpdifModeFeature().Mode().Value(), "Optical");
        EXPECT_EQ(m.Byte(ofsSpdifInput), 1);
        EXPECT_FALSE(m.input("ADAT 9").IsAvailable());
        // Had "Dual ADAT" been taken, the coaxial inputs would have gone, so this catches a mode
        // that was refused by name but still applied to the channels.
        EXPECT_TRUE(m.input("S/PDIF L").IsAvailable());
    }
}

// A Velk device re-reads the settings on a "global" notification.
TEST(SettingsRefresh, GlobalNotificationRereadsTheSettings)
{
    SettingsModel m("Velk");
    ASSERT_EQ(m.Load(description()), "");
    m.Mount();
    // The bytes are changed behind the model's back, as a device would change its own settings.
    // The flag is added with an OR so the other bits in that byte, such as standalone, keep their
    // state.
    m.device.memory[ofsMeterSource] = 1;
    m.device.memory[ofsFlags] |= 0x04;
    // 0x100 is the value the description gives the "global" notification group; the event handler
    // is expected to find it in these words and match it to the group.
    m.device.userWords = {0x100};
    std::ostringstream stream;
    m.model->HandleEvent(stream, 8);
    // The new values must appear in the event's own stream, with no update pass in between.
    EXPECT_NE(stream.str().find(valueLine(m.IdOf("meter-source"), "Playback")), std::string::npos) << stream.str();
    EXPECT_NE(stream.str().find(valueLine(m.IdOf("line-ref-linked"), "true")), std::string::npos);
    EXPECT_EQ(m.settings().MeterSource().Value(), "Playback");
}

// Descriptions that would make the model address memory it does not own,
// or fail only when a client picks a setting, are refused when they load.
TEST(SettingsLoad, FaultyDescriptionsAreRefused)
{
    struct Case
    {
        const char* name;
        std::string description;
        const char* error;
    };
    const std::string base = settingsSection();
    // Makes a faulty description by changing the first occurrence of a piece of the valid one. If
    // the piece is no longer there, find() returns npos and replace() throws, so a case cannot
    // silently load an unchanged description.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = base;
        text.replace(text.find(from), from.size(), to);
        return description(text);
    };
    // The bounds cases sit right at the edge. The image has 8192 bytes, so offset 0x2000 is the
    // first byte outside it, and the two-byte high meter field at 8191 starts inside but ends one
    // byte beyond. The state fields are checked against the size given on the state element: with
    // none given nothing fits, and with a size of 4 the last valid offset is 3.
    const Case cases[] = {
        {"meter row longer than its field", replaced("value=\"7,8\"", "value=\"7,8,9,10,11\""),
         "Hardware meter row \"Analogue\" of meters-m has 5 bytes"},
        {"meter-source number that is no number",
         replaced("<enum value=\"Mixes\" option=\"2\"/>", "<enum value=\"Mixes\" option=\"two\"/>"),
         "Enum does not evaluate to uint"},
        {"host-mode number that is no number",
         replaced("<enum value=\"Pro Tools\" option=\"1\"/>", "<enum value=\"Pro Tools\"/>"),
         "Enum does not evaluate to uint"},
        {"S/PDIF mode number that is no number",
         replaced("<enum value=\"Optical\" option=\"1\"/>", "<enum value=\"Optical\" option=\"x\"/>"),
         "Enum does not evaluate to uint"},
        {"S/PDIF mode without a port", replaced("num=\"1\" ", ""), "Invalid optical interface number"},
        {"S/PDIF mode port 2", replaced("num=\"1\"", "num=\"2\""), "Invalid optical interface number"},
        {"bad talkback mix attenuation", replaced("mix-attenuation=\"-12\"", "mix-attenuation=\"-12dB\""),
         "XML integer parsing error: -12dB"},
        {"bad meter byte", replaced("value=\"7,8\"", "value=\"7,x\""), "invalid stoi argument"},
        {"settings field outside the image", replaced("offset-bytes=\"0x126\"", "offset-bytes=\"0x2000\""),
         "AppSpace field outside its image: analogue-spdif-value"},
        {"meter field outside the image", replaced("offset-bytes=\"0x138\"", "offset-bytes=\"8191\""),
         "AppSpace field outside its image: meters-h"},
        {"temperature field without an image",
         description(base, "<state><temperature-value offset-bytes=\"4\" bits=\"16\"/></state>"),
         "AppSpace field outside its image: temperature-value"},
        {"temperature field beyond its image",
         description(base, "<state appspace-size=\"4\"><fan-high-speed offset-bytes=\"4\" bits=\"1\"/></state>"),
         "AppSpace field outside its image: fan-high-speed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SettingsModel m;
        // Load() returns the error text, or an empty string on success, so a description accepted
        // by mistake fails the search below. The model is not mounted, because the refusal has to
        // come at load time.
        const std::string error = m.Load(c.description);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // The same temperature field inside a sized image loads.
    SettingsModel sized;
    // The 16-bit field at offset 4 takes bytes 4 and 5, well within 16. This shows that the
    // refusals above come from the missing or small size and not from the field itself.
    EXPECT_EQ(sized.Load(description(base, "<state appspace-size=\"16\"><temperature-value offset-bytes=\"4\" "
                                           "bits=\"16\"/></state>")),
              "");
}
