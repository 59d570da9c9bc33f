// Record outputs: columns per band, the permutation kept by swapping, the
// loopback column, reading the device's router back at mount, the restore
// commands and snapshots.

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "server/model/AppSpace.h"
#include "server/model/DeviceDescription.h"
#include "server/model/DeviceFamilies.h"
#include "server/model/features/Clocking.h"
#include "server/model/features/Inputs.h"
#include "server/model/features/Outputs.h"
#include "server/model/features/RecordOutputs.h"
#include "server/model/features/Router.h"
#include "tests/model/FakeHardwareDevice.h"
#include "tests/model/ModelTestSupport.h"
#include "tests/support/TempDir.h"

using namespace modeltest;
using RecordOutputs::Collection;
using RecordOutputs::RecordOutput;

namespace {

// A device whose router keeps what it is given, one table per band, and can
// fail a number of reads.
class RouterDevice : public FakeHardwareDevice
{
public:
    explicit RouterDevice(size_t appSpaceSize = 0) : FakeHardwareDevice(appSpaceSize)
    {
        for (auto& table : tables)
            table.assign(32, 0);
    }
    bool SupportsRouting() override { return routing; }
    uint32_t RouterSize(uint32_t band) override { return static_cast<uint32_t>(tables.at(band).size()); }
    void SetRouter(uint32_t band, uint32_t first, const std::vector<uint32_t>& words) override
    {
        auto& table = tables.at(band);
        for (size_t i = 0; i < words.size() && first + i < table.size(); ++i)
            table[first + i] = words[i];
    }
    std::vector<uint32_t> GetRouter(uint32_t band, uint32_t first, uint32_t count) override
    {
        ++reads[band];
        if (failingReads > 0)
        {
            --failingReads;
            throw std::runtime_error("Error getting router - the device did not answer");
        }
        // Entries past the end of the device's table read as 0.
        const auto& table = tables.at(band);
        std::vector<uint32_t> words(count, 0);
        for (uint32_t i = 0; i < count && first + i < table.size(); ++i)
            words[i] = table[first + i];
        return words;
    }

    std::array<std::vector<uint32_t>, 3> tables;
    std::array<int, 3> reads{0, 0, 0};
    int failingReads = 0;
    bool routing = true;
};

struct Root : XmlElement
{
    const char* ElementName() const override { return "device"; }
};

// Six inputs that record outputs take (4 analogue, S/PDIF pair; the S/PDIF
// pair is absent at high rates), two playback channels, two analogue outputs,
// and six record outputs plus a loopback pair (the last pair of record
// outputs exists at low rates only).
const char* const kDevice = R"(<device>
  <routing num="32"/>
  <inputs>
    <analogue name="In 1" pin="0x101"/>
    <analogue name="In 2" pin="0x102"/>
    <analogue name="In 3" pin="0x103"/>
    <analogue name="In 4" pin="0x104"/>
    <spdif-rca name="S/PDIF L" pin="0x201" pin-h="0"/>
    <spdif-rca name="S/PDIF R" pin="0x202" pin-h="0"/>
    <playback name="PB 1" pin="0x601"/>
    <playback name="PB 2" pin="0x602"/>
  </inputs>
  <outputs>
    <analogue name="Out 1" pin="0x101"/>
    <analogue name="Out 2" pin="0x102"/>
  </outputs>
  <record-outputs mutable="true">
    <record pin="0x401" input="0"/>
    <record pin="0x402" input="1"/>
    <record pin="0x403" input="2"/>
    <record pin="0x404" input="3"/>
    <record pin="0x405" pin-m="0" input="4"/>
    <record pin="0x406" pin-m="0" input="5"/>
    <loopback name="Loopback L" pin="0x407"/>
    <loopback name="Loopback R" pin="0x408"/>
  </record-outputs>
</device>)";

// A value line as the update pass writes it.
std::string valueLine(uint32_t id, const std::string& value)
{
    return "<item id=\"" + std::to_string(id) + "\" value=\"" + value + "\"/>";
}

// A router word.
constexpr uint32_t word(uint32_t source, uint32_t destination)
{
    return (source << 12) | destination;
}

// Inputs, outputs, router and record outputs of one device, wired as the
// device model wires them.
struct Rig
{
    // Reads the sections, registers the items and fills the router in the
    // device model's order.
    void Build(const std::string& xml)
    {
        ParsedXml parsed(xml);
        forEachChild(parsed.root(), [&](XmlNode* section) {
            if (nodeNameIs(section, "routing"))
                router.ReadDeviceXml(section);
            else if (nodeNameIs(section, "inputs"))
                inputs.ReadDeviceXml(section);
            else if (nodeNameIs(section, "outputs"))
                outputs.ReadDeviceXml(section);
            else if (nodeNameIs(section, "record-outputs"))
                records.ReadDeviceXml(section);
        });
        inputs.RegisterItems(items);
        outputs.RegisterItems(items);
        firstRecordItem = static_cast<uint32_t>(items.size());
        records.RegisterItems(items);
        records.BuildRoutingMatrix();
        outputs.AddRoutes();
        records.BindLoopbackColumns();
        records.SetRouterReadPause([this] { ++pauses; });
    }

    // A client's set of a registered item.
    void Set(ControlItem<XmlUint>& item, const std::string& value)
    {
        ASSERT_NE(item.Id(), 0u);
        ASSERT_EQ(items.at(item.Id()), static_cast<BasicControlItem*>(&item));
        items[item.Id()]->SetValue(value.c_str());
    }

