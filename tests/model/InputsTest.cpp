// The inputs: channels read from the description, their description text,
// values and items, nicknames in the App Storage block, the preamp controls
// of analogue inputs in the write pass, refreshes after device
// notifications, snapshots, presets and availability per band.

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "server/model/features/Inputs.h"
#include "tests/model/InputsModelFixture.h"
#include "tests/support/TempDir.h"

using namespace modeltest;

namespace {

// Ten inputs: a full analogue input, one without pad and inst mode, S/PDIF
// coaxial and optical pairs, playback absent at high rates, Dante; and an
// element the inputs do not know.
const char* const kInputs =
    "<inputs offset-bytes=\"0x40\" bytes=\"16\" command=\"1\">"
    "<analogue name=\"Mic 1\" stereo-name=\"Mics\" pin=\"0x100\" supports-talkback=\"true\">"
    "<mode offset-bytes=\"0x40\" bits=\"2\" command=\"1\">"
    "<enum value=\"Mic\" option=\"0\"/><enum value=\"Line\" option=\"1\"/><enum value=\"Inst\" option=\"2\"/></mode>"
    "<zephra offset-bytes=\"0x40\" offset-bits=\"5\" bits=\"1\" command=\"1\"/>"
    "<phantom offset-bytes=\"0x40\" offset-bits=\"2\" bits=\"1\" command=\"1\"/>"
    "<phase offset-bytes=\"0x40\" offset-bits=\"3\" bits=\"1\" command=\"1\"/>"
    "<hpf offset-bytes=\"0x40\" offset-bits=\"4\" bits=\"1\" command=\"1\"/>"
    "<mic-gain offset-bytes=\"0x42\" bits=\"8\" command=\"1\"/>"
    "<line-gain offset-bytes=\"0x43\" bits=\"8\" command=\"1\"/>"
    "<inst-gain offset-bytes=\"0x44\" bits=\"8\" command=\"1\"/>"
    "<stereo-link offset-bytes=\"0x40\" offset-bits=\"7\" bits=\"1\" command=\"1\"/>"
    "<line-input-ref offset-bytes=\"0x41\" bits=\"1\" command=\"1\"/>"
    "<pad offset-bytes=\"0x40\" offset-bits=\"6\" bits=\"1\" command=\"1\"/>"
    "</analogue>"
    "<analogue name=\"Mic 2\" stereo-name=\"Mics\" pin=\"0x101\" hidden=\"true\">"
    "<mode offset-bytes=\"0x48\" bits=\"2\"><enum value=\"Mic\" option=\"0\"/><enum value=\"Line\" "
    "option=\"1\"/></mode>"
    "<phantom offset-bytes=\"0x48\" offset-bits=\"2\" bits=\"1\"/>"
    "<mic-gain offset-bytes=\"0x4A\" bits=\"8\"/><line-gain offset-bytes=\"0x4B\" bits=\"8\"/>"
    "</analogue>"
    "<spdif-rca name=\"S/PDIF L\" pin=\"0x200\"/><spdif-rca name=\"S/PDIF R\" pin=\"0x201\"/>"
    "<spdif-opt name=\"Opt L\" pin=\"0x202\" optical=\"1\"/><spdif-opt name=\"Opt R\" pin=\"0x203\"/>"
    "<monitor name=\"Not an input\" pin=\"7\"/>"
    "<playback name=\"PB 1\" pin=\"0x400\" pin-h=\"0\"/><playback name=\"PB 2\" pin=\"0x401\" pin-h=\"0\"/>"
    "<dante name=\"Dante 1\" pin=\"0x500\"/><dante name=\"Dante 2\" pin=\"0x501\"/>"
    "</inputs>";

// Byte offsets of the first analogue input's fields in the device memory.
constexpr size_t kModeByte = 0x40;
// The three gain offsets must match the mic-gain, line-gain and inst-gain elements of kInputs.
// Each field is one byte, so tests can compare the memory byte with the gain directly.
constexpr size_t kMicGain = 0x42;
constexpr size_t kLineGain = 0x43;
constexpr size_t kInstGain = 0x44;
// These bits sit in kModeByte and follow the offset-bits values in kInputs: phantom 2 gives 0x04,
// zephra 5 gives 0x20, pad 6 gives 0x40. Bits 0 and 1 of the same byte hold the mode, hence the "&
// 3" in the tests.
constexpr uint8_t kPhantomBit = 1 << 2;
constexpr uint8_t kZephraBit = 1 << 5;
constexpr uint8_t kPadBit = 1 << 6;

// Loads kInputs into a model but does not mount it. Tests first put the field bytes they want into
// the device memory and then call MountKeepingFields(), since the mount is what reads them into
// the items.
struct InputsTest : ::testing::Test
{
    // Derived fixtures pass another family or further sections, which are placed after the inputs
    // in the description.
    explicit InputsTest(const std::string& family = "Moravel", const std::string& extra = "") : m(family)
    {
        loadError = m.Load(deviceDescription(std::string(kInputs) + extra));
    }
    // The load result is checked here because a fatal gtest assertion cannot be used in a
    // constructor; a failure here also keeps the test body from running.
    void SetUp() override { ASSERT_EQ(loadError, ""); }

    // Mounts over a valid App Storage block, so the device's fields stand.
    std::string MountKeepingFields()
    {
        // Must come before the mount: over an invalid block the mount resets the declared fields
        // to 0, as MountReadsTheFieldsOrStoresTheirDefaults shows. Seeding writes from byte 1024
        // on, so field bytes set earlier around 0x40 are not touched.
        m.SeedValidAppStorage();
        ErrorCapture quiet;
        return m.Mount();
    }
    // This cast and the next hold only while kInputs begins with its two analogue elements.
    AnalogueInput& mic1() { return static_cast<AnalogueInput&>(*m.inputs().At(0)); }
    AnalogueInput& mic2() { return static_cast<AnalogueInput&>(*m.inputs().At(1)); }
    std::string Slot(size_t index)
    {
        // Nickname slots start 724 bytes into the App Storage block and take 12 bytes each, so
        // slot 2 starts at 724 + 24 = 748. The bytes come from the device memory, not from the
        // nickname item.
        const uint8_t* slot = m.storage() + 724 + 12 * index;
        // The explicit length keeps the zeros and whatever follows them, so tests can compare the
        // whole slot.
        return std::string(reinterpret_cast<const char*>(slot), 12);
    }

