// The device's own items: snapshots (save, load, backup and restore), named
// presets and the family preset tests, and the seal-broken flag.

#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "common/Base64.h"
#include "common/Logging.h"
#include "server/model/AppStorageBlock.h"
#include "server/model/DeviceDescription.h"
#include "server/model/DeviceFamilies.h"
#include "server/model/Dice3Device.h"
#include "server/model/Pal2DeviceDelegate.h"
#include "tests/model/FakeHardwareDevice.h"
#include "tests/model/ModelFixture.h"
#include "tests/model/ModelTestSupport.h"
#include "tests/support/TempDir.h"

using namespace modeltest;

namespace {

// Item ids shared by both fixtures ("Moravel MC (2nd Gen)" and the Velk
// stand-in "Moravel MB (2nd Gen)").
enum : uint32_t
{
    idNickname = 2,
    idSealBroken = 3,
    idSnapshot = 4,
    idSaveSnapshot = 5,
    idPreset = 6,
};

// A snapshot text: the document's bytes and a terminating zero, in Base64.
std::string snapshotText(const std::string& document)
{
    return Base64Encode(document.c_str(), document.size() + 1);
}

// The value a line of the echo gives item `id`, or nothing.
std::optional<std::string> echoed(const std::string& echo, uint32_t id)
{
    const std::string start = "<item id=\"" + std::to_string(id) + "\" value=\"";
    const size_t at = echo.find(start);
    if (at == std::string::npos)
        return std::nullopt;
    const size_t end = echo.find('"', at + start.size());
    return echo.substr(at + start.size(), end - at - start.size());
}

struct SnapshotTest : ::testing::Test
{
    void SetUp() override
    {
        ASSERT_TRUE(dev.Load());
        ErrorCapture quiet;
        dev.Initialise();
        dev.model().MarkChanged();
        dev.model().ClockingFeature().MarkChanged();
        dev.Poll();
        dev.Poll();
    }
    // The clocking element's Dante preferred master: the one snapshot value
    // of this fixture, which has no channels.
    bool Dante() { return dev.model().ClockingFeature().DantePreferredMaster().Value(); }
    uint32_t idDante() { return dev.model().ClockingFeature().DantePreferredMaster().Id(); }

    MountedDevice dev{"Velk", 0x8202};
};

} // namespace

TEST_F(SnapshotTest, SaveSnapshotIsEchoedOnceAndTheItemIsEmptiedAfterwards)
{
    // A command: "false" saves as well.
    const std::string echo = dev.Set({{idSaveSnapshot, "false"}});
    const std::string text = echoed(echo, idSnapshot).value_or("");
    ASSERT_EQ(echo, item(idSnapshot, text));

    // Indented, no declaration, the clock's time, the features in their
    // order, and a terminating zero.
    const std::string document = "<device timestamp=\"1000000\">\n"
                                 "    <outputs/>\n"
                                 "    <record-outputs/>\n"
                                 "    <inputs/>\n"
                                 "    <mixer>\n"
                                 "        <mixes/>\n"
                                 "        <inputs/>\n"
                                 "    </mixer>\n"
                                 "    <settings/>\n"
                                 "    <clocking dante-preferred-master=\"false\"/>\n"
                                 "    <monitoring/>\n"
                                 "</device>\n";
    EXPECT_EQ(Base64Decode(text), document + std::string(1, '\0'));

    EXPECT_EQ(dev.model().Snapshot().Value(), "");
    EXPECT_EQ(dev.Values().find(text), std::string::npos);
    EXPECT_EQ(dev.Set({{idNickname, "Next"}}), item(idNickname, "Next"));
}

// A flood of saves sends the clients one snapshot a poll period: a save
// after one went out waits for the next poll, saves while one waits are
// answered by it, and the poll makes it from the device as it is then.
TEST_F(SnapshotTest, SavesAfterOneWentOutWaitForThePollAndShareOneSnapshot)
{
    ASSERT_TRUE(echoed(dev.Set({{idSaveSnapshot, "true"}}), idSnapshot).has_value());
    EXPECT_EQ(dev.Set({{idSaveSnapshot, "true"}}), "");
    EXPECT_EQ(dev.Set({{idDante(), "true"}}), item(idDante(), "true"));
    EXPECT_EQ(dev.Set({{idSaveSnapshot, "true"}}), "");
    // The full bundle carries no snapshot while one waits.
    EXPECT_EQ(echoed(dev.Values(), idSnapshot).value_or(""), "");

    const std::string polled = dev.Poll();
    EXPECT_EQ(countOf(polled, "<item id=\"" + std::to_string(idSnapshot) + "\" value=\""), 1u) << polled;
    EXPECT_NE(Base64Decode(echoed(polled, idSnapshot).value_or("")).find("dante-preferred-master=\"true\""),
              std::string::npos);
    EXPECT_EQ(dev.model().Snapshot().Value(), "");

    // That one went out in the new period: the next save waits again; a
    // poll with no save waiting sends none, and after a period without a
    // snapshot a save is answered at once.
    EXPECT_EQ(dev.Set({{idSaveSnapshot, "true"}}), "");
    EXPECT_TRUE(echoed(dev.Poll(), idSnapshot).has_value());
    EXPECT_FALSE(echoed(dev.Poll(), idSnapshot).has_value());
    EXPECT_TRUE(echoed(dev.Set({{idSaveSnapshot, "true"}}), idSnapshot).has_value());
}

