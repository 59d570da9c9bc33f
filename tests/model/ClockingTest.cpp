// Clocking: enumerations, the sample-rate band, observers, and what a
// refused change leaves behind.

#include <sstream>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "server/model/AppSpace.h"
#include "server/model/Pal2DeviceDelegate.h"
#include "server/model/features/Clocking.h"
#include "tests/model/FakePalDevice.h"
#include "tests/model/ModelTestSupport.h"

using namespace modeltest;

namespace {

// The least an XmlElement needs to stand as the parent of the clocking section; the tests use it
// only for that and for its dirty flag.
struct Root : XmlElement
{
    const char* ElementName() const override { return "device"; }
};

// Reads the band from inside the notification, so the log shows what an observer sees at that
// moment. A band updated only after observers were told would appear here as the old one.
struct BandLog : IObserver<Clocking>
{
    void Notify(uint32_t code, Clocking* clocking) override
    {
        codes.push_back(code);
        bands.push_back(clocking->SampleRateBand());
    }
    std::vector<uint32_t> codes;
    std::vector<uint32_t> bands;
};

// An entry with an option shows its label and stands for the option's number; one without an
// option uses its own text as the number. The last two rates are bad on purpose: 32000 is a number
// that is refused as a rate, and "4x" is no number at all.
const char* const kClockingXml = R"(<clocking supports-locked-status="true">
  <clock-source><enum value="Internal" option="0x1"/><enum value="ADAT" option="3"/></clock-source>
  <sample-rate><enum value="Standard" option="48000"/><enum value="96000"/><enum value="192000"/>
    <enum value="32000"/><enum value="Broken" option="4x"/></sample-rate>
</clocking>)";

struct ClockingTest : ::testing::Test
{
    // The order matters: the enumerations must be read before a refresh can turn device numbers
    // into labels, and the items are registered before any test sets them by id. The full refresh
    // marks things dirty and calls the observer, so flags and log are cleared last and each test
    // sees only its own changes.
    void SetUp() override
    {
        ParsedXml xml(kClockingXml);
        forEachAttributeAndChild(
            xml.root(), [&](XmlAttribute* a) { clocking.ReadDeviceAttribute(a); },
            [&](XmlNode* c) { clocking.ReadDeviceChild(c); });
        clocking.RegisterItems(items);
        clocking.AttachObserver(&log);
        std::ostringstream ignored;
        clocking.RefreshFromHardware(ignored, delegate, 0xFFFFFFFF);
        root.ClearDirty();
        clocking.ClearDirty();
        clocking.SampleRateItemRef().ClearDirty();
        clocking.ClockSourceItemRef().ClearDirty();
        log.codes.clear();
        log.bands.clear();
    }
    // Plays one client request from set to answer. The update runs only if the set marked clocking
    // as changed, so an empty result means either that nothing changed or that the update had
    // nothing to report. The result of the set itself is dropped; tests that need it call
    // setItemValue directly.
    std::string Set(uint32_t id, const char* text)
    {
        setItemValue(items, id, text);
        std::ostringstream stream;
        if (clocking.TestAndClearDirty())
            clocking.Update(stream, delegate);
        return stream.str();
    }
    uint32_t sampleRateId() const { return clocking.SampleRates().Id(); }

    // Declaration order is construction order: the image needs the root, clocking needs both, and
    // the delegate needs the fake. The tests keep their own pointer to the fake so they can change
    // its state and read back what reached it.
    Root root;
    PalAppSpace image{&root};
    Clocking clocking{&root, image};
    // Two empty entries take ids 0 and 1, so the first item registered gets id 2.
    ItemList items{nullptr, nullptr};
    std::shared_ptr<FakePalDevice> pal = std::make_shared<FakePalDevice>();
    Pal2::DeviceDelegate delegate{pal};
    BandLog log;
};

std::string line(uint32_t id, const std::string& value)
{
    return "<item id=\"" + std::to_string(id) + "\" value=\"" + value + "\"/>";
}

} // namespace