    TestModel m;
    std::string loadError;
};

std::string printed(const tinyxml2::XMLDocument& document)
{
    // With no file given the printer collects the text in memory, and compact mode leaves out line
    // breaks and indents, so the expected strings can be written in one run.
    tinyxml2::XMLPrinter printer(nullptr, true);
    document.Print(&printer);
    return printer.CStr();
}

} // namespace

// ---- Reading the description ----

TEST_F(InputsTest, ChannelsTheirKindsPairsAndPorts)
{
    const Inputs& inputs = m.inputs();
    ASSERT_EQ(inputs.Count(), 10u) << "the unknown element is passed over";
    // One type number per input, in the order of kInputs: analogue 0, coaxial 1, optical 2,
    // playback 4, Dante 6, two of each.
    const std::vector<uint32_t> types = {0, 0, 1, 1, 2, 2, 4, 4, 6, 6};
    for (size_t i = 0; i < inputs.Count(); ++i)
    {
        SCOPED_TRACE(i);
        const Input& input = *inputs.At(i);
        EXPECT_EQ(input.InterfaceType(), types[i]);
        EXPECT_EQ(input.Index(), static_cast<int32_t>(i));
        EXPECT_EQ(input.Kind(), PinKindInput);
        // Neighbours form the pairs (0 and 1, 2 and 3, and so on). Only the first of a pair knows
        // its partner; the second returns null.
        EXPECT_EQ(input.StereoPartner(), i % 2 == 0 ? inputs.At(i + 1) : nullptr);
    }
    EXPECT_TRUE(inputs.At(0)->SupportsTalkback());
    EXPECT_FALSE(inputs.At(0)->IsHidden());
    EXPECT_TRUE(inputs.At(1)->IsHidden());
    EXPECT_EQ(inputs.PlaybackInputs(), (std::vector<PlaybackInput*>{static_cast<PlaybackInput*>(inputs.At(6)),
                                                                    static_cast<PlaybackInput*>(inputs.At(7))}));

    const auto& optL = static_cast<const OpticalInput&>(*inputs.At(4));
    const auto& optR = static_cast<const OpticalInput&>(*inputs.At(5));
    // The interface number comes from the "optical" attribute and is 0 when that is left out, as
    // for Opt R. The port does not follow it.
    EXPECT_EQ(optL.InterfaceNumber(), 1u);
    EXPECT_EQ(optL.Port(), 1u) << "optical S/PDIF is always port 1";
    EXPECT_EQ(optR.InterfaceNumber(), 0u);
    EXPECT_EQ(optR.Port(), 1u);

    EXPECT_EQ(inputs.FindInputByName("PB 2"), inputs.At(7));
    EXPECT_EQ(inputs.FindInputByName("Mic 9"), nullptr);
    EXPECT_EQ(inputs.FindInputByName(""), nullptr);
    // The region runs from 0x40 to 0x4F and so covers the fields of both analogue inputs, the last
    // of which is at 0x4B. One read of it can refresh them all, which
    // NotificationsRereadTheInputsRegion relies on.
    EXPECT_EQ(inputs.Region().offset, 0x40u);
    EXPECT_EQ(inputs.Region().length, 16u);
    EXPECT_EQ(inputs.Region().command, 1u);

    EXPECT_TRUE(mic1().HasSwitch(cXmlName_Pad));
    // A switch exists only if its element is in the description. Mic 2 declares neither pad nor
    // zephra, but its mic-gain and line-gain fields are enough to give it a gain.
    EXPECT_FALSE(mic2().HasSwitch(cXmlName_Pad));
    EXPECT_FALSE(mic2().HasSwitch(cXmlName_Zephra));
    EXPECT_TRUE(mic2().HasGain());
    EXPECT_EQ(mic2().Modes().Size(), 2u);
}

TEST(InputsReading, AdatChannelsCountAcrossInterfaces)
{
    std::string adat = "<inputs>";
    // Ten channels cross the boundary of eight and keep the count even, which the inputs require.
    for (int i = 0; i < 10; ++i)
        adat += "<adat name=\"ADAT " + std::to_string(i + 1) + "\" pin=\"" + std::to_string(0x300 + i) + "\"/>";
    adat += "</inputs>";
    TestModel m;
    ASSERT_EQ(m.Load(deviceDescription(adat)), "");
    ASSERT_EQ(m.inputs().Count(), 10u);
    for (uint32_t i = 0; i < 10; ++i)
    {
        const auto& input = static_cast<const AdatInput&>(*m.inputs().At(i));
        // Eight channels go to an interface and ports count from 1: the channel with i = 9 is on
        // interface 1, channel 1, port 2.
        EXPECT_EQ(input.InterfaceNumber(), i / 8) << i;
        EXPECT_EQ(input.Channel(), i % 8) << i;
        EXPECT_EQ(input.Port(), i / 8 + 1) << i;
    }
}

TEST(InputsReading, FaultyDescriptionsAreRefused)
{
    struct Case
    {
        const char* inputs;
        const char* error;
    };
    // Apart from the first row, with its seven inputs, each row has two, so that the count is in
    // order and the named fault is what stops the load. In the enum row "Mic" has no option and is
    // not a number itself, unlike the sample rates in deviceDescription, which load without one.
    const Case cases[] = {
        {"<inputs><playback name=\"1\" pin=\"1\"/><playback name=\"2\" pin=\"2\"/><playback name=\"3\" pin=\"3\"/>"
         "<playback name=\"4\" pin=\"4\"/><playback name=\"5\" pin=\"5\"/><playback name=\"6\" pin=\"6\"/>"
         "<playback name=\"7\" pin=\"7\"/></inputs>",
         "The number of inputs must be even"},
        {"<inputs><spdif-opt pin=\"1\" optical=\"2\"/><spdif-opt pin=\"2\"/></inputs>",
         "Invalid interface number for optical S/PDIF input"},
        {"<inputs><spdif-opt pin=\"1\" optical=\"one\"/><spdif-opt pin=\"2\"/></inputs>",
         "XML unsigned integer parsing error: one"},
        {"<inputs><playback name=\"no pin\"/><playback pin=\"2\"/></inputs>", "Missing pin='xx' attribute"},
        {"<inputs><playback pin=\"1\" hidden=\"maybe\"/><playback pin=\"2\"/></inputs>",
         "XML boolean parsing error: maybe"},
        {"<inputs><analogue pin=\"1\"><mode offset-bytes=\"0x40\" bits=\"2\"><enum value=\"Mic\"/></mode></analogue>"
         "<playback pin=\"2\"/></inputs>",
         "Enum does not evaluate to uint"},
        {"<inputs offset-bytes=\"x40\"><playback pin=\"1\"/><playback pin=\"2\"/></inputs>",
         "XML unsigned integer parsing error: x40"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.inputs);
        // A new model for each row, so a load that stopped halfway cannot influence the next one.
        TestModel m;
        EXPECT_EQ(m.Load(deviceDescription(c.inputs)), c.error);
    }
}