TEST_F(SnapshotTest, SavedSnapshotRestoresTheDeviceAndIsEchoedEmpty)
{
    EXPECT_EQ(dev.Set({{idDante(), "true"}}), item(idDante(), "true"));
    const std::string saved = echoed(dev.Set({{idSaveSnapshot, "true"}}), idSnapshot).value_or("");
    EXPECT_EQ(dev.Set({{idDante(), "false"}}), item(idDante(), "false"));

    EXPECT_EQ(dev.Set({{idSnapshot, saved}}), item(idSnapshot, "") + item(idDante(), "true"));
    EXPECT_TRUE(Dante());
    EXPECT_EQ(dev.model().Snapshot().Value(), "");
    EXPECT_TRUE(dev.model().IsFlashStorePending());
    EXPECT_EQ(dev.Poll(), "");
}

TEST_F(SnapshotTest, TextThatIsNotXmlIsLoggedAndChangesNothing)
{
    const struct
    {
        std::string text;
        std::string logged; // the decoded text
    } cases[] = {
        {snapshotText("<device><clocking dante-preferred-master=\"true\">"), "<device><clocking"},
        {snapshotText("plain words"), "plain words"},
        {"!not base64 at all", ""}, // decodes to nothing
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        ErrorCapture capture;
        EXPECT_EQ(dev.Set({{idSnapshot, c.text}}), item(idSnapshot, ""));
        const std::string log = capture.Take();
        // The line break before the text stays inside the line, escaped.
        EXPECT_NE(log.find(" -ERROR- Unable to load snapshot: \\n" + c.logged), std::string::npos) << log;
        EXPECT_EQ(countOf(log, " -ERROR- "), 1u) << log;
        EXPECT_FALSE(Dante());
    }
}

TEST_F(SnapshotTest, OnlyTheFirstDeviceElementAndItsKnownChildrenAreLoaded)
{
    const struct
    {
        const char* document;
        bool dante;
    } cases[] = {
        {"<device timestamp=\"x\"><unknown dante-preferred-master=\"true\"/>"
         "<clocking dante-preferred-master=\"true\"/><mixes/></device>",
         true},
        {"<other><clocking dante-preferred-master=\"true\"/></other>", false},
        {"<other/><device><clocking dante-preferred-master=\"true\"/></device>", true},
        {"<device><inner><clocking dante-preferred-master=\"true\"/></inner></device>", false},
        {"<device/><device><clocking dante-preferred-master=\"true\"/></device>", false},
        {"<?xml version=\"1.0\"?><device><clocking dante-preferred-master=\"1\"/></device>", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.document);
        ErrorCapture capture;
        EXPECT_EQ(dev.Set({{idSnapshot, snapshotText(c.document)}}).find(item(idSnapshot, "")), 0u);
        EXPECT_EQ(Dante(), c.dante);
        EXPECT_EQ(capture.Take(), "");
        dev.Set({{idDante(), "false"}});
    }
}

// ---- A feature that fails while loading ----

