// Named output presets: which source each stereo pair takes under every
// preset name, for a reference model and for the Velk tables, what the
// presets clear, and presets that reach past the sources a device has.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/model/DeviceModel.h"
#include "server/model/Dice3Device.h"
#include "server/model/features/Inputs.h"
#include "server/model/features/Mixes.h"
#include "server/model/features/Outputs.h"
#include "server/model/features/RecordOutputs.h"
#include "tests/model/TextDevice.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/TempDir.h"

namespace {

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A shipped description without its firmware section: the in-memory device
// reports no installed firmware, which would hold the model in its
// restricted form, and these tests are about routing.
std::string withoutFirmware(std::string text)
{
    const size_t begin = text.find("<firmware");
    const size_t end = text.find("</firmware>", begin);
    if (begin != std::string::npos && end != std::string::npos)
        text.erase(begin, end + std::string("</firmware>").size() - begin);
    return text;
}

std::filesystem::path shippedDevices()
{
    return testsupport::sourceDir() / "resources" / "Devices";
}

struct PresetDevice : modeltest::TextDevice<>
{
    PresetDevice(const std::string& text, const std::string& className, const std::string& modelName)
        : TextDevice(text, className, modelName)
        , modelName(modelName)
    {
        if (!loaded)
            return;
        // The in-memory device's router holds none of the record columns:
        // reading it again after a pause would only cost time.
        model().RecordOutputsFeature().SetRouterReadPause([] {});
        Initialise();
    }

    void Apply(const std::string& preset)
    {
        model().ApplyPreset(model().ClassName(), modelName, preset);
        std::ostringstream stream;
        model().Update(stream, false);
    }
    Outputs& outputs() { return model().OutputsFeature(); }

    // A source as the table names it: "P3" playback 3, "A2" analogue input
    // 2, "M4" mix 4, "-" none.
    uint32_t sourceId(const std::string& name)
    {
        if (name == "-")
            return 0;
        const size_t n = std::stoul(name.substr(1));
        Inputs& inputs = model().InputsFeature();
        switch (name[0])
        {
        case 'P':
            return inputs.PlaybackInputs().at(n)->SourceId();
        case 'A':
            return inputs.At(n)->SourceId();
        case 'M':
            return model().MixerFeature().MixesFeature().Find(static_cast<uint32_t>(n))->SourceId();
        }
        ADD_FAILURE() << "no source " << name;
        return 0;
    }
    // The sources of the even outputs, in the table's form.
    void ExpectSources(const std::vector<std::string>& expected, const std::string& preset)
    {
        ASSERT_EQ(expected.size(), (outputs().Count() + 1) / 2) << preset;
        for (size_t pair = 0; pair < expected.size(); ++pair)
        {
            EXPECT_EQ(outputs().At(2 * pair).Source().Value(), sourceId(expected[pair]))
                << preset << ": output " << 2 * pair << " should play " << expected[pair];
            EXPECT_TRUE(outputs().At(2 * pair).Stereo().Value()) << preset << ": output " << 2 * pair;
        }
    }