    // The record outputs' part of an update pass, then the router's.
    std::string Pass()
    {
        std::ostringstream stream;
        if (records.TestAndClearDirty())
            records.Update(stream, device);
        if (router.TestAndClearDirty())
            router.Update(stream, device);
        root.ClearDirty();
        return stream.str();
    }

    // The model's router words of the band, in route order.
    std::vector<uint32_t> Words(uint32_t band) { return router.Table(band).Words(); }

    RecordOutput& R(size_t index) { return *records.At(index); }
    uint32_t Column(size_t index, uint32_t band = 0) { return R(index).CurrentColumn(band); }
    std::string Line(size_t index, uint32_t band = 0)
    {
        return valueLine(R(index).HardwareInput(band).Id(), std::to_string(R(index).HardwareInput(band).Value()));
    }
    std::string Description()
    {
        std::ostringstream stream;
        records.Write(stream, true);
        return stream.str();
    }

    Root root;
    PalAppSpace appSpace{&root};
    Clocking clocking{&root, appSpace};
    Router router{nullptr};
    Inputs inputs{&root, appSpace};
    Outputs outputs{&root, appSpace, router, clocking, &inputs, nullptr};
    Collection records{&root, &inputs, &outputs, &router};
    ItemList items{nullptr, nullptr};
    uint32_t firstRecordItem = 0;
    RouterDevice device;
    int pauses = 0;
};

class RecordOutputsTest : public ::testing::Test, public Rig
{};

TEST_F(RecordOutputsTest, ReadsPinsDefaultsAndCreatesTheLoopbackOutputs)
{
    Build(kDevice);
    ASSERT_EQ(records.Count(), 8u);
    EXPECT_TRUE(records.IsMutable());
    EXPECT_EQ(R(4).Pin(0), 0x405u);
    EXPECT_EQ(R(4).Pin(1), 0u);
    EXPECT_EQ(R(0).StereoPartner(), &R(1));
    EXPECT_EQ(R(1).StereoPartner(), nullptr);
    EXPECT_TRUE(R(6).DefaultIsLoopback());

    // The loopback pair joined the end of the outputs as a pair.
    ASSERT_EQ(outputs.Count(), 4u);
    auto* loopback = dynamic_cast<LoopbackOutput*>(&outputs.At(2));
    ASSERT_NE(loopback, nullptr);
    EXPECT_EQ(loopback->Pin(0), 0x407u);
    EXPECT_EQ(loopback->RightPartner(), &outputs.At(3));

    // Record outputs take the first routes, with their default inputs as
    // sources; the loopback column uses the loopback output's route.
    EXPECT_EQ(Words(0), (std::vector<uint32_t>{word(0x101, 0x401), word(0x102, 0x402), word(0x103, 0x403),
                                               word(0x104, 0x404), word(0x201, 0x405), word(0x202, 0x406),
                                               word(0, 0x101), word(0, 0x102), word(0, 0x407), word(0, 0x408)}));
    EXPECT_EQ(Words(2),
              (std::vector<uint32_t>{word(0x101, 0x401), word(0x102, 0x402), word(0x103, 0x403), word(0x104, 0x404),
                                     word(0, 0x101), word(0, 0x102), word(0, 0x407), word(0, 0x408)}));
    EXPECT_EQ(records.ColumnList(0).size(), 8u);
    ASSERT_EQ(records.ColumnList(1).size(), 6u);
    EXPECT_TRUE(records.ColumnList(1)[4]->loopback);
    EXPECT_EQ(records.ColumnList(1)[4]->routeIndex[1], 6u);
    EXPECT_EQ(records.Holders(1), (std::vector<uint32_t>{0, 1, 2, 3, 6, 7}));
}

TEST_F(RecordOutputsTest, DescriptionRegistrationAndValuesFollowThePins)
{
    Build(kDevice);
    // Left record outputs: "hardware-input", "-m" where the medium pin is
    // set, "-h" where the high pin is; then the three restore commands.
    const uint32_t first = firstRecordItem;
    EXPECT_EQ(R(0).HardwareInput(0).Id(), first);
    EXPECT_EQ(R(0).HardwareInput(1).Id(), first + 1);
    EXPECT_EQ(R(0).HardwareInput(2).Id(), first + 2);
    EXPECT_EQ(R(2).HardwareInput(0).Id(), first + 3);
    EXPECT_EQ(R(4).HardwareInput(0).Id(), first + 6);
    EXPECT_EQ(R(6).HardwareInput(0).Id(), first + 7);
    EXPECT_EQ(R(6).HardwareInput(2).Id(), first + 9);
    EXPECT_EQ(items.size(), first + 13u);
    EXPECT_EQ(R(1).HardwareInput(0).Id(), 0u);

    const std::string id = std::to_string(first);
    const std::string description = Description();
    EXPECT_EQ(description.rfind("<record-outputs><record default-source-l=\"0\" default-source-m=\"0\" "
                                "default-source-h=\"0\"><hardware-input id=\"" +
                                    id + "\"/>",
                                0),
              0u)
        << description;
    EXPECT_NE(description.find("<record default-source-l=\"1\" default-source-m=\"1\" default-source-h=\"1\"/>"),
              std::string::npos);
    EXPECT_NE(description.find("<record default-source-l=\"5\"/>"), std::string::npos) << description;
    // The loopback pair's default columns are named by their place in each
    // band: the S/PDIF pair before it lacks the medium and high bands.
    EXPECT_NE(description.find("<record default-is-loopback=\"True\" default-source-l=\"6\" default-source-m=\"4\" "
                               "default-source-h=\"4\"><hardware-input id="),
              std::string::npos)
        << description;
    EXPECT_NE(description.find("<restore-input-routing-l id=\"" + std::to_string(first + 10) +
                               "\"/><restore-input-routing-m id=\"" + std::to_string(first + 11) +
                               "\"/><restore-input-routing-h id=\"" + std::to_string(first + 12) +
                               "\"/></record-outputs>"),
              std::string::npos)
        << description;

    std::ostringstream values;
    records.WriteValues(values);
    EXPECT_EQ(values.str().rfind(valueLine(first, "0") + valueLine(first + 1, "0") + valueLine(first + 2, "0") +
                                     valueLine(first + 3, "2"),
                                 0),
              0u)
        << values.str();
    EXPECT_EQ(countOf(values.str(), "<item "), 10u);
}