namespace {

// Fails to load an element with the attribute "fail", and every element
// while `failAll`; counts the failures.
class FailingFeature : public Snapshotable
{
public:
    void SaveSnapshot(tinyxml2::XMLElement*, tinyxml2::XMLDocument&) override {}
    void LoadSnapshot(const tinyxml2::XMLElement* element) override
    {
        if (!failAll && element->Attribute("fail") == nullptr)
            return;
        ++failures;
        ThrowError(BeginError() << "cannot load " << element->Name());
    }
    bool failAll = false;
    int failures = 0;
};

// A Velk model whose "outputs" element, and while the feature fails every
// load also its "clocking" element, goes to the failing feature.
class FailingModel : public Velk::DeviceModel
{
public:
    using Velk::DeviceModel::DeviceModel;
    FailingFeature failing;

protected:
    Snapshotable* SnapshotFeature(std::string_view name) override
    {
        if (name == "outputs" || (failing.failAll && name == "clocking"))
            return &failing;
        return Velk::DeviceModel::SnapshotFeature(name);
    }
};

struct FailingSnapshotTest : ::testing::Test
{
    void SetUp() override
    {
        DeviceDescriptionFile file;
        file.Load(fixtureFolder() / "Moravel MB (2nd Gen).xml");
        model.SetClock([] { return std::time_t(1000000); });
        model.ReadDeviceXml(file.Root(), items);
        std::ostringstream discarded;
        ErrorCapture quiet;
        model.Initialise(discarded);
        model.MarkChanged();
        model.ClockingFeature().MarkChanged();
        Pass();
        Pass();
    }
    std::string Set(uint32_t id, const std::string& text)
    {
        EXPECT_TRUE(setItemValue(items, id, text.c_str()));
        return Pass();
    }
    std::string Pass()
    {
        std::ostringstream stream;
        model.Update(stream, true);
        return stream.str();
    }

    FakeHardwareDevice hardware{256};
    FailingModel model{hardware};
    ItemList items;
};

} // namespace

TEST_F(FailingSnapshotTest, FeatureErrorRestoresTheBackupAndEchoesTheClientTextOnce)
{
    const std::string text =
        snapshotText("<device><clocking dante-preferred-master=\"true\"/><outputs fail=\"\"/><clocking/></device>");
    ErrorCapture capture;
    const std::string echo = Set(idSnapshot, text);
    EXPECT_EQ(countOf(echo, item(idSnapshot, text)), 1u) << echo;
    EXPECT_EQ(model.failing.failures, 1);
    EXPECT_FALSE(model.ClockingFeature().DantePreferredMaster().Value());
    EXPECT_EQ(model.Snapshot().Value(), "");
    EXPECT_EQ(Pass(), "");

    const std::string log = capture.Take();
    EXPECT_NE(log.find("cannot load outputs"), std::string::npos) << log;
    EXPECT_EQ(log.find("Unable to load snapshot"), std::string::npos) << log;
}

TEST_F(FailingSnapshotTest, FailedRestoreIsLoggedAndTheClientTextStillEchoed)
{
    model.failing.failAll = true;
    const std::string text = snapshotText("<device><clocking dante-preferred-master=\"true\"/></device>");
    ErrorCapture capture;
    EXPECT_EQ(Set(idSnapshot, text), item(idSnapshot, text));
    EXPECT_EQ(model.failing.failures, 2); // the snapshot, then the backup
    const std::string log = capture.Take();
    EXPECT_EQ(countOf(log, " -ERROR- Unable to load snapshot or restore backup. Device may be in inconsistent state"),
              1u)
        << log;
    EXPECT_EQ(Pass(), "");
}

// ---- Presets ----

namespace {

struct PresetCase
{
    const char* className;
    const char* preset;
    // mixer, inputs, outputs, monitoring, settings
    std::vector<bool> applies;
};

std::vector<bool> presetTests(Dice3::DeviceModel& model, const std::string& preset)
{
    return {model.PresetAppliesToMixer(preset), model.PresetAppliesToInputs(preset),
            model.PresetAppliesToOutputs(preset), model.PresetAppliesToMonitoring(preset),
            model.PresetAppliesToSettings(preset)};
}

} // namespace

TEST(PresetTests, EachFamilyLetsItsFeaturesTakePart)
{
    const std::vector<bool> mixerAndOutputs = {true, false, true, false, false};
    const PresetCase cases[] = {
        {"Quindel", "Dual ADAT", mixerAndOutputs},
        {"Quindel USB", "Dual ADAT", mixerAndOutputs},
        {"Velk", "Dual ADAT", mixerAndOutputs},
        {"Velk", "Direct Routing", mixerAndOutputs},
        {"Moravel", "Dual ADAT", {true, false, true, false, true}},
        {"Moravel", "dual adat", mixerAndOutputs},
        {"Moravel", "Dual ADAT ", mixerAndOutputs},
        {"Moravel", "Clear Custom Mix", mixerAndOutputs},
    };
    FakeHardwareDevice hardware;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.className) + " / " + c.preset);
        const auto model = createDeviceModel(c.className, hardware);
        EXPECT_EQ(presetTests(*model, c.preset), c.applies);
    }
    Dice3::DeviceModel base(hardware);
    EXPECT_EQ(presetTests(base, "Anything"), std::vector<bool>(5, true));
}