    std::string modelName;
};

// Quindel QB: outputs monitor 0-1, line 2-5, headphones 1 (6-7, headphone
// 1) and 2 (8-9, headphone 2), S/PDIF 10-11, ADAT 12-19 (port 0), the
// loopback pair 20-21 (past the playback channels under "Direct"); inputs
// analogue 0-7, S/PDIF 8-9, ADAT 10-17, then 20 playback channels.
TEST(OutputPresets, ReferenceModelRoutesEveryPairByThePresetName)
{
    const struct
    {
        const char* preset;
        std::vector<std::string> sources; // of outputs 0, 2, ... 20
    } cases[] = {
        {"Direct Routing", {"P0", "P2", "P4", "P6", "P8", "P10", "P12", "P14", "P16", "P18", "P0"}},
        {"Default Routing", {"P0", "P2", "P4", "P6", "P8", "P10", "P12", "P14", "P16", "P18", "P0"}},
        {"System Playback", {"P0", "P0", "P0", "P0", "P0", "P0", "P0", "P0", "P0", "P0", "P0"}},
        {"Default Outputs", {"P0", "P0", "P0", "P0", "P0", "P0", "P0", "P0", "P0", "P0", "P0"}},
        // Output 0 and the headphones (outputs 2-5) take successive mix pairs.
        {"8 Channel Analogue", {"M0", "M2", "M4", "P6", "P8", "P10", "P12", "P14", "P16", "P18", "P0"}},
        // Headphones 2 take the playback at the first ADAT input's position
        // (10), which the other pairs skip.
        {"Quick-Setup Routing", {"P0", "P0", "P10", "P0", "P2", "P4", "P6", "P8", "P12", "P14", "P0"}},
        {"Dual ADAT", {"P0", "P2", "P4", "P6", "P8", "P0", "P10", "P12", "P14", "P16", "P0"}},
        // Line and headphone pairs take the analogue inputs, the ADAT pairs
        // again from the first; monitor and S/PDIF play nothing.
        {"Standalone Preamp", {"-", "A0", "A2", "A4", "A6", "-", "A0", "A2", "A4", "A6", "-"}},
    };
    for (const auto& c : cases)
    {
        PresetDevice d(withoutFirmware(readFile(shippedDevices() / "Quindel QB.xml")), "Quindel", "Quindel QB");
        ASSERT_TRUE(d.loaded);
        // Start from mono pairs with other sources, so each preset shows.
        for (size_t i = 0; i < d.outputs().Count(); ++i)
            d.outputs().At(i).SetStereo(false);
        d.Apply(c.preset);
        d.ExpectSources(c.sources, c.preset);
    }
}

TEST(OutputPresets, MuteAndNicknamesAreClearedExceptByQuickSetup)
{
    const struct
    {
        const char* preset;
        bool clears;
    } cases[] = {{"Quick-Setup Routing", false},
                 {"Dual ADAT", false},
                 {"Standalone Preamp", true},
                 {"Direct Routing", true},
                 {"Clear Custom Mix", true}};
    for (const auto& c : cases)
    {
        PresetDevice d(withoutFirmware(readFile(shippedDevices() / "Quindel QB.xml")), "Quindel", "Quindel QB");
        Output& line = d.outputs().At(2);
        line.Mute().Assign(true);
        line.Nickname().Assign("Desk");
        d.Apply(c.preset);
        EXPECT_EQ(line.Mute().Value(), !c.clears) << c.preset;
        EXPECT_EQ(line.Nickname().Value(), c.clears ? "" : "Desk") << c.preset;
    }
}

// A device of `outputs` (child nodes of "outputs"), `playback` playback
// channels and `mixes` mixes.
std::string generated(const std::string& outputs, int playback, int mixes)
{
    std::string text = R"(<device>
  <appspace appspace-size="0x2000" app-ofs="0x400" appstorage-size="6532" flash-command="6"/>
  <clocking supports-locked-status="false">
    <clock-source><enum value="Internal" option="0"/></clock-source>
    <sample-rate><enum value="48000"/></sample-rate>
  </clocking>
  <inputs>)";
    for (int n = 0; n < playback; ++n)
        text += "<playback name=\"Playback " + std::to_string(n + 1) + "\" pin=\"" + std::to_string(0x400 + n) + "\"/>";
    text += "</inputs><outputs>" + outputs + "</outputs><routing num=\"512\"/>";
    if (mixes > 0)
        text += "<mixer><inputs num=\"2\" pin0=\"0x600\"/><mixes num=\"" + std::to_string(mixes) +
                "\" pin0=\"0x500\"/></mixer>";
    return text + "</device>";
}

std::string spdifOutputs(int count, int firstPin = 0x200)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "<spdif-rca name=\"Out " + std::to_string(i + 1) + "\" pin=\"" + std::to_string(firstPin + i) + "\"/>";
    return text;
}

TEST(OutputPresets, VelkModelsTakeTheirDefaultRoutingFromTheirTables)
{
    PresetDevice vb(generated(spdifOutputs(12), 20, 0), "Velk", "Velk VB");
    ASSERT_TRUE(vb.loaded);
    vb.Apply("Default Routing");
    // T_VB: 0, 0, 16, 0, 2, 4, ...
    vb.ExpectSources({"P0", "P0", "P16", "P0", "P2", "P4"}, "Velk VB");

    PresetDevice va(generated(spdifOutputs(12), 20, 0), "Velk", "Velk VA");
    va.Apply("Default Routing");
    va.ExpectSources({"P0", "P0", "P8", "P0", "P2", "P4"}, "Velk VA");

    // On other models "Default Routing" is direct, "Default Outputs" the
    // family default.
    PresetDevice other(generated(spdifOutputs(6), 20, 0), "Velk", "Velk VC");
    other.Apply("Default Routing");
    other.ExpectSources({"P0", "P2", "P4"}, "Velk VC");
}