TEST_F(RecordOutputsTest, WithoutMutableNothingIsRegisteredButTheRoutesFollowTheDefaults)
{
    std::string xml = kDevice;
    xml.replace(xml.find(" mutable=\"true\""), 15, "");
    Build(xml);
    EXPECT_EQ(items.size(), firstRecordItem);
    EXPECT_EQ(Description(), "<record-outputs/>");
    std::ostringstream values;
    records.WriteValues(values);
    EXPECT_EQ(values.str(), "");
    EXPECT_EQ(Words(0)[0], word(0x101, 0x401));

    // Read-back is not tried; a later change of a column is never reported
    // (its items have no id).
    records.ReadFromAppSpace(appSpace, device);
    EXPECT_EQ(device.reads[0], 0);
    ASSERT_TRUE(records.RouteInput(R(0), 2, 0, true));
    EXPECT_EQ(Column(2), 0u);
    EXPECT_EQ(Pass(), "");
    EXPECT_EQ(device.tables[0][2], word(0x103, 0x401));
}

TEST_F(RecordOutputsTest, ALoopbackAheadOfTheRecordsShiftsTheirMediumAndHighColumnsByTwo)
{
    std::string xml = R"(<device><routing num="16"/><inputs>)";
    for (int i = 0; i < 8; ++i)
        xml += "<analogue pin=\"" + std::to_string(0x101 + i) + "\"/>";
    xml += R"(</inputs><outputs/><record-outputs mutable="">
        <loopback pin="0x409"/><loopback pin="0x40A"/>)";
    for (int i = 0; i < 8; ++i)
        xml += "<record pin=\"" + std::to_string(0x401 + i) + "\" input=\"" + std::to_string(i) + "\"/>";
    xml += "</record-outputs></device>";
    Build(xml);

    for (size_t i = 2; i < 10; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(R(i).DefaultColumn(0), i);
        EXPECT_EQ(R(i).DefaultColumn(1), i);
        EXPECT_EQ(R(i).DefaultColumn(2), i);
        EXPECT_EQ(R(i).HardwareInput(1).Value(), i);
    }
    EXPECT_NE(Description().find("<record default-source-l=\"2\" default-source-m=\"2\" default-source-h=\"2\">"),
              std::string::npos);
    // The medium list holds the loopback columns first, then the inputs'.
    ASSERT_EQ(records.ColumnList(1).size(), 10u);
    EXPECT_TRUE(records.ColumnList(1)[1]->loopback);
    EXPECT_EQ(records.ColumnList(1)[2]->sourceIndex, 0u);
    EXPECT_EQ(records.ColumnList(1)[2]->routeIndex[1], 0u);
}

TEST_F(RecordOutputsTest, TakingAHeldColumnSwapsThePairs)
{
    Build(kDevice);
    Set(R(0).HardwareInput(0), "4");

    // Record output 4 takes 0's former column; the partners follow.
    EXPECT_EQ(Column(0), 4u);
    EXPECT_EQ(Column(1), 5u);
    EXPECT_EQ(Column(4), 0u);
    EXPECT_EQ(Column(5), 1u);
    EXPECT_EQ(records.Holders(0)[4], 0u);
    EXPECT_EQ(records.Holders(0)[0], 4u);
    EXPECT_EQ(records.Holders(0)[1], 5u);
    // Only the left items are reported, each once.
    const std::string echo = Pass();
    EXPECT_NE(echo.find(Line(0)), std::string::npos) << echo;
    EXPECT_NE(echo.find(Line(4)), std::string::npos) << echo;
    EXPECT_EQ(countOf(echo, "<item "), 2u) << echo;
    EXPECT_EQ(R(0).HardwareInput(0).Value(), 4u);
    EXPECT_EQ(R(4).HardwareInput(0).Value(), 0u);

    // The routes of the columns changed destination and reached the device.
    EXPECT_EQ(device.tables[0][0], word(0x101, 0x405));
    EXPECT_EQ(device.tables[0][1], word(0x102, 0x406));
    EXPECT_EQ(device.tables[0][4], word(0x201, 0x401));
    EXPECT_EQ(device.tables[0][5], word(0x202, 0x402));
    // Other bands are untouched.
    EXPECT_EQ(Column(0, 1), 0u);
    EXPECT_EQ(Pass(), "");
}