namespace {

// Records the preset tests asked, in order, with the name they were given.
class RecordingModel : public Moravel::DeviceModel
{
public:
    using Moravel::DeviceModel::DeviceModel;
    std::vector<std::string> asked;

    bool PresetAppliesToMixer(const std::string& name) override { return Record("mixer", name); }
    bool PresetAppliesToInputs(const std::string& name) override { return Record("inputs", name); }
    bool PresetAppliesToOutputs(const std::string& name) override { return Record("outputs", name); }
    bool PresetAppliesToMonitoring(const std::string& name) override { return Record("monitoring", name); }
    bool PresetAppliesToSettings(const std::string& name) override { return Record("settings", name); }

private:
    bool Record(const char* feature, const std::string& name)
    {
        asked.push_back(std::string(feature) + ":" + name);
        return false;
    }
};

} // namespace

TEST(PresetCommand, AnyNameIsPassedOnThroughTheTestsInOrderAndMarksTheModel)
{
    FakeHardwareDevice hardware(8192);
    RecordingModel model(hardware);
    DeviceDescriptionFile file;
    file.Load(fixtureFolder() / "Moravel MC (2nd Gen).xml");
    ItemList items;
    model.ReadDeviceXml(file.Root(), items);
    ASSERT_EQ(model.Presets().Id(), uint32_t(idPreset));

    for (const std::string name : {"Not In The List", "Not In The List", ""})
    {
        model.asked.clear();
        model.ClearDirty();
        EXPECT_TRUE(setItemValue(items, idPreset, name.c_str()));
        EXPECT_EQ(model.asked, (std::vector<std::string>{"mixer:" + name, "inputs:" + name, "outputs:" + name,
                                                         "monitoring:" + name, "settings:" + name}));
        EXPECT_TRUE(model.IsDirty());
    }
}

// ---- Seal-broken ----

TEST(SealBroken, ClientFalseIsEchoedOnlyAndTheNextFlashStoreSetsItAgain)
{
    MountedDevice dev; // Moravel MC (2nd Gen): App Storage, flash command 7
    std::span<uint8_t> block(dev.pal->appSpace.data() + 1024, kAppStorageBlockSize);
    resetAppStorageBlock(block);
    fixAppStorageChecksum(block);
    ASSERT_TRUE(dev.Load());
    ErrorCapture quiet;
    dev.Initialise();
    dev.Poll();
    dev.pal->commands.clear();
    dev.pal->notifications.clear();

    EXPECT_EQ(dev.Set({{idSealBroken, "false"}}), item(idSealBroken, "false"));
    EXPECT_TRUE(dev.pal->commands.empty());
    EXPECT_EQ(dev.Set({{idSealBroken, "false"}}), "");

    dev.now += 3;
    EXPECT_EQ(dev.Poll(), item(idSealBroken, "true"));
    EXPECT_EQ(dev.pal->notifications, (std::vector<uint32_t>{7}));
}

// ---- The reference description with every channel feature ----

namespace {

// "Moravel MD (3rd Gen)" from resources/Devices, mounted under a chosen class.
struct ReferenceDevice
{
    explicit ReferenceDevice(const std::string& className)
        : pal(std::make_shared<FakePalDevice>(0x8212, 8192))
        , delegate(pal)
    {
        delegate.mount();
        device =
            std::make_unique<Dice3DeviceImpl>(className, delegate, testsupport::sourceDir() / "resources" / "Devices");
        device->Model().SetClock([] { return std::time_t(1000000); });
        // The fake device's router never holds the record outputs' routes:
        // read it back without pausing between the attempts.
        device->Model().RecordOutputsFeature().SetRouterReadPause([] {});
        // Up-to-date firmware, whichever family the class names.
        device->Model().FirmwareFeature().SetFallbackInstalledVersion(0xFFFF);
        EXPECT_TRUE(device->Load());
        std::ostringstream discarded;
        device->Initialise(discarded);
        std::ostringstream description;
        device->WriteDescription(description);
        EXPECT_EQ(descriptionDocument.Parse(description.str().c_str()), tinyxml2::XML_SUCCESS);
        Set({});
    }

    // The id of the item at a path of element names below "device"; "*" is
    // the first child element.
    uint32_t Id(std::initializer_list<const char*> path)
    {
        const tinyxml2::XMLElement* element = descriptionDocument.RootElement();
        for (const char* name : path)
        {
            element = std::string_view(name) == "*" ? element->FirstChildElement() : element->FirstChildElement(name);
            if (element == nullptr)
            {
                ADD_FAILURE() << "no element " << name;
                return 0;
            }
        }
        return element->UnsignedAttribute("id");
    }