// ---- Description, items and values ----

TEST_F(InputsTest, DescriptionNamesEveryItemInRegistrationOrder)
{
    std::ostringstream stream;
    m.inputs().Write(stream, true);
    // Ids are checked relative to the first input's, so the test does not depend on how many items
    // other parts of the model register before the inputs.
    const uint32_t a = m.inputs().At(0)->Id();
    const auto id = [a](uint32_t n) { return "id=\"" + std::to_string(a + n) + "\""; };
    // Each input takes its own id, then nickname, available and meter, then its controls; the text
    // puts the nickname after the meter all the same. The first input uses 13 ids (0 to 12): these
    // four and nine controls, because its three gain fields share a single gain item.
    const std::string analogue1 = "<analogue " + id(0) +
                                  " supports-talkback=\"true\" hidden=\"false\" name=\"Mic 1\" stereo-name=\"Mics\">"
                                  "<available " +
                                  id(2) + "/><meter " + id(3) + "/><nickname " + id(1) +
                                  "/>"
                                  "<mode " +
                                  id(4) +
                                  "><enum value=\"Mic\"/><enum value=\"Line\"/><enum value=\"Inst\"/></mode>"
                                  "<zephra " +
                                  id(5) + "/><phantom " + id(6) + "/><phase " + id(7) + "/><hpf " + id(8) + "/><gain " +
                                  id(9) + "/><stereo-link " + id(10) + "/><line-input-ref " + id(11) + "/><pad " +
                                  id(12) + "/></analogue>";
    // Seven ids, 13 to 19: the four common ones, then mode, phantom and gain. Controls that are
    // not in the description use up no id.
    const std::string analogue2 = "<analogue " + id(13) +
                                  " supports-talkback=\"false\" hidden=\"true\" name=\"Mic 2\" stereo-name=\"Mics\">"
                                  "<available " +
                                  id(15) + "/><meter " + id(16) + "/><nickname " + id(14) +
                                  "/>"
                                  "<mode " +
                                  id(17) +
                                  "><enum value=\"Mic\"/><enum value=\"Line\"/></mode>"
                                  "<phantom " +
                                  id(18) + "/><gain " + id(19) + "/></analogue>";
    const std::string spdif = "<spdif-rca " + id(20) +
                              " supports-talkback=\"false\" hidden=\"false\" name=\"S/PDIF L\" stereo-name=\"\">"
                              "<available " +
                              id(22) + "/><meter " + id(23) + "/><nickname " + id(21) + "/></spdif-rca>";
    // Starts at 28 because the inputs before it take 13 + 7 + 4 + 4 ids. Only the port attribute
    // is new compared with the coaxial text.
    const std::string optical = "<spdif-opt " + id(28) +
                                " supports-talkback=\"false\" hidden=\"false\" name=\"Opt L\" stereo-name=\"\" "
                                "port=\"1\"><available " +
                                id(30) + "/><meter " + id(31) + "/><nickname " + id(29) + "/></spdif-opt>";
    const std::string text = stream.str();
    // Searching backwards from position 0 can only match at the very start, so this tests the
    // beginning of the text without fixing the rest.
    EXPECT_EQ(text.rfind("<inputs>" + analogue1 + analogue2 + spdif, 0), 0u) << text;
    EXPECT_NE(text.find(optical), std::string::npos) << text;
    // Input 9 comes five inputs after the first optical one, and those take four ids each: 28 + 20
    // = 48.
    EXPECT_EQ(m.inputs().At(9)->Id(), a + 28 + 4 * 5);
    EXPECT_EQ(m.inputs().At(0)->SourceId(), a);

    // The input's own id is an empty slot; the others are the items'.
    EXPECT_EQ(m.items.at(a), nullptr);
    EXPECT_EQ(m.items.at(a + 1), &m.inputs().At(0)->Nickname());
    EXPECT_EQ(m.items.at(a + 4), &mic1().Mode());
    // The list of modes and the mode item share one id, so a client finds the choices under the id
    // it sets.
    EXPECT_EQ(mic1().Modes().Id(), a + 4);
    EXPECT_EQ(m.items.at(a + 28 + 4 * 5 + 1), &m.inputs().At(9)->Nickname());
}

TEST_F(InputsTest, FullBundleLeavesOutOffSwitchesZeroGainAndEmptyNames)
{
    MountKeepingFields();
    Input& spdif = *m.inputs().At(2);
    const auto meter = [](Input& input) { return item(input.Meter().Id(), "-128"); };
    std::string values = m.Values();
    // Searched for as one unbroken run: a nickname, an off switch or a zero gain between the first
    // input's meter and the second input's lines would break the match.
    const std::string quiet = item(mic1().Available().Id(), "true") + meter(mic1()) + item(mic1().Mode().Id(), "Mic") +
                              item(mic2().Available().Id(), "true") + meter(mic2());
    EXPECT_NE(values.find(quiet), std::string::npos) << values;
    EXPECT_NE(values.find(item(spdif.Available().Id(), "true") + meter(spdif)), std::string::npos) << values;

    // The echo follows the order of the update pass, nickname first, not the order of the message.
    // Pad was already off, so setting it to false changes nothing and gives no line.
    const std::string echo = m.Set({{mic1().Switch(cXmlName_Phantom).Id(), "true"},
                                    {mic1().Gain().Id(), "30"},
                                    {mic1().Nickname().Id(), "Vox"},
                                    {mic1().Switch(cXmlName_Pad).Id(), "false"}});
    EXPECT_EQ(echo, item(mic1().Nickname().Id(), "Vox") + item(mic1().Switch(cXmlName_Phantom).Id(), "true") +
                        item(mic1().Gain().Id(), "30"));
    values = m.Values();
    // What has been set now appears between the meter and the next input's first line; phase, hpf
    // and the other off switches are still left out.
    EXPECT_NE(values.find(item(mic1().Available().Id(), "true") + meter(mic1()) + item(mic1().Nickname().Id(), "Vox") +
                          item(mic1().Mode().Id(), "Mic") + item(mic1().Switch(cXmlName_Phantom).Id(), "true") +
                          item(mic1().Gain().Id(), "30") + item(mic2().Available().Id(), "true")),
              std::string::npos)
        << values;
    // The same pass that echoed the values has also written them to the device's fields.
    EXPECT_EQ(m.device.memory[kModeByte] & kPhantomBit, kPhantomBit);
    EXPECT_EQ(m.device.memory[kMicGain], 30);
}