TEST_F(RecordOutputsTest, RefusedColumnsPutTheItemBack)
{
    Build(kDevice);
    struct Case
    {
        uint32_t band;
        const char* value;
        const char* why;
    };
    // At medium rates columns 4 and 5 are the loopback pair.
    for (const Case& refused :
         {Case{0, "3", "the right channel of an input pair"}, Case{0, "8", "past the columns"},
          Case{1, "5", "the right channel of the loopback pair"}, Case{1, "6", "past the medium columns"}})
    {
        SCOPED_TRACE(refused.why);
        Set(R(2).HardwareInput(refused.band), refused.value);
        EXPECT_EQ(R(2).HardwareInput(refused.band).Value(), 2u);
        EXPECT_EQ(Column(2, refused.band), 2u);
        EXPECT_EQ(Column(3, refused.band), 3u);
        EXPECT_EQ(Pass(), Line(2, refused.band));
    }
    // What reached the device are the routes of the defaults.
    EXPECT_EQ(device.tables[0][2], word(0x103, 0x403));
    EXPECT_EQ(device.tables[0][3], word(0x104, 0x404));
}

TEST_F(RecordOutputsTest, TheLoopbackColumnMovesTheLoopbackOutputsPins)
{
    Build(kDevice);
    auto& loopbackLeft = outputs.At(2);
    Set(R(2).HardwareInput(0), "6");
    EXPECT_EQ(Column(2), 6u);
    EXPECT_EQ(Column(3), 7u);
    EXPECT_EQ(Column(6), 2u);
    EXPECT_EQ(Column(7), 3u);
    // The loopback signal now reaches record outputs 2 and 3; their former
    // columns go to the loopback record outputs.
    EXPECT_EQ(loopbackLeft.Pin(0), 0x403u);
    EXPECT_EQ(outputs.At(3).Pin(0), 0x404u);
    Pass();
    EXPECT_EQ(device.tables[0][2], word(0x103, 0x407));
    EXPECT_EQ(device.tables[0][8], word(0, 0x403));
    EXPECT_EQ(device.tables[0][9], word(0, 0x404));

    // Back again: the loopback output's pin returns to its own channel.
    Set(R(2).HardwareInput(0), "2");
    EXPECT_EQ(loopbackLeft.Pin(0), 0x407u);
    Pass();
    EXPECT_EQ(device.tables[0][8], word(0, 0x407));
    EXPECT_EQ(device.tables[0][2], word(0x103, 0x403));
}

TEST_F(RecordOutputsTest, RestoreCommandsBringBackTheDefaultColumnsOfTheirBand)
{
    Build(kDevice);
    Set(R(0).HardwareInput(0), "4");
    Set(R(2).HardwareInput(0), "6");
    Set(R(0).HardwareInput(1), "2");
    Pass();

    const uint32_t restoreLow = firstRecordItem + 10;
    items.at(restoreLow)->SetValue("true");
    for (size_t i = 0; i < records.Count(); ++i)
    {
        EXPECT_EQ(Column(i), i) << i;
        EXPECT_EQ(records.Holders(0)[i], i);
    }
    EXPECT_EQ(outputs.At(2).Pin(0), 0x407u);
    const std::string echo = Pass();
    EXPECT_EQ(echo.find("restore-input"), std::string::npos);
    EXPECT_EQ(countOf(echo, "<item "), 4u) << echo; // record outputs 0, 2, 4 and 6
    EXPECT_EQ(std::vector<uint32_t>(device.tables[0].begin(), device.tables[0].begin() + 10), Words(0));
    EXPECT_EQ(device.tables[0][0], word(0x101, 0x401));
    EXPECT_EQ(device.tables[0][8], word(0, 0x407));
    // The medium band keeps its own choice until its command is given; the
    // command reaches the handler again on every set.
    EXPECT_EQ(Column(0, 1), 2u);
    items.at(restoreLow + 1)->SetValue("true");
    EXPECT_EQ(Column(0, 1), 0u);
    Set(R(0).HardwareInput(1), "2");
    items.at(restoreLow + 1)->SetValue("true");
    EXPECT_EQ(Column(0, 1), 0u);
}