TEST_F(ClockingTest, LabelledEntryShowsItsLabelAndGivesTheDeviceItsNumber)
{
    EXPECT_EQ(clocking.SampleRateItemRef().Value(), "Standard");
    EXPECT_EQ(clocking.SampleRateBand(), 0u);
    EXPECT_EQ(clocking.ClockSourceItemRef().Value(), "");
    // The enumeration writes this option as "0x1", so the match also shows that hexadecimal
    // options are understood.
    pal->clock = 1;
    std::ostringstream stream;
    // The mask names the clock source alone, and only that item's line comes out although the rate
    // is known too.
    clocking.RefreshFromHardware(stream, delegate, ClockingChangeClockSource);
    EXPECT_EQ(stream.str(), line(clocking.ClockSources().Id(), "Internal"));
    EXPECT_EQ(log.codes, (std::vector<uint32_t>{4}));
}

TEST_F(ClockingTest, RateChangeNotifiesTwiceAndReportsOnce)
{
    EXPECT_EQ(Set(sampleRateId(), "96000"), line(sampleRateId(), "96000"));
    EXPECT_EQ(pal->rate, 96000u);
    // One call comes at the set and one from the update that follows. Both already see band 1, and
    // the client still gets a single line.
    EXPECT_EQ(log.codes, (std::vector<uint32_t>{2, 2}));
    EXPECT_EQ(log.bands, (std::vector<uint32_t>{1, 1}));
}

TEST_F(ClockingTest, RefusedRateChangeRestoresItemBandAndObservers)
{
    // The fake now refuses the rate, so the update has to undo what the set had already changed.
    // The answer carries the restored label, which corrects the client that sent 192000.
    pal->failSetSampleRate = true;
    ErrorCapture capture;
    EXPECT_EQ(Set(sampleRateId(), "192000"), line(sampleRateId(), "Standard"));
    EXPECT_NE(capture.Take().find("Error setting sample rate to 192000: "), std::string::npos);
    EXPECT_EQ(clocking.SampleRateItemRef().Value(), "Standard");
    EXPECT_EQ(clocking.SampleRateBand(), 0u);
    // Observers followed the client's rate at the set and return with it.
    EXPECT_EQ(log.bands, (std::vector<uint32_t>{2, 0}));
    EXPECT_EQ(pal->rate, 48000u);
}

TEST_F(ClockingTest, TextsOutsideTheEnumerationNeverReachTheDevice)
{
    ErrorCapture capture;
    // The line comes from the update, so this text did mark clocking as changed. The device keeps
    // 48000 and the client is sent the rate that still holds.
    EXPECT_EQ(Set(sampleRateId(), "44.1k"), line(sampleRateId(), "Standard"));
    EXPECT_NE(capture.Take().find("Illegally trying to set the sample rate to 44.1k"), std::string::npos);
    EXPECT_EQ(pal->rate, 48000u);
}

TEST_F(ClockingTest, BadEnumerationNumbersAreRefusedAtTheSet)
{
    ErrorCapture capture;
    // Unlike a text missing from the enumeration, these two are listed but give no usable number,
    // and the set itself answers false.
    EXPECT_FALSE(setItemValue(items, sampleRateId(), "32000"));
    EXPECT_FALSE(setItemValue(items, sampleRateId(), "Broken"));
    const std::string errors = capture.Take();
    EXPECT_NE(errors.find("Invalid sample rate"), std::string::npos);
    EXPECT_NE(errors.find("Enum does not evaluate to uint"), std::string::npos);
}

TEST_F(ClockingTest, RateMissingFromTheEnumerationChangesNothing)
{
    // 88200 has no entry, so there is no label to show. The item keeps its last good value and no
    // line is written.
    pal->rate = 88200;
    std::ostringstream stream;
    clocking.RefreshFromHardware(stream, delegate, ClockingChangeSampleRate);
    EXPECT_EQ(stream.str(), "");
    EXPECT_EQ(clocking.SampleRateItemRef().Value(), "Standard");
}