// ---- Nicknames ----

TEST_F(InputsTest, NicknamesLiveInTheirAppStorageSlots)
{
    m.SeedValidAppStorage();
    // Twelve bytes: the name, its terminator, then five bytes that are not part of it. They show
    // that reading stops at the terminator and what later writes do to the rest of the slot.
    std::memcpy(m.storage() + 724 + 12 * 2, "Stored\0XYZab", 12);
    // Needed after changing bytes in the block: with a stale checksum the mount would rebuild the
    // block and the stored name would be lost.
    m.FixChecksum();
    {
        ErrorCapture quiet;
        m.Mount();
    }
    Input& spdif = *m.inputs().At(2);
    EXPECT_EQ(spdif.Nickname().Value(), "Stored");
    const uint32_t id = spdif.Nickname().Id();

    // Twelve bytes do not fit: the stored name comes back, nothing is written.
    ErrorCapture errors;
    // With its terminator the text needs 13 bytes and the slot has 12. Set() appends the held
    // value of each refused item, which puts the client's display back to the stored name.
    EXPECT_EQ(m.Set({{id, "Twelve bytes"}}), item(id, "Stored"));
    EXPECT_EQ(Slot(2), std::string("Stored\0XYZa\0", 12)) << "the mount's check ends every slot with a zero";
    EXPECT_EQ(spdif.Nickname().Value(), "Stored");

    // Eleven do, with their terminator, and reach the device in this pass.
    EXPECT_EQ(m.Set({{id, "Eleven byte"}}), item(id, "Eleven byte"));
    EXPECT_EQ(Slot(2), std::string("Eleven byte\0", 12));
    // The same bytes by their address in the device memory: the block at 1024, then the slots at
    // 724, then two slots of 12.
    const uint8_t* onDevice = m.device.memory.data() + kFixtureAppOfs + 724 + 24;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(onDevice), 12), std::string("Eleven byte\0", 12));
    EXPECT_TRUE(validateAppStorage(std::span<uint8_t>(m.device.memory.data() + kFixtureAppOfs, kAppStorageBlockSize),
                                   identityMonitorConverter()))
        << "written with its checksum";

    // A shorter name leaves the bytes after its terminator alone.
    EXPECT_EQ(m.Set({{id, "Gtr"}}), item(id, "Gtr"));
    // "Gtr" and its terminator replace the first four bytes of "Eleven byte", so "en byte" and the
    // last zero remain.
    EXPECT_EQ(Slot(2), std::string("Gtr\0en byte\0", 12));
    // The capture was already active when the twelve-byte name was refused, so this also shows
    // that such a refusal logs nothing, unlike that of a gain or a mode.
    EXPECT_EQ(errors.Take(), "");
}

// ---- Analogue inputs ----

TEST_F(InputsTest, ModeChangeEchoesTheGainTheDeviceHoldsForTheNewMode)
{
    // Set before the mount, which reads the gain from the field of the current mode; the mode bits
    // are 0, so that is the mic gain.
    m.device.memory[kMicGain] = 12;
    MountKeepingFields();
    EXPECT_EQ(mic1().Gain().Value(), 12u);
    m.device.memory[kLineGain] = 23; // changed on the device since the mount

    const std::string echo = m.Set({{mic1().Mode().Id(), "Line"}});
    // The client sent no gain, yet it gets one: the item held 12 for Mic, and the pass reads 23
    // from the line-gain field and reports it with the mode.
    EXPECT_EQ(echo, item(mic1().Mode().Id(), "Line") + item(mic1().Gain().Id(), "23"));
    EXPECT_EQ(m.device.memory[kModeByte] & 3, 1);
    // Following the mode must not write the gain held for the old mode: the field still has its
    // own 23, not 12.
    EXPECT_EQ(m.device.memory[kLineGain], 23);

    // The gain now goes to the line-gain field.
    m.Set({{mic1().Gain().Id(), "40"}});
    EXPECT_EQ(m.device.memory[kLineGain], 40);
    EXPECT_EQ(m.device.memory[kMicGain], 12);
}

// A message with a mode and a gain gives the gain to that mode, in either
// order, also when it equals the gain the old mode held; a gain alone that
// repeats the one held changes nothing and is not echoed.
TEST_F(InputsTest, AModeAndAGainInOneMessageGiveTheGainToTheNewMode)
{
    // Different gains in the two fields, so the test can tell a gain that was written from one
    // that was read back from the device.
    m.device.memory[kMicGain] = 30;
    m.device.memory[kLineGain] = 10;
    MountKeepingFields();
    ASSERT_EQ(mic1().Mode().Value(), "Mic");
    ASSERT_EQ(mic1().Gain().Value(), 30u);
    EXPECT_EQ(m.Set({{mic1().Gain().Id(), "30"}}), "");

    // The gain equals the 30 already held for Mic, so comparing values alone would drop it and
    // leave the line gain at 10. Coming with a mode it must still be written and echoed.
    std::string echo = m.Set({{mic1().Mode().Id(), "Line"}, {mic1().Gain().Id(), "30"}});
    EXPECT_EQ(echo, item(mic1().Mode().Id(), "Line") + item(mic1().Gain().Id(), "30"));
    EXPECT_EQ(m.device.memory[kLineGain], 30);
    EXPECT_EQ(m.device.memory[kMicGain], 30);

    // Brings the held gain to 20 while the mic field keeps 30, which sets up the same case in the
    // other direction.
    m.Set({{mic1().Gain().Id(), "20"}});
    ASSERT_EQ(m.device.memory[kLineGain], 20);
    // Now the gain comes before the mode. It must go to the mode that holds at the end of the
    // message, so the mic field changes from 30 to 20.
    echo = m.Set({{mic1().Gain().Id(), "20"}, {mic1().Mode().Id(), "Mic"}});
    EXPECT_EQ(echo, item(mic1().Mode().Id(), "Mic") + item(mic1().Gain().Id(), "20"));
    EXPECT_EQ(m.device.memory[kMicGain], 20);
    EXPECT_EQ(m.device.memory[kLineGain], 20);
}