    std::string Set(const std::vector<std::pair<uint32_t, std::string>>& sets)
    {
        for (const auto& [id, text] : sets)
            EXPECT_TRUE(device->SetItemValue(id, text));
        std::ostringstream stream;
        device->ApplyChanges(stream);
        return stream.str();
    }

    std::shared_ptr<FakePalDevice> pal;
    Pal2::DeviceDelegate delegate;
    std::unique_ptr<Dice3DeviceImpl> device;
    tinyxml2::XMLDocument descriptionDocument;
};

} // namespace

// The outputs' half of the presets routes the outputs; until it routes, the
// mixer shows that a preset arrives, and the inputs that it does not.
TEST(PresetCommand, ReachesTheMixerButNotTheInputs)
{
    const struct
    {
        const char* className;
        const char* preset;
    } cases[] = {
        {"Moravel", "Dual ADAT"},
        {"Velk", "Dual ADAT"},
        {"Quindel USB", "Not In The List"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.className) + " / " + c.preset);
        ErrorCapture quiet;
        ReferenceDevice dev(c.className);
        const uint32_t idInputNickname = dev.Id({"inputs", "*", "nickname"});
        const uint32_t idRemoveInput = dev.Id({"mixer", "inputs", "remove-input"});
        const uint32_t idFreeInputs = dev.Id({"mixer", "inputs", "free-inputs"});

        const std::string cleared = dev.Set({{idInputNickname, "Vox"}, {idRemoveInput, "0"}});
        EXPECT_EQ(echoed(cleared, idFreeInputs), "16") << cleared;

        const std::string echo = dev.Set({{idPreset, c.preset}});
        EXPECT_NE(echoed(echo, idFreeInputs).value_or("16"), "16") << echo;
        EXPECT_EQ(echoed(echo, idInputNickname), std::nullopt) << echo;
        EXPECT_EQ(echoed(echo, idPreset), std::nullopt) << echo;
    }
}

// The text of one feature's element in a snapshot, empty when it has none.
std::string snapshotElement(const std::string& text, const char* name)
{
    tinyxml2::XMLDocument document;
    if (document.Parse(Base64Decode(text).c_str()) != tinyxml2::XML_SUCCESS)
        return {};
    const tinyxml2::XMLElement* element = document.RootElement()->FirstChildElement(name);
    if (element == nullptr)
        return {};
    tinyxml2::XMLPrinter printer;
    element->Accept(&printer);
    return printer.CStr();
}

TEST(SnapshotLoad, RestoresInputsOutputsRecordOutputsAndTheMixer)
{
    ErrorCapture quiet;
    ReferenceDevice dev("Moravel");
    const uint32_t idInputNickname = dev.Id({"inputs", "*", "nickname"});
    const uint32_t idOutputSource = dev.Id({"outputs", "*", "source"});
    const uint32_t idRecordInput = dev.Id({"record-outputs", "*", "hardware-input"});
    const uint32_t idRemoveInput = dev.Id({"mixer", "inputs", "remove-input"});
    const uint32_t idFreeInputs = dev.Id({"mixer", "inputs", "free-inputs"});

    const std::string before = dev.Set({{idSaveSnapshot, "true"}});
    const std::string saved = echoed(before, idSnapshot).value_or("");
    ASSERT_NE(saved, "") << before;
    const std::string changed =
        dev.Set({{idInputNickname, "Vox"}, {idOutputSource, "0"}, {idRecordInput, "2"}, {idRemoveInput, "0"}});
    ASSERT_EQ(echoed(changed, idRecordInput), "2") << changed;

    const std::string echo = dev.Set({{idSnapshot, saved}});
    EXPECT_EQ(echoed(echo, idSnapshot), "") << echo;
    EXPECT_EQ(echoed(echo, idInputNickname), "") << echo;
    EXPECT_NE(echoed(echo, idOutputSource).value_or("0"), "0") << echo;
    EXPECT_EQ(echoed(echo, idRecordInput), "0") << echo;
    EXPECT_NE(echoed(echo, idFreeInputs).value_or("16"), "16") << echo;
    const std::string after = dev.device->Model().SaveSnapshot();
    for (const char* feature : {"outputs", "record-outputs", "inputs"})
    {
        EXPECT_NE(snapshotElement(saved, feature), "") << feature;
        EXPECT_EQ(snapshotElement(after, feature), snapshotElement(saved, feature)) << feature;
    }
}