TEST_F(RecordOutputsTest, SnapshotsRestoreTheLeftColumnsAndTheRightOnesFollow)
{
    Build(kDevice);
    Set(R(0).HardwareInput(0), "4");
    Set(R(2).HardwareInput(2), "0");
    Pass();

    // The loopback pair holds columns 4 and 5 of the medium and high bands,
    // which lack the S/PDIF pair's record outputs.
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("device");
    document.InsertEndChild(root);
    records.SaveSnapshot(root, document);
    tinyxml2::XMLPrinter printer(nullptr, true);
    document.Print(&printer);
    EXPECT_EQ(std::string(printer.CStr()),
              "<device><record-outputs><record hardware-input=\"4\" hardware-input-m=\"0\" hardware-input-h=\"2\"/>"
              "<record/><record hardware-input=\"2\" hardware-input-m=\"2\" hardware-input-h=\"0\"/><record/>"
              "<record hardware-input=\"0\" hardware-input-m=\"0\" hardware-input-h=\"0\"/><record/>"
              "<record hardware-input=\"6\" hardware-input-m=\"4\" hardware-input-h=\"4\"/><record/>"
              "</record-outputs></device>");

    items.at(firstRecordItem + 10)->SetValue("true");
    items.at(firstRecordItem + 12)->SetValue("true");
    Pass();
    ASSERT_EQ(Column(0), 0u);

    records.LoadSnapshot(root->FirstChildElement("record-outputs"));
    EXPECT_EQ(Column(0), 4u);
    EXPECT_EQ(Column(1), 5u);
    EXPECT_EQ(Column(4), 0u);
    EXPECT_EQ(Column(5), 1u);
    EXPECT_EQ(Column(2, 2), 0u);
    EXPECT_EQ(Column(3, 2), 1u);
    EXPECT_EQ(Column(0, 2), 2u);
    const std::string echo = Pass();
    EXPECT_NE(echo.find(Line(0)), std::string::npos) << echo;
    EXPECT_NE(echo.find(Line(2, 2)), std::string::npos) << echo;
    EXPECT_EQ(device.tables[0][0], word(0x101, 0x405));
    EXPECT_EQ(device.tables[2][0], word(0x101, 0x403));

    // Hexadecimal, a column out of range, and a text that does not read.
    tinyxml2::XMLDocument handMade;
    handMade.Parse("<record-outputs><record hardware-input=\"0x2\"/><record/>"
                   "<record hardware-input=\"9\"/><record/><record hardware-input=\"x\"/></record-outputs>");
    records.LoadSnapshot(handMade.RootElement());
    EXPECT_EQ(Column(0), 2u);
    EXPECT_EQ(R(0).HardwareInput(0).Value(), 2u);
    EXPECT_EQ(R(2).HardwareInput(0).Value(), Column(2));
    EXPECT_EQ(Column(4), 0u);

    // A number followed by other text reads as the number.
    tinyxml2::XMLDocument unreadable;
    unreadable.Parse("<record-outputs><record hardware-input=\"x\"/></record-outputs>");
    records.LoadSnapshot(unreadable.RootElement());
    EXPECT_EQ(Column(0), 0u);
    tinyxml2::XMLDocument trailing;
    trailing.Parse("<record-outputs><record hardware-input=\"2abc\"/></record-outputs>");
    records.LoadSnapshot(trailing.RootElement());
    EXPECT_EQ(R(0).HardwareInput(0).Value(), 2u);
    EXPECT_EQ(Column(0), 2u);
}

// Every record output of the band holds the column it reports, and each
// column has one holder.
void expectOneHolderPerColumn(Rig& rig, uint32_t band)
{
    const auto& holders = rig.records.Holders(band);
    std::vector<int> held(holders.size(), 0);
    for (const auto& recordOutput : rig.records.All())
    {
        if (!recordOutput->ExistsIn(band))
            continue;
        const uint32_t column = recordOutput->CurrentColumn(band);
        ASSERT_LT(column, holders.size());
        EXPECT_EQ(++held[column], 1) << "column " << column << " of band " << band;
        EXPECT_EQ(holders[column], static_cast<uint32_t>(recordOutput->Index())) << "column " << column;
    }
}

TEST_F(RecordOutputsTest, ASnapshotNamingAColumnTwiceGivesItToTheFirstAndKeepsTheOthersWhole)
{
    Build(kDevice);
    // At medium rates the loopback pair holds columns 4 and 5.
    Set(R(2).HardwareInput(1), "4");
    Pass();
    ASSERT_EQ(Column(6, 1), 2u);

    // Record output 0 asks for 2, record output 2 for the loopback column it
    // holds, and the loopback record output for it too (as a model without
    // that channel in the band writes 0 for it); a column past the band's
    // list leaves record output 4 alone.
    tinyxml2::XMLDocument snapshot;
    snapshot.Parse("<record-outputs><record hardware-input-m=\"2\"/><record/><record hardware-input-m=\"4\"/>"
                   "<record/><record hardware-input=\"9\"/><record/><record hardware-input-m=\"4\"/><record/>"
                   "</record-outputs>");
    records.LoadSnapshot(snapshot.RootElement());
    EXPECT_EQ(Column(0, 1), 2u);
    EXPECT_EQ(Column(1, 1), 3u);
    EXPECT_EQ(Column(2, 1), 4u);
    EXPECT_EQ(Column(6, 1), 0u);
    EXPECT_EQ(Column(7, 1), 1u);
    EXPECT_EQ(Column(4), 4u);
    expectOneHolderPerColumn(*this, 1);
    expectOneHolderPerColumn(*this, 0);
    // The loopback signal reaches the record output reporting its column,
    // and every route names the record output that holds its column.
    EXPECT_EQ(outputs.At(2).Pin(1), 0x403u);
    const std::string echo = Pass();
    EXPECT_NE(echo.find(Line(0, 1)), std::string::npos) << echo;
    EXPECT_NE(echo.find(Line(6, 1)), std::string::npos) << echo;
    EXPECT_EQ(device.tables[1][0], word(0x101, 0x407));
    EXPECT_EQ(device.tables[1][2], word(0x103, 0x401));
    EXPECT_EQ(device.tables[1][6], word(0, 0x403));
}

// The device's router as the model writes it by default, for every band.
void copyDefaults(Rig& rig, RouterDevice& device)
{
    for (uint32_t band = 0; band < 3; ++band)
    {
        const auto words = rig.Words(band);
        std::copy(words.begin(), words.end(), device.tables[band].begin());
    }
}