// The gain fields hold 8 bits: a gain above 255 would set another gain
// (300 would become 44). It is refused, and the echo gives the stored gain.
TEST_F(InputsTest, GainThatDoesNotFitItsFieldIsRefused)
{
    m.device.memory[kMicGain] = 12;
    MountKeepingFields();
    const auto gain = mic1().Gain().Id();
    // 256 is the first value too large for 8 bits. 4294967295 is the largest unsigned 32-bit
    // number, so what refuses it is the field's range and not the number parsing.
    for (const char* value : {"300", "256", "4294967295"})
    {
        SCOPED_TRACE(value);
        ErrorCapture errors;
        // The answer holds the stored 12, so a client that already shows 300 goes back to the gain
        // in force.
        EXPECT_EQ(m.Set({{gain, value}}), item(gain, "12"));
        EXPECT_EQ(m.device.memory[kMicGain], 12);
        EXPECT_EQ(mic1().Gain().Value(), 12u);
        EXPECT_NE(errors.Take().find(std::string(" -ERROR- Gain ") + value +
                                     " of input 0 does not fit its field (0 to 255); it stays 12"),
                  std::string::npos);
    }
    // The largest that fits is taken.
    EXPECT_EQ(m.Set({{gain, "255"}}), item(gain, "255"));
    EXPECT_EQ(m.device.memory[kMicGain], 255);
}

// A mode the input does not list (Mic 2 has no "Inst") is refused, as an
// unoffered S/PDIF mode is: the client is answered with the mode held, and
// the device keeps its mode and gain. A snapshot's such mode leaves the mode
// and the gain, which belongs to that mode, as they were, and the clients
// are told the mode held.
TEST_F(InputsTest, ModeNotOfferedIsRefusedAndTheHeldModeAnswered)
{
    m.device.memory[kMicGain] = 12;
    m.device.memory[0x4A] = 14; // Mic 2's mic gain
    MountKeepingFields();
    for (AnalogueInput* input : {&mic1(), &mic2()})
    {
        for (const char* mode : {"Hi-Z", "Inst"})
        {
            // The first input does offer "Inst", so only the unknown name is tried on it; the
            // second refuses both.
            if (input == &mic1() && std::string(mode) == "Inst")
                continue;
            SCOPED_TRACE(input->Name() + " " + mode);
            ErrorCapture errors;
            // The item's value has not changed, so the pass alone would say nothing. The line
            // comes from the answers to refused sets.
            EXPECT_EQ(m.Set({{input->Mode().Id(), mode}}), item(input->Mode().Id(), "Mic"));
            EXPECT_EQ(input->Mode().Value(), "Mic");
            // Both mode fields are checked each time, so a refused mode that reached the wrong
            // input would be noticed as well.
            EXPECT_EQ(m.device.memory[kModeByte] & 3, 0);
            EXPECT_EQ(m.device.memory[0x48] & 3, 0);
            EXPECT_NE(errors.Take().find(" -ERROR- Mode of " + input->Name() + " not offered by the device: " + mode),
                      std::string::npos);
        }
    }
    EXPECT_EQ(m.device.memory[kMicGain], 12);

    ErrorCapture errors;
    tinyxml2::XMLDocument document;
    // The first child is valid for Mic 1; the second asks Mic 2 for a mode it lacks. One bad child
    // must not stop the other from being applied.
    document.Parse("<inputs><analogue mode=\"Line\" gain=\"30\"/><analogue mode=\"Inst\" gain=\"40\"/></inputs>");
    m.inputs().LoadSnapshot(document.RootElement());
    // Mic 2's gain of 40 was meant for the refused mode, so it is dropped together with it and has
    // no line. Its mode is reported although it did not change, since the clients have to learn
    // that it stayed.
    EXPECT_EQ(m.Pass(true),
              item(mic1().Mode().Id(), "Line") + item(mic1().Gain().Id(), "30") + item(mic2().Mode().Id(), "Mic"));
    EXPECT_EQ(m.device.memory[kModeByte] & 3, 1);
    EXPECT_EQ(m.device.memory[kLineGain], 30);
    EXPECT_EQ(m.device.memory[0x48] & 3, 0);
    EXPECT_EQ(m.device.memory[0x4A], 14);
    EXPECT_EQ(mic2().Gain().Value(), 14u);
    EXPECT_NE(errors.Take().find("Mode of Mic 2 not offered by the device: Inst"), std::string::npos);
}

TEST_F(InputsTest, SnapshotModeAndGainAreWrittenWithoutRereadingTheGain)
{
    // A value the snapshot does not bring: an echo of 7 would mean that the gain had been read
    // back after the mode change.
    m.device.memory[kInstGain] = 7;
    MountKeepingFields();
    tinyxml2::XMLDocument document;
    // The gain may be hexadecimal: 0x28 is 40. "1" turns pad on, while "yes" does not read as a
    // boolean and leaves phantom off.
    document.Parse("<inputs><analogue nickname=\"Bass\" mode=\"Inst\" gain=\"0x28\" phantom=\"yes\" pad=\"1\"/>"
                   "</inputs>");
    m.inputs().LoadSnapshot(document.RootElement());
    // Loading only changes the items; the device is written in the next pass. Until then this mark
    // tells the pass to write the held gain for the new mode instead of reading the device's.
    EXPECT_TRUE(mic1().GainFromSnapshot());

    const std::string echo = m.Pass(true);
    EXPECT_EQ(echo, item(mic1().Nickname().Id(), "Bass") + item(mic1().Mode().Id(), "Inst") +
                        item(mic1().Gain().Id(), "40") + item(mic1().Switch(cXmlName_Pad).Id(), "true"));
    EXPECT_EQ(m.device.memory[kModeByte] & 3, 2);
    EXPECT_EQ(m.device.memory[kInstGain], 40);
    EXPECT_EQ(m.device.memory[kModeByte] & kPhantomBit, 0) << "\"yes\" is not a boolean";
    // The mark holds for one pass. If it stayed set, the mode change below would keep 40 instead
    // of following the device's 9.
    EXPECT_FALSE(mic1().GainFromSnapshot());

    // Afterwards a mode change follows the device's gain again.
    m.device.memory[kMicGain] = 9;
    EXPECT_EQ(m.Set({{mic1().Mode().Id(), "Mic"}}), item(mic1().Mode().Id(), "Mic") + item(mic1().Gain().Id(), "9"));
}