TEST(OutputPresets, UnavailablePairsAreNotCountedByDirectRouting)
{
    // The second pair has no pin in this band.
    const std::string outputs = R"(<spdif-rca name="A" pin="0x200"/><spdif-rca name="B" pin="0x201"/>
      <spdif-rca name="C" pin="0"/><spdif-rca name="D" pin="0"/>
      <spdif-rca name="E" pin="0x204"/><spdif-rca name="F" pin="0x205"/>)";
    PresetDevice d(generated(outputs, 8, 0), "Moravel", "Test");
    ASSERT_TRUE(d.loaded);
    d.Apply("Direct Routing");
    d.ExpectSources({"P0", "P2", "P2"}, "Direct Routing");
}

TEST(OutputPresets, PlaybackAndTablesPastTheDevicesListsLeaveOutputsWithoutASource)
{
    // Velk VA past the end of its 63-entry table (pairs 63 on), and a
    // table entry past the playback channels (pair 62 wants 120: playback 0).
    {
        PresetDevice d(generated(spdifOutputs(132), 20, 0), "Velk", "Velk VA");
        ASSERT_TRUE(d.loaded);
        d.Apply("Default Routing");
        EXPECT_EQ(d.outputs().At(2 * 62).Source().Value(), d.sourceId("P0"));
        for (size_t pair = 63; pair < 66; ++pair)
            EXPECT_EQ(d.outputs().At(2 * pair).Source().Value(), 0u) << pair;
    }
    // No playback channels at all: nothing to route under any preset.
    for (const char* preset : {"Direct Routing", "System Playback", "Dual ADAT", "Quick-Setup Routing"})
    {
        PresetDevice d(generated(spdifOutputs(4), 0, 0), "Moravel", "Test");
        ASSERT_TRUE(d.loaded);
        d.Apply(preset);
        d.ExpectSources({"-", "-"}, preset);
    }
}

// Headphone pairs past the mixer's mix pairs: output 0 takes mix 0, the
// headphones would take mixes 2 and 4 of a two-mix device. Each keeps a
// source: HP1 the playback pair of its place, HP2 the input its
// description gives it (the fifth playback channel).
TEST(OutputPresets, HeadphonePairsPastTheMixesKeepASource)
{
    const std::string outputs = R"(
      <analogue name="Main L" pin="0x100"/><analogue name="Main R" pin="0x101"/>
      <analogue name="HP1 L" pin="0x102" headphone="1"/><analogue name="HP1 R" pin="0x103" headphone="1"/>
      <analogue name="HP2 L" pin="0x104" headphone="2" input-index="5"/>
      <analogue name="HP2 R" pin="0x105" headphone="2" input-index="5"/>)";
    PresetDevice d(generated(outputs, 6, 2), "Moravel", "Test");
    ASSERT_TRUE(d.loaded);
    d.Apply("Clear Custom Mix");
    d.ExpectSources({"M0", "P2", "P4"}, "Clear Custom Mix");
}

// Every shipped model under every device preset it offers: each headphone
// pair has a source (Standalone Preamp alone leaves independent headphones
// silent, by design).
TEST(OutputPresets, EveryShippedModelKeepsItsHeadphonesFed)
{
    for (const auto& model : testsupport::kShippedModels)
    {
        SCOPED_TRACE(model.name);
        PresetDevice d(withoutFirmware(readFile(shippedDevices() / (std::string(model.name) + ".xml"))),
                       model.className, model.name);
        ASSERT_TRUE(d.loaded);
        for (const auto& entry : d.model().Presets().Entries())
        {
            if (entry.Value() == "Standalone Preamp")
                continue;
            d.Apply(entry.Value());
            for (size_t i = 0; i < d.outputs().Count(); i += 2)
            {
                const Output& output = d.outputs().At(i);
                if (output.Headphone() != 0)
                {
                    EXPECT_NE(output.Source().Value(), 0u) << entry.Value() << ": " << output.Name();
                }
            }
        }
    }
}

} // namespace