TEST_F(RecordOutputsTest, MountReadsTheColumnsBackFromTheDevicesRouter)
{
    Build(kDevice);
    // The device was left with inputs 3/4 on record outputs 0/1, the
    // loopback pair on 2/3 and inputs 1/2 on the loopback record outputs.
    copyDefaults(*this, device);
    const std::vector<uint32_t> low = {word(0x101, 0x407), word(0x102, 0x408), word(0x103, 0x401), word(0x104, 0x402),
                                       word(0x201, 0x405), word(0x202, 0x406), word(0, 0x101),     word(0, 0x102),
                                       word(0x601, 0x403), word(0x602, 0x404)};
    std::copy(low.begin(), low.end(), device.tables[0].begin());

    records.ReadFromAppSpace(appSpace, device);
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(Column(0), 2u);
    EXPECT_EQ(Column(1), 3u);
    EXPECT_EQ(Column(2), 6u);
    EXPECT_EQ(Column(3), 7u);
    EXPECT_EQ(Column(4), 4u);
    EXPECT_EQ(Column(6), 0u);
    EXPECT_EQ(Column(7), 1u);
    EXPECT_EQ(R(0).HardwareInput(0).Value(), 2u);
    EXPECT_EQ(R(6).HardwareInput(0).Value(), 0u);
    // The model's routes now say what the device's say (the loopback output
    // has no source of its own here).
    EXPECT_EQ(outputs.At(2).Pin(0), 0x403u);
    const auto words = Words(0);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(words[i], low[i]) << i;
    EXPECT_EQ(words[8], word(0, 0x403));
    // The other bands held the defaults.
    EXPECT_EQ(Column(0, 1), 0u);
    EXPECT_EQ(Column(2, 2), 2u);
}

TEST_F(RecordOutputsTest, MountFallsBackToTheDefaultColumns)
{
    struct Case
    {
        const char* why;
        std::function<void(RouterDevice&)> spoil;
        bool loopbackPlays; // the model's loopback output plays PB 1-2
        int pauses;
        size_t errorLines;
        int mediumReads; // a band that names no record output ends the reading
        bool keepsLow;   // the columns read back from the band are taken
        bool keepsMedium;
    };
    const std::vector<Case> cases = {
        // Only the band read incompletely takes its defaults.
        {"a router that never names every record output", [](RouterDevice& d) { d.tables[0][8] = 0; }, true, 99, 0, 1,
         false, true},
        // A new unit's router: the loopback entries right after the record
        // outputs', where the model has the outputs' routes.
        {"a router laid out otherwise",
         [](RouterDevice& d) {
             for (uint32_t band = 0; band < 2; ++band)
             {
                 const size_t records = band == 0 ? 6 : 4;
                 auto& table = d.tables[band];
                 std::fill(table.begin() + records, table.end(), 0);
                 table[records] = word(0, 0x407);
                 table[records + 1] = word(0, 0x408);
             }
         },
         true, 0, 0, 1, false, false},
        // The server itself writes an entry from pin 0 for a loopback output
        // that plays nothing: no sign of a router never given.
        {"a silent loopback output", [](RouterDevice&) {}, false, 0, 0, 1, true, true},
        {"a loopback output that plays", [](RouterDevice&) {}, true, 0, 0, 1, true, true},
        {"a device that fails every read", [](RouterDevice& d) { d.failingReads = 1000; }, true, 99, 100, 0, false,
         false},
        {"a device without a router", [](RouterDevice& d) { d.routing = false; }, true, 0, 0, 0, false, false},
    };
    for (const Case& fallback : cases)
    {
        SCOPED_TRACE(fallback.why);
        Rig rig;
        rig.Build(kDevice);
        // Without the fault, record outputs 0/1 and 2/3 would read back
        // swapped.
        copyDefaults(rig, rig.device);
        auto& low = rig.device.tables[0];
        low[0] = word(0x101, 0x403);
        low[1] = word(0x102, 0x404);
        low[2] = word(0x103, 0x401);
        low[3] = word(0x104, 0x402);
        // So at medium rates: each column's route, in its place, records on
        // the record output that holds it.
        auto& medium = rig.device.tables[1];
        medium[0] = word(0x101, 0x403);
        medium[1] = word(0x102, 0x404);
        medium[2] = word(0x103, 0x401);
        medium[3] = word(0x104, 0x402);
        fallback.spoil(rig.device);
        if (fallback.loopbackPlays)
        {
            ASSERT_TRUE(rig.outputs.At(2).RouteSource(rig.inputs.At(6)->SourceId()));
        }

        ErrorCapture errors;
        rig.records.ReadFromAppSpace(rig.appSpace, rig.device);
        const std::string lines = errors.Take();
        EXPECT_EQ(rig.Column(0), fallback.keepsLow ? 2u : 0u);
        EXPECT_EQ(rig.Column(2), fallback.keepsLow ? 0u : 2u);
        EXPECT_EQ(rig.pauses, fallback.pauses);
        EXPECT_EQ(rig.device.reads[1], fallback.mediumReads);
        EXPECT_EQ(rig.device.reads[0] > 0, rig.device.routing);
        EXPECT_EQ(countOf(lines, " -ERROR- Error getting the router. Num entries = 10. Range = 0"), fallback.errorLines)
            << lines;
        EXPECT_EQ(rig.router.Table(0).Routes()[0].destination, fallback.keepsLow ? &rig.R(2) : &rig.R(0));
        EXPECT_EQ(rig.Column(0, 1), fallback.keepsMedium ? 2u : 0u);
        EXPECT_EQ(rig.router.Table(1).Routes()[2].destination, fallback.keepsMedium ? &rig.R(0) : &rig.R(2));
        expectOneHolderPerColumn(rig, 0);
        expectOneHolderPerColumn(rig, 1);
    }
}