// A snapshot or a preset that changes the mode leaves the input holding, in
// the new mode's field, the gain the clients are told: the one it brings even
// when it equals the one the item held for the old mode, else the device's
// gain of the new mode.
TEST(InputsSnapshots, AModeChangeLeavesTheNewModesFieldAtTheGainTold)
{
    struct Case
    {
        const char* name;
        const char* snapshot; // none: a preset
        uint8_t lineGain;     // the old mode's gain
        uint8_t micGain;      // the new mode's field afterwards
        const char* gainTold; // the gain in the echo
    };
    // All rows go from Line to Mic with 30 in the mic-gain field. In the first row the snapshot's
    // 5 equals the held line gain, yet the mic field must change from 30 to 5. In the third there
    // is no gain to bring, so 30 is read and told. In the last the preset's 0 equals the held 0
    // and must still replace the 30.
    for (const Case& c : {
             Case{"the snapshot's gain equals the old mode's", "<analogue mode=\"Mic\" gain=\"5\"/>", 5, 5, "5"},
             Case{"the snapshot's gain differs", "<analogue mode=\"Mic\" gain=\"9\"/>", 5, 9, "9"},
             Case{"the snapshot has no gain", "<analogue mode=\"Mic\"/>", 5, 30, "30"},
             Case{"a preset over an old mode's gain of 0", nullptr, 0, 0, "0"},
         })
    {
        SCOPED_TRACE(c.name);
        TestModel m;
        // Loaded anew for each row, so that held gains and memory bytes do not carry over from the
        // row before.
        ASSERT_EQ(m.Load(deviceDescription(kInputs)), "");
        m.device.memory[kModeByte] = 1; // Line
        m.device.memory[kLineGain] = c.lineGain;
        m.device.memory[kMicGain] = 30;
        m.SeedValidAppStorage();
        {
            ErrorCapture quiet;
            m.Mount();
        }
        auto& input = static_cast<AnalogueInput&>(*m.inputs().At(0));
        // Confirms the starting point: without Line and its gain in force, the rows would not test
        // a change of mode.
        ASSERT_EQ(input.Mode().Value(), "Line");
        ASSERT_EQ(input.Gain().Value(), c.lineGain);

        tinyxml2::XMLDocument document;
        if (c.snapshot != nullptr)
        {
            document.Parse((std::string("<inputs>") + c.snapshot + "</inputs>").c_str());
            m.inputs().LoadSnapshot(document.RootElement());
        }
        else
            m.inputs().ApplyPreset("Moravel", "Model", "Any preset");
        // Compared in full: the mode and the gain are the only lines, also for the preset, because
        // names and switches were already at the values it sets.
        EXPECT_EQ(m.Pass(true), item(input.Mode().Id(), "Mic") + item(input.Gain().Id(), c.gainTold));
        EXPECT_EQ(m.device.memory[kModeByte] & 3, 0);
        EXPECT_EQ(m.device.memory[kMicGain], c.micGain);
        EXPECT_EQ(m.device.memory[kLineGain], c.lineGain) << "the old mode keeps its gain";
        EXPECT_EQ(std::to_string(input.Gain().Value()), c.gainTold);
    }
}

TEST_F(InputsTest, SnapshotValuesReadByTheSnapshotRules)
{
    MountKeepingFields();
    // A number followed by other text reads as the number; bools take any
    // case the parser knows, or a number.
    tinyxml2::XMLDocument document;
    // "12abc" gives 12, "True" gives true, and the non-zero 7 turns phase on. "abc" has no leading
    // number and gives 0.
    document.Parse("<inputs><analogue gain=\"12abc\" phantom=\"True\" phase=\"7\"/>"
                   "<analogue gain=\"abc\"/></inputs>");
    m.inputs().LoadSnapshot(document.RootElement());
    // Checked without a pass, because loading a snapshot changes the items at once.
    EXPECT_EQ(mic1().Gain().Value(), 12u);
    EXPECT_TRUE(mic1().Switch(cXmlName_Phantom).Value());
    EXPECT_TRUE(mic1().Switch(cXmlName_Phase).Value());
    EXPECT_EQ(mic2().Gain().Value(), 0u) << "a gain that does not read is 0";
}

TEST_F(InputsTest, SnapshotsListEveryInputAndLoadOnlyAsManyAsGiven)
{
    MountKeepingFields();
    // Sets a name, a gain and one switch, so the saved text has values other than the defaults on
    // both analogue inputs.
    m.Set(
        {{mic1().Nickname().Id(), "Vox"}, {mic1().Gain().Id(), "33"}, {mic2().Switch(cXmlName_Phantom).Id(), "true"}});

    tinyxml2::XMLDocument saved;
    // In tinyxml2 a document creates and owns its elements, which is why the saving call is given
    // the document as well as the parent element.
    tinyxml2::XMLElement* root = saved.NewElement("snapshot");
    saved.InsertEndChild(root);
    m.inputs().SaveSnapshot(root, saved);
    // Unlike the full bundle, a snapshot also lists empty names, off switches and zero gains, so
    // that loading it can reset them. Controls an input does not have are left out, such as zephra
    // and pad on the second one.
    EXPECT_EQ(printed(saved),
              "<snapshot><inputs>"
              "<analogue nickname=\"Vox\" zephra=\"false\" mode=\"Mic\" phantom=\"false\" phase=\"false\" "
              "hpf=\"false\" gain=\"33\" stereo-link=\"false\" line-input-ref=\"false\" pad=\"false\"/>"
              "<analogue nickname=\"\" mode=\"Mic\" phantom=\"true\" gain=\"0\"/>"
              "<spdif-rca nickname=\"\"/><spdif-rca nickname=\"\"/><spdif-opt nickname=\"\"/><spdif-opt nickname=\"\"/>"
              "<playback nickname=\"\"/><playback nickname=\"\"/><dante nickname=\"\"/><dante nickname=\"\"/>"
              "</inputs></snapshot>");

    // Children go to inputs by position, whatever their names; the rest stay.
    tinyxml2::XMLDocument shorter;
    shorter.Parse("<inputs><x nickname=\"One\"/><y nickname=\"Two\" pad=\"true\" phantom=\"false\"/></inputs>");
    // Two children for ten inputs: the first two are loaded and the others keep what they have. An
    // absent attribute also leaves its item alone, so the first input's gain stays 33.
    m.inputs().LoadSnapshot(shorter.RootElement());
    EXPECT_EQ(mic1().Nickname().Value(), "One");
    EXPECT_EQ(mic1().Gain().Value(), 33u);
    EXPECT_EQ(mic2().Nickname().Value(), "Two");
    EXPECT_FALSE(mic2().Switch(cXmlName_Phantom).Value());
    EXPECT_FALSE(mic2().Switch(cXmlName_Pad).Value()) << "no pad item, so the attribute is ignored";
    EXPECT_EQ(m.inputs().At(2)->Nickname().Value(), "");
    const std::string echo = m.Pass(true);
    // Only real changes are echoed: two names, and the phantom that went from true to false. The
    // ignored pad has no line.
    EXPECT_EQ(echo, item(mic1().Nickname().Id(), "One") + item(mic2().Nickname().Id(), "Two") +
                        item(mic2().Switch(cXmlName_Phantom).Id(), "false"));
}