TEST_F(ClockingTest, ClockMasterIsOnlyStoredAndEchoedWhenTrue)
{
    const uint32_t id = clocking.ClockMaster().Id();
    // Setting true is answered with a line, but going back to false is silent, both in the update
    // and in the full list of values.
    EXPECT_EQ(Set(id, "true"), line(id, "true"));
    EXPECT_EQ(Set(id, "false"), "");
    std::ostringstream values;
    clocking.WriteValues(values);
    EXPECT_EQ(values.str().find(line(id, "false")), std::string::npos);
}

TEST_F(ClockingTest, LockStateIsReportedOnEveryRefreshOnceChanged)
{
    pal->locked = false;
    // The second pass changes nothing on the device, yet the line must come again: this report
    // does not depend on a fresh difference.
    for (int i = 0; i < 2; ++i)
    {
        std::ostringstream stream;
        clocking.RefreshFromHardware(stream, delegate, ClockingChangeLock);
        EXPECT_EQ(stream.str(), line(2, "false"));
    }
}

TEST(ClockingSections, DantePreferredMasterExistsOnlyWhenDeclared)
{
    Root root;
    PalAppSpace image(&root);
    // The image gets its 64 bytes before clocking reads its XML, so the bit declared at byte 4
    // falls inside it.
    ParsedXml appspace(R"(<appspace appspace-size="64"/>)");
    image.ReadDeviceXml(appspace.root());
    for (const bool declared : {false, true})
    {
        Clocking clocking(&root, image);
        ParsedXml xml(
            declared ? R"(<clocking><dante-preferred-master offset-bytes="4" offset-bits="1" bits="1"/></clocking>)"
                     : "<clocking/>");
        forEachChild(xml.root(), [&](XmlNode* c) { clocking.ReadDeviceChild(c); });
        ItemList items{nullptr, nullptr};
        clocking.RegisterItems(items);
        // The count includes the two reserved entries: four items exist in either case, and the
        // declared master adds a fifth. An undeclared one must take no id, as its absence is also
        // checked in the description and the snapshot.
        EXPECT_EQ(items.size(), declared ? 7u : 6u);
        std::ostringstream description;
        clocking.Write(description, true);
        EXPECT_EQ(description.str().find("dante-preferred-master") != std::string::npos, declared);

        tinyxml2::XMLDocument document;
        auto* snapshot = document.NewElement("snapshot");
        document.InsertEndChild(snapshot);
        clocking.SaveSnapshot(snapshot, document);
        EXPECT_EQ(snapshot->FirstChildElement("clocking")->Attribute("dante-preferred-master") != nullptr, declared);
    }
}

TEST(ClockingSections, SnapshotReadsThePreferredMasterByTheBooleanRule)
{
    Root root;
    PalAppSpace image(&root);
    ParsedXml appspace(R"(<appspace appspace-size="64"/>)");
    image.ReadDeviceXml(appspace.root());
    Clocking clocking(&root, image);
    ParsedXml xml(R"(<clocking><dante-preferred-master offset-bytes="4" offset-bits="1" bits="1"/></clocking>)");
    forEachChild(xml.root(), [&](XmlNode* c) { clocking.ReadDeviceChild(c); });
    ItemList items{nullptr, nullptr};
    clocking.RegisterItems(items);

    // The snapshot's text, the value it starts from, and the value it gives.
    const struct
    {
        const char* attributes;
        bool before;
        bool after;
    } cases[] = {
        {R"(dante-preferred-master="True")", false, true},
        {R"(dante-preferred-master="TRUE")", false, true},
        {R"(dante-preferred-master="2")", false, true},
        {R"(dante-preferred-master="1abc")", false, true},
        {R"(dante-preferred-master="yes")", true, false},
        {R"(dante-preferred-master="0")", true, false},
        {"", true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.attributes);
        // The value is put in directly so that each row starts from its own state and not from the
        // result of the row before.
        clocking.DantePreferredMaster().Assign(c.before);
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse((std::string("<clocking ") + c.attributes + "/>").c_str()), tinyxml2::XML_SUCCESS);
        clocking.LoadSnapshot(document.RootElement());
        EXPECT_EQ(clocking.DantePreferredMaster().Value(), c.after);
    }
}