// Every table the model writes is read back as it stands, whatever its
// entries' sources: a column that records silence on the loopback pair's own
// channel gives an entry from pin 0 to that channel's pin, as a new unit's
// loopback entry is.
TEST_F(RecordOutputsTest, MountTakesTheColumnsOfEveryTableTheModelWrote)
{
    struct Case
    {
        const char* why;
        bool loopbackPlays; // PB 1-2, in the model written and the one mounted
        bool spdifSilent;   // the S/PDIF pair has no signal at low rates
    };
    for (const Case& state :
         {Case{"the S/PDIF column silent on the loopback channel", true, true},
          Case{"and the loopback pair unfed", false, true}, Case{"the S/PDIF column playing", true, false}})
    {
        SCOPED_TRACE(state.why);
        Rig written;
        written.Build(kDevice);
        if (state.loopbackPlays)
        {
            ASSERT_TRUE(written.outputs.At(2).RouteSource(written.inputs.At(6)->SourceId()));
        }
        // Low rates: record outputs 0/1 take inputs 3/4, the loopback record
        // outputs the S/PDIF pair, whose record outputs take the loopback
        // column; medium rates: record outputs 2/3 take the loopback column.
        written.Set(written.R(0).HardwareInput(0), "2");
        written.Set(written.R(6).HardwareInput(0), "4");
        written.Set(written.R(2).HardwareInput(1), "4");
        if (state.spdifSilent)
        {
            written.inputs.At(4)->SetEnabled(false);
            written.inputs.At(5)->SetEnabled(false);
            written.records.FollowInputAvailability(0);
        }
        written.Pass();
        ASSERT_EQ(written.Column(4), 6u);
        ASSERT_EQ(written.Column(6), 4u);
        ASSERT_EQ(written.device.tables[0][4] >> 12, state.spdifSilent ? 0u : 0x201u);

        Rig mounted;
        mounted.Build(kDevice);
        if (state.loopbackPlays)
        {
            ASSERT_TRUE(mounted.outputs.At(2).RouteSource(mounted.inputs.At(6)->SourceId()));
        }
        mounted.device.tables = written.device.tables;
        mounted.records.ReadFromAppSpace(mounted.appSpace, mounted.device);
        for (uint32_t band = 0; band < 3; ++band)
        {
            for (size_t i = 0; i < mounted.records.Count(); ++i)
            {
                if (!mounted.R(i).ExistsIn(band))
                    continue;
                EXPECT_EQ(mounted.Column(i, band), written.Column(i, band))
                    << "record output " << i << " band " << band;
            }
            expectOneHolderPerColumn(mounted, band);
        }
        // Written back, the tables are the ones read.
        mounted.router.WriteToHardware(mounted.device);
        if (state.spdifSilent)
        {
            mounted.inputs.At(4)->SetEnabled(false);
            mounted.inputs.At(5)->SetEnabled(false);
            mounted.records.FollowInputAvailability(0);
            mounted.router.WriteToHardware(mounted.device);
        }
        EXPECT_EQ(mounted.device.tables, written.device.tables);
    }
}

// With the analogue outputs absent at high rates, the loopback route of the
// high band is entry 4, where the low band has a record output's route.
TEST_F(RecordOutputsTest, MountTellsTheLoopbackRouteByItsPlaceInEachBand)
{
    std::string xml = kDevice;
    for (const char* output : {"<analogue name=\"Out 1\" pin=\"0x101\"", "<analogue name=\"Out 2\" pin=\"0x102\""})
        xml.replace(xml.find(output), std::string(output).size(), std::string(output) + " pin-h=\"0\"");
    Build(xml);
    copyDefaults(*this, device);
    ASSERT_EQ(records.ColumnList(2)[4]->routeIndex[2], 4u);
    // The loopback record output takes input 3's column at high rates, and
    // the loopback outputs play the playback pair.
    Set(R(6).HardwareInput(2), "2");
    Pass();
    ASSERT_EQ(Column(2, 2), 4u);

    Rig mounted;
    mounted.Build(xml);
    mounted.device.tables = device.tables;
    for (uint32_t band = 0; band < 3; ++band)
    {
        auto& table = mounted.device.tables[band];
        const uint32_t loopback = records.ColumnList(band)[band == 0 ? 6 : 4]->routeIndex[band];
        table[loopback] = word(0x601, table[loopback] & 0xFFF);
        table[loopback + 1] = word(0x602, table[loopback + 1] & 0xFFF);
    }
    mounted.records.ReadFromAppSpace(mounted.appSpace, mounted.device);
    EXPECT_EQ(mounted.Column(6, 2), 2u);
    EXPECT_EQ(mounted.Column(7, 2), 3u);
    EXPECT_EQ(mounted.Column(2, 2), 4u);
    EXPECT_EQ(mounted.Column(3, 2), 5u);
    expectOneHolderPerColumn(mounted, 2);
    // Written back, the tables name every record output once more, as the
    // next mount needs them to.
    EXPECT_EQ(mounted.outputs.At(2).Pin(2), 0x403u);
    mounted.router.WriteToHardware(mounted.device);
    for (size_t i = 0; i < mounted.records.Count(); ++i)
    {
        if (!mounted.R(i).ExistsIn(2))
            continue;
        const uint32_t pin = mounted.R(i).Pin(2);
        EXPECT_EQ(std::count_if(mounted.device.tables[2].begin(), mounted.device.tables[2].end(),
                                [pin](uint32_t w) { return (w & 0xFFF) == pin; }),
                  1)
            << "record output " << i;
    }
}