TEST_F(InputsTest, PresetsClearNamesAndPreampControls)
{
    MountKeepingFields();
    // Moves several controls and the name of a playback input away from the preset's values, so
    // that each reset below is a real change.
    m.Set({{mic1().Mode().Id(), "Inst"},
           {mic1().Switch(cXmlName_Phantom).Id(), "true"},
           {mic1().Switch(cXmlName_Zephra).Id(), "true"},
           {mic1().Gain().Id(), "50"},
           {m.inputs().At(7)->Nickname().Id(), "Click"}});
    EXPECT_EQ(m.device.memory[kInstGain], 50) << "a gain set with the mode is not replaced by the device's";
    m.inputs().ApplyPreset("Moravel", "Model", "Any preset");
    EXPECT_EQ(mic1().Mode().Value(), "Mic");
    EXPECT_EQ(m.inputs().At(7)->Nickname().Value(), "");

    const std::string echo = m.Pass(true);
    // Each line is searched for by itself, so this test does not fix their order or exclude
    // further lines.
    EXPECT_NE(echo.find(item(mic1().Mode().Id(), "Mic")), std::string::npos) << echo;
    EXPECT_NE(echo.find(item(mic1().Switch(cXmlName_Phantom).Id(), "false")), std::string::npos) << echo;
    EXPECT_NE(echo.find(item(mic1().Switch(cXmlName_Zephra).Id(), "false")), std::string::npos) << echo;
    EXPECT_NE(echo.find(item(mic1().Gain().Id(), "0")), std::string::npos) << echo;
    EXPECT_NE(echo.find(item(m.inputs().At(7)->Nickname().Id(), "")), std::string::npos) << echo;
    // The whole byte is compared, so the mode bits and the phantom and zephra bits were all
    // cleared on the device, not just in the items.
    EXPECT_EQ(m.device.memory[kModeByte], 0);
    EXPECT_EQ(m.device.memory[kMicGain], 0);
}

// ---- First read and App Storage rebuild ----

TEST_F(InputsTest, MountReadsTheFieldsOrStoresTheirDefaults)
{
    for (const bool valid : {true, false})
    {
        SCOPED_TRACE(valid);
        TestModel fresh;
        ASSERT_EQ(fresh.Load(deviceDescription(kInputs)), "");
        // 2 + 4 + 64 = 70: Inst mode with phantom and pad on. The mode makes the 44 in the
        // inst-gain field the gain expected below, not the mic field's 3.
        fresh.device.memory[kModeByte] = 2 | kPhantomBit | kPadBit;
        fresh.device.memory[kInstGain] = 44;
        fresh.device.memory[kMicGain] = 3;
        // Without seeding, the block in the device memory does not pass the mount's check and is
        // rebuilt.
        if (valid)
            fresh.SeedValidAppStorage();
        ErrorCapture quiet;
        fresh.Mount();
        auto& input = static_cast<AnalogueInput&>(*fresh.inputs().At(0));
        if (valid)
        {
            EXPECT_EQ(input.Mode().Value(), "Inst");
            EXPECT_TRUE(input.Switch(cXmlName_Phantom).Value());
            EXPECT_TRUE(input.Switch(cXmlName_Pad).Value());
            EXPECT_EQ(input.Gain().Value(), 44u);
            // Keeping the fields also means not changing them: the byte is as it was before the
            // mount.
            EXPECT_EQ(fresh.device.memory[kModeByte], 2 | kPhantomBit | kPadBit);
        }
        else
        {
            // A rebuilt block brings every declared field back to 0.
            EXPECT_EQ(fresh.device.memory[kModeByte], 0);
            EXPECT_EQ(fresh.device.memory[kInstGain], 0);
            EXPECT_EQ(fresh.device.memory[kMicGain], 0);
        }
    }
}

// ---- Refreshes after device notifications ----

struct VelkInputsTest : InputsTest
{
    // Maps two notification bits to groups: input-gain to 0x01000000 and input-other to
    // 0x02000000. Notify() sends one of these words.
    VelkInputsTest()
        : InputsTest("Velk", "<notifications><group name=\"input-gain\" value=\"0x01000000\"/>"
                             "<group name=\"input-other\" value=\"0x02000000\"/></notifications>")
    {
    }
    std::string Notify(uint32_t word)
    {
        // The device reports this word when the model asks what changed, so it must be in place
        // before the event is handled.
        m.device.userWords = {word};
        std::ostringstream stream;
        m.model->HandleEvent(stream, 8);
        return stream.str();
    }
};

TEST_F(VelkInputsTest, NotificationsRereadTheInputsRegion)
{
    MountKeepingFields();
    // Gain and phantom both change on the device, but only the gain is notified first, so the
    // phantom must not show up in that answer.
    m.device.memory[kMicGain] = 17;
    m.device.memory[kModeByte] = kPhantomBit;
    // Forgets the reads of the mount, so the count below covers the notification alone.
    m.device.reads.clear();

    EXPECT_EQ(Notify(0x01000000), item(mic1().Gain().Id(), "17"));
    // One read of the 16-byte region serves the notification, instead of a read for each field.
    ASSERT_EQ(m.device.reads.size(), 1u);
    EXPECT_EQ(m.device.reads[0], (std::pair<uint32_t, uint32_t>{0x40, 16}));

    // Every other control: phantom, then the mode with its gain.
    m.device.memory[kModeByte] = kPhantomBit | 1;
    // The mode changes on the device too, so the gain has to be that of the line field, 8, and not
    // the 17 held for Mic.
    m.device.memory[kLineGain] = 8;
    EXPECT_EQ(Notify(0x02000000), item(mic1().Switch(cXmlName_Phantom).Id(), "true") +
                                      item(mic1().Mode().Id(), "Line") + item(mic1().Gain().Id(), "8"));
}

TEST_F(VelkInputsTest, EverySwitchComesBackInTheOrderOfTheRereadWithTheModeBeforePad)
{
    MountKeepingFields();
    // Line mode (1) and every switch bit of the mode byte, the line-level
    // reference, the line gain.
    m.device.memory[kModeByte] = 0xFD;
    // The line-input-ref switch has a byte of its own at 0x41, just after the mode byte.
    m.device.memory[kModeByte + 1] = 1;
    m.device.memory[kLineGain] = 8;
    const auto on = [this](const char* name) { return item(mic1().Switch(name).Id(), "true"); };
    // The comparison is exact, so the order counts: six switches, then the mode with its gain,
    // then pad last. A change in the order of the reread or its reports fails here.
    EXPECT_EQ(Notify(0x02000000), on(cXmlName_Phantom) + on(cXmlName_Phase) + on(cXmlName_Zephra) + on(cXmlName_Hpf) +
                                      on(cXmlName_StereoLink) + on(cXmlName_LineInputRef) +
                                      item(mic1().Mode().Id(), "Line") + item(mic1().Gain().Id(), "8") +
                                      on(cXmlName_Pad));
}