TEST_F(RecordOutputsTest, FaultsOfTheDescription)
{
    struct Case
    {
        const char* section;
        const char* error;
    };
    for (const Case& fault :
         {Case{"<record pin=\"1\"/>", "The number of record outputs must be even"},
          Case{"<record pin=\"1\"/><record input=\"1\"/>", "Missing pin='xx' attribute"},
          Case{"<record pin=\"1\"/><record pin=\"two\"/>", "XML unsigned integer parsing error: two"}})
    {
        SCOPED_TRACE(fault.section);
        Root owner;
        Collection collection(&owner, &inputs, &outputs, &router);
        ParsedXml parsed(std::string("<record-outputs>") + fault.section + "</record-outputs>");
        ErrorCapture errors;
        EXPECT_EQ(errorOf([&] { collection.ReadDeviceXml(parsed.root()); }), fault.error);
    }
    Build(kDevice);
    EXPECT_EQ(errorOf([&] { R(0).SetColumn(0, 3); }), "Unrecognised sample rate range");
}

// A reference interface mounted as the server mounts it, on a device whose
// router keeps what it is given.
struct MountedReference
{
    MountedReference(const std::string& text, RouterDevice& device) : device(device)
    {
        // The device runs the firmware of the file (version field at 0).
        device.memory.at(0) = 0xFF;
        device.memory.at(1) = 0x0F;
        description.Parse(text);
        model = createDeviceModel("Quindel", device);
        model->SetClassName("Quindel");
        model->ReadDeviceXml(description.Root(), items);
        model->RecordOutputsFeature().SetRouterReadPause([this] { ++pauses; });
        std::ostringstream values;
        model->Initialise(values);
        bundle = values.str();
    }
    uint32_t IdOf(const std::string& name)
    {
        std::ostringstream text;
        model->Write(text, true);
        const std::string tag = "<" + name + " id=\"";
        const auto at = text.str().find(tag);
        return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(text.str().substr(at + tag.size())));
    }

    RouterDevice& device;
    DeviceDescriptionFile description;
    std::unique_ptr<Dice3::DeviceModel> model;
    ItemList items;
    int pauses = 0;
    std::string bundle;
};

std::string referenceText()
{
    std::ifstream in(testsupport::sourceDir() / "resources" / "Devices" / "Quindel QB.xml");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RecordOutputsOfAMountedDevice, TheRouterIsReadBackAtTheNextMount)
{
    RouterDevice device(0x2000);
    for (auto& table : device.tables)
        table.assign(64, 0);
    uint32_t columnItem = 0;
    {
        // A router the device was never given: the defaults, and the router
        // is written.
        ErrorCapture quiet;
        MountedReference first(referenceText(), device);
        EXPECT_EQ(first.pauses, 99);
        auto& records = first.model->RecordOutputsFeature();
        ASSERT_EQ(records.Count(), 20u);
        EXPECT_EQ(records.At(2)->CurrentColumn(0), 2u);
        const auto words = first.model->RouterFeature().Table(0).Words();
        EXPECT_EQ(std::vector<uint32_t>(device.tables[0].begin(), device.tables[0].begin() + words.size()), words);

        // Record outputs register right after the outputs, before clocking.
        columnItem = records.At(0)->HardwareInput(0).Id();
        EXPECT_NE(columnItem, 0u);
        EXPECT_NE(first.bundle.find(valueLine(columnItem, "0")), std::string::npos);
        const std::string description = [&] {
            std::ostringstream text;
            first.model->Write(text, true);
            return text.str();
        }();
        const auto outputsEnd = description.find("</outputs>");
        const auto recordsAt = description.find("<record-outputs>");
        ASSERT_NE(recordsAt, std::string::npos);
        EXPECT_EQ(recordsAt, outputsEnd + 10);
        EXPECT_LT(description.find("</record-outputs>"), description.find("<clocking>"));

        // Record channel 1 (record output 2) takes the column of input 3.
        first.items.at(records.At(2)->HardwareInput(0).Id())->SetValue("4");
        std::ostringstream echo;
        first.model->Update(echo, true);
        EXPECT_NE(echo.str().find(valueLine(records.At(2)->HardwareInput(0).Id(), "4")), std::string::npos);
    }
    MountedReference again(referenceText(), device);
    EXPECT_EQ(again.pauses, 0);
    auto& records = again.model->RecordOutputsFeature();
    EXPECT_EQ(records.At(2)->CurrentColumn(0), 4u);
    EXPECT_EQ(records.At(3)->CurrentColumn(0), 5u);
    EXPECT_EQ(records.At(4)->CurrentColumn(0), 2u);
    EXPECT_NE(again.bundle.find(valueLine(records.At(2)->HardwareInput(0).Id(), "4")), std::string::npos);
}

TEST(RecordOutputsOfAMountedDevice, WithoutMutableTheLaterItemsMoveDown)
{
    RouterDevice device(0x2000);
    std::string text = referenceText();
    const auto at = text.find("<record-outputs mutable=\"true\">");
    ASSERT_NE(at, std::string::npos);
    const uint32_t locked = MountedReference(text, device).IdOf("locked");
    text.replace(at, 32, "<record-outputs>");
    MountedReference fixed(text, device);
    // 18 record channels and the loopback pair: 10 left record outputs, of
    // which 8 exist at medium and 6 at high rates, and the restore commands.
    EXPECT_EQ(fixed.IdOf("locked"), locked - (10 + 8 + 6 + 3));
    EXPECT_EQ(fixed.IdOf("hardware-input"), 0u);
    EXPECT_EQ(fixed.bundle.find("restore-input"), std::string::npos);
}

} // namespace