struct MoravelInputsTest : InputsTest
{
    // Here input-other is bound to 0x01000000, the bit that means input-gain in the Velk fixture:
    // the bits get their meaning from the description.
    MoravelInputsTest()
        : InputsTest("Moravel", "<notifications><group name=\"input-other\" value=\"0x01000000\"/></notifications>")
    {
    }
};

TEST_F(MoravelInputsTest, InputOtherRefreshesModeZephraAndPadOnly)
{
    MountKeepingFields();
    // 2 + 32 + 64 + 4 = 102: Inst, zephra, pad and phantom. The phantom bit is set so the test can
    // show that this family does not pick it up.
    m.device.memory[kModeByte] = 2 | kZephraBit | kPadBit | kPhantomBit;
    m.device.memory[kInstGain] = 5;
    m.device.userWords = {0x01000000};
    std::ostringstream stream;
    m.model->HandleEvent(stream, 8);
    // The gain comes along although only the mode was refreshed, since a new mode brings the gain
    // of its own field, here 5.
    EXPECT_EQ(stream.str(), item(mic1().Switch(cXmlName_Zephra).Id(), "true") + item(mic1().Mode().Id(), "Inst") +
                                item(mic1().Gain().Id(), "5") + item(mic1().Switch(cXmlName_Pad).Id(), "true"));
    EXPECT_FALSE(mic1().Switch(cXmlName_Phantom).Value()) << "phantom is not among the flags";
}

// ---- Availability ----

TEST(InputsAvailability, FollowsTheSampleRateBand)
{
    TestModel m;
    ASSERT_EQ(m.Load(deviceDescription(kInputs)), "");
    // Chosen before the mount, so the first availability the model works out is that of the high
    // band.
    m.device.rate = 192000;
    ErrorCapture quiet;
    m.Mount();
    const Inputs& inputs = m.inputs();
    for (size_t i = 0; i < inputs.Count(); ++i)
    {
        // The two playback inputs have pin-h="0" and so no pin at this rate. The others have one
        // pin for all bands, and there only the Dante ones are held back, by the card.
        const bool playback = i == 6 || i == 7;
        const bool dante = i >= 8; // no Dante card in this model
        EXPECT_EQ(inputs.At(i)->Available().Value(), !playback && !dante) << i;
    }

    m.device.rate = 48000;
    std::ostringstream stream;
    // The new rate is not noticed by itself; this event makes the model look at the clock again.
    m.model->HandleEvent(stream, 4);
    // The event's answer and the next pass are joined, so the test does not depend on which of the
    // two carries the availability lines.
    const std::string lines = stream.str() + m.Pass();
    EXPECT_NE(lines.find(item(inputs.At(6)->Available().Id(), "true")), std::string::npos) << lines;
    EXPECT_NE(lines.find(item(inputs.At(7)->Available().Id(), "true")), std::string::npos) << lines;
    // The lower rate does not help the Dante input: it has had a pin all along and still needs a
    // card.
    EXPECT_EQ(lines.find(item(inputs.At(8)->Available().Id(), "true")), std::string::npos) << lines;
}

// ---- The shipped reference descriptions ----

// Their inputs build a model whose pins name one input each per band, whose
// hardware inputs come before the playback ones (record outputs count on
// it), and whose analogue inputs with a gain have a gain field for every mode
// they offer (a Moravel unit's gain is a front-panel control: no gain at all).
TEST(ShippedInputs, ReferenceModelsHaveConsistentInputs)
{
    for (const char* model : {"Quindel QB", "Quindel QA USB", "Moravel MD (3rd Gen)"})
    {
        SCOPED_TRACE(model);
        // Read from the source tree, so the test checks the description files themselves and not
        // copies of them.
        std::ifstream file(testsupport::sourceDir() / "resources" / "Devices" / (std::string(model) + ".xml"));
        std::stringstream text;
        text << file.rdbuf();
        TestModel m;
        ASSERT_EQ(m.Load(text.str()), "");
        const Inputs& inputs = m.inputs();
        ASSERT_GT(inputs.Count(), 0u);
        // Each input keeps its nickname in the slot of its own index, so more inputs than slots
        // would have no place for their names.
        EXPECT_LE(inputs.Count(), AppStorageLayout::kInputNicknameSlots);
        EXPECT_FALSE(inputs.PlaybackInputs().empty());

        bool playbackSeen = false;
        for (uint32_t band = 0; band < 3; ++band)
        {
            // A new set for each band: an input may use the same pin in several bands, but two
            // inputs may not share one within a band.
            std::set<uint32_t> pins;
            for (const auto& input : inputs.All())
            {
                // Pin 0 means absent in this band, so any number of inputs may have it.
                if (input->Pin(band) != 0)
                {
                    // Inserting returns false in its second part when the pin is already in the
                    // set, which is how a duplicate is found.
                    EXPECT_TRUE(pins.insert(input->Pin(band)).second) << input->Name() << " in band " << band;
                }
            }
        }
        for (const auto& input : inputs.All())
        {
            SCOPED_TRACE(input->Name());
            EXPECT_FALSE(input->Name().empty());
            EXPECT_LE(input->Pin(0), Router::kPinMask);
            const bool playback = input->InterfaceType() == InterfaceTypeHostPlayback;
            // Fails for a hardware input once a playback input has been passed. The flag is
            // updated after this check and never goes back to false.
            EXPECT_FALSE(playbackSeen && !playback) << "a hardware input after the playback inputs";
            playbackSeen = playbackSeen || playback;
            const auto* analogue = dynamic_cast<const AnalogueInput*>(input.get());
            if (analogue == nullptr)
                continue;
            ASSERT_TRUE(analogue->HasModes());
            // With a gain, each offered mode must have a field, or a change to that mode would
            // have nowhere to read or write it. Without a gain, the same comparison demands that
            // no mode has one.
            for (const auto& mode : analogue->Modes().Entries())
                EXPECT_EQ(analogue->GainFieldFor(mode.Value()) != nullptr, analogue->HasGain()) << mode.Value();
        }
    }
}
